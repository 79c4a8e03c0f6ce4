// ramparo-daemon: the Blocker daemon. It blocks the names of the blocklist
// through NetworkManager's dnsmasq plugin, serves the panel's control socket
// and keeps the status file and the log (README.md, "The daemon contract").
//
// Usage: ramparo-daemon [--root DIR] [--nmcli PROGRAM] [--check-every SECONDS]
//                       [--group NAME] | --undo
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "context.hpp"
#include "contract.hpp"
#include "engine.hpp"
#include "list_rewrite.hpp"
#include "names.hpp"

namespace ramparo::daemon {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A request longer than this is refused unread: an add is a few hundred bytes.
constexpr size_t kRequestLimit = 64 * 1024;
// Connections served at once; more wait in the listen queue.
constexpr int kMaxConnections = 1024;
// A client that neither finishes its request nor reads the answer is let go.
constexpr int kClientTimeoutSeconds = 5;
// One that has sent nothing at all is let go sooner, so that silent clients
// beyond the connections served at once hold a request up by this much per
// thousand, not by the whole timeout. The panel sends as soon as it connects.
constexpr int kSilentClientMs = 1000;
// List changes that come together (an import writes both files) make one
// rebuild; one that leaves the blocklist as last built makes none.
constexpr milliseconds kSettle{50};
// dnsmasq answers nothing while it re-reads a long servers-file (seconds at
// a million names, more on a busy machine). Meanwhile the self-check is
// tried again this often, and only a silence longer than the limit is
// logged as an error.
constexpr std::chrono::seconds kBusyRecheck{1};
constexpr std::chrono::seconds kBusyLimit{120};

struct Options {
  std::string root;
  std::string nmcli = "nmcli";
  int check_every_s = 30;
  std::string group = "ramparo";
  bool undo = false;
  bool help = false;
};

constexpr const char* kUsage =
    "usage: ramparo-daemon [--root DIR] [--nmcli PROGRAM] [--check-every SECONDS]\n"
    "                      [--group NAME]\n"
    "       ramparo-daemon --undo [--root DIR] [--nmcli PROGRAM]\n";

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      o.help = true;
      continue;
    }
    if (name == "--undo") {
      o.undo = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    std::string value = argv[++i];
    if (name == "--root") {
      o.root = value;
    } else if (name == "--nmcli") {
      o.nmcli = value;
    } else if (name == "--check-every") {
      o.check_every_s = std::atoi(value.c_str());
      if (o.check_every_s <= 0) return std::nullopt;
    } else if (name == "--group") {
      o.group = value;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

Paths contract_paths(const std::string& root) {
  Paths p;
  for (std::string* path :
       {&p.status_file, &p.control_socket, &p.daemon_log, &p.blocklist, &p.imported}) {
    *path = root + *path;
  }
  return p;
}

// Tells systemd (Type=notify) the daemon's state, when it started it.
void notify(const char* state) {
  const char* where = std::getenv("NOTIFY_SOCKET");
  if (!where || (where[0] != '/' && where[0] != '@')) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  size_t length = std::strlen(where);
  if (length >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, where, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  ::sendto(fd.get(), state, std::strlen(state), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
}

class Daemon {
 public:
  Daemon(const Options& options)
      : paths_(contract_paths(options.root)),
        engine_(EnginePaths::under(options.root), options.nmcli,
                Environment::from_process().search_path),
        check_every_(std::chrono::seconds(options.check_every_s)) {}

  const Paths& paths() const { return paths_; }
  Engine& engine() { return engine_; }

  void log(std::string_view message) { log_line(paths_.daemon_log, message); }

  // The answer to one request.
  std::string serve(std::string_view request) {
    auto add = parse_add(request);
    if (!add.error.empty()) return error_reply(add.error);
    auto name = dns_name(add.domain);
    if (!name) return error_reply("invalid domain: `" + add.domain + "` is not a valid DNS name");
    std::lock_guard lock(mutex_);
    std::optional<FileState> before, after;
    auto added = append_entry(paths_.blocklist, add.domain, &before, &after);
    if (!added) {
      log("error: failed to add " + add.domain + ": " + added.error());
      return error_reply(added.error());
    }
    if (!*added) {
      log(add.domain + " is already blocked");
      return ok_reply();
    }
    // The engine has this change already (live, then at the next rebuild):
    // the watch need not rebuild for it unless the file had changed before.
    if (before == built_) built_ = after;
    ++count_;
    std::string live;
    if (auto made = engine_.add_live(*name); !made)
      live = " (error: not live until the rebuild: " + made.error() + ")";
    (void)write_status(paths_.status_file, active_, count_);
    log("Blocked " + add.domain + live);
    return ok_reply();
  }

  // Asks the engine thread to rebuild once the list has settled.
  void list_changed() {
    interrupt_ = true;
    std::lock_guard lock(work_mutex_);
    rebuild_at_ = Clock::now() + kSettle;
    work_.notify_one();
  }

  void rebuild_now() {
    interrupt_ = true;
    std::lock_guard lock(work_mutex_);
    rebuild_at_ = Clock::now();
    force_ = true;
    work_.notify_one();
  }

  void stop() {
    interrupt_ = true;
    std::lock_guard lock(work_mutex_);
    stopping_ = true;
    work_.notify_one();
  }

  // The engine thread: the first rebuild, then rebuilds and checks as due.
  void run_engine() {
    std::string unusable = engine_.unusable_reason();
    rebuild(true);
    bool placed = false;
    if (unusable.empty()) placed = place();
    bool soon = check(placed ? milliseconds(10000) : milliseconds(0));
    auto next_check = Clock::now() + (soon ? kBusyRecheck : check_every_);
    std::unique_lock lock(work_mutex_);
    for (;;) {
      if (stopping_) return;
      auto now = Clock::now();
      bool rebuild_due = rebuild_at_ && now >= *rebuild_at_;
      if (!rebuild_due && now < next_check) {
        work_.wait_until(lock, rebuild_at_ ? std::min(*rebuild_at_, next_check) : next_check);
        continue;
      }
      bool force = force_;
      if (rebuild_due) {
        rebuild_at_.reset();
        interrupt_ = false;
        force_ = false;
      }
      lock.unlock();
      if (!placed && engine_.unusable_reason().empty()) placed = place();
      if (rebuild_due) rebuild(force);
      soon = check(rebuild_due ? milliseconds(5000) : milliseconds(0));
      next_check = Clock::now() + (soon ? kBusyRecheck : check_every_);
      lock.lock();
    }
  }

  // The status before the first check (not active) and the engine's
  // runtime files.
  void start() {
    (void)write_status(paths_.status_file, false, 0);
    if (auto prepared = engine_.prepare(); !prepared) log("error: " + prepared.error());
  }

 private:
  bool place() {
    auto placed = engine_.place();
    if (!placed) {
      log("error: failed to place the dnsmasq drop-ins: " + placed.error());
      return false;
    }
    return true;
  }

  // Rebuilds unless the list is as the engine has it (`always` not set).
  void rebuild(bool always) {
    auto started = Clock::now();
    std::lock_guard lock(mutex_);
    if (!always && built_ && state_of(paths_.blocklist) == built_) return;
    auto count = write_servers_file(paths_.blocklist, engine_.paths());
    // The list's names were held to be sorted; give their pages back, so
    // the daemon between rebuilds is as small as before one.
    ::malloc_trim(0);
    if (!count) {
      log("error: failed to rebuild the blocklist: " + count.error());
      return;
    }
    count_ = count->names;
    built_ = count->read;
    auto reloaded = engine_.reload_dnsmasq();
    auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
    std::string text = "Blocklist loaded: " + std::to_string(count->names) + " domains blocked, " +
                       std::to_string(count->skipped) + " lines skipped (" + std::to_string(ms) +
                       " ms)";
    if (!reloaded) text += "; error: " + reloaded.error();
    log(text);
    (void)write_status(paths_.status_file, active_, count_);
  }

  // Checks that blocking works and says so when that changed. True when
  // dnsmasq is running but silent, so that the check is due again soon.
  bool check(milliseconds patience) {
    Verdict verdict = engine_.verify(patience, interrupt_);
    if (verdict.interrupted) return false;  // the next check says
    std::lock_guard lock(mutex_);
    active_ = verdict.active;
    (void)write_status(paths_.status_file, active_, count_);
    if (verdict.busy) {
      // Not verified, so not active; whether this is an error shows when
      // dnsmasq answers again, or does not within the limit.
      auto now = Clock::now();
      if (!busy_since_) busy_since_ = now;
      if (now - *busy_since_ < kBusyLimit) return true;
    } else {
      busy_since_.reset();
    }
    bool changed = verdict.active != logged_active_ || verdict.reason != reason_ || !checked_;
    logged_active_ = verdict.active;
    reason_ = verdict.reason;
    checked_ = true;
    if (!changed) return false;
    if (verdict.active) {
      log("Protection active: DNS guarded, the self-check name is refused");
    } else {
      log("error: domains are not blocked: " + reason_);
    }
    return false;
  }

  Paths paths_;
  Engine engine_;
  std::chrono::seconds check_every_;

  std::mutex mutex_;  // the list, the status, the engine's files
  uint64_t count_ = 0;
  bool active_ = false;
  // The verdict last logged, and since when dnsmasq has been silent.
  bool logged_active_ = false;
  bool checked_ = false;
  std::optional<Clock::time_point> busy_since_;
  // The blocklist as the engine has it: as the last rebuild read it, with
  // the daemon's own appends since. A watch event finding the file so needs
  // no rebuild.
  std::optional<FileState> built_;
  std::string reason_;

  std::mutex work_mutex_;
  std::condition_variable work_;
  std::optional<Clock::time_point> rebuild_at_;
  bool force_ = false;
  // Set when the engine thread has other work (a rebuild, stopping): a
  // check waiting for dnsmasq gives up.
  std::atomic<bool> interrupt_{false};  // a rebuild asked
                                        // for by SIGHUP, whatever the list
  bool stopping_ = false;
};

std::atomic<int> connections{0};

void serve_client(Fd client, Daemon& daemon) {
  pollfd first{client.get(), POLLIN, 0};
  if (retry_interrupted([&] { return ::poll(&first, 1, kSilentClientMs); }) <= 0) {
    client.reset();
    --connections;
    return;
  }
  timeval timeout{kClientTimeoutSeconds, 0};
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  auto request = read_request(client.get(), kRequestLimit);
  std::string reply = request ? daemon.serve(*request)
                              : error_reply("request too large (the limit is " +
                                            std::to_string(kRequestLimit) + " bytes)");
  (void)write_all(client.get(), reply);
  client.reset();
  --connections;
}

int signal_pipe[2] = {-1, -1};

void on_signal(int signal) {
  char byte = static_cast<char>(signal);
  [[maybe_unused]] ssize_t n = ::write(signal_pipe[1], &byte, 1);
}

std::optional<gid_t> group_id(const std::string& name) {
  if (name.empty()) return std::nullopt;
  group* g = ::getgrnam(name.c_str());
  if (!g) return std::nullopt;
  return g->gr_gid;
}

// The lists' directory and blocklist, made when missing, shared with the
// panel's users through `gid` (setgid and sticky directory, group-writable
// list), or with everybody when there is no such group.
void prepare_lists(const Paths& paths, std::optional<gid_t> gid) {
  std::string dir = parent_dir(paths.blocklist);
  if (::mkdir(dir.c_str(), gid ? 03775 : 01777) == 0) {
    if (gid) (void)!::chown(dir.c_str(), static_cast<uid_t>(-1), *gid);
    ::chmod(dir.c_str(), gid ? 03775 : 01777);
  }
  struct stat st {};
  if (::lstat(paths.blocklist.c_str(), &st) != 0 && errno == ENOENT) {
    Fd fd(::open(paths.blocklist.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0664));
    if (fd) {
      if (gid) (void)!::fchown(fd.get(), static_cast<uid_t>(-1), *gid);
      ::fchmod(fd.get(), gid ? 0664 : 0666);
    }
  }
}

int run(const Options& options) {
  std::signal(SIGPIPE, SIG_IGN);
  // One descriptor per client served at once: the service manager's
  // default soft limit (1024) is less than they and the daemon's own need.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // A list lock held by another process is waited for well within the
  // panel's 5 s per read, so that the panel gets the error reply.
  ListLock::exclusive_wait = std::chrono::seconds(3);
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = on_signal;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &action, nullptr);

  Daemon daemon(options);
  const Paths& paths = daemon.paths();
  auto gid = group_id(options.group);
  ::umask(022);
  prepare_lists(paths, gid);

  auto listening = listen_at(paths.control_socket, gid ? 0660 : 0666, gid);
  if (!listening) {
    std::cerr << "ramparo-daemon: " << listening.error() << "\n";
    daemon.log("error: " + listening.error());
    return 1;
  }
  Fd listener = std::move(*listening);
  daemon.start();
  daemon.log("Starting the Ramparo daemon");

  // The lists' directory: the panel replaces the files by rename.
  Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  std::string lists_dir = parent_dir(paths.blocklist);
  if (!watch || ::inotify_add_watch(watch.get(), lists_dir.c_str(),
                                    IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM) < 0) {
    daemon.log("error: cannot watch " + lists_dir + ": " + io_error_text(errno));
  }

  std::thread engine([&] { daemon.run_engine(); });
  std::cout << "listening on " << paths.control_socket << std::endl;
  notify("READY=1");

  const std::string watched[] = {last_part(paths.blocklist), last_part(paths.imported)};
  for (;;) {
    bool room = connections.load() < kMaxConnections;
    pollfd fds[3] = {{signal_pipe[0], POLLIN, 0},
                     {watch.get(), POLLIN, 0},
                     {room ? listener.get() : -1, POLLIN, 0}};
    if (::poll(fds, 3, room ? -1 : 20) < 0 && errno != EINTR) break;
    if (fds[0].revents) {
      char signal = 0;
      bool stop = false, reload = false;
      while (::read(signal_pipe[0], &signal, 1) == 1) {
        stop |= signal == SIGTERM || signal == SIGINT;
        reload |= signal == SIGHUP;
      }
      if (stop) break;
      if (reload) daemon.rebuild_now();
    }
    if (fds[1].revents) {
      alignas(inotify_event) char buffer[16384];
      ssize_t n;
      while ((n = ::read(watch.get(), buffer, sizeof buffer)) > 0) {
        for (char* at = buffer; at < buffer + n;) {
          auto* event = reinterpret_cast<inotify_event*>(at);
          std::string name = event->len ? event->name : "";
          if (name == watched[0] || name == watched[1]) daemon.list_changed();
          at += sizeof(inotify_event) + event->len;
        }
      }
    }
    if (fds[2].revents) {
      Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      ++connections;
      std::thread(serve_client, std::move(client), std::ref(daemon)).detach();
    }
  }

  notify("STOPPING=1");
  daemon.log("Shutting down: removing the dnsmasq drop-ins, domains are no longer blocked");
  listener.reset();
  ::unlink(paths.control_socket.c_str());
  daemon.stop();
  engine.join();
  daemon.engine().remove_all();
  ::unlink(paths.status_file.c_str());
  // Connection threads may still be waiting; end without running destructors
  // under them.
  std::cout.flush();
  std::_Exit(0);
}

}  // namespace
}  // namespace ramparo::daemon

int main(int argc, char** argv) {
  using namespace ramparo::daemon;
  auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << "ramparo-daemon: bad arguments\n" << kUsage;
    return 2;
  }
  if (options->help) {
    std::cout
        << "ramparo-daemon: the Blocker daemon; blocks the blocklist's names through\n"
           "NetworkManager's dnsmasq plugin and serves the panel's control socket.\n"
        << kUsage
        << "\n"
           "  --root DIR            every path the daemon uses taken under DIR (tests)\n"
           "  --nmcli PROGRAM       the program run as `PROGRAM general reload` (default nmcli)\n"
           "  --check-every S       seconds between self-checks (default 30)\n"
           "  --group NAME          the panel users' group (default ramparo)\n"
           "  --undo                remove every file the daemon places, then exit\n";
    return 0;
  }
  if (options->undo) {
    ramparo::daemon::Engine engine(ramparo::daemon::EnginePaths::under(options->root),
                                   options->nmcli,
                                   ramparo::Environment::from_process().search_path);
    engine.remove_all();
    ::unlink((options->root + ramparo::Paths().control_socket).c_str());
    ::unlink((options->root + ramparo::Paths().status_file).c_str());
    return 0;
  }
  return run(*options);
}
