// The daemon's two parts. The privileged part, root, does what only root may
// (placing and removing the engine's drop-ins and the browsers' policies,
// having the resolver reload or restart, starting and supervising the
// engine's own dnsmasq, signalling a dnsmasq, which runs as another user)
// and, once the worker runs, keeps no capability but those its engine needs
// (CAP_KILL; to start its dnsmasq, CAP_SETUID, CAP_SETGID and
// CAP_NET_BIND_SERVICE). The worker does everything else as an unprivileged
// system user with no capability: it serves the panel users' socket, reads
// and appends to the lists they may change, writes the servers-file and the
// status, follows the machine's DNS and runs the self-check. It asks the
// privileged part for one of a few fixed things, a byte each; no path, name
// or text of the worker's reaches the privileged part. One is answered with
// a descriptor: the remote list's copy, which the worker may not reach
// itself, opened read-only by its one built-in path.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "files.hpp"
#include "result.hpp"

namespace ramparo::daemon {

class Engine;
struct RemoteSourcePaths;

enum class Request : char {
  Ready = 'r',        // the worker serves: the service manager is told
  Place = 'p',        // the engine's drop-ins and policies placed, its resolver started if need be
  Restart = 'R',      // the engine's resolver started again, whatever the drop-ins
  Reread = 'h',       // its dnsmasq re-reads the servers-file (and empties its cache)
  ClearStatus = 's',  // a status file of another user's (planted in the shared folder) removed
  RemoteCopy = 'l',   // the remote list's copy opened, its descriptor handed over
};

// The worker's end of the link, for any of its threads (one request at a time).
class PrivilegedLink {
 public:
  explicit PrivilegedLink(Fd fd) : fd_(std::move(fd)) {}
  Result<Done> ask(Request request);
  // A request answered with a descriptor: none when there is nothing to open.
  Result<Fd> receive(Request request);

 private:
  Result<Done> exchange(Request request, Fd* received);
  std::mutex mutex_;
  Fd fd_;
};

// Who the worker runs as.
struct WorkerUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // its supplementary groups, the panel users' among them
  std::string name;
};

// The user `name` as the worker runs: its own groups and `extra` (the panel
// users' group, whose lists it appends to). An error text when there is no
// such user, or it is root.
Result<WorkerUser> worker_user(const std::string& name, std::optional<gid_t> extra);

// In the worker, before anything else: becomes `user` for good (no way back
// to root, no capability, no new privileges), and ends when the privileged
// part does.
Result<Done> become(const WorkerUser& user);

// Tells systemd (Type=notify) the daemon's state, when it started it.
void notify_service_manager(const char* state);

// In the privileged part once the worker runs: keeps `capabilities` alone
// (the engine's: capability numbers).
Result<Done> keep_only(const std::vector<int>& capabilities);

// The privileged part's answers to the worker, read from `link` one at a
// time until the worker hangs up (false) or `stop` is readable (true).
struct PrivilegedPart {
  Engine& engine;
  std::string status_file;
  uid_t worker_uid;
  std::string log;
  std::vector<std::string> noted = {};  // the engine's policy notes as last logged
  // The remote list's copy, and the inotify instance the worker reads.
  const RemoteSourcePaths* remote = nullptr;
  int remote_watch = -1;
  bool serve(int link, int stop);

 private:
  // `handed`: the descriptor the answer hands over, if any.
  Result<Done> answer(Request request, Fd& handed);
};

}  // namespace ramparo::daemon
