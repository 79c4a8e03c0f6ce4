#include "list_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <tuple>
#include <utility>

#include "files.hpp"

namespace ramparo {

namespace {

// Owns a file descriptor; closes it unless released.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and returns 0 or the errno of close (a late write error on
  // some file systems).
  int close() {
    int fd = std::exchange(fd_, -1);
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }

 private:
  int fd_;
};

Error io_fail(int err) { return fail(io_error_text(err)); }

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int write_pieces(int fd, std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces) {
    if (int err = write_all(fd, piece.data(), piece.size())) return err;
  }
  return 0;
}

size_t total_size(std::initializer_list<std::string_view> pieces) {
  size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  return total;
}

// Reserves disk space for the first `size` bytes of the file; 0 or an errno
// value. A file system that can't reserve space is written unreserved.
int reserve_space(int fd, off_t current, off_t size) {
  if (size <= current) return 0;
#if defined(__APPLE__)
  fstore_t store{F_ALLOCATECONTIG | F_ALLOCATEALL, F_PEOFPOSMODE, 0, size - current, 0};
  if (::fcntl(fd, F_PREALLOCATE, &store) == 0) return 0;
  store.fst_flags = F_ALLOCATEALL;
  if (::fcntl(fd, F_PREALLOCATE, &store) == 0) return 0;
  return errno == ENOTSUP ? 0 : errno;
#else
  int err;
  do {
    err = ::posix_fallocate(fd, 0, size);
  } while (err == EINTR);
  return err == EOPNOTSUPP ? 0 : err;
#endif
}

// Overwrites an open file with the new text: the space is reserved first,
// then the text written from the start and the file cut to its length.
Result<Done> rewrite_in_place(UniqueFd fd, off_t current_size,
                              std::initializer_list<std::string_view> pieces) {
  auto size = static_cast<off_t>(total_size(pieces));
  if (int err = reserve_space(fd.get(), current_size, size)) return io_fail(err);
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) return io_fail(errno);
  if (int err = write_pieces(fd.get(), pieces)) return io_fail(err);
  while (::ftruncate(fd.get(), size) != 0) {
    if (errno != EINTR) return io_fail(errno);
  }
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return io_fail(errno);
  if (int err = fd.close()) return io_fail(err);
  return Done{};
}

// Creates a new file beside `target` with a name no other writer uses.
UniqueFd create_temp(const std::string& target, mode_t mode, std::string& temp_path) {
  static unsigned counter = 0;
  std::string prefix = dir_of(target) + "/." + base_of(target) + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    temp_path = prefix + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
                std::to_string(now.tv_nsec) + ".tmp";
    int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0 || errno != EEXIST) return UniqueFd(fd);
  }
  return UniqueFd(-1);
}

// Removes the temporary files that writers killed before their rename left
// beside `target`: names made by create_temp whose process no longer exists.
// A live writer's file is never touched, whether or not it holds the lock.
void remove_stale_temps(const std::string& target) {
  const std::string dir = dir_of(target);
  const std::string prefix = "." + base_of(target) + ".";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    // PID-COUNTER-NANOSECONDS
    std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    size_t dash = middle.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 9) continue;
    if (std::count(middle.begin(), middle.end(), '-') != 2) continue;
    if (!std::all_of(middle.begin(), middle.end(),
                     [](char c) { return c == '-' || (c >= '0' && c <= '9'); })) {
      continue;
    }
    pid_t pid = 0;
    for (char c : middle.substr(0, dash)) pid = pid * 10 + (c - '0');
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
      stale.emplace_back(dir + "/" + std::string(name));
    }
  }
  ::closedir(d);
  for (const std::string& path : stale) ::unlink(path.c_str());
}

void sync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // durability of the rename; the data itself is already safe
  ::close(fd);
}

}  // namespace

ListLock::ListLock(std::initializer_list<std::string_view> files, Mode mode) {
  struct Held {
    dev_t dev;
    ino_t ino;
    int fd;
  };
  std::vector<Held> held;
  for (std::string_view file : files) {
    std::string path(file);
    int fd = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      continue;
    }
    held.push_back({st.st_dev, st.st_ino, fd});
  }
  // One descriptor per locked inode (a second flock of the same inode through
  // another descriptor would wait on ourselves), taken in a fixed order so
  // that two processes locking two directories can't deadlock.
  std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) {
    return std::tie(a.dev, a.ino) < std::tie(b.dev, b.ino);
  });
  const int op = mode == Mode::Exclusive ? LOCK_EX : LOCK_SH;
  for (size_t i = 0; i < held.size(); ++i) {
    if (i > 0 && held[i].dev == held[i - 1].dev && held[i].ino == held[i - 1].ino) {
      ::close(held[i].fd);
      continue;
    }
    int rc;
    do {
      rc = ::flock(held[i].fd, op);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      fds_.push_back(held[i].fd);
    } else {
      ::close(held[i].fd);
    }
  }
}

ListLock::~ListLock() {
  for (auto it = fds_.rbegin(); it != fds_.rend(); ++it) ::close(*it);  // closing unlocks
}

std::string read_list_or_empty(const std::string& path) {
  auto text = read_text_file(path);
  return text ? std::move(*text) : std::string();
}

Result<std::string> read_list_for_change(const std::string& path) {
  auto text = read_text_file(path);
  if (text) return text;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::string();
  return text;
}

Result<Done> replace_file(const std::string& path,
                          std::initializer_list<std::string_view> pieces) {
  // Through a symbolic link the target is replaced, as an ordinary write
  // would change it; a dangling link is written through in place.
  std::string target = path;
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real) {
      target = real;
      std::free(real);
    }
  }
  bool exists = ::stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return io_fail(errno);
  if (exists && !S_ISREG(st.st_mode)) {
    // Devices and pipes get the text the ordinary way.
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY));
    if (!fd) return io_fail(errno);
    if (int err = write_pieces(fd.get(), pieces)) return io_fail(err);
    if (int err = fd.close()) return io_fail(err);
    return Done{};
  }

  // An existing file must be writable by us, as it would be for an in-place
  // write; the rename must not replace a file we may not change.
  UniqueFd old_fd;
  if (exists) {
    old_fd = UniqueFd(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (!old_fd) return io_fail(errno);
    // Other names of the same file would keep the old text after a rename.
    if (st.st_nlink > 1) return rewrite_in_place(std::move(old_fd), st.st_size, pieces);
  }

  remove_stale_temps(target);
  std::string temp_path;
  // Replacing a file: private until its permission bits are copied over.
  UniqueFd temp = create_temp(target, exists ? 0600 : 0666, temp_path);
  if (!temp) {
    if (exists) return rewrite_in_place(std::move(old_fd), st.st_size, pieces);
    UniqueFd fresh(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fresh) return io_fail(errno);
    return rewrite_in_place(std::move(fresh), 0, pieces);
  }

  auto give_up = [&](int err) -> Result<Done> {
    temp.close();
    ::unlink(temp_path.c_str());
    return io_fail(err);
  };
  if (int err = write_pieces(temp.get(), pieces)) return give_up(err);
  if (exists) {
    struct stat mine{};
    if (::fstat(temp.get(), &mine) == 0 && (mine.st_uid != st.st_uid || mine.st_gid != st.st_gid)) {
      // Only a privileged user may give a file away; otherwise keep the group
      // if we belong to it, and the file becomes ours.
      if (::fchown(temp.get(), st.st_uid, st.st_gid) != 0) {
        [[maybe_unused]] int ignored = ::fchown(temp.get(), static_cast<uid_t>(-1), st.st_gid);
      }
    }
    if (::fchmod(temp.get(), st.st_mode & 07777) != 0) return give_up(errno);
  }
  if (::fsync(temp.get()) != 0) return give_up(errno);
  if (int err = temp.close()) return give_up(err);
  if (::rename(temp_path.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp_path.c_str());
    // A sticky directory refuses to replace a file of another owner that we
    // may still write to.
    if (exists && (err == EPERM || err == EACCES)) {
      return rewrite_in_place(std::move(old_fd), st.st_size, pieces);
    }
    return io_fail(err);
  }
  sync_directory(dir_of(target));
  return Done{};
}

Result<Done> write_file_plain(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd) return io_fail(errno);
  if (int err = write_all(fd.get(), data.data(), data.size())) return io_fail(err);
  if (int err = fd.close()) return io_fail(err);
  return Done{};
}

}  // namespace ramparo
