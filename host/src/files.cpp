#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

Result<std::string> read_file(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(io_error_text(errno));
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return fail(io_error_text(errno));
  std::string data;
  // One read past the expected size sees the end; files that grow or report
  // no size (pipes, /proc) double the buffer as needed.
  size_t expected = S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
  data.resize(expected + (expected ? 1 : 65536));
  size_t len = 0;
  for (;;) {
    if (len == data.size()) data.resize(data.size() * 2);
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
