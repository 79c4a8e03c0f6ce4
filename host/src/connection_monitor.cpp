#include "connection_monitor.hpp"

namespace ramparo {

CommandOutcome cmd_get_active_connections(const Context&, const Args&) { return JsonText{"[]"}; }
CommandOutcome cmd_check_leaks(const Context&, const Args&) { return JsonText{"[]"}; }

}  // namespace ramparo
