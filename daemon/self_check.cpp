/*
 * Runs a small DNS responder on loopback, in a thread of its own, and asks the machine's resolvers
 * for made-up names that the responder knows. fresh() makes a name with its address, route() gives
 * the configuration line that leads to the responder, and ask() queries the resolvers of
 * resolv.conf: the address coming back shows that a resolver follows that line. The probes are
 * shared between the responder's thread and the callers under mutex_. A name has to come from
 * fresh() and its route has to reach the resolver's configuration before ask() can find it proved.
 */
#include "self_check.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "contract.hpp"
#include "text.hpp"

namespace ramparo::daemon {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kTypeA = 1, kTypeAaaa = 28, kTypeAny = 255, kClassIn = 1;
constexpr uint16_t kQr = 0x8000, kRd = 0x0100, kRa = 0x0080;
constexpr uint16_t kRcodeRefused = 5;
// The C library uses no more than three (MAXNS).
constexpr size_t kMaxResolvers = 3;

// DNS numbers are big-endian: the bytes 0x01 0x00 give 256. The caller must have checked that both
// bytes are there.
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

// DNS names match without regard to ASCII case. The letters are folded by hand so that the locale
// has no say.
bool equal_names(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reads the name at `at` (following compression pointers) as dotted text;
// `at` ends past it. False when the message is malformed.
bool read_name(const uint8_t* msg, size_t size, size_t& at, std::string& name) {
  name.clear();
  size_t pos = at;
  bool jumped = false;
  // The bound covers labels and pointers together, so pointers that lead back to each other end in
  // false instead of looping.
  for (int hops = 0; hops < 64; ++hops) {
    if (pos >= size) return false;
    uint8_t length = msg[pos];
    if (length == 0) {
      // `at` goes past the name as it lies in place: after its zero byte, or after the two bytes
      // of its first pointer, wherever that leads.
      if (!jumped) at = pos + 1;
      return true;
    }
    if ((length & 0xc0) == 0xc0) {
      if (pos + 1 >= size) return false;
      if (!jumped) at = pos + 2;
      jumped = true;
      // The low 14 bits are an offset from the message's start: 0xc0 0x0c gives 12, the first byte
      // after the header.
      pos = (length & 0x3f) << 8 | msg[pos + 1];
      continue;
    }
    if ((length & 0xc0) != 0 || pos + 1 + length > size) return false;
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(msg + pos + 1), length);
    pos += 1 + length;
  }
  return false;
}

// The resolvers resolv.conf names, as the C library reads it.
std::vector<sockaddr_storage> resolvers_of(const std::string& resolv_conf, socklen_t* lengths) {
  // `lengths` needs room for kMaxResolvers entries and is filled in step with the list returned,
  // which is never empty.
  std::vector<sockaddr_storage> out;
  auto text = read_file(resolv_conf, Links::Follow, 1 << 20);
  if (text) {
    for_each_line(*text, [&](std::string_view line) {
      if (out.size() == kMaxResolvers || !line.starts_with("nameserver")) return;
      line.remove_prefix(10);
      if (line.empty() || (line.front() != ' ' && line.front() != '\t')) return;
      line = trim_white_space(line);
      std::string address(line.substr(0, line.find_first_of(" \t")));
      addrinfo hints{};
      // Numeric only, so that reading the list causes no lookup through the resolvers it names. An
      // address that doesn't parse is skipped and doesn't count towards the three.
      hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
      hints.ai_socktype = SOCK_DGRAM;
      addrinfo* found = nullptr;
      if (::getaddrinfo(address.c_str(), "53", &hints, &found) != 0) return;
      sockaddr_storage a{};
      std::memcpy(&a, found->ai_addr, found->ai_addrlen);
      lengths[out.size()] = found->ai_addrlen;
      out.push_back(a);
      ::freeaddrinfo(found);
    });
  }
  if (out.empty()) {  // none named: the C library asks the machine itself
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(53);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_storage a{};
    std::memcpy(&a, &local, sizeof local);
    lengths[0] = sizeof local;
    out.push_back(a);
  }
  return out;
}

std::string text_of(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (a.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
  }
  return text;
}

// One resolver's reply to a query for `name`'s records of `type`, its
// question matched: the reply and where its answers begin; nothing in time.
struct Reply {
  uint8_t bytes[4096];
  size_t size = 0;
  size_t answers_at = 0;
};
// Sends the query once, on a connected socket, so the kernel delivers datagrams from that server's
// address alone. A datagram with another id, without the reply bit or for another name is dropped
// and the wait goes on. The deadline is a point in time, so strays don't prolong it.
bool exchange(const std::string& asked, uint16_t type, const sockaddr_storage& server,
              socklen_t length, Clock::time_point deadline, Reply& reply) {
  Fd fd(::socket(server.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&server), length) != 0) {
    return false;
  }
  uint16_t id = static_cast<uint16_t>(std::strtoul(random_hex(2).c_str(), nullptr, 16));
  std::string query = dns_query(id, asked, type);
  if (::send(fd.get(), query.data(), query.size(), MSG_NOSIGNAL) < 0) return false;
  for (;;) {
    // Rounded down to whole milliseconds: with 0.6 ms left the count is 0 and time is up.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd.get(), POLLIN, 0};
    if (retry_interrupted([&] { return ::poll(&p, 1, static_cast<int>(left.count())); }) <= 0) {
      continue;
    }
    ssize_t n = ::recv(fd.get(), reply.bytes, sizeof reply.bytes, 0);
    if (n < 12) continue;  // refused by the kernel (nothing listening) or too short
    reply.size = static_cast<size_t>(n);
    const uint8_t* r = reply.bytes;
    if (u16(r) != id || !(u16(r + 2) & kQr) || u16(r + 4) != 1) continue;
    size_t at = 12;
    std::string name;
    if (!read_name(r, reply.size, at, name) || at + 4 > reply.size || !equal_names(name, asked)) {
      continue;
    }
    // Past the question's type and class, two bytes each.
    reply.answers_at = at + 4;
    return true;
  }
}

// What one resolver answers for the probe: its address among the answers
// (Proved), another answer (Wrong), or nothing in time (Silent).
SelfCheck::Answer ask_one(const Probe& probe, const sockaddr_storage& server, socklen_t length,
                          Clock::time_point deadline) {
  Reply reply;
  if (!exchange(probe.name, kTypeA, server, length, deadline, reply)) {
    return SelfCheck::Answer::Silent;
  }
  const uint8_t* r = reply.bytes;
  size_t at = reply.answers_at;
  if ((u16(r + 2) & 0xf) != 0) return SelfCheck::Answer::Wrong;  // NXDOMAIN, REFUSED, ...
  std::string name;
  // After each record's name come type, class, a four-byte TTL and the data's length, ten bytes
  // together, then the data. Records that don't match, such as a CNAME before the address, are
  // stepped over; one that runs past the message ends the walk as Wrong.
  for (uint16_t answers = u16(r + 6); answers > 0; --answers) {
    if (!read_name(r, reply.size, at, name) || at + 10 > reply.size) break;
    uint16_t type = u16(r + at), klass = u16(r + at + 2), rdlength = u16(r + at + 8);
    at += 10;
    if (at + rdlength > reply.size) break;
    // probe.address is kept in network order, as the record's data is, so the bytes compare
    // directly.
    if (type == kTypeA && klass == kClassIn && rdlength == 4 &&
        std::memcmp(r + at, &probe.address, 4) == 0) {
      return SelfCheck::Answer::Proved;
    }
    at += rdlength;
  }
  return SelfCheck::Answer::Wrong;
}

}  // namespace

// Each label goes out behind its length: "ab.test" becomes 2 a b 4 t e s t 0. The name must have
// no trailing dot, which would add an empty label, and no label over 63 bytes, the most a plain
// length can say.
std::string dns_query(uint16_t id, const std::string& name, uint16_t type) {
  std::string q;
  put16(q, id);
  put16(q, kRd);
  put16(q, 1);  // one question
  // The counts of answers, authority and additional records, two bytes each.
  q.append(6, '\0');
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q += static_cast<char>(dot - start);
    q.append(name, start, dot - start);
    start = dot + 1;
  }
  q += '\0';
  put16(q, type);
  put16(q, kClassIn);
  return q;
}

Result<std::unique_ptr<SelfCheck>> SelfCheck::start() {
  std::unique_ptr<SelfCheck> check(new SelfCheck());
  check->socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left 0, so the kernel picks a free one at bind() and getsockname() tells which;
  // route() needs it.
  socklen_t length = sizeof address;
  if (!check->socket_ ||
      ::bind(check->socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(check->socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail("cannot start the self-check's responder: " + io_error_text(errno));
  }
  check->port_ = ntohs(address.sin_port);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return fail("cannot start the self-check's responder: " + io_error_text(errno));
  }
  check->stop_[0].reset(ends[0]);
  check->stop_[1].reset(ends[1]);
  // Started last, since serve() uses the socket and the pipe at once. The raw pointer stays good
  // because the object lives on the heap and its destructor joins the thread.
  check->thread_ = std::thread([raw = check.get()] { raw->serve(); });
  return check;
}

SelfCheck::~SelfCheck() {
  // There is no thread when start() failed halfway.
  if (thread_.joinable()) {
    stop_[1].reset();  // the responder sees the pipe closed
    thread_.join();
  }
}

Probe SelfCheck::fresh() {
  Probe probe;
  probe.name = random_hex(8) + ".ramparo-self-check.test";
  uint32_t bits = static_cast<uint32_t>(std::strtoul(random_hex(3).c_str(), nullptr, 16));
  // The low 17 bits vary: 0x12345 gives 0xc6132345, which is 198.19.35.69.
  probe.address = htonl(0xc6120000u | (bits & 0x1ffffu));  // 198.18.0.0/15
  std::lock_guard lock(mutex_);
  // Slot 0 lets the responder answer for the newest probe before written() is told of it. The next
  // fresh() replaces it, so a probe never reported written is forgotten then.
  probes_[0] = probe;
  return probe;
}

// Slot 1 holds the last probe written and slot 2 the one before, so a resolver still on the
// previous configuration gets its answer too. Reporting the same probe twice changes nothing;
// shifting again would push the previous one out.
void SelfCheck::written(const Probe& probe) {
  std::lock_guard lock(mutex_);
  if (probes_[1].name == probe.name) return;
  probes_[2] = probes_[1];
  probes_[1] = probe;
}

// A line in dnsmasq's syntax, which sends queries for this one domain to the responder's port on
// loopback.
std::string SelfCheck::route(const Probe& probe) const {
  return "server=/" + probe.name + "/127.0.0.1#" + std::to_string(port_);
}

void SelfCheck::serve() {
  uint8_t query[4096];
  for (;;) {
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {stop_[0].get(), POLLIN, 0}};
    if (retry_interrupted([&] { return ::poll(fds, 2, -1); }) < 0) return;
    // Closing the pipe's other end raises POLLHUP here, though nothing is ever written to it.
    if (fds[1].revents) return;
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    // Doesn't block, as a datagram that poll() reported may still be discarded by the kernel, and
    // a blocked read would not notice the stop pipe.
    ssize_t n = ::recvfrom(socket_.get(), query, sizeof query, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 12) continue;
    size_t size = static_cast<size_t>(n);
    uint16_t flags = u16(query + 2);
    // Takes standard queries with one question. Leaving replies unanswered also keeps two
    // responders from answering each other without end.
    if ((flags & kQr) || (flags & 0x7800) != 0 || u16(query + 4) != 1) continue;
    size_t at = 12;
    std::string name;
    if (!read_name(query, size, at, name) || at + 4 > size) continue;
    uint16_t type = u16(query + at), klass = u16(query + at + 2);
    at += 4;
    std::optional<Probe> match;
    {
      std::lock_guard lock(mutex_);
      for (const Probe& p : probes_) {
        // Copied under the lock, so the reply is built and sent without holding it.
        if (!p.name.empty() && equal_names(name, p.name)) match = p;
      }
    }
    // The header and the question as asked, then the answer: the probe's
    // address, never to be cached (TTL 0); any other name is refused.
    std::string reply(reinterpret_cast<const char*>(query), at);
    // A known name asked for another type, AAAA for instance, gets a reply with no error and no
    // answers rather than a refusal.
    bool answer = match && klass == kClassIn && (type == kTypeA || type == kTypeAny);
    // For a query with RD set this gives 0x8180 when the name is known and 0x8185 when it is not.
    uint16_t reply_flags = kQr | (flags & kRd) | kRa | (match ? 0 : kRcodeRefused);
    reply[2] = static_cast<char>(reply_flags >> 8);
    reply[3] = static_cast<char>(reply_flags & 0xff);
    // The copy ends after the question, so records that followed it in the query are gone and the
    // counts must not announce them.
    reply[6] = 0;
    reply[7] = answer ? 1 : 0;
    std::memset(reply.data() + 8, 0, 4);  // no authority, no additional records
    if (answer) {
      put16(reply, 0xc00c);  // the question's name
      put16(reply, kTypeA);
      put16(reply, kClassIn);
      reply.append(4, '\0');
      put16(reply, 4);
      reply.append(reinterpret_cast<const char*>(&match->address), 4);
    }
    ::sendto(socket_.get(), reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
             reinterpret_cast<sockaddr*>(&from), from_length);
  }
}

bool SelfCheck::answers_address(const std::string& name, const std::string& resolv_conf,
                                std::chrono::milliseconds deadline) {
  socklen_t lengths[kMaxResolvers] = {};
  auto resolvers = resolvers_of(resolv_conf, lengths);
  auto until = Clock::now() + deadline;
  for (size_t i = 0; i < resolvers.size(); ++i) {
    for (uint16_t type : {kTypeA, kTypeAaaa}) {
      Reply reply;
      // Decides from the header: code 0 and at least one answer. The queries for both types and
      // all resolvers share one deadline, so a silent resolver uses up the time of those after it.
      if (exchange(name, type, resolvers[i], lengths[i], until, reply) &&
          (u16(reply.bytes + 2) & 0xf) == 0 && u16(reply.bytes + 6) > 0) {
        return true;
      }
    }
  }
  return false;
}

SelfCheck::Outcome SelfCheck::ask(const Probe& probe, const std::string& resolv_conf,
                                  std::chrono::milliseconds deadline) const {
  socklen_t lengths[kMaxResolvers] = {};
  auto resolvers = resolvers_of(resolv_conf, lengths);
  auto until = Clock::now() + deadline;
  // The worst answer wins, Wrong over Silent over Proved, with the first resolver that gave it:
  // Silent, Proved, Wrong ends as Wrong with the third's address. Starting at Proved holds because
  // there is at least one resolver to ask.
  Outcome outcome{Answer::Proved, {}};
  for (size_t i = 0; i < resolvers.size(); ++i) {
    Answer answer = ask_one(probe, resolvers[i], lengths[i], until);
    // A silent one leaves the rest less time: a later silence is no news.
    bool news = answer == Answer::Wrong
                    ? outcome.answer != Answer::Wrong
                    : answer == Answer::Silent && outcome.answer == Answer::Proved;
    if (news) outcome = {answer, text_of(resolvers[i])};
  }
  return outcome;
}

}  // namespace ramparo::daemon
