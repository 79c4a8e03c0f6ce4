#include "engine_network_manager.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "contract.hpp"
#include "entry_stream.hpp"
#include "files.hpp"
#include "list_lock.hpp"
#include "names.hpp"
#include "placed_record.hpp"
#include "process.hpp"

namespace ramparo::daemon {

namespace {

constexpr const char* kFirefoxPolicy =
    "{\n  \"policies\": {\n    \"DNSOverHTTPS\": {\"Enabled\": false, \"Locked\": true}\n  }\n}\n";
constexpr const char* kChromiumPolicy = "{\n  \"DnsOverHttpsMode\": \"off\"\n}\n";

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes `text` to `path` whole (aside, then renamed), mode 0644; unchanged
// content is not rewritten. True when the file changed.
Result<bool> place_file(const std::string& path, std::string_view text) {
  if (auto current = read_file(path, Links::OwnedOnly, 1 << 20); current && *current == text) {
    return false;
  }
  std::string temporary = path + ".tmp";
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return fail(path + ": " + io_error_text(errno));
  ::fchmod(fd.get(), 0644);
  auto written = write_all(fd.get(), text);
  if (auto closed = fd.close(); written && !closed) written = closed;
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0)
    written = fail(io_error_text(errno));
  if (!written) {
    ::unlink(temporary.c_str());
    return fail(path + ": " + written.error());
  }
  return true;
}

// Removes `path` when it exists; true when it did.
bool remove_file(const std::string& path) {
  ::unlink((path + ".tmp").c_str());
  return ::unlink(path.c_str()) == 0;
}

// Whether every directory above `path` lets others through and the file lets
// them read: dnsmasq reads the file as "nobody".
bool readable_by_others(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !(st.st_mode & S_IROTH)) return false;
  for (std::string dir = parent_dir(path); !dir.empty() && dir != "/"; dir = parent_dir(dir)) {
    if (::stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    if (dir == parent_dir(dir)) break;
  }
  return true;
}

// Makes `dir` and the folders between it and `top` (which exists), each
// recorded before it is made.
Result<Done> make_dirs_below(const std::string& top, const std::string& dir, PlacedRecord& record) {
  if (dir.size() <= top.size() || dir.rfind(top, 0) != 0 || exists(dir)) return Done{};
  if (auto above = make_dirs_below(top, parent_dir(dir), record); !above) return above;
  if (auto recorded = record.will_make_dir(dir); !recorded) return recorded;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail(dir + ": " + io_error_text(errno));
  }
  return Done{};
}

}  // namespace

EnginePaths EnginePaths::under(const std::string& root) {
  EnginePaths p;
  p.nm_dropin = root + "/etc/NetworkManager/conf.d/ramparo.conf";
  p.dnsmasq_dropin = root + "/etc/NetworkManager/dnsmasq.d/ramparo.conf";
  p.runtime_dir = root + "/run/ramparo";
  p.servers_file = p.runtime_dir + "/servers.conf";
  p.hosts_dir = p.runtime_dir + "/hosts";
  p.hosts_file = p.hosts_dir + "/added";
  p.nm_run_dir = root + "/run/NetworkManager";
  p.dnsmasq_pid = root + "/run/NetworkManager/dnsmasq.pid";
  p.resolv_conf = root + "/etc/resolv.conf";
  p.state_dir = root + "/var/lib/ramparo";
  // Firefox reads /etc/<its name>/policies/policies.json (Debian's ESR:
  // /etc/firefox-esr); Chromium every file in /etc/chromium/policies/managed.
  p.policies = {
      {root + "/etc/firefox-esr", root + "/etc/firefox-esr/policies/policies.json", kFirefoxPolicy},
      {root + "/etc/firefox", root + "/etc/firefox/policies/policies.json", kFirefoxPolicy},
      {root + "/etc/chromium", root + "/etc/chromium/policies/managed/ramparo.json",
       kChromiumPolicy},
  };
  return p;
}

// Many names to a line ("server=/a.example/b.example/.../"): dnsmasq reads
// such a file in about half the time of one name a line, and its re-read is
// most of a rebuild of a long list (bench/real_daemon.py). dnsmasq reads a
// line into a buffer of 1,025 bytes and cuts a longer one without a word,
// its names then resolving (2.90): lines stay within kMaxServersLine bytes,
// the newline included. A name is at most 253 bytes, so one always fits.
constexpr size_t kMaxServersLine = 1000;
constexpr std::string_view kServersLineStart = "server=/";

// The names of the list, kept by length: each length's names end to end in
// chunks of a few pages, so a million names cost their bytes and little
// more, and nothing is copied as the list grows.
class ListNames::Store {
 public:
  void add(std::string_view name) {
    Names& names = of_length_[name.size()];
    size_t at = names.count % per_chunk(name.size());
    if (at == 0) names.chunks.push_back(std::make_unique<char[]>(kChunkBytes));
    std::memcpy(names.chunks.back().get() + at * name.size(), name.data(), name.size());
    ++names.count;
  }

  // Each name once, in the order dnsmasq sorts its
  // list into (longest first, then byte by byte; the names are lower case,
  // as its comparison makes them). It sorts on every re-read, twice, and
  // with the names handed in that order a re-read of a million takes a
  // third of the time (dnsmasq 2.90: 1.5-1.9 s down to 0.5-0.6 s). Each
  // length's storage is freed once written.
  template <typename Write>
  void drain_in_dnsmasq_order(Write&& write) {
    // Sorted by their first twelve bytes as two numbers, the rest compared
    // only where those are equal: names that share a first label ("ads.",
    // "cdn.") mostly differ there, and numbers compare fast.
    struct Sorted {
      uint64_t first;
      uint32_t second;
      uint32_t index;
    };
    size_t most = 0;
    for (const Names& names : of_length_) most = std::max(most, names.count);
    std::vector<Sorted> order;
    order.reserve(most);
    for (size_t length = kMaxNameLength; length > 0; --length) {
      Names& names = of_length_[length];
      const size_t head = std::min<size_t>(length, 12);
      auto name_at = [&](size_t i) {
        return names.chunks[i / per_chunk(length)].get() + i % per_chunk(length) * length;
      };
      auto number = [&](const char* name, size_t from, size_t bytes) {
        uint64_t value = 0;
        for (size_t b = from; b < from + bytes; ++b) {
          value = value << 8 | (b < head ? static_cast<unsigned char>(name[b]) : 0);
        }
        return value;
      };
      order.resize(names.count);
      for (size_t i = 0; i < names.count; ++i) {
        const char* name = name_at(i);
        order[i] = {number(name, 0, 8), static_cast<uint32_t>(number(name, 8, 4)),
                    static_cast<uint32_t>(i)};
      }
      std::sort(order.begin(), order.end(), [&](const Sorted& a, const Sorted& b) {
        if (a.first != b.first) return a.first < b.first;
        if (a.second != b.second) return a.second < b.second;
        return std::memcmp(name_at(a.index) + head, name_at(b.index) + head, length - head) < 0;
      });
      // Equal names lie side by side now: each is written once.
      const char* previous = nullptr;
      for (const Sorted& s : order) {
        const char* name = name_at(s.index);
        if (previous && std::memcmp(previous, name, length) == 0) continue;
        write(std::string_view(name, length));
        previous = name;
      }
      names = Names{};
    }
  }

 private:
  static constexpr size_t kChunkBytes = 8192;
  static size_t per_chunk(size_t length) { return kChunkBytes / length; }

  struct Names {
    std::vector<std::unique_ptr<char[]>> chunks;
    size_t count = 0;
  };
  std::array<Names, kMaxNameLength + 1> of_length_;
};

ListNames::ListNames() : store_(std::make_unique<Store>()) {}
ListNames::~ListNames() = default;
ListNames::ListNames(ListNames&&) noexcept = default;
ListNames& ListNames::operator=(ListNames&&) noexcept = default;
void ListNames::add(std::string_view name) { store_->add(name); }

Result<ListNames> read_list_names(const std::string& blocklist, const ListRule& rule) {
  ListNames names;
  // Under the panel's directory lock (shared: other readers go on), so
  // that a rewrite in place is never read half done.
  ListLock lock({blocklist}, ListLock::Mode::Shared);
  bool missing = false;
  auto list = open_list(blocklist, ListAccess::Read, rule, &missing);
  if (!list && missing) return names;
  if (!list) return fail("cannot read blocklist: " + list.error());
  names.read = state_of(list->get());
  std::string of_entry;
  auto read = for_each_entry_in(list->get(), [&](std::string_view entry) {
    of_entry.clear();
    if (!append_names_of_entry(entry, of_entry)) {
      ++names.skipped;
      return;
    }
    ++names.entries;
    for_each_line(of_entry, [&](std::string_view name) { names.add(name); });
  });
  if (!read) return fail("cannot read blocklist: " + read.error());
  names.overlong = read->overlong;
  return names;
}

Result<uint64_t> write_servers_file(ListNames& names, const EnginePaths& paths,
                                    std::string_view last_line) {
  std::string temporary = paths.servers_file + ".tmp";
  ::unlink(temporary.c_str());
  Fd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!out) return fail(temporary + ": " + io_error_text(errno));
  ::fchmod(out.get(), 0644);
  std::string buffer;
  size_t line_length = 0;  // of the line being written, 0 between lines
  uint64_t distinct = 0;
  constexpr size_t kFlushAt = 1 << 20;
  buffer.reserve(kFlushAt + 512);
  Result<Done> written = Done{};
  auto flush = [&] {
    if (written) written = write_all(out.get(), buffer);
    buffer.clear();
  };
  names.store_->drain_in_dnsmasq_order([&](std::string_view name) {
    ++distinct;
    if (line_length && line_length + name.size() + 2 > kMaxServersLine) {
      buffer += '\n';
      line_length = 0;
    }
    if (!line_length) {
      buffer += kServersLineStart;
      line_length = kServersLineStart.size();
    }
    buffer += name;
    buffer += '/';
    line_length += name.size() + 1;
    if (buffer.size() >= kFlushAt) flush();
  });
  if (line_length) buffer += '\n';
  buffer += last_line;
  buffer += '\n';
  flush();
  if (auto closed = out.close(); written && !closed) written = closed;
  if (written && ::rename(temporary.c_str(), paths.servers_file.c_str()) != 0) {
    written = fail(io_error_text(errno));
  }
  if (!written) {
    ::unlink(temporary.c_str());
    return fail(paths.servers_file + ": " + written.error());
  }
  return distinct;
}

std::string Engine::unusable_reason() const {
  if (!is_directory(paths_.nm_run_dir)) {
    return "NetworkManager is not running";
  }
  char target[4096];
  ssize_t n = ::readlink(paths_.resolv_conf.c_str(), target, sizeof target - 1);
  std::string link = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
  auto resolv = read_file(paths_.resolv_conf, Links::Follow, 1 << 20);
  if (link.find("/run/systemd/resolve/") != std::string::npos ||
      (resolv && resolv->find("nameserver 127.0.0.53") != std::string::npos)) {
    return "DNS goes through systemd-resolved's stub resolver";
  }
  return {};
}

Result<Done> Engine::prepare(std::optional<gid_t> group) {
  for (const auto* dir : {&paths_.runtime_dir, &paths_.hosts_dir}) {
    if (::mkdir(dir->c_str(), 0755) != 0 && errno != EEXIST) {
      return fail(*dir + ": " + io_error_text(errno));
    }
    struct stat st {};
    if (::lstat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return fail(*dir + ": " + io_error_text(ENOTDIR));
    }
    if (group && ::chown(dir->c_str(), 0, *group) != 0) {
      return fail(*dir + ": " + io_error_text(errno));
    }
    if (::chmod(dir->c_str(), group ? 0775 : 0755) != 0) {
      return fail(*dir + ": " + io_error_text(errno));
    }
  }
  return Done{};
}

std::string Engine::dnsmasq_dropin_text() const {
  return "# Placed by ramparo-daemon while it runs, removed when it stops.\n"
         "servers-file=" +
         paths_.servers_file +
         "\n"
         "hostsdir=" +
         paths_.hosts_dir +
         "\n"
         "# Browsers that find this name blocked keep to the system's DNS.\n"
         "server=/" +
         kCanaryName + "/\n";
}

namespace {
constexpr const char* kNmDropin =
    "# Placed by ramparo-daemon while it runs, removed when it stops.\n"
    "[main]\n"
    "dns=dnsmasq\n";
}  // namespace

Result<Done> Engine::place() {
  std::error_code made;
  if (!std::filesystem::create_directories(paths_.state_dir, made) && made) {
    return fail(paths_.state_dir + ": " + made.message());
  }
  PlacedRecord record(paths_.state_dir + "/placed");
  const std::string dnsmasq = dnsmasq_dropin_text();
  bool changed = false;
  for (auto [path, text] :
       {std::pair<const std::string*, std::string_view>{&paths_.dnsmasq_dropin, dnsmasq},
        {&paths_.nm_dropin, kNmDropin}}) {
    if (auto recorded = record.will_write(*path, text); !recorded) return fail(recorded.error());
    auto placed = place_file(*path, text);
    if (!placed) return fail(placed.error());
    changed |= *placed;
  }
  for (const auto& policy : paths_.policies) {
    if (!is_directory(policy.folder)) continue;
    // A policies file that was there before is someone else's, whatever it
    // holds (Firefox reads only one); so is one changed since it was placed.
    if (exists(policy.file)) {
      auto current = read_file(policy.file, Links::OwnedOnly, 1 << 20);
      if (!record.holds(policy.file) || !current || *current != policy.text) continue;
    }
    if (auto made = make_dirs_below(policy.folder, parent_dir(policy.file), record); !made) {
      return fail(made.error());
    }
    if (auto recorded = record.will_write(policy.file, policy.text); !recorded) {
      return fail(recorded.error());
    }
    (void)place_file(policy.file, policy.text);
  }
  if (changed || !dnsmasq_running()) return reload_network_manager();
  return Done{};
}

Result<Done> Engine::restart_resolver() { return reload_network_manager(); }

Result<Done> Engine::add_live(const std::string& name) {
  return append_to_file(paths_.hosts_file, "0.0.0.0 " + name + "\n:: " + name + "\n", 0644);
}

Result<Done> Engine::set_live(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += "0.0.0.0 " + name + "\n:: " + name + "\n";
  auto placed = place_file(paths_.hosts_file, text);
  if (!placed) return fail(placed.error());
  return Done{};
}

bool Engine::dnsmasq_running(int* pid_out) const {
  auto text = read_file(paths_.dnsmasq_pid, Links::Follow, 64);
  if (!text) return false;
  int pid = std::atoi(text->c_str());
  if (pid <= 0) return false;
  // Not read_file: /proc's files show a size of 0.
  Fd comm(::open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC));
  char name[16] = {};
  if (!comm || ::read(comm.get(), name, sizeof name - 1) < 7 ||
      std::strncmp(name, "dnsmasq", 7) != 0) {
    return false;
  }
  if (pid_out) *pid_out = pid;
  return true;
}

Result<Done> Engine::reread() {
  int pid = 0;
  if (!dnsmasq_running(&pid)) return Done{};  // a dnsmasq started later reads the files anew
  if (::kill(pid, SIGHUP) != 0) return fail("cannot signal dnsmasq: " + io_error_text(errno));
  return Done{};
}

Result<Done> Engine::reload_network_manager() {
  auto program = find_program(nmcli_, search_path_);
  if (!program) return fail("cannot find " + nmcli_);
  // Not run_and_capture: whatever the program starts (NetworkManager's
  // reload may start dnsmasq) is not ours to end.
  pid_t pid = ::fork();
  if (pid < 0) return fail("cannot run " + nmcli_ + ": " + io_error_text(errno));
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execl(program->c_str(), nmcli_.c_str(), "general", "reload", nullptr);
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  for (;;) {
    pid_t done = retry_interrupted([&] { return ::waitpid(pid, &status, WNOHANG); });
    if (done == pid) break;
    if (done < 0 || std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return fail(nmcli_ + " general reload did not end");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail(nmcli_ + " general reload failed");
  return Done{};
}

Diagnosis Engine::diagnose() const {
  if (auto reason = unusable_reason(); !reason.empty()) return {reason, Mend::Nothing};
  if (!exists(paths_.dnsmasq_dropin)) return {"the dnsmasq drop-in is missing", Mend::Place};
  if (!dnsmasq_running()) return {"NetworkManager's dnsmasq is not running", Mend::Place};
  if (!readable_by_others(paths_.servers_file)) {
    return {"dnsmasq cannot read the servers-file " + paths_.servers_file, Mend::Rebuild};
  }
  return {};
}

void Engine::remove_all() {
  PlacedRecord record(paths_.state_dir + "/placed");
  auto removed = record.undo();
  bool dropin = std::any_of(removed.begin(), removed.end(), [&](const std::string& path) {
    return path == paths_.dnsmasq_dropin || path == paths_.nm_dropin;
  });
  // The drop-ins bear the daemon's name: left by a run that kept no record,
  // they go too while they hold what the daemon writes.
  for (auto [path, text] :
       {std::pair<const std::string*, std::string>{&paths_.dnsmasq_dropin, dnsmasq_dropin_text()},
        {&paths_.nm_dropin, kNmDropin}}) {
    ::unlink((*path + ".tmp").c_str());
    auto current = read_file(*path, Links::OwnedOnly, 1 << 20);
    if (current && *current == text && ::unlink(path->c_str()) == 0) dropin = true;
  }
  remove_file(paths_.hosts_file);
  ::rmdir(paths_.hosts_dir.c_str());
  remove_file(paths_.servers_file);
  ::rmdir(paths_.runtime_dir.c_str());
  if (dropin) (void)reload_network_manager();
}

}  // namespace ramparo::daemon
