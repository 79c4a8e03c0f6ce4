// The domain normalisation of append_blocklist on UTF-8 text (the page's
// JSON strings are valid UTF-8): the result is stable under a second
// normalisation, holds none of the cut characters, is trimmed and
// lower-case, and reads back as one entry of the list file.
#include "blocklist_files.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view domain = fuzz::as_text(data, size);
  if (!ramparo::is_valid_utf8(domain)) return 0;
  std::string entry = ramparo::normalise_domain(domain);

  FUZZ_CHECK(ramparo::is_valid_utf8(entry));
  FUZZ_CHECK(entry.find_first_of("/?#:") == std::string::npos);
  FUZZ_CHECK(fuzz::is_trimmed(entry));
  FUZZ_CHECK(ramparo::to_lower_full(entry) == entry);
  FUZZ_CHECK(ramparo::normalise_domain(entry) == entry);
  if (fuzz::reference_trim(domain).empty()) FUZZ_CHECK(entry.empty());

  // As a line of the blocklist file the entry reads back unchanged, unless
  // it holds a line feed of its own.
  if (!entry.empty() && entry.find('\n') == std::string::npos) {
    std::string line = entry + "\n";
    auto entries = ramparo::read_entries(line);
    FUZZ_CHECK(entries.size() == 1 && entries[0] == entry);
  }
  return 0;
}
