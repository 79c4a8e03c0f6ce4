// The bridge's held answers: how long they live, that one being fetched is
// never dropped for another, and how much may be held.
#include "held_answers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ramparo {
namespace {

constexpr int64_t kSecond = 1'000'000;
constexpr HeldAnswers::Limits kLimits{60 * kSecond, 3, 1000};

// An answer of `parts` parts of 100 bytes ("a...ab...b...").
std::string text_of(size_t parts) {
  std::string text;
  text.reserve(parts * 100);  // held bytes count the allocation
  for (size_t i = 0; i < parts; ++i) text += std::string(100, static_cast<char>('a' + i));
  return text;
}

std::vector<std::pair<size_t, size_t>> bounds_of(size_t parts) {
  std::vector<std::pair<size_t, size_t>> bounds;
  for (size_t i = 0; i < parts; ++i) bounds.emplace_back(i * 100, i * 100 + 100);
  return bounds;
}

HeldAnswers::Ticket hold(HeldAnswers& held, size_t parts, int64_t now) {
  auto ticket = held.hold(text_of(parts), bounds_of(parts), now);
  EXPECT_TRUE(ticket.ok()) << ticket.error();
  return ticket.ok() ? *ticket : HeldAnswers::Ticket{};
}

// The part's text, or "-" when it is not served.
std::string serve(HeldAnswers& held, const HeldAnswers::Ticket& ticket, size_t index, int64_t now) {
  std::string got;
  if (!held.serve(ticket.token, index, now, [&](std::string_view part) { got = part; })) {
    return "-";
  }
  return got;
}

TEST(HeldAnswers, LifeCountsFromTheLastPartAskedFor) {
  // Steps on one answer of three parts held at 0 s, life 60 s.
  struct Step {
    int64_t at;
    int part;     // -1: only the clock's expiry runs
    bool served;  // the part asked for was given
    size_t held_after;
  } steps[] = {
      {50 * kSecond, 0, true, 1},     // asked for: its life now ends at 110 s
      {100 * kSecond, -1, false, 1},  // would have ended at 60 s from the hold
      {105 * kSecond, 0, true, 1},    // asked for again: ends at 165 s
      {165 * kSecond, -1, false, 1},  // the last moment of its life
      {166 * kSecond, -1, false, 0},  // dropped by the clock
      {166 * kSecond, 1, false, 0},   // gone
  };
  HeldAnswers held(kLimits);
  auto ticket = hold(held, 3, 0);
  EXPECT_EQ(held.expire(0), 60 * kSecond);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at / kSecond);
    if (step.part >= 0) {
      EXPECT_EQ(serve(held, ticket, static_cast<size_t>(step.part), step.at),
                step.served ? std::string(100, static_cast<char>('a' + step.part)) : "-");
    } else {
      held.expire(step.at);
    }
    EXPECT_EQ(held.count(), step.held_after);
  }
  EXPECT_EQ(held.expire(170 * kSecond), std::nullopt);
  EXPECT_EQ(held.bytes(), 0u);
}

TEST(HeldAnswers, AnAnswerPastItsLifeIsNotServedBeforeTheClockDropsIt) {
  HeldAnswers held(kLimits);
  auto ticket = hold(held, 2, 0);
  EXPECT_EQ(serve(held, ticket, 0, 61 * kSecond), "-");
  EXPECT_EQ(held.count(), 0u);
}

TEST(HeldAnswers, PartsMayBeAskedForAgainUntilTheLastIsGiven) {
  HeldAnswers held(kLimits);
  auto ticket = hold(held, 3, 0);
  EXPECT_EQ(ticket.parts, 3u);
  EXPECT_EQ(ticket.token.size(), 32u);
  EXPECT_EQ(serve(held, ticket, 3, 0), "-");
  EXPECT_EQ(serve(held, {"0123456789abcdef0123456789abcdef", 3}, 0, 0), "-");
  EXPECT_EQ(serve(held, ticket, 2, 0), std::string(100, 'c'));
  EXPECT_EQ(serve(held, ticket, 2, 0), std::string(100, 'c'));
  EXPECT_EQ(serve(held, ticket, 0, 0), std::string(100, 'a'));
  EXPECT_EQ(held.count(), 1u);
  EXPECT_EQ(serve(held, ticket, 1, 0), std::string(100, 'b'));
  EXPECT_EQ(held.count(), 0u);
  EXPECT_EQ(serve(held, ticket, 0, 0), "-");
}

TEST(HeldAnswers, FullRefusesNewAnswersAndKeepsTheOnesBeingFetched) {
  // Limits: 3 answers, 1,000 bytes together (a part is 100 bytes).
  struct Case {
    const char* name;
    std::vector<size_t> held;  // parts of the answers held first (two or more)
    size_t parts;              // of the new answer
    bool taken;
  } cases[] = {
      {"room for it", {2, 3}, 4, true},
      {"the count reached", {2, 2, 2}, 1, false},
      {"the bytes passed", {4, 4}, 3, false},
      {"the bytes just reached", {4, 4}, 2, true},
      {"alone, bigger than all the bytes", {}, 12, true},
      {"beside another, bigger than all the bytes", {2}, 12, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldAnswers held(kLimits);
    std::vector<HeldAnswers::Ticket> tickets;
    for (size_t parts : c.held) {
      tickets.push_back(hold(held, parts, 0));
      serve(held, tickets.back(), 0, 0);  // being fetched
    }
    size_t bytes = held.bytes();
    auto added = held.hold(text_of(c.parts), bounds_of(c.parts), 30 * kSecond);
    EXPECT_EQ(added.ok(), c.taken);
    if (!added.ok()) {
      EXPECT_NE(added.error().find("still being fetched"), std::string::npos) << added.error();
      EXPECT_EQ(held.bytes(), bytes);
    }
    // Every answer that was being fetched can be fetched to its end.
    for (size_t i = 0; i < tickets.size(); ++i) {
      for (size_t part = 1; part < c.held[i]; ++part) {
        EXPECT_EQ(serve(held, tickets[i], part, 40 * kSecond),
                  std::string(100, static_cast<char>('a' + part)));
      }
    }
    EXPECT_EQ(held.count(), c.taken ? 1u : 0u);
  }
}

TEST(HeldAnswers, AnswersPastTheirLifeMakeRoom) {
  HeldAnswers held(kLimits);
  for (int i = 0; i < 3; ++i) hold(held, 1, 0);
  EXPECT_FALSE(held.hold(text_of(1), bounds_of(1), 60 * kSecond).ok());
  EXPECT_TRUE(held.hold(text_of(1), bounds_of(1), 61 * kSecond).ok());
  EXPECT_EQ(held.count(), 1u);
}

TEST(HeldAnswers, ClearDropsAll) {
  HeldAnswers held(kLimits);
  auto ticket = hold(held, 2, 0);
  hold(held, 2, 0);
  held.clear();
  EXPECT_EQ(held.count(), 0u);
  EXPECT_EQ(held.bytes(), 0u);
  EXPECT_EQ(held.expire(0), std::nullopt);
  EXPECT_EQ(serve(held, ticket, 0, 0), "-");
}

}  // namespace
}  // namespace ramparo
