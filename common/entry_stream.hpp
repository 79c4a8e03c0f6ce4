// Reading a list file's entries block by block, for lists too large to hold
// whole: the same entry rule as the panel's (text.hpp), applied line by line.
// A line longer than kMaxListLine is dropped as it is read, never collected:
// no entry the daemon blocks is that long, and a list may be anything a
// member put there (a single line of a gigabyte).
#pragma once

#include <string>
#include <string_view>

#include "files.hpp"
#include "result.hpp"
#include "text.hpp"

namespace ramparo::daemon {

// The longest line read as an entry: a hosts line of some 250 names of the
// longest kind.
inline constexpr size_t kMaxListLine = 64 * 1024;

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

// What a read of a list saw besides its entries.
struct ListRead {
  char last_byte = '\n';  // the file's last byte ('\n' when empty)
  size_t overlong = 0;    // lines dropped for being longer than kMaxListLine
};

// Reads the file open at `fd` to its end in blocks, calling line(text) for
// every line (without its LF or CR LF) of at most kMaxListLine bytes, and
// block(lines) first for each stretch of whole lines, which may return false
// to skip them (a search that finds nothing of its own there).
template <class Block, class Line>
Result<ListRead> for_each_list_line(int fd, Block&& block, Line&& line) {
  constexpr size_t kBlock = 1 << 20;
  std::string buffer(kBlock, '\0');
  std::string carry;      // a line begun in an earlier block
  bool dropping = false;  // inside a line already too long
  ListRead read;
  // A line cut out here by hand (for_each_line drops the CR itself).
  auto take = [&](std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    line(text);
  };
  for (;;) {
    auto n = read_some(fd, buffer.data(), buffer.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    std::string_view data(buffer.data(), *n);
    read.last_byte = data.back();
    size_t first_lf = data.find('\n');
    if (first_lf == std::string_view::npos) {
      if (!dropping && carry.size() + data.size() > kMaxListLine) {
        dropping = true;
        carry.clear();
        ++read.overlong;
      }
      if (!dropping) carry.append(data);
      continue;
    }
    // The line begun before this block ends in it.
    std::string_view head = data.substr(0, first_lf);
    if (dropping) {
      dropping = false;
    } else if (carry.size() + head.size() > kMaxListLine) {
      ++read.overlong;
    } else if (carry.empty()) {
      if (block(data.substr(0, first_lf + 1))) take(head);
    } else {
      carry.append(head);
      if (block(std::string_view(carry))) take(carry);
    }
    carry.clear();
    size_t last_lf = data.rfind('\n');
    std::string_view whole = data.substr(first_lf + 1, last_lf - first_lf);
    if (!whole.empty() && block(whole)) {
      for_each_line(whole, [&](std::string_view text) {
        if (text.size() > kMaxListLine) {
          ++read.overlong;
        } else {
          line(text);
        }
      });
    }
    std::string_view tail = data.substr(last_lf + 1);
    if (tail.size() > kMaxListLine) {
      dropping = true;
      ++read.overlong;
    } else {
      carry.assign(tail);
    }
  }
  if (!dropping && !carry.empty() && block(std::string_view(carry))) take(carry);
  return read;
}

// Calls f(entry) for each entry of the file open at `fd`, in order.
template <class F>
Result<ListRead> for_each_entry_in(int fd, F&& f) {
  return for_each_list_line(
      fd, [](std::string_view) { return true; },
      [&](std::string_view text) { entry_of_line(text, f); });
}

// Whether `text`, its ASCII letters taken in lower case, may hold an entry
// that `hint` (lower case) stands in: it holds the hint, or bytes beyond
// ASCII (an internationalised name becomes its ASCII form only when read).
inline bool may_hold(std::string_view text, std::string_view hint, std::string& scratch) {
  scratch.assign(text);
  bool ascii = true;
  for (char& c : scratch) {
    ascii &= static_cast<unsigned char>(c) < 0x80;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return !ascii || scratch.find(hint) != std::string::npos;
}

// Whether an entry of the file open at `fd` satisfies `matches`, reading it
// in blocks. Only the stretches that may hold `hint` (may_hold) are split
// into entries: an entry that matches holds it, letters in any case.
template <class F>
Result<bool> file_has_entry_matching(int fd, std::string_view hint, F&& matches,
                                     ListRead* read = nullptr) {
  bool found = false;
  std::string scratch;
  auto done = for_each_list_line(
      fd, [&](std::string_view text) { return !found && may_hold(text, hint, scratch); },
      [&](std::string_view text) {
        if (!found && may_hold(text, hint, scratch)) {
          entry_of_line(text, [&](std::string_view entry) { found |= matches(entry); });
        }
      });
  if (!done) return fail(done.error());
  if (read) *read = *done;
  return found;
}

}  // namespace ramparo::daemon
