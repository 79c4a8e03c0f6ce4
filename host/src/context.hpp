// Where the commands find the daemon's files and the user's environment.
// The product always uses the fixed defaults; tests point them elsewhere.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "paths.hpp"

namespace ramparo {

struct ScreenSize {
  double width;
  double height;
};

struct Context {
  Paths paths;
  Environment env;
  // Size in device pixels of the monitor showing the panel window; empty
  // (or answering nothing) when there is no window to ask.
  std::function<std::optional<ScreenSize>()> panel_screen_size;

  static Context for_process();
};

}  // namespace ramparo
