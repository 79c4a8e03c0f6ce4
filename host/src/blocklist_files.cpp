#include "blocklist_files.hpp"

namespace ramparo {

CommandOutcome cmd_list_domains(const Context&, const Args&) { return JsonText{"[]"}; }
CommandOutcome cmd_list_custom(const Context&, const Args&) { return JsonText{"[]"}; }
CommandOutcome cmd_list_imported(const Context&, const Args&) { return JsonText{"[]"}; }
CommandOutcome cmd_remove_domain(const Context&, const Args&) { return fail("not implemented"); }
CommandOutcome cmd_append_blocklist(const Context&, const Args&) { return fail("not implemented"); }
CommandOutcome cmd_export_blocklist(const Context&, const Args&) { return fail("not implemented"); }
CommandOutcome cmd_import_blocklist(const Context&, const Args&) { return fail("not implemented"); }

}  // namespace ramparo
