// The daemon's side of the contract with the panel: the control socket's
// requests and answers, the status file, the log and the append to the
// blocklist under the directory lock. Shared by the real daemon and the
// stand-in used by the panel's tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files.hpp"
#include "names.hpp"
#include "result.hpp"

namespace ramparo::daemon {

// The current time in UTC, ISO 8601 ("2026-12-13T19:04:15Z"): the status
// file's lastUpdated and the start of each log line.
std::string utc_now();

// `bytes` (at most 32) random bytes as hexadecimal digits, from the kernel's
// pool: names nobody can foresee.
std::string random_hex(size_t bytes);

// Appends `bytes` to the regular file `path` through a descriptor opened for
// this append only (O_APPEND), so that a file replaced by rename in between
// is never written through a stale descriptor. Never through a symbolic link;
// a new file gets `mode` less the umask. For the daemon's own files, in
// directories nobody else may write (the log).
Result<Done> append_to_file(const std::string& path, std::string_view bytes, mode_t mode = 0666);

// Appends one line to the log: the time, a space, the message.
void log_line(const std::string& log_path, std::string_view message);

// What the status file says of the remote hosts list that the panel's card
// names (the panel reads none of it).
struct RemoteListRecord {
  bool applied = false;
  uint64_t domain_count = 0;  // its distinct names enforced
  std::string reason;         // why it is not applied
};

// What the status file says.
struct StatusRecord {
  bool active = false;        // blocking verified, and the list enforced as it stands
  uint64_t domain_count = 0;  // distinct names enforced
  bool pending = false;       // a change of the list not yet enforced (a rebuild to come)
  std::optional<RemoteListRecord> remote_list;  // none: not said
  // The real daemon's alone (none for the stand-in):
  std::string engine;  // how it blocks: "network-manager", "systemd-resolved", "none"
  std::vector<std::string> not_covered;  // domains whose names go to another server
  std::string reason;                    // while not active: why
};

// Writes the status file whole: a file of an unpredictable name beside it,
// made for this write only (O_EXCL, never through a link), renamed over the
// old one, so that a reader never sees half of it and nobody can hand the
// daemon a file of theirs to write. Mode 0644: readable by the panel's
// users. When that fails, a status file of the daemon's own that claimed
// more than `record` is emptied (it shows as "Daemon offline"), never left
// standing; kStatusInTheWay when the rename was refused (the name is held by
// a file of another user) and nothing could be written.
Result<Done> write_status(const std::string& path, const StatusRecord& record);
inline constexpr const char* kStatusInTheWay =
    "the status file's name is held by another user's file";

// What tells one state of a file from another: its inode, size and
// modification time.
struct FileState {
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileState&) const = default;
};
// The file's state; nothing when it does not exist.
std::optional<FileState> state_of(const std::string& path);
std::optional<FileState> state_of(int fd);

// Which files in the lists' directory the daemon takes as lists. Whose:
// root's, its own, and its group's members' (those of the group named, by
// their primary group or the group's member list); without a group the
// directory is open to everybody, and so is the list. And with no other hard
// link (another name of the file could be anything a member may link to);
// the stand-in, a double of the daemon for the panel's tests, takes a list
// the panel rewrites in place for its other names.
struct ListRule {
  std::optional<gid_t> group;
  bool one_link = true;
  bool allow(uid_t owner) const;
};

enum class ListAccess { Read, Append };
// The texts of open_list's refusals beyond the system's own.
inline constexpr const char* kOtherHardLinks = "the list has other hard links";
inline constexpr const char* kNotAMembersFile = "the list belongs to a user outside the group";

// The one rule by which the daemon opens a list file that members may
// change, for reading it and for appending to it alike: relative to a
// descriptor of its directory, without following a symbolic link unless it
// is root's or the daemon's own (the panel's rule, each link in turn),
// without blocking (a FIFO or a device opens at once); then, on the
// descriptor, a regular file with no other hard link, owned as `rule`
// allows. Never creates anything. A missing file is ENOENT's text, with
// `missing` set.
Result<Fd> open_list(const std::string& path, ListAccess access, const ListRule& rule,
                     bool* missing = nullptr);

// Creates the list at `path` where there is none, as the lists' directory
// wants it: group `gid` and mode 0664 (0666 without a group, whatever the
// umask). O_EXCL: a link or a file put there meanwhile is never opened.
Result<Fd> create_list(const std::string& path, std::optional<gid_t> gid);

// Byte for byte equal entries (the stand-in's rule).
AlreadyListed equal_entry(std::string_view entry);

// Appends `line` to the blocklist under the directory lock, unless an entry
// of the file is already `listed` (the file is read block by block, not held
// whole, and appended to on the same descriptor: open_list's rule). A
// missing blocklist is created (create_list) with the rule's group. True
// when it was appended. `before` and `after`, when given, get the file's
// states under the lock, before and after the append, so that a watcher can
// tell this change from others.
Result<bool> append_entry(const std::string& blocklist, std::string_view line,
                          const AlreadyListed& listed, const ListRule& rule,
                          std::optional<FileState>* before = nullptr,
                          std::optional<FileState>* after = nullptr);

// A listening Unix stream socket at `path` with `mode`, and group `gid` when
// given, replacing a stale socket file left there; an error text when it
// can't be made.
Result<Fd> listen_at(const std::string& path, mode_t mode, std::optional<gid_t> gid = {});

// The request of one connection, read until the client shuts down its
// sending side; nothing when it is longer than `limit` bytes (the rest is
// not read). A read that fails or times out ends the request.
std::optional<std::string> read_request(int fd, size_t limit = SIZE_MAX);

std::string ok_reply();
std::string error_reply(std::string_view text);

// An "add" request, decoded: the domain, or the error reply's text.
struct AddRequest {
  std::string domain;
  std::string error;  // empty when the request is an add of `domain`
};
// Decodes a request: a JSON object with "cmd":"add" and a string "domain"
// that is not blank and holds no control character (one line per entry).
AddRequest parse_add(std::string_view request);

}  // namespace ramparo::daemon
