#include "browser_policies.hpp"

#include "files.hpp"

namespace ramparo::daemon {

namespace {

constexpr const char* kFirefoxPolicy =
    "{\n  \"policies\": {\n    \"DNSOverHTTPS\": {\"Enabled\": false, \"Locked\": true}\n  }\n}\n";
constexpr const char* kChromiumPolicy = "{\n  \"DnsOverHttpsMode\": \"off\"\n}\n";

}  // namespace

std::vector<EnginePaths::Policy> browser_policies(const std::string& root) {
  // Firefox reads /etc/<its name>/policies/policies.json (Debian's ESR:
  // /etc/firefox-esr); Chromium every file in /etc/chromium/policies/managed.
  return {
      {root + "/etc/firefox-esr", root + "/etc/firefox-esr/policies/policies.json", kFirefoxPolicy},
      {root + "/etc/firefox", root + "/etc/firefox/policies/policies.json", kFirefoxPolicy},
      {root + "/etc/chromium", root + "/etc/chromium/policies/managed/ramparo.json",
       kChromiumPolicy},
  };
}

Result<Done> place_policies(const std::vector<EnginePaths::Policy>& policies,
                            PlacedRecord& record) {
  for (const auto& policy : policies) {
    if (!is_directory(policy.folder)) continue;
    if (exists(policy.file)) {
      auto current = read_file(policy.file, Links::OwnedOnly, 1 << 20);
      if (!record.holds(policy.file) || !current || *current != policy.text) continue;
    }
    if (auto made = make_dirs_below(policy.folder, parent_dir(policy.file), record); !made) {
      return fail(made.error());
    }
    if (auto recorded = record.will_write(policy.file, policy.text); !recorded) {
      return fail(recorded.error());
    }
    (void)place_file(policy.file, policy.text);
  }
  return Done{};
}

}  // namespace ramparo::daemon
