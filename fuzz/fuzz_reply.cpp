// The daemon's reply on the control socket (interpret_reply, any bytes),
// compared with nlohmann's reading of it; and the control message, whose
// values must come back unchanged.
#include "daemon_link.hpp"
#include "fuzz_check.hpp"

using Json = nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view reply = fuzz::as_text(data, size);
  auto verdict = ramparo::interpret_reply(reply);
  if (ramparo::is_valid_utf8(reply)) {
    bool parsed = !reply.starts_with("\xEF\xBB\xBF");
    Json j;
    if (parsed) {
      j = Json::parse(reply, nullptr, /*allow_exceptions=*/false);
      parsed = !j.is_discarded();
    }
    if (!parsed) {
      FUZZ_CHECK(!verdict && verdict.error().starts_with("Bad response: "));
      // The error text goes to the page as a string.
      FUZZ_CHECK(ramparo::is_valid_utf8(verdict.error()));
    } else {
      // Of a repeated member the last counts, in both readings.
      bool ok = j.is_object() && j.contains("ok") && j["ok"] == true;
      FUZZ_CHECK(verdict.ok() == ok);
      if (!ok) {
        std::string error = j.is_object() && j.contains("error") && j["error"].is_string()
                                ? j["error"].get<std::string>()
                                : "unknown error";
        FUZZ_CHECK(verdict.error() == error);
      }
    }
  } else {
    FUZZ_CHECK(!verdict && ramparo::is_valid_utf8(verdict.error()));
  }

  // The same bytes as a command and a domain (cut at the first NUL pair).
  auto parts = fuzz::split_parts(reply, 2);
  if (ramparo::is_valid_utf8(parts[0]) && ramparo::is_valid_utf8(parts[1])) {
    std::optional<std::string> domain;
    if (!parts[1].empty()) domain = std::string(parts[1]);
    Json message = fuzz::parse_json(ramparo::control_message(parts[0], domain));
    FUZZ_CHECK(message.is_object() && message.size() == (domain ? 2u : 1u));
    FUZZ_CHECK(message["cmd"] == std::string(parts[0]));
    if (domain) FUZZ_CHECK(message["domain"] == *domain);
  }
  return 0;
}
