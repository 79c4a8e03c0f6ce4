// Starting system tools by name through a search path, without a shell.
// Every child starts with no blocked signals and SIGPIPE at its default
// action, whatever the host set for itself, in a process group of its own
// so that it can be stopped together with whatever it started.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ramparo {

// The first executable regular file named `name` in the directories of
// `search_path` (colon-separated; an empty entry means the working directory).
// A name holding "/" is used as it is.
std::optional<std::string> find_program(std::string_view name, std::string_view search_path);

struct ProcessOutput {
  int exit_code;           // exit status, or -1 when a signal ended the child
  std::string output;      // standard output, raw bytes
  bool timed_out = false;  // stopped at the run's time limit (exit_code is -1)
};

// Once the child itself has ended, its output is read for this long more;
// a descendant that keeps the pipes open past it is not waited for.
inline constexpr std::chrono::milliseconds kOutputGraceAfterExit{150};

// Runs the program with empty standard input, captures standard output,
// drains and drops standard error, and waits for it. Nothing when it can't
// be started. With a time limit, a child still running at the limit is
// killed with its whole process group and answers `timed_out`.
std::optional<ProcessOutput> run_and_capture(
    const std::vector<std::string>& argv, std::string_view search_path,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// The same for many runs, at most `max_parallel` children at a time; the
// answers are in the order of `runs`.
std::vector<std::optional<ProcessOutput>> run_all_and_capture(
    const std::vector<std::vector<std::string>>& runs, std::string_view search_path,
    size_t max_parallel);

// Many runs side by side whose answers must be those of running them one at
// a time. A run whose answer could have been changed by its neighbours
// (`settled` says no for it, and it is not an own time limit reached without
// waiting for a processor) and that shared the machine with another run is
// run again alone; see run_all_as_if_alone in process.cpp for the schedule.
struct AloneEquivalence {
  size_t max_parallel = 16;
  // A run sharing the machine that has not ended after this long, and that
  // is being held back by the others (they kept it waiting for a processor
  // longer than `processor_wait` and it still wants one), is stopped and
  // set aside to run alone (where it gets its full time). One that is not
  // goes on to its own end.
  std::chrono::milliseconds patience{1000};
  // How long a run's processes (every thread of every process of its group
  // seen while it ran) may have waited for a processor, and its reaching
  // its own time limit still count as what it would give alone; and how
  // long the others may have kept it waiting before it is stopped at its
  // patience. What the others kept it waiting is taken as at most what it
  // waited and at most what they ran, over each stretch of some 20 ms. New
  // runs start side by side only while those already running are asleep
  // but for fewer than half the processors, so that their start-up work
  // does not compete for one.
  std::chrono::milliseconds processor_wait{50};
  // Once the wall-clock time charged to set-aside runs reaches this, no more
  // runs are started side by side: the rest run one at a time.
  std::chrono::milliseconds waste_budget{1500};
  // Whether an answer is the same whatever else was running (for example a
  // definite answer of a server, as opposed to a time-out).
  std::function<bool(const std::optional<ProcessOutput>&)> settled;
  // Whether an answer that is not settled is the run giving up at its own
  // time limit (for example `timeout` ending it). Beside others, one that
  // did not wait for a processor may still have waited for something the
  // runs share (a server answering one query at a time): it is held until
  // one of the held runs, repeated alone, tells. When that one reaches its
  // limit again, the limits were the runs' own and the held answers stand;
  // when it is answered, they were the neighbours' doing and are repeated
  // alone too.
  std::function<bool(const std::optional<ProcessOutput>&)> own_time_limit;
  // The runs' own time limit. Until a held run has shown the server
  // silent, no new run starts side by side while one running has been at it
  // for half of it (it may be queued behind the others). Before the held run is repeated alone,
  // what the runs side by side left with a shared server may still be in its queue: the run waits
  // for as long as the server, at the pace it answered them, would take to
  // work off every run started, at most this long.
  std::chrono::milliseconds own_limit{3000};
};

struct AloneEquivalentRuns {
  std::vector<std::optional<ProcessOutput>> answers;  // in the order of the runs
  size_t run_again_alone = 0;  // how many runs were set aside and repeated alone
  bool fell_back_to_one_at_a_time = false;
  // Whether time-outs beside others were shown to be the neighbours' doing
  // (a held run answered alone); the runs left then went one at a time.
  bool shared_bottleneck = false;
};

AloneEquivalentRuns run_all_as_if_alone(const std::vector<std::vector<std::string>>& runs,
                                        std::string_view search_path,
                                        const AloneEquivalence& policy);

// Starts the program with the host's standard streams, environment and
// working directory, and does not wait for it; the child is reaped in the
// background when it ends so that no zombie is left. Returns whether it
// started.
bool spawn_detached(const std::vector<std::string>& argv, std::string_view search_path);

}  // namespace ramparo
