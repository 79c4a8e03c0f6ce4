#include "blocklist_files.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "files.hpp"
#include "list_file.hpp"
#include "process.hpp"
#include "text.hpp"

namespace ramparo {

namespace {

constexpr std::string_view kExportName = "Desktop/ramparo-blocklist.txt";

bool needs_line_end(std::string_view text) { return text.empty() || text.back() != '\n'; }

// Reads a list file whole under a shared lock, so that a rewrite in progress
// is seen either not at all or complete.
std::unique_ptr<const std::string> read_for_listing(const std::string& path) {
  ListLock lock({path}, ListLock::Mode::Shared);
  return std::make_unique<const std::string>(read_list_or_empty(path));
}

EntryList entries_of(std::unique_ptr<const std::string> text) {
  EntryList list;
  list.entries = read_entries(*text);
  list.text = std::move(text);
  return list;
}

// The entries of the text written straight out as a JSON array, without
// collecting them first.
std::string entries_json(std::string_view text) {
  std::string out;
  // Reserved address space that is never touched costs no memory.
  out.reserve(text.size() + text.size() / 4 + 16);
  // Every entry goes in as ,"entry" (one growth, one copy); the first comma
  // becomes the opening bracket at the end.
  for_each_entry(text, [&](std::string_view entry) {
    if (json_needs_escape(entry)) {
      out.push_back(',');
      append_json_string(out, entry);
      return;
    }
    const size_t at = out.size();
    out.append(entry.size() + 3, '"');
    out[at] = ',';
    std::memcpy(out.data() + at + 2, entry.data(), entry.size());
  });
  if (out.empty()) return "[]";
  out[0] = '[';
  out.push_back(']');
  return out;
}

// Most significant byte first radix sort; small ranges go to std::sort,
// comparing past the prefix they share. Works from an explicit stack so that
// long shared prefixes can't exhaust the call stack.
void radix_sort(std::vector<std::string_view>& items) {
  constexpr size_t kSmall = 48;
  struct Range {
    size_t begin, end, depth;
  };
  std::vector<std::string_view> scratch(items.size());
  std::vector<Range> work{{0, items.size(), 0}};
  std::array<size_t, 257> count{};
  // Bucket 0 holds the strings that end at `depth`, bucket b + 1 byte b.
  auto key = [](std::string_view s, size_t depth) -> size_t {
    return s.size() > depth ? 1 + static_cast<uint8_t>(s[depth]) : 0;
  };
  while (!work.empty()) {
    Range r = work.back();
    work.pop_back();
    std::string_view* a = items.data() + r.begin;
    const size_t n = r.end - r.begin;
    size_t depth = r.depth;
    if (n < kSmall) {
      std::sort(a, a + n, [depth](std::string_view x, std::string_view y) {
        return x.substr(depth) < y.substr(depth);
      });
      continue;
    }
    bool all_equal = false;
    for (;;) {  // step over bytes that every string shares
      count.fill(0);
      for (size_t i = 0; i < n; ++i) ++count[key(a[i], depth)];
      size_t first_key = key(a[0], depth);
      if (count[first_key] != n) break;
      if (first_key == 0) {
        all_equal = true;
        break;
      }
      ++depth;
    }
    if (all_equal) continue;
    std::array<size_t, 257> start{};
    size_t sum = 0;
    for (size_t k = 0; k < count.size(); ++k) {
      start[k] = sum;
      sum += count[k];
    }
    std::string_view* out = scratch.data() + r.begin;
    std::array<size_t, 257> next = start;
    for (size_t i = 0; i < n; ++i) out[next[key(a[i], depth)]++] = a[i];
    std::copy(out, out + n, a);
    for (size_t k = 1; k < count.size(); ++k) {
      if (count[k] > 1) work.push_back({r.begin + start[k], r.begin + start[k] + count[k], depth + 1});
    }
  }
}

}  // namespace

void sort_unique_bytewise(std::vector<std::string_view>& items) {
  if (items.size() > 1) radix_sort(items);
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

EntryList list_domains(const Paths& paths) {
  return entries_of(read_for_listing(paths.blocklist));
}

EntryList list_imported(const Paths& paths) {
  return entries_of(read_for_listing(paths.imported));
}

EntryList list_custom(const Paths& paths) {
  EntryList list = entries_of(read_for_listing(paths.blocklist));
  sort_unique_bytewise(list.entries);
  std::string imported_text;
  {
    ListLock lock({paths.imported}, ListLock::Mode::Shared);
    imported_text = read_list_or_empty(paths.imported);
  }
  std::vector<std::string_view> imported = read_entries(imported_text);
  sort_unique_bytewise(imported);
  // Both sorted: one merge pass keeps what the imported entries lack.
  auto& entries = list.entries;
  size_t kept = 0;
  auto other = imported.begin();
  for (size_t i = 0; i < entries.size(); ++i) {
    while (other != imported.end() && *other < entries[i]) ++other;
    if (other != imported.end() && *other == entries[i]) continue;
    entries[kept++] = entries[i];
  }
  entries.resize(kept);
  return list;
}

Result<Done> remove_domain(const Paths& paths, std::string_view domain) {
  const std::string_view target = trim_white_space(domain);
  ListLock lock({paths.blocklist}, ListLock::Mode::Exclusive);
  auto text = read_list_for_change(paths.blocklist);
  if (!text) return fail(text.error());
  std::string kept;
  kept.reserve(text->size() + 1);
  for_each_line(*text, [&](std::string_view line) {
    // Trimming can only shorten a line, so a shorter one can't match.
    if (line.size() >= target.size() && trim_white_space(line) == target) return;
    kept.append(line);
    kept.push_back('\n');
  });
  return replace_file(paths.blocklist, {kept});
}

std::string normalise_domain(std::string_view domain) {
  std::string_view s = trim_white_space(domain);
  // Each scheme only in its own turn, so "http://https://x" keeps "https://".
  for (std::string_view scheme : {"https://", "http://", "ftp://"}) {
    while (s.starts_with(scheme)) s.remove_prefix(scheme.size());
  }
  for (char stop : {'/', '?', '#', ':'}) s = s.substr(0, s.find(stop));
  return to_lower_full(trim_white_space(s));
}

Result<Done> append_blocklist(const Paths& paths, const Environment& env,
                              std::string_view domain) {
  const std::string entry = normalise_domain(domain);
  if (entry.empty()) return Done{};
  {
    ListLock lock({paths.blocklist}, ListLock::Mode::Exclusive);
    auto text = read_list_for_change(paths.blocklist);
    if (!text) return fail(text.error());
    auto written = replace_file(paths.blocklist,
                                {*text, needs_line_end(*text) ? "\n" : "", entry, "\n"});
    if (!written) return written;
  }
  // The daemon reads the file anew when launchd restarts it; whether the
  // restart starts or succeeds does not change the answer.
  spawn_detached({"launchctl", "kickstart", "-k", "system/com.ramparo.blocker"}, env.search_path);
  return Done{};
}

Result<size_t> import_blocklist(const Paths& paths, const std::string& source_path) {
  auto source = read_text_file(source_path);
  if (!source) return fail(source.error());
  // Unlike list entries, a source line is a comment when it starts with "#"
  // after trimming.
  std::vector<std::string_view> candidates;
  for_each_line(*source, [&](std::string_view line) {
    std::string_view c = trim_white_space(line);
    if (!c.empty() && c.front() != '#') candidates.push_back(c);
  });
  if (candidates.empty()) return size_t{0};

  ListLock lock({paths.blocklist, paths.imported}, ListLock::Mode::Exclusive);
  auto list = read_list_for_change(paths.blocklist);
  if (!list) return fail(list.error());
  // The candidates not yet seen as a line (untrimmed) of the blocklist file.
  std::unordered_set<std::string_view> absent(candidates.begin(), candidates.end());
  for_each_line(*list, [&](std::string_view line) {
    if (!absent.empty()) absent.erase(line);
  });
  std::string added;
  size_t count = 0;
  for (std::string_view c : candidates) {
    if (!absent.contains(c)) continue;
    added.append(c);
    added.push_back('\n');
    ++count;
  }
  if (count == 0) return size_t{0};

  // Both files are read before either is written, so that an unreadable
  // imported-list file stops the import before anything changes.
  auto imported = read_list_for_change(paths.imported);
  if (!imported) return fail(imported.error());
  auto written = replace_file(paths.blocklist, {*list, needs_line_end(*list) ? "\n" : "", added});
  if (!written) return fail(written.error());
  const bool complete_last = !imported->empty() && imported->back() != '\n';
  written = replace_file(paths.imported, {*imported, complete_last ? "\n" : "", added});
  if (!written) return fail(written.error());
  return count;
}

Result<std::string> export_blocklist(const Paths& paths, const Environment& env) {
  if (!env.home || !is_valid_utf8(*env.home)) return fail("HOME not set");
  std::string path = *env.home + "/" + std::string(kExportName);
  auto text = read_for_listing(paths.blocklist);
  auto written = write_file_plain(path, *text);
  if (!written) return fail(written.error());
  return path;
}

CommandOutcome cmd_list_domains(const Context& ctx, const Args&) {
  return JsonText{entries_json(*read_for_listing(ctx.paths.blocklist))};
}

CommandOutcome cmd_list_imported(const Context& ctx, const Args&) {
  return JsonText{entries_json(*read_for_listing(ctx.paths.imported))};
}

CommandOutcome cmd_list_custom(const Context& ctx, const Args&) {
  return JsonText{json_string_array(list_custom(ctx.paths).entries)};
}

CommandOutcome cmd_remove_domain(const Context& ctx, const Args& args) {
  auto done = remove_domain(ctx.paths, args.string(0));
  if (!done) return fail(done.error());
  return json_null();
}

CommandOutcome cmd_append_blocklist(const Context& ctx, const Args& args) {
  auto done = append_blocklist(ctx.paths, ctx.env, args.string(0));
  if (!done) return fail(done.error());
  return json_null();
}

CommandOutcome cmd_export_blocklist(const Context& ctx, const Args&) {
  auto path = export_blocklist(ctx.paths, ctx.env);
  if (!path) return fail(path.error());
  return json_string_result(*path);
}

CommandOutcome cmd_import_blocklist(const Context& ctx, const Args& args) {
  auto count = import_blocklist(ctx.paths, args.string(0));
  if (!count) return fail(count.error());
  return JsonText{std::to_string(*count)};
}

}  // namespace ramparo
