#include "list_lock.hpp"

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
#include <functional>
#include <thread>
#include <tuple>

#include "files.hpp"

namespace ramparo {

namespace {

using Clock = std::chrono::steady_clock;

#if defined(__linux__)
void on_lock_timer(int) {}

// Waits for a lock until `deadline`: `take(true)` is the blocking call that
// takes it (so the lock goes to a waiter as soon as it is let go, however
// busy other writers keep it), interrupted every few milliseconds by a timer
// signal aimed at this thread alone, to look at the clock. 0, or -1 with
// errno set (EWOULDBLOCK when the deadline passed).
int lock_until(Clock::time_point deadline, const std::function<int(bool wait)>& take) {
  const int signo = SIGRTMIN + 3;
  // The handler is set once for the process and stays: threads of the host
  // wait for locks at the same time (a leak scan reading the list while a
  // removal rewrites it), and one putting back the previous action while
  // another's timer still fires would let the signal's default action end
  // the process. Only the waiting thread unblocks the signal, and its timer
  // aims at it alone.
  static const int installed = [signo] {
    struct sigaction action {};
    action.sa_handler = on_lock_timer;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the signal ends the wait with EINTR
    return ::sigaction(signo, &action, nullptr);
  }();
  if (installed != 0) return -1;
  sigset_t just_this, old_mask;
  sigemptyset(&just_this);
  sigaddset(&just_this, signo);
  ::pthread_sigmask(SIG_UNBLOCK, &just_this, &old_mask);
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = signo;
  event._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
  timer_t timer{};
  int rc = -1;
  int err = EWOULDBLOCK;
  if (::timer_create(CLOCK_MONOTONIC, &event, &timer) == 0) {
    // Periodic, so that a signal that came just before the wait started is
    // followed by another.
    itimerspec every{{0, 20'000'000}, {0, 20'000'000}};
    ::timer_settime(timer, 0, &every, nullptr);
    for (;;) {
      rc = take(true);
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
  // A signal still pending is taken here, so that none is left to cut short
  // a later call of this thread's.
  ::pthread_sigmask(SIG_BLOCK, &just_this, nullptr);
  timespec zero{0, 0};
  while (::sigtimedwait(&just_this, nullptr, &zero) == signo) {
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (rc != 0) errno = err;
  return rc;
}
#else
// Elsewhere: `take(false)` tried again and again until `deadline`.
int lock_until(Clock::time_point deadline, const std::function<int(bool wait)>& take) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (take(false) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EAGAIN && errno != EACCES && errno != EINTR) return -1;
    if (Clock::now() >= deadline) {
      errno = EWOULDBLOCK;
      return -1;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}
#endif

// Takes the lock `take` stands for, trying once and then, when another
// process holds it, waiting for at most `wait`.
int lock_within(std::chrono::milliseconds wait, const std::function<int(bool wait)>& take) {
  const auto deadline = Clock::now() + wait;
  int rc = retry_interrupted([&] { return take(false); });
  if (rc != 0 && (errno == EWOULDBLOCK || errno == EAGAIN || errno == EACCES) && wait.count() > 0) {
    rc = lock_until(deadline, take);
  }
  if (rc != 0 && (errno == EAGAIN || errno == EACCES)) errno = EWOULDBLOCK;
  return rc;
}

#if defined(F_OFD_SETLK)
// Locks of an open file description: let go when it is closed, not when any
// descriptor of the file in the process is.
constexpr int kSetLock = F_OFD_SETLK, kSetLockWait = F_OFD_SETLKW;
#else
constexpr int kSetLock = F_SETLK, kSetLockWait = F_SETLKW;
#endif

int set_file_lock(int fd, short type, bool wait) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file, however long
  return ::fcntl(fd, wait ? kSetLockWait : kSetLock, &range);
}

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
    Fd fd(::open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
  // waited for without end: a writer tries for a while and then gives up, a
  // reader tries about as long as a writer holds the lock (a whole-file
  // replacement is seen old or new without the lock; a rewrite in place
  // holds the file's own lock too).
  const int op = mode == Mode::Shared ? LOCK_SH : LOCK_EX;
  const auto wait = mode == Mode::Exclusive ? exclusive_wait
                    : mode == Mode::Shared  ? shared_wait
                                            : std::chrono::milliseconds(0);
  const auto deadline = Clock::now() + wait;
  for (size_t i = 0; i < held.size(); ++i) {
    if (i > 0 && held[i].dev == held[i - 1].dev && held[i].ino == held[i - 1].ino) continue;
    const int fd = held[i].fd.get();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    int rc = lock_within(std::max(left, std::chrono::milliseconds(0)), [&](bool wait_for_it) {
      return ::flock(fd, op | (wait_for_it ? 0 : LOCK_NB));
    });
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

FileLock::FileLock(int fd, Mode mode, std::chrono::milliseconds wait) {
  const short type = mode == Mode::Write ? F_WRLCK : F_RDLCK;
  if (lock_within(wait, [&](bool wait_for_it) { return set_file_lock(fd, type, wait_for_it); }) ==
      0) {
    fd_ = fd;
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) set_file_lock(fd_, F_UNLCK, false);
}

}  // namespace ramparo
