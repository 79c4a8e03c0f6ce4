// The blocklist file and the imported-list file: listing, removing,
// appending, importing and exporting entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "big_memory.hpp"
#include "context.hpp"
#include "result.hpp"
#include "text.hpp"

namespace ramparo {

// Entries that point into the file text they were read from, which the
// list owns (a moved buffer keeps its bytes where they are).
struct EntryList {
  BigText text;
  BigVector<std::string_view> entries;
  // Known to hold no character a JSON string must escape.
  bool escape_free = false;
};

// What a listing hands each entry to while its file is read.
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  // The file's size, before the first entry: room to reserve.
  virtual void expect(uint64_t /*file_bytes*/) {}
  virtual void take(std::string_view entry) = 0;
  // Whole lines of the file (the last one may lack its LF): each of their
  // entries, for take().
  virtual void take_lines(std::string_view lines) {
    for_each_entry(lines, [&](std::string_view entry) { take(entry); });
  }
};

// A list file named for listing. Its entries are read when visited, block by
// block under the shared lock, so that a listing of any size holds one block
// of the file at a time besides what the sink keeps.
class ListedFile {
 public:
  ListedFile(std::string path, std::string recovery_dir)
      : path_(std::move(path)), recovery_dir_(std::move(recovery_dir)) {}

  // Hands every entry to `sink`, in file order, repeats kept. False when the
  // file can't be read or is not UTF-8 anywhere: it then lists nothing, and
  // whatever the sink was handed counts for nothing.
  bool read(EntrySink& sink) const;

  // The same entries, collected.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
  std::string recovery_dir_;
};

// The blocklist file's entries; an unreadable file has none.
ListedFile list_domains(const Paths& paths);

// The distinct entries of the blocklist file that are not entries of the
// imported-list file, in ascending byte order.
EntryList list_custom(const Paths& paths);

// The imported-list file's entries.
ListedFile list_imported(const Paths& paths);

// Drops every line of the blocklist file that equals the trimmed domain,
// rewriting every other line with an LF ending.
Result<Done> remove_domain(const Paths& paths, std::string_view domain);

// The domain as append_blocklist stores it: trimmed, without leading
// "https://", "http://", "ftp://" (each in turn), cut before the first "/",
// "?", "#" and ":", trimmed again and lower-cased.
std::string normalise_domain(std::string_view domain);

// Appends the normalised domain as a new line of the blocklist file and
// restarts the daemon through "launchctl" found on env.search_path.
// A domain that normalises to nothing changes nothing.
Result<Done> append_blocklist(const Paths& paths, const Environment& env, std::string_view domain);

// The candidate entries of an import source text, in order, repeats kept:
// every line trimmed, those left empty or starting with "#" dropped. The
// text must be valid UTF-8.
std::vector<std::string_view> import_candidates(std::string_view source);

// Appends the lines of the source file that the blocklist file doesn't
// hold to both list files; the number appended.
Result<size_t> import_blocklist(const Paths& paths, const std::string& source_path);

// Copies the blocklist file to Desktop/ramparo-blocklist.txt under HOME;
// the path written.
Result<std::string> export_blocklist(const Paths& paths, const Environment& env);

}  // namespace ramparo
