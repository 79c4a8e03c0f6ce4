// ramparo-daemon: the Blocker daemon. It blocks the names of the blocklist
// through the engine the machine needs (NetworkManager's dnsmasq plugin, or
// systemd-resolved in front of a dnsmasq of its own: engine.hpp), serves the
// panel's control socket and keeps the status file and the log
// (docs/contract.md).
// Two processes: the privileged part (root, what only root may do) and the
// worker it starts (everything else, as an unprivileged user): privileged.hpp.
//
// Usage: ramparo-daemon [--root DIR] [--nmcli PROGRAM] [--check-every SECONDS]
//                       [--group NAME] [--user NAME] | --undo | --place-policies
#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "browser_policies.hpp"
#include "contract.hpp"
#include "control_server.hpp"
#include "engine.hpp"
#include "list_lock.hpp"
#include "paths.hpp"
#include "privileged.hpp"
#include "remote_source.hpp"
#include "self_check.hpp"
#include "worker.hpp"

namespace ramparo::daemon {
namespace {

struct Options {
  std::string root;
  std::string nmcli = "nmcli";
  int check_every_s = 30;
  std::string group = "ramparo";
  std::string user = "_ramparo";
  bool undo = false;
  bool place_policies = false;
  bool help = false;
};

constexpr const char* kUsage =
    "usage: ramparo-daemon [--root DIR] [--nmcli PROGRAM] [--check-every SECONDS]\n"
    "                      [--group NAME] [--user NAME]\n"
    "       ramparo-daemon --undo [--root DIR] [--nmcli PROGRAM]\n"
    "       ramparo-daemon --place-policies [--root DIR]\n";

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
    if (name == "--place-policies") {
      o.place_policies = true;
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
    } else if (name == "--user") {
      o.user = value;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

EngineTools tools_of(const Options& options) {
  EngineTools tools;
  tools.nmcli = options.nmcli;
  tools.search_path = Environment::from_process().search_path;
  return tools;
}

Paths contract_paths(const std::string& root) {
  Paths p;
  for (std::string* path :
       {&p.status_file, &p.control_socket, &p.daemon_log, &p.blocklist, &p.imported}) {
    *path = root + *path;
  }
  return p;
}

int signal_pipe[2] = {-1, -1};

void on_signal(int signal) {
  char byte = static_cast<char>(signal);
  [[maybe_unused]] ssize_t n = ::write(signal_pipe[1], &byte, 1);
}

// Signals come through a pipe, read where the process waits anyway.
bool catch_signals() {
  if (signal_pipe[0] >= 0) {
    ::close(signal_pipe[0]);
    ::close(signal_pipe[1]);
  }
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = on_signal;
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::sigaction(s, &action, nullptr);
  return true;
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
  (void)create_list(paths.blocklist, gid);  // only where there is none
}

// The worker's watch on the lists' directory, and on the folder above it
// for when the directory is removed and made again.
class ListWatch {
 public:
  ListWatch(const Paths& paths, Worker& worker)
      : worker_(worker),
        dir_(parent_dir(paths.blocklist)),
        names_{last_part(paths.blocklist), last_part(paths.imported)},
        fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    above_ = ::inotify_add_watch(fd_.get(), parent_dir(dir_).c_str(),
                                 IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    watch_dir();
  }
  int fd() const { return fd_.get(); }

  void on_ready() {
    alignas(inotify_event) char buffer[16384];
    ssize_t n;
    bool changed = false;
    while ((n = ::read(fd_.get(), buffer, sizeof buffer)) > 0) {
      for (char* at = buffer; at < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        std::string name = event->len ? event->name : "";
        at += sizeof(inotify_event) + event->len;
        if (event->mask & IN_Q_OVERFLOW) {
          // Events were lost: anything may have changed.
          changed = true;
          watch_dir();
        } else if (event->wd == dir_watch_ && (event->mask & IN_IGNORED)) {
          dir_watch_ = -1;  // the directory is gone: its lists with it
          changed = true;
        } else if (event->wd == above_ && name == last_part(dir_)) {
          watch_dir();
          changed = true;
        } else if (event->wd == dir_watch_ && (name == names_[0] || name == names_[1])) {
          changed = true;
        }
      }
    }
    if (changed) worker_.list_changed();
  }

 private:
  void watch_dir() {
    dir_watch_ = ::inotify_add_watch(fd_.get(), dir_.c_str(),
                                     IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                         IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (dir_watch_ < 0 && errno != ENOENT) {
      worker_.log("error: cannot watch " + dir_ + ": " + io_error_text(errno));
    }
  }

  Worker& worker_;
  std::string dir_;
  std::string names_[2];
  Fd fd_;
  int above_ = -1, dir_watch_ = -1;
};

// The worker: serves until SIGTERM, then ends (the privileged part removes
// what was placed).
int run_worker(const Options& options, Engine& engine, Fd listener, Fd link_fd,
               std::optional<gid_t> gid, Fd remote_watch) {
  Paths paths = contract_paths(options.root);
  PrivilegedLink link(std::move(link_fd));
  auto self_check = SelfCheck::start();
  if (!self_check) {
    log_line(paths.daemon_log, "error: " + self_check.error());
    return 1;
  }
  RemoteSource remote(RemoteSourcePaths::under(options.root),
                      [&] { return link.receive(Request::RemoteCopy); });
  Worker worker(paths, engine, link, **self_check, ListRule{gid},
                std::chrono::seconds(options.check_every_s), remote);
  {
    StatusRecord starting;
    starting.pending = true;
    (void)write_status(paths.status_file, starting);
  }
  worker.log("Starting the Ramparo daemon");

  ControlServer server(std::move(listener), ClientLimits{},
                       [&](uint64_t id, std::string request, uid_t) {
                         worker.take(server, id, std::move(request));
                       });
  server.watch(signal_pipe[0], [&] {
    char signal = 0;
    while (::read(signal_pipe[0], &signal, 1) == 1) {
      if (signal == SIGTERM || signal == SIGINT) server.stop();
      if (signal == SIGHUP) worker.rebuild_now();
    }
  });
  ListWatch watch(paths, worker);
  server.watch(watch.fd(), [&] { watch.on_ready(); });
  // The remote list's copy (its folder watched by the privileged part, in
  // this same instance) and its timer's links.
  remote.watch_timer(remote_watch.get());
  server.watch(remote_watch.get(), [&] {
    if (remote.take_events(remote_watch.get())) worker.remote_changed();
  });
  for (int fd : engine.watch()) {
    server.watch(fd, [&] { worker.machine_changed(engine.drain_watch()); });
  }

  std::thread engine_thread([&] { worker.run_engine(); });
  std::thread adds_thread([&] { worker.run_adds(); });
  std::thread rereads_thread([&] { worker.run_rereads(); });
  std::cout << "listening on " << paths.control_socket << std::endl;
  (void)link.ask(Request::Ready);
  server.run();
  worker.stop();
  std::cout.flush();
  // The engine's thread may be waiting for the privileged part; end without
  // running destructors under it.
  std::_Exit(0);
}

// Ends the worker: SIGTERM, and SIGKILL if it has not ended in time.
int end_worker(pid_t worker) {
  ::kill(worker, SIGTERM);
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(worker, &status, WNOHANG) == worker) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(worker, SIGKILL);
  ::waitpid(worker, &status, 0);
  return status;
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
  if (!catch_signals()) return 1;

  Paths paths = contract_paths(options.root);
  const EnginePaths engine_paths = EnginePaths::under(options.root);
  const EngineTools tools = tools_of(options);
  auto log = [&](std::string_view message) { log_line(paths.daemon_log, message); };
  auto gid = group_id(options.group);
  ::umask(022);

  // Who the worker runs as: the user named, when the daemon is root.
  std::optional<WorkerUser> user;
  if (!options.user.empty() && ::geteuid() == 0) {
    auto found = worker_user(options.user, gid);
    if (!found) {
      std::cerr << "ramparo-daemon: " << found.error() << " (--user NAME; \"\" runs it as root)\n";
      log("error: " + found.error());
      return 1;
    }
    user = *found;
  }

  prepare_lists(paths, gid);
  auto listening = listen_at(paths.control_socket, gid ? 0660 : 0666, gid);
  if (!listening) {
    std::cerr << "ramparo-daemon: " << listening.error() << "\n";
    log("error: " + listening.error());
    return 1;
  }
  Fd listener = std::move(*listening);
  // The log and the runtime folder: written by the worker too, through its
  // group, never its own (root must still write and remove them).
  {
    Fd file(::open(paths.daemon_log.c_str(),
                   O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (file && user) {
      (void)!::fchown(file.get(), 0, user->gid);
      ::fchmod(file.get(), 0664);
    }
  }
  // Which engine this machine needs, decided once, before the worker is
  // started with the same.
  std::unique_ptr<Engine> chosen = choose_engine(engine_paths, tools);
  Engine& engine = *chosen;
  if (auto prepared = engine.prepare(user ? std::optional<gid_t>(user->gid) : std::nullopt);
      !prepared) {
    log("error: " + prepared.error());
  }
  // A status file left by anyone (the name is free while the daemon is
  // stopped) makes way for the worker's.
  ::unlink(paths.status_file.c_str());

  // One watch for both parts: the privileged part adds the remote list's
  // folder, which the worker may not read, and the worker reads the events.
  Fd remote_watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  const RemoteSourcePaths remote_paths = RemoteSourcePaths::under(options.root);

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return 1;
  Fd privileged_end(ends[0]), worker_end(ends[1]);
  const pid_t privileged = ::getpid();
  pid_t worker = ::fork();
  if (worker < 0) return 1;
  if (worker == 0) {
    // The privileged part ending ends the worker too, a crash of it included.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != privileged) std::_Exit(1);
    privileged_end.reset();
    if (user) {
      if (auto became = become(*user); !became) {
        log("error: " + became.error());
        std::_Exit(1);
      }
      // Changing the user cleared it.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != privileged) std::_Exit(1);
    }
    if (!catch_signals()) std::_Exit(1);
    std::_Exit(run_worker(options, engine, std::move(listener), std::move(worker_end), gid,
                          std::move(remote_watch)));
  }
  listener.reset();
  worker_end.reset();
  if (user) {
    if (auto kept = keep_only(engine.capabilities()); !kept) log("error: " + kept.error());
  }

  PrivilegedPart part{engine, paths.status_file, user ? user->uid : ::geteuid(), paths.daemon_log};
  part.remote = &remote_paths;
  part.remote_watch = remote_watch.get();
  bool stopping = false;
  int code = 0;
  for (;;) {
    bool signalled = part.serve(privileged_end.get(), signal_pipe[0]);
    if (!signalled) break;  // the worker hung up
    char signal = 0;
    while (::read(signal_pipe[0], &signal, 1) == 1) {
      if (signal == SIGTERM || signal == SIGINT) stopping = true;
      if (signal == SIGHUP) ::kill(worker, SIGHUP);
    }
    if (stopping) break;
    // Children that ended: the worker (the daemon ends with it), or one of
    // the engine's own.
    int status = 0;
    bool worker_ended = false;
    for (pid_t child; (child = ::waitpid(-1, &status, WNOHANG)) > 0;) {
      if (child == worker) {
        worker_ended = true;
      } else {
        engine.child_ended(child, status);
      }
    }
    if (worker_ended) {
      worker = -1;
      break;
    }
  }
  notify_service_manager("STOPPING=1");
  if (!stopping) {
    log("error: the daemon's worker ended; stopping");
    code = 1;
  }
  log("Shutting down: removing what blocks, domains are no longer blocked");
  if (worker > 0) end_worker(worker);
  ::unlink(paths.control_socket.c_str());
  remove_everything(engine_paths, tools);
  ::unlink(paths.status_file.c_str());
  std::cout.flush();
  return code;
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
           "NetworkManager's dnsmasq plugin or systemd-resolved, whichever the machine's\n"
           "DNS goes through, and serves the panel's control socket.\n"
        << kUsage
        << "\n"
           "  --root DIR            every path the daemon uses taken under DIR (tests)\n"
           "  --nmcli PROGRAM       the program run as `PROGRAM general reload` (default nmcli)\n"
           "  --check-every S       seconds between self-checks (default 30)\n"
           "  --group NAME          the panel users' group (default ramparo)\n"
           "  --user NAME           the unprivileged user the worker runs as, when started\n"
           "                        as root (default _ramparo; \"\" keeps it root)\n"
           "  --undo                remove every file the daemon places, then exit\n"
           "  --place-policies      place the browsers' policies, then exit (the service's\n"
           "                        start step: the folders of a browser's policies made\n"
           "                        where the daemon's sandbox may not)\n";
    return 0;
  }
  if (options->place_policies) {
    const EnginePaths paths = EnginePaths::under(options->root);
    std::error_code made;
    std::filesystem::create_directories(paths.state_dir, made);
    PlacedRecord record(paths.record);
    std::vector<std::string> notes;
    place_policies(paths.policies, record, notes);
    // The daemon's log says them as it places them again.
    for (const auto& note : notes) std::cerr << "ramparo-daemon: " << note << "\n";
    return 0;
  }
  if (options->undo) {
    remove_everything(EnginePaths::under(options->root), tools_of(*options));
    ::unlink((options->root + ramparo::Paths().control_socket).c_str());
    ::unlink((options->root + ramparo::Paths().status_file).c_str());
    return 0;
  }
  return run(*options);
}
