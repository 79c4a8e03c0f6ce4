#include "blocklist_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>

#include "beside.hpp"
#include "files.hpp"
#include "list_recovery.hpp"
#include "list_rewrite.hpp"
#include "process.hpp"
#include "string_sort.hpp"
#include "text.hpp"

namespace ramparo {

namespace {

constexpr std::string_view kExportName = "Desktop/ramparo-blocklist.txt";

// A blocklist this long has its entries gathered by two threads.
constexpr size_t kTwoReaders = size_t{1} << 20;

bool needs_line_end(std::string_view text) { return text.empty() || text.back() != '\n'; }

// Before a list file is read: a rewrite in place that was cut short is
// undone first, when the lock is free right now (a reader never waits).
void recover_for_reading(const std::string& recovery_dir,
                         std::initializer_list<std::string_view> files) {
  bool pending = false;
  for (std::string_view file : files) pending |= recovery_pending(std::string(file), recovery_dir);
  if (!pending) return;
  ListLock lock(files, ListLock::Mode::TryExclusive);
  if (lock.busy()) return;
  for (std::string_view file : files) (void)recover_list(std::string(file), recovery_dir);
}

// Takes the exclusive lock for a change of the list files and undoes a
// rewrite in place that was cut short; kListLocked when another process held
// the lock throughout the wait.
Result<Done> lock_for_change(ListLock& lock, const Paths& paths,
                             std::initializer_list<std::string_view> files) {
  if (lock.busy()) return fail(kListLocked);
  for (std::string_view file : files) {
    // A list that may still be torn is not rewritten from.
    if (auto recovered = recover_list(std::string(file), paths.recovery_dir); !recovered) {
      return recovered;
    }
  }
  return Done{};
}

// Reads the blocklist file whole for a copy handed to the user: held still
// by a lock, so that a rewrite in progress is seen either not at all or
// complete (kListLocked when neither lock could be had). A file that can't be
// read gives an empty copy.
Result<std::string> read_for_export(const Paths& paths) {
  recover_for_reading(paths.recovery_dir, {paths.blocklist});
  ListLock lock({paths.blocklist}, ListLock::Mode::Shared);
  auto list = ReadList::open(paths.blocklist, !lock.busy());
  if (!list) return std::string();
  if (!list->locked()) return fail(kListLocked);
  auto text = read_open_file(list->fd());
  if (!text || !is_valid_utf8(*text)) return std::string();
  return text;
}

}  // namespace

// Reading block by block instead of whole is list_domains' hand-made fast
// path: bench/blocklist.sh prints list_domains beside
// list_domains_whole (the file read whole into entries, then written), both
// measured by bench/blocklist_bench.cpp (BM_list_domains,
// BM_list_domains_whole). On its 1,000,000-line file this way took 300-360 ms
// and 37 MiB at peak, the simple way 580-950 ms and 81 MiB. Blocks end after
// their last LF, so no line and no UTF-8 sequence (which never holds an LF
// byte) is cut.
bool ListedFile::read(EntrySink& sink) const {
  recover_for_reading(recovery_dir_, {path_});
  ListLock lock({path_}, ListLock::Mode::Shared);
  auto list = ReadList::open(path_, !lock.busy());
  if (!list) return false;
  const int fd = list->fd();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // The bytes the file holds now; what is appended meanwhile waits for the
  // next call.
  auto left = static_cast<uint64_t>(st.st_size);
  sink.expect(left);
  std::vector<char> block(size_t{1} << 20);
  size_t held = 0;  // bytes in the block not yet handed on
  bool ok = true;
  auto take = [&](std::string_view text) {
    if (!is_valid_utf8(text)) return false;
    sink.take_lines(text);
    return true;
  };
  for (;;) {
    if (held == block.size()) block.resize(block.size() * 2);  // a line longer than a block
    const size_t room = static_cast<size_t>(std::min<uint64_t>(block.size() - held, left));
    auto got = room == 0 ? Result<size_t>(size_t{0}) : read_some(fd, block.data() + held, room);
    if (!got) {
      ok = false;
      break;
    }
    const size_t n = *got;
    left -= n;
    if (n == 0) {
      ok = take({block.data(), held});  // the last line, without its LF
      break;
    }
    const size_t filled = held + n;
    std::string_view data(block.data(), filled);
    const size_t last_lf = data.rfind('\n');
    if (last_lf == std::string_view::npos) {
      held = filled;
      continue;
    }
    if (!take(data.substr(0, last_lf + 1))) {
      ok = false;
      break;
    }
    held = filled - (last_lf + 1);
    std::memmove(block.data(), block.data() + last_lf + 1, held);
  }
  return ok && list->whole();
}

std::vector<std::string> ListedFile::entries() const {
  struct Collect : EntrySink {
    std::vector<std::string> entries;
    void take(std::string_view entry) override { entries.emplace_back(entry); }
  } collect;
  if (!read(collect)) return {};
  return std::move(collect.entries);
}

ListedFile list_domains(const Paths& paths) { return {paths.blocklist, paths.recovery_dir}; }

ListedFile list_imported(const Paths& paths) { return {paths.imported, paths.recovery_dir}; }

EntryList list_custom(const Paths& paths) {
  BigMemoryReuse reuse;  // arrays freed meanwhile serve later ones (big_memory.hpp)
  BigText text, imported_text;
  {
    // Both files as one import left them.
    recover_for_reading(paths.recovery_dir, {paths.blocklist, paths.imported});
    ListLock lock({paths.blocklist, paths.imported}, ListLock::Mode::Shared);
    text = read_big_list_or_empty(paths.blocklist, !lock.busy());
    imported_text = read_big_list_or_empty(paths.imported, !lock.busy());
  }
  // One sort of both files' entries: a run of equal entries is custom
  // unless one of them came from the imported-list file. On a 1,000,000-line
  // list (bench/list_custom.py) the whole process took 0.35-0.46x the time of
  // sort -u on the blocklist alone (0.8-1.05x before the huge pages, the
  // reuse of freed arrays, the radix sort and the two threads).
  const std::string_view blocklist(text.data(), text.size());
  const std::string_view imported(imported_text.data(), imported_text.size());
  // Gathered by two threads where the blocklist is long: this one takes its
  // lines up to the first LF past the middle, a second one the rest and the
  // imported list (the order entries are added in does not matter).
  size_t cut = blocklist.size();
  if (blocklist.size() >= kTwoReaders) {
    const size_t lf = blocklist.find('\n', blocklist.size() / 2);
    if (lf != std::string_view::npos) cut = lf + 1;
  }
  // Whether an entry needs a JSON escape is asked here, while its bytes are
  // in the cache, rather than when the answer is written in sorted order.
  DistinctSorter sorter, rest;
  bool escape_free = true, rest_escape_free = true;
  auto gather_rest = [&] {
    rest.reserve((blocklist.size() - cut) / 24 + imported.size() / 24);
    for_each_entry(blocklist.substr(cut), [&](std::string_view e) {
      rest.add(e);
      rest_escape_free = rest_escape_free && !json_needs_escape(e);
    });
    for_each_entry(imported, [&](std::string_view e) { rest.add(e, /*excluded=*/true); });
  };
  {
    std::optional<Beside> other;
    if (cut < blocklist.size()) other.emplace(gather_rest);
    sorter.reserve(blocklist.size() / 24 + imported.size() / 24);  // the rest comes here too
    for_each_entry(blocklist.substr(0, cut), [&](std::string_view e) {
      sorter.add(e);
      escape_free = escape_free && !json_needs_escape(e);
    });
    if (other) {
      other->wait();
    } else {
      gather_rest();
    }
  }
  sorter.add_all(std::move(rest));
  EntryList list;
  list.entries = sorter.take_sorted();
  list.text = std::move(text);
  // Every entry kept is one of the blocklist's.
  list.escape_free = escape_free && rest_escape_free;
  return list;
}

Result<Done> remove_domain(const Paths& paths, std::string_view domain) {
  const std::string_view target = trim_white_space(domain);
  ListLock lock({paths.blocklist}, ListLock::Mode::Exclusive);
  if (auto locked = lock_for_change(lock, paths, {paths.blocklist}); !locked) return locked;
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
  return replace_file(paths.blocklist, {kept}, paths.recovery_dir);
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

Result<Done> append_blocklist(const Paths& paths, const Environment& env, std::string_view domain) {
  const std::string entry = normalise_domain(domain);
  if (entry.empty()) return Done{};
  {
    ListLock lock({paths.blocklist}, ListLock::Mode::Exclusive);
    if (auto locked = lock_for_change(lock, paths, {paths.blocklist}); !locked) return locked;
    auto text = read_list_for_change(paths.blocklist);
    if (!text) return fail(text.error());
    auto written =
        replace_file(paths.blocklist, {*text, needs_line_end(*text) ? "\n" : "", entry, "\n"},
                     paths.recovery_dir);
    if (!written) return written;
  }
  // The daemon reads the file anew when launchd restarts it; whether the
  // restart starts or succeeds does not change the answer.
  spawn_detached({"launchctl", "kickstart", "-k", "system/com.ramparo.blocker"}, env.search_path);
  return Done{};
}

std::vector<std::string_view> import_candidates(std::string_view source) {
  // Unlike list entries, a source line is a comment when it starts with "#"
  // after trimming.
  std::vector<std::string_view> candidates;
  for_each_line(source, [&](std::string_view line) {
    std::string_view c = trim_white_space(line);
    if (!c.empty() && c.front() != '#') candidates.push_back(c);
  });
  return candidates;
}

Result<size_t> import_blocklist(const Paths& paths, const std::string& source_path) {
  auto source = read_text_file(source_path);
  if (!source) return fail(source.error());
  std::vector<std::string_view> candidates = import_candidates(*source);
  if (candidates.empty()) return size_t{0};

  ListLock lock({paths.blocklist, paths.imported}, ListLock::Mode::Exclusive);
  if (auto locked = lock_for_change(lock, paths, {paths.blocklist, paths.imported}); !locked) {
    return fail(locked.error());
  }
  auto list = read_list_for_change(paths.blocklist);
  if (!list) return fail(list.error());
  // Candidates are marked present when a line (untrimmed) of the blocklist
  // file equals them.
  MarkedSet present(candidates.size());
  for (std::string_view c : candidates) present.insert(c);
  for_each_line(*list, [&](std::string_view line) { present.mark(line); });
  std::string added;
  size_t count = 0;
  for (std::string_view c : candidates) {
    if (present.marked(c)) continue;
    added.append(c);
    added.push_back('\n');
    ++count;
  }
  if (count == 0) return size_t{0};

  // Both files are read before either is written, so that an unreadable
  // imported-list file stops the import before anything changes.
  auto imported = read_list_for_change(paths.imported);
  if (!imported) return fail(imported.error());
  auto written = replace_file(paths.blocklist, {*list, needs_line_end(*list) ? "\n" : "", added},
                              paths.recovery_dir);
  if (!written) return fail(written.error());
  const bool complete_last = !imported->empty() && imported->back() != '\n';
  written = replace_file(paths.imported, {*imported, complete_last ? "\n" : "", added},
                         paths.recovery_dir);
  if (!written) return fail(written.error());
  return count;
}

Result<std::string> export_blocklist(const Paths& paths, const Environment& env) {
  if (!env.home || !is_valid_utf8(*env.home)) return fail("HOME not set");
  std::string path = *env.home + "/" + std::string(kExportName);
  auto text = read_for_export(paths);
  if (!text) return fail(text.error());
  auto written = write_file_plain(path, *text);
  if (!written) return fail(written.error());
  return path;
}

}  // namespace ramparo
