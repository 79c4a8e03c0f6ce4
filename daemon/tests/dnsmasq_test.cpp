// The daemon against a real dnsmasq, set up as NetworkManager's plugin runs
// it (our drop-in directory, upstream from its own settings, running as
// nobody), with a stand-in for nmcli that restarts it as NetworkManager's
// reload does; an upstream dnsmasq answers every name with an address.
// Lookups go through the C library's resolver, as every program's do.
//
// The outer test starts this same program in private network, mount and
// process namespaces, running the inner (disabled) test there; it is
// skipped where they cannot be made.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "process.hpp"
#include "support.hpp"

namespace ramparo::daemon {
namespace {

using namespace std::chrono_literals;

const std::string kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kInsideMark = "RAMPARO_INSIDE_PRIVATE_DNS";

// The first address the C library's resolver gives for `name`, or "refused"
// (no address, or only the unspecified ones of a hosts entry), or the error.
std::string lookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc == EAI_NONAME || rc == EAI_NODATA) return "refused";
  if (rc != 0) return std::string("error: ") + ::gai_strerror(rc);
  char text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text,
              sizeof text);
  ::freeaddrinfo(found);
  return std::string(text) == "0.0.0.0" ? "refused" : text;
}

template <class F>
bool eventually(F ready, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool run_quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string read_or_missing(const std::string& path) {
  return test::file_exists(path) ? test::read_file_or_die(path) : "(missing)";
}

TEST(RealDnsmasq, DISABLED_InsideAPrivateNetwork) {
  ASSERT_NE(std::getenv(kInsideMark), nullptr) << "run by RealDnsmasq.BlocksThroughTheResolver";
  test::TempDir root;
  const std::string r = root.path();
  ASSERT_EQ(::chmod(r.c_str(), 0755), 0);  // dnsmasq reads our files as nobody
  for (const char* dir : {"/usr/local/share/ramparo", "/var/log", "/var/run", "/run/NetworkManager",
                          "/etc/NetworkManager/conf.d", "/etc/NetworkManager/dnsmasq.d"}) {
    std::filesystem::create_directories(r + dir);
  }
  ASSERT_TRUE(run_quietly("ip link set lo up"));
  test::write_file(root / "resolv.conf", "nameserver 127.0.0.2\n");
  ASSERT_TRUE(run_quietly("mount --bind " + root / "resolv.conf" + " /etc/resolv.conf"));

  // Upstream: every name has an address.
  ASSERT_TRUE(
      run_quietly("dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --listen-address=127.0.0.2 "
                  "--bind-interfaces --pid-file=" +
                  root / "upstream.pid" + " --user=root --address=/#/192.0.2.1"));
  ASSERT_TRUE(eventually([] { return lookup("unlisted.example") == "192.0.2.1"; }));

  // NetworkManager's reload: its dnsmasq restarted with the drop-in folder
  // while our drop-in is there, and resolv.conf pointed at it; without it,
  // resolv.conf names the upstream server.
  const std::string pid_file = r + "/run/NetworkManager/dnsmasq.pid";
  std::string nmcli = R"(
pid=$(cat ROOT/run/NetworkManager/dnsmasq.pid 2>/dev/null)
if [ -n "$pid" ]; then
  kill $pid
  # Ended is enough: this test, the namespace's first process, reaps nobody.
  while [ -e /proc/$pid ] && ! grep -q '^State:.*Z' /proc/$pid/status; do sleep 0.05; done
fi
rm -f ROOT/run/NetworkManager/dnsmasq.pid
if [ -f ROOT/etc/NetworkManager/conf.d/ramparo.conf ]; then
  dnsmasq --conf-file=/dev/null --conf-dir=ROOT/etc/NetworkManager/dnsmasq.d --no-resolv \
    --no-hosts --server=127.0.0.2 --listen-address=127.0.0.1 --bind-interfaces \
    --clear-on-reload --cache-size=400 --pid-file=ROOT/run/NetworkManager/dnsmasq.pid || exit 1
  echo 'nameserver 127.0.0.1' > ROOT/resolv.conf
else
  echo 'nameserver 127.0.0.2' > ROOT/resolv.conf
fi
)";
  for (size_t at; (at = nmcli.find("ROOT")) != std::string::npos;) nmcli.replace(at, 4, r);
  test::write_script(root / "nmcli", nmcli);

  const std::string blocklist = r + "/usr/local/share/ramparo/blocklist.txt";
  const std::string status = r + "/usr/local/share/ramparo/status.json";
  const std::string log = r + "/var/log/ramparo_output.log";
  test::write_file(blocklist, "listed.example\n0.0.0.0 hosts.example\n||adblock.example^\n");
  pid_t daemon = ::fork();
  if (daemon == 0) {
    ::execl((test::bin_dir() + "/ramparo-daemon").c_str(), "ramparo-daemon", "--root", r.c_str(),
            "--nmcli", (root / "nmcli").c_str(), "--group", "", "--user", "", "--check-every", "1",
            nullptr);
    ::_exit(127);
  }
  auto active = [&] {
    return read_or_missing(status).find("\"active\":true") != std::string::npos;
  };
  ASSERT_TRUE(eventually(active)) << read_or_missing(status) << read_or_missing(log);
  EXPECT_NE(read_or_missing(status).find("\"domainCount\":2,"), std::string::npos);
  // The daemon writes the log line just after the status.
  EXPECT_TRUE(eventually(
      [&] { return read_or_missing(log).find("Protection active") != std::string::npos; }, 5s))
      << read_or_missing(log);

  // Listed names and their subdomains are refused, the rest resolve; the
  // browsers' canary is refused too.
  EXPECT_EQ(lookup("listed.example"), "refused");
  EXPECT_EQ(lookup("deep.sub.listed.example"), "refused");
  EXPECT_EQ(lookup("hosts.example"), "refused");
  EXPECT_EQ(lookup("use-application-dns.net"), "refused");
  EXPECT_EQ(lookup("unlisted.example"), "192.0.2.1");
  EXPECT_EQ(lookup("notlisted.example"), "192.0.2.1");
  EXPECT_EQ(lookup("adblock.example"), "192.0.2.1");  // a line the engine skips

  // An add is live at once, before any rebuild.
  std::string socket = r + "/var/run/ramparo.sock";
  auto reply = run_and_capture(
      {"python3", "-c",
       "import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\n"
       "s.sendall(b'{\"cmd\":\"add\",\"domain\":\"added.example\"}')\ns.shutdown(socket.SHUT_WR)\n"
       "print(s.recv(100).decode())",
       socket},
      kSystemPath);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->output, "{\"ok\":true}\n");
  EXPECT_TRUE(eventually([] { return lookup("added.example") == "refused"; }, 5s));

  // A removal by the panel (the list replaced by rename) resolves again after
  // the rebuild; the add is in the rebuilt list, subdomains included. Enough
  // names for several lines of the servers-file: each is refused, the first
  // and the last of a line as much as the rest.
  std::string aside = blocklist + ".tmp";
  std::string bulk;
  for (int i = 0; i < 300; ++i) bulk += "bulk" + std::to_string(i) + ".example\n";
  test::write_file(aside, "0.0.0.0 hosts.example\n" + bulk + "added.example\n");
  ASSERT_EQ(::rename(aside.c_str(), blocklist.c_str()), 0);
  EXPECT_TRUE(eventually([] { return lookup("listed.example") == "192.0.2.1"; }))
      << read_or_missing(log);
  EXPECT_EQ(lookup("sub.added.example"), "refused");
  EXPECT_EQ(lookup("hosts.example"), "refused");
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(lookup("bulk" + std::to_string(i) + ".example"), "refused") << i;
  }

  // A servers-file dnsmasq cannot read (it reads it as nobody, and what it
  // then answers depends on its version): the status says so at the next
  // check, and a rebuild puts it right.
  std::string servers = r + "/run/ramparo/servers.conf";
  ASSERT_EQ(::chmod(servers.c_str(), 0600), 0);
  ::kill(std::atoi(test::read_file_or_die(pid_file).c_str()), SIGHUP);
  // (While dnsmasq re-reads, the check may find it silent first.)
  EXPECT_TRUE(eventually([&] {
    return read_or_missing(log).find("error: domains are not blocked: dnsmasq cannot read") !=
           std::string::npos;
  })) << read_or_missing(log);
  EXPECT_FALSE(active()) << read_or_missing(status);
  ::kill(daemon, SIGHUP);
  EXPECT_TRUE(eventually(active)) << read_or_missing(log);
  EXPECT_EQ(lookup("hosts.example"), "refused");

  // dnsmasq running but silent for a while, as while it re-reads a long
  // list: not active meanwhile, but no error; active again once it answers.
  pid_t dnsmasq = std::atoi(test::read_file_or_die(pid_file).c_str());
  ::kill(dnsmasq, SIGSTOP);
  EXPECT_TRUE(eventually([&] { return !active(); }, 60s)) << read_or_missing(status);
  ::kill(dnsmasq, SIGCONT);
  EXPECT_TRUE(eventually(active)) << read_or_missing(log);
  EXPECT_EQ(read_or_missing(log).find("got no answer"), std::string::npos) << read_or_missing(log);

  // dnsmasq gone: not active.
  ::kill(std::atoi(test::read_file_or_die(pid_file).c_str()), SIGKILL);
  EXPECT_TRUE(eventually([&] { return !active(); })) << read_or_missing(status);

  // Stopped: nothing of the daemon's is left and every name resolves.
  ASSERT_TRUE(run_quietly(root / "nmcli"));  // NetworkManager restarts its dnsmasq
  EXPECT_TRUE(eventually(active)) << read_or_missing(log);
  ::kill(daemon, SIGTERM);
  int wait_status = 0;
  ASSERT_EQ(::waitpid(daemon, &wait_status, 0), daemon);
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
  for (const char* placed :
       {"/etc/NetworkManager/conf.d/ramparo.conf", "/etc/NetworkManager/dnsmasq.d/ramparo.conf",
        "/run/ramparo", "/var/run/ramparo.sock", "/usr/local/share/ramparo/status.json"}) {
    EXPECT_FALSE(std::filesystem::exists(r + placed)) << placed;
  }
  EXPECT_EQ(lookup("hosts.example"), "192.0.2.1");
  EXPECT_EQ(lookup("added.example"), "192.0.2.1");
}

TEST(RealDnsmasq, BlocksThroughTheResolver) {
  if (!find_program("dnsmasq", kSystemPath)) {
    GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)";
  }
  auto probe =
      run_and_capture({"unshare", "-n", "-m", "-p", "-f", "--mount-proc", "true"}, kSystemPath);
  if (!probe || probe->exit_code != 0) {
    GTEST_SKIP() << "cannot make private namespaces here (unshare -n -m -p not permitted)";
  }
  char self[4096];
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  ::setenv(kInsideMark, "1", 1);
  // In a process namespace of its own, every dnsmasq it started ends with it.
  auto inner = run_and_capture({"unshare", "-n", "-m", "-p", "-f", "--mount-proc", "--propagation",
                                "private", self, "--gtest_also_run_disabled_tests",
                                "--gtest_filter=RealDnsmasq.DISABLED_InsideAPrivateNetwork"},
                               kSystemPath, std::chrono::minutes(5));
  ::unsetenv(kInsideMark);
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->exit_code, 0) << inner->output;
  EXPECT_NE(inner->output.find("[  PASSED  ] 1 test"), std::string::npos) << inner->output;
}

}  // namespace
}  // namespace ramparo::daemon
