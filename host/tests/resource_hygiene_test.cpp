// The host runs for as long as the user is logged in and answers every call
// of the panel: no call may leave a file descriptor, a child process, a
// zombie or a thread behind. Every command is called many times through
// answer_call, on its success and on its failure paths, with fake system
// tools on the search path.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blockerd_process.hpp"
#include "commands.hpp"
#include "support.hpp"

namespace ramparo {
namespace {

using test::write_file;
using test::write_script;

// Open descriptors of this process, each with what it refers to.
std::map<int, std::string> open_fds() {
  std::map<int, std::string> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return fds;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[4096];
    ssize_t n =
        ::readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target, sizeof target);
    fds[fd] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
  }
  ::closedir(d);
  return fds;
}

size_t thread_count() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// The children of this process as "pid state", e.g. "4242 Z".
std::set<std::string> children() {
  std::set<std::string> out;
  const pid_t self = ::getpid();
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // pid (comm) state ppid ...; comm may hold spaces and parentheses.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == self) out.insert(std::string(e->d_name) + " " + state);
  }
  ::closedir(d);
  return out;
}

// Waits up to ten seconds for the background reapers of detached children.
template <class Done>
bool settles(Done done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class ResourceHygiene : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Thousands of list rewrites: on a memory file system their flushes to
    // disk cost nothing.
    struct stat st {};
    if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0) {
      ::setenv("TMPDIR", "/dev/shm", 1);
    }
  }

  void SetUp() override {
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "Desktop").c_str(), 0755), 0);
    write_file(paths.status_file,
               R"({"active":true,"domainCount":3,"lastUpdated":"2026-12-13T19:04:15Z"})");
    write_file(paths.daemon_log, "one\n\n two \nthree\n");
    write_file(paths.blocklist, "example.com\nads.example\n# note\ntracker.example\n");
    write_file(paths.imported, "tracker.example\n");
    write_file(dir / "import.txt", "imp.example\n");
    write_script(bin + "/lsof",
                 "echo 'COMMAND     PID  USER   FD   TYPE             DEVICE SIZE/OFF NODE NAME'\n"
                 "echo 'firefox  1234 alice   45u  IPv4 0x1234abcd      0t0  TCP "
                 "192.168.1.2:50000->93.184.216.34:443 (ESTABLISHED)'\n"
                 "echo 'curl  77 alice   3u  IPv4 0x1234abce      0t0  TCP "
                 "192.168.1.2:50001->10.0.0.9:80 (ESTABLISHED)'\n");
    write_script(bin + "/timeout",
                 "[ \"$1\" = -k ] && shift 2\nshift\nexec \"${0%/*}/$1\" \"$2\"\n");
    write_script(bin + "/host",
                 "case \"$1\" in\n"
                 "93.184.216.34) echo '34.216.184.93.in-addr.arpa domain name pointer "
                 "example.com.' ;;\n"
                 "*) echo \"Host $1 not found: 3(NXDOMAIN)\"; exit 1 ;;\n"
                 "esac\n");
    write_script(bin + "/launchctl", "exit 0\n");
  }

  std::string call(const Context& ctx, const char* name, const char* args) {
    CommandOutcome outcome = answer_call(ctx, CommandRequest::from_json(name, args));
    return outcome ? outcome->text : "error: " + outcome.error();
  }

  test::TempDir dir;
  std::string bin = dir / "bin";
  Paths paths = Paths::under(dir.path());
  Context ctx{paths, Environment{dir.path(), bin}, {}};
};

struct Call {
  const char* name;
  std::string args;
  const Context* ctx;
  std::string expected;  // the answer's JSON or "error: " and its text
};

TEST_F(ResourceHygiene, ManyCallsOfEveryCommandLeaveNothingBehind) {
  constexpr int kPure = 10000;
  // The tool-running commands start real processes (a shell each, check_leaks
  // three per address): a few hundred calls show a leak just as well.
  constexpr int kSpawning = 300;

  // The substitute keeps its status and log apart from the ones read here.
  test::BlockerdProcess daemon(dir.path(), {"--reply", R"({"ok":true})", "--status",
                                            dir / "own-status.json", "--log", dir / "own.log"});
  // Where nothing works: no daemon, no files, no HOME, no tools.
  test::TempDir nowhere;
  const Context broken{
      Paths::under(nowhere / "missing"), Environment{std::nullopt, nowhere / "bin"}, {}};
  const std::string import_args = R"({"path":")" + (dir / "import.txt") + R"("})";
  const std::string export_path = dir / "Desktop/ramparo-blocklist.txt";

  const std::vector<Call> pure = {
      {"read_status", "{}", &ctx,
       R"({"active":true,"domainCount":3,"lastUpdated":"2026-12-13T19:04:15Z"})"},
      {"read_status", "{}", &broken, "error: No such file or directory (os error 2)"},
      {"send_ipc", R"({"cmd":"add","domain":"x.org"})", &ctx, "null"},
      {"send_ipc", R"({"cmd":"add"})", &broken,
       "error: Daemon not reachable: No such file or directory (os error 2)"},
      {"get_log", R"({"lines":2})", &ctx, R"([" two ","three"])"},
      {"get_log", R"({"lines":2})", &broken, "[]"},
      // The import below puts imp.example back each round.
      {"remove_domain", R"({"domain":"imp.example"})", &ctx, "null"},
      {"remove_domain", R"({"domain":"x"})", &broken,
       "error: No such file or directory (os error 2)"},
      {"import_blocklist", import_args, &ctx, "1"},
      {"import_blocklist", import_args, &broken, "error: No such file or directory (os error 2)"},
      {"list_domains", "{}", &ctx,
       R"(["example.com","ads.example","tracker.example","imp.example"])"},
      {"list_custom", "{}", &ctx, R"(["ads.example","example.com"])"},
      {"list_imported", "{}", &broken, "[]"},
      {"export_blocklist", "{}", &ctx, "\"" + export_path + "\""},
      {"export_blocklist", "{}", &broken, "error: HOME not set"},
      {"get_screen_size", "{}", &ctx, R"({"width":1440.0,"height":900.0})"},
      {"no_such_command", "{}", &ctx, "error: Command no_such_command not found"},
      {"get_log", R"({"lines":-1})", &ctx,
       "error: invalid args `lines` for command `get_log`: invalid value: integer -1, expected a "
       "non-negative integer"},
  };
  const std::vector<Call> spawning = {
      {"append_blocklist", R"({"domain":"New.Example"})", &ctx, "null"},
      {"remove_domain", R"({"domain":"new.example"})", &ctx, "null"},
      {"get_active_connections", "{}", &ctx,
       R"j([{"process":"firefox","pid":"1234","destination":"93.184.216.34:443","state":"(ESTABLISHED)"},)j"
       R"j({"process":"curl","pid":"77","destination":"10.0.0.9:80","state":"(ESTABLISHED)"}])j"},
      {"check_leaks", "{}", &ctx,
       R"([{"process":"firefox","destination":"93.184.216.34:443","matched_domain":"example.com"}])"},
      {"check_leaks", "{}", &broken, "[]"},
  };

  // One round first: whatever is set up once for the whole process (the
  // reader of a character table, a thread pool) is not a leak.
  for (const auto* calls : {&pure, &spawning}) {
    for (const Call& c : *calls)
      ASSERT_EQ(call(*c.ctx, c.name, c.args.c_str()), c.expected) << c.name;
  }
  ASSERT_TRUE(settles([] { return thread_count() == 1; }));
  const auto fds_before = open_fds();
  const auto children_before = children();  // the daemon substitute
  ASSERT_EQ(children_before.size(), 1u);

  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPure; ++i) {
    for (const Call& c : pure) {
      std::string answer = call(*c.ctx, c.name, c.args.c_str());
      if (answer != c.expected) FAIL() << c.name << " call " << i << ": " << answer;
    }
  }
  auto middle = std::chrono::steady_clock::now();
  for (int i = 0; i < kSpawning; ++i) {
    for (const Call& c : spawning) {
      std::string answer = call(*c.ctx, c.name, c.args.c_str());
      if (answer != c.expected) FAIL() << c.name << " call " << i << ": " << answer;
    }
  }
  auto end = std::chrono::steady_clock::now();
  std::printf(
      "[ measured ] %d rounds of %zu calls in %.1f s, %d rounds of %zu spawning calls in "
      "%.1f s\n",
      kPure, pure.size(), std::chrono::duration<double>(middle - start).count(), kSpawning,
      spawning.size(), std::chrono::duration<double>(end - middle).count());

  // Detached children (launchctl) are reaped by threads of their own.
  EXPECT_TRUE(settles([&] { return children() == children_before; }))
      << "children left: " << children().size() - children_before.size();
  EXPECT_TRUE(settles([] { return thread_count() == 1; })) << thread_count() << " threads";
  EXPECT_EQ(open_fds(), fds_before);
}

}  // namespace
}  // namespace ramparo
