/*
 * Chooses the engine that puts the blocker in front of the machine's DNS, and holds what the
 * engines share: their paths, the runtime directory's preparation and checks on files and
 * processes. choose_engine() looks at where /etc/resolv.conf leads, at which resolver runs and at
 * nsswitch.conf; where none can work it returns an engine that places nothing and carries the
 * reason. remove_everything() goes the other way and takes back what was placed, for both kinds of
 * engine, whichever would be chosen now.
 */
#include "engine.hpp"

#include <fcntl.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "browser_policies.hpp"
#include "contract.hpp"
#include "engine_network_manager.hpp"
#include "engine_resolved.hpp"
#include "files.hpp"
#include "placed_record.hpp"
#include "resolved_bus.hpp"
#include "text.hpp"

namespace ramparo::daemon {

namespace {

// A machine whose DNS no engine can be put in front of: nothing is placed,
// and the diagnosis says why.
class NoEngine : public Engine {
 public:
  // `reason` is the whole behaviour of this engine: place() fails with it, and the diagnosis
  // repeats it with nothing to mend.
  NoEngine(EnginePaths paths, std::string reason)
      : Engine(std::move(paths)), reason_(std::move(reason)) {}
  const char* name() const override { return "none"; }
  std::string description() const override { return "no engine: " + reason_; }
  std::string unusable_reason() override { return reason_; }
  Result<Done> place() override { return fail(reason_); }
  // Succeeds, as does reread(): with nothing placed there is nothing to restart or read again.
  Result<Done> restart_resolver() override { return Done{}; }
  Result<Done> reread() override { return Done{}; }
  Diagnosis diagnose() override { return {reason_, Mend::Nothing}; }

 private:
  std::string reason_;
};

// Whether the hosts line of nsswitch.conf names nss-resolve.
bool names_nss_resolve(const std::string& nsswitch) {
  auto text = read_file(nsswitch, Links::Follow, 1 << 20);
  if (!text) return false;
  bool found = false;
  for_each_line(*text, [&](std::string_view line) {
    line = trim_white_space(line);
    if (!line.starts_with("hosts:")) return;
    line.remove_prefix(6);
    // Whole words are compared. In "hosts: files resolve dns" what follows the colon starts with a
    // space, which gives an empty word, then come "files" and "resolve", which matches; a longer
    // word that merely contains it does not.
    for (size_t at = 0; at < line.size();) {
      size_t end = line.find_first_of(" \t", at);
      if (end == std::string_view::npos) end = line.size();
      if (line.substr(at, end - at) == "resolve") found = true;
      at = end + 1;
    }
  });
  return found;
}

}  // namespace

// The process id in `pid_file`, provided a dnsmasq runs under it now. A pid file can outlive its
// process and the number pass to another program, so the name in /proc is checked before the
// caller gets a pid to act on.
std::optional<pid_t> dnsmasq_at(const std::string& pid_file) {
  auto text = read_file(pid_file, Links::Follow, 64);
  if (!text) return std::nullopt;
  int pid = std::atoi(text->c_str());
  // atoi gives 0 for text that is no number. Zero and negative numbers must not get out: kill()
  // takes them for groups of processes.
  if (pid <= 0) return std::nullopt;
  // Not read_file: /proc's files show a size of 0.
  Fd comm(::open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC));
  // Zeroed, and read one byte short, so that the name is always terminated. Fewer than 7 bytes, or
  // a failed read (-1), can't be "dnsmasq".
  char name[16] = {};
  if (!comm || ::read(comm.get(), name, sizeof name - 1) < 7 ||
      std::strncmp(name, "dnsmasq", 7) != 0) {
    return std::nullopt;
  }
  return pid;
}

// lstat: a symbolic link counts as existing even when it leads nowhere.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Follows links, unlike exists(): a link to a directory is taken as one.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// With an empty `root` these are the system's own paths; another root moves the whole set below
// it. Some are built from fields set just before (runtime_dir, state_dir, resolved_run_dir), so
// those assignments must stay first.
EnginePaths EnginePaths::under(const std::string& root) {
  EnginePaths p;
  p.runtime_dir = root + "/run/ramparo";
  p.servers_file = p.runtime_dir + "/servers.conf";
  p.resolv_conf = root + "/etc/resolv.conf";
  p.nsswitch_conf = root + "/etc/nsswitch.conf";
  p.state_dir = root + "/var/lib/ramparo";
  // Under /var/lib and not /run, which starts empty at each boot: the drop-ins in /etc outlast a
  // reboot, and so must the record.
  p.record = p.state_dir + "/placed";
  p.nm_dropin = root + "/etc/NetworkManager/conf.d/ramparo.conf";
  p.dnsmasq_dropin = root + "/etc/NetworkManager/dnsmasq.d/ramparo.conf";
  p.nm_run_dir = root + "/run/NetworkManager";
  p.dnsmasq_pid = root + "/run/NetworkManager/dnsmasq.pid";
  p.resolved_dropin = root + "/run/systemd/resolved.conf.d/ramparo.conf";
  p.resolved_conf = root + "/etc/systemd/resolved.conf";
  p.resolved_conf_dirs = {
      root + "/etc/systemd/resolved.conf.d", root + "/run/systemd/resolved.conf.d",
      root + "/usr/local/lib/systemd/resolved.conf.d", root + "/usr/lib/systemd/resolved.conf.d"};
  p.resolved_run_dir = root + "/run/systemd/resolve";
  p.resolved_varlink = p.resolved_run_dir + "/io.systemd.Resolve";
  p.upstreams = p.runtime_dir + "/upstreams.conf";
  p.own_dnsmasq_pid = p.runtime_dir + "/dnsmasq.pid";
  p.system_bus = root + "/run/dbus/system_bus_socket";
  p.policies = browser_policies(root);
  return p;
}

// Makes the runtime directory, or takes over the one that is there, and sets its owner and mode
// anew, so it can be called at each start. With a group its members may create and replace files
// in it (0775); without one only the owner may (0755).
Result<Done> Engine::prepare(std::optional<gid_t> group) {
  const std::string& dir = paths_.runtime_dir;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail(dir + ": " + io_error_text(errno));
  }
  struct stat st {};
  // mkdir's EEXIST doesn't say what exists. lstat doesn't follow links, so a symbolic link is
  // refused here too, even one to a directory.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(dir + ": " + io_error_text(ENOTDIR));
  }
  // The group is changed before the mode: the other way round, the directory's former group could
  // write to it for a moment.
  if (group && ::chown(dir.c_str(), 0, *group) != 0) {
    return fail(dir + ": " + io_error_text(errno));
  }
  // mkdir's mode is cut by the umask, and an existing directory keeps its old one; chmod sets it
  // exactly.
  if (::chmod(dir.c_str(), group ? 0775 : 0755) != 0) {
    return fail(dir + ": " + io_error_text(errno));
  }
  return Done{};
}

// CAP_KILL permits signals to processes of other users.
std::vector<int> Engine::capabilities() const { return {CAP_KILL}; }

bool Engine::child_ended(pid_t, int) { return false; }

// Whether a process that is neither owner nor in the group can open the file, by the mode bits:
// read on the file, search on each directory above it. For /run/ramparo/servers.conf that is o+r
// on the file and o+x on /run/ramparo and /run; the root directory is not checked.
bool Engine::readable_by_others(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !(st.st_mode & S_IROTH)) return false;
  for (std::string dir = parent_dir(path); !dir.empty() && dir != "/"; dir = parent_dir(dir)) {
    if (::stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    // Ends the loop at a path that is its own parent.
    if (dir == parent_dir(dir)) break;
  }
  return true;
}

// The order of the tests is the rule: a resolv.conf that leads to the stub settles the matter
// either way, and NetworkManager is considered only after it.
std::unique_ptr<Engine> choose_engine(const EnginePaths& paths, const EngineTools& tools) {
  // /etc/resolv.conf is read first: where it leads to resolved's stub, a
  // NetworkManager in front of resolved (Ubuntu's) hands resolved its
  // links, and its dnsmasq plugin would change nothing the machine asks.
  bool resolved_runs = ResolvedEngine::runs(paths);
  bool stub = ResolvedEngine::resolv_conf_leads_to_stub(paths.resolv_conf);
  if (stub && resolved_runs) return std::make_unique<ResolvedEngine>(paths, tools);
  if (stub) {
    return std::make_unique<NoEngine>(paths,
                                      "/etc/resolv.conf leads to systemd-resolved's stub resolver, "
                                      "but systemd-resolved is not running");
  }
  // Programs would be split between two ways of asking: those using the C library go to resolved,
  // those reading resolv.conf themselves to another server. One engine would cover only part of
  // them, so none is chosen.
  if (resolved_runs && names_nss_resolve(paths.nsswitch_conf)) {
    return std::make_unique<NoEngine>(
        paths,
        "the C library asks systemd-resolved (nss-resolve), but /etc/resolv.conf does not lead "
        "to its stub resolver: programs that read /etc/resolv.conf would go past the blocker");
  }
  if (NetworkManagerEngine::runs(paths)) {
    return std::make_unique<NetworkManagerEngine>(paths, tools);
  }
  return std::make_unique<NoEngine>(paths,
                                    "NetworkManager is not running, nor is systemd-resolved");
}

// The record is undone first, and both engines' undo then work from what that removed. Failures to
// delete are passed over, so files already gone don't stop it.
void remove_everything(const EnginePaths& paths, const EngineTools& tools) {
  PlacedRecord record(paths.record);
  auto removed = record.undo();
  NetworkManagerEngine::undo(paths, tools, removed);
  if (!ResolvedEngine::undo(paths, tools, removed)) return;  // its dnsmasq still needed
  // The ".tmp" beside each file goes too: one left behind would keep the directory from being
  // removed, since rmdir takes only an empty one. For the same reason a directory holding other
  // files stays.
  for (const auto* file : {&paths.servers_file, &paths.upstreams, &paths.own_dnsmasq_pid}) {
    ::unlink((*file + ".tmp").c_str());
    ::unlink(file->c_str());
  }
  ::rmdir(paths.runtime_dir.c_str());
}

}  // namespace ramparo::daemon
