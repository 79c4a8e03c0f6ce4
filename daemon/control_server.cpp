/*
 * Serves the clients of a listening socket from one epoll loop. A connection is accepted, read
 * until the client ends its sending, handed to the handler and answered later, going from Sending
 * to Waiting and, if the socket can't take the answer at once, to Writing. answer() leaves its
 * reply in a list under a mutex and wakes the loop through an eventfd; the other state has no lock
 * and belongs to the loop's thread. Queue entries are not searched out when a client moves on:
 * they go stale and are passed over by looking up the id and its state.
 */
#include "control_server.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "contract.hpp"

namespace ramparo::daemon {

namespace {
using Clock = std::chrono::steady_clock;
// Event ids share one number space: these two, then the watched descriptors from 2, then clients
// from 1 << 20 (next_id_), so that run() can tell from the number alone whom an event is for.
constexpr uint64_t kListener = 0, kWake = 1, kFirstWatched = 2;
}  // namespace

ControlServer::ControlServer(Fd listener, ClientLimits limits, Handler handler)
    : listener_(std::move(listener)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      limits_(limits),
      handler_(std::move(handler)) {
  // accept_all() accepts until the call would block; on a blocking listener it would hang the
  // whole loop there.
  int flags = ::fcntl(listener_.get(), F_GETFL);
  ::fcntl(listener_.get(), F_SETFL, flags | O_NONBLOCK);
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = kListener;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), &e);
  e.data.u64 = kWake;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &e);
}

ControlServer::~ControlServer() = default;

// Polling is level-triggered: an `on_ready` that leaves its descriptor readable is called again on
// the next round.
void ControlServer::watch(int fd, std::function<void()> on_ready) {
  epoll_event e{};
  e.events = EPOLLIN;
  // The id is the callback's index plus 2, taken before the push: the first descriptor watched
  // gets 2 and run() finds it at watched_[0]. Nothing is ever removed from watched_, so the
  // indices hold.
  e.data.u64 = kFirstWatched + watched_.size();
  watched_.push_back(std::move(on_ready));
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &e);
}

void ControlServer::answer(uint64_t id, std::string reply) {
  {
    std::lock_guard lock(answers_mutex_);
    // Queued before the wake-up is written, so that the loop finds the reply when it wakes. The
    // handler may call this directly: nothing is sent here and no client is touched.
    answers_.emplace_back(id, std::move(reply));
  }
  uint64_t one = 1;
  // The result doesn't matter: a non-blocking eventfd refuses a write only when its counter is
  // full, and then it is readable already.
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void ControlServer::run() {
  epoll_event events[256];
  while (!stopping_) {
    int n = ::epoll_wait(epoll_.get(), events, 256, next_timeout(Clock::now()));
    // An interrupted wait gives n = -1: the loop over the events is skipped and the deadlines are
    // still looked at.
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n && !stopping_; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == kListener) {
        accept_all();
      } else if (id == kWake) {
        uint64_t count;
        // The read sets the counter back to zero and must come before take_answers(): a reply
        // queued after the swap then wakes the loop again. The other way round, its wake-up could
        // be swallowed here and the reply left lying.
        [[maybe_unused]] ssize_t r = ::read(wake_.get(), &count, sizeof count);
        take_answers();
      } else if (id < (1u << 20)) {
        watched_[id - kFirstWatched]();
      } else {
        // The client may have been closed earlier in this same batch; on_client() then finds no
        // such id. Ids are not reused as descriptors are, so a late event can't reach a newer
        // connection.
        on_client(id, events[i].events);
      }
    }
    expire(Clock::now());
  }
}

// Milliseconds until the nearest deadline, for epoll_wait; -1 (no limit) when both queues are
// empty. A stale entry at a front merely wakes the loop early, and expire() removes it.
int ControlServer::next_timeout(Clock::time_point now) const {
  Clock::time_point next = Clock::time_point::max();
  if (!sending_.empty()) next = std::min(next, sending_.front().second);
  if (!writing_.empty()) next = std::min(next, writing_.front().second);
  if (next == Clock::time_point::max()) return -1;
  // The cast drops the fraction, so one is added: with 1.4 ms left the wait is 2 ms, not 1, and
  // the loop doesn't wake just short of the deadline. An overdue one is clamped to 0.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
}

// Lets the oldest connection of `queue` still sending go, making room for a
// newer one. What it has sent is read first: connections are all accepted
// before any is read, so the oldest of a burst may have its whole request
// waiting, and is then served rather than let go. One connected for less
// than `grace` is kept. True when a connection was let go or finished.
bool ControlServer::shed_oldest_sending(Queue& queue, Clock::duration grace) {
  while (!queue.empty()) {
    // Copied, not referenced: the calls below can empty the queue.
    auto [id, deadline] = queue.front();
    auto it = clients_.find(id);
    if (it == clients_.end() || it->second.state != State::Sending) {
      queue.pop_front();
      continue;
    }
    on_client(id, EPOLLIN);
    it = clients_.find(id);
    if (it == clients_.end() || it->second.state != State::Sending) {
      // on_client() may have closed the user's last sending connection, and close_client() then
      // clears this very queue, hence the check before the pop.
      if (!queue.empty() && queue.front().first == id) queue.pop_front();
      return true;
    }
    // The deadline less request_time is the time of accept. With a grace of 250 ms, a connection
    // accepted 100 ms ago is kept and one of 300 ms goes; with a grace of zero, age protects none.
    if (deadline - limits_.request_time > Clock::now() - grace) return false;
    // Popped before the close, which may clear the queue: popping afterwards could hit an empty
    // one.
    queue.pop_front();
    ++shed_;
    close_client(id);
    return true;
  }
  return false;
}

void ControlServer::accept_all() {
  for (;;) {
    Fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      // Out of descriptors: the oldest sender makes room for the next try.
      if (errno == EMFILE || errno == ENFILE) shed_oldest_sending(sending_, {});
      // Usually there is just nobody left to accept. After a shortage of descriptors the pending
      // connection keeps the listener readable, so the next round tries again.
      return;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) continue;
    Queue& mine = sending_by_user_[peer.uid];
    while (!mine.empty()) {  // those no longer sending, from the front
      auto it = clients_.find(mine.front().first);
      if (it != clients_.end() && it->second.state == State::Sending) break;
      mine.pop_front();
    }
    // The count decides, not the queue's length, which includes stale entries behind the front.
    // When the oldest is still within its grace nobody is let go, and the newcomer is accepted
    // above the cap, up to the limit on all connections.
    if (sending_count_by_user_[peer.uid] >= limits_.sending_per_user)
      shed_oldest_sending(mine, limits_.shed_after);
    if (clients_.size() >= limits_.connections) shed_oldest_sending(sending_, {});
    if (clients_.size() >= limits_.connections) continue;  // all waiting for answers: refused
    uint64_t id = next_id_++;
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP;
    e.data.u64 = id;
    // Registered before it is entered anywhere, so that a failure leaves no trace in the maps,
    // queues or counts.
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &e) != 0) continue;
    auto deadline = Clock::now() + limits_.request_time;
    Client& client = clients_[id];
    client.fd = std::move(fd);
    client.user = peer.uid;
    // request_time is the same for all, so appending in accept order keeps the queue sorted by
    // deadline; next_timeout() and expire() look only at the front.
    sending_.emplace_back(id, deadline);
    sending_by_user_[peer.uid].emplace_back(id, deadline);
    ++sending_count_by_user_[peer.uid];
  }
}

// May close the client, so callers must look the id up again before using it.
void ControlServer::on_client(uint64_t id, uint32_t events) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  Client& client = it->second;
  if (client.state == State::Sending) {
    char buffer[16384];
    for (;;) {
      ssize_t n = ::read(client.fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        // `in` never grows past the limit, so the subtraction can't wrap. With a limit of 65536
        // and 60000 bytes held, 5536 more still fit and 5537 are refused.
        if (static_cast<size_t>(n) > limits_.request_bytes - client.in.size()) {
          // Not read further: refused as it stands.
          client.in.clear();
          // Out of Sending before writing starts: close_client() would otherwise take it off the
          // user's count a second time.
          client.state = State::Waiting;
          --sending_count_by_user_[client.user];
          client.out = error_reply("request too large (the limit is " +
                                   std::to_string(limits_.request_bytes) + " bytes)");
          start_writing(id, client);
          return;
        }
        client.in.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) {
        finish_request(id, client);
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      close_client(id);
      return;
    }
  }
  if (client.state == State::Writing && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
    start_writing(id, client);
    return;
  }
  if (client.state == State::Waiting && (events & (EPOLLERR | EPOLLHUP))) {
    close_client(id);  // gone: its answer will be dropped
  }
}

void ControlServer::finish_request(uint64_t id, Client& client) {
  client.state = State::Waiting;
  --sending_count_by_user_[client.user];
  // Nothing more to read: only a hang-up is worth hearing of now.
  epoll_event e{};
  // EPOLLERR and EPOLLHUP are reported even with no events asked for, while the client's finished
  // sending side no longer wakes the loop.
  e.events = 0;
  e.data.u64 = id;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, client.fd.get(), &e);
  handler_(id, std::move(client.in), client.user);
}

// Sends what the socket takes and goes on from `written` at the next EPOLLOUT. Unless it must wait
// for room, it ends by closing the client, after which `client` is a dangling reference.
void ControlServer::start_writing(uint64_t id, Client& client) {
  while (client.written < client.out.size()) {
    ssize_t n = ::send(client.fd.get(), client.out.data() + client.written,
                       client.out.size() - client.written, MSG_NOSIGNAL);
    if (n > 0) {
      client.written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The deadline is set once, at the first full socket; a client taking its answer in small
      // pieces doesn't extend it.
      if (client.state != State::Writing) {
        client.state = State::Writing;
        writing_.emplace_back(id, Clock::now() + limits_.answer_time);
        epoll_event e{};
        e.events = EPOLLOUT;
        e.data.u64 = id;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, client.fd.get(), &e);
      }
      return;
    }
    break;  // gone
  }
  close_client(id);
}

void ControlServer::close_client(uint64_t id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  if (it->second.state == State::Sending) {
    // The user's queue is emptied, not erased: a caller may be going
    // through it.
    if (--sending_count_by_user_[it->second.user] == 0) {
      sending_count_by_user_.erase(it->second.user);
      sending_by_user_[it->second.user].clear();
    }
  }
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.fd.get(), nullptr);
  clients_.erase(it);
}

void ControlServer::take_answers() {
  std::vector<std::pair<uint64_t, std::string>> ready;
  {
    std::lock_guard lock(answers_mutex_);
    // Swapped out so that the sending is done without the lock and answer() never waits for a
    // client's socket.
    ready.swap(answers_);
  }
  for (auto& [id, reply] : ready) {
    auto it = clients_.find(id);
    // Passes over clients that are gone, and a second answer to an id whose first is still being
    // written.
    if (it == clients_.end() || it->second.state != State::Waiting) continue;
    it->second.out = std::move(reply);
    start_writing(id, it->second);
  }
}

void ControlServer::expire(Clock::time_point now) {
  while (!sending_.empty() && sending_.front().second <= now) {
    uint64_t id = sending_.front().first;
    sending_.pop_front();
    auto it = clients_.find(id);
    if (it == clients_.end() || it->second.state != State::Sending) continue;
    if (it->second.in.empty()) {
      ++shed_;
      close_client(id);
    } else {
      finish_request(id, it->second);  // what came in time is the request
    }
  }
  while (!writing_.empty() && writing_.front().second <= now) {
    uint64_t id = writing_.front().first;
    writing_.pop_front();
    auto it = clients_.find(id);
    // The answer is cut off: a client that has not taken it all by now loses the rest.
    if (it != clients_.end() && it->second.state == State::Writing) close_client(id);
  }
}

}  // namespace ramparo::daemon
