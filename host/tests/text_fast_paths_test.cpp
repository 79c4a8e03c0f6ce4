// The fast paths of the shared text helpers against plain reference
// versions: White_Space trimming with its ASCII shortcut, JSON string
// escaping eight bytes at a time, and a list's entries written as JSON in one
// pass over its lines.
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "json_writer.hpp"
#include "text.hpp"

namespace ramparo {
namespace {

// Trimming by decoding every character and asking ICU.
std::string_view reference_trim(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> chars;  // [start, end) of each character
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  std::vector<bool> space;
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    chars.emplace_back(start, i);
    space.push_back(c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE));
  }
  size_t b = 0, e = chars.size();
  while (b < e && space[b]) ++b;
  while (e > b && space[e - 1]) --e;
  if (b == e) return text.substr(text.size(), 0);
  return text.substr(chars[b].first, chars[e - 1].second - chars[b].first);
}

// Random valid UTF-8 made of pieces that matter to both helpers.
std::string random_text(std::mt19937& rng) {
  static const char* const pieces[] = {
      "a",
      "Z",
      "0",
      ".",
      " ",
      "\t",
      "\n",
      "\r",
      "\x0B",
      "\x0C",
      "\x1C",
      "\x1F",
      "\x00",
      "\"",
      "\\",
      "\x7F",
      "#",
      "\xC2\x85",
      "\xC2\xA0",
      "\xE3\x80\x80",
      "\xE2\x80\x8B",
      "\xE2\x80\xA8",
      "\xC3\xA9",
      "\xF0\x9F\x9B\xA1",
      "abcdefgh",
      "        ",
  };
  std::string s;
  size_t len = rng() % 24;
  for (size_t k = 0; k < len; ++k) {
    const char* p = pieces[rng() % std::size(pieces)];
    s.append(p, *p ? std::strlen(p) : 1);
  }
  return s;
}

TEST(TextFastPaths, AgreeWithReferenceVersions) {
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::string s = random_text(rng);
    ASSERT_TRUE(is_valid_utf8(s));
    std::string_view trimmed = trim_white_space(s);
    std::string_view expected = reference_trim(s);
    ASSERT_EQ(trimmed, expected) << testing::PrintToString(s);
    ASSERT_EQ(trimmed.data() - s.data(), expected.data() - s.data()) << testing::PrintToString(s);
    std::string json;
    append_json_string(json, s);
    // nlohmann writes strings with the same escapes, one byte at a time.
    ASSERT_EQ(json, nlohmann::json(s).dump()) << testing::PrintToString(s);
  }
}

TEST(TextFastPaths, EntriesWrittenInOnePassAgreeWithEachWrittenAlone) {
  // Lines of the random pieces (LF, CR and "#" among them, so lines of every
  // kind), written as one array both ways.
  std::mt19937 rng(12);
  for (int round = 0; round < 5000; ++round) {
    std::string lines;
    for (size_t k = rng() % 6; k > 0; --k) lines += random_text(rng) + (rng() % 3 ? "\n" : "\r\n");
    if (rng() % 2) lines += random_text(rng);  // a last line without its LF
    JsonWriter plain, fused;
    plain.begin_array();
    fused.begin_array();
    for_each_entry(lines, [&](std::string_view entry) { plain.string(entry); });
    fused.entries(lines);
    ASSERT_EQ(fused.end_array().take(), plain.end_array().take()) << testing::PrintToString(lines);
  }
}

}  // namespace
}  // namespace ramparo
