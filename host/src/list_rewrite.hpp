// Reading and rewriting the list files so that no entry is ever lost: an
// advisory lock around each read-modify-write, no write over a file that
// could not be read, and a whole-file replacement that a reader sees either
// entirely old or entirely new.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "big_memory.hpp"
#include "files.hpp"
#include "list_lock.hpp"
#include "result.hpp"

namespace ramparo {

// A list file opened by a command that only reads it, held still while it is
// read: under the directory lock (`dir_locked`) nothing else changes it;
// without it the file's own read lock keeps rewrites in place out. When not
// even that could be had (a user who may write the list holds its write lock
// throughout), the read counts only when the file looks unchanged afterwards.
class ReadList {
 public:
  // Opened through links of the user or root only (open_regular_for_reading
  // with Links::OwnedOnly).
  static Result<ReadList> open(const std::string& path, bool dir_locked);

  int fd() const { return fd_.get(); }
  // Whether a lock holds the file still (else whole() compares its state).
  bool locked() const { return locked_; }
  // After reading: whether what was read is one state of the file.
  bool whole() const;

 private:
  Fd fd_;
  std::unique_ptr<FileLock> file_lock_;
  bool locked_ = false;
  struct stat before_ {};
};

// Reads a list file for a command that only reads it: every failure
// (missing, unreadable, not UTF-8, another user's link) gives empty text.
// `dir_locked`: the reader holds the directory lock; else the file's own read
// lock is taken, and without it a read during which the file changed counts
// as failed.
std::string read_list_or_empty(const std::string& path, bool dir_locked);

// The same, read into memory for a large listing (big_memory.hpp).
BigText read_big_list_or_empty(const std::string& path, bool dir_locked);

// Reads a list file that is about to be rewritten: a missing file is empty
// text, any other failure is the I/O error text, so that a file that exists
// but can't be read is never replaced as if it were empty.
Result<std::string> read_list_for_change(const std::string& path);

// Replaces the whole content of `path` with the concatenation of `pieces`.
//
// The new text goes to a temporary file in the same directory, is flushed to
// disk and renamed over the old file, which keeps its permission bits and its
// owner; a new file gets 0666 less the umask. A symbolic link is followed
// and its target replaced (a dangling link gets its target created), when
// it is owned by the user running the host or by root (kForeignLink
// otherwise, and nothing is written). Where no file can be created in the
// directory, or the file has other hard links, or the rename is refused, or
// the new file could not be given the old one's owner and group, the file
// itself is rewritten in place, undoably (rewrite_in_place, with its
// recovery copy in `recovery_dir`). On failure the temporary file is removed
// and the I/O error text of the failing operation is returned. Temporary
// files of the same target left by writers that were killed before their
// rename (their process is gone) are removed first, so crashes don't pile
// them up.
Result<Done> replace_file(const std::string& path, std::initializer_list<std::string_view> pieces,
                          const std::string& recovery_dir);

// Writes `data` to `path` the ordinary way: created with 0666 less the umask,
// truncated, written. Used for copies handed to the user.
Result<Done> write_file_plain(const std::string& path, std::string_view data);

}  // namespace ramparo
