// The lister's output (any bytes): parse_connection_listing and, line by
// line, split_connection_line, compared with a plain reading of the same
// rules; the records' JSON and the remote address of each line.
#include "answers.hpp"
#include "connection_monitor.hpp"
#include "fuzz_check.hpp"

namespace {

using Json = nlohmann::json;

// Fields at runs of White_Space, decoding every character.
std::vector<std::string_view> reference_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  const auto* s = reinterpret_cast<const uint8_t*>(line.data());
  const auto n = static_cast<int32_t>(line.size());
  // Offset of the open field's first byte, or -1 between fields, so repeated white space never
  // yields an empty field. For "ab  c", the first space closes bytes 0 to 2, the second finds -1
  // and adds nothing, and "c" is added after the loop.
  int32_t start = -1;
  for (int32_t i = 0; i < n;) {
    // U8_NEXT moves i past the character, so its own start is kept here; a field then ends before
    // a white space character of several bytes.
    int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (fuzz::white(c)) {
      if (start >= 0) fields.push_back(line.substr(start, at - start));
      start = -1;
    } else if (start < 0) {
      start = at;
    }
  }
  if (start >= 0) fields.push_back(line.substr(start));
  return fields;
}

// A record needs nine fields; the tenth, the state, may be absent. The remote end is what follows
// the first arrow in the ninth field, up to a second arrow if there is one: "a:1->b:2" gives
// "b:2", "a->b->c" gives "b", and a name without an arrow is kept whole.
std::optional<ramparo::ConnectionLine> reference_line(std::string_view line) {
  auto fields = reference_fields(line);
  if (fields.size() < 9) return std::nullopt;
  ramparo::ConnectionLine out;
  out.process = fields[0];
  out.pid = fields[1];
  std::string_view name = fields[8];
  size_t arrow = name.find("->");
  if (arrow != std::string_view::npos) {
    name.remove_prefix(arrow + 2);
    name = name.substr(0, name.find("->"));
  }
  out.remote = name;
  if (fields.size() > 9) out.state = fields[9];
  return out;
}

bool same(const ramparo::ConnectionLine& a, const ramparo::ConnectionLine& b) {
  return a.process == b.process && a.pid == b.pid && a.remote == b.remote && a.state == b.state;
}

bool has_white_space(std::string_view text) {
  for (UChar32 c : fuzz::code_points(text)) {
    if (fuzz::white(c)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw = fuzz::as_text(data, size);
  std::vector<ramparo::ConnectionLine> parsed = ramparo::parse_connection_listing(raw);

  // The reference side decodes before it splits, since the helpers that walk characters expect
  // valid UTF-8. The lines below are views into this string.
  std::string text = ramparo::decode_lossy(raw);
  FUZZ_CHECK(ramparo::is_valid_utf8(text));
  std::vector<ramparo::ConnectionLine> expected;
  std::vector<std::string_view> lines = fuzz::reference_lines(text);
  for (size_t i = 1; i < lines.size(); ++i) {
    auto line = ramparo::split_connection_line(lines[i]);
    auto reference = reference_line(lines[i]);
    FUZZ_CHECK(line.has_value() == reference.has_value());
    if (!line) continue;
    FUZZ_CHECK(same(*line, *reference));
    expected.push_back(std::move(*line));
  }
  // Equal counts must be settled first, because the loop below indexes expected by positions in
  // parsed.
  FUZZ_CHECK(parsed.size() == expected.size());

  std::vector<ramparo::ConnectionRecord> records;
  for (size_t i = 0; i < parsed.size(); ++i) {
    const ramparo::ConnectionLine& p = parsed[i];
    FUZZ_CHECK(same(p, expected[i]));
    FUZZ_CHECK(!p.process.empty() && !p.pid.empty());
    for (const std::string* field : {&p.process, &p.pid, &p.remote, &p.state}) {
      FUZZ_CHECK(ramparo::is_valid_utf8(*field) && !has_white_space(*field));
    }
    // An empty destination only from a name that ends in "->" or has "->->".
    if (p.remote.empty()) {
      FUZZ_CHECK(text.find("->") != std::string::npos);
    }
    std::string_view address = ramparo::remote_address(p.remote);
    // The address must be one unbroken piece of the remote text; an empty address passes too.
    FUZZ_CHECK(p.remote.find(address) != std::string::npos);
    FUZZ_CHECK(!address.starts_with('[') && !address.starts_with(']'));
    FUZZ_CHECK(!address.ends_with('[') && !address.ends_with(']'));
    FUZZ_CHECK(ramparo::is_valid_utf8(address));
    records.push_back({p.process, p.pid, p.remote, p.state});
  }

  Json j = fuzz::parse_json(ramparo::to_json(records));
  FUZZ_CHECK(j.is_array() && j.size() == records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    // The size is tested first because operator[] on a missing key would insert a null member and
    // change the count.
    FUZZ_CHECK(j[i].size() == 4 && j[i]["process"] == records[i].process &&
               j[i]["pid"] == records[i].pid && j[i]["destination"] == records[i].destination &&
               j[i]["state"] == records[i].state);
  }
  return 0;
}
