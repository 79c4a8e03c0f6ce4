// The daemon substitute, ramparo-blockerd: what the host relies on of the
// Blocker daemon, checked through the host's own daemon link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <set>
#include <thread>

#include "blockerd_process.hpp"
#include "daemon_link.hpp"
#include "list_rewrite.hpp"
#include "support.hpp"
#include "text.hpp"

namespace ramparo {
namespace {

std::string outcome_of(const Result<Done>& sent) { return sent ? "ok" : sent.error(); }

class Blockerd : public ::testing::Test {
 protected:
  test::TempDir dir;
  Paths paths = Paths::under(dir.path());

  std::string add(const std::string& domain) { return outcome_of(send_ipc(paths, "add", domain)); }
  Status status() {
    auto s = read_status(paths);
    EXPECT_TRUE(s.ok()) << s.error();
    return s ? *s : Status{};
  }
};

// The panel's log colouring: the first rule that holds.
std::string kind_of(std::string line) {
  line = to_lower_full(line);
  auto has = [&](const char* word) { return line.find(word) != std::string::npos; };
  if (has("block") || has("pf anchor")) return "block";
  if (has("active") || has("guarded")) return "active";
  if (has("error") || has("failed") || has("corrupt")) return "warn";
  return "info";
}

TEST_F(Blockerd, StartsWithStatusAndALogLineOfEachKind) {
  test::write_file(paths.blocklist, "a.com\n# comment\n\n  b.org  \nc.net");
  test::BlockerdProcess daemon(dir.path());
  Status s = status();
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.domain_count, 3u);
  EXPECT_TRUE(std::regex_match(s.last_updated, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << s.last_updated;

  std::set<std::string> kinds;
  for (const std::string& line : get_log(paths, 100)) kinds.insert(kind_of(line));
  EXPECT_EQ(kinds, (std::set<std::string>{"block", "active", "warn", "info"}));

  struct stat st {};
  ASSERT_EQ(::stat(paths.control_socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);  // the panel's user may connect
}

TEST_F(Blockerd, AddAppendsTheDomainAndUpdatesStatusAndLog) {
  test::write_file(paths.blocklist, "a.com\n# comment\nb.org");  // last line without LF
  test::BlockerdProcess daemon(dir.path());
  EXPECT_EQ(status().domain_count, 2u);

  EXPECT_EQ(add("x.org"), "ok");
  EXPECT_EQ(test::read_file_or_die(paths.blocklist), "a.com\n# comment\nb.org\nx.org\n");
  EXPECT_EQ(status().domain_count, 3u);
  std::vector<std::string> last = get_log(paths, 1);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_NE(last[0].find("x.org"), std::string::npos) << last[0];

  // Already an entry: nothing appended.
  EXPECT_EQ(add("x.org"), "ok");
  EXPECT_EQ(test::read_file_or_die(paths.blocklist), "a.com\n# comment\nb.org\nx.org\n");
  EXPECT_EQ(status().domain_count, 3u);
}

TEST_F(Blockerd, AddCreatesAMissingBlocklist) {
  test::BlockerdProcess daemon(dir.path());
  EXPECT_EQ(status().domain_count, 0u);
  EXPECT_EQ(add("b\xC3\xBC"
                "cher.de"),
            "ok");
  EXPECT_EQ(test::read_file_or_die(paths.blocklist),
            "b\xC3\xBC"
            "cher.de\n");
  EXPECT_EQ(status().domain_count, 1u);
}

TEST_F(Blockerd, BadRequestsGetAnErrorReplyAndChangeNothing) {
  test::write_file(paths.blocklist, "a.com\n");
  test::BlockerdProcess daemon(dir.path());
  EXPECT_EQ(add(""), "invalid domain");
  EXPECT_EQ(add(" \t"), "invalid domain");
  EXPECT_EQ(add("a.org\nb.org"), "invalid domain");
  EXPECT_EQ(outcome_of(send_ipc(paths, "add", std::nullopt)), "missing domain");
  EXPECT_EQ(outcome_of(send_ipc(paths, "remove", "a.com")), "unknown command `remove`");
  EXPECT_EQ(test::read_file_or_die(paths.blocklist), "a.com\n");
}

// The daemon appends under the panel's list lock. Held by another process
// throughout, the lock is waited for a bounded time (within the panel's
// 5 s per read) and the add answered with an error, the list unchanged.
TEST_F(Blockerd, AddUnderAListLockHeldElsewhereAnswersAnError) {
  test::write_file(paths.blocklist, "a.com\n");
  test::BlockerdProcess daemon(dir.path());
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(add("x.org"), kListLocked);
  EXPECT_EQ(test::read_file_or_die(paths.blocklist), "a.com\n");
  ::close(fd);
  EXPECT_EQ(add("x.org"), "ok");
  EXPECT_EQ(test::read_file_or_die(paths.blocklist), "a.com\nx.org\n");
}

// A client that never finishes its request holds up nobody else.
TEST_F(Blockerd, AStalledClientDoesNotBlockOthers) {
  test::BlockerdProcess daemon(dir.path());
  int stalled = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, paths.control_socket.c_str());
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::write(stalled, "{\"cmd\"", 6), 6);
  EXPECT_EQ(add("x.org"), "ok");
  ::close(stalled);
}

TEST_F(Blockerd, StopsOnSignalAndRemovesItsSocket) {
  // A socket file left behind by an earlier run is replaced.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, paths.control_socket.c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);

  test::BlockerdProcess daemon(dir.path(), {"--mode", "silent"});
  // A silent connection left hanging must not keep the daemon from stopping.
  auto hanging = [&] { (void)send_ipc(paths, "add", "x.org"); };
  std::thread client(hanging);
  ::usleep(200 * 1000);
  int status = daemon.stop();
  client.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(test::file_exists(paths.control_socket));
}

}  // namespace
}  // namespace ramparo
