/*
 * Builds a table of where each browser reads its policies, then walks it to write a file that
 * turns DNS-over-HTTPS off for the browsers found installed. Each entry carries what the walk
 * needs: signs of installation, target file, its text and the files it would hide. The record
 * links one run to the next: a path goes into it before the file is written, and a later run knows
 * its own file by it. Trouble with one browser becomes a note and the walk moves on.
 */
#include "browser_policies.hpp"

#include <dirent.h>

#include <algorithm>

#include "files.hpp"

namespace ramparo::daemon {

namespace {

// A file on disk counts as the daemon's only while it equals this text byte for byte; after a
// change here, even of spacing, one placed with the former text passes for the administrator's.
constexpr const char* kFirefoxPolicy =
    "{\n  \"policies\": {\n    \"DNSOverHTTPS\": {\"Enabled\": false, \"Locked\": true}\n  }\n}\n";
constexpr const char* kChromiumPolicy = "{\n  \"DnsOverHttpsMode\": \"off\"\n}\n";
constexpr const char* kChromiumKey = "DnsOverHttpsMode";

// Both must hold: the record lists the path, and the bytes are still the policy's. A file that
// cannot be read counts as somebody else's.
bool ours(const EnginePaths::Policy& policy, PlacedRecord& record) {
  auto current = read_file(policy.file, Links::OwnedOnly, 1 << 20);
  return record.holds(policy.file) && current && *current == policy.text;
}

// The administrator's other files of a merged policies folder that set
// `key` too: which of them wins is the browser's call.
std::vector<std::string> others_setting(const EnginePaths::Policy& policy, const char* key) {
  std::vector<std::string> found;
  const std::string dir = parent_dir(policy.file);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return found;
  while (const dirent* e = ::readdir(d)) {
    std::string path = dir + "/" + e->d_name;
    if (path == policy.file || !std::string_view(e->d_name).ends_with(".json")) continue;
    auto text = read_file(path, Links::Follow, 1 << 20);
    // A plain search of the text, not a JSON parse: the key counts wherever it stands, and a
    // malformed file is still reported.
    if (text && text->find(key) != std::string::npos) found.push_back(path);
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting keeps the notes the same from run to run.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

std::vector<EnginePaths::Policy> browser_policies(const std::string& root) {
  auto chromium_like = [&](std::string browser, std::vector<std::string> installed,
                           const std::string& top, const std::string& folder) {
    for (auto& path : installed) path = root + path;
    // With root "/t", Chromium's file becomes /t/etc/chromium/policies/managed/ramparo.json. The
    // list of hidden files stays empty, since a merged folder hides nothing.
    return EnginePaths::Policy{std::move(browser), std::move(installed),
                               root + top,         root + folder + "/policies/managed/ramparo.json",
                               kChromiumPolicy,    {}};
  };
  return {
      // Debian's firefox-esr reads /etc/firefox, not /etc/firefox-esr.
      {"Firefox",
       {root + "/usr/lib/firefox-esr", root + "/usr/lib/firefox", root + "/opt/firefox",
        root + "/snap/firefox", root + "/etc/firefox"},
       root + "/etc",
       root + "/etc/firefox/policies/policies.json",
       kFirefoxPolicy,
       {root + "/usr/lib/firefox-esr/distribution/policies.json",
        root + "/usr/lib/firefox/distribution/policies.json",
        root + "/opt/firefox/distribution/policies.json"}},
      chromium_like("Chromium", {"/usr/lib/chromium", "/etc/chromium"}, "/etc", "/etc/chromium"),
      chromium_like("Google Chrome", {"/opt/google/chrome", "/etc/opt/chrome"}, "/etc/opt",
                    "/etc/opt/chrome"),
      chromium_like("Microsoft Edge", {"/opt/microsoft/msedge", "/etc/opt/edge"}, "/etc/opt",
                    "/etc/opt/edge"),
      chromium_like("Brave", {"/opt/brave.com/brave", "/etc/brave"}, "/etc", "/etc/brave"),
  };
}

void place_policies(const std::vector<EnginePaths::Policy>& policies, PlacedRecord& record,
                    std::vector<std::string>& notes) {
  notes.clear();
  for (const auto& policy : policies) {
    if (std::none_of(policy.installed.begin(), policy.installed.end(),
                     [](const std::string& path) { return exists(path); })) {
      continue;
    }
    const std::string left_to_admin =
        ": whether " + policy.browser + " uses DNS-over-HTTPS, past the blocker, is set there";
    if (exists(policy.file) && !ours(policy, record)) {
      notes.push_back(policy.browser + ": kept the administrator's own " + policy.file +
                      left_to_admin);
      continue;
    }
    auto hidden = std::find_if(policy.hidden.begin(), policy.hidden.end(),
                               [](const std::string& path) { return exists(path); });
    if (hidden != policy.hidden.end()) {
      // The browser reads one policies file: ours would hide theirs.
      notes.push_back(policy.browser + ": kept the administrator's own " + *hidden +
                      ", which a policy in " + policy.file + " would hide, so none is placed" +
                      left_to_admin);
      continue;
    }
    if (policy.text == kChromiumPolicy) {
      for (const auto& other : others_setting(policy, kChromiumKey)) {
        // Only a note: the loop goes on to place our file beside theirs.
        notes.push_back(policy.browser + ": the administrator's own " + other + " sets " +
                        kChromiumKey + " too; " + policy.browser +
                        " takes the one of the file last by name");
      }
    }
    // Folders first, then the record, then the file, each only if the step before succeeded, so no
    // file is written that the record does not know.
    auto placed = make_dirs_below(policy.top, parent_dir(policy.file), record);
    if (placed) placed = record.will_write(policy.file, policy.text);
    if (placed) {
      if (auto written = place_file(policy.file, policy.text); !written) {
        placed = fail(written.error());
      }
    }
    if (!placed) {
      notes.push_back(policy.browser +
                      ": cannot place the policy that switches DNS-over-HTTPS "
                      "off: " +
                      placed.error());
    }
  }
}

}  // namespace ramparo::daemon
