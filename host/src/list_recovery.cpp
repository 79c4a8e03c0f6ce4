#include "list_recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>

#include "list_rewrite.hpp"

namespace ramparo {

namespace {

// Before a file is overwritten in place, its current bytes are saved in the
// recovery directory (written aside and renamed, so the copy exists only
// whole) together with the new text, then the file is overwritten and the
// copy removed. A writer killed in between leaves the copy, and the next
// command on the file puts the old bytes back before anything else, so the
// file is either the old text or the new one, never a mix.
//
// But only while the file is still as the killed writer could have left it:
// the new text written from the start over the old (a stretch of new bytes
// in the old text; past the old end the file is as long as what was
// written), or the old text being put back over such a state. Anything else
// is a change someone made after the crash (the daemon appending, a panel of
// another user, with its own recovery directory, removing an entry) and is
// kept: the copy is dropped, and a rewrite never undoes anybody's later
// change. A change that happened to write exactly the bytes the killed
// rewrite would have written is taken for the rewrite's own.
//
// A copy is "ramparo-recovery 2\n", a line "DEV INO OLD-SIZE NEW-SIZE", the
// file's path at the end of its links and LF, then the old and the new
// bytes: the header is read first, bounded, and the copy's size must match
// it before anything else of it is read. A copy whose file has since been
// replaced by another (a rename over it) is dropped, and only copies owned by
// the user running the host are trusted. What is not a copy (a copy of an
// older format too) is removed when it is a regular file of ours; anything
// else under a copy's name (a directory, a link, a FIFO) is left alone and
// the copy takes the next name.

constexpr std::string_view kRecoveryMagic = "ramparo-recovery 2\n";
// The magic, four 20-digit numbers and a path of up to PATH_MAX bytes.
constexpr size_t kHeaderLimit = 8192;
// Names tried for one target's copy when something else holds the first.
constexpr int kNames = 4;

Error io_fail(int err) { return fail(io_error_text(err)); }

size_t total_size(std::initializer_list<std::string_view> pieces) {
  size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  return total;
}

// Reserves disk space for the first `size` bytes of the file without
// changing its length, so that a crash leaves no reserved length behind. A
// file system that can't reserve space is written unreserved.
Result<Done> reserve_space(int fd, off_t current, off_t size) {
  if (size <= current) return Done{};
#if defined(__APPLE__)
  fstore_t store{F_ALLOCATECONTIG | F_ALLOCATEALL, F_PEOFPOSMODE, 0, size - current, 0};
  if (::fcntl(fd, F_PREALLOCATE, &store) == 0) return Done{};
  store.fst_flags = F_ALLOCATEALL;
  if (::fcntl(fd, F_PREALLOCATE, &store) == 0 || errno == ENOTSUP) return Done{};
  return io_fail(errno);
#elif defined(__linux__)
  if (retry_interrupted([&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size); }) == 0 ||
      errno == EOPNOTSUPP || errno == ENOSYS) {
    return Done{};
  }
  return io_fail(errno);
#else
  (void)fd;
  return Done{};
#endif
}

// Makes the file hold exactly `pieces`, from its start.
Result<Done> overwrite(int fd, std::initializer_list<std::string_view> pieces) {
  uint64_t at = 0;
  for (std::string_view piece : pieces) {
    if (auto written = pwrite_all(fd, piece, at); !written) return written;
    at += piece.size();
  }
  if (retry_interrupted([&] { return ::ftruncate(fd, static_cast<off_t>(at)); }) != 0) {
    return io_fail(errno);
  }
  if (::fsync(fd) != 0 && errno != EINVAL) return io_fail(errno);
  return Done{};
}

// The `index`th name for the copy of `target`.
std::string copy_name(const std::string& recovery_dir, const std::string& target, int index) {
  std::string name = recovery_copy_name(recovery_dir, target);
  if (index > 0) name.insert(name.size() - 4, "." + std::to_string(index));
  return name;
}

// Whether `name` is free for a copy: nothing there or a regular file.
bool usable(const std::string& name) {
  struct stat st {};
  return ::lstat(name.c_str(), &st) != 0 ? errno == ENOENT : S_ISREG(st.st_mode);
}

// Where the copy of `target` is kept: the first of its names that neither it
// nor its temporary name is taken by something else than a regular file.
std::optional<std::string> copy_place(const std::string& recovery_dir, const std::string& target) {
  for (int i = 0; i < kNames; ++i) {
    std::string name = copy_name(recovery_dir, target, i);
    if (usable(name) && usable(name + ".tmp")) return name;
  }
  return std::nullopt;
}

// Creates the recovery directory (and those above it) for the user alone.
Result<Done> make_recovery_dir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Done{};
    return io_fail(ENOTDIR);
  }
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string part = dir.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return io_fail(errno);
    if (slash == std::string::npos) return Done{};
  }
}

// Saves the recovery copy of `target` (the file `st`, holding `old_text`,
// about to hold `pieces`); the name it was saved under.
Result<std::string> save_recovery(const std::string& recovery_dir, const std::string& target,
                                  const struct stat& st, std::string_view old_text,
                                  std::initializer_list<std::string_view> pieces) {
  if (auto made = make_recovery_dir(recovery_dir); !made) return fail(made.error());
  auto name = copy_place(recovery_dir, target);
  if (!name) return io_fail(EEXIST);
  // One name per target (writers of a target take turns under the list
  // lock), so a writer killed while saving leaves at most one behind.
  const std::string temp = *name + ".tmp";
  Fd fd(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600));
  if (!fd) return io_fail(errno);
  std::string header(kRecoveryMagic);
  header += std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
            std::to_string(old_text.size()) + " " + std::to_string(total_size(pieces)) + "\n" +
            target + "\n";
  auto saved = write_pieces(fd.get(), {header, old_text});
  if (saved) saved = write_pieces(fd.get(), pieces);
  if (saved && ::fsync(fd.get()) != 0) saved = io_fail(errno);
  if (auto closed = fd.close(); saved && !closed) saved = closed;
  if (saved && ::rename(temp.c_str(), name->c_str()) != 0) saved = io_fail(errno);
  if (!saved) {
    ::unlink(temp.c_str());
    return fail(saved.error());
  }
  sync_directory(recovery_dir);
  return *name;
}

void drop_recovery(const std::string& recovery_dir, const std::string& name) {
  ::unlink(name.c_str());
  sync_directory(recovery_dir);
}

// A saved copy: the file it belongs to, its old bytes and the new ones.
struct Recovery {
  dev_t dev;
  ino_t ino;
  std::string old_text;
  std::string new_text;
};

// The copy under `name` if it is one of ours for `target`. One of ours that
// is no copy is removed; a copy of another target is left to it.
std::optional<Recovery> load_recovery(const std::string& name, const std::string& target) {
  Fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  auto no_copy = [&] {
    ::unlink(name.c_str());
    return std::nullopt;
  };
  const auto size = static_cast<uint64_t>(st.st_size);
  std::string head(static_cast<size_t>(std::min<uint64_t>(size, kHeaderLimit)), '\0');
  auto got = pread_full(fd.get(), head.data(), head.size(), 0);
  if (!got || *got != head.size() || !head.starts_with(kRecoveryMagic)) return no_copy();
  std::string_view rest(head);
  rest.remove_prefix(kRecoveryMagic.size());
  const size_t numbers_end = rest.find('\n');
  if (numbers_end == std::string_view::npos) return no_copy();
  unsigned long long dev = 0, ino = 0, old_size = 0, new_size = 0;
  int used = 0;
  std::string numbers(rest.substr(0, numbers_end));
  if (std::sscanf(numbers.c_str(), "%llu %llu %llu %llu%n", &dev, &ino, &old_size, &new_size,
                  &used) != 4 ||
      static_cast<size_t>(used) != numbers.size()) {
    return no_copy();
  }
  rest.remove_prefix(numbers_end + 1);
  const size_t path_end = rest.find('\n');
  if (path_end == std::string_view::npos) return no_copy();
  const uint64_t header_size = head.size() - rest.size() + path_end + 1;
  // The sizes the header gives must be the file's, before any of it is read.
  if (old_size > size || new_size > size || header_size + old_size + new_size != size) {
    return no_copy();
  }
  if (rest.substr(0, path_end) != target) return std::nullopt;
  Recovery copy{static_cast<dev_t>(dev), static_cast<ino_t>(ino),
                std::string(static_cast<size_t>(old_size), '\0'),
                std::string(static_cast<size_t>(new_size), '\0')};
  auto old_got = pread_full(fd.get(), copy.old_text.data(), copy.old_text.size(), header_size);
  auto new_got =
      pread_full(fd.get(), copy.new_text.data(), copy.new_text.size(), header_size + old_size);
  if (!old_got || !new_got || *old_got != old_size || *new_got != new_size) return no_copy();
  return copy;
}

// Whether `file` is what overwriting `old_text` with `new_text` from its
// start (or putting the old text back over that) could leave when cut
// short: the old text but for one stretch that holds the new bytes, as long
// as the old text or, when the file grew, as far as the new bytes reach.
bool left_by_rewrite(std::string_view file, std::string_view old_text, std::string_view new_text) {
  if (file.size() < old_text.size()) return false;  // only the final cut shortens
  size_t from = 0;
  while (from < old_text.size() && file[from] == old_text[from]) ++from;
  size_t to = file.size();
  if (file.size() == old_text.size()) {
    while (to > from && file[to - 1] == old_text[to - 1]) --to;
  }
  return to <= new_text.size() && file.substr(from, to - from) == new_text.substr(from, to - from);
}

}  // namespace

std::string recovery_copy_name(const std::string& recovery_dir, const std::string& target) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(std::hash<std::string>{}(target)));
  return recovery_dir + "/" + last_part(target) + "." + hex + ".old";
}

Result<Done> rewrite_in_place(Fd fd, const std::string& target, const std::string& recovery_dir,
                              std::initializer_list<std::string_view> pieces) {
  {
    // Readers that could not have the directory lock wait for this one. Let
    // go before the descriptor is closed.
    FileLock file_lock(fd.get(), FileLock::Mode::Write, ListLock::exclusive_wait);
    if (!file_lock.held()) return fail(kListLocked);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return io_fail(errno);
    std::string old_text(static_cast<size_t>(st.st_size), '\0');
    auto len = pread_full(fd.get(), old_text.data(), old_text.size(), 0);
    if (!len) return fail(len.error());
    old_text.resize(*len);
    auto size = static_cast<off_t>(total_size(pieces));
    if (auto reserved = reserve_space(fd.get(), static_cast<off_t>(*len), size); !reserved) {
      return reserved;
    }
    // Without a place for the copy the rewrite could be torn by a crash.
    if (recovery_dir.empty()) return fail("HOME not set");
    auto saved = save_recovery(recovery_dir, target, st, old_text, pieces);
    if (!saved) return fail(saved.error());
    if (auto written = overwrite(fd.get(), pieces); !written) {
      if (overwrite(fd.get(), {old_text})) drop_recovery(recovery_dir, *saved);
      return written;
    }
    drop_recovery(recovery_dir, *saved);
  }
  return fd.close();
}

bool recovery_pending(const std::string& path, const std::string& recovery_dir) {
  if (recovery_dir.empty()) return false;
  auto target = resolve_owned_links(path);
  if (!target) return false;
  auto name = copy_place(recovery_dir, *target);
  struct stat st {};
  return name && ::lstat(name->c_str(), &st) == 0;
}

Result<Done> recover_list(const std::string& path, const std::string& recovery_dir) {
  if (recovery_dir.empty()) return Done{};
  auto target = resolve_owned_links(path);
  if (!target) return Done{};
  auto name = copy_place(recovery_dir, *target);
  if (!name) return Done{};
  auto saved = load_recovery(*name, *target);
  if (!saved) return Done{};
  Fd fd(::open(target->c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) drop_recovery(recovery_dir, *name);  // the file is gone
    return Done{};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io_fail(errno);
  // A copy of another file than the one there now (replaced since) is stale.
  if (!S_ISREG(st.st_mode) || st.st_dev != saved->dev || st.st_ino != saved->ino) {
    drop_recovery(recovery_dir, *name);
    return Done{};
  }
  FileLock file_lock(fd.get(), FileLock::Mode::Write, ListLock::exclusive_wait);
  if (!file_lock.held()) return fail(kListLocked);
  auto now = read_open_file(fd.get());
  if (!now) return fail(now.error());
  // The old text, or the new one whole, needs nothing put back; a state the
  // rewrite could not have left is somebody's later change and stays.
  if (*now != saved->old_text && *now != saved->new_text &&
      left_by_rewrite(*now, saved->old_text, saved->new_text)) {
    if (auto put_back = overwrite(fd.get(), {saved->old_text}); !put_back) return put_back;
  }
  drop_recovery(recovery_dir, *name);
  return Done{};
}

}  // namespace ramparo
