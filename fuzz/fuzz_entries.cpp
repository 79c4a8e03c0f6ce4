// The list files' entry reading rule, on any bytes: read_entries against a
// plain reading of the rule, and the list commands on the same text written
// to a blocklist file and an imported-list file (input cut at the first two
// NUL bytes).
#include <algorithm>
#include <set>

#include "blocklist_files.hpp"
#include "commands.hpp"
#include "connection_monitor.hpp"
#include "fuzz_check.hpp"
#include "string_sort.hpp"

namespace {

using Json = nlohmann::json;

std::vector<std::string_view> checked_entries(std::string_view text) {
  if (!ramparo::is_valid_utf8(text)) return {};
  std::vector<std::string_view> entries = ramparo::read_entries(text);
  FUZZ_CHECK(entries == fuzz::reference_entries(text));
  FUZZ_CHECK(ramparo::split_lines(text) == fuzz::reference_lines(text));
  for (std::string_view e : entries) {
    FUZZ_CHECK(!e.empty() && e.find('\n') == std::string_view::npos);
    FUZZ_CHECK(fuzz::is_trimmed(e) && ramparo::trim_white_space(e) == e);
    // A view into the text itself.
    FUZZ_CHECK(e.data() >= text.data() && e.data() + e.size() <= text.data() + text.size());
  }
  for (std::string_view line : fuzz::reference_lines(text)) {
    FUZZ_CHECK(ramparo::trim_white_space(line) == fuzz::reference_trim(line));
  }
  return entries;
}

void check_array(const std::string& json, const std::vector<std::string_view>& expected) {
  Json j = fuzz::parse_json(json);
  FUZZ_CHECK(j.is_array() && j.size() == expected.size());
  for (size_t i = 0; i < expected.size(); ++i) FUZZ_CHECK(j[i] == std::string(expected[i]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::split_parts(fuzz::as_text(data, size), 2);
  std::string_view block_text = parts[0], imported_text = parts[1];
  std::vector<std::string_view> blocked = checked_entries(block_text);
  std::vector<std::string_view> imported = checked_entries(imported_text);

  ramparo::Context ctx;
  ctx.paths = ramparo::Paths::under(fuzz::scratch_dir());
  fuzz::put_file(ctx.paths.blocklist, block_text);
  fuzz::put_file(ctx.paths.imported, imported_text);

  auto domains = ramparo::answer_call(ctx, ramparo::CommandRequest{"list_domains"});
  FUZZ_CHECK(domains.ok());
  check_array(domains->text, blocked);
  auto imported_json = ramparo::answer_call(ctx, ramparo::CommandRequest{"list_imported"});
  FUZZ_CHECK(imported_json.ok());
  check_array(imported_json->text, imported);

  // Custom entries: distinct, byte order, without the imported ones.
  std::set<std::string_view> imported_set(imported.begin(), imported.end());
  std::set<std::string_view> custom_set;
  for (std::string_view e : blocked) {
    if (!imported_set.contains(e)) custom_set.insert(e);
  }
  std::vector<std::string_view> custom(custom_set.begin(), custom_set.end());
  auto custom_json = ramparo::answer_call(ctx, ramparo::CommandRequest{"list_custom"});
  FUZZ_CHECK(custom_json.ok());
  check_array(custom_json->text, custom);

  ramparo::DistinctSorter sorter;
  for (std::string_view e : blocked) sorter.add(e);
  const ramparo::DistinctSorter::Views sorted = sorter.take_sorted();
  std::set<std::string_view> distinct(blocked.begin(), blocked.end());
  FUZZ_CHECK(std::equal(sorted.begin(), sorted.end(), distinct.begin(), distinct.end()));

  // The leak check reads the same entries, lower-cased.
  std::vector<std::string> names = ramparo::load_blocked_names(ctx.paths.blocklist);
  FUZZ_CHECK(names.size() == blocked.size());
  for (size_t i = 0; i < names.size(); ++i) {
    FUZZ_CHECK(names[i] == ramparo::to_lower_full(blocked[i]));
    FUZZ_CHECK(ramparo::to_lower_full(names[i]) == names[i]);
  }
  return 0;
}
