// The connection monitor: established TCP connections and the leak check.
#pragma once

#include "commands.hpp"

namespace ramparo {

CommandOutcome cmd_get_active_connections(const Context& ctx, const Args& args);
CommandOutcome cmd_check_leaks(const Context& ctx, const Args& args);

}  // namespace ramparo
