#include "json_reader.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "text.hpp"

namespace ramparo {

namespace {

// The JSON reader takes its bytes through ProgressIterator, which notes how
// far it got; faults found by our own checks are then placed like the
// reader's syntax errors.
struct ReadProgress {
  const char* reached;   // one past the last byte taken
  bool hit_end = false;  // the reader asked for a byte past the last one
};

class ProgressIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  ProgressIterator(const char* at, ReadProgress* progress) : at_(at), progress_(progress) {}
  reference operator*() const { return *at_; }
  ProgressIterator& operator++() {
    progress_->reached = ++at_;
    return *this;
  }
  ProgressIterator operator++(int) {
    ProgressIterator before = *this;
    ++*this;
    return before;
  }
  // The reader compares its position with the end before each byte it takes.
  bool operator==(const ProgressIterator& other) const {
    if (at_ != other.at_) return false;
    progress_->hit_end = true;
    return true;
  }
  bool operator!=(const ProgressIterator& other) const { return !(*this == other); }

 private:
  const char* at_;
  ReadProgress* progress_;
};

// " at line L column C" for the byte offset where reading stopped; the column
// counts the bytes read on that line.
std::string place(std::string_view text, const char* stop) {
  auto offset = static_cast<size_t>(stop - text.data());
  std::string_view read = text.substr(0, offset);
  size_t line = 1 + static_cast<size_t>(std::count(read.begin(), read.end(), '\n'));
  size_t last_lf = read.rfind('\n');
  size_t column = last_lf == std::string_view::npos ? offset : offset - last_lf - 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Turns nlohmann's SAX callbacks into JsonEvents for the handler.
class SaxAdapter {
 public:
  SaxAdapter(std::string_view text, const JsonHandler& handler, ReadProgress& progress)
      : text_(text), handler_(handler), progress_(progress) {}

  std::optional<std::string> fault;

  bool null() { return deliver({JsonKind::Null}); }
  bool boolean(bool value) {
    JsonEvent e{JsonKind::Boolean};
    e.boolean = value;
    return deliver(e);
  }
  bool number_unsigned(uint64_t value) {
    JsonEvent e{JsonKind::Unsigned};
    e.unsigned_value = value;
    return deliver(e);
  }
  bool number_integer(int64_t value) {
    JsonEvent e{JsonKind::Negative};
    e.negative_value = value;
    return deliver(e);
  }
  bool number_float(double, const std::string& written) {
    JsonEvent e{JsonKind::Float};
    e.text = written;
    return deliver(e);
  }
  bool string(std::string& value) {
    JsonEvent e{JsonKind::String};
    e.text = value;
    return deliver(e);
  }
  bool key(std::string& value) {
    JsonEvent e{JsonKind::Key};
    e.text = value;
    return deliver(e);
  }
  bool binary(nlohmann::json::binary_t&) {
    fault = "unexpected binary value" + place(text_, progress_.reached);
    return false;
  }
  bool start_object(size_t) { return open(JsonKind::BeginObject, '{'); }
  bool end_object() { return close(JsonKind::EndObject); }
  bool start_array(size_t) { return open(JsonKind::BeginArray, '['); }
  bool end_array() { return close(JsonKind::EndArray); }

  bool parse_error(size_t, const std::string&, const nlohmann::json::exception& ex) {
    fault = syntax_fault(ex) + place(text_, progress_.reached);
    return false;
  }

 private:
  bool open(JsonKind kind, char bracket) {
    if (!deliver({kind})) return false;
    open_.push_back(bracket);
    return true;
  }
  bool close(JsonKind kind) {
    open_.pop_back();
    return deliver({kind});
  }

  bool deliver(JsonEvent e) {
    e.depth = open_.size();
    if (auto description = handler_(e)) {
      const char* stop = progress_.reached;
      bool number =
          e.kind == JsonKind::Unsigned || e.kind == JsonKind::Negative || e.kind == JsonKind::Float;
      // The reader takes the byte after a number to see where it ends.
      if (number && !progress_.hit_end) --stop;
      fault = *description + place(text_, stop);
      return false;
    }
    if (open_.empty() && e.kind != JsonKind::BeginObject && e.kind != JsonKind::BeginArray) {
      top_level_done_ = true;
    }
    return true;
  }

  std::string syntax_fault(const nlohmann::json::exception& ex) {
    if (top_level_done_) return "trailing characters";
    // A number too large even for floating point; the reader's own text
    // would quote all of its digits.
    if (ex.id == 406) return "number out of range";
    if (progress_.hit_end) {
      // The lexer's faults say "invalid ...": the input ended inside a token.
      std::string_view what = ex.what();
      if (what.find("invalid string") != std::string_view::npos) {
        return "EOF while parsing a string";
      }
      if (open_.empty() || what.find("invalid") != std::string_view::npos) {
        return "EOF while parsing a value";
      }
      return open_.back() == '{' ? "EOF while parsing an object" : "EOF while parsing a list";
    }
    // The reader's own words, without its "[json.exception...] parse error
    // at line 1, column 4: " prefix. The text it quotes as "last read" ends
    // at the byte that stopped it, which can be the first byte of a longer
    // character; that piece is shown as U+FFFD, so that the error text stays
    // UTF-8.
    std::string_view what = ex.what();
    size_t colon = what.find(": ");
    if (colon != std::string_view::npos) what = what.substr(colon + 2);
    // A long token is quoted by its end, next to where reading stopped.
    constexpr std::string_view kLastRead = "; last read: '";
    size_t quote = what.find(kLastRead);
    if (quote != std::string_view::npos && what.ends_with('\'')) {
      std::string_view token = what.substr(quote + kLastRead.size());
      token.remove_suffix(1);
      return decode_lossy(std::string(what.substr(0, quote + kLastRead.size())) +
                          quote_tail(token) + "'");
    }
    return decode_lossy(what);
  }

  std::string_view text_;
  const JsonHandler& handler_;
  ReadProgress& progress_;
  std::string open_;  // the brackets of the containers being read
  bool top_level_done_ = false;
};

}  // namespace

std::string quote_head(std::string_view s) {
  if (s.size() <= kQuoteLimit) return std::string(s);
  size_t cut = kQuoteLimit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "\u2026";
}

std::string quote_tail(std::string_view s) {
  if (s.size() <= kQuoteLimit) return std::string(s);
  size_t cut = s.size() - kQuoteLimit;
  while (cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) ++cut;
  return "\u2026" + std::string(s.substr(cut));
}

std::string describe(const JsonEvent& e) {
  switch (e.kind) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Boolean:
      return e.boolean ? "boolean `true`" : "boolean `false`";
    case JsonKind::Unsigned:
      return "integer `" + std::to_string(e.unsigned_value) + "`";
    case JsonKind::Negative:
      return "integer `" + std::to_string(e.negative_value) + "`";
    case JsonKind::Float:
      return "floating point `" + quote_head(e.text) + "`";
    case JsonKind::String: {
      std::string out = "string ";
      append_json_string(out, quote_head(e.text));
      return out;
    }
    case JsonKind::BeginObject:
      return "object";
    case JsonKind::BeginArray:
      return "array";
    default:
      return "value";
  }
}

Result<Done> read_json(std::string_view text, const JsonHandler& handler) {
  // nlohmann skips a leading byte order mark; JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF"))
    return fail("expected value" + place(text, text.data() + 1));
  ReadProgress progress{text.data()};
  SaxAdapter sax(text, handler, progress);
  ProgressIterator first(text.data(), &progress);
  ProgressIterator last(text.data() + text.size(), &progress);
  nlohmann::json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json,
                            /*strict=*/true);
  // The reader takes a NUL byte for the end of the input; a value it accepted
  // without reaching the real end has bytes after it.
  if (sax.fault) return fail(std::move(*sax.fault));
  if (!progress.hit_end) return fail("trailing characters" + place(text, progress.reached));
  return Done{};
}

}  // namespace ramparo
