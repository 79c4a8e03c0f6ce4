// ramparo-blockerd: a stand-in for the Blocker daemon, for tests and demos.
//
// It serves the control socket (one JSON request per connection, answered
// with {"ok":true} or {"ok":false,"error":"..."} before closing), writes the
// status file and the log, and appends the domains of "add" requests to the
// blocklist file. It blocks no traffic.
//
// Usage: ramparo-blockerd [--dir DIR] [--socket PATH] [--status PATH]
//          [--log PATH] [--blocklist PATH] [--mode MODE] [--delay-ms N]
//          [--reply TEXT] [--reply-file FILE] [--record FILE]
//
// --dir DIR puts all files under DIR with their usual names; the single path
// options override it. Without them the product's fixed paths are used.
// --mode chooses how requests are answered, for tests of the host:
//   normal    serve requests (the default)
//   silent    read the request, then neither answer nor close
//   garbage   answer text that is not JSON
//   non-utf8  answer bytes that are not UTF-8
//   close     read the request, then close without answering
//   slow      answer one byte at a time, --delay-ms apart (default 200)
// --reply TEXT answers every request with TEXT instead of serving it.
// --reply-file FILE does the same with the bytes of FILE, read at start-up
// (for replies too large for a command line).
// --record FILE appends the bytes of every request received to FILE, each
// followed by LF (the host's requests hold no raw LF).
//
// Prints "listening on PATH" once the socket accepts connections. The socket
// is made connectable for every user (mode 0666), as the panel runs as an
// ordinary user. Stops on SIGTERM or SIGINT and removes its socket.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "contract.hpp"
#include "files.hpp"
#include "json_writer.hpp"
#include "list_lock.hpp"
#include "paths.hpp"
#include "text.hpp"

namespace {

using ramparo::Paths;
using ramparo::daemon::append_to_file;
using ramparo::daemon::error_reply;
using ramparo::daemon::utc_now;

struct Options {
  Paths paths;
  std::string mode = "normal";
  int delay_ms = 200;
  std::optional<std::string> reply;
  std::optional<std::string> record;
  bool help = false;
};

constexpr const char* kUsage =
    "usage: ramparo-blockerd [--dir DIR] [--socket PATH] [--status PATH] [--log PATH]\n"
    "         [--blocklist PATH] [--mode normal|silent|garbage|non-utf8|close|slow]\n"
    "         [--delay-ms N] [--reply TEXT] [--reply-file FILE] [--record FILE]\n";

int usage(const char* problem) {
  std::cerr << "ramparo-blockerd: " << problem << "\n" << kUsage;
  return 2;
}

int help() {
  std::cout << "ramparo-blockerd: a stand-in for the Blocker daemon, for tests and demos.\n"
            << kUsage
            << "\n"
               "Serves the control socket, writes the status file and the log, and appends\n"
               "the domains of \"add\" requests to the blocklist. It blocks no traffic.\n"
               "Without path options it uses the product's fixed paths.\n"
               "\n"
               "  --dir DIR          all files under DIR with their usual names\n"
               "  --socket PATH      the control socket (mode 0666)\n"
               "  --status PATH      the status file\n"
               "  --log PATH         the log\n"
               "  --blocklist PATH   the blocklist\n"
               "  --mode MODE        how requests are answered, for tests of the host:\n"
               "                       normal    serve requests (the default)\n"
               "                       silent    read the request, then neither answer nor close\n"
               "                       garbage   answer text that is not JSON\n"
               "                       non-utf8  answer bytes that are not UTF-8\n"
               "                       close     read the request, then close without answering\n"
               "                       slow      answer one byte at a time, --delay-ms apart\n"
               "  --delay-ms N       the delay of --mode slow (default 200)\n"
               "  --reply TEXT       answer every request with TEXT instead of serving it\n"
               "  --reply-file FILE  the same with the bytes of FILE, read at start-up\n"
               "  --record FILE      append every request received to FILE, each followed by LF\n"
               "  -h, --help         show this help\n"
               "\n"
               "Prints \"listening on PATH\" once the socket accepts connections; stops on\n"
               "SIGTERM or SIGINT and removes its socket.\n";
  return 0;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  std::optional<std::string> dir, socket, status, log, blocklist;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      options.help = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    std::string value = argv[++i];
    if (name == "--dir")
      dir = value;
    else if (name == "--socket")
      socket = value;
    else if (name == "--status")
      status = value;
    else if (name == "--log")
      log = value;
    else if (name == "--blocklist")
      blocklist = value;
    else if (name == "--mode")
      options.mode = value;
    else if (name == "--delay-ms")
      options.delay_ms = std::atoi(value.c_str());
    else if (name == "--reply")
      options.reply = value;
    else if (name == "--reply-file") {
      auto bytes = ramparo::read_file(value);
      if (!bytes) return std::nullopt;
      options.reply = std::move(*bytes);
    } else if (name == "--record")
      options.record = value;
    else
      return std::nullopt;
  }
  static const char* const kModes[] = {"normal", "silent", "garbage", "non-utf8", "close", "slow"};
  if (std::find(std::begin(kModes), std::end(kModes), options.mode) == std::end(kModes)) {
    return std::nullopt;
  }
  if (dir) options.paths = Paths::under(*dir);
  if (socket) options.paths.control_socket = *socket;
  if (status) options.paths.status_file = *status;
  if (log) options.paths.daemon_log = *log;
  if (blocklist) options.paths.blocklist = *blocklist;
  return options;
}

// The files the daemon owns, changed by one connection at a time.
class DaemonFiles {
 public:
  explicit DaemonFiles(const Options& options) : options_(options) {}

  void log(std::string_view message) {
    std::lock_guard lock(mutex_);
    (void)append_to_file(options_.paths.daemon_log, utc_now() + " " + std::string(message) + "\n");
  }

  void record(std::string_view request) {
    if (!options_.record) return;
    std::lock_guard lock(mutex_);
    (void)append_to_file(*options_.record, std::string(request) + "\n");
  }

  // Rewrites the status file from the blocklist as it stands.
  ramparo::Result<ramparo::Done> write_status() {
    std::lock_guard lock(mutex_);
    return write_status_locked();
  }

  // Appends `domain` to the blocklist unless it is already an entry, then
  // updates the status file.
  ramparo::Result<ramparo::Done> add_domain(const std::string& domain) {
    std::lock_guard lock(mutex_);
    auto added = ramparo::daemon::append_entry(options_.paths.blocklist, domain,
                                               ramparo::daemon::equal_entry(domain),
                                               {std::nullopt, /*one_link=*/false});
    if (!added) return ramparo::fail(added.error());
    if (auto written = write_status_locked(); !written) return written;
    (void)append_to_file(
        options_.paths.daemon_log,
        utc_now() + " " + (*added ? "Blocked " + domain : domain + " is already blocked") + "\n");
    return ramparo::Done{};
  }

  uint64_t entry_count() {
    auto text = read_blocklist();
    return text ? ramparo::read_entries(*text).size() : 0;
  }

 private:
  // The blocklist as text; a missing file is an empty list.
  ramparo::Result<std::string> read_blocklist() {
    auto data = ramparo::read_file(options_.paths.blocklist);
    if (!data && ::access(options_.paths.blocklist.c_str(), F_OK) != 0 && errno == ENOENT) {
      return std::string();
    }
    if (!data) return data;
    return ramparo::decode_lossy(*data);
  }

  ramparo::Result<ramparo::Done> write_status_locked() {
    ramparo::daemon::StatusRecord record;
    record.active = true;
    record.domain_count = entry_count();
    return ramparo::daemon::write_status(options_.paths.status_file, record);
  }

  const Options& options_;
  std::mutex mutex_;
};

// The answer of a daemon that works: the "add" command, nothing else.
std::string serve_request(const std::string& request, DaemonFiles& files) {
  auto add = ramparo::daemon::parse_add(request);
  if (!add.error.empty()) return error_reply(add.error);
  if (auto added = files.add_domain(add.domain); !added) return error_reply(added.error());
  return ramparo::daemon::ok_reply();
}

void send_bytes(int fd, std::string_view bytes, const Options& options) {
  if (options.mode != "slow") {
    // A large reply goes out in as many writes as the socket takes (SIGPIPE
    // is ignored: a client gone away ends the writing with EPIPE).
    (void)ramparo::write_all(fd, bytes);
    return;
  }
  for (char c : bytes) {
    std::this_thread::sleep_for(std::chrono::milliseconds(options.delay_ms));
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
  }
}

void serve_client(ramparo::Fd client, const Options& options, DaemonFiles& files) {
  const int fd = client.get();
  std::string request = ramparo::daemon::read_request(fd).value_or(std::string());
  files.record(request);
  const std::string& mode = options.mode;
  if (mode == "silent") {
    // Hold the connection open and say nothing until the daemon stops.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (mode == "garbage") {
    send_bytes(fd, "this is not JSON", options);
  } else if (mode == "non-utf8") {
    send_bytes(fd, "{\"ok\":false,\"error\":\"\xFF\xFE\"}", options);
  } else if (mode != "close") {
    send_bytes(fd, options.reply ? *options.reply : serve_request(request, files), options);
  }
}

int stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  char byte = 0;
  [[maybe_unused]] ssize_t n = ::write(stop_pipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse_options(argc, argv);
  if (!parsed) return usage("bad arguments");
  if (parsed->help) return help();
  const Options& options = *parsed;

  std::signal(SIGPIPE, SIG_IGN);
  // A list lock held by another process is waited for well within the
  // panel's 5 s per read, so that the panel gets the error reply.
  ramparo::ListLock::exclusive_wait = std::chrono::seconds(3);
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  auto listening = ramparo::daemon::listen_at(options.paths.control_socket, 0666);
  if (!listening) {
    std::cerr << "ramparo-blockerd: " << listening.error() << "\n";
    return 1;
  }
  ramparo::Fd listener = std::move(*listening);

  DaemonFiles files(options);
  if (auto written = files.write_status(); !written) {
    std::cerr << "ramparo-blockerd: " << written.error() << "\n";
    ::unlink(options.paths.control_socket.c_str());
    return 1;
  }
  // One line of each kind the panel colours, worded as the Linux daemon's
  // own lines are (daemon/main.cpp): a start whose first try to place the
  // drop-ins failed, then protection once it was placed.
  files.log("Starting the Ramparo daemon stand-in, which enforces nothing");
  files.log("Blocklist loaded: " + std::to_string(files.entry_count()) +
            " domains blocked, 0 lines skipped");
  files.log("error: failed to place the dnsmasq drop-ins: NetworkManager is not running");
  files.log("Protection active: DNS guarded, the self-check name is refused");

  std::cout << "listening on " << options.paths.control_socket << std::endl;

  for (;;) {
    pollfd watched[2] = {{listener.get(), POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[1].revents != 0) break;
    ramparo::Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    // One thread per connection: a client that never finishes its request
    // (or a silent-mode connection) holds up nobody else.
    std::thread(serve_client, std::move(client), std::cref(options), std::ref(files)).detach();
  }

  listener.reset();
  ::unlink(options.paths.control_socket.c_str());
  files.log("Shutting down");
  std::cout.flush();
  // Connection threads may still be waiting; end without running destructors
  // under them.
  std::_Exit(0);
}
