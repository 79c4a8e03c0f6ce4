#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

namespace {
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

Result<int> open_regular_for_reading(const std::string& path) {
  // Looked at before opening: opening a device can have effects of its own.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(io_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(io_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(kNotRegular);
  // Without blocking: a FIFO put in the file's place meanwhile opens at once
  // and is then refused like any other file that is not regular.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(io_error_text(errno));
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(io_error_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(S_ISDIR(st.st_mode) ? io_error_text(EISDIR) : std::string(kNotRegular));
  }
  return fd;
}

Result<std::string> read_file(const std::string& path) {
  auto opened = open_regular_for_reading(path);
  if (!opened) return fail(opened.error());
  Fd f{*opened};
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(io_error_text(errno));
  // The bytes the file holds now: what is appended meanwhile waits for the
  // next read, and a file that shrinks ends the read early.
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > std::numeric_limits<size_t>::max() / 2) return fail(io_error_text(ENOMEM));
  std::string data;
  data.resize(static_cast<size_t>(size));
  size_t len = 0;
  while (len < data.size()) {
    ssize_t n = ::read(f.fd, data.data() + len, data.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_text(errno));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  data.resize(len);
  return data;
}

Result<std::string> read_text_file(const std::string& path) {
  auto data = read_file(path);
  if (!data) return data;
  if (!is_valid_utf8(*data)) return fail(kNotUtf8);
  return data;
}

int write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace ramparo
