// A pulsing dot that the page hands to the window to draw itself: where it
// is, its colour, and its opacity stepping through a cycle. A web engine
// redraws at the display's rate for as long as any animation of a page plays
// (WebKitGTK's display link ticks 60 times a second even for a stepped one),
// which costs several per cent of a core without a GPU; the window drawing
// one small dot at each step costs next to nothing.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace ramparo {

struct PulseStep {
  double offset = 0;   // of the cycle, 0 to 1
  double opacity = 0;  // 0 to 1, held until the next step
};

struct PulseDot {
  // A circle filling this box, in the page's pixels.
  double x = 0, y = 0, width = 0, height = 0;
  // Straight (not premultiplied) colour, each 0 to 1.
  double red = 0, green = 0, blue = 0, alpha = 1;
  // In order of offset, the first at 0: the opacity from each offset on.
  std::vector<PulseStep> steps;
  double cycle_ms = 0;
  // Drawn still at this time of the cycle rather than pulsing.
  std::optional<double> paused_at_ms;

  // The opacity `ms` after the cycle began (any number of cycles).
  double opacity_at(double ms) const;
  // How long after `ms` the opacity next changes step.
  double until_next_step(double ms) const;
};

// The page's message as JSON: {"rect": [x, y, width, height], "color": [r,
// g, b, a] (0-255, alpha 0-1), "steps": [[offset, opacity], ...],
// "duration": ms, "pausedAt": ms (optional)}; no dot (nothing to draw) for a
// message without "rect". An error for anything else: a dot bigger than
// kMaxPulseDotSize, steps out of order or range, a cycle out of range.
Result<std::optional<PulseDot>> parse_pulse_dot(std::string_view json);

inline constexpr double kMaxPulseDotSize = 64;
inline constexpr size_t kMaxPulseSteps = 100;

}  // namespace ramparo
