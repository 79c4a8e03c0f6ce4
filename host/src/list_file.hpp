// Reading and rewriting the list files so that no entry is ever lost: an
// advisory lock around each read-modify-write, no write over a file that
// could not be read, and a whole-file replacement that a reader sees either
// entirely old or entirely new.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace ramparo {

// An advisory lock (flock) on the directory holding each named file, held
// for the object's lifetime. The directory is locked rather than the file
// because a rewrite renames a new file over the old one, so the file's inode
// changes with every write; the directory's does not, it needs no right to
// create a lock file, and one lock covers the blocklist file and the
// imported-list file together. When the directory can't be opened the file
// itself is locked. Any other program that changes these files (the daemon
// substitute appending to the blocklist file) takes the same lock.
//
// Locking is best effort: when nothing can be locked the caller goes on
// unlocked, as the host always did.
class ListLock {
 public:
  enum class Mode { Shared, Exclusive };
  ListLock(std::initializer_list<std::string_view> files, Mode mode);
  ~ListLock();
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;

 private:
  std::vector<int> fds_;
};

// Reads a list file for a command that only reads it: every failure (missing,
// unreadable, not UTF-8) gives empty text.
std::string read_list_or_empty(const std::string& path);

// Reads a list file that is about to be rewritten: a missing file is empty
// text, any other failure is the I/O error text, so that a file that exists
// but can't be read is never replaced as if it were empty.
Result<std::string> read_list_for_change(const std::string& path);

// Replaces the whole content of `path` with the concatenation of `pieces`.
//
// The new text goes to a temporary file in the same directory, is flushed to
// disk and renamed over the old file, which keeps its permission bits and,
// where the system allows, its owner; a new file gets 0666 less the umask.
// A symbolic link is followed and its target replaced. Where no file can be
// created in the directory (or the file has other hard links, or the rename
// is refused) but the file itself is writable, it is rewritten in place,
// after reserving the new length so that a full disk fails before anything is
// overwritten. On failure the temporary file is removed and the I/O error
// text of the failing operation is returned. Temporary files of the same
// target left by writers that were killed before their rename (their process
// is gone) are removed first, so crashes don't pile them up.
Result<Done> replace_file(const std::string& path, std::initializer_list<std::string_view> pieces);

// Writes `data` to `path` the ordinary way: created with 0666 less the umask,
// truncated, written. Used for copies handed to the user.
Result<Done> write_file_plain(const std::string& path, std::string_view data);

}  // namespace ramparo
