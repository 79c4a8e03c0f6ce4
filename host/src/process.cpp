#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

extern char** environ;

namespace ramparo {

std::optional<std::string> find_program(std::string_view name, std::string_view search_path) {
  if (name.empty()) return std::nullopt;
  auto usable = [](const std::string& path) {
    struct stat st{};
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
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// One running child with its two output pipes.
struct Child {
  size_t index = 0;
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  std::string output;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Starts a child whose stdin is /dev/null and whose stdout and stderr are
// pipes. Returns false when the program can't be found or started.
bool start_child(const std::vector<std::string>& argv, std::string_view search_path,
                 Child& child) {
  if (argv.empty()) return false;
  auto program = find_program(argv[0], search_path);
  if (!program) return false;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  auto args = c_argv(argv);
  SpawnAttributes attributes;
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &actions, attributes.get(), args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return false;
  }
  child.pid = pid;
  child.out_fd = out[0];
  child.err_fd = err[0];
  return true;
}

int wait_exit_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::vector<std::optional<ProcessOutput>> run_all_and_capture(
    const std::vector<std::vector<std::string>>& runs, std::string_view search_path,
    size_t max_parallel) {
  std::vector<std::optional<ProcessOutput>> results(runs.size());
  if (max_parallel == 0) max_parallel = 1;
  std::vector<Child> running;
  size_t next = 0;
  char buf[65536];
  while (next < runs.size() || !running.empty()) {
    while (next < runs.size() && running.size() < max_parallel) {
      Child child;
      child.index = next;
      if (start_child(runs[next], search_path, child)) running.push_back(std::move(child));
      ++next;
    }
    if (running.empty()) continue;
    // Read stdout and stderr of every child together so that none of them
    // can block on a full pipe while we wait on another.
    std::vector<pollfd> fds;
    std::vector<std::pair<size_t, bool>> owner;  // child slot, is stdout
    for (size_t i = 0; i < running.size(); ++i) {
      if (running[i].out_fd >= 0) {
        fds.push_back({running[i].out_fd, POLLIN, 0});
        owner.emplace_back(i, true);
      }
      if (running[i].err_fd >= 0) {
        fds.push_back({running[i].err_fd, POLLIN, 0});
        owner.emplace_back(i, false);
      }
    }
    if (!fds.empty() && ::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Child& child = running[owner[k].first];
      int& fd = owner[k].second ? child.out_fd : child.err_fd;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        if (owner[k].second) child.output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_fd(fd);
      }
    }
    // Children whose pipes are both closed are waited for and answered.
    for (size_t i = 0; i < running.size();) {
      Child& child = running[i];
      if (child.out_fd < 0 && child.err_fd < 0) {
        int code = wait_exit_code(child.pid);
        results[child.index] = ProcessOutput{code, std::move(child.output)};
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
  for (Child& child : running) {  // only after a failed poll
    close_fd(child.out_fd);
    close_fd(child.err_fd);
    wait_exit_code(child.pid);
  }
  return results;
}

std::optional<ProcessOutput> run_and_capture(const std::vector<std::string>& argv,
                                             std::string_view search_path) {
  return std::move(run_all_and_capture({argv}, search_path, 1).front());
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
