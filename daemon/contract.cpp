/*
 * Takes an "add" request from socket bytes to a line in the blocklist, and keeps the status file
 * and the log beside it. The path runs from a socket made by listen_at through read_request and
 * parse_add to append_entry, with ok_reply or error_reply as the answer. Nothing is held in memory
 * between calls: the state shared with the panel is in files, guarded by ListLock for the
 * blocklist and by rename for the status. Failures come back as values, except in log_line, which
 * drops them.
 */
#include "contract.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "entry_stream.hpp"
#include "json_writer.hpp"
#include "list_rewrite.hpp"
#include "text.hpp"

namespace ramparo::daemon {

std::string utc_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

Result<Done> append_to_file(const std::string& path, std::string_view bytes, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode));
  if (!fd) return fail(io_error_text(errno));
  auto written = write_all(fd.get(), bytes);
  auto closed = fd.close();
  // A failed write outranks a failed close, and bytes already appended before the failure stay in
  // the file.
  return written ? closed : written;
}

void log_line(const std::string& log_path, std::string_view message) {
  std::string line = utc_now();
  line += ' ';
  line += message;
  line += '\n';
  (void)append_to_file(log_path, line, 0644);
}

Result<Done> write_status(const std::string& path, bool active, uint64_t domain_count) {
  JsonWriter status;
  status.begin_object();
  status.key("active").boolean(active);
  status.key("domainCount").number(domain_count);
  status.key("lastUpdated").string(utc_now());
  std::string json = status.end_object().take() + "\n";
  // Beside the target, since rename works only within one filesystem. A leftover from an
  // interrupted run is truncated and reused.
  std::string temporary = path + ".tmp";
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return fail("cannot write status: " + io_error_text(errno));
  ::fchmod(fd.get(), 0644);  // whatever the umask: the panel's users read it
  auto written = write_all(fd.get(), json);
  // The first error is the one kept, and the rename below happens only when both write and close
  // succeeded.
  if (auto closed = fd.close(); written && !closed) written = closed;
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0)
    written = fail(io_error_text(errno));
  if (!written) {
    ::unlink(temporary.c_str());
    return fail("cannot write status: " + written.error());
  }
  return Done{};
}

namespace {
// The cast comes before the multiplication to keep it in 64 bits: 5 s and 20 ns become 5000000020.
FileState state_from(const struct stat& st) {
  return {st.st_ino, st.st_size,
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}
}  // namespace

std::optional<FileState> state_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return state_from(st);
}

std::optional<FileState> state_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return state_from(st);
}

Result<bool> append_entry(const std::string& blocklist, std::string_view domain,
                          std::optional<FileState>* before, std::optional<FileState>* after) {
  // The panel's own rewrites of the list hold this lock too, so an append
  // never lands in a file that is about to be replaced.
  ListLock lock({blocklist}, ListLock::Mode::Exclusive);
  if (lock.busy()) return fail(kListLocked);
  // Set even when the entry turns out to be present or a later step fails; `after` is set only
  // once the append succeeded.
  if (before) *before = state_of(blocklist);
  bool present = false;
  // Stands for a missing file, which needs no line break before its first entry.
  char last = '\n';
  Fd fd(::open(blocklist.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd) {
    auto read = file_has_entry(fd.get(), domain, &last);
    if (!read) return fail("cannot read blocklist: " + read.error());
    present = *read;
  } else if (errno != ENOENT) {
    return fail("cannot read blocklist: " + io_error_text(errno));
  }
  if (present) return false;
  // A last line without LF is completed first, so the domain gets a line of its own.
  std::string addition = last != '\n' ? "\n" : "";
  // With a file ending in "a.example" and no LF, adding b.example writes "\nb.example\n". The
  // domain goes in unchecked, so callers must have ruled out line breaks, as parse_add does.
  addition.append(domain);
  addition += '\n';
  if (auto appended = append_to_file(blocklist, addition); !appended) {
    return fail("cannot write blocklist: " + appended.error());
  }
  if (after) *after = state_of(blocklist);
  return true;
}

Result<Fd> listen_at(const std::string& path, mode_t mode, std::optional<gid_t> gid) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The last byte is kept for the terminating zero: Linux has 108 bytes here, so 107 is the
  // longest path.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return fail("socket path too long: " + path);
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  struct stat st {};
  // Only a socket is removed. Any other file at the path stays, and bind then fails.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  // Group and mode are set before listen, so no client can connect while the socket still has its
  // initial permissions.
  bool made = fd && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
              (!gid || ::chown(path.c_str(), static_cast<uid_t>(-1), *gid) == 0) &&
              ::chmod(path.c_str(), mode) == 0 && ::listen(fd.get(), SOMAXCONN) == 0;
  if (!made) return fail("cannot listen on " + path + ": " + io_error_text(errno));
  return fd;
}

std::optional<std::string> read_request(int fd, size_t limit) {
  std::string request;
  char buffer[4096];
  for (;;) {
    auto n = read_some(fd, buffer, sizeof buffer);
    if (!n || *n == 0) return request;
    // Subtracting can't wrap, as the size never passes the limit, while a sum could overflow at
    // SIZE_MAX. With a limit of 10 and 8 bytes held, 2 more fit and 3 are refused.
    if (*n > limit - request.size()) return std::nullopt;
    request.append(buffer, *n);
  }
}

std::string ok_reply() {
  JsonWriter out;
  return out.begin_object().key("ok").boolean(true).end_object().take();
}

std::string error_reply(std::string_view text) {
  JsonWriter out;
  out.begin_object().key("ok").boolean(false).key("error").string(text);
  return out.end_object().take();
}

AddRequest parse_add(std::string_view request) {
  // Bad JSON yields a discarded value instead of an exception, which also covers an empty request
  // or one cut off inside its object.
  auto json = nlohmann::json::parse(request, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return {{}, "request is not a JSON object"};
  auto cmd = json.find("cmd");
  if (cmd == json.end() || !cmd->is_string()) return {{}, "missing command"};
  if (*cmd != "add") return {{}, "unknown command `" + cmd->get<std::string>() + "`"};
  auto domain = json.find("domain");
  if (domain == json.end() || domain->is_null()) return {{}, "missing domain"};
  if (!domain->is_string()) return {{}, "domain is not a string"};
  const std::string& name = domain->get_ref<const std::string&>();
  // One line per entry: an empty name or one with a line break or another
  // control character cannot be written as an entry.
  bool control = std::any_of(name.begin(), name.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  if (is_blank(name) || control) return {{}, "invalid domain"};
  return {name, {}};
}

}  // namespace ramparo::daemon
