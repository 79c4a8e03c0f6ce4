// Enforcement on a machine whose DNS goes through systemd-resolved (Ubuntu,
// Mint, Pop!_OS, Fedora): a dnsmasq of the daemon's own on 127.0.0.77 reads
// the servers-file and asks the machine's servers
// for the rest, and a runtime drop-in of resolved's sends every lookup to it
// (`DNS=127.0.0.77`, `Domains=~.`). resolved's stub and nss-resolve then
// both ask it; resolved keeps its links, and the names under a link's own
// domains still go to that link's servers.
//
// The privileged part places the drop-in and has the service manager
// restart resolved (252 has no reload), and starts and supervises the
// dnsmasq, which runs as the user `dnsmasq` (else `nobody`) with no
// capability but binding port 53. The worker follows resolved's view of the
// links (over D-Bus, with a watch on its link files and the kernel's links)
// and writes the servers dnsmasq asks, a resolv-file it re-reads by itself:
// those of the links with the default route, and resolved's own global
// `DNS=`; it also tells when a link routes all DNS elsewhere (a VPN's `~.`
// ties with the drop-in's and resolved then takes either answer: the
// blocker is bypassed) and which domains go to another server.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine.hpp"
#include "resolved_bus.hpp"

namespace ramparo::daemon {

class ResolvedEngine : public Engine {
 public:
  // Where the dnsmasq of the daemon's own listens: a loopback address of
  // its own, so that it shares port 53 with nobody (resolved's stub has
  // 127.0.0.53 and 127.0.0.54).
  static constexpr const char* kAddress = "127.0.0.77";

  ResolvedEngine(EnginePaths paths, EngineTools tools);
  ~ResolvedEngine() override;

  // Whether resolved runs: its bus name is held, or its socket is there.
  static bool runs(const EnginePaths& paths);
  // Whether /etc/resolv.conf sends the C library's lookups to resolved's
  // stub: a link to its stub-resolv.conf or its static resolv.conf, or a
  // file that names its stub's addresses alone.
  static bool resolv_conf_leads_to_stub(const std::string& resolv_conf);

  const char* name() const override { return "systemd-resolved"; }
  std::string description() const override {
    return "systemd-resolved, in front of the daemon's own dnsmasq";
  }
  std::string unusable_reason() override;

  std::vector<int> capabilities() const override;
  // The dnsmasq started when it does not run, the drop-in, and the
  // browsers' policies; resolved restarted when the drop-in changed or is
  // not in force.
  Result<Done> place() override;
  // The dnsmasq and resolved started again.
  Result<Done> restart_resolver() override;
  Result<Done> reread() override;
  bool child_ended(pid_t pid, int status) override;

  Diagnosis diagnose() override;
  std::vector<int> watch() override;
  std::optional<Coverage> drain_watch() override;
  Coverage follow() override;

  // After remove_everything's undo: resolved restarted when its drop-in
  // went (so that it takes its own servers again), then the daemon's
  // dnsmasq ended, which resolved no longer asks. False when resolved still
  // asks it (it could not be restarted): it is kept, with its files.
  static bool undo(const EnginePaths& paths, const EngineTools& tools,
                   const std::vector<std::string>& removed);

  // The servers resolved's configuration names itself (`DNS=` of
  // resolved.conf and its drop-ins, the daemon's left out), as a
  // resolv-file's addresses; those with another port than 53 are left out.
  static std::vector<std::string> configured_servers(const EnginePaths& paths);
  // What the machine's DNS, as resolved has it, leaves out of the
  // blocker's reach, and the servers the daemon's dnsmasq asks.
  static Coverage coverage_of(const ResolvedState& state);
  static std::vector<std::string> upstreams_of(const ResolvedState& state,
                                               const std::vector<std::string>& configured);

 private:
  // This process's connection to the bus (opened again after a fork, or
  // when it was lost); nothing when the bus can't be reached.
  Bus* bus();
  Result<Done> start_dnsmasq();
  void stop_dnsmasq();
  bool in_force(const ResolvedState& state) const;
  Result<Done> restart_resolved();

  EngineTools tools_;
  std::unique_ptr<Bus> bus_;
  pid_t bus_pid_ = 0;
  std::unique_ptr<ResolvedWatch> watch_;
  // The privileged part's dnsmasq, while it runs.
  pid_t dnsmasq_ = 0;
  std::chrono::steady_clock::time_point dnsmasq_started_{};
  // The worker's: what resolved showed at the last follow().
  Coverage coverage_;
  std::string upstreams_text_;
};

}  // namespace ramparo::daemon
