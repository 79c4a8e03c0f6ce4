// Reading a list file's entries block by block, for lists too large to hold
// whole: the same entry rule as the panel's (text.hpp), applied line by line.
#pragma once

#include <string>
#include <string_view>

#include "files.hpp"
#include "result.hpp"
#include "text.hpp"

namespace ramparo::daemon {

// One line's entry under the panel's rule (a line starting with "#" is a
// comment, the rest trimmed, empty lines dropped); a line that is not UTF-8
// is read as the panel's lossy reading shows it. Calls f(entry) at most once.
template <class F>
void entry_of_line(std::string_view line, F&& f) {
  if (line.empty() || line.front() == '#') return;
  bool ascii = true;
  for (char c : line) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (ascii || is_valid_utf8(line)) {
    std::string_view entry = trim_white_space(line);
    if (!entry.empty()) f(entry);
    return;
  }
  std::string decoded = decode_lossy(line);
  std::string_view entry = trim_white_space(decoded);
  if (!entry.empty()) f(entry);
}

// Calls f(entry) for each entry of the file open at `fd`, in order, reading
// it in blocks; `last_byte` gets the file's last byte ('\n' when empty).
template <class F>
Result<Done> for_each_entry_in(int fd, F&& f, char* last_byte = nullptr) {
  constexpr size_t kBlock = 1 << 20;
  std::string buffer(kBlock, '\0');
  std::string carry;  // a line begun in the previous block
  char last = '\n';
  for (;;) {
    auto n = read_some(fd, buffer.data(), buffer.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    std::string_view block(buffer.data(), *n);
    last = block.back();
    size_t start = 0;
    for (;;) {
      size_t lf = block.find('\n', start);
      if (lf == std::string_view::npos) {
        carry.append(block.substr(start));
        break;
      }
      std::string_view line = block.substr(start, lf - start);
      if (!carry.empty()) {
        carry.append(line);
        line = carry;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      entry_of_line(line, f);
      carry.clear();
      start = lf + 1;
    }
  }
  if (!carry.empty()) {
    std::string_view line = carry;
    entry_of_line(line, f);
  }
  if (last_byte) *last_byte = last;
  return Done{};
}

// Whether an entry of the file open at `fd` equals `entry` (which is not
// empty), reading it in blocks; `last_byte` as for for_each_entry_in. Only
// the stretches holding the entry's bytes are split into lines: a line whose
// entry equals it holds those bytes as they are.
inline Result<bool> file_has_entry(int fd, std::string_view entry, char* last_byte = nullptr) {
  constexpr size_t kBlock = 1 << 20;
  std::string data;  // the last partial line, then the block read after it
  char last = '\n';
  bool found = false;
  for (;;) {
    size_t carried = data.size();
    data.resize(carried + kBlock);
    auto n = read_some(fd, data.data() + carried, kBlock);
    if (!n) return fail(n.error());
    data.resize(carried + *n);
    if (*n == 0) break;
    last = data.back();
    size_t end = data.rfind('\n');
    if (end == std::string::npos) continue;  // no whole line yet
    std::string_view lines(data.data(), end + 1);
    if (!found && lines.find(entry) != std::string_view::npos) {
      for_each_line(lines, [&](std::string_view line) {
        entry_of_line(line, [&](std::string_view e) { found |= e == entry; });
      });
    }
    data.erase(0, end + 1);
  }
  if (!found && !data.empty() && data.find(entry) != std::string::npos) {
    entry_of_line(data, [&](std::string_view e) { found |= e == entry; });
  }
  if (last_byte) *last_byte = last;
  return found;
}

}  // namespace ramparo::daemon
