// The status file reader: parse_status on any UTF-8 text (read_status turns
// away everything else), compared with a reading of the same text by
// nlohmann's DOM parser; a status read back from its JSON (to_json) is the same.
#include <map>
#include <optional>

#include "answers.hpp"
#include "daemon_link.hpp"
#include "fuzz_check.hpp"

namespace {

using ramparo::Status;
using Json = nlohmann::json;

// What the status text should give, from nlohmann's reading of it.
std::optional<Status> expected_status(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // no byte order mark
  std::map<std::string, int> top_level_keys;
  auto count_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1)
      ++top_level_keys[parsed.get<std::string>()];
    return true;
  };
  Json j = Json::parse(text, count_keys, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  const Json *active, *count, *updated;
  if (j.is_object()) {
    for (const char* key : {"active", "domainCount", "lastUpdated"}) {
      if (top_level_keys[key] != 1) return std::nullopt;  // missing or repeated
    }
    active = &j["active"];
    count = &j["domainCount"];
    updated = &j["lastUpdated"];
  } else if (j.is_array() && j.size() == 3) {
    active = &j[0];
    count = &j[1];
    updated = &j[2];
  } else {
    return std::nullopt;
  }
  if (!active->is_boolean() || !updated->is_string()) return std::nullopt;
  Status s;
  s.active = active->get<bool>();
  s.last_updated = updated->get<std::string>();
  if (count->is_number_unsigned()) {
    s.domain_count = count->get<uint64_t>();
  } else if (count->is_number_integer() && count->get<int64_t>() == 0) {
    s.domain_count = 0;  // written -0
  } else {
    return std::nullopt;
  }
  return s;
}

bool same(const Status& a, const Status& b) {
  return a.active == b.active && a.domain_count == b.domain_count &&
         a.last_updated == b.last_updated;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  if (!ramparo::is_valid_utf8(text)) return 0;

  auto status = ramparo::parse_status(text);
  std::optional<Status> expected = expected_status(text);
  if (!status) {
    // The error text goes to the page as a string.
    FUZZ_CHECK(!status.error().empty());
    FUZZ_CHECK(ramparo::is_valid_utf8(status.error()));
    FUZZ_CHECK(status.error().find('\0') == std::string::npos);
    FUZZ_CHECK(!expected);
    return 0;
  }
  FUZZ_CHECK(expected && same(*status, *expected));

  std::string json = ramparo::to_json(*status);
  Json j = fuzz::parse_json(json);
  FUZZ_CHECK(j.is_object() && j.size() == 3);
  FUZZ_CHECK(j["active"].is_boolean() && j["active"].get<bool>() == status->active);
  FUZZ_CHECK(j["domainCount"].is_number_unsigned() &&
             j["domainCount"].get<uint64_t>() == status->domain_count);
  FUZZ_CHECK(j["lastUpdated"].is_string() &&
             j["lastUpdated"].get<std::string>() == status->last_updated);
  auto again = ramparo::parse_status(json);
  FUZZ_CHECK(again && same(*again, *status));
  return 0;
}
