// The connection monitor against the real thing: a DNS server (dnsmasq)
// answering reverse lookups in a private network namespace, real TCP
// connections from processes with chosen names, and the real lsof, timeout
// and host. The records must be those the parsing and matching rules give
// for the server's records.
//
// Then the same scan through servers in front of it: one that passes every
// query on after a second (reverse lookups are often that slow) and one that
// never answers. Side by side, the scan must give the records of one lookup
// at a time there too. Last, with 24 more addresses, through forwarders that
// make the lookups wait for each other: one serving one query at a time, a
// quarter of a second each, and one whose quarter second a query is shared
// among all those it holds. Side by side, lookups there time out that alone
// would be answered; the records must still be those of one at a time.
//
// The outer test starts this same program under `unshare -n -m`, running the
// inner (disabled) test there; it is skipped where namespaces may not be made.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connection_monitor.hpp"
#include "process.hpp"
#include "support.hpp"

namespace ramparo {

void PrintTo(const LeakRecord& r, std::ostream* os) {
  *os << "{" << r.process << ", " << r.destination << ", " << r.matched_domain << "}";
}
void PrintTo(const ConnectionRecord& r, std::ostream* os) {
  *os << "{" << r.process << ", " << r.pid << ", " << r.destination << ", " << r.state << "}";
}

namespace {

const std::string kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kInsideMark = "RAMPARO_INSIDE_PRIVATE_NETWORK";

// What the server holds for each local address (absent: no record, which
// the server answers NXDOMAIN, as it does for every private address it
// does not know).
struct Address {
  const char* ip;
  std::vector<const char*> names;  // PTR records, in the server's configuration order
};

const Address kAddresses[] = {
    {"10.77.0.1", {"plain.example.com"}},
    {"10.77.0.2", {"Tracker.ADS.Example.NET"}},
    {"10.77.0.3", {"a.b.c.d.e.f.g.deep.example.org"}},
    {"10.77.0.4", {"first.example.com", "second.example.com"}},
    {"10.77.0.5", {}},
    {"10.77.0.6", {"safe.example"}},
    {"10.77.0.7", {"badexample.com"}},
};

// The addresses 10.77.1.N of the scene behind a shared server: odd N have a
// record under example.com, even N none.
constexpr int kSharedAddresses = 24;

const char* kBlocklist = "# blocked\nexample.com\n  ADS.example.net \ndeep.example.org\n";

// One process with a chosen command name and its connections, made in order.
struct Connector {
  const char* name;
  std::vector<std::pair<const char*, int>> remotes;  // address, port
};

const Connector kConnectors[] = {
    {"browser", {{"10.77.0.1", 80}, {"10.77.0.1", 443}, {"10.77.0.6", 443}}},
    {"curl", {{"10.77.0.1", 443}}},
    {"browser", {{"10.77.0.1", 443}, {"10.77.0.7", 443}}},  // a second process of that name
    {"agent", {{"10.77.0.2", 443}}},
    {"longprocessname", {{"10.77.0.3", 8443}}},  // lsof prints the first 9 bytes
    {"mailer", {{"10.77.0.4", 25}, {"10.77.0.5", 443}}},
};

// The name the rules take from host's answer for an address: nothing for
// a missing record; for several records, the text up to the next "pointer".
std::optional<std::string> expected_name(const Address& a) {
  if (a.names.empty()) return std::nullopt;
  std::string lower;
  for (char c : std::string(a.names[0])) lower += static_cast<char>(std::tolower(c));
  return lower;
}

bool run_quietly(const std::string& command) { return std::system(command.c_str()) == 0; }

// A child that takes `name` as its command name, opens its connections and
// waits to be killed.
pid_t start_connector(const Connector& c) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::prctl(PR_SET_NAME, c.name);
    std::vector<int> keep;
    for (const auto& [ip, port] : c.remotes) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, ip, &to.sin_addr);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
      keep.push_back(fd);
    }
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  bool ok = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  return ok ? pid : -1;
}

// Listening sockets for every address and port the connectors use; the
// connections complete in the backlog, never accepted, so only the
// connectors' ends are open files.
std::vector<int> listen_all(const std::vector<Connector>& connectors) {
  std::set<std::pair<std::string, int>> ends;
  for (const Connector& c : connectors) {
    for (const auto& [ip, port] : c.remotes) ends.insert({ip, port});
  }
  std::vector<int> fds;
  for (const auto& [ip, port] : ends) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &at.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0) {
      ADD_FAILURE() << "cannot listen on " << ip << ":" << port;
    }
    fds.push_back(fd);
  }
  return fds;
}

// Starts host/tests/slow_dns.py with `args` and waits until it listens.
pid_t start_slow_dns(const std::vector<std::string>& args) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(ready[1], 1);
    ::close(ready[0]);
    ::close(ready[1]);
    std::string command = "exec python3 '" RAMPARO_SOURCE_DIR "/host/tests/slow_dns.py'";
    for (const auto& arg : args) command += " '" + arg + "'";
    ::execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(ready[1]);
  std::string said;
  char byte = 0;
  while (said.find('\n') == std::string::npos && ::read(ready[0], &byte, 1) == 1) said += byte;
  ::close(ready[0]);
  if (said != "ready\n") {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// Kills and reaps the children a test started, however it ends.
class Children {
 public:
  ~Children() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  void add(pid_t pid) { pids_.push_back(pid); }

 private:
  std::vector<pid_t> pids_;
};

TEST(RealResolver, DISABLED_InsideAPrivateNetwork) {
  Children children;
  ASSERT_NE(std::getenv(kInsideMark), nullptr) << "run by RealResolver.RecordsFollowTheRules";
  test::TempDir dir;
  ASSERT_TRUE(run_quietly("ip link set lo up"));
  for (const Address& a : kAddresses) {
    ASSERT_TRUE(run_quietly(std::string("ip addr add ") + a.ip + "/32 dev lo"));
  }
  test::write_file(dir / "resolv.conf", "nameserver 127.0.0.1\n");
  ASSERT_TRUE(run_quietly("mount --bind " + dir / "resolv.conf" + " /etc/resolv.conf"));

  std::vector<std::string> dnsmasq = {"dnsmasq",
                                      "--keep-in-foreground",
                                      "--conf-file=/dev/null",
                                      "--no-resolv",
                                      "--no-hosts",
                                      "--bogus-priv",
                                      "--listen-address=127.0.0.1",
                                      "--bind-interfaces",
                                      "--port=53",
                                      "--pid-file=",
                                      "--user=root"};
  for (const Address& a : kAddresses) {
    std::string ip(a.ip);
    std::string reversed;
    for (size_t end = ip.size(); end != std::string::npos;) {
      size_t dot = ip.rfind('.', end - 1);
      std::string part = ip.substr(dot == std::string::npos ? 0 : dot + 1,
                                   end - (dot == std::string::npos ? 0 : dot + 1));
      reversed += part + ".";
      end = dot;
    }
    for (const char* name : a.names) {
      dnsmasq.push_back("--ptr-record=" + reversed + "in-addr.arpa," + name);
    }
  }
  for (int n = 1; n <= kSharedAddresses; n += 2) {
    dnsmasq.push_back("--ptr-record=" + std::to_string(n) + ".1.77.10.in-addr.arpa,tracker-" +
                      std::to_string(n) + ".example.com");
  }
  std::string command;
  for (const auto& word : dnsmasq) command += "'" + word + "' ";
  pid_t server = ::fork();
  if (server == 0) {
    ::execl("/bin/sh", "sh", "-c", ("exec " + command + ">/dev/null 2>&1").c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_GT(server, 0);
  children.add(server);
  bool answering = false;
  for (int i = 0; i < 100 && !answering; ++i) {
    auto probe = run_and_capture({"host", "10.77.0.1"}, kSystemPath);
    answering = probe && probe->exit_code == 0;
    if (!answering) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(answering) << "dnsmasq does not answer";

  std::vector<int> listeners =
      listen_all(std::vector<Connector>(std::begin(kConnectors), std::end(kConnectors)));
  std::vector<std::pair<pid_t, const Connector*>> connectors;
  for (const Connector& c : kConnectors) {
    pid_t pid = start_connector(c);
    ASSERT_GT(pid, 0) << c.name;
    children.add(pid);
    connectors.emplace_back(pid, &c);
  }

  // The records by the rules: lsof lists processes by pid and each one's
  // connections in the order they were opened, command names cut to 9 bytes.
  std::sort(connectors.begin(), connectors.end());
  std::map<std::string, const Address*> by_ip;
  for (const Address& a : kAddresses) by_ip[a.ip] = &a;
  std::vector<std::string> blocked = {"example.com", "ads.example.net", "deep.example.org"};
  std::vector<ConnectionRecord> expected_connections;
  std::vector<LeakRecord> expected_leaks;
  std::vector<std::pair<pid_t, LeakRecord>> leaks_by_pid;  // the same, with their process
  std::set<std::string> seen_connection, seen_lookup;
  for (const auto& [pid, c] : connectors) {
    std::string process = std::string(c->name).substr(0, 9);
    for (const auto& [ip, port] : c->remotes) {
      std::string remote = std::string(ip) + ":" + std::to_string(port);
      if (seen_connection.insert(process + ":" + remote).second) {
        expected_connections.push_back({process, std::to_string(pid), remote, "(ESTABLISHED)"});
      }
      if (!seen_lookup.insert(process + ":" + ip).second) continue;
      auto name = expected_name(*by_ip[ip]);
      if (!name || by_ip[ip]->names.size() > 1) continue;  // several names match nothing
      for (const std::string& entry : blocked) {
        if (name_matches_entry(*name, entry)) {
          expected_leaks.push_back({process, remote, entry});
          leaks_by_pid.push_back({pid, expected_leaks.back()});
          break;
        }
      }
    }
  }
  ASSERT_EQ(expected_leaks.size(), 4u);  // the scene really holds leaks and non-leaks

  ::setenv("PATH", kSystemPath.c_str(), 1);
  Environment env{dir.path(), kSystemPath};
  Paths paths = Paths::under(dir.path());
  test::write_file(paths.blocklist, kBlocklist);

  EXPECT_EQ(get_active_connections(env), expected_connections);
  for (size_t max_parallel : {kMaxParallelLookups, size_t{1}}) {
    SCOPED_TRACE(max_parallel);
    EXPECT_EQ(scan_for_leaks(paths, env, max_parallel).leaks, expected_leaks);
  }

  // A server that answers every query a second late, and one that never
  // answers (each lookup then ends at its 3 s limit).
  pid_t slow = start_slow_dns({"127.0.0.2", "53", "53", "1.0"});
  ASSERT_GT(slow, 0) << "slow_dns.py does not listen";
  children.add(slow);
  pid_t silent = start_slow_dns({"127.0.0.3", "53", "silent"});
  ASSERT_GT(silent, 0) << "slow_dns.py does not listen";
  children.add(silent);
  const std::pair<const char*, std::vector<LeakRecord>> fronts[] = {
      {"127.0.0.2", expected_leaks},
      {"127.0.0.3", {}},
  };
  for (const auto& [server, leaks] : fronts) {
    SCOPED_TRACE(server);
    test::write_file(dir / "resolv.conf", std::string("nameserver ") + server + "\n");
    LeakScan alone = scan_for_leaks(paths, env, 1);
    EXPECT_EQ(alone.leaks, leaks);
    LeakScan side_by_side = scan_for_leaks(paths, env);
    EXPECT_EQ(side_by_side.leaks, alone.leaks);
    EXPECT_EQ(side_by_side.lookups, alone.lookups);
  }

  // One more process, connected to every address of the shared scene; lsof
  // lists processes by pid (which may have wrapped round meanwhile).
  std::vector<std::string> shared_ips;
  for (int n = 1; n <= kSharedAddresses; ++n) shared_ips.push_back("10.77.1." + std::to_string(n));
  Connector scanner{"scanner", {}};
  for (const std::string& ip : shared_ips) {
    ASSERT_TRUE(run_quietly("ip addr add " + ip + "/32 dev lo"));
    scanner.remotes.push_back({ip.c_str(), 443});
  }
  std::vector<int> shared_listeners = listen_all({scanner});
  pid_t scanner_pid = start_connector(scanner);
  ASSERT_GT(scanner_pid, 0);
  children.add(scanner_pid);
  for (int n = 1; n <= kSharedAddresses; n += 2) {
    leaks_by_pid.push_back({scanner_pid, {"scanner", shared_ips[n - 1] + ":443", "example.com"}});
  }
  std::stable_sort(leaks_by_pid.begin(), leaks_by_pid.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<LeakRecord> shared_leaks;
  for (const auto& [pid, leak] : leaks_by_pid) shared_leaks.push_back(leak);
  const char* modes[] = {"one-at-a-time", "shared"};
  for (size_t m = 0; m < std::size(modes); ++m) {
    SCOPED_TRACE(modes[m]);
    std::string address = "127.0.0." + std::to_string(4 + m);
    test::write_file(dir / "resolv.conf", "nameserver " + address + "\n");
    // A fresh server for each scan: none of the last scan's queries left in
    // its queue.
    auto scan_through_fresh_server = [&](size_t max_parallel) {
      pid_t server = start_slow_dns({address, "53", "53", "0.25", modes[m]});
      EXPECT_GT(server, 0) << "slow_dns.py does not listen";
      LeakScan scan = scan_for_leaks(paths, env, max_parallel);
      ::kill(server, SIGKILL);
      ::waitpid(server, nullptr, 0);
      return scan;
    };
    LeakScan alone = scan_through_fresh_server(1);
    EXPECT_EQ(alone.leaks, shared_leaks);
    LeakScan side_by_side = scan_through_fresh_server(kMaxParallelLookups);
    EXPECT_EQ(side_by_side.leaks, alone.leaks);
    EXPECT_EQ(side_by_side.lookups, alone.lookups);
    // The scene really made lookups side by side time out.
    EXPECT_TRUE(side_by_side.shared_bottleneck);
  }
  for (int fd : listeners) ::close(fd);
  for (int fd : shared_listeners) ::close(fd);
}

TEST(RealResolver, RecordsFollowTheRules) {
  if (!find_program("dnsmasq", kSystemPath)) {
    GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)";
  }
  auto probe = run_and_capture({"unshare", "-n", "-m", "true"}, kSystemPath);
  if (!probe || probe->exit_code != 0) {
    GTEST_SKIP() << "cannot make a private network namespace here (unshare -n -m not permitted)";
  }
  char self[4096];
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  ::setenv(kInsideMark, "1", 1);
  auto inner = run_and_capture(
      {"unshare", "-n", "-m", "--propagation", "private", self, "--gtest_also_run_disabled_tests",
       "--gtest_filter=RealResolver.DISABLED_InsideAPrivateNetwork"},
      kSystemPath, std::chrono::minutes(5));
  ::unsetenv(kInsideMark);
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->exit_code, 0) << inner->output;
  EXPECT_NE(inner->output.find("[  PASSED  ] 1 test"), std::string::npos) << inner->output;
}

}  // namespace
}  // namespace ramparo
