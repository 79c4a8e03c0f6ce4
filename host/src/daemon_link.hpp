// The daemon link: its status file, its control socket and its log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context.hpp"
#include "result.hpp"

namespace ramparo {

struct Status {
  bool active = false;
  uint64_t domain_count = 0;
  std::string last_updated;
};

// Each single write and each single read on the control socket gives up
// after this many seconds without progress; so does connecting.
inline constexpr int kControlSocketTimeoutSeconds = 5;

// The whole exchange over the control socket, connecting included, gives
// up after this many seconds, however steadily the daemon trickles.
inline constexpr int kControlExchangeDeadlineSeconds = 15;

// A reply longer than this is no reply of the daemon's: reading stops
// there, with a "Bad response: " error.
inline constexpr size_t kMaxReplyBytes = size_t{1} << 20;

// Reads the status text: one JSON object with exactly the keys active,
// domainCount and lastUpdated (others ignored), or an array of those three
// values. Fails with the JSON error text.
Result<Status> parse_status(std::string_view text);

// A status file holds a few dozen bytes; one larger than this is refused
// unread (EFBIG's text), as a malformed one would be, instead of being read
// whole every time the panel polls.
inline constexpr uint64_t kMaxStatusBytes = 64 * 1024;

// Reads and parses the daemon's status file; fails with the I/O error text or
// the JSON error text.
Result<Status> read_status(const Paths& paths);

// {"cmd":...} or {"cmd":...,"domain":...}, compact, values escaped as JSON
// strings and otherwise unchanged.
std::string control_message(std::string_view cmd, const std::optional<std::string>& domain);

// The daemon's verdict from the raw bytes of its reply: success when the
// reply is a JSON object whose `ok` is true.
Result<Done> interpret_reply(std::string_view reply);

// Sends one control message over the daemon's control socket and reads the
// daemon's reply until it closes the connection, within the limits above.
Result<Done> send_ipc(const Paths& paths, std::string_view cmd,
                      const std::optional<std::string>& domain);

// The log is read within fixed bounds, whatever its size, since the panel asks
// for it every few seconds: only its last kLogTailBytes are looked at (a
// line that begins before them is not shown), and a line longer than
// kMaxLogLineBytes is cut after that many bytes, at a character boundary.
inline constexpr uint64_t kLogTailBytes = 16 * 1024 * 1024;
inline constexpr size_t kMaxLogLineBytes = 4096;

// Up to `count` non-blank lines taken from the end of `text`, in file order,
// without their line endings, each cut to kMaxLogLineBytes. `text` must be
// valid UTF-8.
std::vector<std::string_view> newest_lines(std::string_view text, uint64_t count);

// The newest `count` non-blank lines of the daemon log, oldest first; empty
// when the log cannot be read or its last kLogTailBytes (all of an ordinary
// log) are not UTF-8 throughout.
std::vector<std::string> get_log(const Paths& paths, uint64_t count);

}  // namespace ramparo
