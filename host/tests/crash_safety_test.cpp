// The list files survive a writer killed at any moment, and two writers
// changing them at once lose nothing.
//
// A child process applies a fixed sequence of changes (remove, append,
// import) to a large blocklist and is killed with SIGKILL after a random
// delay. Each change is a pure function of its index and of the list text,
// so the test keeps a model of the lists: after every kill the files must be
// byte for byte the model before or after the change the child had started,
// and the next child carries on from whichever it is.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "blockerd_process.hpp"
#include "blocklist_files.hpp"
#include "daemon_link.hpp"
#include "files.hpp"
#include "support.hpp"

namespace ramparo {
namespace {

using test::read_file_or_die;
using test::recovery_copies;
using test::TempDir;
using test::write_file;

uint64_t mix(uint64_t x) {  // splitmix64
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// One change of the sequence.
struct Change {
  enum Kind { Remove, Append, Import } kind;
  std::vector<std::string> names;  // one for Remove and Append; the source lines for Import
};

// The change at `index` of the sequence of `seed`, on a list whose base
// entries are d0.example ... d<base-1>.example.
Change change_at(uint64_t seed, uint64_t index, uint64_t base) {
  uint64_t r = mix(seed ^ mix(index));
  std::string i = std::to_string(index);
  switch (r % 3) {
    case 0: {
      // A base entry, or one appended a few changes ago (present or not).
      uint64_t back = (r >> 8) % 8 + 1;
      if ((r >> 16) % 2 == 0 || index < back) {
        return {Change::Remove, {"d" + std::to_string((r >> 20) % base) + ".example"}};
      }
      return {Change::Remove, {"n" + std::to_string(index - back) + ".test"}};
    }
    case 1:
      return {Change::Append, {"n" + i + ".test"}};
    default:
      // New names, and a base entry that is there unless it was removed.
      return {Change::Import,
              {"i" + i + "-0.test", "d" + std::to_string((r >> 20) % base) + ".example",
               "i" + i + "-1.test"}};
  }
}

bool has_line(const std::string& text, std::string_view line) {
  std::string needle = "\n" + std::string(line) + "\n";
  return text.starts_with(needle.substr(1)) || text.find(needle) != std::string::npos;
}

// What the change makes of the two list texts (every line LF-terminated,
// entries without white space or capitals).
void apply_to_model(const Change& c, std::string& blocklist, std::string& imported) {
  switch (c.kind) {
    case Change::Remove: {
      std::string kept;
      kept.reserve(blocklist.size());
      size_t start = 0;
      while (start < blocklist.size()) {
        size_t lf = blocklist.find('\n', start);
        std::string_view line(blocklist.data() + start, lf - start);
        if (line != c.names[0]) kept.append(line).push_back('\n');
        start = lf + 1;
      }
      blocklist = std::move(kept);
      return;
    }
    case Change::Append:
      blocklist += c.names[0] + "\n";
      return;
    case Change::Import: {
      std::string added;
      for (const auto& name : c.names) {
        if (!has_line(blocklist, name)) added += name + "\n";
      }
      blocklist += added;
      imported += added;
      return;
    }
  }
}

// The change made through the command code; the error text on failure.
std::string apply_for_real(const Change& c, const Paths& paths, const Environment& env,
                           const std::string& source) {
  switch (c.kind) {
    case Change::Remove: {
      auto r = remove_domain(paths, c.names[0]);
      return r ? "" : r.error();
    }
    case Change::Append: {
      auto r = append_blocklist(paths, env, c.names[0]);
      return r ? "" : r.error();
    }
    case Change::Import: {
      std::string text;
      for (const auto& name : c.names) text += name + "\n";
      write_file(source, text);
      auto r = import_blocklist(paths, source);
      return r ? "" : r.error();
    }
  }
  return "unknown change";
}

std::string file_or_empty(const std::string& path) {
  return test::file_exists(path) ? read_file_or_die(path) : std::string();
}

// Temporary files left beside `list` (".NAME.*.tmp").
size_t temporaries_of(const std::string& dir, const std::string& list) {
  std::string prefix = "." + list + ".";
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name.starts_with(prefix) && name.ends_with(".tmp")) ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Whether another process could take the lists' lock right now.
bool lock_is_free(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

std::string base_list(uint64_t lines) {
  std::string text;
  for (uint64_t i = 0; i < lines; ++i) text += "d" + std::to_string(i) + ".example\n";
  return text;
}

// ---------------------------------------------------------------------------

constexpr uid_t kNobody = 65534;

// Run in a child: become the unprivileged user, or say why not.
std::string drop_privileges() {
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
    return std::string("cannot switch to uid 65534: ") + std::strerror(errno);
  }
  return "";
}

// How the writers reach the lists: renaming a new file over the old one, or
// (as a user who may write the lists but not their directory) rewriting the
// files in place.
enum class Rewrite { Rename, InPlace };

// Kills a writer of a fixed sequence of changes at random moments; after
// each kill the next command must find each list whole, old or new.
void kill_writers_at_random(Rewrite how, int kills, uint64_t base_lines) {
  constexpr uint64_t kSeed = 20261213;
  std::printf("[ seed     ] %" PRIu64 "\n", kSeed);

  TempDir dir, empty_bin, scratch;
  const bool in_place = how == Rewrite::InPlace;
  Paths paths = Paths::under(dir.path());
  const Environment env{dir.path(), empty_bin.path()};  // no launchctl to start
  const std::string progress = scratch / "progress";
  const std::string source = scratch / "source.txt";
  paths.recovery_dir = scratch / "recovery";

  std::string blocklist = base_list(base_lines), imported;
  write_file(paths.blocklist, blocklist);
  write_file(progress, "0");
  if (in_place) {
    // The lists belong to the unprivileged user, their directory doesn't.
    write_file(paths.imported, "");
    for (const std::string& p : {paths.blocklist, paths.imported, scratch.path(), progress}) {
      ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0) << p;
    }
    ::chmod(dir.path().c_str(), 0755);
  }
  // As the writer: the unprivileged user for the in-place rewrites.
  auto as_writer = [&](const std::function<void()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (in_place) {
        std::string dropped = drop_privileges();
        if (!dropped.empty()) {
          std::fprintf(stderr, "%s\n", dropped.c_str());
          ::_exit(2);
        }
      }
      body();
      ::_exit(0);
    }
    return pid;
  };
  auto run_as_writer = [&](const std::function<void()>& body) {
    int status = 0;
    ::waitpid(as_writer(body), &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };

  // Time one rewrite, so that the kills spread over a few of them.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_as_writer([&] {
    if (!remove_domain(paths, "absent.example").ok()) ::_exit(1);
  }));
  auto rewrite_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  std::mt19937_64 delays(kSeed);

  uint64_t next = 0;  // the first change not yet known to be applied
  int cut_imports = 0, mid_rewrite = 0, after_change = 0;
  for (int kill = 0; kill < kills; ++kill) {
    write_file(progress, std::to_string(next));
    pid_t pid = as_writer([&] {
      int fd = ::open(progress.c_str(), O_WRONLY | O_CLOEXEC);
      for (uint64_t i = next;; ++i) {
        // Noted before the change starts: the parent knows what may be half done.
        std::string mark = std::to_string(i);
        mark.resize(20, ' ');
        if (::pwrite(fd, mark.data(), 20, 0) != 20) ::_exit(3);
        std::string error = apply_for_real(change_at(kSeed, i, base_lines), paths, env, source);
        if (!error.empty()) {
          std::fprintf(stderr, "change %" PRIu64 " failed: %s\n", i, error.c_str());
          ::_exit(1);
        }
      }
    });
    ASSERT_GT(pid, 0);
    ::usleep(static_cast<useconds_t>(delays() % (3 * rewrite_us + 1)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself, status " << status;

    uint64_t started = std::stoull(read_file_or_die(progress));
    for (; next < started; ++next) {
      apply_to_model(change_at(kSeed, next, base_lines), blocklist, imported);
    }
    const Change change = change_at(kSeed, started, base_lines);
    std::string blocklist_after = blocklist, imported_after = imported;
    apply_to_model(change, blocklist_after, imported_after);

    mid_rewrite += temporaries_of(dir.path(), "blocklist.txt") +
                       temporaries_of(dir.path(), "imported.txt") +
                       recovery_copies(paths.recovery_dir) >
                   0;
    if (in_place) {
      // The next command of the same user (here a listing) puts back what a
      // cut rewrite left.
      ASSERT_TRUE(run_as_writer([&] { (void)list_custom(paths); }));
      ASSERT_EQ(recovery_copies(paths.recovery_dir), 0u) << "after kill " << kill;
    }
    const std::string on_disk = file_or_empty(paths.blocklist);
    const std::string imported_on_disk = file_or_empty(paths.imported);
    const bool before = on_disk == blocklist;
    const bool after = on_disk == blocklist_after;
    ASSERT_TRUE(before || after) << "kill " << kill << " during change " << started << ": "
                                 << on_disk.size() << " bytes on disk, " << blocklist.size()
                                 << " before, " << blocklist_after.size() << " after";
    if (after && !before) {
      // An import writes the blocklist, then the imported list: a kill
      // between the two leaves the new entries in the blocklist only.
      const bool imported_before = imported_on_disk == imported;
      ASSERT_TRUE(imported_on_disk == imported_after || imported_before)
          << "kill " << kill << " during change " << started << ": imported list torn";
      cut_imports += imported_before && imported_after != imported;
      blocklist = std::move(blocklist_after);
      if (!imported_before) imported = std::move(imported_after);
      next = started + 1;
      ++after_change;
    } else {
      ASSERT_EQ(imported_on_disk, imported) << "kill " << kill << " during change " << started;
      next = started;  // redone by the next writer (a change that alters nothing counts here)
    }
    // A killed writer may leave its own temporary file; older ones are gone.
    ASSERT_LE(temporaries_of(dir.path(), "blocklist.txt"), 1u) << "after kill " << kill;
    ASSERT_LE(temporaries_of(dir.path(), "imported.txt"), 1u) << "after kill " << kill;
    ASSERT_TRUE(lock_is_free(dir.path())) << "after kill " << kill;
  }

  // The next command works on what the last writer left.
  ASSERT_TRUE(run_as_writer([&] {
    if (!remove_domain(paths, "absent.example").ok()) ::_exit(1);
  }));
  EXPECT_EQ(read_file_or_die(paths.blocklist), blocklist);
  EXPECT_EQ(temporaries_of(dir.path(), "blocklist.txt"), 0u);
  std::printf("[ measured ] %d kills over %" PRIu64 " changes of a %" PRIu64
              "-line list (one rewrite %.1f ms): %d after a change completed, %d during a "
              "rewrite (temporary file or recovery copy present), %d imports cut between their "
              "two files\n",
              kills, next, base_lines, rewrite_us / 1000.0, after_change, mid_rewrite, cut_imports);
  EXPECT_GT(mid_rewrite, 0) << "no kill landed inside a rewrite";
}

TEST(CrashSafety, KilledWriterLeavesTheOldOrTheNewListWhole) {
  kill_writers_at_random(Rewrite::Rename, 200, 200000);
}

// The same kills where the lists are rewritten in place (each rewrite also
// writes the recovery copy, so fewer kills on a smaller list keep the time).
TEST(CrashSafety, KilledInPlaceWriterLeavesTheOldOrTheNewListWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the lists to another user";
  kill_writers_at_random(Rewrite::InPlace, 60, 50000);
}

// The next rewrite removes what dead writers left and nothing else.
TEST(CrashSafety, RewriteRemovesOnlyTheTemporariesOfDeadWriters) {
  TempDir dir;
  const Paths paths = Paths::under(dir.path());
  write_file(paths.blocklist, "a.example\n");
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string alive = std::to_string(::getpid());
  const std::string stale = "." + std::string("blocklist.txt.") + std::to_string(dead) + "-1-5.tmp";
  const std::vector<std::string> kept = {
      ".blocklist.txt." + alive + "-1-5.tmp",                 // a writer still running
      ".imported.txt." + std::to_string(dead) + "-1-5.tmp",   // another list's
      ".blocklist.txt." + std::to_string(dead) + "-x-5.tmp",  // not a name we make
      "blocklist.txt." + std::to_string(dead) + "-1-5.tmp",   // not hidden
  };
  write_file(dir / stale, "half");
  for (const auto& name : kept) write_file(dir / name, "other");
  ASSERT_TRUE(remove_domain(paths, "a.example").ok());
  EXPECT_FALSE(test::file_exists(dir / stale));
  for (const auto& name : kept) EXPECT_TRUE(test::file_exists(dir / name)) << name;
  EXPECT_EQ(read_file_or_die(paths.blocklist), "");
}

// ---------------------------------------------------------------------------
// A rewrite in place killed as soon as its recovery copy is saved, and then
// the list changed by someone else before the panel's next command: the copy
// puts back only what the killed rewrite could have left, never undoing a
// later change.

// Starts a rewrite in place removing `entry` and kills it as soon as its
// recovery copy appears in the (existing) recovery directory. False when the
// writer finished first, taking its copy away.
bool kill_after_copy_appears(const Paths& paths, const std::string& entry) {
  int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, paths.recovery_dir.c_str(), IN_MOVED_TO) < 0) {
    ADD_FAILURE() << "inotify: " << std::strerror(errno);
    return false;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    (void)remove_domain(paths, entry);
    ::_exit(0);
  }
  pollfd p{watch, POLLIN, 0};
  alignas(inotify_event) char events[4096];
  bool seen = false;
  while (!seen && ::poll(&p, 1, 10000) == 1) {
    ssize_t n = ::read(watch, events, sizeof events);
    for (ssize_t at = 0; at < n;) {
      auto* e = reinterpret_cast<inotify_event*>(events + at);
      seen |= e->len > 0 && std::string_view(e->name).ends_with(".old");
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(watch);
  return seen && WIFSIGNALED(status) && recovery_copies(paths.recovery_dir) > 0;
}

TEST(CrashSafety, RecoveryNeverUndoesALaterChange) {
  constexpr uint64_t kLines = 200000;
  const std::string base = base_list(kLines);
  const std::string last = "d" + std::to_string(kLines - 1) + ".example";
  struct {
    const char* label;
    // What happens between the kill and the panel's next command.
    std::function<std::string(const Paths&)> meanwhile;
    // What the list must then hold: empty when it does.
    std::function<std::string(const std::string& list)> check;
  } cases[] = {
      {"nothing: the rewrite is undone or was complete", [](const Paths&) { return std::string(); },
       [&](const std::string& list) {
         return list == base || list == base.substr(std::string("d0.example\n").size())
                    ? ""
                    : "a list of " + std::to_string(list.size()) + " bytes, neither old nor new";
       }},
      {"the daemon adds an entry",
       [](const Paths& paths) {
         // The stand-in serves the lists' directory (Paths::under).
         test::BlockerdProcess daemon(paths.blocklist.substr(0, paths.blocklist.rfind('/')));
         auto added = send_ipc(paths, "add", "late.example");
         return added ? std::string() : added.error();
       },
       [](const std::string& list) {
         return list.find("\nlate.example\n") != std::string::npos ? "" : "late.example lost";
       }},
      {"another panel removes an entry",
       [&](const Paths& paths) {
         Paths other = paths;
         other.recovery_dir = paths.recovery_dir + "-other";
         auto removed = remove_domain(other, last);
         return removed ? std::string() : removed.error();
       },
       [&](const std::string& list) {
         return list.find("\n" + last + "\n") == std::string::npos ? "" : last + " is back";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    Paths paths = Paths::under(dir.path());
    ASSERT_EQ(::mkdir(paths.recovery_dir.c_str(), 0700), 0);
    // A second name keeps the rewrites in place.
    write_file(paths.blocklist, base);
    ASSERT_EQ(::link(paths.blocklist.c_str(), (dir / "other-name").c_str()), 0);
    int attempts = 1;
    while (!kill_after_copy_appears(paths, "d0.example")) {
      ASSERT_LT(attempts++, 20) << "every writer finished before it was killed";
      write_file(paths.blocklist, base);
    }
    ASSERT_EQ(c.meanwhile(paths), "");
    (void)list_domains(paths).entries();  // the panel's next command
    EXPECT_EQ(recovery_copies(paths.recovery_dir), 0u);
    EXPECT_EQ(c.check(read_file_or_die(paths.blocklist)), "");
  }
}

// ---------------------------------------------------------------------------
// Two processes, 1000 mixed changes each, on one list. Each touches only its
// own names, so each one's lines must come out exactly as its own sequence
// leaves them, interleaved in any order after the untouched base.

// What `who`'s sequence leaves of its own lines: blocklist and imported list.
std::pair<std::vector<std::string>, std::vector<std::string>> run_model(char who, int count) {
  std::vector<std::string> lines, imported;
  auto erase = [&](const std::string& name) { std::erase(lines, name); };
  for (int i = 0; i < count; ++i) {
    std::string name = std::string(1, who) + std::to_string(i) + ".test";
    switch (i % 4) {
      case 0:
      case 1:
        lines.push_back(name);
        break;
      case 2:
        erase(std::string(1, who) + std::to_string(i - 2) + ".test");
        break;
      default:
        // Its own new name, the one the change before removed, one present.
        for (std::string n : {name, std::string(1, who) + std::to_string(i - 3) + ".test",
                              std::string(1, who) + std::to_string(i - 2) + ".test"}) {
          if (std::find(lines.begin(), lines.end(), n) == lines.end()) {
            lines.push_back(n);
            imported.push_back(n);
          }
        }
    }
  }
  return {lines, imported};
}

std::string run_for_real(char who, int count, const Paths& paths, const Environment& env,
                         const std::string& source) {
  std::string failures;
  for (int i = 0; i < count; ++i) {
    std::string name = std::string(1, who) + std::to_string(i) + ".test";
    std::string earlier = std::string(1, who) + std::to_string(i - 2) + ".test";
    Result<Done> done = Done{};
    switch (i % 4) {
      case 0:
      case 1:
        done = append_blocklist(paths, env, name);
        break;
      case 2:
        done = remove_domain(paths, earlier);
        break;
      default: {
        write_file(source, name + "\n" + who + std::to_string(i - 3) + ".test\n" + earlier + "\n");
        auto n = import_blocklist(paths, source);
        if (!n) done = fail(n.error());
      }
    }
    if (!done) failures += std::to_string(i) + ": " + done.error() + "\n";
  }
  return failures;
}

// The lines of `text` that start with `who`.
std::vector<std::string> own_lines(const std::string& text, char who) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos) lf = text.size();
    if (text[start] == who) out.emplace_back(text, start, lf - start);
    start = lf + 1;
  }
  return out;
}

TEST(CrashSafety, TwoWritersOfMixedChangesLoseNothing) {
  constexpr int kEach = 1000;
  TempDir dir, empty_bin;
  const Paths paths = Paths::under(dir.path());
  const Environment env{dir.path(), empty_bin.path()};
  const std::string base = base_list(2000);
  write_file(paths.blocklist, base);

  std::vector<std::pair<pid_t, int>> children;
  for (char who : {'a', 'b'}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      std::string report =
          run_for_real(who, kEach, paths, env, dir / (std::string(1, who) + "-source.txt"));
      (void)write_all(fds[1], report);
      ::_exit(0);
    }
    ::close(fds[1]);
    children.emplace_back(pid, fds[0]);
  }
  for (auto [pid, out] : children) {
    std::string report;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out, buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
    ::close(out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(report, "");
  }

  const std::string blocklist = read_file_or_die(paths.blocklist);
  const std::string imported = read_file_or_die(paths.imported);
  ASSERT_TRUE(blocklist.starts_with(base));
  const std::string added = blocklist.substr(base.size());
  size_t own_total = 0;
  for (char who : {'a', 'b'}) {
    auto [lines, imported_lines] = run_model(who, kEach);
    EXPECT_EQ(own_lines(added, who), lines) << who;
    EXPECT_EQ(own_lines(imported, who), imported_lines) << who;
    own_total += lines.size();
  }
  // Nothing else in either file, every line complete.
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), static_cast<ptrdiff_t>(own_total));
  EXPECT_TRUE(added.empty() || added.back() == '\n');
  EXPECT_EQ(own_lines(imported, 'a').size() + own_lines(imported, 'b').size(),
            static_cast<size_t>(std::count(imported.begin(), imported.end(), '\n')));
}

}  // namespace
}  // namespace ramparo
