#include "daemon_link.hpp"

namespace ramparo {

CommandOutcome cmd_read_status(const Context&, const Args&) { return fail("not implemented"); }
CommandOutcome cmd_send_ipc(const Context&, const Args&) { return fail("not implemented"); }
CommandOutcome cmd_get_log(const Context&, const Args&) { return JsonText{"[]"}; }

}  // namespace ramparo
