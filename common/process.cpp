#include "process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "files.hpp"

extern char** environ;

namespace ramparo {

std::optional<std::string> find_program(std::string_view name, std::string_view search_path) {
  if (name.empty()) return std::nullopt;
  auto usable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    return usable(path) ? std::optional(path) : std::nullopt;
  }
  size_t start = 0;
  for (;;) {
    size_t colon = search_path.find(':', start);
    std::string_view dir = search_path.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    std::string path = dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
    if (dir.empty()) path = "./" + path;
    if (usable(path)) return path;
    if (colon == std::string_view::npos) return std::nullopt;
    start = colon + 1;
  }
}

namespace {

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Children start with no blocked signals and SIGPIPE at its default action,
// whatever the host did to its own (a host that ignores SIGPIPE to survive
// a closed socket would otherwise pass that on to every tool it starts).
class SpawnAttributes {
 public:
  explicit SpawnAttributes(bool own_group = false) {
    posix_spawnattr_init(&attr_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      posix_spawnattr_setpgroup(&attr_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

using Clock = std::chrono::steady_clock;

// Polls this often for the end of a child whose pipes are still open (a
// descendant may hold them), so that its output stops being read shortly
// after it ended.
constexpr std::chrono::milliseconds kExitPollInterval{25};

// How often the processor times of runs side by side are read, and how
// often /proc is looked through for the processes a run started. A thread
// that ends between two readings takes what it did since the last one with
// it.
constexpr std::chrono::milliseconds kTimesReadingInterval{20};
constexpr std::chrono::milliseconds kGroupScanInterval{400};

// Up to `size` bytes of a small file under /proc, or nothing.
std::optional<std::string_view> read_proc_file(const char* path, char* buf, size_t size) {
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto n = read_some(fd.get(), buf, size);
  if (!n || *n == 0) return std::nullopt;
  return std::string_view(buf, *n);
}

// What the task has spent on a processor and runnable but waiting for one,
// in nanoseconds: the first two fields of its schedstat.
struct TaskTimes {
  uint64_t ran = 0;
  uint64_t waited = 0;
};

std::optional<TaskTimes> task_times(pid_t pid, pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/schedstat", static_cast<int>(pid),
                static_cast<int>(tid));
  char buf[128];
  auto text = read_proc_file(path, buf, sizeof buf);
  if (!text) return std::nullopt;
  TaskTimes times;
  const char* at = text->data();
  const char* end = at + text->size();
  for (uint64_t* field : {&times.ran, &times.waited}) {
    while (at < end && *at == ' ') ++at;
    auto [next, ec] = std::from_chars(at, end, *field);
    if (ec != std::errc() || next == at) return std::nullopt;
    at = next;
  }
  return times;
}

// Calls `each(id)` for every numeric entry of the directory.
template <class Each>
void for_each_numeric_entry(const char* path, Each each) {
  DIR* dir = ::opendir(path);
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    int id = 0;
    const char* name = entry->d_name;
    const char* end = name + std::strlen(name);
    auto [at, ec] = std::from_chars(name, end, id);
    if (ec == std::errc() && at == end && id > 0) each(static_cast<pid_t>(id));
  }
  ::closedir(dir);
}

// Every live process as (process, its process group), from /proc.
std::vector<std::pair<pid_t, pid_t>> process_groups() {
  std::vector<std::pair<pid_t, pid_t>> groups;
  for_each_numeric_entry("/proc", [&](pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    char buf[512];
    auto text = read_proc_file(path, buf, sizeof buf);
    if (!text) return;
    // "pid (comm) state ppid pgrp ...": comm may hold anything, ")" too.
    size_t close = text->rfind(')');
    if (close == std::string_view::npos) return;
    std::string_view rest = text->substr(close + 1);
    int field = 0;
    size_t i = 0;
    while (i < rest.size() && field < 3) {
      while (i < rest.size() && rest[i] == ' ') ++i;
      size_t start = i;
      while (i < rest.size() && rest[i] != ' ') ++i;
      if (++field == 3) {
        int group = 0;
        auto [at, ec] = std::from_chars(rest.data() + start, rest.data() + i, group);
        if (ec == std::errc() && at == rest.data() + i) groups.emplace_back(pid, group);
      }
    }
  });
  return groups;
}

// The processor time of one run: what every thread of every process seen in
// its process group ran and waited, each at its last reading.
class GroupTimes {
 public:
  explicit GroupTimes(pid_t group) : processes_{group} {}

  void add_process(pid_t pid) {
    if (std::find(processes_.begin(), processes_.end(), pid) == processes_.end()) {
      processes_.push_back(pid);
    }
  }
  bool knows_descendants() const { return processes_.size() > 1; }

  TaskTimes read() {
    for (pid_t pid : processes_) {
      char path[64];
      std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
      for_each_numeric_entry(path, [&](pid_t tid) {
        auto times = task_times(pid, tid);
        if (!times) return;
        TaskTimes& seen = tasks_[tid];
        seen.ran = std::max(seen.ran, times->ran);
        seen.waited = std::max(seen.waited, times->waited);
      });
    }
    TaskTimes sum;
    for (const auto& [tid, times] : tasks_) {
      sum.ran += times.ran;
      sum.waited += times.waited;
    }
    return sum;
  }

 private:
  std::vector<pid_t> processes_;
  std::unordered_map<pid_t, TaskTimes> tasks_;  // by thread id
};

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

int wait_exit_code(pid_t pid) {
  int status = 0;
  if (retry_interrupted([&] { return ::waitpid(pid, &status, 0); }) < 0) return -1;
  return exit_code_of(status);
}

// One running child with its two output pipes.
struct Child {
  size_t index = 0;
  Clock::time_point started;
  pid_t pid = -1;  // also its process group
  Fd out_fd;
  Fd err_fd;
  std::string output;
  std::optional<Clock::time_point> limit;      // killed with its group here
  std::optional<Clock::time_point> patience;   // stopped here if it shared the machine
  std::optional<Clock::time_point> exited_at;  // the child itself ended (not reaped yet)
  bool overlapped = false;                     // another child ran at some moment of its run
  double charged = 0;                          // its share of the wall-clock time, seconds
  // When the pool measures what the children take from each other:
  std::optional<GroupTimes> times;  // its processes' processor time
  TaskTimes last;                   // as of the last reading
  Clock::time_point last_read;
  bool busy = true;           // ran or waited to run much since the last reading
  uint64_t held_back_ns = 0;  // at most this long kept waiting by other children
};

// How a child's run came to an end.
struct Ended {
  size_t index = 0;
  Clock::time_point started;
  std::optional<ProcessOutput> output;
  bool stopped_early = false;  // stopped at its patience: no answer
  bool overlapped = false;
  double charged = 0;
  std::chrono::nanoseconds held_back{0};  // by the other children, when measured
  std::chrono::nanoseconds waited{0};     // for a processor in all, when measured
};

// The two ends of a pipe, closed on exec.
struct Pipe {
  Fd read;
  Fd write;
};

std::optional<Pipe> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{Fd(ends[0]), Fd(ends[1])};
}

// Starts a child whose stdin is /dev/null and whose stdout and stderr are
// pipes, in a process group of its own. Returns false when the program
// can't be found or started.
bool start_child(const std::vector<std::string>& argv, std::string_view search_path, Child& child) {
  if (argv.empty()) return false;
  auto program = find_program(argv[0], search_path);
  if (!program) return false;
  auto out = make_pipe();
  if (!out) return false;
  auto err = make_pipe();
  if (!err) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err->write.get(), 2);
  auto args = c_argv(argv);
  SpawnAttributes attributes(/*own_group=*/true);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &actions, attributes.get(), args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  child.pid = pid;
  child.out_fd = std::move(out->read);
  child.err_fd = std::move(err->read);
  return true;
}

// The children of one call, read side by side so that none can block on a
// full pipe while another is waited for.
class ChildPool {
 public:
  // With `held_back_limit`, the pool measures how long each child was held
  // back by the others (see read_times), and a child still going at its
  // patience is stopped only when it was held back longer than that and
  // still is.
  explicit ChildPool(std::string_view search_path,
                     std::optional<std::chrono::nanoseconds> held_back_limit = std::nullopt)
      : search_path_(search_path), held_back_limit_(held_back_limit) {}
  ~ChildPool() { stop_all(); }
  ChildPool(const ChildPool&) = delete;
  ChildPool& operator=(const ChildPool&) = delete;

  size_t size() const { return running_.size(); }

  bool start(size_t index, const std::vector<std::string>& argv,
             std::optional<Clock::duration> limit, std::optional<Clock::duration> patience) {
    accrue();
    Child child;
    child.index = index;
    if (!start_child(argv, search_path_, child)) return false;
    const auto now = Clock::now();
    child.started = now;
    if (limit) child.limit = now + *limit;
    if (patience) child.patience = now + *patience;
    if (held_back_limit_) {
      child.times.emplace(child.pid);
      child.last_read = now;
    }
    if (!running_.empty()) {
      child.overlapped = true;
      for (Child& other : running_) other.overlapped = true;
    }
    running_.push_back(std::move(child));
    return true;
  }

  // Waits until output arrives, a child ends or a time is up, and answers
  // the runs that came to an end meanwhile.
  std::vector<Ended> step() {
    std::vector<Ended> ended;
    if (running_.empty()) return ended;
    std::vector<pollfd> fds;
    std::vector<std::pair<size_t, bool>> owner;  // child slot, is stdout
    for (size_t i = 0; i < running_.size(); ++i) {
      if (running_[i].out_fd) {
        fds.push_back({running_[i].out_fd.get(), POLLIN, 0});
        owner.emplace_back(i, true);
      }
      if (running_[i].err_fd) {
        fds.push_back({running_[i].err_fd.get(), POLLIN, 0});
        owner.emplace_back(i, false);
      }
    }
    if (::poll(fds.data(), fds.size(), poll_timeout_ms()) < 0 && errno != EINTR) {
      // Nothing can be read any more: end every run with what it gave.
      for (Child& child : running_) {
        child.out_fd.reset();
        child.err_fd.reset();
      }
    }
    char buf[65536];
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Child& child = running_[owner[k].first];
      Fd& fd = owner[k].second ? child.out_fd : child.err_fd;
      auto n = read_some(fd.get(), buf, sizeof buf);
      if (n && *n > 0) {
        if (owner[k].second) child.output.append(buf, *n);
      } else {
        fd.reset();  // the end of its output, or nothing more to be had
      }
    }
    accrue();
    const auto now = Clock::now();
    if (held_back_limit_ && now >= last_reading_ + kTimesReadingInterval) read_times(now);
    for (size_t i = 0; i < running_.size();) {
      Child& child = running_[i];
      if (!child.exited_at && has_exited(child.pid)) child.exited_at = now;
      std::optional<Ended> end;
      if (child.exited_at && !child.out_fd && !child.err_fd) {
        end = finish(child, Outcome::Answer);
      } else if (child.exited_at && now >= *child.exited_at + kOutputGraceAfterExit) {
        end = finish(child, Outcome::Answer);  // a descendant holds its pipes
      } else if (child.limit && now >= *child.limit) {
        end = finish(child, Outcome::TimedOut);
      } else if (child.patience && child.overlapped && now >= *child.patience && held_back(child)) {
        end = finish(child, Outcome::Stopped);
      }
      if (end) {
        ended.push_back(std::move(*end));
        running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    return ended;
  }

  // Stops every run still going; each answers as stopped early.
  std::vector<Ended> stop_all() {
    accrue();
    std::vector<Ended> ended;
    for (Child& child : running_) ended.push_back(finish(child, Outcome::Stopped));
    running_.clear();
    return ended;
  }

 private:
  enum class Outcome { Answer, TimedOut, Stopped };

  // Whether the child is held back now: it was kept waiting by the others
  // longer than the pool allows, and it still wants the processor (always,
  // when the pool does not measure it).
  bool held_back(const Child& child) const {
    return !held_back_limit_ || !child.times ||
           (child.busy && std::chrono::nanoseconds(child.held_back_ns) > *held_back_limit_);
  }

 public:
  // Whether a child has been running longer than `time`.
  bool running_longer_than(Clock::duration time) const {
    const auto since = Clock::now() - time;
    return std::any_of(running_.begin(), running_.end(),
                       [&](const Child& child) { return child.started < since; });
  }

  // Whether fewer than `busy` children measured are busy with the
  // processor; the others each read at least once since it started and then
  // found asleep (waiting for its input, a server's answer, a timer) rather
  // than running or waiting to.
  bool quiet(size_t busy = 1) const {
    return static_cast<size_t>(
               std::count_if(running_.begin(), running_.end(),
                             [](const Child& child) { return child.times && child.busy; })) < busy;
  }

 private:
  // Reads every child's processor time. In each stretch between two
  // readings, a child can have been kept waiting by the others no longer
  // than it waited, nor longer than they ran: the smaller of the two is
  // added to what it was held back. Looks through /proc for the processes
  // of their groups when one has none known yet beside itself, and now and
  // then for those started since.
  void read_times(Clock::time_point now) {
    last_reading_ = now;
    bool scan = now >= last_group_scan_ + kGroupScanInterval;
    for (const Child& child : running_) {
      if (child.times && !child.times->knows_descendants()) scan = true;
    }
    if (scan) {
      last_group_scan_ = now;
      for (const auto& [pid, group] : process_groups()) {
        for (Child& child : running_) {
          if (child.times && group == child.pid) child.times->add_process(pid);
        }
      }
    }
    std::vector<TaskTimes> step(running_.size());
    uint64_t all_ran = unread_ran_;  // children that ended since the last reading
    unread_ran_ = 0;
    for (size_t i = 0; i < running_.size(); ++i) {
      Child& child = running_[i];
      if (!child.times) continue;
      TaskTimes times = child.times->read();
      step[i] = {times.ran - std::min(times.ran, child.last.ran),
                 times.waited - std::min(times.waited, child.last.waited)};
      child.last = times;
      all_ran += step[i].ran;
    }
    for (size_t i = 0; i < running_.size(); ++i) {
      Child& child = running_[i];
      if (!child.times) continue;
      child.held_back_ns += std::min(step[i].waited, all_ran - step[i].ran);
      auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - child.last_read);
      child.busy = (step[i].ran + step[i].waited) * 4 >= static_cast<uint64_t>(elapsed.count());
      child.last_read = now;
    }
  }

  // Whether the child itself has ended, leaving it to be reaped (its id,
  // and so its process group's, stays taken until then).
  static bool has_exited(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return errno != EINTR;  // not ours to wait for any more: nothing to wait for
    }
    return info.si_pid == pid;
  }

  // Ends a run: whatever of its process group is left is killed, its pipes
  // closed and the child reaped.
  Ended finish(Child& child, Outcome outcome) {
    if (outcome != Outcome::Answer || child.out_fd || child.err_fd) {
      ::kill(-child.pid, SIGKILL);
    }
    child.out_fd.reset();
    child.err_fd.reset();
    int status = 0;
    rusage usage{};
    int code = -1;
    if (retry_interrupted([&] { return ::wait4(child.pid, &status, 0, &usage); }) == child.pid) {
      code = exit_code_of(status);
      // What it and the descendants it waited for ran in all, less what
      // its readings saw: the others' share of the stretch it ended in.
      if (child.times) {
        auto ns = [](const timeval& t) {
          return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u +
                 static_cast<uint64_t>(t.tv_usec) * 1'000u;
        };
        uint64_t ran = ns(usage.ru_utime) + ns(usage.ru_stime);
        unread_ran_ += ran - std::min(ran, child.last.ran);
      }
    }
    Ended end;
    end.index = child.index;
    end.started = child.started;
    end.overlapped = child.overlapped;
    end.charged = child.charged;
    end.held_back = std::chrono::nanoseconds(child.held_back_ns);
    end.waited = std::chrono::nanoseconds(child.last.waited);
    if (outcome == Outcome::Stopped) {
      end.stopped_early = true;
    } else if (outcome == Outcome::TimedOut) {
      end.output = ProcessOutput{-1, std::move(child.output), true};
    } else {
      end.output = ProcessOutput{code, std::move(child.output), false};
    }
    return end;
  }

  // Shares out the wall-clock time since the last call among the children
  // running in it.
  void accrue() {
    const auto now = Clock::now();
    if (!running_.empty()) {
      double seconds = std::chrono::duration<double>(now - last_accrual_).count();
      for (Child& child : running_) child.charged += seconds / static_cast<double>(running_.size());
    }
    last_accrual_ = now;
  }

  int poll_timeout_ms() const {
    const auto now = Clock::now();
    std::optional<Clock::time_point> wake;
    auto earliest = [&](Clock::time_point t) {
      if (!wake || t < *wake) wake = t;
    };
    for (const Child& child : running_) {
      if (child.exited_at) {
        earliest(*child.exited_at + kOutputGraceAfterExit);
      } else {
        earliest(now + kExitPollInterval);
      }
      if (child.limit) earliest(*child.limit);
      // Past its patience, a child not held back is looked at again with
      // the exit polls.
      if (child.patience && child.overlapped && *child.patience > now) earliest(*child.patience);
    }
    if (!wake) return -1;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
  }

  std::string search_path_;
  std::optional<std::chrono::nanoseconds> held_back_limit_;
  std::vector<Child> running_;
  Clock::time_point last_accrual_ = Clock::now();
  Clock::time_point last_reading_ = Clock::time_point::min();
  Clock::time_point last_group_scan_ = Clock::time_point::min();
  uint64_t unread_ran_ = 0;  // ns run by ended children after their last reading
};

// How many processors this process may run on.
size_t usable_processors() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return static_cast<size_t>(std::max(CPU_COUNT(&cpus), 1));
}

}  // namespace

std::vector<std::optional<ProcessOutput>> run_all_and_capture(
    const std::vector<std::vector<std::string>>& runs, std::string_view search_path,
    size_t max_parallel) {
  std::vector<std::optional<ProcessOutput>> results(runs.size());
  if (max_parallel == 0) max_parallel = 1;
  ChildPool pool(search_path);
  size_t next = 0;
  while (next < runs.size() || pool.size() > 0) {
    while (next < runs.size() && pool.size() < max_parallel) {
      pool.start(next, runs[next], std::nullopt, std::nullopt);
      ++next;
    }
    for (Ended& end : pool.step()) results[end.index] = std::move(end.output);
  }
  return results;
}

std::optional<ProcessOutput> run_and_capture(const std::vector<std::string>& argv,
                                             std::string_view search_path,
                                             std::optional<std::chrono::milliseconds> time_limit) {
  ChildPool pool(search_path);
  if (!pool.start(0, argv, time_limit, std::nullopt)) return std::nullopt;
  for (;;) {
    for (Ended& end : pool.step()) return std::move(end.output);
  }
}

// The schedule: runs start side by side, up to `max_parallel` at a time
// (half as many until that many have been answered or the server has been
// shown silent, below), each once those already running are asleep but for
// fewer than half the processors (so that the start-up work of one, a burst
// of processor time, does not hold back another's) and, until the server
// has been shown silent, none has been running for half its own limit: a
// server or link that serves one query at a time is then given no more than
// it shows it can answer, and left less to work off. A run's answer is kept
// when it ran alone all along or when `settled` holds for it.
//
// A run that reached its own time limit while its processes waited for a
// processor no longer than `processor_wait` in all was not held back by
// the machine; but it may have been by a server or a link that the runs
// share, which side by side looks the same as a server that is silent. So
// such a time-out is held, no new run starts, and once those running have
// ended, one held run is repeated alone (after the queue wait): timing out
// again, it shows the server itself silent, and the held time-outs stand,
// as do those that come later; answered, it shows the time-outs to have
// been its neighbours' doing: the held runs are set aside and everything
// left runs one at a time, as nothing side by side can then be trusted to
// give what a run alone gives.
//
// Any other answer that is not settled, of a run that shared the machine
// (a time-out after waiting for a processor, from the runs beside it or
// any other work of the machine, is not taken on trust), and a run still
// going at its patience while the others hold it back, is set aside, and
// the number of runs side by side is halved (once for all the runs started
// before the last halving). Once every run has had its turn, the set-aside
// ones run again one at a time, each with nothing else running, which is
// how a one-at-a-time scan runs them. Should the time charged to set-aside
// runs reach the waste budget, whatever is running is stopped and set aside
// too, and everything left runs one at a time: a scan that cannot gain from
// running side by side costs at most that budget plus about one run's
// length more than one run after another (a run set aside after it was
// let go on past its patience may have taken its whole length).
AloneEquivalentRuns run_all_as_if_alone(const std::vector<std::vector<std::string>>& runs,
                                        std::string_view search_path,
                                        const AloneEquivalence& policy) {
  AloneEquivalentRuns result;
  result.answers.resize(runs.size());
  std::deque<size_t> fresh, aside, held;
  for (size_t i = 0; i < runs.size(); ++i) fresh.push_back(i);
  bool one_at_a_time = policy.max_parallel <= 1;
  size_t window = std::max<size_t>(policy.max_parallel, 1);
  Clock::time_point halved_at = Clock::time_point::min();
  const double budget = std::chrono::duration<double>(policy.waste_budget).count();
  double waste = 0;
  ChildPool pool(search_path, std::chrono::nanoseconds(policy.processor_wait));
  // Start-ups overlap as far as half the processors this process may use
  // leave each one a processor of its own.
  const size_t start_ups = std::max<size_t>(usable_processors() / 2, 1);
  auto set_aside = [&](size_t index, Clock::time_point started, double charged) {
    aside.push_back(index);
    ++result.run_again_alone;
    waste += charged;
    if (started >= halved_at) {
      window = std::max<size_t>(window / 2, 1);
      halved_at = Clock::now();
    }
  };

  // Whether the own time-outs of runs side by side are to be believed:
  // not known until a held one has been repeated alone.
  enum class Verdict { Unknown, Silent, Shared } verdict = Verdict::Unknown;
  std::optional<size_t> probe;  // the held run repeated alone, while it runs
  std::vector<Ended> held_ends(runs.size());
  // The pace of the answers, for the queue wait: every run is taken as one
  // query to a server that has been answering since the first start.
  std::optional<Clock::time_point> first_start, last_answer;
  size_t starts = 0, answered = 0;
  auto start = [&](size_t i, std::optional<Clock::duration> patience) {
    if (!pool.start(i, runs[i], std::nullopt, patience)) return false;  // not started: no answer
    ++starts;
    if (!first_start) first_start = Clock::now();
    return true;
  };
  auto queue_wait = [&]() -> Clock::duration {
    if (answered == 0 || !last_answer || *last_answer <= *first_start) return {};
    auto span = *last_answer - *first_start;
    auto worked_off = *first_start + span * static_cast<long>(starts) / static_cast<long>(answered);
    return std::clamp<Clock::duration>(worked_off - Clock::now(), {}, policy.own_limit);
  };

  while (!fresh.empty() || !aside.empty() || !held.empty() || pool.size() > 0) {
    if (pool.size() == 0 && !probe && !held.empty()) {
      std::this_thread::sleep_for(queue_wait());
      probe = held.front();
      held.pop_front();
      ++result.run_again_alone;
      if (!start(*probe, std::nullopt)) {
        // It cannot be started now: it has no answer, and tells nothing.
        result.answers[*probe].reset();
        probe.reset();
        continue;
      }
    }
    if (!one_at_a_time && held.empty() && !probe) {
      const size_t first_wave = std::max<size_t>(window / 2, 1);
      const size_t limit =
          answered >= first_wave || verdict == Verdict::Silent ? window : first_wave;
      // Once the server has been shown silent, a run waiting on is its
      // silence, not a queue.
      const bool queue_shows =
          verdict == Verdict::Unknown && pool.running_longer_than(policy.own_limit / 2);
      while (!fresh.empty() && pool.size() < limit && pool.quiet(start_ups) && !queue_shows) {
        size_t i = fresh.front();
        fresh.pop_front();
        start(i, policy.patience);
      }
      if (fresh.empty() && pool.size() == 0) one_at_a_time = true;  // the set-aside ones
    }
    if (one_at_a_time && pool.size() == 0 && held.empty() && !probe) {
      std::deque<size_t>& from = aside.empty() ? fresh : aside;
      if (from.empty()) break;
      size_t i = from.front();
      from.pop_front();
      start(i, std::nullopt);
    }
    for (Ended& end : pool.step()) {
      if (end.output && (!policy.settled || policy.settled(end.output))) {
        ++answered;
        last_answer = Clock::now();
      }
      if (probe && end.index == *probe) {
        probe.reset();
        bool answered_alone = end.output && (!policy.settled || policy.settled(end.output));
        result.answers[end.index] = std::move(end.output);
        if (answered_alone) {
          verdict = Verdict::Shared;
          result.shared_bottleneck = true;
          for (size_t i : held) aside.push_back(i);
          result.run_again_alone += held.size();
          one_at_a_time = true;
        } else {
          verdict = Verdict::Silent;
          for (size_t i : held) result.answers[i] = std::move(held_ends[i].output);
        }
        held.clear();
      } else if (end.stopped_early) {
        set_aside(end.index, end.started, end.charged);
      } else if (!end.overlapped || !policy.settled || policy.settled(end.output)) {
        result.answers[end.index] = std::move(end.output);
      } else if (policy.own_time_limit && policy.own_time_limit(end.output) &&
                 end.waited <= policy.processor_wait && verdict != Verdict::Shared) {
        if (verdict == Verdict::Silent) {
          result.answers[end.index] = std::move(end.output);
        } else {
          held.push_back(end.index);
          held_ends[end.index] = std::move(end);
        }
      } else {
        set_aside(end.index, end.started, end.charged);
      }
    }
    if (!one_at_a_time && waste >= budget) {
      one_at_a_time = true;
      result.fell_back_to_one_at_a_time = true;
      for (Ended& end : pool.stop_all()) set_aside(end.index, end.started, end.charged);
    }
  }
  return result;
}

bool spawn_detached(const std::vector<std::string>& argv, std::string_view search_path) {
  if (argv.empty()) return false;
  auto program = find_program(argv[0], search_path);
  if (!program) return false;
  auto args = c_argv(argv);
  SpawnAttributes attributes;
  pid_t pid = -1;
  if (::posix_spawn(&pid, program->c_str(), nullptr, attributes.get(), args.data(), environ) != 0) {
    return false;
  }
  // A waiter of its own reaps the child whenever it ends, without holding
  // up the caller and without touching other children's statuses.
  try {
    std::thread([pid] { wait_exit_code(pid); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the child runs all the same, and is left for
    // the system to collect when the host ends.
  }
  return true;
}

}  // namespace ramparo
