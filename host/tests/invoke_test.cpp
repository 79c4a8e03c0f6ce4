// ramparo-invoke: the command line's contract with scripts and tests.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support.hpp"

namespace {

// Runs the built tool through the shell, each time in a fresh directory that is also its HOME, and
// compares exit status, standard output and standard error separately.
struct InvokeRun {
  int status;
  std::string out;
  std::string err;
};

// `args` is pasted into the shell line unescaped, so callers quote JSON themselves. Both streams
// are read back before `dir` goes out of scope.
InvokeRun invoke(const std::string& args) {
  ramparo::test::TempDir dir;
  std::string cmd = "cd " + dir.path() + " && HOME=" + dir.path() + " " + ramparo::test::bin_dir() +
                    "/ramparo-invoke " + args + " >out 2>err";
  int raw = std::system(cmd.c_str());
  // -1 means the shell itself did not exit normally.
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ramparo::test::read_file_or_die(dir / "out"),
          ramparo::test::read_file_or_die(dir / "err")};
}

TEST(Invoke, SuccessFailureAndUsage) {
  InvokeRun ok = invoke("get_screen_size");
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "{\"width\":1440.0,\"height\":900.0}\n");

  InvokeRun missing = invoke("Read_status");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Command Read_status not found\n");
  EXPECT_EQ(missing.out, "");

  InvokeRun bad_args = invoke("get_log '{\"lines\":\"40\"}'");
  EXPECT_EQ(bad_args.status, 1);
  // Searching backwards from position 0 matches only a prefix, so the rest of the message may
  // vary.
  EXPECT_EQ(bad_args.err.rfind("invalid args `lines` for command `get_log`: ", 0), 0u)
      << bad_args.err;

  InvokeRun bytes = invoke("--bytes send_ipc abc");
  EXPECT_EQ(bytes.status, 1);
  EXPECT_EQ(
      bytes.err,
      "invalid args `cmd` for command `send_ipc`: command send_ipc expected a value for key cmd "
      "but the IPC call used a bytes payload\n");

  // Status 2 covers no command, unparsable JSON and a surplus word; well-formed JSON of the wrong
  // type gave 1 above.
  EXPECT_EQ(invoke("").status, 2);
  EXPECT_EQ(invoke("get_log '{not json'").status, 2);
  EXPECT_EQ(invoke("a b c").status, 2);
}

}  // namespace
