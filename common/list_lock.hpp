// The locks around the list files: the directory lock every program that
// changes them takes, and the file's own lock for a rewrite in place.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "files.hpp"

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
// answers kListLocked, changing nothing); a shared lock is tried for
// `shared_wait`, about as long as a writer holds the lock, and a reader then
// goes on without it (holding the file still by a FileLock instead). When
// nothing can be opened to lock, the caller goes on unlocked, as the host
// always did.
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

  // How long a writer tries before giving up, and a reader; tests shorten
  // them.
  static inline std::chrono::milliseconds exclusive_wait{5000};
  static inline std::chrono::milliseconds shared_wait{250};

 private:
  std::vector<Fd> fds_;
  bool busy_ = false;
};

// A lock on an open list file itself (a record lock of its open file
// description), held for the object's lifetime: a rewrite in place holds it
// for writing while it overwrites the file, and a reader that could not have
// the directory lock holds it for reading while it reads, so that it never
// sees a half-written list. Unlike the directory lock it is taken for writing
// only through a descriptor open for writing: a user who may only read the
// list can't keep its readers waiting. Tried for `wait`, then not taken.
class FileLock {
 public:
  enum class Mode { Read, Write };
  FileLock(int fd, Mode mode, std::chrono::milliseconds wait);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A change refused because another process held the directory lock.
inline constexpr const char* kListLocked = "the blocklist is locked by another process";

}  // namespace ramparo
