// The browsers' policies that switch DNS-over-HTTPS off, so that they ask
// the system's DNS, which the blocker answers: the same whatever the engine.
#pragma once

#include <string>
#include <vector>

#include "engine.hpp"
#include "placed_record.hpp"
#include "result.hpp"

namespace ramparo::daemon {

// Where each browser reads its policies, under `root`, and what the daemon
// puts there.
std::vector<EnginePaths::Policy> browser_policies(const std::string& root);

// Places each policy whose browser is installed (its folder exists), each
// file and folder recorded before it is made. A policies file that was
// there before is someone else's, whatever it holds, and so is one changed
// since it was placed: left as it is.
Result<Done> place_policies(const std::vector<EnginePaths::Policy>& policies, PlacedRecord& record);

}  // namespace ramparo::daemon
