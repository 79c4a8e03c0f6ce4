// The daemon's side of the contract with the panel: the control socket's
// requests and answers, the status file, the log and the append to the
// blocklist under the directory lock. Shared by the real daemon and the
// stand-in used by the panel's tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "files.hpp"
#include "result.hpp"

namespace ramparo::daemon {

// The current time in UTC, ISO 8601 ("2026-12-13T19:04:15Z"): the status
// file's lastUpdated and the start of each log line.
std::string utc_now();

// Appends `bytes` to `path` through a descriptor opened for this append only
// (O_APPEND), so that a file replaced by rename in between is never written
// through a stale descriptor. A new file gets `mode` less the umask.
Result<Done> append_to_file(const std::string& path, std::string_view bytes, mode_t mode = 0666);

// Appends one line to the log: the time, a space, the message.
void log_line(const std::string& log_path, std::string_view message);

// Writes the status file whole, aside and renamed over the old one, so that
// a reader never sees half of it. Mode 0644: readable by the panel's users.
Result<Done> write_status(const std::string& path, bool active, uint64_t domain_count);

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

// Appends `domain` as a line of its own to the blocklist under the directory
// lock, unless an entry of the file already equals it (the file is read
// block by block, not held whole). True when it was appended. `before` and
// `after`, when given, get the file's states under the lock, before and
// after the append, so that a watcher can tell this change from others.
Result<bool> append_entry(const std::string& blocklist, std::string_view domain,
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
