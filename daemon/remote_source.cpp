#include "remote_source.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "remote_list.hpp"
#include "remote_list_paths.hpp"
#include "text.hpp"

namespace ramparo::daemon {

namespace {

constexpr const char* kTimerWants = "timers.target.wants";

// The copy's folder: the copy renamed into place or removed, the folder gone.
constexpr uint32_t kCopyEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                 IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The folders above the copy's and the timer's links: names coming and going.
constexpr uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

// Whether `path` masks a unit: a link to /dev/null, or an empty file.
bool masks(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return st.st_size == 0;
  if (!S_ISLNK(st.st_mode)) return false;
  char target[64];
  ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  return n > 0 && std::string_view(target, static_cast<size_t>(n)) == "/dev/null";
}

uint64_t name_hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

}  // namespace

RemoteSourcePaths RemoteSourcePaths::under(const std::string& root) {
  RemoteSourcePaths p;
  p.state_dir = root + remote::kStateDir;
  p.kept = remote::RemoteListPaths::in(p.state_dir).kept;
  for (const char* units : {"/etc/systemd/system", "/run/systemd/system"}) {
    const std::string dir = root + units;
    p.enabled_by.push_back(dir + "/" + kTimerWants + "/" + kFetchTimer);
    p.masked_by.push_back(dir + "/" + kFetchTimer);
    p.timer_dirs.push_back(dir);
    p.timer_dirs.push_back(dir + "/" + kTimerWants);
  }
  return p;
}

std::string timer_off_reason(const RemoteSourcePaths& paths) {
  if (std::any_of(paths.masked_by.begin(), paths.masked_by.end(), masks)) {
    return std::string(kFetchTimer) + " is masked";
  }
  struct stat st {};
  if (std::none_of(paths.enabled_by.begin(), paths.enabled_by.end(),
                   [&](const std::string& link) { return ::lstat(link.c_str(), &st) == 0; })) {
    return std::string(kFetchTimer) + " is disabled";
  }
  return {};
}

Result<Fd> open_remote_copy(const RemoteSourcePaths& paths, int watch) {
  if (watch >= 0) {
    // Watched before the copy is opened: a copy renamed into place after
    // the open is an event.
    (void)::inotify_add_watch(watch, parent_dir(paths.state_dir).c_str(), kNameEvents);
    (void)::inotify_add_watch(watch, paths.state_dir.c_str(), kCopyEvents);
  }
  // The folder's own link (systemd's, in root's /var/lib) is followed; the
  // copy's name is the fetch user's to make anything of.
  Fd fd(::open(paths.kept.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return Fd();
    if (errno == ELOOP) return fail("it is a symbolic link, not followed");
    return fail(io_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(io_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(kNotRegular);
  if (st.st_nlink != 1) return fail("it has other hard links");
  return fd;
}

RemoteSource::RemoteSource(RemoteSourcePaths paths, std::function<Result<Fd>()> open)
    : paths_(std::move(paths)), open_(std::move(open)) {}

void RemoteSource::watch_timer(int watch) const {
  for (const std::string& dir : paths_.timer_dirs) {
    (void)::inotify_add_watch(watch, dir.c_str(), kNameEvents);
  }
}

bool RemoteSource::take_events(int watch) const {
  const std::array<std::string, 4> names = {last_part(paths_.state_dir), last_part(paths_.kept),
                                            kTimerWants, kFetchTimer};
  alignas(inotify_event) char buffer[16384];
  bool concerns = false;
  ssize_t n;
  while ((n = ::read(watch, buffer, sizeof buffer)) > 0) {
    for (char* at = buffer; at < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      std::string_view name = event->len ? std::string_view(event->name) : std::string_view();
      at += sizeof(inotify_event) + event->len;
      // Lost events, or a watched folder gone: anything may have changed.
      if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF) ||
          std::find(names.begin(), names.end(), name) != names.end()) {
        concerns = true;
      }
    }
  }
  if (concerns) watch_timer(watch);
  return concerns;
}

RemoteSource::Look RemoteSource::look() const {
  Look look;
  look.input.off = timer_off_reason(paths_);
  if (!look.input.off.empty()) return look;
  auto opened = open_();
  if (!opened) {
    look.input.refused = opened.error();
    return look;
  }
  look.copy = std::move(*opened);
  look.input.kept = bool(look.copy);
  if (look.copy) look.input.copy = state_of(look.copy.get());
  return look;
}

bool RemoteSource::as_built(const Look& look) const {
  std::lock_guard lock(mutex_);
  return built_ && built_->input == look.input;
}

RemoteSource::Taken RemoteSource::read_into(Look& look, ListNames& names) const {
  Taken taken;
  taken.input = look.input;
  std::string& reason = taken.record.reason;
  const std::string copy = "its copy " + paths_.kept;
  if (!look.input.off.empty()) {
    reason = look.input.off;
  } else if (!look.input.refused.empty()) {
    reason = copy + " is refused: " + look.input.refused;
  } else if (!look.copy) {
    reason =
        "no copy of it is kept yet (" + paths_.kept + ", fetched by ramparo-fetch-list.service)";
  } else if (look.input.copy &&
             static_cast<uint64_t>(look.input.copy->size) > remote::kMaxKeptBytes) {
    reason = copy + " is larger than " + std::to_string(remote::kMaxKeptBytes >> 20) + " MiB";
  } else {
    auto text = read_open_file(look.copy.get(), remote::kMaxKeptBytes);
    look.copy.reset();
    if (!text) {
      reason = copy + " cannot be read: " + text.error();
      return taken;
    }
    // The fetch's own checks, again: the copy is only as sound as the user
    // that wrote it. Each name counted once by its hash (of 64 bits: two
    // of a list's names alike by chance are less than one chance in a
    // billion), the servers-file holding each once anyway.
    remote::ParsedList counts;
    remote::for_each_taken_name(*text, remote::host_of(remote::kListUrl), counts,
                                [&](std::string_view name) {
                                  names.add(name);
                                  taken.hashes.push_back(name_hash(name));
                                });
    *text = std::string();
    std::sort(taken.hashes.begin(), taken.hashes.end());
    taken.hashes.erase(std::unique(taken.hashes.begin(), taken.hashes.end()), taken.hashes.end());
    taken.hashes.shrink_to_fit();
    taken.skipped = counts.skipped;
    taken.withheld = counts.withheld;
    if (taken.hashes.empty()) {
      reason = copy + " names no domain";
      return taken;
    }
    taken.record.domain_count = taken.hashes.size();
    taken.record.applied = true;
  }
  return taken;
}

std::string RemoteSource::commit(Taken taken) {
  std::lock_guard lock(mutex_);
  std::string line;
  const RemoteListRecord& now = taken.record;
  if (!now.applied && (!built_ || built_->record.applied || built_->record.reason != now.reason)) {
    line = "error: the remote hosts list is not applied: " + now.reason;
  }
  built_ = std::move(taken);
  return line;
}

std::string RemoteSource::loaded_text() const {
  std::lock_guard lock(mutex_);
  if (!built_ || !built_->record.applied) return {};
  std::string text =
      " (" + std::to_string(built_->record.domain_count) + " from the remote hosts list";
  if (built_->skipped) text += ", " + std::to_string(built_->skipped) + " of its lines skipped";
  if (built_->withheld) {
    text += ", " + std::to_string(built_->withheld) +
            " of its names withheld: public suffixes, the list's own host";
  }
  return text + ")";
}

bool RemoteSource::enforces(std::string_view name) const {
  std::lock_guard lock(mutex_);
  // By the names' hashes (64 bits): an add sharing its hash with one of a
  // list's hundred thousand names is a chance of one in 10^14, and would
  // only leave that add uncounted until the next rebuild.
  return built_ && built_->record.applied &&
         std::binary_search(built_->hashes.begin(), built_->hashes.end(), name_hash(name));
}

std::optional<RemoteListRecord> RemoteSource::record() const {
  std::lock_guard lock(mutex_);
  if (!built_) return std::nullopt;
  return built_->record;
}

}  // namespace ramparo::daemon
