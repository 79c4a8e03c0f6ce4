// Enforcement through NetworkManager's dnsmasq plugin: the daemon's two
// drop-ins, the servers-file ("server=/name/" for each blocked name, so the
// name and its subdomains are answered NXDOMAIN by dnsmasq itself), a hosts
// directory that makes a single add live at once, and the browsers'
// policies. What only root may do (placing and removing the drop-ins and
// policies, NetworkManager's reload, signalling its dnsmasq) is apart from
// what the unprivileged worker does (the servers-file, the hosts directory,
// the quick look at why blocking fails).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract.hpp"
#include "placed_record.hpp"
#include "result.hpp"

namespace ramparo::daemon {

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
  std::string state_dir;  // survives a crash: the record of what was placed
  struct Policy {
    std::string folder;  // written only when this folder exists (the browser is installed)
    std::string file;
    std::string text;
  };
  std::vector<Policy> policies;

  static EnginePaths under(const std::string& root);
};

// The names of a blocklist, each kept once however often it is listed (its
// case and a final dot make no other name), held for the servers-file's sort
// about their own bytes.
class ListNames {
 public:
  ListNames();
  ~ListNames();
  ListNames(ListNames&&) noexcept;
  ListNames& operator=(ListNames&&) noexcept;

  void add(std::string_view name);
  uint64_t entries = 0;           // entries that name something (a hosts line may name several)
  uint64_t skipped = 0;           // entries that name nothing the engine can block
  uint64_t overlong = 0;          // lines too long to be an entry, dropped unread
  std::optional<FileState> read;  // the state of the blocklist read (none: missing)

 private:
  friend Result<uint64_t> write_servers_file(ListNames&, const EnginePaths&, std::string_view);
  class Store;
  std::unique_ptr<Store> store_;
};

// Reads the blocklist's names, block by block, under the panel's directory
// lock (shared), opened by open_list's rule. A missing blocklist is empty.
Result<ListNames> read_list_names(const std::string& blocklist, const ListRule& rule);

// Writes the servers-file: the names in dnsmasq's own order, each once, then
// `last_line` (the self-check's route, so that its answer shows that dnsmasq
// read the whole file), aside, then renamed into place, mode 0644. The names
// are given up as they are written. The number of distinct names.
Result<uint64_t> write_servers_file(ListNames& names, const EnginePaths& paths,
                                    std::string_view last_line);

// What may mend blocking that does not work.
enum class Mend {
  Nothing,  // nothing the daemon does (no NetworkManager; dnsmasq busy)
  Place,    // the drop-ins placed again (NetworkManager reloads if dnsmasq is gone)
  Rebuild,  // the servers-file written again
  Restart,  // NetworkManager's DNS reloaded: the servers-file is not in force
};

// Why blocking can't work as things stand, and what may mend it.
struct Diagnosis {
  std::string reason;  // empty when nothing shows
  Mend mend = Mend::Nothing;
};

// NetworkManager's dnsmasq: the engine of a machine whose NetworkManager
// manages DNS.
class Engine {
 public:
  Engine(EnginePaths paths, std::string nmcli, std::string search_path)
      : paths_(std::move(paths)), nmcli_(std::move(nmcli)), search_path_(std::move(search_path)) {}

  const EnginePaths& paths() const { return paths_; }

  // Why the engine can't be used here (no NetworkManager, DNS through
  // systemd-resolved's stub); empty when it can.
  std::string unusable_reason() const;

  // --- the privileged part's ------------------------------------------------

  // Makes the runtime folder and the hosts directory, root's and readable by
  // dnsmasq, writable by `group` (the worker's own) when given: the worker
  // writes the files, root can still remove them.
  Result<Done> prepare(std::optional<gid_t> group);

  // Places the drop-ins and the browsers' policies (the servers-file must
  // exist), each recorded before it is made, and has NetworkManager reload
  // its DNS when a drop-in changed or its dnsmasq is not running.
  Result<Done> place();

  // Has NetworkManager restart its dnsmasq with the drop-ins as they are.
  Result<Done> restart_resolver();

  // Tells NetworkManager's dnsmasq to re-read the servers-file and the hosts
  // directory. Not running: nothing to tell, and no error (the check says).
  Result<Done> reread();

  // Removes what the engine placed, as the record has it and only while it
  // is as placed, and has NetworkManager reload its DNS when a drop-in was
  // removed. Also for a daemon that did not end cleanly, from the service's
  // stop step.
  void remove_all();

  // --- the worker's ---------------------------------------------------------

  // Makes `name` live at once through the hosts directory, the exact name
  // only, until the next rebuild folds it in.
  Result<Done> add_live(const std::string& name);

  // The hosts directory's file holding `names` alone, written whole (after a
  // rebuild: the adds its read did not see).
  Result<Done> set_live(const std::vector<std::string>& names);

  // Why blocking can't work as things stand, from what the files and the
  // processes show (a drop-in missing, no dnsmasq, a servers-file dnsmasq
  // can't read).
  Diagnosis diagnose() const;

  bool dnsmasq_running(int* pid = nullptr) const;

 private:
  Result<Done> reload_network_manager();
  std::string dnsmasq_dropin_text() const;

  EnginePaths paths_;
  std::string nmcli_;
  std::string search_path_;
};

}  // namespace ramparo::daemon
