// The fetcher's state: the last good copy of the remote list, what the
// server said of it, and one update of it, from the request to the copy
// renamed into place.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "http_fetch.hpp"
#include "remote_list_paths.hpp"
#include "result.hpp"

namespace ramparo::remote {

// What the server said of the kept copy, with the copy's size and names.
struct Validators {
  std::string url;
  std::string etag;
  std::string last_modified;
  uint64_t bytes = 0;
  uint64_t names = 0;
};

// The validators of the kept copy, when both are there and agree (the file
// is the size they say, fetched from `url`); nothing otherwise, so that the
// next request asks for the whole list.
Validators read_validators(const RemoteListPaths& paths, const std::string& url);

struct Outcome {
  bool up_to_date = false;  // the kept copy is the server's list
  std::string message;      // the log line's text
};

using Fetch = std::function<Result<Answer>(const Request&)>;

// One update: the request (conditional when a copy is kept), the answer
// checked, and when it passes, the copy and its validators written whole and
// renamed into place. A failed or refused fetch leaves the kept copy as it
// was; a refused answer is kept aside in `paths.refused`.
Outcome update(const RemoteListPaths& paths, const std::string& url, const Fetch& fetch);

}  // namespace ramparo::remote
