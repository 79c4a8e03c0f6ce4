#include "answers.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "beside.hpp"
#include "json_writer.hpp"

namespace ramparo {

namespace {

// An array this long is measured and written by two threads, half each.
constexpr size_t kTwoWriters = size_t{1} << 16;

// `escape_free`: the items are known to need no escape, and are not asked.
template <class Items>
std::string string_array(const Items& items, bool escape_free = false) {
  const size_t n = items.size();
  const bool two = n >= kTwoWriters;
  // The bytes items [from, to) take as "item", (with their commas), and
  // whether none needs an escape.
  struct Tally {
    size_t bytes = 0;
    bool plain = true;
  };
  auto tally = [&items, escape_free](size_t from, size_t to) {
    Tally t;
    for (size_t i = from; i < to; ++i) {
      t.bytes += items[i].size() + 3;
      t.plain = t.plain && (escape_free || !json_needs_escape(items[i]));
    }
    return t;
  };
  Tally first, second;
  if (two) {
    Beside other([&] { second = tally(n / 2, n); });
    first = tally(0, n / 2);
    other.wait();
  } else {
    first = tally(0, n);
  }
  const size_t size = 2 + first.bytes + second.bytes;
  if (first.plain && second.plain && n > 0) {
    // No string needs an escape (the usual list): each is copied into its
    // place between quotes, exactly as JsonWriter writes it.
    std::string text;
    reserve_json(text, size - 1);  // no comma after the last
    text.resize(size - 1);
    char* const out = text.data();
    out[0] = '[';
    out[size - 2] = ']';
    // Items [from, to), the first of them written at `p`.
    auto write = [&items](size_t from, size_t to, char* p) {
      constexpr size_t kAhead = 16;
      for (size_t i = from; i < to; ++i) {
        // The strings of a sorted list lie scattered over its file's text:
        // each is asked for well before it is copied.
        if (i + kAhead < to) __builtin_prefetch(items[i + kAhead].data());
        if (i > 0) *p++ = ',';
        *p++ = '"';
        p = std::copy_n(items[i].data(), items[i].size(), p);
        *p++ = '"';
      }
    };
    if (two) {
      // Item n / 2 and its comma start where the first half's bytes end.
      Beside other([&] { write(n / 2, n, out + first.bytes); });
      write(0, n / 2, out + 1);
      other.wait();
    } else {
      write(0, n, out + 1);
    }
    return text;
  }
  JsonWriter out;
  out.reserve(size + size / 16);
  out.begin_array();
  for (const auto& item : items) out.string(item);
  return out.end_array().take();
}

using Member = std::pair<std::string_view, std::string_view>;

// An array of objects whose members are all strings, in the order
// `members` gives them.
template <class Record, class Members>
std::string string_records(const std::vector<Record>& records, Members members) {
  JsonWriter out;
  out.begin_array();
  for (const Record& r : records) {
    out.begin_object();
    for (const auto& [key, value] : members(r)) out.key(key).string(value);
    out.end_object();
  }
  return out.end_array().take();
}

}  // namespace

std::string to_json(Done) { return "null"; }

std::string to_json(size_t count) { return std::to_string(count); }

std::string to_json(const std::string& text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

std::string to_json(const std::vector<std::string>& items) { return string_array(items); }

std::string to_json(const std::vector<std::string_view>& items) { return string_array(items); }

std::string to_json(const EntryList& list) { return string_array(list.entries, list.escape_free); }

std::string to_json(const ListedFile& file) {
  struct Writer : EntrySink {
    JsonWriter out;
    void expect(uint64_t file_bytes) override {
      // Reserved address space that is never touched costs no memory.
      const auto size = static_cast<size_t>(file_bytes);
      out.reserve(size + size / 4 + 16);
    }
    void take(std::string_view entry) override { out.string(entry); }
    void take_lines(std::string_view lines) override { out.entries(lines); }
  } writer;
  writer.out.begin_array();
  if (!file.read(writer)) return "[]";
  return writer.out.end_array().take();
}

std::string to_json(const Status& status) {
  JsonWriter out;
  out.begin_object();
  out.key("active").boolean(status.active);
  out.key("domainCount").number(status.domain_count);
  out.key("lastUpdated").string(status.last_updated);
  return out.end_object().take();
}

std::string to_json(const std::vector<ConnectionRecord>& records) {
  return string_records(records, [](const ConnectionRecord& r) {
    return std::array{Member{"process", r.process}, Member{"pid", r.pid},
                      Member{"destination", r.destination}, Member{"state", r.state}};
  });
}

std::string to_json(const std::vector<LeakRecord>& records) {
  return string_records(records, [](const LeakRecord& r) {
    return std::array{Member{"process", r.process}, Member{"destination", r.destination},
                      Member{"matched_domain", r.matched_domain}};
  });
}

std::string to_json(const ScreenSize& size) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();  // width first
  // Whole numbers written in floating-point form: {"width":2880.0,...}.
  out["width"] = static_cast<double>(size.width);
  out["height"] = static_cast<double>(size.height);
  return out.dump();
}

namespace {

// Calls take(begin, end) for each string of a JSON array of strings that
// holds no backslash (so that every quotation mark opens or closes a
// string), and sep() between them; false, having stopped, at anything else.
template <class Take, class Separate>
bool for_each_plain_string(const char* at, const char* last, Take take, Separate sep) {
  for (;;) {
    if (*at != '"') return false;
    const auto* close = static_cast<const char*>(std::memchr(at + 1, '"', last - (at + 1)));
    if (!close) return false;
    take(at + 1, close);
    at = close + 1;
    if (at == last) return true;
    if (*at != ',') return false;
    sep();
    ++at;
  }
}

}  // namespace

bool to_lines_form(std::string& json) {
  if (json.size() < 4 || json.front() != '[' || json.back() != ']') return false;
  if (std::memchr(json.data(), '\\', json.size())) return false;
  const char* first = json.data() + 1;
  const char* last = json.data() + json.size() - 1;  // the closing bracket
  // Checked whole before anything moves, so that a refused text is left as
  // it was.
  if (!for_each_plain_string(
          first, last, [](const char*, const char*) {}, [] {})) {
    return false;
  }
  // Each string moves towards the front, never past what is still to be
  // read.
  char* out = json.data();
  for_each_plain_string(
      first, last,
      [&](const char* begin, const char* end) {
        std::memmove(out, begin, static_cast<size_t>(end - begin));
        out += end - begin;
      },
      [&] { *out++ = '\n'; });
  json.resize(static_cast<size_t>(out - json.data()));
  return true;
}

std::vector<std::pair<size_t, size_t>> answer_parts(std::string_view text, bool lines,
                                                    size_t part_bytes) {
  std::vector<std::pair<size_t, size_t>> parts;
  size_t start = 0;
  for (;;) {
    size_t end = std::min(start + std::max<size_t>(part_bytes, 1), text.size());
    if (end == text.size()) {
      parts.emplace_back(start, end);
      return parts;
    }
    if (lines) {
      const void* lf = memrchr(text.data() + start, '\n', end - start);
      if (!lf) lf = std::memchr(text.data() + end, '\n', text.size() - end);
      if (!lf) {
        parts.emplace_back(start, text.size());
        return parts;
      }
      end = static_cast<size_t>(static_cast<const char*>(lf) - text.data());
      parts.emplace_back(start, end);
      start = end + 1;
    } else {
      auto inside = [&](size_t at) {
        return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
      };
      size_t back = end;
      while (back > start && inside(back)) --back;
      if (back > start) {
        end = back;
      } else {
        // A part shorter than the character it starts with takes it whole.
        while (inside(end)) ++end;
      }
      parts.emplace_back(start, end);
      if (end == text.size()) return parts;
      start = end;
    }
  }
}

}  // namespace ramparo
