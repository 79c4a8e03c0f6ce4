// Reading and rewriting the list files so that no entry is ever lost: an
// advisory lock around each read-modify-write, no write over a file that
// could not be read, and a whole-file replacement that a reader sees either
// entirely old or entirely new.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "files.hpp"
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
// Every user may open the directory and so hold the lock, which is why
// nobody waits for it without end: an exclusive lock is tried for
// `exclusive_wait` and then not taken (busy() tells, and the changing command
// answers kListLocked, changing nothing); a shared lock is tried once and a
// reader goes on without it. When nothing can be opened to lock, the caller
// goes on unlocked, as the host always did.
class ListLock {
 public:
  // TryExclusive: exclusive, tried once without waiting.
  enum class Mode { Shared, Exclusive, TryExclusive };
  ListLock(std::initializer_list<std::string_view> files, Mode mode);
  ~ListLock();
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;

  // Another process held the lock for the whole wait.
  bool busy() const { return busy_; }

  // How long a writer tries before giving up; tests shorten it.
  static inline std::chrono::milliseconds exclusive_wait{5000};

 private:
  std::vector<Fd> fds_;
  bool busy_ = false;
};

inline constexpr const char* kListLocked = "the blocklist is locked by another process";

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
// disk and renamed over the old file, which keeps its permission bits and its
// owner; a new file gets 0666 less the umask. A symbolic link is followed
// and its target replaced (a dangling link gets its target created). Where no
// file can be created in the directory, or the file has other hard links, or
// the rename is refused, or the new file could not be given the old one's
// owner and group, the file itself is rewritten in place, undoably: its old
// bytes are first saved in `recovery_dir`, and a writer killed before it
// finished leaves them for recover_list to put back. On failure the
// temporary file is removed and the I/O error text of the failing operation
// is returned. Temporary files of the same target left by writers that were
// killed before their rename (their process is gone) are removed first, so
// crashes don't pile them up.
Result<Done> replace_file(const std::string& path, std::initializer_list<std::string_view> pieces,
                          const std::string& recovery_dir);

// Whether a rewrite in place of `path` was cut short and left its recovery
// copy.
bool recovery_pending(const std::string& path, const std::string& recovery_dir);

// Puts back the old text of a rewrite in place of `path` that was cut short,
// when its recovery copy is there and still belongs to the file; to be
// called under the exclusive lock, before the file is read.
void recover_list(const std::string& path, const std::string& recovery_dir);

// Writes `data` to `path` the ordinary way: created with 0666 less the umask,
// truncated, written. Used for copies handed to the user.
Result<Done> write_file_plain(const std::string& path, std::string_view data);

}  // namespace ramparo
