// The arrays of strings every list answer is written as; the lines form of
// long lists: the same array the JSON text holds, or none; and how a long
// answer is cut into parts.
#include "answers.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json_writer.hpp"

namespace ramparo {
namespace {

TEST(LinesForm, OnlyForArraysOfStringsWithoutEscapes) {
  struct Case {
    const char* json;
    std::optional<std::string> lines;
  } cases[] = {
      {R"(["a.example","b.example"])", "a.example\nb.example"},
      {R"([""])", ""},
      {R"(["","a",""])", "\na\n"},
      {R"(["bü.example","🛡"])", "bü.example\n🛡"},
      {R"(["a\nb"])", std::nullopt},  // an escape: the strings are not the text
      {R"(["a\"b"])", std::nullopt},
      {"[]", std::nullopt},
      {R"(["a",1])", std::nullopt},
      {R"(["a",["b"]])", std::nullopt},
      {R"(["a" ,"b"])", std::nullopt},
      {R"({"a":"b"})", std::nullopt},
      {R"("a")", std::nullopt},
      {R"(["a")", std::nullopt},
      {R"(["a"]])", std::nullopt},
      {R"(["a","])", std::nullopt},
      {R"(["a",])", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string text = c.json;
    EXPECT_EQ(to_lines_form(text), c.lines.has_value()) << c.json;
    EXPECT_EQ(text, c.lines.value_or(c.json)) << c.json;  // unchanged when refused
  }
}

// Any list of strings: the lines form, where there is one, splits back into
// the very strings the JSON text holds.
TEST(LinesForm, SplitsBackIntoTheSameStrings) {
  std::mt19937 random(12);
  const std::string alphabet = std::string("ab.-\"\\\x01\t ") + "\xC3\xBC";
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> items(1 + random() % 6);
    for (std::string& item : items) {
      for (size_t n = random() % 5; n > 0; --n) item += alphabet[random() % std::size(alphabet)];
    }
    const std::string json = to_json(items);
    std::string lines = json;
    bool plain = json.find('\\') == std::string::npos;
    ASSERT_EQ(to_lines_form(lines), plain) << json;
    if (!plain) continue;
    std::vector<std::string> split(1);
    for (char c : lines) {
      if (c == '\n') {
        split.emplace_back();
      } else {
        split.back() += c;
      }
    }
    EXPECT_EQ(split, items) << json;
  }
}

// A list of strings is written straight into place when none needs an
// escape (a long one by two threads): the text is the writer's, byte for
// byte, with escapes or without.
TEST(StringArrays, TheWritersText) {
  std::mt19937 random(3);
  const std::string_view alphabet[] = {"a",  ".",  "\xC3\xBC", "\xF0\x9F\x9B\xA1",
                                       "\"", "\\", "\t",       std::string_view("\0", 1)};
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> items(random() % 6);
    // Most rounds without an escape, so that both ways are taken often.
    const size_t letters = round % 3 ? 4 : std::size(alphabet);
    for (std::string& item : items) {
      for (size_t n = random() % 12; n > 0; --n) item += alphabet[random() % letters];
    }
    JsonWriter writer;
    writer.begin_array();
    for (const std::string& item : items) writer.string(item);
    const std::string expected = writer.end_array().take();
    EXPECT_EQ(to_json(items), expected);
    EXPECT_EQ(to_json(std::vector<std::string_view>(items.begin(), items.end())), expected);
  }
  // Long enough to be written by two threads, half each, with strings of
  // every length up to 40 so that the halves meet anywhere.
  std::vector<std::string> items(100'001);
  for (std::string& item : items) item.assign(random() % 41, alphabet[random() % 2][0]);
  JsonWriter writer;
  writer.begin_array();
  for (const std::string& item : items) writer.string(item);
  EXPECT_EQ(to_json(items), writer.end_array().take());
}

std::vector<std::string> cut(std::string_view text, bool lines, size_t part_bytes) {
  std::vector<std::string> parts;
  for (auto [start, end] : answer_parts(text, lines, part_bytes)) {
    parts.emplace_back(text.substr(start, end - start));
  }
  return parts;
}

using Parts = std::vector<std::string>;

TEST(AnswerParts, CutsWhereEachPartStandsOnItsOwn) {
  struct Case {
    std::string_view text;
    bool lines;
    size_t part_bytes;
    Parts parts;
  } cases[] = {
      {"[\"abcdef\"]", false, 4, {"[\"ab", "cdef", "\"]"}},
      {"[\"b\xC3\xBC\"]",
       false,
       4,
       {"[\"b", "\xC3\xBC\"]"}},  // not inside the two bytes of a character
      // A part shorter than a character takes the character whole.
      {"\xF0\x9F\x9B\xA1\xF0\x9F\x9B\xA1", false, 2, {"\xF0\x9F\x9B\xA1", "\xF0\x9F\x9B\xA1"}},
      {"abc", false, 8, {"abc"}},
      // Lines: whole strings, the LF between two parts in neither.
      {"a\nb\nc\nd", true, 4, {"a\nb", "c\nd"}},
      {"aaaaaa\nb\nc\nd", true, 3, {"aaaaaa", "b", "c\nd"}},  // a string longer than a part
      {"aaaaaa", true, 3, {"aaaaaa"}},
      {"\n\na\n", true, 2, {"\n", "a\n"}},  // empty strings stay strings
      {"a\nb", true, 8, {"a\nb"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cut(c.text, c.lines, c.part_bytes), c.parts)
        << c.text << " in parts of " << c.part_bytes;
  }
}

// Any text: the parts joined (with LF between them for lines) give the text
// back, and in lines form split into the same strings as the whole.
TEST(AnswerParts, JoinBackIntoTheText) {
  std::mt19937 random(7);
  const std::string_view alphabet[] = {"a", "b", "\n", "\xC3\xBC", "\xF0\x9F\x9B\xA1"};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (size_t n = random() % 40; n > 0; --n) text += alphabet[random() % std::size(alphabet)];
    bool lines = random() % 2;
    size_t part_bytes = 1 + random() % 8;
    Parts parts = cut(text, lines, part_bytes);
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (lines && i > 0) joined += '\n';
      joined += parts[i];
      if (!lines) {
        // A part never starts inside a UTF-8 sequence.
        ASSERT_TRUE(parts[i].empty() || (static_cast<unsigned char>(parts[i][0]) & 0xC0) != 0x80)
            << text;
      }
    }
    EXPECT_EQ(joined, text) << part_bytes;
  }
}

}  // namespace
}  // namespace ramparo
