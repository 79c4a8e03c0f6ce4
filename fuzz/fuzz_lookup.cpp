// The lookup tool's output (any bytes) through lookup_result_name: the first
// byte picks the run's fate (no run, exit 0, exit 1), the rest is its output.
#include "connection_monitor.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view output = fuzz::as_text(data + 1, size - 1);
  std::optional<ramparo::ProcessOutput> run;
  if (data[0] % 3 != 0) run = ramparo::ProcessOutput{data[0] % 3 == 1 ? 0 : 1, std::string(output)};

  std::optional<std::string> name = ramparo::lookup_result_name(run);
  if (!run || run->exit_code != 0) {
    FUZZ_CHECK(!name);
    return 0;
  }
  std::string text = ramparo::decode_lossy(output);
  if (text.find("pointer") == std::string::npos) FUZZ_CHECK(!name);
  if (!name) return 0;

  const std::string& n = *name;
  FUZZ_CHECK(!n.empty() && !n.ends_with('.'));
  FUZZ_CHECK(ramparo::is_valid_utf8(n));
  FUZZ_CHECK(ramparo::to_lower_full(n) == n);
  // Trimmed at the start; the end may keep White_Space that stood before
  // the removed dots.
  FUZZ_CHECK(!fuzz::white(fuzz::code_points(n).front()));
  std::string json;
  ramparo::append_json_string(json, n);
  FUZZ_CHECK(fuzz::parse_json(json) == n);

  // A name falls under itself and under every shorter name after one of its dots.
  FUZZ_CHECK(ramparo::name_matches_entry(n, n));
  for (size_t dot = n.find('.'); dot != std::string::npos; dot = n.find('.', dot + 1)) {
    FUZZ_CHECK(ramparo::name_matches_entry(n, std::string_view(n).substr(dot + 1)));
    FUZZ_CHECK(!ramparo::name_matches_entry(std::string_view(n).substr(dot + 1), n));
  }
  return 0;
}
