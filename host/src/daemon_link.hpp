// The daemon link: its status file, its control socket and its log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "result.hpp"

namespace ramparo {

struct Status {
  bool active = false;
  uint64_t domain_count = 0;
  std::string last_updated;
};

// Command bodies of the table.
CommandOutcome cmd_read_status(const Context& ctx, const Args& args);
CommandOutcome cmd_send_ipc(const Context& ctx, const Args& args);
CommandOutcome cmd_get_log(const Context& ctx, const Args& args);

}  // namespace ramparo
