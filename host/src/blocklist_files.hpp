// The blocklist file and the imported-list file.
#pragma once

#include "commands.hpp"

namespace ramparo {

CommandOutcome cmd_list_domains(const Context& ctx, const Args& args);
CommandOutcome cmd_list_custom(const Context& ctx, const Args& args);
CommandOutcome cmd_list_imported(const Context& ctx, const Args& args);
CommandOutcome cmd_remove_domain(const Context& ctx, const Args& args);
CommandOutcome cmd_append_blocklist(const Context& ctx, const Args& args);
CommandOutcome cmd_export_blocklist(const Context& ctx, const Args& args);
CommandOutcome cmd_import_blocklist(const Context& ctx, const Args& args);

}  // namespace ramparo
