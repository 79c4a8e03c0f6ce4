// Enforcement through NetworkManager's dnsmasq plugin: the daemon's two
// drop-ins, the servers-file ("server=/name/" for each blocked name, so the
// name and its subdomains are answered NXDOMAIN by dnsmasq itself), a hosts
// directory that makes a single add live at once, the browsers' policies,
// and the check that the blocking really works.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contract.hpp"
#include "result.hpp"

namespace ramparo::daemon {

// The name the self-check looks up; the last line of every servers-file.
inline constexpr const char* kSelfCheckName = "ramparo-self-check.invalid";
// Browsers that find this name use the system's DNS, not their own.
inline constexpr const char* kCanaryName = "use-application-dns.net";

// Every path the engine reads or writes; all under `root` (empty for the
// system's own), so that tests can use a directory of their own.
struct EnginePaths {
  std::string nm_dropin;       // NetworkManager: use the dnsmasq plugin
  std::string dnsmasq_dropin;  // dnsmasq: our servers-file and hosts directory, the canary
  std::string runtime_dir;     // ours, readable by dnsmasq's user
  std::string servers_file;    // server=/name/name/.../ lines
  std::string hosts_dir;       // hostsdir: adds since the last rebuild
  std::string hosts_file;      //   its one file
  std::string nm_run_dir;      // exists while NetworkManager runs
  std::string dnsmasq_pid;     // NetworkManager's dnsmasq
  std::string resolv_conf;
  struct Policy {
    std::string folder;  // written only when this folder exists (the browser is installed)
    std::string file;
    std::string text;
  };
  std::vector<Policy> policies;

  static EnginePaths under(const std::string& root);
};

// What a rebuild found in the list.
struct RebuildCount {
  uint64_t names = 0;             // entries blocked (a hosts line may name several)
  uint64_t skipped = 0;           // entries that name nothing the engine can block
  std::optional<FileState> read;  // the state of the blocklist read (none: missing)
};

// Writes the servers-file for the blocklist at `blocklist`: its names in
// dnsmasq's own order (held for the sort, about their own bytes; the list's
// text is read block by block), aside, then renamed into place, mode 0644.
// A missing blocklist is an empty list.
Result<RebuildCount> write_servers_file(const std::string& blocklist, const EnginePaths& paths);

// Whether the blocking works, and if not, why (a sentence for the log).
struct Verdict {
  bool active = false;
  std::string reason;
  bool interrupted = false;  // given up before the patience ran out: no verdict
  // No answer to the self-check while dnsmasq runs: as it is while it
  // re-reads a long servers-file (it answers nothing meanwhile).
  bool busy = false;
};

class Engine {
 public:
  Engine(EnginePaths paths, std::string nmcli, std::string search_path)
      : paths_(std::move(paths)), nmcli_(std::move(nmcli)), search_path_(std::move(search_path)) {}

  const EnginePaths& paths() const { return paths_; }

  // Why the engine can't be used here (no NetworkManager, DNS through
  // systemd-resolved's stub); empty when it can.
  std::string unusable_reason() const;

  // Makes the runtime folder and the hosts directory, readable by dnsmasq.
  Result<Done> prepare();

  // Places the drop-ins and the browsers' policies (the servers-file must
  // exist) and has NetworkManager reload its DNS when a drop-in changed.
  Result<Done> place();

  // Makes `name` live at once through the hosts directory, the exact name
  // only, until the next rebuild folds it in.
  Result<Done> add_live(const std::string& name);

  // After a new servers-file: the hosts directory emptied (its names are in
  // the servers-file now) and dnsmasq told to re-read both.
  Result<Done> reload_dnsmasq();

  // Checks that blocking works: dnsmasq running, the servers-file readable
  // by it, and the self-check name refused through the system's resolver
  // (tried for up to `patience` while dnsmasq may still be re-reading,
  // unless `give_up` turns true first: then it is interrupted).
  Verdict verify(std::chrono::milliseconds patience, const std::atomic<bool>& give_up) const;

  // Removes every file the engine placed and has NetworkManager reload its
  // DNS when a drop-in was removed. Also for a daemon that did not end
  // cleanly, from the service's stop step.
  void remove_all();

 private:
  bool dnsmasq_running(int* pid = nullptr) const;
  Result<Done> reload_network_manager();

  EnginePaths paths_;
  std::string nmcli_;
  std::string search_path_;
};

}  // namespace ramparo::daemon
