/*
 * Turns the page's JSON message into a checked PulseDot and answers, for a given time, which
 * opacity holds and how long it lasts. Both queries fold the time into one cycle and look up the
 * step in force through the same helpers, so they agree on it. That lookup relies on steps sorted
 * by offset and starting at 0, which parsing enforces and a PulseDot filled by hand must keep
 * itself.
 */
#include "pulse_dot.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace ramparo {

namespace {

// The time within the cycle, 0 to cycle_ms.
double within_cycle(double ms, double cycle_ms) {
  // fmod keeps the sign of ms: with a 1000 ms cycle, -250 stays -250 and is lifted to 750.
  double at = std::fmod(ms, cycle_ms);
  return at < 0 ? at + cycle_ms : at;
}

// The index of the step in force at `at` (0 to cycle_ms).
size_t step_at(const PulseDot& dot, double at) {
  // Of steps sharing an offset the last one wins, since the walk goes on while the next offset has
  // been reached.
  size_t index = 0;
  while (index + 1 < dot.steps.size() && dot.steps[index + 1].offset * dot.cycle_ms <= at) ++index;
  return index;
}

bool finite_number(const nlohmann::json& value) {
  return value.is_number() && std::isfinite(value.get<double>());
}

}  // namespace

double PulseDot::opacity_at(double ms) const {
  // A default PulseDot ends here, fully opaque; the negated test also catches a NaN cycle.
  if (steps.empty() || !(cycle_ms > 0)) return 1;
  return steps[step_at(*this, within_cycle(ms, cycle_ms))].opacity;
}

double PulseDot::until_next_step(double ms) const {
  if (steps.empty() || !(cycle_ms > 0)) return cycle_ms;
  double at = within_cycle(ms, cycle_ms);
  size_t index = step_at(*this, at);
  // The last step runs to the cycle's end. With steps at 0 and 0.5 of 1000 ms, ms = 1700 gives at
  // = 700 and an answer of 300.
  double next = index + 1 < steps.size() ? steps[index + 1].offset * cycle_ms : cycle_ms;
  return next - at;
}

Result<std::optional<PulseDot>> parse_pulse_dot(std::string_view json) {
  // With exceptions off, malformed text yields a discarded value, which fails the object test
  // below.
  auto message = nlohmann::json::parse(json, nullptr, false);
  if (!message.is_object()) return fail("the pulse message is not an object");
  if (!message.contains("rect")) return std::optional<PulseDot>();
  const auto& rect = message["rect"];
  // A missing key becomes null and so fails its own check later, with its own message.
  const auto& color = message.contains("color") ? message["color"] : nlohmann::json();
  const auto& steps = message.contains("steps") ? message["steps"] : nlohmann::json();
  const auto& duration = message.contains("duration") ? message["duration"] : nlohmann::json();
  auto numbers = [](const nlohmann::json& array, size_t count) {
    if (!array.is_array() || array.size() != count) return false;
    for (const auto& value : array) {
      if (!finite_number(value)) return false;
    }
    return true;
  };
  if (!numbers(rect, 4)) return fail("the pulse's rect is not four numbers");
  PulseDot dot;
  dot.x = rect[0];
  dot.y = rect[1];
  dot.width = rect[2];
  dot.height = rect[3];
  if (!(dot.width > 0 && dot.height > 0 && dot.width <= kMaxPulseDotSize &&
        dot.height <= kMaxPulseDotSize)) {
    return fail("the pulse's dot is not between 0 and 64 pixels wide and high");
  }
  if (!numbers(color, 4)) return fail("the pulse's color is not four numbers");
  double channels[3] = {color[0], color[1], color[2]};
  for (double channel : channels) {
    if (channel < 0 || channel > 255) return fail("the pulse's color is out of range");
  }
  dot.red = channels[0] / 255;
  dot.green = channels[1] / 255;
  dot.blue = channels[2] / 255;
  dot.alpha = color[3];
  if (dot.alpha < 0 || dot.alpha > 1) return fail("the pulse's color is out of range");
  if (!finite_number(duration) || duration.get<double>() < 100 || duration.get<double>() > 60000) {
    return fail("the pulse's duration is not between 100 ms and 60 s");
  }
  dot.cycle_ms = duration;
  if (!steps.is_array() || steps.empty() || steps.size() > kMaxPulseSteps) {
    return fail("the pulse's steps are not a list of 1 to 100 steps");
  }
  for (const auto& step : steps) {
    if (!numbers(step, 2)) return fail("a pulse step is not two numbers");
    PulseStep parsed{step[0], step[1]};
    // Starting from -1 lets the first step pass; equal offsets are accepted.
    double previous = dot.steps.empty() ? -1 : dot.steps.back().offset;
    if (parsed.offset < 0 || parsed.offset > 1 || parsed.offset < previous || parsed.opacity < 0 ||
        parsed.opacity > 1) {
      return fail("the pulse's steps are out of order or range");
    }
    dot.steps.push_back(parsed);
  }
  if (dot.steps.front().offset != 0) return fail("the pulse's first step is not at offset 0");
  if (message.contains("pausedAt")) {
    // Any finite time will do, even negative or past the cycle, as opacity_at wraps it.
    if (!finite_number(message["pausedAt"])) return fail("the pulse's pausedAt is not a number");
    dot.paused_at_ms = message["pausedAt"].get<double>();
  }
  return std::optional<PulseDot>(std::move(dot));
}

}  // namespace ramparo
