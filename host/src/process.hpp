// Starting system tools by name through a search path, without a shell.
// Every child starts with no blocked signals and SIGPIPE at its default
// action, whatever the host set for itself.
#pragma once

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
  int exit_code;       // exit status, or -1 when a signal ended the child
  std::string output;  // standard output, raw bytes
};

// Runs the program with empty standard input, captures standard output,
// drains and drops standard error, and waits for it. Nothing when it can't
// be started.
std::optional<ProcessOutput> run_and_capture(const std::vector<std::string>& argv,
                                             std::string_view search_path);

// The same for many runs, at most `max_parallel` children at a time; the
// answers are in the order of `runs`.
std::vector<std::optional<ProcessOutput>> run_all_and_capture(
    const std::vector<std::vector<std::string>>& runs, std::string_view search_path,
    size_t max_parallel);

// Starts the program with the host's standard streams, environment and
// working directory, and does not wait for it; the child is reaped in the
// background when it ends so that no zombie is left. Returns whether it
// started.
bool spawn_detached(const std::vector<std::string>& argv, std::string_view search_path);

}  // namespace ramparo
