/*
 * Carries out the daemon's dealings with the outside: the status and log files, the shared list
 * files, and the Unix socket with its requests and replies. Files are checked on the open
 * descriptor rather than by path alone, so the checks hold for the very file that is read or
 * written. Adding an entry runs under the list lock from opening to the final state snapshot: open
 * or create, search for the entry, append. On the socket side, a request is read to its end,
 * parsed into a name or an error text, and answered with a small JSON object.
 */
#include "contract.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/random.h>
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
#include <vector>

#include "entry_stream.hpp"
#include "json_writer.hpp"
#include "list_lock.hpp"
#include "text.hpp"

namespace ramparo::daemon {

// The result is 20 characters long, ending in Z for UTC, so the 32-byte buffer has room to spare.
std::string utc_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

namespace {

Error io_fail(int err) { return fail(io_error_text(err)); }

// O_NOFOLLOW makes the open fail when the last part of the path is a link, and O_NONBLOCK keeps a
// FIFO from holding the daemon up until its other end is opened.
constexpr int kNoSurprises = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// A replaced file shows in the inode, one changed in place in the size or time. The time is in
// nanoseconds: 5 s and 7 ns become 5000000007.
FileState state_from(const struct stat& st) {
  return {st.st_ino, st.st_size,
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Holding the folder open lets the later *at calls all work in the same folder, even if its path
// is renamed meanwhile.
Fd open_directory(const std::string& path) {
  return Fd(::open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Whether `uid` belongs to group `gid`: as its primary group or in the
// group's member list.
bool is_member(uid_t uid, gid_t gid) {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* user = nullptr;
  // ERANGE means the buffer was too small for the entry: 16384 bytes become 32768, and so on until
  // it fits.
  while (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &user) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (!user) return false;
  if (user->pw_gid == gid) return true;
  // Copied because pw_name points into the buffer, which the group lookup below overwrites.
  std::string name = user->pw_name;
  group gr{};
  group* found = nullptr;
  while (::getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (!found) return false;
  for (char** member = found->gr_mem; member && *member; ++member) {
    if (name == *member) return true;
  }
  return false;
}

}  // namespace

// Gives two digits per byte, for at most 32 bytes: 8 bytes make 16 digits, and a request for 40
// still makes 64.
std::string random_hex(size_t bytes) {
  unsigned char raw[32] = {};
  bytes = std::min(bytes, sizeof raw);
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from what it has.
  for (size_t got = 0; got < bytes;) {
    ssize_t n = ::getrandom(raw + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // not before the kernel's pool is ready: the rest stays 0
    got += static_cast<size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < bytes; ++i) {
    text += kDigits[raw[i] >> 4];
    text += kDigits[raw[i] & 15];
  }
  return text;
}

Result<Done> append_to_file(const std::string& path, std::string_view bytes, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | kNoSurprises, mode));
  if (!fd) return io_fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io_fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(kNotRegular);
  // The file is closed even after a failed write, and the write's error wins over the close's.
  auto written = write_all(fd.get(), bytes);
  auto closed = fd.close();
  return written ? closed : written;
}

// Time and message are joined first and appended together; a failure to log is dropped, so logging
// never stops the caller.
void log_line(const std::string& log_path, std::string_view message) {
  std::string line = utc_now();
  line += ' ';
  line += message;
  line += '\n';
  (void)append_to_file(log_path, line, 0644);
}

Result<Done> write_status(const std::string& path, const StatusRecord& record) {
  JsonWriter status;
  status.begin_object();
  status.key("active").boolean(record.active);
  status.key("domainCount").number(record.domain_count);
  status.key("lastUpdated").string(utc_now());
  status.key("pending").boolean(record.pending);
  if (const auto& remote = record.remote_list) {
    status.key("remoteList").begin_object();
    status.key("applied").boolean(remote->applied);
    status.key("domainCount").number(remote->domain_count);
    // A reason is given only for a remote list that was not applied; readers must not expect the
    // key otherwise.
    if (!remote->applied) status.key("reason").string(remote->reason);
    status.end_object();
  }
  if (!record.engine.empty()) {
    status.key("engine").string(record.engine);
    status.key("notCovered").begin_array();
    for (const auto& domain : record.not_covered) status.string(domain);
    status.end_array();
  }
  if (!record.reason.empty()) status.key("reason").string(record.reason);
  std::string json = status.end_object().take() + "\n";
  const std::string name = last_part(path);
  Fd dir = open_directory(path);
  if (!dir) return fail("cannot write status: " + io_error_text(errno));

  Result<Done> written = io_fail(EEXIST);
  int rename_error = 0;
  std::string temporary;
  Fd fd;
  // Only a name already taken is worth another try with new random digits; any other error ends
  // the loop at once.
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    temporary = "." + name + "." + random_hex(8) + ".tmp";
    fd.reset(
        ::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | kNoSurprises, 0644));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) {
    written = io_fail(errno);
  } else {
    ::fchmod(fd.get(), 0644);  // whatever the umask: the panel's users read it
    written = write_all(fd.get(), json);
    if (auto closed = fd.close(); written && !closed) written = closed;
    // The rename stays within one folder, so it swaps the file in one step: a reader finds the old
    // status or the new one, never half of one.
    if (written && ::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
      // Kept apart from the message, because the choice of error at the end depends on it.
      rename_error = errno;
      written = io_fail(errno);
    }
    if (!written) ::unlinkat(dir.get(), temporary.c_str(), 0);
  }
  if (written) return Done{};

  // Not written: what the file said is stale. The daemon's own file is
  // emptied (that frees its blocks, on a full disk too) and written again
  // in place; a file of anybody else's is left for the caller to clear.
  Fd old(::openat(dir.get(), name.c_str(), O_WRONLY | kNoSurprises));
  struct stat st {};
  // The single link matters: truncating a file with a second name would empty it under that name
  // too.
  bool own = old && ::fstat(old.get(), &st) == 0 && S_ISREG(st.st_mode) &&
             st.st_uid == ::geteuid() && st.st_nlink == 1;
  if (own && ::ftruncate(old.get(), 0) == 0 && pwrite_all(old.get(), json, 0)) {
    // Still an error although the status is now in the file, so the caller learns that the usual
    // way failed.
    return fail("cannot write status aside (" + written.error() + "); written in place");
  }
  // In a sticky folder, renaming over another user's file is refused with one of these two errors.
  if (old && !own && (rename_error == EPERM || rename_error == EACCES)) {
    return fail(std::string("cannot write status: ") + kStatusInTheWay);
  }
  return fail("cannot write status: " + written.error());
}

std::optional<FileState> state_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return state_from(st);
}

// Describes the file that is open, even if its path has since come to name another one.
std::optional<FileState> state_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return state_from(st);
}

// The cheap tests come first, so the user and group databases are asked only about another user's
// file when a group is set.
bool ListRule::allow(uid_t owner) const {
  return owner == 0 || owner == ::geteuid() || !group || is_member(owner, *group);
}

Result<Fd> open_list(const std::string& path, ListAccess access, const ListRule& rule,
                     bool* missing) {
  if (missing) *missing = false;
  // Only ENOENT sets the flag, which append_entry takes as leave to create the list; a refused or
  // unreadable list must not lead there.
  auto gone = [&](int err) {
    if (missing && err == ENOENT) *missing = true;
    return io_fail(err);
  };
  // Appending opens for reading too, since append_entry searches the list through the same
  // descriptor.
  const int flags = (access == ListAccess::Read ? O_RDONLY : O_RDWR | O_APPEND) | kNoSurprises;
  Fd dir = open_directory(path);
  if (!dir) return gone(errno);
  const std::string name = last_part(path);
  struct stat st {};
  // Looked at before opening too: opening a device can have effects of its own.
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return gone(errno);
  Fd fd;
  if (S_ISLNK(st.st_mode)) {
    // Followed only when it and every link it leads to are root's or ours;
    // the file at its end is then opened without following another.
    auto target = resolve_owned_links(path);
    if (!target) return fail(target.error());
    if (::lstat(target->c_str(), &st) != 0) return gone(errno);
    if (S_ISREG(st.st_mode)) fd.reset(::open(target->c_str(), flags));
  } else if (S_ISREG(st.st_mode)) {
    fd.reset(::openat(dir.get(), name.c_str(), flags));
  }
  // Tested before the descriptor: for anything but a regular file no open was tried, so errno
  // would say nothing about it.
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? io_error_text(EISDIR) : kNotRegular);
  if (!fd) return gone(errno);
  // Asked again of the descriptor, as the path may have come to name another file between the look
  // and the open.
  if (::fstat(fd.get(), &st) != 0) return io_fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(kNotRegular);
  if (rule.one_link && st.st_nlink != 1) return fail(kOtherHardLinks);
  if (!rule.allow(st.st_uid)) return fail(kNotAMembersFile);
  return fd;
}

Result<Fd> create_list(const std::string& path, std::optional<gid_t> gid) {
  Fd dir = open_directory(path);
  if (!dir) return io_fail(errno);
  const mode_t mode = gid ? 0664 : 0666;
  // O_EXCL refuses a file that appeared since open_list found none. The umask may narrow the mode
  // given here, so fchmod sets it again.
  Fd fd(::openat(dir.get(), last_part(path).c_str(),
                 O_RDWR | O_APPEND | O_CREAT | O_EXCL | kNoSurprises, mode));
  if (!fd) return io_fail(errno);
  // An owner of -1 leaves the owner as it is; failing to set the group does not fail the creation.
  if (gid) (void)!::fchown(fd.get(), static_cast<uid_t>(-1), *gid);
  ::fchmod(fd.get(), mode);
  return fd;
}

// Only the hint is lowered, and only in A to Z: for "Ads.Example" it is "ads.example", yet just an
// entry spelt "Ads.Example" matches. The function keeps its own copy of the entry, so it may
// outlive the caller's text.
AlreadyListed equal_entry(std::string_view entry) {
  std::string hint(entry);
  for (char& c : hint) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return {hint, [entry = std::string(entry)](std::string_view e) { return e == entry; }};
}

Result<bool> append_entry(const std::string& blocklist, std::string_view line,
                          const AlreadyListed& listed, const ListRule& rule,
                          std::optional<FileState>* before, std::optional<FileState>* after) {
  // The panel's own rewrites of the list hold this lock too, so an append
  // never lands in a file that is about to be replaced.
  ListLock lock({blocklist}, ListLock::Mode::Exclusive);
  if (lock.busy()) return fail(kListLocked);
  bool missing = false;
  auto fd = open_list(blocklist, ListAccess::Append, rule, &missing);
  // Taken under the lock and before a creation, so a list that did not exist yet leaves it empty.
  if (before) *before = fd ? state_of(fd->get()) : std::nullopt;
  if (!fd && missing) fd = create_list(blocklist, rule.group);
  if (!fd) return fail("cannot write blocklist: " + fd.error());
  ListRead read;
  auto present = file_has_entry_matching(fd->get(), listed.hint, listed.covers, &read);
  if (!present) return fail("cannot read blocklist: " + present.error());
  // False means already listed, not failed; nothing is written and `after` stays untouched.
  if (*present) return false;
  // A last line without LF is completed first, so the line is one of its own.
  std::string addition = read.last_byte != '\n' ? "\n" : "";
  // With a last line "a" lacking its LF, adding "b" writes LF, "b", LF in one go; O_APPEND puts it
  // at the end wherever the search stopped reading.
  addition.append(line);
  addition += '\n';
  if (auto appended = write_all(fd->get(), addition); !appended) {
    return fail("cannot write blocklist: " + appended.error());
  }
  if (after) *after = state_of(fd->get());
  return true;
}

Result<Fd> listen_at(const std::string& path, mode_t mode, std::optional<gid_t> gid) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its closing zero byte, so one as long as sun_path is refused already.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return fail("socket path too long: " + path);
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  struct stat st {};
  // A socket left at the path would make bind fail, so it is removed; any other kind of file is
  // kept, and bind then reports it.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  // Group and mode are set before listen, so nobody can connect until both are in place. The chain
  // stops at the first failure, whose errno the message below uses.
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
    // A read error ends the request just as its end does; only one over the limit gives no value.
    if (!n || *n == 0) return request;
    // The request never exceeds the limit, so the subtraction cannot wrap: with a limit of 10 and
    // 8 bytes held, 2 more pass and 3 are refused.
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
  auto json = nlohmann::json::parse(request, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed text comes back as a discarded value and is answered like any
  // JSON that is not an object.
  if (json.is_discarded() || !json.is_object()) return {{}, "request is not a JSON object"};
  auto cmd = json.find("cmd");
  if (cmd == json.end() || !cmd->is_string()) return {{}, "missing command"};
  if (*cmd != "add") return {{}, "unknown command `" + cmd->get<std::string>() + "`"};
  auto domain = json.find("domain");
  if (domain == json.end() || domain->is_null()) return {{}, "missing domain"};
  if (!domain->is_string()) return {{}, "domain is not a string"};
  // A reference into `json`, which lives until the function returns.
  const std::string& name = domain->get_ref<const std::string&>();
  // One line per entry: an empty name or one with a line break or another
  // control character cannot be written as an entry.
  bool control = std::any_of(name.begin(), name.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  // is_blank needs valid UTF-8, which the JSON parser has already enforced. The control test
  // compares unsigned bytes, so letters beyond ASCII pass.
  if (is_blank(name) || control) return {{}, "invalid domain"};
  return {name, {}};
}

}  // namespace ramparo::daemon
