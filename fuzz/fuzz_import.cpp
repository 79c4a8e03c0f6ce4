// The import source reader: import_candidates on UTF-8 text against a plain
// reading of its rule, then import_blocklist on files made of the input (cut
// at NUL pairs into source, blocklist and imported-list texts) against the
// files' expected new content; importing the same source again adds nothing.
#include <set>

#include "blocklist_files.hpp"
#include "fuzz_check.hpp"

namespace {

std::vector<std::string_view> reference_candidates(std::string_view source) {
  std::vector<std::string_view> out;
  for (std::string_view line : fuzz::reference_lines(source)) {
    std::string_view c = fuzz::reference_trim(line);
    if (!c.empty() && !c.starts_with('#')) out.push_back(c);
  }
  return out;
}

const std::string kNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::split_parts(fuzz::as_text(data, size), 3);
  std::string_view source = parts[0], list = parts[1], imported = parts[2];

  std::vector<std::string_view> candidates;
  if (ramparo::is_valid_utf8(source)) {
    candidates = ramparo::import_candidates(source);
    FUZZ_CHECK(candidates == reference_candidates(source));
    for (std::string_view c : candidates) {
      FUZZ_CHECK(!c.empty() && !c.starts_with('#') && c.find('\n') == std::string_view::npos);
      FUZZ_CHECK(fuzz::is_trimmed(c) && ramparo::is_valid_utf8(c));
    }
  }

  const std::string& dir = fuzz::scratch_dir();
  ramparo::Paths paths = ramparo::Paths::under(dir);
  const std::string source_path = dir + "/source.txt";
  fuzz::put_file(source_path, source);
  fuzz::put_file(paths.blocklist, list);
  fuzz::put_file(paths.imported, imported);

  auto count = ramparo::import_blocklist(paths, source_path);
  if (!ramparo::is_valid_utf8(source)) {
    FUZZ_CHECK(!count && count.error() == kNotUtf8);
    FUZZ_CHECK(fuzz::get_file(paths.blocklist) == list &&
               fuzz::get_file(paths.imported) == imported);
    return 0;
  }

  // The new entries: candidates that are no line of the blocklist text.
  std::vector<std::string_view> lines = fuzz::reference_lines(list);
  std::set<std::string_view> present(lines.begin(), lines.end());
  std::string added;
  size_t expected = 0;
  for (std::string_view c : candidates) {
    if (present.contains(c)) continue;
    added.append(c).push_back('\n');
    ++expected;
  }
  // The blocklist file is read when there are candidates, the imported-list
  // file only when there is something to append.
  bool list_ok = ramparo::is_valid_utf8(list) || candidates.empty();
  bool imported_ok = ramparo::is_valid_utf8(imported) || expected == 0;
  if (!list_ok || !imported_ok) {
    // An unreadable list file stops the import before anything is written.
    FUZZ_CHECK(!count && count.error() == kNotUtf8);
    FUZZ_CHECK(fuzz::get_file(paths.blocklist) == list &&
               fuzz::get_file(paths.imported) == imported);
    return 0;
  }
  FUZZ_CHECK(count.ok() && *count == expected);
  std::string new_list(list), new_imported(imported);
  if (expected > 0) {
    if (!new_list.ends_with('\n')) new_list += '\n';
    new_list += added;
    if (!new_imported.empty() && !new_imported.ends_with('\n')) new_imported += '\n';
    new_imported += added;
  }
  FUZZ_CHECK(fuzz::get_file(paths.blocklist) == new_list);
  FUZZ_CHECK(fuzz::get_file(paths.imported) == new_imported);

  auto again = ramparo::import_blocklist(paths, source_path);
  FUZZ_CHECK(again.ok() && *again == 0);
  FUZZ_CHECK(fuzz::get_file(paths.blocklist) == new_list);
  return 0;
}
