// The browsers' policies that switch DNS-over-HTTPS off, so that they ask
// the system's DNS, which the blocker answers: the same whatever the engine.
// Each family of browsers reads its own place: every Firefox (Debian's
// ESR, Mozilla's own packages, the snap) /etc/firefox/policies/policies.json,
// one file, which hides the policies.json of the browser's distribution
// folder; Chromium, Google Chrome, Microsoft Edge and Brave every file of
// their policies/managed folder, merged.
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

// Places the policy of each browser installed, the file and the folders
// made for it each recorded before it is made. A policies file that was
// there before is the administrator's, whatever it holds, and so is one
// changed since it was placed: left as it is, and so is every file that
// ours would hide. `notes` gets, for each browser, what the daemon left to
// the administrator's files or could not place; blocking never waits on a
// browser's policy.
void place_policies(const std::vector<EnginePaths::Policy>& policies, PlacedRecord& record,
                    std::vector<std::string>& notes);

}  // namespace ramparo::daemon
