#include "text.hpp"

#include <simdjson.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ramparo {

bool is_valid_utf8(std::string_view bytes) {
  return simdjson::validate_utf8(bytes.data(), bytes.size());
}

namespace {

// The character starting at `at`, decoded by ICU from a window of at most four
// bytes, so that positions stay 64-bit however long the text: the code point
// (negative for an ill-formed sequence) and its length in bytes.
struct Decoded {
  UChar32 c;
  size_t length;
};

Decoded decode_at(const uint8_t* s, size_t at, size_t size) {
  const auto window = static_cast<int32_t>(std::min<size_t>(4, size - at));
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(s + at, i, window, c);
  return {c, static_cast<size_t>(i)};
}

// The character ending just before `end` (which is above `begin`), likewise.
Decoded decode_before(const uint8_t* s, size_t begin, size_t end) {
  const size_t from = end - std::min<size_t>(4, end - begin);
  auto i = static_cast<int32_t>(end - from);
  UChar32 c;
  U8_PREV(s + from, 0, i, c);
  return {c, end - from - static_cast<size_t>(i)};
}

}  // namespace

std::string decode_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  // ICU substitutes one U+FFFD per maximal ill-formed subsequence.
  std::string out;
  out.reserve(bytes.size() + 16);
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  for (size_t i = 0; i < bytes.size();) {
    Decoded d = decode_at(s, i, bytes.size());
    if (d.c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + i, d.length);
    }
    i += d.length;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

namespace detail {

std::string_view trim_white_space_decoding(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end) {
    if (s[begin] < 0x80) {
      if (!detail::is_ascii_space(s[begin])) break;
      ++begin;
      continue;
    }
    Decoded d = decode_at(s, begin, end);
    if (d.c < 0 || !u_hasBinaryProperty(d.c, UCHAR_WHITE_SPACE)) break;
    begin += d.length;
  }
  while (end > begin) {
    if (s[end - 1] < 0x80) {
      if (!detail::is_ascii_space(s[end - 1])) break;
      --end;
      continue;
    }
    Decoded d = decode_before(s, begin, end);
    if (d.c < 0 || !u_hasBinaryProperty(d.c, UCHAR_WHITE_SPACE)) break;
    end -= d.length;
  }
  return text.substr(begin, end - begin);
}

}  // namespace detail

std::string to_lower_full(std::string_view text) {
  bool ascii = true;
  for (unsigned char ch : text) {
    if (ch >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(text);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }
  // ICU counts in 32 bits: a text beyond that is lowered piece by piece,
  // cut where a space or a digit stands, which no casing rule looks across.
  std::string out;
  constexpr size_t kPiece = size_t{1} << 28;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.size();
    if (end - start > kPiece) {
      end = start + kPiece;
      size_t cut = end;
      while (cut > start && !(text[cut] == ' ' || (text[cut] >= '0' && text[cut] <= '9'))) --cut;
      if (cut == start) {  // no such byte: cut at a character boundary
        while ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
      } else {
        end = cut;
      }
    }
    std::string_view piece = text.substr(start, end - start);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())));
    u.toLower(icu::Locale::getRoot());
    u.toUTF8String(out);
    start = end;
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

std::vector<std::string_view> read_entries(std::string_view text) {
  std::vector<std::string_view> entries;
  for_each_entry(text, [&](std::string_view e) { entries.push_back(e); });
  return entries;
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  if (!json_needs_escape(s)) {
    // One growth of the string, then the bytes copied in between the quotes.
    const size_t at = out.size();
    out.append(s.size() + 2, '"');
    std::memcpy(out.data() + at + 1, s.data(), s.size());
    return;
  }
  out.push_back('"');
  size_t run = 0;  // start of the pending run of characters written as they are
  for (size_t i = 0; i < s.size(); ++i) {
    // Eight bytes at a time over the (usual) stretches that need nothing.
    while (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (detail::word_needs_escape(w)) break;
      i += 8;
    }
    if (i >= s.size()) break;
    auto ch = static_cast<unsigned char>(s[i]);
    if (ch >= 0x20 && ch != '"' && ch != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(hex[ch >> 4]);
        out.push_back(hex[ch & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

}  // namespace ramparo
