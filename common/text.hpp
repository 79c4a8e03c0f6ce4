// Text rules shared by the commands: UTF-8 checks, Unicode White_Space
// trimming, full lower-casing, the line splitting rule, the entry reading
// rule and JSON string escaping.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace ramparo {

bool is_valid_utf8(std::string_view bytes);

// Valid UTF-8 with every invalid sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

bool is_white_space(char32_t c);

namespace detail {
std::string_view trim_white_space_decoding(std::string_view text);
// The White_Space characters below U+0080: tab, LF, VT, FF, CR and space.
inline bool is_ascii_space(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }
}  // namespace detail

// Removes characters with the Unicode White_Space property from both ends.
// The input must be valid UTF-8.
inline std::string_view trim_white_space(std::string_view text) {
  // Most text starts and ends with a printable ASCII character; an ASCII
  // byte is a whole character, so nothing needs decoding to tell.
  if (!text.empty()) {
    auto first = static_cast<unsigned char>(text.front());
    auto last = static_cast<unsigned char>(text.back());
    if (first < 0x80 && last < 0x80 && !detail::is_ascii_space(first) &&
        !detail::is_ascii_space(last)) {
      return text;
    }
  }
  return detail::trim_white_space_decoding(text);
}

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

namespace detail {
// The eight bytes' high bits where a byte is below 0x20, a quotation mark or
// a backslash. (A borrow can mark a further byte, but never one before the
// first true one: in memory order, the lowest mark is exact.)
inline uint64_t escape_marks(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ull;
  constexpr uint64_t highs = 0x8080808080808080ull;
  auto has_zero = [](uint64_t v) { return (v - ones) & ~v & highs; };
  uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  return below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'));
}
// Whether any of the eight bytes is below 0x20, a quotation mark or a
// backslash.
inline bool word_needs_escape(uint64_t w) { return escape_marks(w) != 0; }
}  // namespace detail

// Whether `s` holds a character that a JSON string must escape (below
// U+0020, quotation mark, backslash). Eight bytes at a time.
inline bool json_needs_escape(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  if (n < 8) {
    for (char c : s) {
      auto ch = static_cast<unsigned char>(c);
      if (ch < 0x20 || ch == '"' || ch == '\\') return true;
    }
    return false;
  }
  uint64_t w;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    std::memcpy(&w, p + i, 8);
    if (detail::word_needs_escape(w)) return true;
  }
  std::memcpy(&w, p + n - 8, 8);  // the last bytes, overlapping the word before
  return detail::word_needs_escape(w);
}

// Appends `s` as a JSON string: quotation mark, backslash and U+0000..U+001F
// escaped, every other character written unchanged.
void append_json_string(std::string& out, std::string_view s);

}  // namespace ramparo
