// Compact JSON output: the one writer of every JSON text the host and its
// test daemon produce. Strings are escaped by append_json_string (text.hpp);
// commas go in by themselves.
//
//   JsonWriter w;
//   w.begin_object().key("ok").boolean(false).key("error").string(text).end_object();
//   std::string json = w.take();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "text.hpp"

namespace ramparo {

class JsonWriter {
 public:
  // Room for `bytes` of output, so that a long array grows no further.
  // Room for many megabytes is asked for in huge pages: on a virtual machine
  // the first touch of each small page of a fresh 37 MB answer cost 110-140
  // ms, in huge pages 10-15 ms.
  void reserve(size_t bytes);

  JsonWriter& begin_object() { return open('{'); }
  JsonWriter& end_object() { return close('}'); }
  JsonWriter& begin_array() { return open('['); }
  JsonWriter& end_array() { return close(']'); }

  // A member's name; its value follows.
  JsonWriter& key(std::string_view name) {
    separate();
    append_json_string(out_, name);
    out_.push_back(':');
    first_ = true;
    return *this;
  }

  JsonWriter& string(std::string_view s) {
    separate();
    append_json_string(out_, s);
    return *this;
  }
  // Each entry of `lines` (text.hpp's for_each_entry) as a string of the
  // array being written: the same text as string(entry) for each, in one
  // pass over the lines instead of three (finding each line's end, looking
  // for characters to escape, copying).
  JsonWriter& entries(std::string_view lines);

  JsonWriter& boolean(bool b) {
    separate();
    out_ += b ? "true" : "false";
    return *this;
  }
  JsonWriter& number(uint64_t n) {
    separate();
    out_ += std::to_string(n);
    return *this;
  }

  // The text written; the writer is left empty.
  std::string take() {
    first_ = true;
    return std::move(out_);
  }

 private:
  // A comma before every value but the first of its container (or the one
  // after a key).
  void separate() {
    if (!first_) out_.push_back(',');
    first_ = false;
  }
  JsonWriter& open(char bracket) {
    separate();
    out_.push_back(bracket);
    first_ = true;
    return *this;
  }
  JsonWriter& close(char bracket) {
    out_.push_back(bracket);
    first_ = false;
    return *this;
  }

  std::string out_;
  bool first_ = true;
};

// Room for `bytes` in `out`, as JsonWriter::reserve makes it.
void reserve_json(std::string& out, size_t bytes);

}  // namespace ramparo
