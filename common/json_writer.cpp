#include "json_writer.hpp"

#include <sys/mman.h>

#include <bit>
#include <cstdint>
#include <cstring>

namespace ramparo {

void JsonWriter::reserve(size_t bytes) { reserve_json(out_, bytes); }

namespace {

// The first byte from `p` on that is below U+0020, a quotation mark or a
// backslash (an LF ends every line but the last), or `end`.
inline const char* first_to_escape(const char* p, const char* end) {
  static_assert(std::endian::native == std::endian::little);
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (uint64_t marks = detail::escape_marks(w)) return p + std::countr_zero(marks) / 8;
    p += 8;
  }
  for (; p < end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\') return p;
  }
  return end;
}

}  // namespace

JsonWriter& JsonWriter::entries(std::string_view lines) {
  const char* p = lines.data();
  const char* const end = p + lines.size();
  while (p < end) {
    const char* start = p;
    const char* stop = first_to_escape(p, end);
    // Where the line ends, when nothing in it needs escaping: at its LF,
    // a CR right before it belonging to the ending.
    const char* line_end = nullptr;
    if (stop == end) {
      line_end = end;
      p = end;
    } else if (*stop == '\n') {
      line_end = stop;
      p = stop + 1;
    } else if (*stop == '\r' && end - stop >= 2 && stop[1] == '\n') {
      line_end = stop;
      p = stop + 2;
    }
    if (!line_end) {
      // Something inside the line to escape, or a lone CR: the plain way.
      const auto* lf = static_cast<const char*>(std::memchr(stop, '\n', end - stop));
      p = lf ? lf + 1 : end;
      for_each_entry(std::string_view(start, (lf ? lf + 1 : end) - start),
                     [&](std::string_view entry) { string(entry); });
      continue;
    }
    std::string_view line(start, line_end - start);
    if (line.empty() || line.front() == '#') continue;
    std::string_view entry = trim_white_space(line);
    if (entry.empty()) continue;
    separate();
    out_.push_back('"');
    out_.append(entry);
    out_.push_back('"');
  }
  return *this;
}

void reserve_json(std::string& out_, size_t bytes) {
  out_.reserve(bytes);
  constexpr size_t kHugePage = size_t{2} << 20;
  if (out_.capacity() < 2 * kHugePage) return;
  // The whole huge pages inside the buffer; advice only, so a refusal (no
  // transparent huge pages) changes nothing.
  const auto begin = reinterpret_cast<uintptr_t>(out_.data());
  const uintptr_t first = (begin + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  const uintptr_t end = (begin + out_.capacity()) & ~(uintptr_t{kHugePage} - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace ramparo
