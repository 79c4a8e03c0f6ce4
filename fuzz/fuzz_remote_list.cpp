// The remote list's checks on any bytes: the names taken from a fetched list
// (two parts: a fresh answer and a kept one, cut at the first NUL) are DNS
// names as the engine writes them, each once, never the list's own host or a
// domain above it, and read back from a kept copy unchanged; a list never
// refuses itself; a header value kept is one that can be sent back.
#include <set>

#include "fuzz_check.hpp"
#include "http_fetch.hpp"
#include "names.hpp"
#include "remote_list.hpp"

namespace {

constexpr std::string_view kHost = "raw.githubusercontent.com";

void check_list(const ramparo::remote::ParsedList& list) {
  std::set<std::string_view> seen;
  uint64_t lines = 0;
  ramparo::for_each_line(list.names, [&](std::string_view name) {
    ++lines;
    FUZZ_CHECK(ramparo::daemon::dns_name(name) == std::optional<std::string>(std::string(name)));
    FUZZ_CHECK(seen.insert(name).second);
    FUZZ_CHECK(name != kHost && !kHost.ends_with("." + std::string(name)));
  });
  FUZZ_CHECK(lines == list.count);
  FUZZ_CHECK(list.names.empty() || list.names.back() == '\n');
  auto again = ramparo::remote::kept_names("# a comment\n" + list.names);
  FUZZ_CHECK(again.names == list.names && again.count == list.count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::split_parts(fuzz::as_text(data, size), 2);
  auto fresh = ramparo::remote::parse_list(parts[0], kHost);
  auto kept = ramparo::remote::parse_list(parts[1], kHost);
  check_list(fresh);
  check_list(kept);
  (void)ramparo::remote::refusal(fresh, kept);
  if (fresh.count > 0) FUZZ_CHECK(ramparo::remote::refusal(fresh, fresh).empty());
  for (std::string_view header : {"etag", "last-modified"}) {
    std::string value = ramparo::remote::header_of_line(parts[0], header);
    FUZZ_CHECK(value.size() <= 1024);
    for (char c : value) FUZZ_CHECK(c >= 0x20 && c < 0x7f);
  }
  return 0;
}
