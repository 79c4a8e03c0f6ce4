// The Command bridge's big answers, held by token until the page has fetched
// all their parts: how long an answer is kept, and how many and how much of
// them. Plain C++ with the time passed in (monotonic microseconds), so that
// the shell's main loop drives it and tests can step the clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace ramparo {

class HeldAnswers {
 public:
  struct Limits {
    // An answer none of whose parts was asked for within this time is
    // dropped: its life counts from when it was held or its last part was
    // asked for, so a slow reader of a long answer keeps it.
    int64_t life_us;
    size_t max_answers;
    // The bytes of all held answers together; one answer alone may be
    // bigger (see hold).
    size_t max_bytes;
  };

  struct Ticket {
    std::string token;  // 128 random bits as hex
    size_t parts;
  };

  explicit HeldAnswers(Limits limits) : limits_(limits) {}

  // Holds `text`, to be handed over in the parts `bounds` gives (each
  // part's start and end in text, none empty). Refused with an error text,
  // holding nothing, when the answers already held leave no room for it.
  Result<Ticket> hold(std::string text, std::vector<std::pair<size_t, size_t>> bounds, int64_t now);

  // Calls `send` with part `index` of the answer `token` and renews the
  // answer's life; false when there is no such part. Each part may be asked
  // for again until the last part not yet given has been given: then the
  // answer is dropped (after `send` returns, so its bytes may be lent).
  bool serve(std::string_view token, size_t index, int64_t now,
             const std::function<void(std::string_view)>& send);

  // Drops the answers whose life has run out by `now`; returns when the
  // next one runs out, or nothing when none is held.
  std::optional<int64_t> expire(int64_t now);

  // Drops every answer (the page that knew their tokens is gone).
  void clear();

  size_t count() const { return held_.size(); }
  size_t bytes() const { return bytes_; }

 private:
  struct Answer {
    std::string text;
    std::vector<std::pair<size_t, size_t>> bounds;
    std::vector<bool> given;
    size_t left = 0;  // parts not yet given
    int64_t last_use = 0;
  };

  void drop(std::map<std::string, Answer, std::less<>>::iterator answer);

  Limits limits_;
  std::map<std::string, Answer, std::less<>> held_;
  size_t bytes_ = 0;  // the held texts' allocations together
};

}  // namespace ramparo
