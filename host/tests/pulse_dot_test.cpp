// The dot the window draws for the page: the message read strictly, and the
// stepped opacity in time, as the page's stepped CSS animation has it.
#include "pulse_dot.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ramparo {
namespace {

// Feeds JSON messages to parse_pulse_dot and checks the result on two levels: the outer one tells
// a valid message from a refused one, the inner one tells a dot from no dot. A parsed dot is then
// asked for its opacity at given millisecond times and for the wait until the next step. Both
// tests share this text, which lacks its closing brace so that a case can append either the brace
// or further keys first.
const std::string kDot =
    R"({"rect":[17,23,8,8],"color":[16,185,129,1],"steps":[[0,0.9],[0.25,0.5],[0.5,0.7],[1,0.9]],"duration":2000)";

TEST(PulseDot, ReadsTheMessageAndRefusesWhatIsNotADot) {
  auto dot = parse_pulse_dot(kDot + "}");
  ASSERT_TRUE(dot) << dot.error();
  ASSERT_TRUE(dot->has_value());
  const PulseDot& d = **dot;
  EXPECT_EQ(d.x, 17);
  EXPECT_EQ(d.width, 8);
  EXPECT_DOUBLE_EQ(d.green, 185.0 / 255);
  EXPECT_EQ(d.steps.size(), 4u);
  EXPECT_EQ(d.cycle_ms, 2000);
  EXPECT_FALSE(d.paused_at_ms);

  // An empty object is a valid message meaning no dot, so the outer result holds while the inner
  // one is empty.
  auto none = parse_pulse_dot("{}");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());

  auto paused = parse_pulse_dot(kDot + R"(,"pausedAt":250})");
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_EQ((*paused)->paused_at_ms, 250);

  // Apart from the first two, each entry spoils one field of an otherwise acceptable message, so a
  // refusal points to one rule: for instance, step offsets must start at 0 and not go back.
  const char* bad[] = {
      "[]",
      "not json",
      R"({"rect":[0,0,8],"color":[0,0,0,1],"steps":[[0,1]],"duration":2000})",
      R"({"rect":[0,0,320,520],"color":[0,0,0,1],"steps":[[0,1]],"duration":2000})",
      R"({"rect":[0,0,0,8],"color":[0,0,0,1],"steps":[[0,1]],"duration":2000})",
      R"({"rect":[0,0,8,"8"],"color":[0,0,0,1],"steps":[[0,1]],"duration":2000})",
      R"({"rect":[0,0,8,8],"color":[0,0,256,1],"steps":[[0,1]],"duration":2000})",
      R"({"rect":[0,0,8,8],"color":[0,0,0,2],"steps":[[0,1]],"duration":2000})",
      R"({"rect":[0,0,8,8],"color":[0,0,0,1],"steps":[],"duration":2000})",
      R"({"rect":[0,0,8,8],"color":[0,0,0,1],"steps":[[0.1,1]],"duration":2000})",
      R"({"rect":[0,0,8,8],"color":[0,0,0,1],"steps":[[0,1],[0.5,1],[0.4,1]],"duration":2000})",
      R"({"rect":[0,0,8,8],"color":[0,0,0,1],"steps":[[0,1.5]],"duration":2000})",
      R"({"rect":[0,0,8,8],"color":[0,0,0,1],"steps":[[0,1]],"duration":0})",
      R"({"rect":[0,0,8,8],"color":[0,0,0,1],"steps":[[0,1]]})",
      R"({"rect":[0,0,8,8],"color":[0,0,0,1],"steps":[[0,1]],"duration":2000,"pausedAt":"x"})",
  };
  for (const char* message : bad) EXPECT_FALSE(parse_pulse_dot(message)) << message;
}

TEST(PulseDot, HoldsEachStepUntilTheNextAndRepeats) {
  auto dot = **parse_pulse_dot(kDot + "}");
  struct Case {
    double ms, opacity, until_next;
  };
  // Offsets scale by the 2000 ms cycle, putting changes at 500, 1000 and 2000. Time wraps in both
  // directions: 4750 falls at 750, leaving 250 until 1000, and -250 falls at 1750.
  const Case cases[] = {
      {0, 0.9, 500},  {499, 0.9, 1},    {500, 0.5, 500},  {1500, 0.7, 500},
      {1999, 0.7, 1}, {2000, 0.9, 500}, {4750, 0.5, 250}, {-250, 0.7, 250},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(dot.opacity_at(c.ms), c.opacity) << c.ms;
    EXPECT_DOUBLE_EQ(dot.until_next_step(c.ms), c.until_next) << c.ms;
  }
}

}  // namespace
}  // namespace ramparo
