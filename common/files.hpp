// File helpers shared by the commands, with the error texts the panel sees:
// one owning descriptor type, and reads and writes that go on through
// interrupted calls.
#pragma once

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "result.hpp"

namespace ramparo {

inline constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";
inline constexpr const char* kShortWrite = "failed to write whole buffer";
// A file read as text that is a FIFO, a device or a socket.
inline constexpr const char* kNotRegular = "not a regular file";
// A symbolic link at a shared path whose owner is neither the user running
// the host nor root: not followed.
inline constexpr const char* kForeignLink = "not following a symbolic link of another user";

// The system's description of `err` followed by " (os error N)".
std::string io_error_text(int err);

// An owned file descriptor (-1 for none), closed when the object goes unless
// released first. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1);
  // Closes now, for the error a close can report (a late write error on
  // some file systems).
  Result<Done> close();

 private:
  int fd_ = -1;
};

// Calls `call` again for as long as it fails with EINTR (a system call that
// answers -1 and sets errno); its last answer.
template <class Call>
auto retry_interrupted(Call call) {
  for (;;) {
    auto rc = call();
    if (rc != -1 || errno != EINTR) return rc;
  }
}

// One read of up to `size` bytes: how many came, 0 at the end of the file.
Result<size_t> read_some(int fd, char* out, size_t size);

// Reads until `size` bytes came or the file ended: how many came.
Result<size_t> read_full(int fd, char* out, size_t size);

// The same from `offset` on, leaving the file position alone.
Result<size_t> pread_full(int fd, char* out, size_t size, uint64_t offset);

// Writes all of `data`, repeating partial writes (a write that takes no byte
// fails with EIO's text).
Result<Done> write_all(int fd, std::string_view data);

// The same at `offset`, leaving the file position alone.
Result<Done> pwrite_all(int fd, std::string_view data, uint64_t offset);

// Writes the concatenation of `pieces` as write_all does.
Result<Done> write_pieces(int fd, std::initializer_list<std::string_view> pieces);

// Ends a file written aside as `temporary`: closes `out` and renames it over
// `path`. On an error (that of the writing, `written`, first) the temporary
// goes, and the error names `path`.
Result<Done> put_in_place(Fd out, const std::string& temporary, const std::string& path,
                          Result<Done> written);

// Flushes a directory's entries to disk (a rename or an unlink in it), when
// it can be opened; the data of its files is flushed on its own.
void sync_directory(const std::string& dir);

// The directory part of a path ("." for a bare name) and its last part.
std::string parent_dir(const std::string& path);
std::string last_part(const std::string& path);

// How the symbolic links at a path are treated.
enum class Links {
  // As the system follows them.
  Follow,
  // Only a link owned by the user running the host or by root is followed;
  // another user's link (who may have put it there in a directory shared by
  // a group) fails with kForeignLink. The rule of the kernel's
  // fs.protected_symlinks, made stricter: that one trusts a link of the
  // directory's owner too, and only applies in sticky world-writable
  // directories, not in a directory shared by a group.
  OwnedOnly,
};

// The file `path` names at the end of its symbolic links, each of which must
// be owned by the user running the host or by root (kForeignLink otherwise).
// It need not exist: a dangling link names the file it would create. Links
// that loop fail with ELOOP's text.
Result<std::string> resolve_owned_links(const std::string& path);

// Opens a regular file for reading without ever blocking (a FIFO or a device
// is refused, "not a regular file"; a directory is EISDIR's text).
Result<Fd> open_regular_for_reading(const std::string& path, Links links = Links::Follow);

// Reads the whole file, as many bytes as its size when opened; fails with the
// I/O error text, or "not a regular file" for anything but a regular file. A
// file larger than `max_bytes` is not read: EFBIG's text.
Result<std::string> read_file(const std::string& path, Links links = Links::Follow,
                              uint64_t max_bytes = UINT64_MAX);

// Reads the whole of an open file, as many bytes as its size now (EFBIG's
// text past `max_bytes`).
Result<std::string> read_open_file(int fd, uint64_t max_bytes = UINT64_MAX);

// Reads the whole file and checks that it is UTF-8 text.
Result<std::string> read_text_file(const std::string& path, Links links = Links::Follow,
                                   uint64_t max_bytes = UINT64_MAX);

}  // namespace ramparo
