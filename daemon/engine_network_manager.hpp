// Enforcement through NetworkManager's dnsmasq plugin, on a machine whose
// NetworkManager writes /etc/resolv.conf itself (Debian's and Arch's
// desktops): two drop-ins have NetworkManager run its dnsmasq with the
// servers-file, and /etc/resolv.conf then names that
// dnsmasq, which keeps asking NetworkManager's servers for the rest.
// Placing and removing the drop-ins, NetworkManager's reload and signalling
// its dnsmasq are the privileged part's; the quick look at why blocking
// fails is the worker's.
#pragma once

#include <string>
#include <vector>

#include "engine.hpp"

namespace ramparo::daemon {

class NetworkManagerEngine : public Engine {
 public:
  NetworkManagerEngine(EnginePaths paths, EngineTools tools)
      : Engine(std::move(paths)), tools_(std::move(tools)) {}

  // Whether NetworkManager runs.
  static bool runs(const EnginePaths& paths);

  const char* name() const override { return "network-manager"; }
  std::string description() const override { return "NetworkManager's dnsmasq plugin"; }
  std::string unusable_reason() override;

  // The drop-ins and the browsers' policies; NetworkManager reloads its DNS
  // when a drop-in changed or its dnsmasq is not running.
  Result<Done> place() override;
  // NetworkManager reloads its DNS, whatever the drop-ins.
  Result<Done> restart_resolver() override;
  Result<Done> reread() override;

  // A drop-in missing, no dnsmasq, a servers-file dnsmasq can't read.
  Diagnosis diagnose() override;

  // After remove_everything's undo: the drop-ins bear the daemon's name, and
  // left by a run that kept no record they go too while they hold what the
  // daemon writes; NetworkManager reloads its DNS when one of them went.
  static void undo(const EnginePaths& paths, const EngineTools& tools,
                   const std::vector<std::string>& removed);

 private:
  static Result<Done> reload(const EngineTools& tools);
  static std::string dnsmasq_dropin_text(const EnginePaths& paths);

  EngineTools tools_;
};

}  // namespace ramparo::daemon
