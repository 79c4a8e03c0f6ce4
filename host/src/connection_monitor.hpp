// The connection monitor: established TCP connections and the leak check.
//
// Both commands run system tools ("lsof", "timeout" + "host"), parse their
// text output and answer a JSON array. Nothing is kept between calls and no
// error ever reaches the panel: whatever goes wrong yields fewer records.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context.hpp"
#include "process.hpp"

namespace ramparo {

// One line of the lister's output, split into the fields the monitor uses.
struct ConnectionLine {
  std::string process;  // command name, as printed
  std::string pid;      // process id, as printed
  std::string remote;   // remote end of the name field, "address:port"
  std::string state;    // the field after the name, or empty text
};

struct ConnectionRecord {
  std::string process;
  std::string pid;
  std::string destination;
  std::string state;
  bool operator==(const ConnectionRecord&) const = default;
};

struct LeakRecord {
  std::string process;
  std::string destination;
  std::string matched_domain;
  bool operator==(const LeakRecord&) const = default;
};

// How many reverse lookups of one scan run at the same time (half as many
// until the resolver has answered that many): behind a silent server, a scan
// of 48 addresses takes three rounds of time-outs, 16 lookups, the one
// repeated alone that shows the server silent, then the other 32.
inline constexpr size_t kMaxParallelLookups = 32;

// Each lookup is stopped by `timeout` after this long.
inline constexpr std::chrono::milliseconds kLookupTimeLimit{3'000};

// The lister is stopped (and counts as failed) after this long.
inline constexpr std::chrono::milliseconds kListerTimeLimit{30'000};

// The lister's command line and the lookup's, as started.
std::vector<std::string> lister_argv();
std::vector<std::string> lookup_argv(const std::string& address);

// Splits one lister line into fields at runs of Unicode White_Space (the
// same white space the trimming rule uses; lsof itself separates with
// spaces). Nothing when the line has fewer than 9 fields. The line must be
// valid UTF-8.
std::optional<ConnectionLine> split_connection_line(std::string_view line);

// Parses the lister's whole output: decoded lossily as UTF-8, cut into
// lines, heading skipped, rejected lines dropped, the lister's order kept.
std::vector<ConnectionLine> parse_connection_listing(std::string_view raw_output);

// Runs "lsof" through the search path and parses what it printed, whatever
// its exit status. Empty when it can't be started or is still running at
// `time_limit` (then it is stopped).
std::vector<ConnectionLine> list_established_connections(
    const Environment& env, std::chrono::milliseconds time_limit = kListerTimeLimit);

// The address of a remote end: the text before its last ":" (or all of it),
// with every "[" and "]" removed at either end.
std::string_view remote_address(std::string_view remote);

// The blocklist's entries by the list files' entry rule, lower-cased, in
// file order with duplicates kept. A missing, unreadable or non-UTF-8 file
// gives no entries.
std::vector<std::string> load_blocked_names(const std::string& blocklist_path);

// The name in a lookup tool's output: the text after the first "pointer" up
// to the next one, trimmed, trailing dots removed, lower-cased. Nothing when
// there is no "pointer" or the name comes out empty.
std::optional<std::string> pointer_name(std::string_view raw_output);

// The name a finished lookup run yields: nothing when it could not be
// started or did not exit with 0.
std::optional<std::string> lookup_result_name(const std::optional<ProcessOutput>& run);

// Whether a finished lookup's answer is the same however busy the machine
// was: it could not be started, it succeeded, or the server said the name
// does not exist. A time-out or a failure to reach the server is not.
bool lookup_is_settled(const std::optional<ProcessOutput>& run);

// Whether a finished lookup was ended by `timeout` at its limit (status 124,
// or 137 when it had to be killed).
bool lookup_reached_its_limit(const std::optional<ProcessOutput>& run);

// Runs "timeout -k 1 3 host <address>" and waits for it.
std::optional<std::string> reverse_lookup(const std::string& address, const Environment& env);

// The name equals the entry or ends with "." followed by the entry.
bool name_matches_entry(std::string_view name, std::string_view entry);

std::vector<ConnectionRecord> get_active_connections(const Environment& env);

// The leak scan. The lookups of one scan run as concurrent children, at most
// `max_parallel` at a time (1 runs them one after another); a lookup whose
// answer its neighbours could have changed is run again alone, so the
// records are those of one lookup at a time whatever the limit and the load.
std::vector<LeakRecord> check_leaks(const Paths& paths, const Environment& env);

// The same scan with at most `max_parallel` lookups at a time, and how it
// went, for tests and measurements.
struct LeakScan {
  std::vector<LeakRecord> leaks;
  size_t lookups = 0;          // distinct pairs of process name and address
  size_t run_again_alone = 0;  // lookups repeated alone
  bool fell_back_to_one_at_a_time = false;
  bool shared_bottleneck = false;  // time-outs side by side shown to be the neighbours' doing
};
LeakScan scan_for_leaks(const Paths& paths, const Environment& env,
                        size_t max_parallel = kMaxParallelLookups);
}  // namespace ramparo
