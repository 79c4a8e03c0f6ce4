// The changing blocklist commands under faults: list files that can't be
// read, a full disk, a directory that allows no new file, links, and two
// processes changing the lists at once. No entry may be lost in any of them.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "blockerd_process.hpp"
#include "blocklist_files.hpp"
#include "commands.hpp"
#include "daemon_link.hpp"
#include "files.hpp"
#include "list_rewrite.hpp"
#include "support.hpp"
#include "text.hpp"

namespace ramparo {
namespace {

using test::Child;
using test::file_exists;
using test::finish;
using test::in_child;
using test::read_file_or_die;
using test::recovery_copies;
using test::start_child;
using test::TempDir;
using test::write_file;

constexpr uid_t kNobody = 65534;
const std::string kNoSpace = "No space left on device (os error 28)";
const std::string kDenied = "Permission denied (os error 13)";

// Run in a child: become the unprivileged user, or say why not.
std::string drop_privileges() {
  if (::geteuid() != 0) return "";
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
    return std::string("SKIP: cannot switch to uid 65534: ") + std::strerror(errno);
  }
  return "";
}

bool skipped(const std::string& report) { return report.rfind("SKIP: ", 0) == 0; }

// Names of temporary files left beside the lists.
size_t leftovers(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > 4 && name[0] == '.' && name.ends_with(".tmp")) ++n;
    }
    ::closedir(d);
  }
  return n;
}

std::string outcome(const Result<Done>& r) { return r.ok() ? "ok" : r.error(); }
std::string outcome(const Result<size_t>& r) {
  return r.ok() ? "ok " + std::to_string(*r) : r.error();
}

struct Stat {
  ino_t ino;
  mode_t mode;
  uid_t uid;
  gid_t gid;
};
Stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_mode & 07777, st.st_uid, st.st_gid};
}

class FaultTest : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir empty_bin;
  TempDir recovery;
  Paths paths = Paths::under(dir.path());
  Environment env{dir.path(), empty_bin.path()};
  std::string source = dir / "source.txt";

  void SetUp() override {
    // Reachable by the unprivileged user of the child tests.
    ::chmod(dir.path().c_str(), 0755);
    write_file(source, "new.com\n");
    ::chmod(source.c_str(), 0644);
    // The recovery copies of rewrites in place go to a directory of the
    // user making them.
    paths.recovery_dir = recovery.path();
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(recovery.path().c_str(), kNobody, kNobody), 0);
    }
  }

  // The three changing commands, each reported as "name: outcome".
  std::string change_all() {
    std::string r = "remove: " + outcome(remove_domain(paths, "a.com"));
    r += "\nappend: " + outcome(append_blocklist(paths, env, "b.com"));
    r += "\nimport: " + outcome(import_blocklist(paths, source)) + "\n";
    return r;
  }
};

// ---------------------------------------------------------------------------
// A list file that exists but can't be read is never written over.

TEST_F(FaultTest, ListFileNotUtf8IsLeftAlone) {
  const std::string kNotUtf8Text(kNotUtf8);
  struct {
    const char* label;
    std::string blocklist;
    std::string imported;
    std::string expected;
  } cases[] = {
      {"blocklist not UTF-8", "a.com\n\xFF\xFE\n", "x\n",
       "remove: " + kNotUtf8Text + "\nappend: " + kNotUtf8Text + "\nimport: " + kNotUtf8Text +
           "\n"},
      // Only the import reads the imported-list file, and it must stop before
      // writing the blocklist file.
      {"imported list not UTF-8", "a.com\nz\n", "x\n\xC3\n",
       "remove: ok\nappend: ok\nimport: " + kNotUtf8Text + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(paths.blocklist, c.blocklist);
    write_file(paths.imported, c.imported);
    EXPECT_EQ(change_all(), c.expected);
    if (c.expected.starts_with("remove: ok")) {
      EXPECT_EQ(read_file_or_die(paths.blocklist), "z\nb.com\n");
    } else {
      EXPECT_EQ(read_file_or_die(paths.blocklist), c.blocklist);
    }
    EXPECT_EQ(read_file_or_die(paths.imported), c.imported);
    EXPECT_EQ(leftovers(dir.path()), 0u);
  }
}

TEST_F(FaultTest, ListFileWithoutReadPermissionIsLeftAlone) {
  write_file(paths.blocklist, "a.com\nkeep.com\n");
  write_file(paths.imported, "keep.com\n");
  ::chmod(paths.blocklist.c_str(), 0);
  std::string report = in_child([&] {
    std::string dropped = drop_privileges();
    if (!dropped.empty()) return dropped;
    std::string r = change_all();
    r += "listed: " + std::to_string(list_domains(paths).entries().size());
    r += " " + std::to_string(list_custom(paths).entries.size()) + "\n";
    return r;
  });
  if (skipped(report)) {
    GTEST_SKIP() << report;
  }
  EXPECT_EQ(report, "remove: " + kDenied + "\nappend: " + kDenied + "\nimport: " + kDenied +
                        "\nlisted: 0 0\n");
  ::chmod(paths.blocklist.c_str(), 0644);
  EXPECT_EQ(read_file_or_die(paths.blocklist), "a.com\nkeep.com\n");
  EXPECT_EQ(read_file_or_die(paths.imported), "keep.com\n");
}

// ---------------------------------------------------------------------------
// The rewrite: replaced whole, permission bits and owner kept.

TEST_F(FaultTest, RewriteReplacesTheFileKeepingModeAndOwner) {
  write_file(paths.blocklist, "a.com\n");
  ::chmod(paths.blocklist.c_str(), 0640);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(paths.blocklist.c_str(), kNobody, kNobody), 0);
  }
  Stat before = stat_of(paths.blocklist);
  // A reader holding the old file keeps seeing the whole old text.
  int reader = ::open(paths.blocklist.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);

  ASSERT_TRUE(append_blocklist(paths, env, "b.com").ok());
  Stat after = stat_of(paths.blocklist);
  EXPECT_NE(after.ino, before.ino);
  EXPECT_EQ(after.mode, 0640u);
  EXPECT_EQ(after.uid, before.uid);
  EXPECT_EQ(after.gid, before.gid);
  EXPECT_EQ(read_file_or_die(paths.blocklist), "a.com\nb.com\n");
  char old_text[64] = {};
  EXPECT_EQ(::read(reader, old_text, sizeof old_text), 6);
  EXPECT_STREQ(old_text, "a.com\n");
  ::close(reader);
  EXPECT_EQ(leftovers(dir.path()), 0u);
}

TEST_F(FaultTest, NewFilesGetTheUsualModeLessTheUmask) {
  mode_t old_mask = ::umask(027);
  auto imported = import_blocklist(paths, source);
  ::umask(old_mask);
  ASSERT_TRUE(imported.ok()) << imported.error();
  EXPECT_EQ(stat_of(paths.blocklist).mode, 0640u);
  EXPECT_EQ(stat_of(paths.imported).mode, 0640u);
}

TEST_F(FaultTest, SymbolicLinkIsFollowedAndKept) {
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
  write_file(dir / "real/list.txt", "a.com\n");
  ASSERT_EQ(::symlink("real/list.txt", paths.blocklist.c_str()), 0);
  ASSERT_TRUE(append_blocklist(paths, env, "b.com").ok());
  ASSERT_TRUE(remove_domain(paths, "a.com").ok());
  struct stat st {};
  ASSERT_EQ(::lstat(paths.blocklist.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file_or_die(dir / "real/list.txt"), "b.com\n");
  EXPECT_EQ(leftovers(dir / "real"), 0u);
}

// A list directory shared by a group lets any member put a link at a list
// path. A link is followed only when its owner is the user running the panel
// or root; another user's link would let that user aim the panel's writes
// (and its listings) at any file of the panel's user. Every command runs as
// the unprivileged user, against a link to a file of that user's own.
TEST_F(FaultTest, ListLinkOfAnotherUserIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own links as other users";
  constexpr uid_t kStranger = 65533;
  const std::string kForeign = "error: " + std::string(kForeignLink);
  const std::string home = dir / "home";
  const std::string victim = home + "/victim";
  const std::string kFollowed =
      "domains: [\"a.com\",\"keep.com\"]\nremove: null\nappend: null\nimport: 1\n"
      "export: [keep.com\nb.com\nnew.com\n]\nvictim: keep.com\nb.com\nnew.com\n";
  const std::string kRefused = "domains: []\nremove: " + kForeign + "\nappend: " + kForeign +
                               "\nimport: " + kForeign + "\nexport: []\nvictim: a.com\nkeep.com\n";
  struct {
    const char* label;
    bool at_blocklist;  // the link stands at the blocklist file, else at the imported-list file
    uid_t owner;
    bool through_own_link;  // the panel user's own link leads to the stranger's
    std::string expected;
  } cases[] = {
      {"own link", true, kNobody, false, kFollowed},
      {"root's link", true, 0, false, kFollowed},
      // Read as an unreadable file (nothing listed, an empty export), refused
      // for a change.
      {"stranger's link", true, kStranger, false, kRefused},
      {"stranger's link behind an own link", true, kStranger, true, kRefused},
      // The import stops before it writes the blocklist file.
      {"stranger's link at the imported list", false, kStranger, false,
       "imported: []\nimport: " + kForeign +
           "\nblocklist: a.com\nkeep.com\nvictim: a.com\nkeep.com\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const std::string& p : {paths.blocklist, paths.imported, dir / "own-link"}) {
      ::unlink(p.c_str());
    }
    ::mkdir(home.c_str(), 0755);
    ::mkdir((home + "/Desktop").c_str(), 0755);
    write_file(victim, "a.com\nkeep.com\n");
    const std::string& other = c.at_blocklist ? paths.imported : paths.blocklist;
    write_file(other, c.at_blocklist ? "" : "a.com\nkeep.com\n");
    for (const std::string& p : {home, home + "/Desktop", victim, other}) {
      ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0) << p;
    }
    // The shared directory: the group's, with the sticky bit.
    ::chmod(dir.path().c_str(), 03777);
    const std::string& link = c.at_blocklist ? paths.blocklist : paths.imported;
    const std::string stranger_link = c.through_own_link ? dir / "own-link" : link;
    ASSERT_EQ(::symlink(victim.c_str(), stranger_link.c_str()), 0);
    ASSERT_EQ(::lchown(stranger_link.c_str(), c.owner, c.owner), 0);
    if (c.through_own_link) {
      ASSERT_EQ(::symlink("own-link", link.c_str()), 0);
      ASSERT_EQ(::lchown(link.c_str(), kNobody, kNobody), 0);
    }
    Context ctx{paths, Environment{home, empty_bin.path()}, {}};
    std::string report = in_child([&] {
      std::string dropped = drop_privileges();
      if (!dropped.empty()) return dropped;
      auto answer = [&](const char* name, std::string_view args = "{}") {
        auto outcome = answer_call(ctx, CommandRequest::from_json(name, args));
        if (!outcome) return "error: " + outcome.error();
        return outcome->text;
      };
      std::string r;
      const std::string import_args = R"({"path":")" + source + "\"}";
      if (c.at_blocklist) {
        r += "domains: " + answer("list_domains");
        r += "\nremove: " + answer("remove_domain", R"({"domain":"a.com"})");
        r += "\nappend: " + answer("append_blocklist", R"({"domain":"b.com"})");
        r += "\nimport: " + answer("import_blocklist", import_args);
        (void)answer("export_blocklist");
        r += "\nexport: [" + read_file_or_die(home + "/Desktop/ramparo-blocklist.txt") + "]\n";
      } else {
        r += "imported: " + answer("list_imported");
        r += "\nimport: " + answer("import_blocklist", import_args);
        r += "\nblocklist: " + read_file_or_die(paths.blocklist);
      }
      return r;
    });
    ::chmod(dir.path().c_str(), 0755);
    if (skipped(report)) GTEST_SKIP() << report;
    EXPECT_EQ(report + "victim: " + read_file_or_die(victim), c.expected);
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
}

// A link whose target doesn't exist yet gets the target created, through a
// chain of links too; the links stay.
TEST_F(FaultTest, DanglingSymbolicLinkGetsItsTargetCreated) {
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("real/list.txt", paths.blocklist.c_str()), 0);
  ASSERT_EQ(::symlink("../real/imported-target.txt", (dir / "real/imported-link").c_str()), 0);
  ASSERT_EQ(::symlink("real/imported-link", paths.imported.c_str()), 0);
  ASSERT_TRUE(append_blocklist(paths, env, "b.com").ok());
  ASSERT_EQ(import_blocklist(paths, source).value(), 1u);
  for (const std::string& link : {paths.blocklist, paths.imported, dir / "real/imported-link"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
  }
  EXPECT_EQ(read_file_or_die(dir / "real/list.txt"), "\nb.com\nnew.com\n");
  EXPECT_EQ(read_file_or_die(dir / "real/imported-target.txt"), "new.com\n");
}

// A user who may write the list and its directory, but can't give a file to
// another owner, rewrites the list in place: owner, group, mode and inode
// stay (a world-writable directory without the sticky bit, a root-owned list
// anyone may write).
TEST_F(FaultTest, OwnerKeptWhereTheRewriterCannotGiveTheFileAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up a file of another owner";
  const std::string open_dir = dir / "open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0777), 0);
  ::chmod(open_dir.c_str(), 0777);
  Paths inside = Paths::under(open_dir);
  inside.recovery_dir = paths.recovery_dir;
  write_file(inside.blocklist, "a.com\nb.com\n");
  write_file(inside.imported, "");
  for (const std::string& p : {inside.blocklist, inside.imported}) ::chmod(p.c_str(), 0666);
  Stat before = stat_of(inside.blocklist);
  Stat imported_before = stat_of(inside.imported);
  std::string report = in_child([&] {
    std::string dropped = drop_privileges();
    if (!dropped.empty()) return dropped;
    std::string r = "append: " + outcome(append_blocklist(inside, env, "c.com"));
    r += "\nremove: " + outcome(remove_domain(inside, "a.com"));
    r += "\nimport: " + outcome(import_blocklist(inside, source)) + "\n";
    return r;
  });
  if (skipped(report)) GTEST_SKIP() << report;
  EXPECT_EQ(report, "append: ok\nremove: ok\nimport: ok 1\n");
  EXPECT_EQ(read_file_or_die(inside.blocklist), "b.com\nc.com\nnew.com\n");
  EXPECT_EQ(read_file_or_die(inside.imported), "new.com\n");
  for (auto [was, now] : {std::pair{before, stat_of(inside.blocklist)},
                          std::pair{imported_before, stat_of(inside.imported)}}) {
    EXPECT_EQ(now.ino, was.ino);
    EXPECT_EQ(now.uid, 0u);
    EXPECT_EQ(now.gid, 0u);
    EXPECT_EQ(now.mode, 0666u);
  }
  EXPECT_EQ(leftovers(open_dir), 0u);
  EXPECT_EQ(recovery_copies(paths.recovery_dir), 0u);
}

// The lock is on a directory every user may open, so any user can hold it.
// A changing command waits a bounded time and then answers that the list is
// locked, changing nothing; a reader doesn't wait at all.
TEST_F(FaultTest, ListLockedByAnotherUser) {
  write_file(paths.blocklist, "a.com\nb.com\n");
  write_file(paths.imported, "b.com\n");
  const auto saved_wait = ListLock::exclusive_wait;
  ListLock::exclusive_wait = std::chrono::milliseconds(300);
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  Child holder = start_child([&] {
    std::string dropped = drop_privileges();
    if (!dropped.empty()) return dropped;
    int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return std::string("SKIP: cannot lock as nobody");
    if (::write(ready[1], "x", 1) != 1) return std::string("cannot signal the test");
    char c;
    if (::read(release[0], &c, 1) != 1) return std::string("cannot wait for the test");
    return std::string();
  });
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << finish(holder);
  // Guarded by an alarm: a command waiting on the stranger's lock would
  // never answer.
  std::string report = in_child([&] {
    ::alarm(60);
    std::string r = change_all();
    r += "list: " + std::to_string(list_domains(paths).entries().size()) + " " +
         std::to_string(list_custom(paths).entries.size()) + " " +
         std::to_string(list_imported(paths).entries().size()) + "\n";
    r += "json: " + answer_call(Context{paths, env, {}}, CommandRequest{"list_domains"})->text +
         "\n";
    return r;
  });
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  EXPECT_EQ(finish(holder), "");
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  ListLock::exclusive_wait = saved_wait;
  EXPECT_EQ(report, "remove: " + std::string(kListLocked) + "\nappend: " + kListLocked +
                        "\nimport: " + kListLocked +
                        "\nlist: 2 1 1\njson: [\"a.com\",\"b.com\"]\n");
  EXPECT_EQ(read_file_or_die(paths.blocklist), "a.com\nb.com\n");
  EXPECT_EQ(read_file_or_die(paths.imported), "b.com\n");
  // Once it is let go, changes go through again.
  EXPECT_EQ(change_all(), "remove: ok\nappend: ok\nimport: ok 1\n");
}

// The host's command workers wait for the lock at the same time (a leak scan
// reading the list beside a removal): each waiter's timer signal must find
// its handler however the others' waits begin and end. Readers and writers
// from several threads wait out another process's hold in turn; the process
// is not ended by a signal and every change lands.
TEST_F(FaultTest, ThreadsWaitForTheLockSideBySide) {
  write_file(paths.blocklist, "");
  std::string report = in_child(
      [&] {
        std::string r;
        for (int round = 0; round < 5; ++round) {
          // Held by another process for longer than a reader waits.
          pid_t holder = ::fork();
          if (holder == 0) {
            int held = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
            if (held < 0 || ::flock(held, LOCK_EX) != 0) _exit(1);
            ::usleep(400'000);
            _exit(0);
          }
          ::usleep(50'000);
          std::vector<std::thread> threads;
          std::atomic<int> added{0};
          for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
              if (t % 2 == 0) {
                list_domains(paths).entries();
              } else if (append_blocklist(
                             paths, env,
                             "r" + std::to_string(round) + "t" + std::to_string(t) + ".example")) {
                ++added;
              }
            });
          }
          for (auto& thread : threads) thread.join();
          ::waitpid(holder, nullptr, 0);
          r += std::to_string(added.load());
        }
        return r;
      },
      120);
  EXPECT_EQ(report, "33333");
  EXPECT_EQ(list_domains(paths).entries().size(), 15u);
}

TEST_F(FaultTest, HardLinkedFileIsRewrittenInPlace) {
  write_file(paths.blocklist, "a.com\n");
  ASSERT_EQ(::link(paths.blocklist.c_str(), (dir / "other-name").c_str()), 0);
  ASSERT_TRUE(append_blocklist(paths, env, "b.com").ok());
  EXPECT_EQ(read_file_or_die(dir / "other-name"), "a.com\nb.com\n");
}

// Where the directory allows no new file but the list file is writable, the
// file is rewritten in place; a file that doesn't exist can't be created.
TEST_F(FaultTest, DirectoryWithoutWriteRightRewritesInPlace) {
  const std::string locked = dir / "locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
  Paths inside = Paths::under(locked);
  inside.recovery_dir = paths.recovery_dir;
  write_file(inside.blocklist, "a.com\nb.com\nc.com\n");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(inside.blocklist.c_str(), kNobody, kNobody), 0);
  }
  ::chmod(inside.blocklist.c_str(), 0664);
  if (::geteuid() != 0) ::chmod(locked.c_str(), 0555);
  Stat before = stat_of(inside.blocklist);
  std::string report = in_child([&] {
    std::string dropped = drop_privileges();
    if (!dropped.empty()) return dropped;
    std::string r = "append: " + outcome(append_blocklist(inside, env, "d.com"));
    r += "\nremove: " + outcome(remove_domain(inside, "a.com"));
    r += "\nimport: " + outcome(import_blocklist(inside, source)) + "\n";
    return r;
  });
  if (skipped(report)) {
    GTEST_SKIP() << report;
  }
  // The import rewrote the blocklist in place, then could not create the
  // imported-list file.
  EXPECT_EQ(report, "append: ok\nremove: ok\nimport: " + kDenied + "\n");
  EXPECT_EQ(read_file_or_die(inside.blocklist), "b.com\nc.com\nd.com\nnew.com\n");
  Stat after = stat_of(inside.blocklist);
  EXPECT_EQ(after.ino, before.ino);
  EXPECT_EQ(after.mode, 0664u);
  EXPECT_FALSE(file_exists(inside.imported));
}

// ---------------------------------------------------------------------------
// A full disk: a 64 KiB tmpfs mounted in a private mount namespace.

// A blocklist of whole 4 KiB pages, so that any growth needs a new one.
std::string pages(int n) {
  std::string text;
  char line[32];
  for (int i = 0; i < n * 4096 / 20; ++i) {
    std::snprintf(line, sizeof line, "domain%05d.example\n", i);
    text += line;
  }
  return text;
}

// Mounts the small file system at `where` in a mount namespace of this
// process only; an empty answer on success.
std::string mount_small_tmpfs(const std::string& where) {
  if (::unshare(CLONE_NEWNS) != 0) {
    return std::string("SKIP: no private mount namespace: ") + std::strerror(errno);
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("SKIP: cannot make mounts private: ") + std::strerror(errno);
  }
  if (::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
    return std::string("SKIP: cannot mount a tmpfs: ") + std::strerror(errno);
  }
  return "";
}

// Fills the file system up to its last byte.
void fill(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
}

TEST_F(FaultTest, FullDiskLeavesTheListsIntact) {
  const std::string fs = dir / "fs";
  ASSERT_EQ(::mkdir(fs.c_str(), 0755), 0);
  // Small enough that a second copy fits once the filler is gone.
  const std::string list = pages(5);
  std::string report = in_child([&] {
    std::string mounted = mount_small_tmpfs(fs);
    if (!mounted.empty()) return mounted;
    paths = Paths::under(fs);
    write_file(paths.blocklist, list);
    write_file(paths.imported, "x\n");
    fill(fs + "/filler");
    std::string r = change_all();
    r += "intact: " + std::string(read_file_or_die(paths.blocklist) == list &&
                                          read_file_or_die(paths.imported) == "x\n"
                                      ? "yes"
                                      : "NO");
    r += "\nleft: " + std::to_string(leftovers(fs));
    ::unlink((fs + "/filler").c_str());
    r += "\nappend after freeing space: " + outcome(append_blocklist(paths, env, "b.com"));
    r += "\nlast entry: " + std::string(list_domains(paths).entries().back()) + "\n";
    return r;
  });
  if (skipped(report)) {
    GTEST_SKIP() << report;
  }
  EXPECT_EQ(report,
            "remove: " + kNoSpace + "\nappend: " + kNoSpace + "\nimport: " + kNoSpace +
                "\nintact: yes\nleft: 0\nappend after freeing space: ok\nlast entry: b.com\n");
}

// In place, the new length is reserved before anything is overwritten.
TEST_F(FaultTest, FullDiskInPlaceFailsBeforeOverwriting) {
  const std::string fs = dir / "fs";
  ASSERT_EQ(::mkdir(fs.c_str(), 0755), 0);
  const std::string list = pages(10);
  std::string report = in_child([&] {
    std::string mounted = mount_small_tmpfs(fs);
    if (!mounted.empty()) return mounted;
    if (::geteuid() != 0) return std::string("SKIP: needs root to set up the files");
    paths = Paths::under(fs);
    paths.recovery_dir = recovery.path();
    write_file(paths.blocklist, list);
    write_file(paths.imported, "x\n");
    for (const std::string& p : {paths.blocklist, paths.imported}) {
      if (::chown(p.c_str(), kNobody, kNobody) != 0) return std::string("SKIP: chown failed");
    }
    fill(fs + "/filler");
    ino_t ino = stat_of(paths.blocklist).ino;
    std::string dropped = drop_privileges();
    if (!dropped.empty()) return dropped;
    std::string r = "append: " + outcome(append_blocklist(paths, env, "b.com"));
    r += "\nimport: " + outcome(import_blocklist(paths, source));
    // A longer text that differs from the start: without the reservation its
    // first pages would be overwritten before the disk runs full.
    r += "\nlonger: " +
         outcome(replace_file(paths.blocklist, {"changed\n", list}, paths.recovery_dir));
    r += "\nintact: " + std::string(read_file_or_die(paths.blocklist) == list ? "yes" : "NO");
    // A shorter text needs no new space and fits.
    r += "\nremove: " + outcome(remove_domain(paths, "domain00000.example"));
    r += "\nremoved: " +
         std::string(read_file_or_die(paths.blocklist) == list.substr(20) ? "yes" : "NO");
    r += "\nsame file: " + std::string(stat_of(paths.blocklist).ino == ino ? "yes" : "NO");
    r += "\nleft: " + std::to_string(leftovers(fs)) + "\n";
    return r;
  });
  if (skipped(report)) {
    GTEST_SKIP() << report;
  }
  EXPECT_EQ(report, "append: " + kNoSpace + "\nimport: " + kNoSpace + "\nlonger: " + kNoSpace +
                        "\nintact: yes\nremove: ok\nremoved: yes\nsame file: yes\nleft: 0\n");
}

// ---------------------------------------------------------------------------
// Two panel processes changing the lists at once lose nothing.

TEST_F(FaultTest, ConcurrentAppendsLoseNoEntry) {
  constexpr int kEach = 500;
  auto appender = [&](char who) {
    return [&, who] {
      std::string failures;
      for (int i = 0; i < kEach; ++i) {
        std::string domain = std::string(1, who) + std::to_string(i) + ".example";
        auto r = append_blocklist(paths, env, domain);
        if (!r.ok()) failures += r.error() + "\n";
      }
      return failures;
    };
  };
  Child first = start_child(appender('a'));
  Child second = start_child(appender('b'));
  EXPECT_EQ(finish(first), "");
  EXPECT_EQ(finish(second), "");
  std::vector<std::string> entries = list_domains(paths).entries();
  std::set<std::string_view> distinct(entries.begin(), entries.end());
  EXPECT_EQ(entries.size(), 2u * kEach);
  EXPECT_EQ(distinct.size(), 2u * kEach);
  EXPECT_TRUE(distinct.contains("a499.example") && distinct.contains("b0.example"));
  EXPECT_EQ(leftovers(dir.path()), 0u);
}

// An import changes both files under one lock while another process appends
// to and removes from the blocklist file.
TEST_F(FaultTest, ConcurrentImportAndAppendLoseNoEntry) {
  constexpr int kEach = 200;
  Child importer = start_child([&] {
    std::string failures;
    for (int i = 0; i < kEach; ++i) {
      std::string own = dir / ("source" + std::to_string(i));
      write_file(own, "i" + std::to_string(i) + ".example\n");
      auto r = import_blocklist(paths, own);
      if (!r.ok() || *r != 1) failures += "import " + std::to_string(i) + "\n";
    }
    return failures;
  });
  Child appender = start_child([&] {
    std::string failures;
    for (int i = 0; i < kEach; ++i) {
      if (!append_blocklist(paths, env, "c" + std::to_string(i) + ".example").ok())
        failures += "append\n";
      if (!append_blocklist(paths, env, "gone.example").ok()) failures += "append\n";
      if (!remove_domain(paths, "gone.example").ok()) failures += "remove\n";
    }
    return failures;
  });
  EXPECT_EQ(finish(importer), "");
  EXPECT_EQ(finish(appender), "");
  EXPECT_EQ(list_domains(paths).entries().size(), 2u * kEach);
  EXPECT_EQ(list_imported(paths).entries().size(), size_t{kEach});
  EXPECT_EQ(list_custom(paths).entries.size(), size_t{kEach});
}

// Listings while two panels remove entries from a list rewritten in place
// (it has a second name) and the daemon stand-in appends: each listing must
// be a state the file really had. The removers take their own entries in
// order and the daemon adds in order, so a real state misses a first run of
// each remover's entries, holds a first run of the daemon's, and nothing else.
TEST_F(FaultTest, ListingsDuringRewritesInPlaceAreWhole) {
  constexpr int kBase = 30000, kEachRemoves = 300, kAdds = 150;
  std::string base;
  for (int i = 0; i < kBase; ++i) base += "s" + std::to_string(i) + ".example\n";
  write_file(paths.blocklist, base);
  ASSERT_EQ(::link(paths.blocklist.c_str(), (dir / "other-name").c_str()), 0);
  test::BlockerdProcess daemon(dir.path());
  const std::string stop = dir / "stop";

  // Why a listing is not a state of the file; empty when it is one.
  auto torn_because = [&](const std::vector<std::string>& entries) -> std::string {
    std::vector<char> base_seen(kBase, 0), added_seen(kAdds, 0);
    for (const std::string& e : entries) {
      const bool added = e.starts_with("d");
      const int limit = added ? kAdds : kBase;
      if (!(e.starts_with("s") || added) || !e.ends_with(".example") || e.size() < 10) {
        return "entry " + e;
      }
      const std::string digits = e.substr(1, e.size() - 9);
      if (digits.empty() || digits.size() > 5 ||
          digits.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(digits) >= limit) {
        return "entry " + e;
      }
      char& seen = (added ? added_seen : base_seen)[static_cast<size_t>(std::stoi(digits))];
      if (seen) return "twice " + e;
      seen = 1;
    }
    // Missing: a first run of [0, k) and of [k, 2k); added: a first run.
    auto first_run = [](const std::vector<char>& v, size_t from, size_t to, char value) {
      size_t i = from;
      while (i < to && v[i] == value) ++i;
      for (size_t j = i; j < to; ++j) {
        if (v[j] == value) return false;
      }
      return true;
    };
    if (!first_run(base_seen, 0, kEachRemoves, 0) ||
        !first_run(base_seen, kEachRemoves, 2 * kEachRemoves, 0)) {
      return "removals out of order";
    }
    for (size_t i = 2 * kEachRemoves; i < kBase; ++i) {
      if (!base_seen[i]) return "s" + std::to_string(i) + ".example missing";
    }
    if (!first_run(added_seen, 0, kAdds, 1)) return "additions out of order";
    return "";
  };

  auto remover = [&](int from) {
    return [&, from] {
      std::string failures;
      for (int i = from; i < from + kEachRemoves; ++i) {
        auto r = remove_domain(paths, "s" + std::to_string(i) + ".example");
        if (!r) failures += r.error() + "\n";
      }
      return failures;
    };
  };
  Child first = start_child(remover(0), 300);
  Child second = start_child(remover(kEachRemoves), 300);
  Child adder = start_child(
      [&] {
        std::string failures;
        for (int i = 0; i < kAdds; ++i) {
          auto r = send_ipc(paths, "add", "d" + std::to_string(i) + ".example");
          if (!r) failures += r.error() + "\n";
        }
        return failures;
      },
      300);
  Child lister = start_child(
      [&] {
        int listings = 0, torn = 0;
        std::string first_torn;
        while (!file_exists(stop)) {
          std::string why = torn_because(list_domains(paths).entries());
          ++listings;
          if (why.empty()) continue;
          if (torn++ == 0) first_torn = why;
        }
        return std::to_string(torn) + " of " + std::to_string(listings) + " listings torn" +
               (torn ? " (first: " + first_torn + ")" : "");
      },
      300);
  EXPECT_EQ(finish(first), "");
  EXPECT_EQ(finish(second), "");
  EXPECT_EQ(finish(adder), "");
  write_file(stop, "");
  std::string listed = finish(lister);
  std::printf("[ measured ] %s\n", listed.c_str());
  EXPECT_TRUE(listed.starts_with("0 of ")) << listed;
  EXPECT_EQ(torn_because(list_domains(paths).entries()), "");
  EXPECT_EQ(list_domains(paths).entries().size(), size_t{kBase - 2 * kEachRemoves + kAdds});
}

}  // namespace
}  // namespace ramparo
