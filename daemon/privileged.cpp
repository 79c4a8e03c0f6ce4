/*
 * Carries the worker's requests to the root process over a socket, and holds the steps by which
 * both processes give up rights. A request is one byte; the reply is "+", or "-" and an error
 * text, with a descriptor attached when one is handed over. exchange and PrivilegedPart::serve are
 * the two ends and must agree on that format and on its sizes. worker_user looks up the identity
 * that become then takes on, while keep_only trims the capabilities of the process that calls it.
 */
#include "privileged.hpp"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "contract.hpp"
#include "engine.hpp"
#include "remote_source.hpp"

namespace ramparo::daemon {

namespace {

// Tells systemd (Type=notify) the daemon's state, when it started it.
void notify(const char* state) {
  const char* where = std::getenv("NOTIFY_SOCKET");
  if (!where || (where[0] != '/' && where[0] != '@')) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  size_t length = std::strlen(where);
  // Strictly less, so that a path keeps a zero byte after it.
  if (length >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, where, length);
  // An abstract socket's name starts with a zero byte where the variable has "@". Each byte of
  // such a name counts, so the length sent below covers the name alone, without a terminator.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  ::sendto(fd.get(), state, std::strlen(state), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
}

}  // namespace

void notify_service_manager(const char* state) { notify(state); }

Result<Done> PrivilegedLink::ask(Request request) { return exchange(request, nullptr); }

// Success may come with an empty Fd: the answer was "+" and nothing was attached.
Result<Fd> PrivilegedLink::receive(Request request) {
  Fd received;
  if (auto done = exchange(request, &received); !done) return fail(done.error());
  return received;
}

Result<Done> PrivilegedLink::exchange(Request request, Fd* received) {
  // Held from the send to the reply: replies do not say which request they answer, so two threads
  // at once could take each other's.
  std::lock_guard lock(mutex_);
  char byte = static_cast<char>(request);
  if (retry_interrupted([&] { return ::send(fd_.get(), &byte, 1, MSG_NOSIGNAL); }) != 1) {
    return fail("the privileged part is gone: " + io_error_text(errno));
  }
  // Larger than the 4000 bytes serve cuts a reply to.
  char reply[4096];
  iovec data{reply, sizeof reply};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // The flag sets close-on-exec as the descriptor arrives, leaving no moment in which a child
  // started by another thread could inherit it.
  ssize_t n = retry_interrupted([&] { return ::recvmsg(fd_.get(), &message, MSG_CMSG_CLOEXEC); });
  if (n <= 0) return fail("the privileged part is gone");
  // Runs before the reply is judged, so that a descriptor is owned, and closed if unwanted,
  // whatever the answer says.
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    // Only the request that asks for one keeps a descriptor.
    Fd handed(fd);
    if (received) *received = std::move(handed);
  }
  if (reply[0] == '+') return Done{};
  return fail(std::string(reply + 1, static_cast<size_t>(n - 1)));
}

Result<WorkerUser> worker_user(const std::string& name, std::optional<gid_t> extra) {
  passwd* pw = ::getpwnam(name.c_str());
  if (!pw) return fail("no user " + name + " to run the worker as");
  if (pw->pw_uid == 0) return fail("the worker's user " + name + " is root");
  WorkerUser user{pw->pw_uid, pw->pw_gid, {}, name};
  int count = 64;
  user.groups.resize(static_cast<size_t>(count));
  // When the room is too small, getgrouplist fails and puts the number needed in count. For 70
  // groups the first call fails, the second fits; the resize after the loop cuts the list to the
  // true count.
  while (::getgrouplist(name.c_str(), pw->pw_gid, user.groups.data(), &count) < 0) {
    user.groups.resize(static_cast<size_t>(count));
  }
  user.groups.resize(static_cast<size_t>(count));
  if (extra && std::find(user.groups.begin(), user.groups.end(), *extra) == user.groups.end()) {
    user.groups.push_back(*extra);
  }
  return user;
}

// After an error the process may be half changed, its groups replaced but still root, so the
// caller must not carry on as the worker.
Result<Done> become(const WorkerUser& user) {
  // The user goes last: once no longer root, the process may not change its groups. Setting the
  // saved ids as well leaves none to switch back to.
  if (::setgroups(user.groups.size(), user.groups.data()) != 0 ||
      ::setresgid(user.gid, user.gid, user.gid) != 0 ||
      ::setresuid(user.uid, user.uid, user.uid) != 0) {
    return fail("cannot become " + user.name + ": " + io_error_text(errno));
  }
  // Changing from root to another user cleared the capabilities; no way back.
  if (::setuid(0) == 0 || ::geteuid() == 0) return fail("still root after becoming " + user.name);
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  return Done{};
}

Result<Done> keep_only(const std::vector<int>& capabilities) {
  // A new set starts with every flag clear, so whatever is not set below is dropped, and an empty
  // list drops all. A later call cannot raise again what this one gave up.
  cap_t caps = cap_init();
  if (!caps) return fail("cannot drop capabilities: " + io_error_text(errno));
  std::vector<cap_value_t> keep(capabilities.begin(), capabilities.end());
  if (!keep.empty()) {
    cap_set_flag(caps, CAP_PERMITTED, static_cast<int>(keep.size()), keep.data(), CAP_SET);
    cap_set_flag(caps, CAP_EFFECTIVE, static_cast<int>(keep.size()), keep.data(), CAP_SET);
  }
  int rc = cap_set_proc(caps);
  // Saved at once, as cap_free may change errno.
  int err = errno;
  cap_free(caps);
  if (rc != 0) return fail("cannot drop capabilities: " + io_error_text(err));
  return Done{};
}

Result<Done> PrivilegedPart::answer(Request request, Fd& handed) {
  switch (request) {
    case Request::Ready:
      notify("READY=1");
      return Done{};
    case Request::Place: {
      // Held back until the notes are logged, so that they appear even when placing failed.
      auto placed = engine.place();
      // What the browsers' policies left to the administrator, once.
      if (engine.policy_notes() != noted) {
        noted = engine.policy_notes();
        for (const auto& note : noted) log_line(log, note);
      }
      return placed;
    }
    case Request::Restart:
      return engine.restart_resolver();
    case Request::Reread:
      return engine.reread();
    case Request::RemoteCopy: {
      if (!remote) return Done{};
      auto opened = open_remote_copy(*remote, remote_watch);
      if (!opened) return fail(opened.error());
      handed = std::move(*opened);
      return Done{};
    }
    case Request::ClearStatus: {
      struct stat st {};
      // lstat judges a link by its own owner, not its target's. A missing file, or one the worker
      // owns, needs nothing done.
      if (::lstat(status_file.c_str(), &st) != 0 || st.st_uid == worker_uid) return Done{};
      if (::unlink(status_file.c_str()) != 0) {
        return fail("cannot remove " + status_file + ": " + io_error_text(errno));
      }
      log_line(log, "error: removed a status file that another user put in its place");
      return Done{};
    }
  }
  // Reached by a byte that matches no request: the worker gets an error and the link stays up.
  return fail("unknown request");
}

// Answers in turn on the calling thread: while one request runs, neither `stop` nor the next
// request is looked at.
bool PrivilegedPart::serve(int link, int stop) {
  for (;;) {
    pollfd fds[2] = {{link, POLLIN, 0}, {stop, POLLIN, 0}};
    if (retry_interrupted([&] { return ::poll(fds, 2, -1); }) < 0) return false;
    // Looked at first, so a request that is waiting when `stop` becomes readable is not begun.
    if (fds[1].revents) return true;
    // A hang-up sets revents too, though only POLLIN is asked for; recv then returns 0 and ends
    // the loop.
    if (!fds[0].revents) continue;
    char byte = 0;
    ssize_t n = retry_interrupted([&] { return ::recv(link, &byte, 1, 0); });
    if (n <= 0) return false;  // the worker is gone
    Fd handed;
    auto done = answer(static_cast<Request>(byte), handed);
    std::string reply = done ? "+" : "-" + done.error();
    reply.resize(std::min<size_t>(reply.size(), 4000));
    iovec data{reply.data(), reply.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (handed) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      // The message gets its own reference to the open file, so `handed` must stay open until
      // sendmsg returns and is closed at the end of this round.
      int fd = handed.get();
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    if (::sendmsg(link, &message, MSG_NOSIGNAL) < 0) return false;
  }
}

}  // namespace ramparo::daemon
