#include "remote_list.hpp"

#include <libpsl.h>

#include <algorithm>
#include <cstring>

#include "entry_stream.hpp"
#include "names.hpp"
#include "string_sort.hpp"
#include "text.hpp"

namespace ramparo::remote {

namespace {

// The public suffix list: the newer of libpsl's own copy and the system's
// (package publicsuffix), loaded once.
const psl_ctx_t* suffixes() {
  static const psl_ctx_t* psl = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return psl;
}

bool is_public_suffix(std::string_view name) {
  const psl_ctx_t* psl = suffixes();
  // Without the list (never on Debian, whose libpsl has one built in), only
  // a name of one label is known to be a suffix.
  if (!psl) return name.find('.') == std::string_view::npos;
  char terminated[daemon::kMaxNameLength + 1];
  if (name.size() > daemon::kMaxNameLength) return false;
  std::memcpy(terminated, name.data(), name.size());
  terminated[name.size()] = '\0';
  return psl_is_public_suffix(psl, terminated) != 0;
}

// Whether `name` is `host` or a domain above it.
bool is_or_above(std::string_view name, std::string_view host) {
  return host == name || (host.size() > name.size() && host.ends_with(name) &&
                          host[host.size() - name.size() - 1] == '.');
}

// Appends each line of `lines` that is a name (not blank, not a comment)
// and not there yet to `list`.
void add_distinct(std::string_view lines, ParsedList& list) {
  MarkedSet seen(static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')) + 1);
  list.names.reserve(lines.size());
  for_each_line(lines, [&](std::string_view name) {
    if (name.empty() || name.front() == '#' || !seen.insert(name)) return;
    list.names.append(name);
    list.names += '\n';
    ++list.count;
  });
}

}  // namespace

bool never_taken(std::string_view name, std::string_view source_host) {
  return is_public_suffix(name) || is_or_above(name, source_host);
}

std::string_view host_of(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of(":/?#", start);
  return url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

ParsedList parse_list(std::string_view text, std::string_view source_host) {
  ParsedList list;
  std::string all;  // every name taken, each followed by LF
  for_each_taken_name(text, source_host, list, [&](std::string_view name) {
    all.append(name);
    all += '\n';
  });
  add_distinct(all, list);
  return list;
}

ParsedList kept_names(std::string_view text) {
  ParsedList list;
  add_distinct(text, list);
  return list;
}

std::string refusal(const ParsedList& fresh, const ParsedList& kept) {
  if (fresh.count == 0) {
    std::string why = "it names no domain";
    if (fresh.skipped) why += " (" + std::to_string(fresh.skipped) + " lines skipped)";
    return why;
  }
  if (kept.count == 0) return {};
  MarkedSet kept_names(kept.count);
  for_each_line(kept.names, [&](std::string_view name) { kept_names.insert(name); });
  uint64_t common = 0;
  for_each_line(fresh.names, [&](std::string_view name) { common += kept_names.contains(name); });
  const uint64_t dropped = kept.count - common;
  const uint64_t added = fresh.count - common;
  if (dropped * 2 > kept.count) {
    return "it would drop " + std::to_string(dropped) + " of the " + std::to_string(kept.count) +
           " domains kept (more than half at once)";
  }
  if (added > std::max(kept.count, kGrowthAllowance)) {
    return "it would add " + std::to_string(added) + " domains to the " +
           std::to_string(kept.count) + " kept (more than doubling the list at once)";
  }
  return {};
}

}  // namespace ramparo::remote
