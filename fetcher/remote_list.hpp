// The remote hosts list that the panel's card names, as the fetcher checks
// it before keeping it: the daemon's entry rules, the names a list from
// outside may never block, and a bound on how much one fetch may change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "entry_stream.hpp"
#include "names.hpp"
#include "text.hpp"

namespace ramparo::remote {

// The list's raw file; the card links to its page on GitHub.
inline constexpr const char* kListUrl =
    "https://raw.githubusercontent.com/StevenBlack/hosts/master/alternates/fakenews-gambling/hosts";

// An answer larger than this, decoded, is not read to its end: the list is
// about 3 MiB for its ~90,000 names.
inline constexpr uint64_t kMaxListBytes = 32ull << 20;
// A kept copy is the answer's names: IDNA can make a name longer than the
// text it came from, never four times as long. The daemon reads no more.
inline constexpr uint64_t kMaxKeptBytes = 4 * kMaxListBytes;

// A list's distinct names, each followed by LF, in the order they first
// came, with what was left out.
struct ParsedList {
  std::string names;
  uint64_t count = 0;
  // Entries that name nothing under the daemon's entry rules (comments and
  // blank lines are not entries).
  uint64_t skipped = 0;
  // Names never taken from a list from outside, since the daemon blocks a
  // name with all its subdomains: public suffixes ("com", "co.uk",
  // "github.io": every site below them), and the list's own host or a
  // domain above it (the list could never be fetched again).
  uint64_t withheld = 0;
};

// The names of a hosts list. `source_host` is the host the list comes from.
ParsedList parse_list(std::string_view text, std::string_view source_host);

// Whether `name` is never taken from a list that comes from `source_host`
// (ParsedList::withheld).
bool never_taken(std::string_view name, std::string_view source_host);

// The same checks, each name taken given to take(name) as often as it is
// listed (nothing collected); what was skipped and withheld counted in
// `counts`.
template <class Take>
void for_each_taken_name(std::string_view text, std::string_view source_host, ParsedList& counts,
                         Take&& take) {
  std::string of_entry;  // the names of one entry, each followed by LF
  for_each_line(text, [&](std::string_view line) {
    daemon::entry_of_line(line, [&](std::string_view entry) {
      of_entry.clear();
      if (!daemon::append_names_of_entry(entry, of_entry)) {
        ++counts.skipped;
        return;
      }
      for_each_line(of_entry, [&](std::string_view name) {
        if (never_taken(name, source_host)) {
          ++counts.withheld;
        } else {
          take(name);
        }
      });
    });
  });
}

// The names of a copy this program kept (checked when it was fetched): its
// lines, comments and blank lines left out, each once.
ParsedList kept_names(std::string_view text);

// The host of an https URL ("raw.githubusercontent.com").
std::string_view host_of(std::string_view url);

// How much a fetched list may differ from the kept one. A list that
// suddenly names far fewer names (10 instead of 90,000), or far more, is
// more likely broken upstream, cut short or replaced than really changed.
// One that drops more than half of the kept names, or adds more than the
// kept list holds (and more than kGrowthAllowance), is refused.
inline constexpr uint64_t kGrowthAllowance = 1000;

// Why `fresh` can't replace `kept` (nothing kept yet: `kept` empty); empty
// when it can.
std::string refusal(const ParsedList& fresh, const ParsedList& kept);

}  // namespace ramparo::remote
