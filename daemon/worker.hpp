// The daemon's worker, unprivileged: the panel users' adds, the rebuilds of
// the servers-file when the lists change, the self-checks, the status and
// the log. Adds run on a thread of their own, rebuilds and checks on
// another; neither waits for the other longer than a list's read or a
// servers-file's writing, and the status is never held up by a lock a user
// can hold.
//
// An add is folded into the servers-file at once (the adds that came
// together, once) and dnsmasq re-reads it: the name and its subdomains are
// then NXDOMAIN, as a listed name's, and the re-read empties dnsmasq's
// cache of what it answered for them before. dnsmasq answers nothing while
// it re-reads (a third of a second at a million names), so it is asked to
// re-read again only once it answers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "contract.hpp"
#include "control_server.hpp"
#include "engine.hpp"
#include "paths.hpp"
#include "privileged.hpp"
#include "remote_source.hpp"
#include "self_check.hpp"

namespace ramparo::daemon {

class Worker {
 public:
  Worker(const Paths& paths, Engine& engine, PrivilegedLink& link, SelfCheck& self_check,
         ListRule rule, std::chrono::seconds check_every, RemoteSource& remote);

  void log(std::string_view message) { log_line(paths_.daemon_log, message); }

  // A request of the control socket: refused at once when it is no add of a
  // DNS name, else queued for the adds' thread; answered through `server`.
  void take(ControlServer& server, uint64_t id, std::string request);

  // The adds' thread, until stop().
  void run_adds();
  // The thread that has dnsmasq re-read the servers-file the adds were
  // folded into, until stop().
  void run_rereads();
  // The engine's thread: the first rebuild, the drop-ins placed, then
  // rebuilds, checks and repairs as they are due, until stop().
  void run_engine();

  // The lists changed (the watch saw it): rebuilt once they have settled.
  void list_changed();
  // The remote list's copy or its timer changed: the same, and pending
  // meanwhile.
  void remote_changed();
  // The machine's DNS may have changed (the engine's watch saw it), and
  // leaves out `coverage` now when the watch could tell: the status says it
  // at once, and the engine follows the machine.
  void machine_changed(std::optional<Coverage> coverage);
  // Rebuilt now, whatever the list (SIGHUP).
  void rebuild_now();
  void stop();

 private:
  using Clock = std::chrono::steady_clock;

  struct Add {
    ControlServer* server;
    uint64_t id;
    std::string domain;
    std::string name;
  };
  // Appends the add to the blocklist: the reply when that settles it (an
  // error, a name already blocked), else nothing and the add waits to be
  // folded in.
  std::optional<std::string> append(const Add& add);
  // The adds since the last rebuild's read folded into the servers-file;
  // the re-reads' thread then has dnsmasq re-read it.
  Result<Done> fold_adds();
  // dnsmasq asked to re-read the servers-file, once it has answered since
  // the last time it was asked: one re-read at a time.
  Result<Done> reread();
  // Whether dnsmasq answers (its re-read done) within a few seconds.
  bool wait_for_reread();
  bool rebuild(bool always);
  void check(std::chrono::milliseconds patience);
  // The engine follows the machine's DNS; what it leaves out is logged when
  // it changed, and the status follows.
  void follow();
  void write_status();
  // When the next repair is due after one that did not help.
  void back_off();
  Clock::duration between_checks() const;

  Paths paths_;
  Engine& engine_;
  PrivilegedLink& link_;
  SelfCheck& self_check_;
  ListRule rule_;
  std::chrono::seconds check_every_;
  RemoteSource& remote_;

  // The servers-file: one writer at a time (a rebuild, the adds' fold), and
  // what a fold keeps of it. Taken before list_mutex_.
  std::mutex servers_mutex_;
  std::optional<uint64_t> list_part_;  // the bytes of the list's names; none: not written
  std::string route_;                  // its last line, the self-check's route
  Probe route_probe_;                  //   for this probe (under state_mutex_ too)
  // One re-read asked at a time, from a rebuild or the re-reads' thread.
  std::mutex reread_mutex_;
  bool reread_asked_ = false;  // dnsmasq asked to re-read, not yet seen answering
  // The list: the adds' appends and a rebuild's read of it.
  std::mutex list_mutex_;
  // Adds since the last rebuild's read (folded into the servers-file), with
  // their file states (before and after the append), in order.
  struct LiveAdd {
    uint64_t seq;
    std::string name;
    std::optional<FileState> before, after;
  };
  std::vector<LiveAdd> live_;
  uint64_t add_seq_ = 0;
  size_t folded_ = 0;  // of live_, those folded into the servers-file
  // What the status says; held only to read or change these.
  std::mutex state_mutex_;
  // The blocklist as the engine has it: as the last rebuild read it, with
  // the daemon's own appends since. A watch event finding the file so needs
  // no rebuild, and shows nothing pending.
  std::optional<FileState> built_;
  uint64_t servers_count_ = 0;  // distinct names of the servers-file last loaded
  uint64_t live_count_ = 0;
  bool verified_ = false;
  bool failed_ = false;  // a rebuild or a fold failed: the list is not all enforced
  uint64_t changes_ = 0, built_changes_ = 0;  // list changes seen, and those rebuilt
  Coverage coverage_;                         // what the machine's DNS leaves out, as last followed
  uint64_t watched_ = 0;                      // the watch's readings of it, counted
  std::string check_reason_;                  // why the last check did not prove blocking
  std::mutex status_mutex_;                   // one status write at a time

  // The engine thread's own.
  std::optional<Probe> probe_;  // of the servers-file last written
  bool placed_ = false;
  Mend mend_ = Mend::Nothing;  // what may mend what the last check found
  bool busy_ = false;          // dnsmasq running but silent
  std::optional<Clock::time_point> busy_since_;
  bool logged_active_ = false, checked_ = false;
  std::string reason_;
  Clock::time_point repair_at_{};
  std::chrono::seconds repair_wait_{0};

  std::mutex work_mutex_;
  std::condition_variable work_;
  std::deque<Add> adds_;
  bool reread_wanted_ = false;             // adds folded in since dnsmasq was last asked to re-read
  std::vector<std::string> reread_names_;  //   the first of them
  std::optional<Clock::time_point> rebuild_at_;
  std::optional<Clock::time_point> follow_at_;
  bool force_ = false;
  bool stopping_ = false;
  // Set when the engine thread has other work (a rebuild, stopping): a
  // check waiting for dnsmasq gives up.
  std::atomic<bool> interrupt_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace ramparo::daemon
