#include "held_answers.hpp"

#include <sys/random.h>

#include <algorithm>

namespace ramparo {
namespace {

// 128 random bits as hex: the page learns the token only from the call's
// reply, so no other caller can ask for the answer's parts.
std::string answer_token() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char* digits = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += digits[b >> 4];
    token += digits[b & 15];
  }
  return token;
}

std::string mib(size_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

}  // namespace

// When the limits are reached, the new answer is refused; no answer already
// held is dropped to make room. The page fetches a held answer part by part
// and may pause between parts for seconds while it is busy (a dozen big
// loads at once), so nothing short of the answer's life tells an abandoned
// answer from one still being read, and dropping one by guess fails a load
// half-way with "answer part unavailable". A refusal is an error the page
// shows at once, and the load can simply be asked for again; memory stays
// bounded either way. One answer alone is held whatever its size: the
// command has already made it, and refusing it would make a list too big
// for the limit impossible to show.
Result<HeldAnswers::Ticket> HeldAnswers::hold(std::string text,
                                              std::vector<std::pair<size_t, size_t>> bounds,
                                              int64_t now) {
  expire(now);
  size_t size = text.capacity();
  if (!held_.empty() &&
      (held_.size() >= limits_.max_answers || bytes_ + size > limits_.max_bytes)) {
    return fail("answer too big to hand over now: " + std::to_string(held_.size()) +
                " other big answers (" + mib(bytes_) + ") are still being fetched");
  }
  std::string token = answer_token();
  while (held_.count(token)) token = answer_token();
  Answer answer{std::move(text), std::move(bounds), {}, 0, now};
  answer.given.assign(answer.bounds.size(), false);
  answer.left = answer.bounds.size();
  Ticket ticket{token, answer.bounds.size()};
  bytes_ += size;
  held_.emplace(std::move(token), std::move(answer));
  return ticket;
}

bool HeldAnswers::serve(std::string_view token, size_t index, int64_t now,
                        const std::function<void(std::string_view)>& send) {
  auto held = held_.find(token);
  if (held == held_.end() || index >= held->second.bounds.size()) return false;
  Answer& answer = held->second;
  // An answer asked for after its life ran out is gone, even if no timer
  // has dropped it yet.
  if (now - answer.last_use > limits_.life_us) {
    drop(held);
    return false;
  }
  answer.last_use = now;
  auto [start, end] = answer.bounds[index];
  send(std::string_view(answer.text).substr(start, end - start));
  if (!answer.given[index]) {
    answer.given[index] = true;
    if (--answer.left == 0) drop(held);
  }
  return true;
}

std::optional<int64_t> HeldAnswers::expire(int64_t now) {
  std::optional<int64_t> next;
  for (auto it = held_.begin(); it != held_.end();) {
    int64_t end = it->second.last_use + limits_.life_us;
    if (now > end) {
      drop(it++);
    } else {
      next = next ? std::min(*next, end) : end;
      ++it;
    }
  }
  return next;
}

void HeldAnswers::clear() {
  held_.clear();
  bytes_ = 0;
}

void HeldAnswers::drop(std::map<std::string, Answer, std::less<>>::iterator answer) {
  bytes_ -= answer->second.text.capacity();
  held_.erase(answer);
}

}  // namespace ramparo
