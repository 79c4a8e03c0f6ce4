#include "daemon_link.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "files.hpp"
#include "json_reader.hpp"
#include "json_writer.hpp"
#include "text.hpp"

namespace ramparo {

namespace {

// ---------------------------------------------------------------------------
// The status file.

// Checks the status text step by step as the reader goes.
class StatusReader {
 public:
  Status status;

  std::optional<std::string> operator()(const JsonEvent& e) {
    if (e.depth == 0) return top_level(e);
    if (e.depth > 1) return std::nullopt;  // inside an ignored value
    return is_array_ ? element(e) : member(e);
  }

 private:
  enum Field { kActive, kDomainCount, kLastUpdated, kFieldCount, kIgnored = kFieldCount };
  static constexpr std::array<const char*, kFieldCount> kNames = {"active", "domainCount",
                                                                  "lastUpdated"};

  std::optional<std::string> top_level(const JsonEvent& e) {
    switch (e.kind) {
      case JsonKind::BeginObject:
        return std::nullopt;
      case JsonKind::BeginArray:
        is_array_ = true;
        return std::nullopt;
      case JsonKind::EndObject:
        for (int f = 0; f < kFieldCount; ++f) {
          if (!seen_[f]) return std::string("missing field `") + kNames[f] + "`";
        }
        return std::nullopt;
      case JsonKind::EndArray:
        if (elements_ < kFieldCount) return invalid_length(elements_);
        return std::nullopt;
      default:
        return "invalid type: " + describe(e) + ", expected a status object";
    }
  }

  std::optional<std::string> member(const JsonEvent& e) {
    if (e.kind == JsonKind::Key) {
      field_ = kIgnored;
      for (int f = 0; f < kFieldCount; ++f) {
        if (e.text == kNames[f]) field_ = static_cast<Field>(f);
      }
      if (field_ != kIgnored && seen_[field_]) {
        return std::string("duplicate field `") + kNames[field_] + "`";
      }
      return std::nullopt;
    }
    if (field_ == kIgnored) return std::nullopt;
    return take(field_, e);
  }

  std::optional<std::string> element(const JsonEvent& e) {
    if (elements_ == kFieldCount) return invalid_length(elements_ + 1);
    return take(static_cast<Field>(elements_++), e);
  }

  static std::string invalid_length(size_t n) {
    return "invalid length " + std::to_string(n) + ", expected an array of 3 elements";
  }

  std::optional<std::string> take(Field field, const JsonEvent& e) {
    seen_[field] = true;
    switch (field) {
      case kActive:
        if (e.kind != JsonKind::Boolean) return invalid_type(e, "a boolean");
        status.active = e.boolean;
        return std::nullopt;
      case kDomainCount:
        return take_count(e);
      case kLastUpdated:
        if (e.kind != JsonKind::String) return invalid_type(e, "a string");
        status.last_updated = e.text;
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }

  std::optional<std::string> take_count(const JsonEvent& e) {
    constexpr const char* expected = "a non-negative integer";
    switch (e.kind) {
      case JsonKind::Unsigned:
        status.domain_count = e.unsigned_value;
        return std::nullopt;
      case JsonKind::Negative:
        if (e.negative_value != 0) return invalid_value(e, expected);
        status.domain_count = 0;  // -0
        return std::nullopt;
      case JsonKind::Float:
        // Integers beyond 64 bits come as floating point, written without
        // fraction or exponent.
        if (e.text.find_first_of(".eE") == std::string_view::npos) {
          return "invalid value: integer `" + quote_head(e.text) + "`, expected " +
                 (e.text.front() == '-' ? expected : "an integer that fits 64 bits");
        }
        return invalid_type(e, expected);
      default:
        return invalid_type(e, expected);
    }
  }

  static std::string invalid_type(const JsonEvent& e, const char* expected) {
    return "invalid type: " + describe(e) + ", expected " + expected;
  }
  static std::string invalid_value(const JsonEvent& e, const char* expected) {
    return "invalid value: " + describe(e) + ", expected " + expected;
  }

  bool is_array_ = false;
  size_t elements_ = 0;
  Field field_ = kIgnored;
  std::array<bool, kFieldCount> seen_{};
};

// ---------------------------------------------------------------------------
// The control socket.

// Picks `ok` and `error` out of a reply object; of a repeated member the last
// one counts. Anything that is not an object has neither.
class ReplyReader {
 public:
  bool ok = false;
  std::optional<std::string> error;

  std::optional<std::string> operator()(const JsonEvent& e) {
    if (e.depth == 0) {
      if (e.kind == JsonKind::BeginObject) is_object_ = true;
      return std::nullopt;
    }
    if (e.depth != 1 || !is_object_) return std::nullopt;
    if (e.kind == JsonKind::Key) {
      member_ = e.text == "ok" ? Member::Ok : e.text == "error" ? Member::Error : Member::Other;
      return std::nullopt;
    }
    if (e.kind == JsonKind::EndObject || e.kind == JsonKind::EndArray) return std::nullopt;
    if (member_ == Member::Ok) ok = e.kind == JsonKind::Boolean && e.boolean;
    if (member_ == Member::Error) {
      error = e.kind == JsonKind::String ? std::optional<std::string>(e.text) : std::nullopt;
    }
    member_ = Member::Other;
    return std::nullopt;
  }

 private:
  enum class Member { Ok, Error, Other };
  bool is_object_ = false;
  Member member_ = Member::Other;
};

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // macOS: SO_NOSIGPIPE is set on the socket instead
#endif

using Clock = std::chrono::steady_clock;

// The time limits of one exchange: each step (connecting, each write, each
// read) must progress within the step limit, and all of it end by the
// deadline.
class ExchangeClock {
 public:
  ExchangeClock()
      : deadline_(Clock::now() + std::chrono::seconds(kControlExchangeDeadlineSeconds)) {}

  // Starts a step: its limit counts from now.
  void progress() { step_end_ = Clock::now() + std::chrono::seconds(kControlSocketTimeoutSeconds); }

  // Milliseconds left for the current step, 0 when it is over.
  int remaining_ms() const {
    auto end = std::min(step_end_, deadline_);
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
  }

  // The error of a step that ran out of time: the whole exchange's deadline,
  // or the step's own limit, reported as the system's time-out error of a
  // socket read or write.
  std::string expired_text() const {
    return io_error_text(Clock::now() >= deadline_ ? ETIMEDOUT : EAGAIN);
  }

 private:
  Clock::time_point deadline_;
  Clock::time_point step_end_ = Clock::now();
};

// Waits until `fd` is ready for `events`; false when the step's time ran out.
bool wait_ready(int fd, short events, const ExchangeClock& clock) {
  for (;;) {
    int ms = clock.remaining_ms();
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the next call reports the error
  }
}

// A connected, non-blocking stream socket, closed on exec, that never raises
// SIGPIPE. Fails with the I/O error text; a daemon that does not take the
// connection in time (its backlog full) fails with the time-out error.
Result<Fd> connect_unix(const std::string& path, ExchangeClock& clock) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A longer path would be cut short and a leading NUL would name a socket
  // in Linux's abstract namespace; neither is the file asked for.
  if (path.size() >= sizeof address.sun_path) return fail(io_error_text(ENAMETOOLONG));
  if (path.empty()) return fail(io_error_text(ENOENT));
  if (path.find('\0') != std::string::npos) return fail(io_error_text(EINVAL));
  std::memcpy(address.sun_path, path.data(), path.size());

#ifdef SOCK_CLOEXEC
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return fail(io_error_text(errno));
#else
  Fd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!socket) return fail(io_error_text(errno));
  if (::fcntl(socket.get(), F_SETFD, FD_CLOEXEC) != 0) return fail(io_error_text(errno));
  int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(io_error_text(errno));
  }
#endif
#ifdef SO_NOSIGPIPE
  int on = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) {
    return fail(io_error_text(errno));
  }
#endif
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  clock.progress();
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
      return socket;
    }
    if (errno == EINTR) continue;
    if (errno == EINPROGRESS) {
      // The connection completes in the background (macOS, full backlog).
      if (!wait_ready(socket.get(), POLLOUT, clock)) return fail(io_error_text(ETIMEDOUT));
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      if (error != 0) return fail(io_error_text(error));
      return socket;
    }
    if (errno != EAGAIN) return fail(io_error_text(errno));
    // Linux answers a full backlog at once with EAGAIN and has nothing to
    // wait on: try again a little later, until the step's time is up.
    int ms = clock.remaining_ms();
    if (ms == 0) return fail(io_error_text(ETIMEDOUT));
    std::this_thread::sleep_for(std::min(pause, std::chrono::milliseconds(ms)));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

// One send or receive on the non-blocking socket (`call`, answering like
// send and recv): tried again when interrupted, and when the socket is not
// ready yet, once it is, within the step's time. How many bytes it moved.
template <class Call>
Result<size_t> socket_step(int fd, short events, const ExchangeClock& clock, Call call) {
  for (;;) {
    ssize_t n = call();
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(io_error_text(errno));
    if (!wait_ready(fd, events, clock)) return fail(clock.expired_text());
  }
}

Result<Done> send_whole(int fd, std::string_view data, ExchangeClock& clock) {
  clock.progress();
  while (!data.empty()) {
    auto n = socket_step(fd, POLLOUT, clock,
                         [&] { return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL); });
    if (!n) return fail(n.error());
    if (*n == 0) return fail(kShortWrite);
    data.remove_prefix(*n);
    clock.progress();
  }
  return Done{};
}

// Receives until the daemon closes its side, refusing more than
// kMaxReplyBytes.
Result<std::string> receive_to_end(int fd, ExchangeClock& clock) {
  std::string data;
  char buffer[4096];
  clock.progress();
  for (;;) {
    auto got = socket_step(fd, POLLIN, clock, [&] { return ::recv(fd, buffer, sizeof buffer, 0); });
    if (!got) return fail(got.error());
    const size_t n = *got;
    if (n == 0) return data;
    if (n > kMaxReplyBytes - data.size()) {
      return fail("Bad response: the reply is longer than " + std::to_string(kMaxReplyBytes) +
                  " bytes");
    }
    data.append(buffer, n);
    clock.progress();
  }
}

// ---------------------------------------------------------------------------
// The daemon log.

// Fills `size` bytes from `offset`; false on an error or a file that ended
// early (cut short while being read).
bool read_exactly(int fd, char* out, size_t size, uint64_t offset) {
  auto got = pread_full(fd, out, size, offset);
  return got && *got == size;
}

// The length of `bytes` without an incomplete UTF-8 sequence at its end.
size_t without_partial_char(std::string_view bytes) {
  size_t n = bytes.size();
  for (size_t back = 1; back <= 4 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? n - back : n;
  }
  return n;  // only continuation bytes: invalid, which the check will see
}

// Checks the bytes of the file from `from` to `size` in fixed-size pieces, so
// that a large log needs no buffer of its size. A character cut by the end of
// a piece is carried over to the next one; one cut by `from` (a start inside
// the file) is not looked at.
bool is_utf8_file(int fd, uint64_t from, uint64_t size) {
  constexpr size_t kPiece = 256 * 1024;
  std::vector<char> buffer(kPiece + 4);
  size_t carried = 0;
  uint64_t offset = from;
  while (offset < size) {
    auto want = static_cast<size_t>(std::min<uint64_t>(kPiece, size - offset));
    if (!read_exactly(fd, buffer.data() + carried, want, offset)) return false;
    size_t skipped = 0;
    if (offset == from && from > 0) {
      while (skipped < 3 && skipped < want &&
             (static_cast<unsigned char>(buffer[skipped]) & 0xC0) == 0x80) {
        ++skipped;
      }
    }
    offset += want;
    size_t have = carried + want;
    std::string_view bytes(buffer.data() + skipped, have - skipped);
    size_t checked = offset < size ? without_partial_char(bytes) : bytes.size();
    if (!is_valid_utf8(bytes.substr(0, checked))) return false;
    carried = bytes.size() - checked;
    std::memmove(buffer.data(), bytes.data() + checked, carried);
  }
  return true;
}

// `line` cut after kMaxLogLineBytes, without splitting a character.
std::string_view cut_line(std::string_view line) {
  if (line.size() <= kMaxLogLineBytes) return line;
  size_t end = kMaxLogLineBytes;
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  return line.substr(0, end);
}

// Walks back from the end of `text` collecting up to `count` non-blank lines,
// newest first. If `text` is only the tail of the log (`whole` false), its
// part before the first LF may be a piece of a longer line and is not used.
// Returns whether the walk is complete: enough lines, or the start of the log
// reached.
bool collect_newest(std::string_view text, bool whole, uint64_t count,
                    std::vector<std::string_view>& newest_first) {
  newest_first.clear();
  size_t end = text.size();  // one past the ending of the next line to take
  while (newest_first.size() < count) {
    if (end == 0) return whole;
    bool ended_by_lf = text[end - 1] == '\n';
    size_t content_end = ended_by_lf ? end - 1 : end;
    const void* lf = content_end == 0 ? nullptr : ::memrchr(text.data(), '\n', content_end);
    size_t start = lf ? static_cast<size_t>(static_cast<const char*>(lf) - text.data()) + 1 : 0;
    if (start == 0 && !whole) return false;
    if (ended_by_lf && content_end > start && text[content_end - 1] == '\r') --content_end;
    std::string_view line = text.substr(start, content_end - start);
    if (!is_blank(line)) newest_first.push_back(cut_line(line));
    end = start;
  }
  return true;
}

// Reads the file's tail, growing the window until it holds `count` complete
// non-blank lines, the whole file or kLogTailBytes.
std::optional<std::vector<std::string>> newest_lines_of_file(int fd, uint64_t size,
                                                             uint64_t count) {
  constexpr uint64_t kFirstWindow = 64 * 1024;
  const uint64_t most = std::min(size, kLogTailBytes);
  std::vector<std::string_view> newest_first;
  std::string window;
  uint64_t length = std::min(most, kFirstWindow);
  for (;;) {
    window.resize(static_cast<size_t>(length));
    if (!read_exactly(fd, window.data(), window.size(), size - length)) return std::nullopt;
    if (collect_newest(window, length == size, count, newest_first) || length == most) break;
    length = std::min(most, length * 4);
  }
  std::vector<std::string> lines;
  lines.reserve(newest_first.size());
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
    // The tail was read after the check; a log rewritten meanwhile could
    // bring bytes that were never checked.
    if (!is_valid_utf8(*it)) return std::nullopt;
    lines.emplace_back(*it);
  }
  return lines;
}

}  // namespace

// ---------------------------------------------------------------------------

Result<Status> parse_status(std::string_view text) {
  StatusReader reader;
  if (auto read = read_json(text, std::ref(reader)); !read) return fail(read.error());
  return std::move(reader.status);
}

Result<Status> read_status(const Paths& paths) {
  auto text = read_text_file(paths.status_file, Links::Follow, kMaxStatusBytes);
  if (!text) return fail(text.error());
  return parse_status(*text);
}

std::string control_message(std::string_view cmd, const std::optional<std::string>& domain) {
  JsonWriter message;
  message.begin_object().key("cmd").string(cmd);
  if (domain) message.key("domain").string(*domain);
  return message.end_object().take();
}

Result<Done> interpret_reply(std::string_view reply) {
  if (!is_valid_utf8(reply)) return fail(kNotUtf8);
  ReplyReader reader;
  if (auto read = read_json(reply, std::ref(reader)); !read) {
    return fail("Bad response: " + read.error());
  }
  if (reader.ok) return Done{};
  return fail(reader.error.value_or("unknown error"));
}

Result<Done> send_ipc(const Paths& paths, std::string_view cmd,
                      const std::optional<std::string>& domain) {
  const std::string message = control_message(cmd, domain);
  ExchangeClock clock;
  auto connection = connect_unix(paths.control_socket, clock);
  if (!connection) return fail("Daemon not reachable: " + connection.error());
  const int fd = connection->get();
  if (auto sent = send_whole(fd, message, clock); !sent) return sent;
  // The end of our sending direction is the end of the message.
  if (::shutdown(fd, SHUT_WR) != 0) return fail(io_error_text(errno));
  auto reply = receive_to_end(fd, clock);
  if (!reply) return fail(reply.error());
  return interpret_reply(*reply);
}

std::vector<std::string_view> newest_lines(std::string_view text, uint64_t count) {
  std::vector<std::string_view> lines;
  collect_newest(text, /*whole=*/true, count, lines);
  std::reverse(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> get_log(const Paths& paths, uint64_t count) {
  if (count == 0) return {};
  // Only a regular file, opened without blocking: a FIFO or a device in the
  // log's place gives no lines.
  auto file = open_regular_for_reading(paths.daemon_log);
  if (!file) return {};
  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || st.st_size == 0) return {};
  // Only the bytes present now count; whatever the daemon appends meanwhile
  // waits for the next call.
  auto size = static_cast<uint64_t>(st.st_size);
  if (!is_utf8_file(file->get(), size - std::min(size, kLogTailBytes), size)) return {};
  return newest_lines_of_file(file->get(), size, count).value_or(std::vector<std::string>{});
}

}  // namespace ramparo
