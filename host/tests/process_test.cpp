// Starting system tools: finding them, what they see, what we get back, and
// that nothing is left behind.
#include "process.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <thread>

#include "support.hpp"

namespace ramparo {
namespace {

using test::file_exists;
using test::read_file_or_die;
using test::write_file;
using test::write_script;

const std::string kSystemPath = "/usr/local/bin:/usr/bin:/bin";

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Waits up to ten seconds for a condition that a child brings about.
template <class F>
bool eventually(F&& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(bin_.c_str(), 0755), 0); }
  std::string tool(const std::string& name, std::string_view body) {
    write_script(bin_ + "/" + name, body);
    return name;
  }
  std::optional<ProcessOutput> run(const std::vector<std::string>& argv) {
    return run_and_capture(argv, bin_);
  }

  test::TempDir dir_;
  std::string bin_ = dir_ / "bin";
};

TEST_F(ProcessTest, FindsTheFirstExecutableFileOnTheSearchPath) {
  for (const char* d : {"a", "b", "a/dirtool"}) ASSERT_EQ(::mkdir((dir_ / d).c_str(), 0755), 0);
  write_file(dir_ / "a/tool", "#!/bin/sh\n");  // not executable
  write_script(dir_ / "b/tool", "");
  write_script(dir_ / "b/dirtool", "");
  write_script(dir_ / "a/both", "");
  write_script(dir_ / "b/both", "");
  const std::string path = dir_ / "a" + ":" + dir_ / "b";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"tool", dir_ / "b/tool"},
      {"dirtool", dir_ / "b/dirtool"},
      {"both", dir_ / "a/both"},
      {"missing", std::nullopt},
      {"", std::nullopt},
      {dir_ / "b/tool", dir_ / "b/tool"},  // a name with "/" is used as it is
      {dir_ / "a/tool", std::nullopt},
  };
  for (const auto& [name, found] : cases) {
    EXPECT_EQ(find_program(name, path), found) << name;
  }
  EXPECT_EQ(find_program("tool", "/nonexistent:" + dir_ / "b" + ":"), dir_ / "b/tool");
}

TEST_F(ProcessTest, ReportsTheExitStatusOrMinusOneForASignal) {
  const std::pair<const char*, int> cases[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -TERM $$", -1}, {"kill -KILL $$", -1},
  };
  for (const auto& [body, code] : cases) {
    auto out = run({tool("t", body)});
    ASSERT_TRUE(out.has_value()) << body;
    EXPECT_EQ(out->exit_code, code) << body;
  }
}

TEST_F(ProcessTest, NothingWhenTheProgramCannotBeStarted) {
  write_file(bin_ + "/plain", "exit 0\n");
  ::chmod((bin_ + "/plain").c_str(), 0644);
  write_file(bin_ + "/noshebang", "exit 0\n");  // executable, but not a format exec takes
  ::chmod((bin_ + "/noshebang").c_str(), 0755);
  write_file(bin_ + "/badinterp", "#!/nonexistent/sh\nexit 0\n");
  ::chmod((bin_ + "/badinterp").c_str(), 0755);
  for (const char* name : {"missing", "plain", "noshebang", "badinterp"}) {
    EXPECT_FALSE(run({name}).has_value()) << name;
  }
  EXPECT_FALSE(run({}).has_value());
}

TEST_F(ProcessTest, PassesArgumentsAsWordsAndKeepsOnlyStandardOutput) {
  auto out =
      run({tool("t", "printf '[%s]' \"$@\"; echo noise >&2"), "a b", "", "$HOME", "*", "'\""});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->output, "[a b][][$HOME][*]['\"]");
}

TEST_F(ProcessTest, ChildReadsEmptyStandardInput) {
  // Our own stdin holds data and ends; a child that inherited it would echo it.
  int saved = ::dup(0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "host input\n", 11), 11);
  ::close(fds[1]);
  ::dup2(fds[0], 0);
  ::close(fds[0]);
  auto out = run_and_capture({"cat"}, kSystemPath);
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->output, "");
}

TEST_F(ProcessTest, ChattyChildrenDoNotStall) {
  // A megabyte on stderr before, between and after a megabyte on stdout:
  // each alone fills a pipe many times over.
  std::string body =
      "head -c 1048576 /dev/zero >&2\n"
      "head -c 1048576 /dev/zero | tr '\\0' x\n"
      "head -c 1048576 /dev/zero >&2\n";
  auto out = run({tool("chatty", body)});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->output, std::string(1048576, 'x'));

  auto all = run_all_and_capture({{"chatty"}, {"chatty"}, {"chatty"}}, bin_, 2);
  ASSERT_EQ(all.size(), 3u);
  for (const auto& one : all) {
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->output.size(), 1048576u);
  }
}

TEST_F(ProcessTest, ManyRunsAnswerInTheirOwnOrder) {
  // Later runs finish first; a missing program leaves a gap and no more.
  tool("echo_after", "sleep \"$1\"; printf '%s' \"$2\"; exit \"$3\"");
  auto all = run_all_and_capture({{"echo_after", "0.4", "first", "0"},
                                  {"missing"},
                                  {"echo_after", "0.2", "second", "1"},
                                  {"echo_after", "0", "third", "2"}},
                                 bin_, 16);
  ASSERT_EQ(all.size(), 4u);
  ASSERT_TRUE(all[0] && all[2] && all[3]);
  EXPECT_FALSE(all[1].has_value());
  EXPECT_EQ(all[0]->output, "first");
  EXPECT_EQ(all[2]->output, "second");
  EXPECT_EQ(all[3]->output, "third");
  EXPECT_EQ(all[0]->exit_code, 0);
  EXPECT_EQ(all[2]->exit_code, 1);
  EXPECT_EQ(all[3]->exit_code, 2);
  EXPECT_TRUE(run_all_and_capture({}, bin_, 4).empty());
}

TEST_F(ProcessTest, KeepsToTheParallelismLimit) {
  // Each child notes its start and end; the log shows how many overlapped.
  const std::string log = dir_ / "overlap.log";
  tool("busy", "echo + >> " + quoted(log) + "; sleep 0.2; echo - >> " + quoted(log));
  for (size_t limit : {size_t{0}, size_t{1}, size_t{3}}) {
    ::unlink(log.c_str());
    std::vector<std::vector<std::string>> runs(7, {"busy"});
    auto all = run_all_and_capture(runs, bin_, limit);
    for (const auto& one : all) ASSERT_TRUE(one.has_value());
    std::istringstream in(read_file_or_die(log));
    int running = 0, peak = 0, starts = 0;
    for (std::string line; std::getline(in, line);) {
      running += line == "+" ? 1 : -1;
      starts += line == "+";
      peak = std::max(peak, running);
    }
    EXPECT_EQ(starts, 7);
    EXPECT_LE(peak, static_cast<int>(std::max<size_t>(limit, 1))) << limit;
  }
}

TEST_F(ProcessTest, AsIfAloneKeepsTimeOutsOfRunsNotHeldBack) {
  // Every run ends as if at its own limit (124) and none is settled. The
  // sleepers sleep past their patience side by side, wanting no processor:
  // one of them is run again alone, times out again, and their answers
  // stand (a silent server). The spinners sleep until all have started, then
  // each wants a second of processor time at once, twice as many as there
  // are processors: they hold each other back and are run again alone. (The
  // bounds on waiting are wide, for a machine busy with other work; the
  // sleepers' widest, as they may wait for it alone.)
  tool("sleeper", "sleep 1.5\nexit 124\n");
  tool("spinner",
       "sleep 1\n"
       "ticks=$(getconf CLK_TCK)\n"
       "while read -r _ _ _ _ _ _ _ _ _ _ _ _ _ user system _ < /proc/$$/stat &&\n"
       "  [ $((user + system)) -lt $ticks ]; do :; done\n"
       "exit 124\n");
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
  const size_t count = std::max(4, 2 * CPU_COUNT(&cpus));
  AloneEquivalence policy;
  policy.max_parallel = count;
  policy.settled = [](const std::optional<ProcessOutput>&) { return false; };
  policy.own_time_limit = [](const std::optional<ProcessOutput>& run) {
    return run && run->exit_code == 124;
  };
  struct Case {
    const char* tool;
    std::chrono::milliseconds processor_wait;
    bool run_again;
  };
  for (const Case& c : {Case{"sleeper", std::chrono::seconds(2), false},
                        Case{"spinner", std::chrono::milliseconds(300), true}}) {
    SCOPED_TRACE(c.tool);
    policy.processor_wait = c.processor_wait;
    auto runs =
        run_all_as_if_alone(std::vector<std::vector<std::string>>(count, {c.tool}), bin_, policy);
    ASSERT_EQ(runs.answers.size(), count);
    for (const auto& answer : runs.answers) {
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->exit_code, 124);
    }
    if (c.run_again) {
      EXPECT_GT(runs.run_again_alone, 0u);
    } else {
      EXPECT_EQ(runs.run_again_alone, 1u);
      EXPECT_FALSE(runs.shared_bottleneck);
    }
  }
}

TEST_F(ProcessTest, AsIfAloneTellsTimeOutsAtASharedServer) {
  // Each run needs a lock for 0.4 s that one run holds at a time (a server
  // serving one query after another) and gives up after 2 s: alone each one
  // gets it at once, side by side the later ones queue past their limit,
  // asleep, wanting no processor. The answers must be those of runs alone.
  const std::string lock = dir_ / "server.lock";
  tool("queued", "exec timeout 2 flock " + quoted(lock) + " sleep 0.4\n");
  AloneEquivalence policy;
  policy.max_parallel = 12;
  policy.settled = [](const std::optional<ProcessOutput>& run) {
    return run && run->exit_code == 0;
  };
  policy.own_time_limit = [](const std::optional<ProcessOutput>& run) {
    return run && run->exit_code == 124;
  };
  auto runs =
      run_all_as_if_alone(std::vector<std::vector<std::string>>(12, {"queued"}), bin_, policy);
  ASSERT_EQ(runs.answers.size(), 12u);
  for (const auto& answer : runs.answers) {
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->exit_code, 0);
  }
  EXPECT_TRUE(runs.shared_bottleneck);  // the case really made runs time out side by side
  EXPECT_GT(runs.run_again_alone, 0u);
}

// SigIgn and SigBlk masks of the shell that runs `status_script`.
const char* kSignalStatus =
    "while read -r key value; do\n"
    "  case \"$key\" in SigBlk:|SigIgn:) echo \"$key $value\" ;; esac\n"
    "done < /proc/$$/status\n";

unsigned long long mask_of(const std::string& status, const std::string& key) {
  size_t at = status.find(key + " ");
  if (at == std::string::npos) return ~0ull;
  return std::stoull(status.substr(at + key.size() + 1), nullptr, 16);
}

// The host ignores SIGPIPE and blocks SIGUSR1 for the scope of one test.
class HostSignals {
 public:
  HostSignals() {
    old_pipe_ = ::signal(SIGPIPE, SIG_IGN);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask_);
  }
  ~HostSignals() {
    ::signal(SIGPIPE, old_pipe_);
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  sighandler_t old_pipe_;
  sigset_t old_mask_;
};

constexpr unsigned long long bit(int signal) { return 1ull << (signal - 1); }

TEST_F(ProcessTest, ChildrenStartWithDefaultSignals) {
  HostSignals host;
  auto out = run({tool("signals", kSignalStatus)});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(mask_of(out->output, "SigIgn:") & bit(SIGPIPE), 0u) << out->output;
  EXPECT_EQ(mask_of(out->output, "SigBlk:"), 0u) << out->output;
}

TEST_F(ProcessTest, DetachedChildRunsOnItsOwnAndLeavesNoZombie) {
  HostSignals host;
  const std::string go = dir_ / "go", pid_file = dir_ / "pid", status = dir_ / "status";
  // The child waits for us, so a spawn that waited for it would never return.
  tool("detached", "while [ ! -e " + quoted(go) + " ]; do sleep 0.02; done\n{\n" + kSignalStatus +
                       "} > " + quoted(status) + "\necho $$ > " + quoted(pid_file + ".tmp") +
                       "\nmv " + quoted(pid_file + ".tmp") + " " + quoted(pid_file) + "\n");
  ASSERT_TRUE(spawn_detached({"detached"}, bin_));
  write_file(go, "");
  ASSERT_TRUE(eventually([&] { return file_exists(pid_file); }));
  const std::string proc = "/proc/" + std::to_string(std::stoi(read_file_or_die(pid_file)));
  // Gone from the process table altogether: ended and reaped, no zombie.
  EXPECT_TRUE(eventually([&] { return !file_exists(proc); })) << proc << " still there";
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  const std::string signals = read_file_or_die(status);
  EXPECT_EQ(mask_of(signals, "SigIgn:") & bit(SIGPIPE), 0u) << signals;
  EXPECT_EQ(mask_of(signals, "SigBlk:"), 0u) << signals;

  EXPECT_FALSE(spawn_detached({"missing"}, bin_));
  EXPECT_FALSE(spawn_detached({}, bin_));
}

// ---------------------------------------------------------------------------
// Tools that never end: a time limit stops the child with its whole process
// group, and reading ends shortly after the child itself has ended, whatever
// its descendants do with the pipes.

// Whether the process is gone or a zombie (orphans are reaped by whoever
// adopts them, which may never happen here).
bool not_running(pid_t pid) {
  std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  if (!file_exists(stat_path)) return true;
  std::string stat = read_file_or_die(stat_path);
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

struct NeverEndingCase {
  const char* label;
  const char* body;  // notes the pid of the descendant to watch in $1
  std::optional<std::chrono::milliseconds> limit;
  bool timed_out;
  int exit_code;
  const char* output;
  bool descendant_killed;  // the descendant shares the child's group
};

TEST_F(ProcessTest, ToolsThatNeverEndAreStopped) {
  using std::chrono::milliseconds;
  const NeverEndingCase cases[] = {
      {"still running at the limit, with a descendant in its group",
       "sleep 30 & echo $! > \"$1\"; echo partial; sleep 30", milliseconds(300), true, -1,
       "partial\n", true},
      {"pipes closed, still running at the limit",
       "sleep 30 & echo $! > \"$1\"; exec >&- 2>&-; sleep 30", milliseconds(300), true, -1, "",
       true},
      {"ended, a descendant in its group holds the pipes", "sleep 30 & echo $! > \"$1\"; echo done",
       std::nullopt, false, 0, "done\n", true},
      {"ended, a descendant in a session of its own holds the pipes",
       "setsid sh -c 'echo $$ > \"$0\"; sleep 3; echo late' \"$1\" & echo early; "
       "while [ ! -s \"$1\" ]; do sleep 0.01; done",
       std::nullopt, false, 0, "early\n", false},
  };
  for (const NeverEndingCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string pid_file = dir_ / "descendant.pid";
    ::unlink(pid_file.c_str());
    auto out = run_and_capture({tool("endless", c.body), pid_file}, bin_, c.limit);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->timed_out, c.timed_out);
    EXPECT_EQ(out->exit_code, c.exit_code);
    EXPECT_EQ(out->output, c.output);
    ASSERT_TRUE(eventually([&] { return file_exists(pid_file); }));
    const pid_t descendant = std::stoi(read_file_or_die(pid_file));
    if (c.descendant_killed) {
      EXPECT_TRUE(eventually([&] { return not_running(descendant); })) << descendant;
    } else {
      EXPECT_FALSE(not_running(descendant)) << "a session of its own is out of reach";
      ::kill(descendant, SIGKILL);
    }
  }
}

TEST_F(ProcessTest, ChildrenRunInAProcessGroupOfTheirOwn) {
  auto out = run({tool("group", "cut -d' ' -f5 /proc/$$/stat; echo $$")});
  ASSERT_TRUE(out.has_value());
  std::istringstream in(out->output);
  long group = 0, pid = -1;
  in >> group >> pid;
  EXPECT_EQ(group, pid);
  EXPECT_NE(group, static_cast<long>(::getpgrp()));
}

}  // namespace
}  // namespace ramparo
