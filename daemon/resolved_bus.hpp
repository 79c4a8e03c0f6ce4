// systemd-resolved and systemd over D-Bus (sd-bus): resolved's view of the
// links (their DNS servers, domains, default route), its global settings,
// a restart of its unit by the service manager, and the watch that tells
// when that view may have changed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "files.hpp"
#include "result.hpp"

struct sd_bus;
struct sd_bus_slot;

namespace ramparo::daemon {

inline constexpr const char* kResolvedName = "org.freedesktop.resolve1";
inline constexpr const char* kResolvedUnit = "systemd-resolved.service";

// A connection to the system bus at the socket `path`, for the process and
// the thread that opened it (a connection never crosses a fork).
class Bus {
 public:
  static Result<std::unique_ptr<Bus>> open(const std::string& path);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  sd_bus* get() const { return bus_; }
  // Whether `name` has an owner on the bus now.
  bool has_owner(const char* name);

 private:
  explicit Bus(sd_bus* bus) : bus_(bus) {}
  sd_bus* bus_;
};

// A domain of resolved's: its name and whether it only routes (written
// "~name" in resolved's configuration) or is searched as well.
struct ResolvedDomain {
  std::string name;  // "." for the root, which every name is under
  bool routing_only = false;
  bool operator==(const ResolvedDomain&) const = default;
};

struct ResolvedLink {
  int ifindex = 0;
  std::string device;
  std::vector<std::string> servers;  // addresses as text
  std::vector<ResolvedDomain> domains;
  bool default_route = false;
  bool dns_scope = false;  // resolved sends DNS lookups over it (the link is up and addressed)
};

struct ResolvedState {
  // Every server resolved knows, global and the links' together (252 gives
  // each a link index that can't be trusted).
  std::vector<std::string> servers;
  std::vector<ResolvedDomain> global_domains;
  std::vector<ResolvedLink> links;  // those with a server or a domain
};

// resolved's view as it stands: its settings and every link of the
// machine's that it has a server or a domain for.
Result<ResolvedState> read_resolved(Bus& bus);
// One of resolved's settings of text (its Manager's property `name`).
Result<std::string> resolved_setting(Bus& bus, const char* name);

// Has the service manager restart `unit` and waits, at most `limit`, until
// its job is done.
Result<Done> restart_unit(Bus& bus, const std::string& unit, std::chrono::milliseconds limit);

// What tells that resolved's view may have changed: its properties'
// signals and its name changing hands on the system bus at `bus_path` (a
// connection of the watch's own, opened again when it is lost), resolved's
// files of its links under `netif_dir` rewritten, and the kernel's links
// and addresses changing. One descriptor, readable when any of them is;
// drain() reads them all empty.
class ResolvedWatch {
 public:
  ResolvedWatch(const std::string& bus_path, const std::string& netif_dir);
  ~ResolvedWatch();
  int fd() const { return epoll_.get(); }
  // True when the bus had a message (calls made on its connection meanwhile
  // leave the signals that came with them queued, with nothing to read).
  bool drain();
  // Its connection, for calls of the watching thread's own; none while the
  // bus can't be reached.
  Bus* bus() const { return bus_.get(); }

 private:
  void connect();
  void drop_bus();
  void watch_netif();

  std::string bus_path_;
  std::unique_ptr<Bus> bus_;
  int bus_fd_ = -1;
  sd_bus_slot* slots_[2] = {nullptr, nullptr};
  std::string netif_dir_;
  Fd epoll_;
  Fd inotify_;
  int netif_watch_ = -1, above_watch_ = -1;
  Fd netlink_;
};

}  // namespace ramparo::daemon
