#include "list_rewrite.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>

#include "files.hpp"
#include "list_recovery.hpp"
#include "text.hpp"

namespace ramparo {

namespace {

Error io_fail(int err) { return fail(io_error_text(err)); }

// Creates a new file beside `target` with a name no other writer uses.
Fd create_temp(const std::string& target, mode_t mode, std::string& temp_path) {
  static unsigned counter = 0;
  std::string prefix = parent_dir(target) + "/." + last_part(target) + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    temp_path = prefix + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
                std::to_string(now.tv_nsec) + ".tmp";
    Fd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode));
    if (fd || errno != EEXIST) return fd;
  }
  return Fd();
}

// Removes the temporary files that writers killed before their rename left
// beside `target`: names made by create_temp whose process no longer exists.
// A live writer's file is never touched, whether or not it holds the lock.
void remove_stale_temps(const std::string& target) {
  const std::string dir = parent_dir(target);
  const std::string prefix = "." + last_part(target) + ".";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    // PID-COUNTER-NANOSECONDS
    std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    size_t dash = middle.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 9) continue;
    if (std::count(middle.begin(), middle.end(), '-') != 2) continue;
    if (!std::all_of(middle.begin(), middle.end(),
                     [](char c) { return c == '-' || (c >= '0' && c <= '9'); })) {
      continue;
    }
    pid_t pid = 0;
    for (char c : middle.substr(0, dash)) pid = pid * 10 + (c - '0');
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
      stale.emplace_back(dir + "/" + std::string(name));
    }
  }
  ::closedir(d);
  for (const std::string& path : stale) ::unlink(path.c_str());
}

}  // namespace

Result<ReadList> ReadList::open(const std::string& path, bool dir_locked) {
  auto opened = open_regular_for_reading(path, Links::OwnedOnly);
  if (!opened) return fail(opened.error());
  ReadList list;
  list.fd_ = std::move(*opened);
  list.locked_ = dir_locked;
  if (!dir_locked) {
    list.file_lock_ =
        std::make_unique<FileLock>(list.fd(), FileLock::Mode::Read, ListLock::exclusive_wait);
    list.locked_ = list.file_lock_->held();
  }
  if (!list.locked_ && ::fstat(list.fd(), &list.before_) != 0) return io_fail(errno);
  return list;
}

bool ReadList::whole() const {
  if (locked_) return true;
  struct stat now {};
  return ::fstat(fd(), &now) == 0 && now.st_size == before_.st_size &&
         now.st_mtim.tv_sec == before_.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == before_.st_mtim.tv_nsec &&
         now.st_ctim.tv_sec == before_.st_ctim.tv_sec &&
         now.st_ctim.tv_nsec == before_.st_ctim.tv_nsec;
}

std::string read_list_or_empty(const std::string& path, bool dir_locked) {
  auto list = ReadList::open(path, dir_locked);
  if (!list) return {};
  auto text = read_open_file(list->fd());
  if (!text || !is_valid_utf8(*text) || !list->whole()) return {};
  return std::move(*text);
}

BigText read_big_list_or_empty(const std::string& path, bool dir_locked) {
  auto list = ReadList::open(path, dir_locked);
  if (!list) return {};
  // As read_open_file reads: as many bytes as the file holds now.
  struct stat st {};
  if (::fstat(list->fd(), &st) != 0) return {};
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > std::numeric_limits<size_t>::max() / 2) return {};
  BigText text(static_cast<size_t>(size));
  auto got = pread_full(list->fd(), text.data(), text.size(), 0);
  if (!got) return {};
  text.resize(*got);
  if (!is_valid_utf8({text.data(), text.size()}) || !list->whole()) return {};
  return text;
}

Result<std::string> read_list_for_change(const std::string& path) {
  auto text = read_text_file(path, Links::OwnedOnly);
  if (text) return text;
  auto target = resolve_owned_links(path);
  if (!target) return fail(target.error());
  struct stat st {};
  if (::lstat(target->c_str(), &st) != 0 && errno == ENOENT) return std::string();
  return text;
}

Result<Done> replace_file(const std::string& path, std::initializer_list<std::string_view> pieces,
                          const std::string& recovery_dir) {
  // Through a symbolic link the target is replaced, as an ordinary write
  // would change it; a dangling link gets its target created. Only links of
  // the user or root are followed, and the target is then opened without
  // following a link put in its place meanwhile.
  auto resolved = resolve_owned_links(path);
  if (!resolved) return fail(resolved.error());
  const std::string& target = *resolved;
  struct stat st {};
  bool exists = ::lstat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return io_fail(errno);
  if (exists && S_ISLNK(st.st_mode)) return io_fail(ELOOP);
  if (exists && !S_ISREG(st.st_mode)) {
    // Devices get the text the ordinary way; a FIFO that nobody reads fails
    // at once instead of waiting for a reader.
    Fd fd(::open(target.c_str(),
                 O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) return io_fail(errno);
    if (auto written = write_pieces(fd.get(), pieces); !written) return written;
    return fd.close();
  }

  // An existing file must be writable by us, as it would be for an in-place
  // write; the rename must not replace a file we may not change. It is read
  // too when rewritten in place, for the recovery copy.
  Fd old_fd;
  if (exists) {
    old_fd.reset(::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!old_fd && errno == EACCES) {
      old_fd.reset(
          ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    }
    if (!old_fd) return io_fail(errno);
    // Other names of the same file would keep the old text after a rename.
    if (st.st_nlink > 1) return rewrite_in_place(std::move(old_fd), target, recovery_dir, pieces);
  }

  remove_stale_temps(target);
  std::string temp_path;
  // Replacing a file: private until its permission bits are copied over.
  Fd temp = create_temp(target, exists ? 0600 : 0666, temp_path);
  if (!temp) {
    if (exists) return rewrite_in_place(std::move(old_fd), target, recovery_dir, pieces);
    Fd fresh(::open(target.c_str(),
                    O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0666));
    if (!fresh) return io_fail(errno);
    return rewrite_in_place(std::move(fresh), target, recovery_dir, pieces);
  }

  auto drop_temp = [&] {
    temp.reset();
    ::unlink(temp_path.c_str());
  };
  auto give_up = [&](Result<Done> failed) {
    drop_temp();
    return failed;
  };
  if (exists) {
    struct stat mine {};
    if (::fstat(temp.get(), &mine) == 0 && (mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) &&
        ::fchown(temp.get(), st.st_uid, st.st_gid) != 0) {
      // Only a privileged user may give a file away: a new file would change
      // the list's owner, so the file itself is rewritten and keeps it.
      drop_temp();
      return rewrite_in_place(std::move(old_fd), target, recovery_dir, pieces);
    }
  }
  if (auto written = write_pieces(temp.get(), pieces); !written) return give_up(written);
  if (exists && ::fchmod(temp.get(), st.st_mode & 07777) != 0) return give_up(io_fail(errno));
  if (::fsync(temp.get()) != 0) return give_up(io_fail(errno));
  if (auto closed = temp.close(); !closed) return give_up(closed);
  if (::rename(temp_path.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp_path.c_str());
    // A sticky directory refuses to replace a file of another owner that we
    // may still write to.
    if (exists && (err == EPERM || err == EACCES)) {
      return rewrite_in_place(std::move(old_fd), target, recovery_dir, pieces);
    }
    return io_fail(err);
  }
  sync_directory(parent_dir(target));
  return Done{};
}

Result<Done> write_file_plain(const std::string& path, std::string_view data) {
  // A FIFO that nobody reads fails at once instead of waiting for a reader.
  Fd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
  if (!fd) return io_fail(errno);
  if (auto written = write_all(fd.get(), data); !written) return written;
  return fd.close();
}

}  // namespace ramparo
