/*
 * Reads systemd-resolved's DNS state over sd-bus, restarts a unit and waits for its job, and
 * gathers the signs of a change in that state behind one epoll descriptor. read_resolved() asks
 * for the global properties first, then for those of each kernel link, and hands the replies to
 * helpers that walk a message strictly in order. restart_unit() processes the caller's connection
 * itself until the job's signal comes or time is up. ResolvedWatch holds a connection of its own;
 * drain() has to run after a wake-up, since it empties the sources, reopens a lost connection and
 * renews the folder watch.
 */
#include "resolved_bus.hpp"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ramparo::daemon {

namespace {

constexpr const char* kResolvedPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
constexpr const char* kLink = "org.freedesktop.resolve1.Link";
constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kSystemdPath = "/org/freedesktop/systemd1";
constexpr const char* kSystemdManager = "org.freedesktop.systemd1.Manager";
// resolved answers its properties in a millisecond; one that hangs is not
// waited for long.
constexpr uint64_t kCallTimeoutUs = 5'000'000;
// In resolved's ScopesMask: a DNS scope.
constexpr uint64_t kDnsScope = 1;

// sd-bus's owned pointers, released when they go.
struct Message {
  // Null until a call stores a reply here, which this object then owns; the unref accepts null, so
  // failed calls need no care. Strings and arrays read from the message point into it and must be
  // copied before it goes.
  sd_bus_message* m = nullptr;
  ~Message() { sd_bus_message_unref(m); }
};
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
  // `r` is the negative errno sd-bus returned, used when the error carries no message: -ETIMEDOUT
  // gives the system's text for ETIMEDOUT.
  std::string text(int r) const {
    return e.message ? std::string(e.message) : std::string(std::strerror(-r));
  }
};

std::string address_text(int family, const void* data, size_t size) {
  char text[INET6_ADDRSTRLEN] = "";
  if ((family == AF_INET && size == 4) || (family == AF_INET6 && size == 16)) {
    ::inet_ntop(family, data, text, sizeof text);
  }
  return text;
}

// Reads a property of resolved's into `reply`, entered up to its value.
int get_property(Bus& bus, const std::string& path, const char* interface, const char* name,
                 const char* type, Message& reply, BusError& error) {
  return sd_bus_get_property(bus.get(), kResolvedName, path.c_str(), interface, name, &error.e,
                             &reply.m, type);
}

// a(iay) or a(iiay): the servers as text; `with_link` for the Manager's.
int read_servers(sd_bus_message* m, bool with_link, std::vector<std::string>& out) {
  const char* inner = with_link ? "iiay" : "iay";
  int r = sd_bus_message_enter_container(m, 'a', with_link ? "(iiay)" : "(iay)");
  if (r < 0) return r;
  // Entering gives 0 at the array's end and a negative number on an error, so r tells the two
  // apart after the loop. A struct can be left only once its fields are read, which is why the
  // Manager's link index is read although nothing uses it.
  while ((r = sd_bus_message_enter_container(m, 'r', inner)) > 0) {
    int32_t ifindex = 0, family = 0;
    if (with_link && (r = sd_bus_message_read(m, "i", &ifindex)) < 0) return r;
    if ((r = sd_bus_message_read(m, "i", &family)) < 0) return r;
    const void* data = nullptr;
    size_t size = 0;
    if ((r = sd_bus_message_read_array(m, 'y', &data, &size)) < 0) return r;
    if (auto text = address_text(family, data, size); !text.empty()) out.push_back(text);
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// a(sb) of a link, or the Manager's a(isb) of which only index 0 (global) is kept.
int read_domains(sd_bus_message* m, bool with_link, std::vector<ResolvedDomain>& out) {
  int r = sd_bus_message_enter_container(m, 'a', with_link ? "(isb)" : "(sb)");
  if (r < 0) return r;
  for (;;) {
    // Stays 0 for a link's own list, whose entries carry no index, so the test below keeps them.
    // An entry (2, "lan", false) of the Manager's list is dropped: read_link() gets link 2's
    // domains from the link itself.
    int32_t ifindex = 0;
    const char* name = nullptr;
    int routing_only = 0;
    r = with_link ? sd_bus_message_read(m, "(isb)", &ifindex, &name, &routing_only)
                  : sd_bus_message_read(m, "(sb)", &name, &routing_only);
    if (r <= 0) break;
    if (ifindex == 0 && name) out.push_back({name, routing_only != 0});
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// A link's GetAll answer (a{sv}): the properties the engine reads.
int read_link(sd_bus_message* m, ResolvedLink& link) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  // Each entry has to be consumed whole before its container can be left, hence the skip for other
  // properties. A property absent from the answer leaves its field of `link` at the default.
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    std::string_view name = key;
    if (name == "DNS") {
      if ((r = sd_bus_message_enter_container(m, 'v', "a(iay)")) < 0) return r;
      if ((r = read_servers(m, false, link.servers)) < 0) return r;
      r = sd_bus_message_exit_container(m);
    } else if (name == "Domains") {
      if ((r = sd_bus_message_enter_container(m, 'v', "a(sb)")) < 0) return r;
      if ((r = read_domains(m, false, link.domains)) < 0) return r;
      r = sd_bus_message_exit_container(m);
    } else if (name == "DefaultRoute") {
      int value = 0;
      r = sd_bus_message_read(m, "v", "b", &value);
      link.default_route = value != 0;
    } else if (name == "ScopesMask") {
      uint64_t scopes = 0;
      r = sd_bus_message_read(m, "v", "t", &scopes);
      // The mask is a set of bits: 3 includes the DNS scope, 2 does not.
      link.dns_scope = (scopes & kDnsScope) != 0;
    } else {
      r = sd_bus_message_skip(m, "v");
    }
    // Catches the errors that the branches above only left in r, before the entry is left half
    // read.
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

}  // namespace

// After a failing step the r >= 0 tests skip the later ones, so the first error is the one
// reported. `bus` is still null if sd_bus_new() itself failed, which the unref accepts.
Result<std::unique_ptr<Bus>> Bus::open(const std::string& path) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, ("unix:path=" + path).c_str());
  // Has the connection introduce itself to the bus daemon (Hello) and get a name there, without
  // which calls to services on the bus would not be routed.
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_set_method_call_timeout(bus, kCallTimeoutUs);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    sd_bus_unref(bus);
    return fail("cannot reach the system bus at " + path + ": " + std::strerror(-r));
  }
  return std::unique_ptr<Bus>(new Bus(bus));
}

Bus::~Bus() { sd_bus_flush_close_unref(bus_); }

// A failed call also gives false, so false does not prove that the name is free.
bool Bus::has_owner(const char* name) {
  BusError error;
  Message reply;
  int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "NameHasOwner", &error.e, &reply.m, "s", name);
  int owned = 0;
  return r >= 0 && sd_bus_message_read(reply.m, "b", &owned) >= 0 && owned;
}

// Fails as a whole if a global property can't be read, but leaves out a link that can't, since
// links come and go between the calls.
Result<ResolvedState> read_resolved(Bus& bus) {
  ResolvedState state;
  {
    BusError error;
    Message reply;
    int r = get_property(bus, kResolvedPath, kManager, "DNS", "a(iiay)", reply, error);
    if (r >= 0) r = read_servers(reply.m, true, state.servers);
    if (r < 0) return fail("cannot read systemd-resolved's servers: " + error.text(r));
  }
  {
    BusError error;
    Message reply;
    int r = get_property(bus, kResolvedPath, kManager, "Domains", "a(isb)", reply, error);
    if (r >= 0) r = read_domains(reply.m, true, state.global_domains);
    if (r < 0) return fail("cannot read systemd-resolved's domains: " + error.text(r));
  }
  struct if_nameindex* names = ::if_nameindex();
  // The kernel's array ends with an entry of index 0. The device name is copied into `link`, so
  // the array can be released after the loop.
  for (struct if_nameindex* i = names; i && i->if_index != 0; ++i) {
    ResolvedLink link;
    link.ifindex = static_cast<int>(i->if_index);
    link.device = i->if_name;
    std::string path;
    {
      BusError error;
      Message reply;
      const char* object = nullptr;
      if (sd_bus_call_method(bus.get(), kResolvedName, kResolvedPath, kManager, "GetLink", &error.e,
                             &reply.m, "i", link.ifindex) < 0 ||
          sd_bus_message_read(reply.m, "o", &object) < 0) {
        continue;  // not a link of resolved's (gone meanwhile)
      }
      // Copied here because `object` points into `reply`, which goes with this block.
      path = object;
    }
    // All of the link's properties in one call; failing, the link went
    // meanwhile.
    BusError error;
    Message all;
    if (sd_bus_call_method(bus.get(), kResolvedName, path.c_str(),
                           "org.freedesktop.DBus.Properties", "GetAll", &error.e, &all.m, "s",
                           kLink) < 0 ||
        read_link(all.m, link) < 0) {
      continue;
    }
    if (link.servers.empty() && link.domains.empty()) continue;
    state.links.push_back(std::move(link));
  }
  if (names) ::if_freenameindex(names);
  return state;
}

Result<std::string> resolved_setting(Bus& bus, const char* name) {
  BusError error;
  char* value = nullptr;
  int r = sd_bus_get_property_string(bus.get(), kResolvedName, kResolvedPath, kManager, name,
                                     &error.e, &value);
  if (r < 0)
    return fail("cannot read systemd-resolved's " + std::string(name) + ": " + error.text(r));
  // sd-bus allocated the string for the caller, so it is copied and then freed.
  std::string text = value;
  ::free(value);
  return text;
}

// The order matters: the signal is matched before the restart is asked for, so a job that ends at
// once is not missed. A signal arriving during the RestartUnit call is queued and reaches the
// callback from sd_bus_process() below, when wait.job is already set.
Result<Done> restart_unit(Bus& bus, const std::string& unit, std::chrono::milliseconds limit) {
  struct Wait {
    std::string job;
    std::string result;
  } wait;
  sd_bus_slot* slot = nullptr;
  auto on_job_removed = [](sd_bus_message* m, void* data, sd_bus_error*) -> int {
    auto* w = static_cast<Wait*>(data);
    uint32_t id = 0;
    const char *job = nullptr, *name = nullptr, *result = nullptr;
    // Jobs of other units end with the same signal, so the job's object path decides whether this
    // one is ours.
    if (sd_bus_message_read(m, "uoss", &id, &job, &name, &result) >= 0 && job && w->job == job) {
      w->result = result ? result : "";
    }
    return 0;
  };
  int r = sd_bus_match_signal(bus.get(), &slot, kSystemd, kSystemdPath, kSystemdManager,
                              "JobRemoved", on_job_removed, &wait);
  if (r < 0) return fail("cannot watch systemd's jobs: " + std::string(std::strerror(-r)));
  // The service manager sends its jobs' signals to subscribers only.
  {
    BusError error;
    // The result is not looked at: should this fail, the loop below still ends at the deadline.
    sd_bus_call_method(bus.get(), kSystemd, kSystemdPath, kSystemdManager, "Subscribe", &error.e,
                       nullptr, "");
  }
  Result<Done> outcome = Done{};
  {
    BusError error;
    Message reply;
    const char* job = nullptr;
    r = sd_bus_call_method(bus.get(), kSystemd, kSystemdPath, kSystemdManager, "RestartUnit",
                           &error.e, &reply.m, "ss", unit.c_str(), "replace");
    if (r >= 0) r = sd_bus_message_read(reply.m, "o", &job);
    if (r < 0) {
      outcome = fail("cannot restart " + unit + ": " + error.text(r));
    } else {
      wait.job = job;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (outcome && wait.result.empty()) {
    // A positive result means that a message was handled and more may be queued, so the loop
    // checks the result and processes again; it sleeps only on 0.
    r = sd_bus_process(bus.get(), nullptr);
    if (r < 0) {
      outcome = fail("lost the system bus restarting " + unit);
      break;
    }
    if (r > 0) continue;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome =
          fail(unit + " did not restart within " + std::to_string(limit.count() / 1000) + " s");
      break;
    }
    // May return early, on unrelated traffic for instance; the next round works out the time left
    // anew.
    sd_bus_wait(bus.get(), static_cast<uint64_t>(left.count()));
  }
  // The callback holds the address of the local `wait`, so it has to be removed before this
  // function returns.
  sd_bus_slot_unref(slot);
  if (outcome && wait.result != "done") {
    outcome = fail("restarting " + unit + " ended with \"" + wait.result + "\"");
  }
  return outcome;
}

ResolvedWatch::ResolvedWatch(const std::string& bus_path, const std::string& netif_dir)
    : bus_path_(bus_path),
      netif_dir_(netif_dir),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)),
      netlink_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE)) {
  connect();
  // resolved signals nothing when only a link's domains or default route
  // change, or when a link goes: its file of the link is rewritten, and
  // the kernel tells of the link.
  above_watch_ = ::inotify_add_watch(inotify_.get(), parent_dir(netif_dir_).c_str(),
                                     IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
  // The folder may not exist yet; the watch on its parent then tells drain() to try again.
  watch_netif();
  if (netlink_) {
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(netlink_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      netlink_.reset();
    }
  }
  for (const Fd* fd : {&inotify_, &netlink_}) {
    if (!*fd) continue;
    epoll_event e{};
    e.events = EPOLLIN;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd->get(), &e);
  }
}

// Done here while epoll_ is still open, and because slots_ are bare pointers that no member
// destructor would release.
ResolvedWatch::~ResolvedWatch() { drop_bus(); }

// On failure bus_ stays empty and the next drain() tries again. Call it only with no connection
// held, or the old slots would be overwritten.
void ResolvedWatch::connect() {
  auto bus = Bus::open(bus_path_);
  if (!bus) return;
  bus_ = std::move(*bus);
  // Nothing to do on a signal but wake the watcher: the state is read
  // afresh, whatever changed.
  auto wake = [](sd_bus_message*, void*, sd_bus_error*) -> int { return 0; };
  sd_bus_match_signal(bus_->get(), &slots_[0], "org.freedesktop.DBus", "/org/freedesktop/DBus",
                      "org.freedesktop.DBus", "NameOwnerChanged", wake, nullptr);
  sd_bus_match_signal(bus_->get(), &slots_[1], kResolvedName, nullptr,
                      "org.freedesktop.DBus.Properties", "PropertiesChanged", wake, nullptr);
  bus_fd_ = sd_bus_get_fd(bus_->get());
  epoll_event e{};
  e.events = EPOLLIN;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, bus_fd_, &e);
}

void ResolvedWatch::drop_bus() {
  // The descriptor leaves epoll_ while it is still open, then the slots go, and last the
  // connection they belong to.
  if (bus_fd_ >= 0) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, bus_fd_, nullptr);
  bus_fd_ = -1;
  for (auto*& slot : slots_) slot = sd_bus_slot_unref(slot);
  bus_.reset();
}

// Adding a folder that is already watched just updates its watch, so repeating this is harmless. A
// folder made anew is another inode, which the old watch does not cover.
void ResolvedWatch::watch_netif() {
  netif_watch_ = ::inotify_add_watch(
      inotify_.get(), netif_dir_.c_str(),
      IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_CREATE | IN_DELETE_SELF | IN_ONLYDIR);
}

bool ResolvedWatch::drain() {
  bool messages = false;
  if (bus_) {
    int r;
    while ((r = sd_bus_process(bus_->get(), nullptr)) > 0) messages = true;
    // The bus went (its daemon restarted): a connection of its own again,
    // or none until the bus is back.
    if (r < 0 || !sd_bus_is_open(bus_->get())) {
      drop_bus();
      // A lost connection counts as a message, since signals may have been missed with it.
      messages = true;
    }
  }
  if (!bus_) connect();
  alignas(inotify_event) char buffer[8192];
  ssize_t n;
  bool again = false;
  while ((n = ::read(inotify_.get(), buffer, sizeof buffer)) > 0) {
    // One read can return several events, each followed by event->len bytes of name: a 16-byte
    // header with len 16 puts the next event 32 bytes on.
    for (char* at = buffer; at < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      // IN_IGNORED says that a watch is gone, its folder deleted for instance; after an overflow
      // the lost events may have included the folder's making.
      if (event->wd == above_watch_ || (event->mask & (IN_IGNORED | IN_Q_OVERFLOW))) again = true;
      at += sizeof(inotify_event) + event->len;
    }
  }
  // resolved's runtime folder made anew (it was started again).
  if (again) watch_netif();
  // The contents are thrown away: being readable was the news, and unread messages would keep the
  // epoll descriptor readable.
  while (netlink_ && ::recv(netlink_.get(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
  return messages;
}

}  // namespace ramparo::daemon
