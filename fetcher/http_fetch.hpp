// One conditional GET over HTTPS (libcurl), the server checked against the
// system's certificate store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result.hpp"

namespace ramparo::remote {

struct Request {
  std::string url;
  // What the server said of the copy kept (empty: nothing kept, or it said
  // nothing): sent back as If-None-Match and If-Modified-Since.
  std::string etag;
  std::string last_modified;
  uint64_t max_bytes = 0;  // of the body, decoded
};

struct Answer {
  long status = 0;  // 200 or 304; any other status is an error
  std::string body;
  std::string etag;
  std::string last_modified;
};

// The answer, or why there is none: curl's description of the failure
// ("Could not resolve host: ...", "SSL certificate problem: ..."), "the
// server answered 404", "the answer is larger than 32 MiB".
Result<Answer> fetch(const Request& request);

// A header's value as it may be stored and sent back: printable ASCII, at
// most 1 KiB, its surrounding blanks trimmed; empty otherwise.
std::string header_value(std::string_view raw);

// The value of the header `name` (any case) in one raw header line
// ("ETag: \"abc\"\r\n"), as header_value has it; empty when the line is
// another header's.
std::string header_of_line(std::string_view line, std::string_view name);

}  // namespace ramparo::remote
