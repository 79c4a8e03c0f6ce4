// The daemon's engines: how the blocklist is put in front of the machine's
// DNS. Which one a machine needs is decided at start (choose_engine), with no
// setting: NetworkManager's dnsmasq plugin (engine_network_manager.*),
// systemd-resolved in front of a dnsmasq of the daemon's own
// (engine_resolved.*), or none. Every engine's dnsmasq reads the same
// servers-file (servers_file.*), into which the worker folds the adds too;
// the browsers' policies (browser_policies.*), the self-check (self_check.*)
// and the record the undo follows (placed_record.*) are the same for all.
//
// An engine object lives in both of the daemon's processes: the privileged
// part uses the privileged calls (placing, restarting, signalling), the
// unprivileged worker the others (the diagnosis, following the machine). Neither hands the other
// more than the fixed requests of privileged.hpp.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"

namespace ramparo::daemon {

// Browsers that find this name use the system's DNS, not their own.
inline constexpr const char* kCanaryName = "use-application-dns.net";

// Every path the engines read or write; all under `root` (empty for the
// system's own), so that tests can use a directory of their own.
struct EnginePaths {
  // Every engine's.
  std::string runtime_dir;   // ours, readable by dnsmasq's user
  std::string servers_file;  // server=/name/name/.../ lines
  std::string resolv_conf;
  std::string nsswitch_conf;
  std::string state_dir;  // survives a crash: the record of what was placed
  std::string record;     //   the record
  // NetworkManager's dnsmasq plugin.
  std::string nm_dropin;       // NetworkManager: use the dnsmasq plugin
  std::string dnsmasq_dropin;  // dnsmasq: our servers-file, the canary
  std::string nm_run_dir;      // exists while NetworkManager runs
  std::string dnsmasq_pid;     // NetworkManager's dnsmasq
  // systemd-resolved.
  std::string resolved_dropin;                  // resolved: all DNS to our dnsmasq
  std::string resolved_conf;                    // resolved's own configuration
  std::vector<std::string> resolved_conf_dirs;  // its drop-ins' folders, the first the weightiest
  std::string resolved_run_dir;                 // resolved's runtime folder
  std::string resolved_varlink;                 //   its socket, there while it runs
  std::string upstreams;                        // our dnsmasq's resolv-file: the servers it asks
  std::string own_dnsmasq_pid;                  // our dnsmasq, as the privileged part started it
  std::string system_bus;                       // D-Bus's system bus
  struct Policy {
    std::string browser;                 // its name, for the log
    std::vector<std::string> installed;  // any of them there: the browser is installed
    std::string top;                     // the folders between it and the file's are made
    std::string file;
    std::string text;
    std::vector<std::string> hidden;  // the administrator's files a policy in `file` would hide
  };
  std::vector<Policy> policies;

  static EnginePaths under(const std::string& root);
};

// The programs the engines run, found through `search_path`.
struct EngineTools {
  std::string nmcli = "nmcli";
  std::string dnsmasq = "dnsmasq";
  std::string search_path;
};

// What may mend blocking that does not work.
enum class Mend {
  Nothing,  // nothing the daemon does (no resolver to work with; dnsmasq busy)
  Place,    // what the engine places, placed again (its resolver started if gone)
  Rebuild,  // the servers-file written again
  Restart,  // the resolver started again: the servers-file is not in force
};

// Why blocking can't work as things stand, and what may mend it.
struct Diagnosis {
  std::string reason;  // empty when nothing shows
  Mend mend = Mend::Nothing;
};

// What the machine's DNS leaves out of the blocker's reach, as the engine
// last followed it.
struct Coverage {
  // Not empty while the blocker is bypassed altogether (a VPN that routes
  // all DNS to its own server): why. Blocking is then not active.
  std::string bypass;
  // The domains whose names go to another server than the blocker (a VPN's
  // routing domains, a network's search domains): those names are not
  // blocked. In order, each once.
  std::vector<std::string> not_covered;
  bool operator==(const Coverage&) const = default;
};

class Engine {
 public:
  explicit Engine(EnginePaths paths) : paths_(std::move(paths)) {}
  virtual ~Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const EnginePaths& paths() const { return paths_; }

  // The status's name of the engine ("network-manager", "systemd-resolved",
  // "none") and the log's.
  virtual const char* name() const = 0;
  virtual std::string description() const = 0;

  // Why the engine can't be used as things stand (its resolver not
  // running, a setting that rules the blocker out); empty when it can.
  // Nothing is placed meanwhile.
  virtual std::string unusable_reason() = 0;

  // --- the privileged part's ------------------------------------------------

  // Makes the runtime folder, root's and readable by dnsmasq, writable by
  // `group` (the worker's own) when given: the worker writes the files,
  // root can still remove them.
  Result<Done> prepare(std::optional<gid_t> group);

  // The capabilities the privileged part keeps once the worker runs.
  virtual std::vector<int> capabilities() const;

  // Places what puts the servers-file in force (the servers-file must
  // exist), each file recorded before it is made, and the browsers'
  // policies; has the resolver take it where it changed or the resolver is
  // not running.
  virtual Result<Done> place() = 0;

  // Starts the resolver again with what is placed.
  virtual Result<Done> restart_resolver() = 0;

  // Tells the engine's dnsmasq to re-read the servers-file (which empties
  // its cache). Not running: nothing to tell, and no error (the check says).
  virtual Result<Done> reread() = 0;

  // What the last place() left to the administrator's policies files, or
  // could not place, a line for each browser.
  const std::vector<std::string>& policy_notes() const { return policy_notes_; }

  // A child of the privileged part ended (SIGCHLD): the engine's own, when
  // it is one (true), is reaped and, where it should run, started again.
  virtual bool child_ended(pid_t pid, int status);

  // --- the worker's ---------------------------------------------------------

  // Why blocking can't work as things stand, from what the files, the
  // processes and the resolver show; with what may mend it.
  virtual Diagnosis diagnose() = 0;

  // Descriptors that become readable when the machine's DNS may have changed
  // (links, their servers and domains, the resolver started again); none
  // when the engine needs no such watch. drain_watch() reads them empty
  // and gives what the machine's DNS leaves out now, read on the watch's
  // own connection (so that a bypass shows at once, whatever the other
  // thread is doing); nothing when it can't be read.
  virtual std::vector<int> watch() { return {}; }
  virtual std::optional<Coverage> drain_watch() { return std::nullopt; }

  // Reads the machine's DNS as it stands and follows it (the servers asked
  // for unlisted names); what it leaves out of the blocker's reach.
  virtual Coverage follow() { return {}; }

 protected:
  // Whether every directory above `path` lets others through and the file
  // lets them read: dnsmasq reads it as its own user.
  static bool readable_by_others(const std::string& path);

  std::vector<std::string> policy_notes_;

 private:
  EnginePaths paths_;
};

// The engine this machine needs, decided from what runs and where
// /etc/resolv.conf leads: systemd-resolved's when it runs and the machine's
// lookups go through it, NetworkManager's when it runs, else none (its
// diagnosis says why).
std::unique_ptr<Engine> choose_engine(const EnginePaths& paths, const EngineTools& tools);

// Removes everything any engine placed, as the record has it and only while
// it is as placed, then has each resolver take its own configuration again
// and ends a dnsmasq of the daemon's own: the daemon's stop, and the undo of
// one that did not end cleanly (the service's stop step). Removes the
// runtime files last.
void remove_everything(const EnginePaths& paths, const EngineTools& tools);

// The dnsmasq whose process id the file at `pid_file` holds, while it runs.
std::optional<pid_t> dnsmasq_at(const std::string& pid_file);

// Whether `path` exists (as anything, a dangling link too), and whether it
// is a directory.
bool exists(const std::string& path);
bool is_directory(const std::string& path);

}  // namespace ramparo::daemon
