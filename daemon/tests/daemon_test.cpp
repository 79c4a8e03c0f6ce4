// The daemon program on its control socket, its watch on the list and its
// clean-up, with every path under a temporary root and a recorder in place
// of nmcli (the real engine is in dnsmasq_test.cpp).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace ramparo::daemon {
namespace {

using namespace std::chrono_literals;

// Judges the directory entry itself through lstat, so a dangling symlink still counts as present.
// A failure of any kind, such as a missing parent folder, reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path is copied without its terminator: the zeroed address supplies it, so the path must be
  // shorter than sun_path.
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // This is also the normal result while the daemon is still starting, which start() relies on
    // when it polls.
    return -1;
  }
  return fd;
}

// One request as the panel sends it, waiting as it does (5 s per read);
// the whole answer.
std::string ask(const std::string& socket, std::string_view request) {
  int fd = connect_to(socket);
  if (fd < 0) return "(cannot connect)";
  timeval panel_wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &panel_wait, sizeof panel_wait);
  // send may take only part of a long request, so the loop carries on from what was accepted. The
  // write side is then shut down, which marks the end of the request while the answer can still
  // come back.
  for (size_t sent = 0; sent < request.size();) {
    // Without MSG_NOSIGNAL, a daemon that had closed the connection would end the whole test
    // program with SIGPIPE.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // a daemon that refused the rest of a long request
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // End of stream, an error and the receive timeout all end the read loop, so the reply can be
  // empty or cut short; callers find out by comparing its text.
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

// The domain goes in unescaped, so it must hold no quotes, backslashes or control characters.
// Requests that need them are spelled out by hand in the tests.
std::string add(const std::string& domain) {
  return "{\"cmd\":\"add\",\"domain\":\"" + domain + "\"}";
}

// Waits (as a hang guard only) until `ready` holds.
template <class F>
bool eventually(F ready, std::chrono::milliseconds limit = 10s) {
  // The steady clock keeps a change of the system time from shortening or stretching the wait. The
  // condition is tried before the deadline is looked at, so it runs at least once, and a slow one
  // can overrun the limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The daemon under a temporary root, NetworkManager standing in as its
// runtime folder and an nmcli that records its calls.
class Daemon {
 public:
  explicit Daemon(bool network_manager = true) {
    for (const char* dir : {"/usr/local/share", "/var/log", "/var/run", "/run",
                            "/etc/NetworkManager/conf.d", "/etc/NetworkManager/dnsmasq.d"}) {
      std::filesystem::create_directories(root.path() + dir);
    }
    // This folder is the one difference between the two kinds of set-up: leaving it out is how a
    // test presents a machine without NetworkManager.
    if (network_manager) std::filesystem::create_directories(root.path() + "/run/NetworkManager");
    // Each call appends its arguments as one line, so a test can compare both the number and the
    // order of the calls. The file does not exist until the first call.
    test::write_script(root / "nmcli", "echo \"$*\" >> " + root / "nmcli.calls" + "\n");
  }
  // The body runs before the members are destroyed, so the daemon has ended before its temporary
  // root goes. After an explicit stop() this does nothing.
  ~Daemon() { stop(); }

  void start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::string out = root / "daemon.out";
      if (!std::freopen(out.c_str(), "w", stdout)) ::_exit(126);
      ::execl((test::bin_dir() + "/ramparo-daemon").c_str(), "ramparo-daemon", "--root",
              root.path().c_str(), "--nmcli", (root / "nmcli").c_str(), "--group", "", "--user", "",
              "--check-every", "1", nullptr);
      ::_exit(127);
    }
    ASSERT_TRUE(eventually([&] {
      int fd = connect_to(socket());
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    })) << "the daemon never listened";
  }

  // Stops the daemon with SIGTERM; its exit status.
  int stop(int signal = SIGTERM) {
    // The guard matters beyond a second stop: kill with a pid of -1 would signal every process
    // this user may signal, and 0 the test's own process group.
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    // Waiting here means the daemon's files are final when stop() returns. The value is the raw
    // wait status, to be taken apart with WIFEXITED and WEXITSTATUS.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  std::string socket() const { return root / "var/run/ramparo.sock"; }
  // Plain concatenation, so the path must begin with a slash, as the constants below do.
  std::string file(const std::string& path) const { return root.path() + path; }
  // The marker keeps a missing file apart from an empty one: comparing with "" also asserts that
  // the file exists.
  std::string read(const std::string& path) const {
    return exists(file(path)) ? test::read_file_or_die(file(path)) : "(missing)";
  }

  test::TempDir root;

 private:
  pid_t pid_ = -1;
};

const char* const kBlocklist = "/usr/local/share/ramparo/blocklist.txt";
const char* const kStatus = "/usr/local/share/ramparo/status.json";
const char* const kLog = "/var/log/ramparo_output.log";
const char* const kServers = "/run/ramparo/servers.conf";

// The servers-file's lines before its last, the self-check's route.
std::string servers_names(const std::string& servers) {
  size_t last = servers.rfind("server=/");
  return last == std::string::npos ? servers : servers.substr(0, last);
}

TEST(DaemonSocket, RefusesWhatIsNotADnsNameAndWritesNothing) {
  Daemon daemon;
  daemon.start();
  const char* const refused[] = {
      "not json",
      "[1,2]",
      "{\"cmd\":\"remove\",\"domain\":\"example.com\"}",
      "{\"cmd\":\"add\"}",
      "{\"cmd\":\"add\",\"domain\":42}",
      "{\"cmd\":\"add\",\"domain\":\"   \"}",
      "{\"cmd\":\"add\",\"domain\":\"a.com\\nb.com\"}",
      "{\"cmd\":\"add\",\"domain\":\"https://example.com/\"}",
      "{\"cmd\":\"add\",\"domain\":\"bad name.com\"}",
      "{\"cmd\":\"add\",\"domain\":\"*.example.com\"}",
      "{\"cmd\":\"add\",\"domain\":\"/x/1.2.3.4\"}",
      "{\"cmd\":\"add\",\"domain\":\"10.0.0.1\"}",
  };
  for (const char* request : refused) {
    std::string reply = ask(daemon.socket(), request);
    EXPECT_EQ(reply.rfind("{\"ok\":false,\"error\":\"", 0), 0u) << request << " -> " << reply;
  }
  EXPECT_NE(ask(daemon.socket(), add("bad name.com")).find("not a valid DNS name"),
            std::string::npos);
  EXPECT_EQ(daemon.read(kBlocklist), "");
  ASSERT_TRUE(eventually([&] { return daemon.read(kServers).starts_with("server=/"); }));
  EXPECT_EQ(servers_names(daemon.read(kServers)), "");

  // A good name is written as sent, folded into the servers-file (the name
  // and its subdomains NXDOMAIN, as a listed one), counted and logged.
  EXPECT_EQ(ask(daemon.socket(), add("Ads.Example.com")), "{\"ok\":true}");
  EXPECT_EQ(daemon.read(kBlocklist), "Ads.Example.com\n");
  EXPECT_EQ(servers_names(daemon.read(kServers)), "server=/ads.example.com/\n");
  EXPECT_NE(daemon.read(kStatus).find("\"domainCount\":1,"), std::string::npos);
  EXPECT_NE(daemon.read(kLog).find("Blocked Ads.Example.com"), std::string::npos);
  // Once: a second add of the same entry changes nothing.
  EXPECT_EQ(ask(daemon.socket(), add("Ads.Example.com")), "{\"ok\":true}");
  EXPECT_EQ(daemon.read(kBlocklist), "Ads.Example.com\n");
}

TEST(DaemonSocket, RefusesAnOversizedRequestAndGoesOn) {
  Daemon daemon;
  daemon.start();
  // 8 << 20 is 8,388,608 letters, so the request stays well-formed JSON and its size is what gets
  // it refused.
  std::string huge = "{\"cmd\":\"add\",\"domain\":\"" + std::string(8 << 20, 'a') + ".com\"}";
  std::string reply = ask(daemon.socket(), huge);
  EXPECT_NE(reply.find("request too large"), std::string::npos) << reply.substr(0, 200);
  EXPECT_EQ(ask(daemon.socket(), add("after.example.com")), "{\"ok\":true}");
  EXPECT_EQ(daemon.read(kBlocklist), "after.example.com\n");
}

TEST(DaemonSocket, ServesManyClientsAtOnce) {
  Daemon daemon;
  daemon.start();
  // Clients that connect and say nothing, more than the 1,024 served at once,
  // do not keep others waiting.
  std::vector<int> idle;
  for (int i = 0; i < 1100; ++i) {
    int fd = connect_to(daemon.socket());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  constexpr int kClients = 64;
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  std::vector<std::string> replies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value because the loop goes on changing it; what is captured by
    // reference outlives the joins.
    clients.emplace_back([&, i] {
      replies[i] = ask(daemon.socket(), add("n" + std::to_string(i) + ".example.org"));
    });
  }
  for (auto& client : clients) client.join();
  // The silent connections are closed only after the joins, so they stay open for as long as the
  // 64 adds are being answered.
  for (int fd : idle) ::close(fd);
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(replies[i], "{\"ok\":true}") << i;
  std::string list = daemon.read(kBlocklist);
  for (int i = 0; i < kClients; ++i) {
    EXPECT_NE(list.find("n" + std::to_string(i) + ".example.org\n"), std::string::npos) << i;
  }
  // The searches above show that no name was lost; the exact line count shows that none was
  // written twice.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), kClients);
  EXPECT_NE(daemon.read(kStatus).find("\"domainCount\":64,"), std::string::npos);
}

TEST(DaemonWatch, RebuildsWhenTheListIsReplacedByRename) {
  Daemon daemon;
  std::filesystem::create_directories(daemon.file("/usr/local/share/ramparo"));
  test::write_file(daemon.file(kBlocklist), "first.example.com\n");
  daemon.start();
  ASSERT_TRUE(eventually([&] { return daemon.read(kServers).find("first") != std::string::npos; }));
  std::string route = daemon.read(kServers).substr(daemon.read(kServers).find('\n') + 1);
  ASSERT_EQ(ask(daemon.socket(), add("added.example.com")), "{\"ok\":true}");
  ASSERT_EQ(ask(daemon.socket(), add("again.example.com")), "{\"ok\":true}");
  // Folded in after the list's names, the route last as before.
  EXPECT_EQ(daemon.read(kServers),
            "server=/first.example.com/\nserver=/added.example.com/again.example.com/\n" + route);

  // The panel's removal: the whole list written aside and renamed over it.
  std::string aside = daemon.file("/usr/local/share/ramparo/.blocklist.txt.tmp");
  test::write_file(aside, "0.0.0.0 second.example.com\nadded.example.com\nnot a name\n");
  route.clear();
  ASSERT_EQ(::rename(aside.c_str(), daemon.file(kBlocklist).c_str()), 0);
  // The names, then the self-check's route: a fresh name to the daemon's
  // own responder on the loopback.
  ASSERT_TRUE(eventually([&] {
    return daemon.read(kServers).starts_with(
        "server=/second.example.com/added.example.com/\n"
        "server=/");
  })) << daemon.read(kServers)
      << daemon.read(kLog);
  route = daemon.read(kServers).substr(daemon.read(kServers).find('\n') + 1);
  EXPECT_NE(route.find(".ramparo-self-check.test/127.0.0.1#"), std::string::npos) << route;
  // The adds the rebuild read are among the list's names, once.
  EXPECT_EQ(std::count(route.begin(), route.end(), '\n'), 1) << route;
  EXPECT_TRUE(eventually([&] {
    return daemon.read(kStatus).find("\"domainCount\":2,") != std::string::npos;
  })) << daemon.read(kStatus);
  EXPECT_NE(daemon.read(kLog).find("2 domains blocked, 1 lines skipped"), std::string::npos);
}

TEST(DaemonWatch, AddsMakeNoRebuild) {
  Daemon daemon;
  std::filesystem::create_directories(daemon.file("/usr/local/share/ramparo"));
  // Long enough that a rebuild takes a while, as one of a million would.
  std::string list;
  for (int i = 0; i < 200000; ++i) list += "listed" + std::to_string(i) + ".example.net\n";
  test::write_file(daemon.file(kBlocklist), list);
  daemon.start();
  // Counts the load messages in the log. A log that does not exist yet reads as "(missing)" and so
  // counts as 0.
  auto rebuilds = [&] {
    std::string log = daemon.read(kLog);
    size_t count = 0;
    for (size_t at = 0; (at = log.find("Blocklist loaded", at)) != std::string::npos; ++at) ++count;
    return count;
  };
  ASSERT_TRUE(eventually([&] { return rebuilds() == 1; })) << daemon.read(kLog);

  // One after another, as someone blocks names from the panel, then many at
  // once: each is live at once and in the list; none rebuilds it.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(ask(daemon.socket(), add("one" + std::to_string(i) + ".example.org")),
              "{\"ok\":true}");
    std::this_thread::sleep_for(30ms);
  }
  std::vector<std::thread> clients;
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back(
        [&, i] { ask(daemon.socket(), add("many" + std::to_string(i) + ".org")); });
  }
  for (auto& client : clients) client.join();
  // Time for the watch's events to settle and for a rebuild to show.
  std::this_thread::sleep_for(1s);
  // A rebuild that must not happen cannot be polled for, hence the fixed wait before this check.
  EXPECT_EQ(rebuilds(), 1u) << daemon.read(kLog);
  // 200,000 listed names and two rounds of 20 adds make 200,040. The threads above ignore their
  // replies, so a failed add would show here.
  EXPECT_NE(daemon.read(kStatus).find("\"domainCount\":200040,"), std::string::npos)
      << daemon.read(kStatus);
}

// The remote list's copy where the fetch keeps it (a dynamic user's state,
// under a folder only root may pass), and its timer.
struct RemoteList {
  explicit RemoteList(const Daemon& daemon)
      : private_dir(daemon.file("/var/lib/private/ramparo-remote")),
        kept(daemon.file("/var/lib/ramparo-remote/hosts.txt")),
        enabled(daemon.file("/etc/systemd/system/timers.target.wants/ramparo-fetch-list.timer")) {
    std::filesystem::create_directories(private_dir);
    ::chmod(daemon.file("/var/lib/private").c_str(), 0700);
    std::filesystem::create_symlink("private/ramparo-remote",
                                    daemon.file("/var/lib/ramparo-remote"));
    std::filesystem::create_directories(std::filesystem::path(enabled).parent_path());
  }
  // As the fetch replaces it: written aside, renamed into place.
  void keep(const std::string& names) const {
    test::write_file(private_dir + "/.hosts.txt.Xy12Ab", "# a head\n" + names);
    std::filesystem::rename(private_dir + "/.hosts.txt.Xy12Ab", kept);
  }
  void enable(bool on) const {
    if (on) {
      std::filesystem::create_symlink("/lib/systemd/system/ramparo-fetch-list.timer", enabled);
    } else {
      std::filesystem::remove(enabled);
    }
  }
  std::string private_dir, kept, enabled;
};

bool holds(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

TEST(DaemonRemoteList, AppliedBesideTheBlocklistAsItsCopyAndTimerChange) {
  Daemon daemon;
  RemoteList remote(daemon);
  std::filesystem::create_directories(daemon.file("/usr/local/share/ramparo"));
  test::write_file(daemon.file(kBlocklist), "mine.example\nshared.example\n");
  remote.keep("shared.example\nremote1.example\nremote2.example\ncom\n");
  remote.enable(true);
  daemon.start();
  auto status_says = [&](std::string_view part) {
    return eventually([&] { return holds(daemon.read(kStatus), part); });
  };
  // Each distinct name once: the one both lists name counts once.
  ASSERT_TRUE(status_says(R"("domainCount":4,)")) << daemon.read(kStatus) << daemon.read(kLog);
  EXPECT_TRUE(status_says(R"("remoteList":{"applied":true,"domainCount":3})"));
  EXPECT_TRUE(daemon.read(kServers).starts_with(
      "server=/remote1.example/remote2.example/shared.example/mine.example/\n"))
      << daemon.read(kServers);
  EXPECT_TRUE(holds(daemon.read(kLog),
                    "Blocklist loaded: 4 domains blocked (3 from the remote hosts list, 1 of its "
                    "names withheld: public suffixes, the list's own host), 0 lines skipped"))
      << daemon.read(kLog);

  // An add of a name the remote list has goes into the user's list, and
  // blocks no further name.
  EXPECT_EQ(ask(daemon.socket(), add("remote1.example")), "{\"ok\":true}");
  EXPECT_TRUE(status_says(R"("domainCount":4,)")) << daemon.read(kStatus);
  EXPECT_EQ(ask(daemon.socket(), add("new.example")), "{\"ok\":true}");
  EXPECT_TRUE(status_says(R"("domainCount":5,)")) << daemon.read(kStatus);

  // A new copy renamed into place is read at once.
  remote.keep("remote3.example\nremote1.example\n");
  ASSERT_TRUE(eventually([&] { return holds(daemon.read(kServers), "remote3.example"); }))
      << daemon.read(kLog);
  EXPECT_FALSE(holds(daemon.read(kServers), "remote2.example"));
  EXPECT_TRUE(status_says(R"("domainCount":5,)")) << daemon.read(kStatus);
  EXPECT_TRUE(status_says(R"("remoteList":{"applied":true,"domainCount":2})"));

  // The timer disabled: the list is off, and said so.
  remote.enable(false);
  ASSERT_TRUE(eventually([&] { return !holds(daemon.read(kServers), "remote3.example"); }))
      << daemon.read(kLog);
  EXPECT_TRUE(status_says(R"("domainCount":4,)")) << daemon.read(kStatus);
  EXPECT_TRUE(status_says(
      R"("remoteList":{"applied":false,"domainCount":0,"reason":"ramparo-fetch-list.timer is disabled"})"));
  EXPECT_TRUE(holds(daemon.read(kLog),
                    "error: the remote hosts list is not applied: ramparo-fetch-list.timer is "
                    "disabled"))
      << daemon.read(kLog);
  EXPECT_TRUE(holds(daemon.read(kServers), "remote1.example")) << "the user's own entry";

  // On again, from the copy kept.
  remote.enable(true);
  ASSERT_TRUE(eventually([&] { return holds(daemon.read(kServers), "remote3.example"); }))
      << daemon.read(kLog);
  EXPECT_TRUE(status_says(R"("domainCount":5,)")) << daemon.read(kStatus);

  // A FIFO in the copy's place is refused at once, never waited on.
  ::mkfifo((remote.private_dir + "/.fifo").c_str(), 0644);
  std::filesystem::rename(remote.private_dir + "/.fifo", remote.kept);
  ASSERT_TRUE(status_says("is refused: not a regular file")) << daemon.read(kStatus);
  EXPECT_FALSE(holds(daemon.read(kServers), "remote3.example"));
  EXPECT_EQ(ask(daemon.socket(), add("after-fifo.example")), "{\"ok\":true}");

  // Nothing of the remote list is written into the user's lists.
  EXPECT_EQ(daemon.read(kBlocklist),
            "mine.example\nshared.example\nremote1.example\nnew.example\nafter-fifo.example\n");
  EXPECT_EQ(daemon.read("/usr/local/share/ramparo/imported.txt"), "(missing)");
}

TEST(DaemonUndo, StopRemovesEverythingItPlaced) {
  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "killed, then --undo" : "stopped");
    Daemon daemon;
    // Browsers installed: their folders exist (and stay).
    std::filesystem::create_directories(daemon.file("/usr/lib/firefox-esr"));
    std::filesystem::create_directories(daemon.file("/etc/firefox-esr"));
    test::write_file(daemon.file("/etc/firefox-esr/firefox-esr.js"), "// the browser's own\n");
    std::filesystem::create_directories(daemon.file("/etc/chromium"));
    daemon.start();
    const std::string placed[] = {
        "/etc/NetworkManager/conf.d/ramparo.conf",
        "/etc/NetworkManager/dnsmasq.d/ramparo.conf",
        "/etc/firefox/policies/policies.json",
        "/etc/chromium/policies/managed/ramparo.json",
        kServers,
        kStatus,
        "/var/run/ramparo.sock",
    };
    for (const auto& path : placed) {
      EXPECT_TRUE(eventually([&] { return exists(daemon.file(path)); })) << path;
    }
    EXPECT_NE(daemon.read("/etc/NetworkManager/dnsmasq.d/ramparo.conf")
                  .find("servers-file=" + daemon.file(kServers) + "\n"),
              std::string::npos);
    EXPECT_NE(daemon.read("/etc/NetworkManager/dnsmasq.d/ramparo.conf")
                  .find("server=/use-application-dns.net/\n"),
              std::string::npos);
    EXPECT_NE(daemon.read("/etc/NetworkManager/conf.d/ramparo.conf").find("[main]\ndns=dnsmasq\n"),
              std::string::npos);
    if (crash) {
      daemon.stop(SIGKILL);
      std::string undo = test::bin_dir() + "/ramparo-daemon --undo --root " + daemon.root.path() +
                         " --nmcli " + daemon.root / "nmcli";
      ASSERT_EQ(std::system(undo.c_str()), 0);
    } else {
      int status = daemon.stop();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (const auto& path : placed) EXPECT_FALSE(exists(daemon.file(path))) << path;
    EXPECT_FALSE(exists(daemon.file("/run/ramparo")));
    EXPECT_FALSE(exists(daemon.file("/etc/firefox")));
    EXPECT_FALSE(exists(daemon.file("/etc/firefox-esr/policies")));
    EXPECT_FALSE(exists(daemon.file("/etc/chromium/policies")));
    EXPECT_TRUE(exists(daemon.file("/etc/firefox-esr/firefox-esr.js")));
    EXPECT_TRUE(exists(daemon.file("/etc/chromium")));
    // NetworkManager reloaded its DNS after placing and after removing.
    EXPECT_EQ(daemon.read("/nmcli.calls"), "general reload\ngeneral reload\n");
  }
}

// Each browser family's policy where that family reads it, for the
// browsers installed alone; an administrator's own file kept, and said so.
TEST(DaemonPolicies, WhereEachInstalledBrowserReadsThemTheAdministratorsKept) {
  const std::string firefox = "/etc/firefox/policies/policies.json";
  const std::string chromium = "/etc/chromium/policies/managed/ramparo.json";
  const std::string chrome = "/etc/opt/chrome/policies/managed/ramparo.json";
  const std::string admins = "{\"policies\": {\"DisableTelemetry\": true}}\n";
  struct Case {
    const char* what;
    std::vector<std::string> dirs;                           // made before the start
    std::vector<std::pair<std::string, std::string>> files;  // written before the start
    std::vector<std::string> placed;                         // the daemon's, gone at the stop
    std::vector<std::string> absent;                         // never there
    std::pair<std::string, std::string> note;                // in the log: text, then a path
  };
  const Case cases[] = {
      {"Debian's Firefox ESR and Chromium: /etc/firefox made for it",
       {"/usr/lib/firefox-esr", "/etc/firefox-esr", "/usr/lib/chromium", "/etc/chromium"},
       {},
       {firefox, chromium},
       {"/etc/firefox-esr/policies", "/etc/opt/chrome", "/etc/opt/edge", "/etc/brave"},
       {}},
      {"Google Chrome from its own package: /etc/opt/chrome made for it",
       {"/opt/google/chrome", "/etc/opt"},
       {},
       {chrome},
       {"/etc/firefox", "/etc/chromium", "/etc/opt/edge", "/etc/brave"},
       {}},
      {"an administrator's own /etc/firefox policies.json: kept",
       {"/usr/lib/firefox-esr", "/etc/firefox/policies"},
       {{firefox, admins}},
       {},
       {},
       {"Firefox: kept the administrator's own ", firefox}},
      {"an administrator's distribution policies.json: none placed, which would hide it",
       {"/usr/lib/firefox-esr/distribution"},
       {{"/usr/lib/firefox-esr/distribution/policies.json", admins}},
       {},
       {"/etc/firefox"},
       {"Firefox: kept the administrator's own ",
        "/usr/lib/firefox-esr/distribution/policies.json"}},
      {"an administrator's Chromium file that sets DnsOverHttpsMode too: said so",
       {"/etc/chromium/policies/managed"},
       {{"/etc/chromium/policies/managed/zz.json", "{\"DnsOverHttpsMode\": \"secure\"}\n"}},
       {chromium},
       {"/etc/firefox"},
       {"Chromium: the administrator's own ", "/etc/chromium/policies/managed/zz.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Daemon daemon;
    for (const auto& dir : c.dirs) std::filesystem::create_directories(daemon.file(dir));
    for (const auto& [path, text] : c.files) test::write_file(daemon.file(path), text);
    daemon.start();
    for (const auto& path : c.placed) {
      EXPECT_TRUE(eventually([&] { return exists(daemon.file(path)); })) << path;
    }
    if (!c.note.first.empty()) {
      const std::string note = c.note.first + daemon.file(c.note.second);
      EXPECT_TRUE(eventually([&] { return daemon.read(kLog).find(note) != std::string::npos; }))
          << daemon.read(kLog);
    }
    // The drop-ins are placed before the policies: all is placed by now.
    ASSERT_TRUE(eventually(
        [&] { return exists(daemon.file("/etc/NetworkManager/dnsmasq.d/ramparo.conf")); }));
    for (const auto& path : c.placed) {
      EXPECT_NE(daemon.read(path).find(path == firefox ? "\"DNSOverHTTPS\": {\"Enabled\": false"
                                                       : "\"DnsOverHttpsMode\": \"off\""),
                std::string::npos)
          << path;
    }
    for (const auto& path : c.absent) EXPECT_FALSE(exists(daemon.file(path))) << path;
    int status = daemon.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const auto& path : c.placed) EXPECT_FALSE(exists(daemon.file(path))) << path;
    for (const auto& path : c.absent) EXPECT_FALSE(exists(daemon.file(path))) << path;
    for (const auto& [path, text] : c.files) EXPECT_EQ(daemon.read(path), text) << path;
    for (const auto& dir : c.dirs) EXPECT_TRUE(exists(daemon.file(dir))) << dir;
  }
}

// The service's start step outside its sandbox: the policies placed and
// recorded, so that the undo after the stop removes them and the folders
// made for them.
TEST(DaemonPolicies, PlacedBeforeTheStartUndoneAfter) {
  test::TempDir root;
  std::filesystem::create_directories(root.path() + "/usr/lib/firefox-esr");
  std::filesystem::create_directories(root.path() + "/etc");
  std::string daemon = test::bin_dir() + "/ramparo-daemon";
  ASSERT_EQ(std::system((daemon + " --place-policies --root " + root.path()).c_str()), 0);
  EXPECT_NE(test::read_file_or_die(root.path() + "/etc/firefox/policies/policies.json")
                .find("\"DNSOverHTTPS\""),
            std::string::npos);
  EXPECT_TRUE(exists(root.path() + "/var/lib/ramparo/placed"));
  ASSERT_EQ(std::system((daemon + " --undo --root " + root.path() + " --nmcli /bin/true").c_str()),
            0);
  EXPECT_FALSE(exists(root.path() + "/etc/firefox"));
  EXPECT_TRUE(exists(root.path() + "/usr/lib/firefox-esr"));
}

TEST(DaemonEngine, SaysWhyItDoesNotBlockWithoutNetworkManager) {
  Daemon daemon(/*network_manager=*/false);
  daemon.start();
  EXPECT_TRUE(eventually([&] {
    return daemon.read(kLog).find(
               "error: domains are not blocked: NetworkManager is not running, nor is "
               "systemd-resolved") != std::string::npos;
  })) << daemon.read(kLog);
  EXPECT_NE(daemon.read(kStatus).find("\"active\":false"), std::string::npos);
  EXPECT_FALSE(exists(daemon.file("/etc/NetworkManager/dnsmasq.d/ramparo.conf")));
}

}  // namespace
}  // namespace ramparo::daemon
