// The rule by which the daemon opens the lists members may change, the
// bounded reading of a list, the status written under a name nobody can
// foresee, and the record of what was placed. Run as root (as the daemon's
// privileged part is): the files of "another user" belong to nobody.
#include "contract.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon_link.hpp"
#include "entry_stream.hpp"
#include "names.hpp"
#include "placed_record.hpp"
#include "support.hpp"

namespace ramparo::daemon {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// Every way a list path can be laid out, and whether the daemon opens it.
TEST(OpenList, FollowsNoLinkButRootsAndTakesOnlyAMembersRegularFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  struct Case {
    const char* name;
    void (*lay_out)(const test::TempDir& dir);
    const char* refusal;  // empty: opened
  };
  const Case cases[] = {
      {"a plain file", [](const test::TempDir& d) { test::write_file(d / "list", "a.example\n"); },
       ""},
      {"root's link to a file",
       [](const test::TempDir& d) {
         test::write_file(d / "real", "a.example\n");
         ASSERT_EQ(::symlink((d / "real").c_str(), (d / "list").c_str()), 0);
       },
       ""},
      {"another user's link",
       [](const test::TempDir& d) {
         test::write_file(d / "real", "a.example\n");
         ASSERT_EQ(::symlink((d / "real").c_str(), (d / "list").c_str()), 0);
         ASSERT_EQ(::lchown((d / "list").c_str(), kNobody, kNoGroup), 0);
       },
       kForeignLink},
      {"root's link to another user's link",
       [](const test::TempDir& d) {
         test::write_file(d / "real", "a.example\n");
         ASSERT_EQ(::symlink((d / "real").c_str(), (d / "middle").c_str()), 0);
         ASSERT_EQ(::lchown((d / "middle").c_str(), kNobody, kNoGroup), 0);
         ASSERT_EQ(::symlink((d / "middle").c_str(), (d / "list").c_str()), 0);
       },
       kForeignLink},
      {"a FIFO", [](const test::TempDir& d) { ASSERT_EQ(::mkfifo((d / "list").c_str(), 0666), 0); },
       kNotRegular},
      {"root's link to a device",
       [](const test::TempDir& d) { ASSERT_EQ(::symlink("/dev/zero", (d / "list").c_str()), 0); },
       kNotRegular},
      {"a directory",
       [](const test::TempDir& d) { ASSERT_EQ(::mkdir((d / "list").c_str(), 0755), 0); },
       "Is a directory"},
      {"a file with a second hard link",
       [](const test::TempDir& d) {
         test::write_file(d / "list", "a.example\n");
         ASSERT_EQ(::link((d / "list").c_str(), (d / "other").c_str()), 0);
       },
       kOtherHardLinks},
      {"a file of a user outside the group",
       [](const test::TempDir& d) {
         test::write_file(d / "list", "a.example\n");
         ASSERT_EQ(::chown((d / "list").c_str(), kNobody, kNoGroup), 0);
       },
       kNotAMembersFile},
  };
  // A group nobody is in (root's own, as the group of the panel's users).
  const ListRule owners{0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (ListAccess access : {ListAccess::Read, ListAccess::Append}) {
      test::TempDir dir;
      c.lay_out(dir);
      auto opened = open_list(dir / "list", access, owners);
      if (*c.refusal == '\0') {
        EXPECT_TRUE(opened) << opened.error();
      } else {
        ASSERT_FALSE(opened);
        EXPECT_NE(opened.error().find(c.refusal), std::string::npos) << opened.error();
      }
    }
  }
  // Without a group the directory is everybody's, and so is the list.
  test::TempDir dir;
  test::write_file(dir / "list", "a.example\n");
  ASSERT_EQ(::chown((dir / "list").c_str(), kNobody, kNoGroup), 0);
  EXPECT_TRUE(open_list(dir / "list", ListAccess::Read, ListRule{}));
}

// An add never creates through a link, and makes a missing list as the
// lists' directory wants it.
TEST(AppendEntry, MakesAMissingListForTheGroupAndNothingThroughALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  test::TempDir dir;
  const ListRule owners{kNoGroup};
  auto added = append_entry(dir / "list", "a.example", entry_naming("a.example"), owners);
  ASSERT_TRUE(added) << added.error();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "list").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  EXPECT_EQ(st.st_gid, kNoGroup);
  EXPECT_EQ(test::read_file_or_die(dir / "list"), "a.example\n");

  // Another user's dangling link: nothing is made at its end.
  ASSERT_EQ(::unlink((dir / "list").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "made-through-a-link").c_str(), (dir / "list").c_str()), 0);
  ASSERT_EQ(::lchown((dir / "list").c_str(), kNobody, kNoGroup), 0);
  EXPECT_FALSE(append_entry(dir / "list", "b.example", entry_naming("b.example"), owners));
  EXPECT_FALSE(test::file_exists(dir / "made-through-a-link"));
}

// One rule for "already listed": the names a rebuild reads.
TEST(AppendEntry, TakesANameListedInAnyFormAsListed) {
  struct Case {
    std::string list;
    bool appended;
  };
  const Case cases[] = {
      {"a.example\n", false},
      {"A.Example\n", false},
      {"a.example.\n", false},
      {"0.0.0.0 a.example\n", false},
      {"127.0.0.1 other.example A.EXAMPLE # a comment\n", false},
      {"#a.example\n", true},
      {"sub.a.example\n", true},
      {"0.0.0.0 a.example.org\n", true},
      {"||a.example^\n", true},  // a line the rebuild skips blocks nothing
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    test::write_file(dir / "list", c.list);
    auto added = append_entry(dir / "list", "a.example", entry_naming("a.example"), {});
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(*added, c.appended) << c.list;
  }
}

// A line longer than any entry is dropped as it is read, never collected.
TEST(ListRead, DropsOverlongLinesUncollected) {
  test::TempDir dir;
  std::string list = "before.example\n" + std::string(5 * kMaxListLine, 'x') + "\nafter.example\n" +
                     std::string(kMaxListLine + 1, 'y');
  test::write_file(dir / "list", list);
  Fd fd(::open((dir / "list").c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<std::string> entries;
  auto read = for_each_entry_in(fd.get(), [&](std::string_view e) { entries.emplace_back(e); });
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(entries, (std::vector<std::string>{"before.example", "after.example"}));
  EXPECT_EQ(read->overlong, 2u);
  EXPECT_EQ(read->last_byte, 'y');
}

// The status goes under a name nobody can foresee: what sits at the old
// fixed temporary name is never written, and the status stays the daemon's.
TEST(Status, WrittenUnderANameNobodyForesees) {
  test::TempDir dir;
  test::write_file(dir / "blocklist.txt", "a.example\n");
  ASSERT_EQ(::link((dir / "blocklist.txt").c_str(), (dir / "status.json.tmp").c_str()), 0);
  StatusRecord record;
  record.active = true;
  record.domain_count = 7;
  ASSERT_TRUE(write_status(dir / "status.json", record));
  EXPECT_EQ(test::read_file_or_die(dir / "blocklist.txt"), "a.example\n");
  std::string status = test::read_file_or_die(dir / "status.json");
  EXPECT_EQ(status.find("{\"active\":true,\"domainCount\":7,"), 0u) << status;
  EXPECT_NE(status.find("\"pending\":false}"), std::string::npos) << status;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "status.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Nothing of the write is left beside it.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 3u);
}

// What the status says of the remote list is the daemon's own: the panel's
// reader takes the record's three fields as before, not the list's count.
TEST(Status, SaysWhetherTheRemoteListIsAppliedBesideWhatThePanelReads) {
  test::TempDir dir;
  const RemoteListRecord lists[] = {{true, 90000, ""}, {false, 0, "its \"copy\" names no domain"}};
  const char* expected[] = {R"("remoteList":{"applied":true,"domainCount":90000}})",
                            R"("remoteList":{"applied":false,"domainCount":0,)"
                            R"("reason":"its \"copy\" names no domain"}})"};
  for (size_t i = 0; i < std::size(lists); ++i) {
    StatusRecord record;
    record.active = true;
    record.domain_count = 91000;
    record.remote_list = lists[i];
    ASSERT_TRUE(write_status(dir / "status.json", record));
    std::string status = test::read_file_or_die(dir / "status.json");
    EXPECT_NE(status.find(expected[i]), std::string::npos) << status;
    auto read = parse_status(status);
    ASSERT_TRUE(read) << read.error() << ": " << status;
    EXPECT_TRUE(read->active);
    EXPECT_EQ(read->domain_count, 91000u);
  }
}

// The undo removes what the record names, only while it is as placed, and
// the folders made for it only once empty.
TEST(PlacedRecord, UndoesOnlyWhatWasMadeAndIsUnchanged) {
  test::TempDir dir;
  PlacedRecord record(dir / "placed");
  std::string made_dir = dir / "made";
  ASSERT_TRUE(record.will_make_dir(made_dir));
  ASSERT_EQ(::mkdir(made_dir.c_str(), 0755), 0);
  ASSERT_TRUE(record.will_make_dir(made_dir + "/deeper"));
  ASSERT_EQ(::mkdir((made_dir + "/deeper").c_str(), 0755), 0);
  ASSERT_TRUE(record.will_write(made_dir + "/deeper/ours", "ours\n"));
  test::write_file(made_dir + "/deeper/ours", "ours\n");
  ASSERT_TRUE(record.will_write(dir / "changed", "ours\n"));
  test::write_file(dir / "changed", "the admin's now\n");
  test::write_file(dir / "theirs", "ours\n");  // the same text, never recorded
  ASSERT_TRUE(record.will_write(dir / "kept-dir-file", "ours\n"));

  auto removed = record.undo();
  EXPECT_EQ(removed, std::vector<std::string>{made_dir + "/deeper/ours"});
  EXPECT_FALSE(test::file_exists(made_dir));
  EXPECT_TRUE(test::file_exists(dir / "changed"));
  EXPECT_TRUE(test::file_exists(dir / "theirs"));
  EXPECT_FALSE(test::file_exists(dir / "placed"));

  // A folder made, in which someone else put a file since, stays.
  PlacedRecord again(dir / "placed");
  ASSERT_TRUE(again.will_make_dir(dir / "shared"));
  ASSERT_EQ(::mkdir((dir / "shared").c_str(), 0755), 0);
  test::write_file(dir / "shared/someone-elses", "x");
  again.undo();
  EXPECT_TRUE(test::file_exists(dir / "shared/someone-elses"));
}

}  // namespace
}  // namespace ramparo::daemon
