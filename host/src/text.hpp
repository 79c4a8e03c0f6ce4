// Text rules shared by the commands: UTF-8 checks, Unicode White_Space
// trimming, full lower-casing, the line splitting rule, the entry reading
// rule and JSON string escaping.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ramparo {

bool is_valid_utf8(std::string_view bytes);

// Valid UTF-8 with every invalid sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

bool is_white_space(char32_t c);

// Removes characters with the Unicode White_Space property from both ends.
// The input must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// True when the text is empty or made only of White_Space characters.
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// Full Unicode lower-case mapping (root locale), e.g. "İ" -> "i̇".
std::string to_lower_full(std::string_view text);

// The line splitting rule: lines end at LF, a CR right before the LF belongs
// to the ending, a final LF opens no further line, text after the last LF is
// the last line.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      f(text.substr(start));
      return;
    }
    size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    f(text.substr(start, end - start));
    start = lf + 1;
  }
}

std::vector<std::string_view> split_lines(std::string_view text);

// The entry reading rule of the list files: a line whose very first
// character is "#" is a comment (tested before trimming); the rest is
// trimmed, and what is not empty is an entry.
template <class F>
void for_each_entry(std::string_view text, F&& f) {
  for_each_line(text, [&](std::string_view line) {
    if (!line.empty() && line.front() == '#') return;
    std::string_view entry = trim_white_space(line);
    if (!entry.empty()) f(entry);
  });
}

std::vector<std::string_view> read_entries(std::string_view text);

// Appends `s` as a JSON string: quotation mark, backslash and U+0000..U+001F
// escaped, every other character written unchanged.
void append_json_string(std::string& out, std::string_view s);

// A compact JSON array of strings.
std::string json_string_array(const std::vector<std::string_view>& items);
std::string json_string_array(const std::vector<std::string>& items);

}  // namespace ramparo
