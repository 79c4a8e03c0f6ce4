// The remote hosts list that the panel's card names, applied beside the
// blocklist: the copy ramparo-fetch-list keeps (fetcher/), read on every
// rebuild while the fetch's timer is enabled, its names added to the
// engine's.
//
// The copy is input from outside, whatever the fetch checked: a server sent
// it, and the user that wrote it is not the daemon's. It lies where only
// root and that user may go (systemd keeps a dynamic user's state under
// /var/lib/private, root's alone), so the privileged part opens that one
// path, built in, never through a link at its end, and hands the worker the
// descriptor of a regular file with no other name; it reads nothing of it.
// The worker reads at most kMaxKeptBytes and checks each entry again as the
// fetch does: the entry rules, and the names never taken from a list from
// outside (public suffixes, the list's own host).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract.hpp"
#include "files.hpp"
#include "result.hpp"
#include "servers_file.hpp"

namespace ramparo::daemon {

// The unit whose enablement turns the remote list on and off.
inline constexpr const char* kFetchTimer = "ramparo-fetch-list.timer";

// Every path the remote list is read from or watched at; all under `root`
// (empty for the system's own).
struct RemoteSourcePaths {
  std::string state_dir;  // the fetch's state directory (remote_list_paths.hpp)
  std::string kept;       // its copy
  // What `systemctl enable` makes for the timer and `systemctl mask` puts in
  // its place, for good (/etc) and until the next boot (/run).
  std::vector<std::string> enabled_by;
  std::vector<std::string> masked_by;
  // The folders holding those, which the worker watches.
  std::vector<std::string> timer_dirs;

  static RemoteSourcePaths under(const std::string& root);
};

// Why the timer is off: "<timer> is masked", "<timer> is disabled"; empty
// when it is enabled.
std::string timer_off_reason(const RemoteSourcePaths& paths);

// --- the privileged part's ----------------------------------------------

// Has `watch` (an inotify instance the worker reads; -1 for none) follow
// the copy's folder and the folder above it (the fetch's folder comes with
// its service's first run), then opens the copy for reading: never through
// a symbolic link at its end, never waiting (a FIFO), and only a regular
// file with no other hard link. No descriptor when no copy is kept.
Result<Fd> open_remote_copy(const RemoteSourcePaths& paths, int watch);

// --- the worker's -------------------------------------------------------

class RemoteSource {
 public:
  // `open` has the privileged part open the copy (open_remote_copy).
  RemoteSource(RemoteSourcePaths paths, std::function<Result<Fd>()> open);

  // The timer's folders that exist added to `watch`.
  void watch_timer(int watch) const;
  // Reads the events waiting on `watch`: whether one may concern the remote
  // list (its copy, its folder, the timer's links, events lost). The
  // timer's folders are watched again after such a change.
  bool take_events(int watch) const;

  // What tells one state of the remote list from another, before it is
  // read: the timer's, and the copy's or why it could not be opened.
  struct Input {
    std::string off;  // the timer's reason, when off
    bool kept = false;
    std::optional<FileState> copy;
    std::string refused;  // why the copy was not opened
    bool operator==(const Input&) const = default;
  };
  // The list as it stands now, its copy opened.
  struct Look {
    Input input;
    Fd copy;
  };
  Look look() const;
  // Whether `look` finds the list as the rebuild in force applied it.
  bool as_built(const Look& look) const;

  // What a rebuild takes of the list, for the status and the log.
  struct Taken {
    Input input;
    RemoteListRecord record;
    uint64_t skipped = 0;          // entries of the copy naming nothing
    uint64_t withheld = 0;         // names never taken from outside
    std::vector<uint64_t> hashes;  // of its names, sorted
  };
  // Its names checked and added to `names`.
  Taken read_into(Look& look, ListNames& names) const;
  // The servers-file with `taken` is written: it is the list in force. The
  // log's line when it is not applied and was not already said so (first,
  // or for another reason); empty otherwise.
  std::string commit(Taken taken);

  // What the last commit's log line of the rebuild adds: " (N from the
  // remote hosts list...)"; empty when not applied.
  std::string loaded_text() const;
  // Whether `name` is among the names in force from the list (an add of it
  // adds no name to those blocked).
  bool enforces(std::string_view name) const;
  // What the status says of it; nothing before the first commit.
  std::optional<RemoteListRecord> record() const;

 private:
  RemoteSourcePaths paths_;
  std::function<Result<Fd>()> open_;
  mutable std::mutex mutex_;  // guards built_ (the adds' thread asks enforces())
  std::optional<Taken> built_;
};

}  // namespace ramparo::daemon
