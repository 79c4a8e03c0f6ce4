// Runs the daemon substitute, ramparo-blockerd, as a child process of a test.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support.hpp"

namespace ramparo::test {

// Spawns the child with its standard output on a pipe and reads that pipe until the first full
// line, which decides whether construction succeeds. The child's pid and the pipe's read end then
// belong to this object. Destruction goes through the same stop() a test may call earlier for the
// exit status, then closes the pipe.
class BlockerdProcess {
 public:
  // Starts `ramparo-blockerd --dir DIR ARGS...` and waits until it listens.
  explicit BlockerdProcess(const std::string& dir, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {bin_dir() + "/ramparo-blockerd", "--dir", dir});
    // The pointers lead into the strings of args, which must not change before the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    int err = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    stdout_ = out[0];
    if (err != 0) throw std::runtime_error("cannot start " + args[0]);
    wait_for_listening();
  }

  ~BlockerdProcess() {
    stop();
    if (stdout_ >= 0) ::close(stdout_);
  }

  // A copy would signal the same pid and close the same descriptor twice.
  BlockerdProcess(const BlockerdProcess&) = delete;
  BlockerdProcess& operator=(const BlockerdProcess&) = delete;

  // Sends SIGTERM and returns the exit status as waitpid reports it.
  int stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, &status_, 0);
    // Zero marks the child as reaped: a later stop(), such as the destructor's, returns the saved
    // status and signals nothing.
    pid_ = 0;
    return status_;
  }

 private:
  void wait_for_listening() {
    std::string seen;
    while (seen.find('\n') == std::string::npos) {
      pollfd p{stdout_, POLLIN, 0};
      char buffer[256];
      // The ten seconds bound each wait for output, not the whole start; a timeout, a read error
      // and end of file all end in the throw.
      ssize_t n = ::poll(&p, 1, 10000) == 1 ? ::read(stdout_, buffer, sizeof buffer) : -1;
      if (n <= 0) throw std::runtime_error("ramparo-blockerd did not start: " + seen);
      seen.append(buffer, static_cast<size_t>(n));
    }
    if (seen.rfind("listening on ", 0) != 0) {
      throw std::runtime_error("unexpected ramparo-blockerd output: " + seen);
    }
  }

  pid_t pid_ = 0;
  int status_ = 0;
  int stdout_ = -1;
};

}  // namespace ramparo::test
