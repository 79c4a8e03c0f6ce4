// send_ipc against a daemon that answers far too much or far too slowly:
// replies of the largest size taken, 1 MiB (valid JSON, garbage, cut short,
// nested, not UTF-8), replies past it, replies that never end, a reply
// trickled one byte a second, and a daemon that never takes the connection.
// Each call must come back in bounded time with the answer the reply calls
// for, and the memory it takes must stay in proportion to the reply.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "blockerd_process.hpp"
#include "commands.hpp"
#include "daemon_link.hpp"
#include "files.hpp"
#include "support.hpp"

namespace ramparo {
namespace {

// Under AddressSanitizer freed memory is held back and every allocation
// padded, so resident sizes say nothing about the code.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryIsMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kHuge = kMaxReplyBytes;  // the largest reply taken

// A long text shown by its length, its first bytes and a hash, so that two
// long texts compare in one line of output.
std::string summary(const std::string& text) {
  if (text.size() <= 100) return text;
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  char tail[64];
  std::snprintf(tail, sizeof tail, "... [%zu bytes, fnv %016llx]", text.size(),
                static_cast<unsigned long long>(hash));
  return text.substr(0, 60) + tail;
}

struct Measured {
  std::string answer;  // summary of "ok" or the error text
  long peak_kib = 0;   // ru_maxrss of the child that made the call
};

// Runs `call` in a forked child and reports its answer and the child's peak
// resident size. A child that makes no call gives the baseline: both start
// as copies of this process.
Measured in_child(const std::function<std::string()>& call) {
  bool clean = false;
  std::string report = test::finish(test::start_child([&] {
                                      std::string answer = call ? summary(call()) : "";
                                      rusage usage{};
                                      ::getrusage(RUSAGE_SELF, &usage);
                                      return std::to_string(usage.ru_maxrss) + "\n" + answer;
                                    }),
                                    &clean);
  if (!clean) return {"(child failed)", 0};
  size_t lf = report.find('\n');
  if (lf == std::string::npos) return {"(no report)", 0};
  return {report.substr(lf + 1), std::stol(report.substr(0, lf))};
}

class HostileDaemon : public ::testing::Test {
 protected:
  test::TempDir dir;
  Paths paths = Paths::under(dir.path());

  // send_ipc through the command table, as the panel calls it.
  std::string call_send_ipc() const {
    Context ctx{paths, Environment{}, {}};
    CommandOutcome outcome = answer_call(
        ctx, CommandRequest::from_json("send_ipc", R"({"cmd":"add","domain":"x.org"})"));
    return outcome ? "ok" : outcome.error();
  }
};

// ---------------------------------------------------------------------------
// Replies of the largest size taken.

struct HugeCase {
  const char* name;
  std::function<std::string()> reply;     // exactly kHuge bytes
  std::function<std::string()> expected;  // "ok" or the error text
};

void PrintTo(const HugeCase& c, std::ostream* os) { *os << c.name; }

// `head`, then `fill` up to kHuge bytes less the size of `tail`, then `tail`.
std::string padded(const std::string& head, char fill, const std::string& tail) {
  std::string s = head;
  s.append(kHuge - head.size() - tail.size(), fill);
  return s + tail;
}

const std::string kErrorHead = R"({"ok":false,"error":")";

class HugeReplies : public HostileDaemon, public ::testing::WithParamInterface<HugeCase> {};

TEST_P(HugeReplies, AnswerAsTheReplyCallsForInBoundedMemory) {
  const HugeCase& c = GetParam();
  std::string reply_file = dir / "reply";
  {
    std::string reply = c.reply();
    ASSERT_EQ(reply.size(), kHuge);
    test::write_file(reply_file, reply);
  }
  test::BlockerdProcess daemon(dir.path(), {"--reply-file", reply_file});

  Measured baseline = in_child(nullptr);
  Measured call = in_child([&] { return call_send_ipc(); });
  EXPECT_EQ(call.answer, summary(c.expected()));
  long growth_kib = call.peak_kib - baseline.peak_kib;
  std::printf("[ measured ] %s: peak RSS growth %.1f MiB for a %zu MiB reply (%.2fx)\n", c.name,
              growth_kib / 1024.0, kHuge / kMiB, growth_kib * 1024.0 / kHuge);
  // Generous, but in proportion to the reply: the received bytes, the JSON
  // reader's two copies of a long token and the slack of string growth come
  // to about 7 times the reply at worst.
  if (kMemoryIsMeasurable) {
    EXPECT_LT(growth_kib * 1024.0, 10.0 * kHuge);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HugeReplies,
    ::testing::Values(
        // A well-formed refusal whose error text is all but 1 MiB long.
        HugeCase{"json_error", [] { return padded(kErrorHead, 'x', "\"}"); },
                 [] { return std::string(kHuge - kErrorHead.size() - 2, 'x'); }},
        // Success followed by 1 MiB of white space.
        HugeCase{"ok_then_white_space", [] { return padded(R"({"ok":true})", ' ', "\n"); },
                 [] { return std::string("ok"); }},
        // Garbage: text that is no JSON value at all.
        HugeCase{"garbage",
                 [] {
                   std::string s(kHuge, '\0');
                   uint64_t x = 88172645463325252ull;  // xorshift64, fixed start
                   for (char& c : s) {
                     x ^= x << 13;
                     x ^= x >> 7;
                     x ^= x << 17;
                     c = static_cast<char>('a' + x % 26);
                   }
                   s[0] = 'q';
                   return s;
                 },
                 [] {
                   return std::string(
                       "Bad response: syntax error while parsing value - invalid literal; "
                       "last read: 'q' at line 1 column 1");
                 }},
        // A string that never ends.
        HugeCase{"unterminated_string", [] { return padded(kErrorHead, 'x', ""); },
                 [] {
                   return "Bad response: EOF while parsing a string at line 1 column " +
                          std::to_string(kHuge);
                 }},
        // A raw control character at the very end of a 1 MiB string: the
        // error quotes only the end of the token it was reading.
        HugeCase{"control_character_at_the_end", [] { return padded(kErrorHead, 'x', "\x01"); },
                 [] {
                   return "Bad response: syntax error while parsing value - invalid string: "
                          "control character U+0001 (SOH) must be escaped to \\u0001; last "
                          "read: '\u2026" +
                          std::string(56, 'x') + "<U+0001>' at line 1 column " +
                          std::to_string(kHuge);
                 }},
        // 1 Mi nested arrays: no recursion may run out of stack.
        HugeCase{"nesting", [] { return std::string(kHuge, '['); },
                 [] {
                   return "Bad response: EOF while parsing a list at line 1 column " +
                          std::to_string(kHuge);
                 }},
        // One byte that is not UTF-8, at the very end.
        HugeCase{"not_utf8_at_the_end", [] { return padded(kErrorHead, 'x', "\xFF\"}"); },
                 [] { return std::string(kNotUtf8); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A reply trickled one byte a second: each read waits about a second, well
// within the per-read limit, so the whole reply arrives although it takes
// longer than that limit in all.

TEST_F(HostileDaemon, ReplyTrickledAByteASecondArrivesWhole) {
  const std::string reply = R"({"ok":1})";  // 8 bytes; a cut reply would be a JSON error
  test::BlockerdProcess daemon(dir.path(),
                               {"--mode", "slow", "--delay-ms", "1000", "--reply", reply});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call_send_ipc(), "unknown error");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("[ measured ] %zu bytes at 1 byte/s arrived in %.2f s (limit per read %d s)\n",
              reply.size(), seconds, kControlSocketTimeoutSeconds);
  // The trickle really outlasted the limit; otherwise the test shows nothing.
  EXPECT_GT(seconds, kControlSocketTimeoutSeconds + 1.0);
}

// ---------------------------------------------------------------------------
// The limits of the exchange: a reply past the cap, a reply that never ends,
// a daemon that trickles forever and one whose backlog is full. Each call is
// made in a child with an alarm, so that a call that would never return
// fails the case instead of holding up the test.

// A stand-in daemon in a child process: listens on the control socket and
// hands the listening socket to `serve`.
class ServerProcess {
 public:
  ServerProcess(const std::string& path, int backlog, const std::function<void(int)>& serve) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0) {
      throw std::runtime_error("cannot listen on " + path);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      serve(fd);
      for (;;) ::pause();
    }
    ::close(fd);
  }
  ~ServerProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

 private:
  pid_t pid_ = -1;
};

// Accepts connections one after another; for each, reads the request to
// its end and then writes `reply` (0 < period: one byte per period), and
// then `forever` again and again until the reader goes away.
std::function<void(int)> answering(std::string reply, std::string forever = "", int period_ms = 0) {
  return [=](int listener) {
    for (;;) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      auto put = [&](const std::string& bytes) {
        if (period_ms == 0) return write_all(fd, bytes).ok();
        for (char c : bytes) {
          ::usleep(static_cast<useconds_t>(period_ms) * 1000);
          if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return false;
        }
        return true;
      };
      bool open = reply.empty() || put(reply);
      while (open && !forever.empty()) open = put(forever);
      ::close(fd);
    }
  };
}

struct LimitCase {
  const char* name;
  std::function<void(int)> serve;  // empty: takes no connection, its backlog filled
  std::string expected;
};

// Fills the backlog of a listener that takes no connection; the sockets
// stay connected-pending while the returned descriptors are open.
std::vector<int> fill_backlog(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  std::vector<int> fds;
  for (int i = 0; i < 64; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class ExchangeLimits : public HostileDaemon, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(ExchangeLimits, EndInTimeWithTheirError) {
  const LimitCase& c = GetParam();
  ServerProcess server(
      paths.control_socket, c.serve ? 8 : 0, c.serve ? c.serve : [](int) {});
  std::vector<int> waiting = c.serve ? std::vector<int>{} : fill_backlog(paths.control_socket);
  Measured baseline = in_child(nullptr);
  Measured call = in_child([&] {
    ::alarm(60);  // far beyond every limit of the exchange
    return call_send_ipc();
  });
  EXPECT_EQ(call.answer, c.expected);
  long growth_kib = call.peak_kib - baseline.peak_kib;
  std::printf("[ measured ] %s: peak RSS growth %.1f MiB\n", c.name, growth_kib / 1024.0);
  if (kMemoryIsMeasurable) {
    EXPECT_LT(growth_kib * 1024.0, 16.0 * kMiB);
  }
  for (int fd : waiting) ::close(fd);
}

const std::string kTooLong =
    "Bad response: the reply is longer than " + std::to_string(kMaxReplyBytes) + " bytes";

INSTANTIATE_TEST_SUITE_P(
    Cases, ExchangeLimits,
    ::testing::Values(
        // The largest reply taken, then one byte more.
        LimitCase{"at_the_cap", answering(R"({"ok":true})" + std::string(kMaxReplyBytes - 11, ' ')),
                  "ok"},
        LimitCase{"one_byte_past_the_cap",
                  answering(R"({"ok":true})" + std::string(kMaxReplyBytes - 10, ' ')), kTooLong},
        // 64 MiB of garbage, and a reply that never ends.
        LimitCase{"garbage_64_MiB",
                  [](int listener) { answering(std::string(64 * kMiB, 'q'))(listener); }, kTooLong},
        LimitCase{"endless", answering(R"({"ok":true})", std::string(65536, ' ')), kTooLong},
        // A byte a second forever: every read is quick, the whole is not.
        LimitCase{"trickled_forever", answering("", " ", 1000), io_error_text(ETIMEDOUT)},
        // Nobody takes the connection.
        LimitCase{"backlog_full", nullptr, "Daemon not reachable: " + io_error_text(ETIMEDOUT)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ramparo
