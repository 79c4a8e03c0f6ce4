// The self-check's word on a machine whose resolv.conf names several
// resolvers: the resolver it names is the one at fault, not merely the last
// asked (a silent one leaves those after it no time of their own).
#include "self_check.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace ramparo::daemon {
namespace {

// A resolver on `address` port 53 that never answers, or answers every
// query NXDOMAIN (it has not loaded the daemon's servers-file).
class FakeResolver {
 public:
  FakeResolver(const char* address, bool answers) : answers_(answers) {
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    bound_ = fd_ && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    if (bound_) thread_ = std::thread([this] { serve(); });
  }
  ~FakeResolver() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return bound_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char query[512];
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      ssize_t n = ::recvfrom(fd_.get(), query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from),
                             &length);
      if (n < 12 || !answers_) continue;
      query[2] = static_cast<char>(0x81);  // a reply, recursion desired
      query[3] = static_cast<char>(0x83);  // recursion available, NXDOMAIN
      ::sendto(fd_.get(), query, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
               length);
    }
  }

  Fd fd_;
  bool answers_;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(SelfCheck, NamesTheResolverAtFault) {
  using Answer = SelfCheck::Answer;
  struct Case {
    const char* what;
    std::vector<bool> answers;  // per resolver: answers (wrongly), or silent
    Answer answer;
    const char* server;
  };
  const Case cases[] = {
      {"both silent: the first", {false, false}, Answer::Silent, "127.0.0.201"},
      // The silent one had the time of both: the next is not waited for.
      {"silent, then wrong: the silent one", {false, true}, Answer::Silent, "127.0.0.201"},
      {"wrong, then silent: the wrong one", {true, false}, Answer::Wrong, "127.0.0.201"},
  };
  auto check = SelfCheck::start();
  ASSERT_TRUE(check) << check.error();
  Probe probe = (*check)->fresh();
  test::TempDir dir;
  test::write_file(dir / "resolv.conf", "nameserver 127.0.0.201\nnameserver 127.0.0.202\n");
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<FakeResolver>> resolvers;
    for (size_t i = 0; i < c.answers.size(); ++i) {
      std::string address = "127.0.0." + std::to_string(201 + i);
      resolvers.push_back(std::make_unique<FakeResolver>(address.c_str(), c.answers[i]));
      if (!resolvers.back()->bound()) GTEST_SKIP() << "cannot listen on " << address << " port 53";
    }
    auto outcome = (*check)->ask(probe, dir / "resolv.conf", std::chrono::milliseconds(300));
    EXPECT_EQ(outcome.answer, c.answer) << c.what;
    EXPECT_EQ(outcome.server, c.server) << c.what;
  }
}

}  // namespace
}  // namespace ramparo::daemon
