#include "connection_monitor.hpp"

#include <unicode/utf8.h>

#include <csignal>
#include <cstdint>
#include <unordered_set>

#include "files.hpp"
#include "text.hpp"

namespace ramparo {

std::vector<std::string> lister_argv() {
  return {"lsof", "-i", "TCP", "-n", "-P", "-sTCP:ESTABLISHED"};
}

std::vector<std::string> lookup_argv(const std::string& address) {
  // -k: a lookup that ignores the polite stop at 3 s is killed 1 s later.
  static_assert(kLookupTimeLimit == std::chrono::seconds(3));
  return {"timeout", "-k", "1", "3", "host", address};
}

namespace {

// Splits at runs of Unicode White_Space; the line is valid UTF-8.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  const auto* s = reinterpret_cast<const uint8_t*>(line.data());
  const auto n = static_cast<int32_t>(line.size());
  int32_t i = 0;
  int32_t field_start = -1;
  while (i < n) {
    int32_t at = i;
    bool space;
    if (s[i] < 0x80) {
      uint8_t c = s[i++];
      space = c == ' ' || (c >= '\t' && c <= '\r');
    } else {
      UChar32 c;
      U8_NEXT(s, i, n, c);
      space = c >= 0 && is_white_space(static_cast<char32_t>(c));
    }
    if (space) {
      if (field_start >= 0) {
        fields.push_back(
            line.substr(static_cast<size_t>(field_start), static_cast<size_t>(at - field_start)));
        field_start = -1;
      }
    } else if (field_start < 0) {
      field_start = at;
    }
  }
  if (field_start >= 0) fields.push_back(line.substr(static_cast<size_t>(field_start)));
  return fields;
}

// The remote end of a name field: after the first "->", up to the next.
std::string_view remote_end(std::string_view name) {
  size_t arrow = name.find("->");
  if (arrow == std::string_view::npos) return name;
  std::string_view rest = name.substr(arrow + 2);
  return rest.substr(0, rest.find("->"));
}

}  // namespace

std::optional<ConnectionLine> split_connection_line(std::string_view line) {
  std::vector<std::string_view> fields = split_fields(line);
  if (fields.size() < 9) return std::nullopt;
  ConnectionLine parsed;
  parsed.process = std::string(fields[0]);
  parsed.pid = std::string(fields[1]);
  parsed.remote = std::string(remote_end(fields[8]));
  if (fields.size() > 9) parsed.state = std::string(fields[9]);
  return parsed;
}

std::vector<ConnectionLine> parse_connection_listing(std::string_view raw_output) {
  std::string text = decode_lossy(raw_output);
  std::vector<ConnectionLine> lines;
  bool heading = true;
  for_each_line(text, [&](std::string_view line) {
    if (heading) {
      heading = false;
      return;
    }
    if (auto parsed = split_connection_line(line)) lines.push_back(std::move(*parsed));
  });
  return lines;
}

std::vector<ConnectionLine> list_established_connections(const Environment& env,
                                                         std::chrono::milliseconds time_limit) {
  // The exit status is ignored: lsof fails when, for instance, some of the
  // files it looked at vanished, yet what it printed is still good. A
  // lister stopped at the limit is a failure: its output may be cut anywhere.
  auto run = run_and_capture(lister_argv(), env.search_path, time_limit);
  if (!run || run->timed_out) return {};
  return parse_connection_listing(run->output);
}

std::string_view remote_address(std::string_view remote) {
  size_t colon = remote.rfind(':');
  std::string_view address = colon == std::string_view::npos ? remote : remote.substr(0, colon);
  size_t begin = address.find_first_not_of("[]");
  if (begin == std::string_view::npos) return address.substr(address.size());
  size_t end = address.find_last_not_of("[]");
  return address.substr(begin, end + 1 - begin);
}

std::vector<std::string> load_blocked_names(const std::string& blocklist_path) {
  auto text = read_text_file(blocklist_path, Links::OwnedOnly);
  if (!text) return {};
  std::vector<std::string> names;
  for_each_entry(*text, [&](std::string_view entry) { names.push_back(to_lower_full(entry)); });
  return names;
}

std::optional<std::string> pointer_name(std::string_view raw_output) {
  static constexpr std::string_view kPointer = "pointer";
  std::string text = decode_lossy(raw_output);
  size_t at = text.find(kPointer);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(at + kPointer.size());
  std::string_view name = trim_white_space(rest.substr(0, rest.find(kPointer)));
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  return to_lower_full(name);
}

std::optional<std::string> lookup_result_name(const std::optional<ProcessOutput>& run) {
  if (!run || run->exit_code != 0) return std::nullopt;
  return pointer_name(run->output);
}

bool lookup_is_settled(const std::optional<ProcessOutput>& run) {
  if (!run || run->exit_code == 0) return true;
  if (run->timed_out) return false;
  // host(1): "Host 4.3.2.1.in-addr.arpa. not found: 3(NXDOMAIN)".
  return run->output.find("not found: 3(NXDOMAIN)") != std::string::npos;
}

bool lookup_reached_its_limit(const std::optional<ProcessOutput>& run) {
  // timeout(1): 124 when the command was stopped at the limit, 128 + 9 when
  // it had to be killed after ignoring that.
  return run && !run->timed_out && (run->exit_code == 124 || run->exit_code == 128 + SIGKILL);
}

std::optional<std::string> reverse_lookup(const std::string& address, const Environment& env) {
  return lookup_result_name(run_and_capture(lookup_argv(address), env.search_path));
}

bool name_matches_entry(std::string_view name, std::string_view entry) {
  if (name == entry) return true;
  return name.size() > entry.size() && name.ends_with(entry) &&
         name[name.size() - entry.size() - 1] == '.';
}

std::vector<ConnectionRecord> get_active_connections(const Environment& env) {
  std::vector<ConnectionRecord> records;
  std::unordered_set<std::string> seen;
  for (ConnectionLine& line : list_established_connections(env)) {
    // The first connection of a process name to an address and port wins,
    // whatever its pid or local port.
    if (!seen.insert(line.process + ":" + line.remote).second) continue;
    records.push_back({std::move(line.process), std::move(line.pid), std::move(line.remote),
                       std::move(line.state)});
  }
  return records;
}

std::vector<LeakRecord> check_leaks(const Paths& paths, const Environment& env) {
  return scan_for_leaks(paths, env).leaks;
}

LeakScan scan_for_leaks(const Paths& paths, const Environment& env, size_t max_parallel) {
  LeakScan scan;
  std::vector<std::string> blocked = load_blocked_names(paths.blocklist);
  if (blocked.empty()) return scan;  // nothing to match: no tool is run
  std::vector<ConnectionLine> lines = list_established_connections(env);

  // One lookup for each distinct pair of process name and address, made
  // for the first line of that pair.
  std::vector<size_t> candidates;
  std::vector<std::vector<std::string>> lookups;
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string address(remote_address(lines[i].remote));
    if (!seen.insert(lines[i].process + ":" + address).second) continue;
    candidates.push_back(i);
    lookups.push_back(lookup_argv(address));
  }

  // The lookups run side by side; each is bounded by "timeout", so a scan
  // takes about one lookup time per `max_parallel` pairs. A lookup that
  // timed out or could not reach the server while others ran may only have
  // lacked the processor they took: it is run again alone, with the same
  // limit, before it counts as failed. One that reached its limit without
  // waiting for a processor lacked nothing of this machine, but may have
  // queued behind the others at a resolver or link that serves one query
  // at a time: one such lookup is run again alone, and only when it times
  // out again (a silent server) do the others' time-outs stand.
  AloneEquivalence policy;
  policy.max_parallel = max_parallel;
  policy.settled = lookup_is_settled;
  policy.own_time_limit = lookup_reached_its_limit;
  policy.own_limit = kLookupTimeLimit;
  AloneEquivalentRuns runs = run_all_as_if_alone(lookups, env.search_path, policy);
  scan.lookups = lookups.size();
  scan.run_again_alone = runs.run_again_alone;
  scan.fell_back_to_one_at_a_time = runs.fell_back_to_one_at_a_time;
  scan.shared_bottleneck = runs.shared_bottleneck;
  std::vector<std::optional<std::string>> names(runs.answers.size());
  for (size_t k = 0; k < runs.answers.size(); ++k) names[k] = lookup_result_name(runs.answers[k]);

  std::vector<LeakRecord>& leaks = scan.leaks;
  for (size_t k = 0; k < candidates.size(); ++k) {
    const std::optional<std::string>& name = names[k];
    if (!name) continue;
    const ConnectionLine& line = lines[candidates[k]];
    for (const std::string& entry : blocked) {
      if (name_matches_entry(*name, entry)) {
        leaks.push_back({line.process, line.remote, entry});
        break;
      }
    }
  }
  return scan;
}

}  // namespace ramparo
