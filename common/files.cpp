#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>

#include "text.hpp"

namespace ramparo {

std::string io_error_text(int err) {
  char buf[256];
  // GNU strerror_r: returns the message, possibly not in buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<Done> Fd::close() {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return fail(io_error_text(errno));
  return Done{};
}

namespace {

Error io_fail(int err) { return fail(io_error_text(err)); }

// Fills `size` bytes with `step(out, size, done)` (one read of up to `size`
// bytes at `done` bytes in) until they are there or the file ended.
template <class Step>
Result<size_t> fill(char* out, size_t size, Step step) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = retry_interrupted([&] { return step(out + done, size - done, done); });
    if (n < 0) return io_fail(errno);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// Writes `data` with `step(data, size, done)` until all of it is taken.
template <class Step>
Result<Done> drain(std::string_view data, Step step) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n =
        retry_interrupted([&] { return step(data.data() + done, data.size() - done, done); });
    if (n < 0) return io_fail(errno);
    if (n == 0) return io_fail(EIO);
    done += static_cast<size_t>(n);
  }
  return Done{};
}

}  // namespace

Result<size_t> read_some(int fd, char* out, size_t size) {
  ssize_t n = retry_interrupted([&] { return ::read(fd, out, size); });
  if (n < 0) return io_fail(errno);
  return static_cast<size_t>(n);
}

Result<size_t> read_full(int fd, char* out, size_t size) {
  return fill(out, size, [fd](char* at, size_t want, size_t) { return ::read(fd, at, want); });
}

Result<size_t> pread_full(int fd, char* out, size_t size, uint64_t offset) {
  return fill(out, size, [fd, offset](char* at, size_t want, size_t done) {
    return ::pread(fd, at, want, static_cast<off_t>(offset + done));
  });
}

Result<Done> write_all(int fd, std::string_view data) {
  return drain(data, [fd](const char* at, size_t size, size_t) { return ::write(fd, at, size); });
}

Result<Done> pwrite_all(int fd, std::string_view data, uint64_t offset) {
  return drain(data, [fd, offset](const char* at, size_t size, size_t done) {
    return ::pwrite(fd, at, size, static_cast<off_t>(offset + done));
  });
}

Result<Done> write_pieces(int fd, std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces) {
    if (auto written = write_all(fd, piece); !written) return written;
  }
  return Done{};
}

Result<Done> put_in_place(Fd out, const std::string& temporary, const std::string& path,
                          Result<Done> written) {
  if (auto closed = out.close(); written && !closed) written = closed;
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
    written = fail(io_error_text(errno));
  }
  if (!written) {
    ::unlink(temporary.c_str());
    return fail(path + ": " + written.error());
  }
  return Done{};
}

void sync_directory(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

std::string parent_dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string last_part(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<std::string> resolve_owned_links(const std::string& path) {
  std::string target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return fail(kForeignLink);
    std::string next(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(target.c_str(), next.data(), next.size());
    if (n < 0) return io_fail(errno);
    // Changed meanwhile: looked at again.
    if (static_cast<size_t>(n) >= next.size()) continue;
    next.resize(static_cast<size_t>(n));
    target = next.starts_with('/') ? next : parent_dir(target) + "/" + next;
  }
  return io_fail(ELOOP);
}

namespace {

// Opens `path` (with `nofollow`, a path that must not be a link) as
// open_regular_for_reading does. `relinked`: a link stood there.
Result<Fd> open_regular(const std::string& path, int nofollow, bool& relinked) {
  // Looked at before opening: opening a device can have effects of its own.
  struct stat st {};
  if ((nofollow ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st)) != 0) {
    return io_fail(errno);
  }
  relinked = S_ISLNK(st.st_mode);
  if (relinked) return io_fail(ELOOP);
  if (S_ISDIR(st.st_mode)) return io_fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(kNotRegular);
  // Without blocking: a FIFO put in the file's place meanwhile opens at once
  // and is then refused like any other file that is not regular.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | nofollow));
  if (!fd) {
    relinked = nofollow && errno == ELOOP;
    return io_fail(errno);
  }
  if (::fstat(fd.get(), &st) != 0) return io_fail(errno);
  if (!S_ISREG(st.st_mode)) {
    return fail(S_ISDIR(st.st_mode) ? io_error_text(EISDIR) : std::string(kNotRegular));
  }
  return fd;
}

}  // namespace

Result<Fd> open_regular_for_reading(const std::string& path, Links links) {
  bool relinked = false;
  if (links == Links::Follow) return open_regular(path, 0, relinked);
  // A link put at the file's place after its links were looked at is looked
  // at in turn.
  for (int attempt = 0;; ++attempt) {
    auto target = resolve_owned_links(path);
    if (!target) return fail(target.error());
    auto opened = open_regular(*target, O_NOFOLLOW, relinked);
    if (opened || !relinked || attempt == 3) return opened;
  }
}

Result<std::string> read_open_file(int fd, uint64_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_fail(errno);
  // The bytes the file holds now: what is appended meanwhile waits for the
  // next read, and a file that shrinks ends the read early.
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > max_bytes) return io_fail(EFBIG);
  if (size > std::numeric_limits<size_t>::max() / 2) return io_fail(ENOMEM);
  std::string data;
  data.resize(static_cast<size_t>(size));
  auto got = pread_full(fd, data.data(), data.size(), 0);
  if (!got) return fail(got.error());
  data.resize(*got);
  return data;
}

Result<std::string> read_file(const std::string& path, Links links, uint64_t max_bytes) {
  auto opened = open_regular_for_reading(path, links);
  if (!opened) return fail(opened.error());
  return read_open_file(opened->get(), max_bytes);
}

Result<std::string> read_text_file(const std::string& path, Links links, uint64_t max_bytes) {
  auto data = read_file(path, links, max_bytes);
  if (!data) return data;
  if (!is_valid_utf8(*data)) return fail(kNotUtf8);
  return data;
}

}  // namespace ramparo
