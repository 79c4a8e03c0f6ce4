// The record of what the daemon placed outside its own directories (the
// drop-ins, the browsers' policies and the folders made for them), kept
// where it survives a crash (the service's state directory) and written
// before each thing is made: the undo removes what the record names, and
// only while it is as placed. A file or folder that was there before is
// never the daemon's to remove, whatever it holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace ramparo::daemon {

class PlacedRecord {
 public:
  explicit PlacedRecord(std::string path) : path_(std::move(path)) {}

  // Whether the record names the file or folder at `path`.
  bool holds(const std::string& path) const;

  // Records, before it is written, that the file `path` will hold `text`.
  Result<Done> will_write(const std::string& path, std::string_view text);
  // Records, before it is made, that the folder `path` will be made.
  Result<Done> will_make_dir(const std::string& path);

  // Removes every recorded file that still holds what was recorded for it
  // and every recorded folder left empty (the deepest first), then the
  // record; what this process may not remove stays recorded. The files
  // removed.
  std::vector<std::string> undo();

 private:
  struct Entry {
    bool dir = false;
    uint64_t hash = 0;  // of a file's text
    std::string path;
  };
  std::vector<Entry> read() const;
  Result<Done> write(const std::vector<Entry>& entries) const;
  Result<Done> add(Entry entry);

  std::string path_;
};

// Writes `text` to `path` whole (aside, then renamed), mode 0644, never
// through a link; unchanged content is not rewritten. True when the file
// changed. The caller records it first.
Result<bool> place_file(const std::string& path, std::string_view text);

// Makes `dir` and the folders between it and `top` (which exists), each
// recorded before it is made.
Result<Done> make_dirs_below(const std::string& top, const std::string& dir, PlacedRecord& record);

}  // namespace ramparo::daemon
