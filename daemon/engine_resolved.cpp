#include "engine_resolved.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "browser_policies.hpp"
#include "files.hpp"
#include "placed_record.hpp"
#include "process.hpp"
#include "self_check.hpp"
#include "text.hpp"

namespace ramparo::daemon {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// resolved's stub addresses: never an upstream (that would be a loop).
constexpr const char* kStubAddresses[] = {"127.0.0.53", "127.0.0.54"};
// A restart of resolved takes tens of milliseconds; a busy machine gets more.
constexpr milliseconds kRestartLimit{30000};
// The dnsmasq answers within this of its start, or it is taken as failed.
constexpr milliseconds kDnsmasqStartLimit{5000};
// A dnsmasq that ends after running this long is started again at once; one
// that ends sooner is left to the worker's repairs (a port taken, a bad
// file), which back off.
constexpr std::chrono::seconds kRestartAfterRunning{2};

std::string dropin_text() {
  return std::string(
             "# Placed by ramparo-daemon while it runs, removed when it stops: every lookup\n"
             "# goes to the daemon's dnsmasq, which refuses the blocked names.\n"
             "[Resolve]\n"
             "DNS=\n"
             "DNS=") +
         ResolvedEngine::kAddress +
         "\n"
         "Domains=~.\n"
         // What resolved would keep of the dnsmasq's answers would hide a
         // new block or a removal until it expired.
         "CacheFromLocalhost=no\n";
}

bool is_stub(std::string_view address) {
  return std::find(std::begin(kStubAddresses), std::end(kStubAddresses), address) !=
         std::end(kStubAddresses);
}

// One item of resolved's `DNS=` ("ADDRESS[:PORT][%IFACE][#NAME]", an IPv6
// address with a port in brackets) as a resolv-file's address, or nothing
// when it is not one or names another port.
std::optional<std::string> server_of(std::string_view item) {
  item = item.substr(0, item.find('#'));
  std::string_view address, port, iface;
  size_t percent = item.find('%');
  if (percent != std::string_view::npos) {
    iface = item.substr(percent + 1);
    item = item.substr(0, percent);
  }
  if (item.starts_with('[')) {
    size_t close = item.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    address = item.substr(1, close - 1);
    std::string_view rest = item.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || (port = rest.substr(1)).empty())) {
      return std::nullopt;
    }
  } else if (std::count(item.begin(), item.end(), ':') == 1) {
    size_t colon = item.find(':');
    address = item.substr(0, colon);
    port = item.substr(colon + 1);
  } else {
    address = item;
  }
  if (!port.empty() && port != "53") return std::nullopt;
  std::string text(address);
  unsigned char bytes[16];
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return text;
  if (::inet_pton(AF_INET6, text.c_str(), bytes) != 1) return std::nullopt;
  if (!iface.empty()) text += "%" + std::string(iface);
  return text;
}

// The command line of process `pid`, its arguments apart.
std::vector<std::string> command_line(pid_t pid) {
  std::vector<std::string> out;
  Fd fd(::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return out;
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0 && text.size() < (1 << 16)) {
    text.append(buffer, static_cast<size_t>(n));
  }
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Whether the dnsmasq of `pid` is one the daemon started with these paths.
bool is_ours(pid_t pid, const EnginePaths& paths) {
  auto args = command_line(pid);
  auto has = [&](const std::string& arg) {
    return std::find(args.begin(), args.end(), arg) != args.end();
  };
  return has(std::string("--listen-address=") + ResolvedEngine::kAddress) &&
         has("--servers-file=" + paths.servers_file);
}

// Whether process `pid` has ended: gone, or a zombie its parent has not
// reaped yet.
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  Fd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  char buffer[512];
  ssize_t n = fd ? ::read(fd.get(), buffer, sizeof buffer - 1) : -1;
  if (n <= 0) return true;
  std::string_view text(buffer, static_cast<size_t>(n));
  size_t close = text.rfind(')');
  return close != std::string_view::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Ends process `pid`: SIGTERM, SIGKILL when it has not ended in time; reaped
// when it is a child of this process.
void end_process(pid_t pid) {
  if (::kill(pid, SIGTERM) != 0) return;
  // dnsmasq takes a signal between reads: a million names' re-read is
  // waited for.
  for (int i = 0; i < 1000; ++i) {
    pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    if (done == pid || (done < 0 && ended(pid))) return;
    std::this_thread::sleep_for(milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Whether something answers DNS at `address` port 53: the browsers' canary,
// which the daemon's dnsmasq refuses by itself, asked within `limit`.
bool answers_dns(const char* address, milliseconds limit) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
  const std::string query = dns_query(0x1234, kCanaryName);
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    (void)::send(fd.get(), query.data(), query.size(), MSG_NOSIGNAL);
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char reply[512];
      if (::recv(fd.get(), reply, sizeof reply, 0) >= 12) return true;
      std::this_thread::sleep_for(milliseconds(20));  // refused: nothing listens yet
    }
  }
  return false;
}

// The user the dnsmasq runs as: dnsmasq's own, as Debian's package makes
// it, else nobody.
const passwd* dnsmasq_user() {
  if (const passwd* pw = ::getpwnam("dnsmasq"); pw && pw->pw_uid != 0) return pw;
  return ::getpwnam("nobody");
}

}  // namespace

ResolvedEngine::ResolvedEngine(EnginePaths paths, EngineTools tools)
    : Engine(std::move(paths)), tools_(std::move(tools)) {}

ResolvedEngine::~ResolvedEngine() = default;

bool ResolvedEngine::runs(const EnginePaths& paths) {
  if (exists(paths.resolved_varlink)) return true;
  auto bus = Bus::open(paths.system_bus);
  return bus && (*bus)->has_owner(kResolvedName);
}

bool ResolvedEngine::resolv_conf_leads_to_stub(const std::string& resolv_conf) {
  char target[4096];
  ssize_t n = ::readlink(resolv_conf.c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string_view link(target, static_cast<size_t>(n));
    if (link.ends_with("systemd/resolve/stub-resolv.conf") ||
        link.ends_with("systemd/resolv.conf")) {
      return true;
    }
  }
  auto text = read_file(resolv_conf, Links::Follow, 1 << 20);
  if (!text) return false;
  bool any = false, others = false;
  for_each_line(*text, [&](std::string_view line) {
    line = trim_white_space(line);
    if (!line.starts_with("nameserver")) return;
    line = trim_white_space(line.substr(10));
    std::string_view address = line.substr(0, line.find_first_of(" \t"));
    (is_stub(address) ? any : others) = true;
  });
  return any && !others;
}

Bus* ResolvedEngine::bus() {
  if (bus_ && bus_pid_ == ::getpid()) return bus_.get();
  bus_.reset();
  auto opened = Bus::open(paths().system_bus);
  if (!opened) return nullptr;
  bus_ = std::move(*opened);
  bus_pid_ = ::getpid();
  return bus_.get();
}

std::string ResolvedEngine::unusable_reason() {
  Bus* b = bus();
  if (!b || !b->has_owner(kResolvedName)) {
    bus_.reset();  // a bus that went is opened again next time
    return "systemd-resolved is not running";
  }
  auto mode = resolved_setting(*b, "DNSOverTLS");
  if (!mode) return mode.error();
  if (*mode != "no") {
    return "systemd-resolved encrypts DNS (DNSOverTLS=" + *mode +
           "), which the daemon's dnsmasq would send in the clear";
  }
  return {};
}

std::vector<int> ResolvedEngine::capabilities() const {
  // Starting the dnsmasq: as its own user (CAP_SETUID, CAP_SETGID), with
  // binding port 53 as its one capability (CAP_NET_BIND_SERVICE).
  return {CAP_KILL, CAP_SETUID, CAP_SETGID, CAP_NET_BIND_SERVICE};
}

Result<Done> ResolvedEngine::start_dnsmasq() {
  // One left running by a daemon that did not end cleanly can't be
  // supervised: it makes way.
  if (auto stray = dnsmasq_at(paths().own_dnsmasq_pid);
      stray && *stray != dnsmasq_ && is_ours(*stray, paths())) {
    end_process(*stray);
  }
  auto program = find_program(tools_.dnsmasq, tools_.search_path);
  if (!program) return fail("cannot find " + tools_.dnsmasq);
  const passwd* user = dnsmasq_user();
  if (!user) return fail("no user dnsmasq or nobody to run dnsmasq as");
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid;
  const EnginePaths& p = paths();
  std::vector<std::string> args = {
      tools_.dnsmasq,
      "--keep-in-foreground",
      "--conf-file=/dev/null",
      "--no-hosts",
      "--bind-interfaces",
      std::string("--listen-address=") + kAddress,
      "--resolv-file=" + p.upstreams,
      "--servers-file=" + p.servers_file,
      // Browsers that find this name blocked keep to the system's DNS.
      std::string("--server=/") + kCanaryName + "/",
      // As NetworkManager runs its own: a small cache, cleared when the
      // servers change (and at each re-read of the servers-file: SIGHUP).
      "--cache-size=400",
      "--clear-on-reload",
      "--pid-file=",
      "--log-facility=-",
  };
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return fail("cannot start dnsmasq: " + io_error_text(errno));
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::close_range(3, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::signal(s, SIG_DFL);
    ::setsid();
    // Its own user, keeping the one capability it needs through the change
    // and the exec (an ambient one); no way back.
    cap_value_t bind = CAP_NET_BIND_SERVICE;
    cap_t caps = cap_init();
    bool ok = caps && ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) == 0 && ::setgroups(0, nullptr) == 0 &&
              ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0 &&
              cap_set_flag(caps, CAP_PERMITTED, 1, &bind, CAP_SET) == 0 &&
              cap_set_flag(caps, CAP_EFFECTIVE, 1, &bind, CAP_SET) == 0 &&
              cap_set_flag(caps, CAP_INHERITABLE, 1, &bind, CAP_SET) == 0 &&
              cap_set_proc(caps) == 0 &&
              ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_BIND_SERVICE, 0, 0) == 0;
    if (!ok) ::_exit(126);
    ::execv(program->c_str(), argv.data());
    ::_exit(127);
  }
  dnsmasq_ = pid;
  dnsmasq_started_ = Clock::now();
  (void)place_file(p.own_dnsmasq_pid, std::to_string(pid) + "\n");
  auto deadline = Clock::now() + kDnsmasqStartLimit;
  while (!answers_dns(kAddress, milliseconds(200))) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      dnsmasq_ = 0;
      ::unlink(p.own_dnsmasq_pid.c_str());
      return fail("the daemon's dnsmasq ended at its start (" +
                  std::string(WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                                : "signal " + std::to_string(WTERMSIG(status))) +
                  "): is port 53 of " + kAddress + " taken?");
    }
    if (Clock::now() > deadline) {
      return fail(std::string("the daemon's dnsmasq does not answer on ") + kAddress);
    }
  }
  return Done{};
}

void ResolvedEngine::stop_dnsmasq() {
  if (dnsmasq_ > 0) end_process(dnsmasq_);
  dnsmasq_ = 0;
}

bool ResolvedEngine::child_ended(pid_t pid, int) {
  if (pid != dnsmasq_ || pid <= 0) return false;
  dnsmasq_ = 0;
  ::unlink(paths().own_dnsmasq_pid.c_str());
  // Every lookup fails while it is gone (resolved sends them all to it):
  // one that ran a while is started again at once.
  if (Clock::now() - dnsmasq_started_ >= kRestartAfterRunning) (void)start_dnsmasq();
  return true;
}

bool ResolvedEngine::in_force(const ResolvedState& state) const {
  return std::find(state.servers.begin(), state.servers.end(), kAddress) != state.servers.end() &&
         std::find(state.global_domains.begin(), state.global_domains.end(),
                   ResolvedDomain{".", true}) != state.global_domains.end();
}

Result<Done> ResolvedEngine::restart_resolved() {
  Bus* b = bus();
  if (!b) return fail("cannot reach the system bus to restart systemd-resolved");
  auto restarted = restart_unit(*b, kResolvedUnit, kRestartLimit);
  if (!restarted) bus_.reset();
  return restarted;
}

Result<Done> ResolvedEngine::place() {
  if (auto reason = unusable_reason(); !reason.empty()) return fail(reason);
  std::error_code made;
  if (!std::filesystem::create_directories(paths().state_dir, made) && made) {
    return fail(paths().state_dir + ": " + made.message());
  }
  // The dnsmasq this part started and reaps, never the pid file's word:
  // the worker's group may write that folder.
  if (dnsmasq_ == 0) {
    if (auto started = start_dnsmasq(); !started) return started;
  }
  PlacedRecord record(paths().record);
  const std::string dir = parent_dir(paths().resolved_dropin);
  if (auto dirs = make_dirs_below(parent_dir(dir), dir, record); !dirs) return dirs;
  const std::string text = dropin_text();
  if (auto recorded = record.will_write(paths().resolved_dropin, text); !recorded) {
    return fail(recorded.error());
  }
  auto placed = place_file(paths().resolved_dropin, text);
  if (!placed) return fail(placed.error());
  place_policies(paths().policies, record, policy_notes_);
  Bus* b = bus();
  auto state = b ? read_resolved(*b) : Result<ResolvedState>(fail("no system bus"));
  if (*placed || !state || !in_force(*state)) return restart_resolved();
  return Done{};
}

Result<Done> ResolvedEngine::restart_resolver() {
  stop_dnsmasq();
  if (auto started = start_dnsmasq(); !started) return started;
  return restart_resolved();
}

Result<Done> ResolvedEngine::reread() {
  // Only the dnsmasq this part started (see place()).
  if (dnsmasq_ <= 0) return Done{};  // one started later reads the files anew
  if (::kill(dnsmasq_, SIGHUP) != 0) {
    return fail("cannot signal dnsmasq: " + io_error_text(errno));
  }
  return Done{};
}

Diagnosis ResolvedEngine::diagnose() {
  if (auto reason = unusable_reason(); !reason.empty()) return {reason, Mend::Nothing};
  auto current = read_file(paths().resolved_dropin, Links::OwnedOnly, 1 << 20);
  if (!current || *current != dropin_text()) {
    return {"the systemd-resolved drop-in is missing", Mend::Place};
  }
  if (!dnsmasq_at(paths().own_dnsmasq_pid)) {
    return {"the daemon's dnsmasq is not running", Mend::Place};
  }
  Bus* b = bus();
  auto state = b ? read_resolved(*b) : Result<ResolvedState>(fail("no system bus"));
  if (!state) return {state.error(), Mend::Nothing};
  if (!in_force(*state)) {
    return {"systemd-resolved does not send lookups to the daemon's dnsmasq", Mend::Restart};
  }
  if (auto bypass = coverage_of(*state).bypass; !bypass.empty()) return {bypass, Mend::Nothing};
  for (const auto* file : {&paths().servers_file, &paths().upstreams}) {
    if (!readable_by_others(*file)) {
      return {"dnsmasq cannot read " + *file, Mend::Rebuild};
    }
  }
  return {};
}

std::vector<int> ResolvedEngine::watch() {
  if (!watch_) {
    watch_ =
        std::make_unique<ResolvedWatch>(paths().system_bus, paths().resolved_run_dir + "/netif");
  }
  return {watch_->fd()};
}

std::optional<Coverage> ResolvedEngine::drain_watch() {
  if (!watch_) return std::nullopt;
  watch_->drain();
  // A signal that came while the state was read is read for as well.
  for (int round = 0;; ++round) {
    Bus* bus = watch_->bus();
    if (!bus) return std::nullopt;
    auto state = read_resolved(*bus);
    if (!state) return std::nullopt;
    if (!watch_->drain() || round == 4) return coverage_of(*state);
  }
}

std::vector<std::string> ResolvedEngine::configured_servers(const EnginePaths& paths) {
  // resolved.conf, then its drop-ins in the order of their names, a name in
  // an earlier folder hiding the same name in a later one.
  std::map<std::string, std::string> dropins;
  for (const auto& dir : paths.resolved_conf_dirs) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (const dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > 5 && name.ends_with(".conf")) dropins.emplace(name, dir + "/" + name);
    }
    ::closedir(d);
  }
  std::vector<std::string> files = {paths.resolved_conf};
  for (const auto& [name, path] : dropins) {
    if (path != paths.resolved_dropin) files.push_back(path);
  }
  std::vector<std::string> servers;
  for (const auto& file : files) {
    auto text = read_file(file, Links::Follow, 1 << 20);
    if (!text) continue;
    bool in_resolve = false;
    for_each_line(*text, [&](std::string_view line) {
      line = trim_white_space(line);
      if (line.starts_with('[')) {
        in_resolve = line == "[Resolve]";
        return;
      }
      size_t equals = line.find('=');
      if (!in_resolve || equals == std::string_view::npos ||
          trim_white_space(line.substr(0, equals)) != "DNS") {
        return;
      }
      std::string_view value = trim_white_space(line.substr(equals + 1));
      if (value.empty()) servers.clear();  // an empty DNS= resets the list
      for (size_t at = 0; at < value.size();) {
        size_t end = value.find_first_of(" \t", at);
        if (end == std::string_view::npos) end = value.size();
        if (end > at) {
          if (auto server = server_of(value.substr(at, end - at))) servers.push_back(*server);
        }
        at = end + 1;
      }
    });
  }
  return servers;
}

Coverage ResolvedEngine::coverage_of(const ResolvedState& state) {
  Coverage coverage;
  std::vector<std::string> bypassing;
  std::set<std::string> elsewhere;
  for (const auto& link : state.links) {
    if (!link.dns_scope || link.servers.empty()) continue;
    for (const auto& domain : link.domains) {
      if (domain.name == ".") {
        // Its "~." ties with the drop-in's, and resolved takes whichever
        // answer it gets: every name may go past the blocker.
        if (std::find(bypassing.begin(), bypassing.end(), link.device) == bypassing.end()) {
          bypassing.push_back(link.device);
        }
      } else {
        elsewhere.insert(domain.name);
      }
    }
  }
  if (!bypassing.empty()) {
    std::string devices;
    for (const auto& device : bypassing) devices += (devices.empty() ? "" : ", ") + device;
    coverage.bypass = "blocking is bypassed: a VPN on " + devices +
                      " routes all DNS to its own servers (~.), past the blocker";
  }
  coverage.not_covered.assign(elsewhere.begin(), elsewhere.end());
  return coverage;
}

std::vector<std::string> ResolvedEngine::upstreams_of(const ResolvedState& state,
                                                      const std::vector<std::string>& configured) {
  std::vector<std::string> out;
  auto add = [&](const std::string& server) {
    if (server == kAddress || is_stub(server)) return;
    if (std::find(out.begin(), out.end(), server) == out.end()) out.push_back(server);
  };
  for (const auto& link : state.links) {
    if (!link.dns_scope || !link.default_route) continue;
    bool everything = std::any_of(link.domains.begin(), link.domains.end(),
                                  [](const ResolvedDomain& d) { return d.name == "."; });
    if (everything) continue;  // a full tunnel's servers are its own
    for (const auto& server : link.servers) {
      // A link-local server is reached over its own link alone.
      bool link_local =
          server.size() > 4 && (server.starts_with("fe8") || server.starts_with("fe9") ||
                                server.starts_with("fea") || server.starts_with("feb"));
      add(link_local ? server + "%" + link.device : server);
    }
  }
  for (const auto& server : configured) add(server);
  return out;
}

Coverage ResolvedEngine::follow() {
  Bus* b = bus();
  auto state = b ? read_resolved(*b) : Result<ResolvedState>(fail("no system bus"));
  if (!state) {
    bus_.reset();
    return coverage_;  // resolved away: what it showed last holds until it is back
  }
  std::string text =
      "# Written by ramparo-daemon: the servers its dnsmasq asks for the names it does\n"
      "# not block, those of systemd-resolved's links with the default route and of its\n"
      "# own configuration.\n";
  for (const auto& server : upstreams_of(*state, configured_servers(paths()))) {
    text += "nameserver " + server + "\n";
  }
  // Written whole and renamed into place: dnsmasq sees the new servers at
  // its next look (it watches the file's time).
  if (text != upstreams_text_ || !exists(paths().upstreams)) {
    if (place_file(paths().upstreams, text)) upstreams_text_ = text;
  }
  coverage_ = coverage_of(*state);
  return coverage_;
}

bool ResolvedEngine::undo(const EnginePaths& paths, const EngineTools&,
                          const std::vector<std::string>& removed) {
  bool dropin = std::find(removed.begin(), removed.end(), paths.resolved_dropin) != removed.end();
  ::unlink((paths.resolved_dropin + ".tmp").c_str());
  auto current = read_file(paths.resolved_dropin, Links::OwnedOnly, 1 << 20);
  if (current && *current == dropin_text() && ::unlink(paths.resolved_dropin.c_str()) == 0) {
    dropin = true;
    ::rmdir(parent_dir(paths.resolved_dropin).c_str());
  }
  // resolved first takes its own servers again; only then does the
  // dnsmasq it asked go, so that no lookup finds nobody to ask. A resolved
  // that could not be restarted and still asks it keeps it: every lookup
  // would fail without it.
  auto bus = Bus::open(paths.system_bus);
  bool running = bus && (*bus)->has_owner(kResolvedName);
  if (dropin && running) {
    if (auto restarted = restart_unit(**bus, kResolvedUnit, kRestartLimit); !restarted) {
      std::cerr << "ramparo-daemon: " << restarted.error() << "\n";
    }
  }
  auto pid = dnsmasq_at(paths.own_dnsmasq_pid);
  if (!pid || !is_ours(*pid, paths)) return true;
  if (running) {
    auto state = read_resolved(**bus);
    if (state &&
        std::find(state->servers.begin(), state->servers.end(), kAddress) != state->servers.end()) {
      std::cerr << "ramparo-daemon: systemd-resolved still sends lookups to the daemon's dnsmasq "
                   "(process "
                << *pid << "), which stays until resolved restarts\n";
      return false;
    }
  }
  end_process(*pid);
  return true;
}

}  // namespace ramparo::daemon
