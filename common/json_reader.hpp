// Reading JSON text step by step, for the readers that check a value as it
// is read (the status file, the daemon's replies): each value, key and
// bracket is handed to a handler, which answers with nothing or the
// description of a fault. Errors, the reader's own syntax errors and the
// handler's faults alike, end with the place where reading stopped
// (" at line L column C") and quote at most kQuoteLimit bytes of the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace ramparo {

enum class JsonKind {
  Null,
  Boolean,
  Unsigned,  // an integer without a minus sign that fits 64 bits
  Negative,  // an integer with a minus sign that fits 64 bits
  Float,     // any other number
  String,
  Key,
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
};

// One step of the reader. `depth` is the nesting level: 0 for the top-level
// value and the brackets around it, 1 for its members, and so on.
struct JsonEvent {
  JsonEvent(JsonKind k) : kind(k) {}
  JsonKind kind;
  size_t depth = 0;
  bool boolean = false;
  uint64_t unsigned_value = 0;
  int64_t negative_value = 0;
  std::string_view text;  // String and Key: the decoded text; Float: as written
};

// Error texts quote at most this many bytes of what was read, so that a huge
// bad value gives a short error, not a copy of itself.
constexpr size_t kQuoteLimit = 64;

// The first `kQuoteLimit` bytes of `s`, cut at a character boundary, with
// "…" standing for the rest.
std::string quote_head(std::string_view s);

// The last `kQuoteLimit` bytes of `s` (where reading stopped), likewise.
std::string quote_tail(std::string_view s);

// How a value that a reader rejects is named in its error: "null",
// "boolean `true`", "integer `12`", "floating point `1.5`" (as written),
// "string \"…\"" (quoted by its head), "object", "array".
std::string describe(const JsonEvent& e);

// Answers one step with nothing, or with the description of a fault, which
// stops the reading.
using JsonHandler = std::function<std::optional<std::string>(const JsonEvent&)>;

// Reads `text` as one JSON value followed only by white space, passing each
// step to `handler`; fails with the placed error text.
Result<Done> read_json(std::string_view text, const JsonHandler& handler);

}  // namespace ramparo
