#include "list_rewrite.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include "files.hpp"

namespace ramparo {

namespace {

Error io_fail(int err) { return fail(io_error_text(err)); }

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<Done> write_pieces(int fd, std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces) {
    if (auto written = write_all(fd, piece); !written) return written;
  }
  return Done{};
}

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

void sync_directory(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  ::fsync(fd.get());  // durability of the rename; the data itself is already safe
}

// ---------------------------------------------------------------------------
// Recovery copies of rewrites made in place.
//
// Before a file is overwritten in place, its current bytes are saved in the
// recovery directory (written aside and renamed, so the copy exists only
// whole), then the file is overwritten and the copy removed. A writer killed
// in between leaves the copy, and the next command on the file puts the old
// bytes back before anything else: the file is either the old text or the
// new one, never a mix. The copy names the file's path, device and inode; a
// copy whose file has since been replaced by another (a rename over it) is
// dropped, and only copies owned by the user running the host are trusted.

constexpr std::string_view kRecoveryMagic = "ramparo-recovery 1\n";

std::string recovery_name(const std::string& recovery_dir, const std::string& target) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(std::hash<std::string>{}(target)));
  return recovery_dir + "/" + base_of(target) + "." + hex + ".old";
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

// Writes the recovery copy of `target` (the file `st`) to the open `fd`.
Result<Done> write_recovery(int fd, const std::string& target, const struct stat& st,
                            std::string_view old_text) {
  std::string header(kRecoveryMagic);
  header += std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
            std::to_string(old_text.size()) + "\n" + target + "\n";
  if (auto written = write_pieces(fd, {header, old_text}); !written) return written;
  if (::fsync(fd) != 0) return io_fail(errno);
  return Done{};
}

// Saves `old_text` as the recovery copy of `target` (the file `st`).
Result<Done> save_recovery(const std::string& recovery_dir, const std::string& target,
                           const struct stat& st, std::string_view old_text) {
  if (auto made = make_recovery_dir(recovery_dir); !made) return made;
  const std::string name = recovery_name(recovery_dir, target);
  // One name per target (writers of a target take turns under the list
  // lock), so a writer killed while saving leaves at most one behind.
  const std::string temp = name + ".tmp";
  Fd fd(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600));
  if (!fd) return io_fail(errno);
  auto saved = write_recovery(fd.get(), target, st, old_text);
  if (auto closed = fd.close(); saved && !closed) saved = closed;
  if (saved && ::rename(temp.c_str(), name.c_str()) != 0) saved = io_fail(errno);
  if (!saved) {
    ::unlink(temp.c_str());
    return saved;
  }
  sync_directory(recovery_dir);
  return Done{};
}

void drop_recovery(const std::string& recovery_dir, const std::string& target) {
  ::unlink(recovery_name(recovery_dir, target).c_str());
  sync_directory(recovery_dir);
}

// A saved copy for `target`, if one of ours is there: the old bytes and the
// file they belong to.
struct Recovery {
  dev_t dev;
  ino_t ino;
  std::string old_text;
};

std::optional<Recovery> load_recovery(const std::string& recovery_dir, const std::string& target) {
  if (recovery_dir.empty()) return std::nullopt;
  const std::string name = recovery_name(recovery_dir, target);
  Fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  std::string data(static_cast<size_t>(st.st_size), '\0');
  // A copy that can't be read whole is no copy: its length won't match.
  auto got = read_full(fd.get(), data.data(), data.size());
  data.resize(got ? *got : 0);
  std::string_view rest = data;
  if (!rest.starts_with(kRecoveryMagic)) return std::nullopt;
  rest.remove_prefix(kRecoveryMagic.size());
  unsigned long long dev = 0, ino = 0, size = 0;
  int used = 0;
  std::string numbers(rest.substr(0, rest.find('\n')));
  if (std::sscanf(numbers.c_str(), "%llu %llu %llu%n", &dev, &ino, &size, &used) != 3 ||
      static_cast<size_t>(used) != numbers.size()) {
    return std::nullopt;
  }
  rest.remove_prefix(std::min(rest.size(), numbers.size() + 1));
  const size_t path_end = rest.find('\n');
  if (path_end == std::string_view::npos || rest.substr(0, path_end) != target) return std::nullopt;
  rest.remove_prefix(path_end + 1);
  if (rest.size() != size) return std::nullopt;
  return Recovery{static_cast<dev_t>(dev), static_cast<ino_t>(ino), std::string(rest)};
}

// Overwrites an open file (opened for reading and writing) with the new
// text, undoably: the old bytes are saved first, the space is reserved, the
// text written from the start and the file cut to its length. On a failure
// the old bytes are put back.
Result<Done> rewrite_in_place(Fd fd, const std::string& target, const std::string& recovery_dir,
                              std::initializer_list<std::string_view> pieces) {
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
  if (auto saved = save_recovery(recovery_dir, target, st, old_text); !saved) return saved;
  if (auto written = overwrite(fd.get(), pieces); !written) {
    if (overwrite(fd.get(), {old_text})) drop_recovery(recovery_dir, target);
    return written;
  }
  drop_recovery(recovery_dir, target);
  return fd.close();
}

// Creates a new file beside `target` with a name no other writer uses.
Fd create_temp(const std::string& target, mode_t mode, std::string& temp_path) {
  static unsigned counter = 0;
  std::string prefix = dir_of(target) + "/." + base_of(target) + ".";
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
  const std::string dir = dir_of(target);
  const std::string prefix = "." + base_of(target) + ".";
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

namespace {

using Clock = std::chrono::steady_clock;

#if defined(__linux__)
void on_lock_timer(int) {}

// Waits for an exclusive flock until `deadline`: the wait is a blocking
// flock (so the lock goes to a waiter as soon as it is let go, however busy
// other writers keep it), interrupted every few milliseconds by a timer
// signal aimed at this thread alone, to look at the clock. 0, or -1 with
// errno set (EWOULDBLOCK when the deadline passed).
int flock_until(int fd, Clock::time_point deadline) {
  const int signo = SIGRTMIN + 3;
  struct sigaction action {
  }, previous{};
  action.sa_handler = on_lock_timer;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the signal ends the wait with EINTR
  sigset_t just_this, old_mask;
  sigemptyset(&just_this);
  sigaddset(&just_this, signo);
  if (::sigaction(signo, &action, &previous) != 0) return -1;
  ::pthread_sigmask(SIG_UNBLOCK, &just_this, &old_mask);
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = signo;
  event._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
  timer_t timer{};
  int rc = -1;
  int err = EWOULDBLOCK;
  if (::timer_create(CLOCK_MONOTONIC, &event, &timer) == 0) {
    // Periodic, so that a signal that came just before flock started is
    // followed by another.
    itimerspec every{{0, 20'000'000}, {0, 20'000'000}};
    ::timer_settime(timer, 0, &every, nullptr);
    for (;;) {
      rc = ::flock(fd, LOCK_EX);
      if (rc == 0) break;
      err = errno;
      if (err != EINTR) break;
      if (Clock::now() >= deadline) {
        err = EWOULDBLOCK;
        break;
      }
    }
    ::timer_delete(timer);
  } else {
    err = errno;
  }
  // A signal still pending is taken here, before its handler goes away.
  ::pthread_sigmask(SIG_BLOCK, &just_this, nullptr);
  timespec zero{0, 0};
  while (::sigtimedwait(&just_this, nullptr, &zero) == signo) {
  }
  ::sigaction(signo, &previous, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (rc != 0) errno = err;
  return rc;
}
#else
// Elsewhere: tried again and again until `deadline`.
int flock_until(int fd, Clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return -1;
    if (Clock::now() >= deadline) {
      errno = EWOULDBLOCK;
      return -1;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}
#endif

}  // namespace

ListLock::ListLock(std::initializer_list<std::string_view> files, Mode mode) {
  struct Held {
    dev_t dev;
    ino_t ino;
    Fd fd;
  };
  std::vector<Held> held;
  for (std::string_view file : files) {
    std::string path(file);
    Fd fd(::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) continue;
    held.push_back({st.st_dev, st.st_ino, std::move(fd)});
  }
  // One descriptor per locked inode (a second flock of the same inode through
  // another descriptor would wait on ourselves), taken in a fixed order so
  // that two processes locking two directories can't deadlock.
  std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) {
    return std::tie(a.dev, a.ino) < std::tie(b.dev, b.ino);
  });
  // Any user may open the directory and hold a lock on it, so nobody is
  // waited for without end: a writer tries for a while and then gives up,
  // a reader doesn't wait at all (a whole-file replacement is seen old or
  // new without the lock; only a rewrite in place could be seen half done).
  const int op = (mode == Mode::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  const auto deadline = std::chrono::steady_clock::now() + exclusive_wait;
  for (size_t i = 0; i < held.size(); ++i) {
    if (i > 0 && held[i].dev == held[i - 1].dev && held[i].ino == held[i - 1].ino) continue;
    const int fd = held[i].fd.get();
    int rc = retry_interrupted([&] { return ::flock(fd, op); });
    if (rc != 0 && errno == EWOULDBLOCK && mode == Mode::Exclusive) {
      rc = flock_until(fd, deadline);
    }
    if (rc == 0) {
      fds_.push_back(std::move(held[i].fd));
    } else if (errno == EWOULDBLOCK) {
      busy_ = true;
    }
  }
  // Half a lock is no lock: what was taken is let go.
  if (busy_ && mode != Mode::Shared) fds_.clear();
}

ListLock::~ListLock() {
  while (!fds_.empty()) fds_.pop_back();  // closing unlocks, the last taken first
}

std::string read_list_or_empty(const std::string& path) {
  auto text = read_text_file(path);
  return text ? std::move(*text) : std::string();
}

Result<std::string> read_list_for_change(const std::string& path) {
  auto text = read_text_file(path);
  if (text) return text;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::string();
  return text;
}

namespace {

// The file a path names at the end of its symbolic links, which need not
// exist (a dangling link names the file it would create); the path itself
// when it is no link or the links loop.
std::string link_target(const std::string& path) {
  std::string target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    std::string next(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(target.c_str(), next.data(), next.size());
    if (n < 0 || static_cast<size_t>(n) >= next.size()) return path;
    next.resize(static_cast<size_t>(n));
    target = next.starts_with('/') ? next : dir_of(target) + "/" + next;
  }
  return path;
}

}  // namespace

void recover_list(const std::string& path, const std::string& recovery_dir) {
  const std::string target = link_target(path);
  auto saved = load_recovery(recovery_dir, target);
  if (!saved) return;
  struct stat st {};
  Fd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) drop_recovery(recovery_dir, target);  // the file is gone
    return;
  }
  if (::fstat(fd.get(), &st) != 0) return;
  // A copy of another file than the one there now (replaced since) is stale.
  if (!S_ISREG(st.st_mode) || st.st_dev != saved->dev || st.st_ino != saved->ino) {
    drop_recovery(recovery_dir, target);
    return;
  }
  if (overwrite(fd.get(), {saved->old_text})) drop_recovery(recovery_dir, target);
}

bool recovery_pending(const std::string& path, const std::string& recovery_dir) {
  if (recovery_dir.empty()) return false;
  struct stat st {};
  return ::lstat(recovery_name(recovery_dir, link_target(path)).c_str(), &st) == 0;
}

Result<Done> replace_file(const std::string& path, std::initializer_list<std::string_view> pieces,
                          const std::string& recovery_dir) {
  // Through a symbolic link the target is replaced, as an ordinary write
  // would change it; a dangling link gets its target created.
  const std::string target = link_target(path);
  struct stat st {};
  bool exists = ::stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return io_fail(errno);
  if (exists && !S_ISREG(st.st_mode)) {
    // Devices get the text the ordinary way; a FIFO that nobody reads fails
    // at once instead of waiting for a reader.
    Fd fd(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return io_fail(errno);
    if (auto written = write_pieces(fd.get(), pieces); !written) return written;
    return fd.close();
  }

  // An existing file must be writable by us, as it would be for an in-place
  // write; the rename must not replace a file we may not change. It is read
  // too when rewritten in place, for the recovery copy.
  Fd old_fd;
  if (exists) {
    old_fd.reset(::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!old_fd && errno == EACCES) {
      old_fd.reset(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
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
    Fd fresh(::open(target.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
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
  sync_directory(dir_of(target));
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
