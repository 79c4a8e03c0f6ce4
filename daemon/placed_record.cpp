/*
 * Puts files and folders in place and keeps a text record of them, from which they can be removed
 * again. place_file records nothing itself, so its caller calls will_write first; make_dirs_below
 * records through will_make_dir as it goes. Both go through add, which reads the whole record,
 * changes one entry and writes it all back. undo works from the same record, comparing each file's
 * hash with the one noted before it was written.
 */
#include "placed_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "files.hpp"
#include "text.hpp"

namespace ramparo::daemon {

namespace {

// FNV-1a: enough to tell a placed file from one changed since.
uint64_t hash_of(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  // Bytes are taken as unsigned: a signed one above 0x7f would be sign-extended and change the
  // upper bits of the hash.
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace

Result<bool> place_file(const std::string& path, std::string_view text) {
  // A file that cannot be read counts as different and goes on to be written.
  if (auto current = read_file(path, Links::OwnedOnly, 1 << 20); current && *current == text) {
    return false;
  }
  std::string temporary = path + ".tmp";
  // O_TRUNC lets a temporary file left by an interrupted run be used again. The umask may narrow
  // the mode given here, so fchmod sets it once more.
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return fail(path + ": " + io_error_text(errno));
  ::fchmod(fd.get(), 0644);
  auto written = write_all(fd.get(), text);
  if (auto placed = put_in_place(std::move(fd), temporary, path, std::move(written)); !placed) {
    return fail(placed.error());
  }
  return true;
}

// Climbs until it meets something that exists or reaches `top`, then makes folders on the way back
// down, as mkdir makes one level at a time. With only /etc there, /etc/a/b records and makes
// /etc/a, then /etc/a/b. What lstat finds is never recorded, so undo leaves it alone.
Result<Done> make_dirs_below(const std::string& top, const std::string& dir, PlacedRecord& record) {
  struct stat st {};
  if (dir.size() <= top.size() || dir.rfind(top, 0) != 0 || ::lstat(dir.c_str(), &st) == 0) {
    return Done{};
  }
  if (auto above = make_dirs_below(top, parent_dir(dir), record); !above) return above;
  if (auto recorded = record.will_make_dir(dir); !recorded) return recorded;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail(dir + ": " + io_error_text(errno));
  }
  return Done{};
}

// Lines that do not parse are passed over, and a record that cannot be read looks the same as an
// empty one.
std::vector<PlacedRecord::Entry> PlacedRecord::read() const {
  std::vector<Entry> entries;
  auto text = read_file(path_, Links::OwnedOnly, 1 << 20);
  if (!text) return entries;
  // "file HASH PATH" or "dir - PATH", a line each.
  for_each_line(*text, [&](std::string_view line) {
    size_t first = line.find(' ');
    size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) return;
    Entry e;
    e.dir = line.substr(0, first) == "dir";
    if (!e.dir && line.substr(0, first) != "file") return;
    // For a folder the "-" parses to 0, the hash will_make_dir gives, so add sees the two as
    // equal.
    e.hash =
        std::strtoull(std::string(line.substr(first + 1, second - first - 1)).c_str(), nullptr, 16);
    // The path is all that follows the second space, so it may hold spaces itself.
    e.path = line.substr(second + 1);
    if (!e.path.empty() && e.path.front() == '/') entries.push_back(std::move(e));
  });
  return entries;
}

Result<Done> PlacedRecord::write(const std::vector<Entry>& entries) const {
  std::string text;
  for (const Entry& e : entries) {
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(e.hash));
    text += (e.dir ? "dir - " : std::string("file ") + hash + " ") + e.path + "\n";
  }
  std::string temporary = path_ + ".tmp";
  ::unlink(temporary.c_str());
  // O_EXCL needs the name to be free, hence the unlink before it: a leftover of a crash would
  // otherwise make each later write fail.
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(path_ + ": " + io_error_text(errno));
  auto written = write_all(fd.get(), text);
  // The text has to be on disk before the file takes the record's name, or a crash could leave a
  // record that is cut short.
  if (written && ::fsync(fd.get()) != 0) written = fail(io_error_text(errno));
  if (auto placed = put_in_place(std::move(fd), temporary, path_, std::move(written)); !placed) {
    return placed;
  }
  // Makes the new name itself last through a crash, before the caller goes on to make what was
  // recorded.
  sync_directory(parent_dir(path_));
  return Done{};
}

// Keeps one entry for a path: a later one replaces the earlier, and an equal one costs no write.
Result<Done> PlacedRecord::add(Entry entry) {
  auto entries = read();
  auto same = std::find_if(entries.begin(), entries.end(),
                           [&](const Entry& e) { return e.path == entry.path; });
  if (same != entries.end()) {
    if (same->dir == entry.dir && same->hash == entry.hash) return Done{};
    *same = std::move(entry);
  } else {
    entries.push_back(std::move(entry));
  }
  return write(entries);
}

bool PlacedRecord::holds(const std::string& path) const {
  auto entries = read();
  return std::any_of(entries.begin(), entries.end(),
                     [&](const Entry& e) { return e.path == path; });
}

Result<Done> PlacedRecord::will_write(const std::string& path, std::string_view text) {
  return add({false, hash_of(text), path});
}

Result<Done> PlacedRecord::will_make_dir(const std::string& path) { return add({true, 0, path}); }

std::vector<std::string> PlacedRecord::undo() {
  std::vector<std::string> removed;
  auto entries = read();
  // What could not be removed though it is as placed (a folder this
  // process may not write: the service's sandbox) stays recorded for an
  // undo that may.
  std::vector<Entry> kept;
  // ENOENT means it is already gone; the other two are how rmdir reports a folder that is not
  // empty. None of these is worth another try.
  auto cannot = [](int error) { return error != ENOENT && error != ENOTEMPTY && error != EEXIST; };
  // Files go before folders, since rmdir takes only empty ones.
  for (const Entry& e : entries) {
    if (e.dir) continue;
    ::unlink((e.path + ".tmp").c_str());
    auto text = read_file(e.path, Links::OwnedOnly, 1 << 20);
    // A file changed since, or no longer readable, is left alone and drops out of the record.
    if (!text || hash_of(*text) != e.hash) continue;
    if (::unlink(e.path.c_str()) == 0) {
      removed.push_back(e.path);
    } else if (cannot(errno)) {
      kept.push_back(e);
    }
  }
  // Folders made inside folders made: the deeper ones go first.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.path.size() > b.path.size(); });
  // Length stands in for depth: a folder's path is longer than its parent's, so /etc/a/b is tried
  // before /etc/a.
  for (const Entry& e : entries) {
    // Only when empty: what another put there stays.
    if (e.dir && ::rmdir(e.path.c_str()) != 0 && cannot(errno)) kept.push_back(e);
  }
  if (kept.empty() || !write(kept)) ::unlink(path_.c_str());
  return removed;
}

}  // namespace ramparo::daemon
