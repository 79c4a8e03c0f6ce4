// The lines form of long lists: the same array the JSON text holds, or none.
#include "answers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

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
      for (size_t n = random() % 5; n > 0; --n) item += alphabet[random() % alphabet.size()];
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

}  // namespace
}  // namespace ramparo
