// The control socket's event loop with real Unix sockets: what a burst of
// honest clients and a crowd of dripping ones get.
#include "control_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "contract.hpp"
#include "support.hpp"

namespace ramparo::daemon {
namespace {

using namespace std::chrono_literals;

Fd connect_to(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Fd();
  timeval limit{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

std::string answer_of(int fd) {
  std::string answer;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<size_t>(n));
  return answer;
}

// The server on its own thread, answering every request with "ok:" and it.
struct Served {
  explicit Served(const std::string& path, ClientLimits limits = {}) {
    auto listener = listen_at(path, 0600);
    EXPECT_TRUE(listener) << listener.error();
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    stop_read = Fd(pipe_fds[0]);
    stop_write = Fd(pipe_fds[1]);
    server = std::make_unique<ControlServer>(
        std::move(*listener), limits,
        [this](uint64_t id, std::string request, uid_t) { server->answer(id, "ok:" + request); });
    server->watch(stop_read.get(), [this] { server->stop(); });
  }
  void start() {
    thread = std::thread([this] { server->run(); });
  }
  ~Served() {
    [[maybe_unused]] ssize_t n = ::write(stop_write.get(), "x", 1);
    if (thread.joinable()) thread.join();
  }
  Fd stop_read, stop_write;
  std::unique_ptr<ControlServer> server;
  std::thread thread;
};

// A burst of one user's connections is accepted before any is read, so at
// the cap the oldest of them has its whole request waiting: it is served,
// not let go for the next one.
TEST(ControlServerTest, ABurstOfWholeRequestsIsServedBeyondTheCap) {
  test::TempDir dir;
  Served served(dir / "control.sock");
  std::vector<Fd> clients;
  for (int i = 0; i < 200; ++i) {
    Fd fd = connect_to(dir / "control.sock");
    ASSERT_TRUE(fd) << "connection " << i;
    std::string request = "request " + std::to_string(i);
    ASSERT_EQ(::write(fd.get(), request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    ::shutdown(fd.get(), SHUT_WR);
    clients.push_back(std::move(fd));
  }
  served.start();  // all 200 wait in the listen queue, sent and ended
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(answer_of(clients[i].get()), "ok:request " + std::to_string(i)) << "client " << i;
  }
  EXPECT_EQ(served.server->shed(), 0u);
}

// Connections that send nothing are let go at the cap once they are no
// longer new, the oldest first, and a request sent beside them is answered.
TEST(ControlServerTest, SilentConnectionsAtTheCapMakeRoomForARequest) {
  test::TempDir dir;
  ClientLimits limits;
  limits.sending_per_user = 8;
  limits.shed_after = 50ms;
  limits.request_time = 60s;  // only the cap lets them go here
  Served served(dir / "control.sock", limits);
  served.start();
  std::vector<Fd> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(connect_to(dir / "control.sock"));
  std::this_thread::sleep_for(100ms);  // older than shed_after
  Fd panel = connect_to(dir / "control.sock");
  ASSERT_TRUE(panel);
  ASSERT_EQ(::write(panel.get(), "add", 3), 3);
  ::shutdown(panel.get(), SHUT_WR);
  EXPECT_EQ(answer_of(panel.get()), "ok:add");
  EXPECT_EQ(served.server->shed(), 1u);
  EXPECT_EQ(answer_of(silent.front().get()), "");  // the oldest, let go
}

}  // namespace
}  // namespace ramparo::daemon
