// The control socket's clients, all served by one event loop: a request must
// come whole within a deadline counted from the connection's accept (the
// panel sends at once), the connections of one user still sending theirs are
// capped, and at the cap the oldest of them is let go, never the newest
// (once what it has sent is read, and only when it is no longer new): a
// user dripping bytes on many connections holds up neither the others nor a
// panel of their own. The answer to a request comes later, from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "files.hpp"

namespace ramparo::daemon {

struct ClientLimits {
  std::chrono::milliseconds request_time{2000};  // from accept to the whole request
  std::chrono::milliseconds answer_time{5000};   // to take the whole answer
  size_t sending_per_user = 32;                  // connections of one user still sending
  // At the cap, a connection younger than this is not let go for a newer
  // one: an honest client may not yet have had a processor to send on.
  std::chrono::milliseconds shed_after{250};
  size_t connections = 4096;         // all connections at once
  size_t request_bytes = 64 * 1024;  // a longer request is refused unread
};

class ControlServer {
 public:
  // A whole request (read to the client's end of sending, or what came
  // before the deadline) and the user who sent it; answered by answer(id).
  using Handler = std::function<void(uint64_t id, std::string request, uid_t user)>;

  ControlServer(Fd listener, ClientLimits limits, Handler handler);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Also watched by the loop: `on_ready` runs on its thread when `fd` is
  // readable.
  void watch(int fd, std::function<void()> on_ready);

  // Answers request `id` (from any thread); the connection closes once the
  // answer is written. An answer for a connection let go is dropped.
  void answer(uint64_t id, std::string reply);

  // Serves until stop() (called from a watched descriptor's `on_ready`).
  void run();
  void stop() { stopping_ = true; }

  // Connections let go unanswered: shed at a cap, or silent to the deadline.
  uint64_t shed() const { return shed_; }

 private:
  enum class State { Sending, Waiting, Writing };
  struct Client {
    Fd fd;
    uid_t user = 0;
    State state = State::Sending;
    std::string in, out;
    size_t written = 0;
  };
  void accept_all();
  void on_client(uint64_t id, uint32_t events);
  void finish_request(uint64_t id, Client& client);
  void start_writing(uint64_t id, Client& client);
  void close_client(uint64_t id);
  bool shed_oldest_sending(
      std::deque<std::pair<uint64_t, std::chrono::steady_clock::time_point>>& queue,
      std::chrono::steady_clock::duration grace);
  void take_answers();
  void expire(std::chrono::steady_clock::time_point now);
  int next_timeout(std::chrono::steady_clock::time_point now) const;

  Fd listener_;
  Fd epoll_;
  Fd wake_;
  ClientLimits limits_;
  Handler handler_;
  bool stopping_ = false;
  uint64_t next_id_ = 1 << 20;  // below it: the watched descriptors
  uint64_t shed_ = 0;
  std::vector<std::function<void()>> watched_;
  std::unordered_map<uint64_t, Client> clients_;
  using Queue = std::deque<std::pair<uint64_t, std::chrono::steady_clock::time_point>>;
  Queue sending_;  // in accept order, with their deadlines (some since moved on)
  Queue writing_;  // in the order their answers came, with their deadlines
  std::unordered_map<uid_t, Queue> sending_by_user_;
  std::unordered_map<uid_t, size_t> sending_count_by_user_;

  std::mutex answers_mutex_;
  std::vector<std::pair<uint64_t, std::string>> answers_;
};

}  // namespace ramparo::daemon
