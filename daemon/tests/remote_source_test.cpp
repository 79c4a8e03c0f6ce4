// The remote list as the daemon reads it: which copies the privileged part
// opens, which names the worker takes from a copy it is handed, when the
// timer's state turns the list off, and what the log and the status say.
#include "remote_source.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "remote_list.hpp"
#include "support.hpp"
#include "text.hpp"

namespace ramparo::daemon {
namespace {

const std::string kTimer = kFetchTimer;

// A root with the fetch's folder made as systemd makes it for a dynamic
// user: under var/lib/private, linked from var/lib.
struct Root {
  // The link's target is relative, so it leads to the private folder inside this temporary root
  // and not to the machine's own /var/lib.
  Root() {
    std::filesystem::create_directories(dir / "var/lib/private/ramparo-remote");
    ::chmod((dir / "var/lib/private").c_str(), 0700);
    std::filesystem::create_symlink("private/ramparo-remote", dir / "var/lib/ramparo-remote");
    paths = RemoteSourcePaths::under(dir.path());
  }
  // Enables the timer as systemctl does, by a link in timers.target.wants; units chooses between
  // the lasting /etc and the /run of this boot. The link's target is not made, as its presence is
  // what counts. A second call for the same units throws, because the link already exists.
  void enable(const std::string& units = "/etc/systemd/system") const {
    std::string wants = dir.path() + units + "/timers.target.wants";
    std::filesystem::create_directories(wants);
    std::filesystem::create_symlink("/lib/systemd/system/" + kTimer, wants + "/" + kTimer);
  }
  test::TempDir dir;
  RemoteSourcePaths paths;
};

// The names a ListNames holds, as the servers-file has them.
std::set<std::string> names_in(ListNames& names, const std::string& dir) {
  // A ListNames is read by having the real writer put it in a servers-file and parsing that. The
  // set hides order and repeats, so counts have to be checked apart from it.
  std::filesystem::create_directories(dir);
  const std::string servers_file = dir + "/servers.conf";
  auto written = write_servers_file(names, servers_file, "#end");
  EXPECT_TRUE(written) << written.error();
  std::set<std::string> out;
  for_each_line(test::read_file_or_die(servers_file), [&](std::string_view line) {
    // Also passes over the "#end" given as the last line.
    if (!line.starts_with("server=/")) return;
    line.remove_prefix(8);
    // The closing slash is left on, so each name is followed by one and the view is empty after
    // the last. Without that slash find would give npos, npos + 1 would wrap to 0 and the loop
    // would never advance.
    while (!line.empty()) {
      size_t slash = line.find('/');
      out.emplace(line.substr(0, slash));
      line.remove_prefix(slash + 1);
    }
  });
  return out;
}

// An empty reason means that the timer is on. A mask outweighs the rest: a timer both disabled and
// masked is reported as masked.
TEST(RemoteTimer, OnOnlyWhileEnabledAndNotMasked) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // path, target
    std::vector<std::pair<std::string, std::string>> files;  // path, text
    std::string reason;
  };
  const std::string wants = "/timers.target.wants/" + kTimer;
  // systemd takes a unit file as masked when it is a link to /dev/null or is empty, and both forms
  // appear here, in /etc and in /run. A unit file with text in it is an ordinary override. A link
  // for other.timer in the same folder does not enable this one.
  const Case cases[] = {
      {"nothing", {}, {}, kTimer + " is disabled"},
      {"enabled", {{"/etc/systemd/system" + wants, "/lib/systemd/system/" + kTimer}}, {}, ""},
      {"enabled until the next boot",
       {{"/run/systemd/system" + wants, "/lib/systemd/system/" + kTimer}},
       {},
       ""},
      {"enabled, masked",
       {{"/etc/systemd/system" + wants, "/lib/systemd/system/" + kTimer},
        {"/etc/systemd/system/" + kTimer, "/dev/null"}},
       {},
       kTimer + " is masked"},
      {"masked until the next boot",
       {{"/etc/systemd/system" + wants, "/lib/systemd/system/" + kTimer}},
       {{"/run/systemd/system/" + kTimer, ""}},
       kTimer + " is masked"},
      {"disabled, masked",
       {{"/etc/systemd/system/" + kTimer, "/dev/null"}},
       {},
       kTimer + " is masked"},
      // An administrator's own copy of the unit masks nothing.
      {"enabled, the unit overridden",
       {{"/etc/systemd/system" + wants, "/etc/systemd/system/" + kTimer}},
       {{"/etc/systemd/system/" + kTimer, "[Timer]\nOnCalendar=weekly\n"}},
       ""},
      {"another timer enabled",
       {{"/etc/systemd/system/timers.target.wants/other.timer", "/lib/systemd/system/other.timer"}},
       {},
       kTimer + " is disabled"},
  };
  for (const Case& c : cases) {
    // Links and files of a row go into a root of its own, so a mask from one row cannot reach the
    // next.
    test::TempDir root;
    for (const auto& [path, target] : c.links) {
      std::filesystem::create_directories(parent_dir(root.path() + path));
      std::filesystem::create_symlink(target, root.path() + path);
    }
    for (const auto& [path, text] : c.files) {
      std::filesystem::create_directories(parent_dir(root.path() + path));
      test::write_file(root.path() + path, text);
    }
    EXPECT_EQ(timer_off_reason(RemoteSourcePaths::under(root.path())), c.reason) << c.what;
  }
}

// open_remote_copy has three outcomes: a descriptor, an empty one when there is no copy, which is
// no error, and an error when something is there that must not be read.
TEST(RemoteCopy, OpenedOnlyAsARegularFileOfOneNameNeverThroughALink) {
  struct Case {
    const char* what;
    std::function<void(const Root&)> make;
    bool opened;
    std::string error;  // empty: no error
  };
  // The folder's own link has to be followed, since that is how systemd lays out a dynamic user's
  // state, while a link in the place of the copy is refused. The folder's owner could otherwise
  // point the copy at a file that just root may read, such as the 0600 one here, or give such a
  // file a second name by a hard link.
  const Case cases[] = {
      {"no folder (never fetched)",
       [](const Root& r) { std::filesystem::remove_all(r.dir / "var/lib"); }, false, ""},
      {"no copy", [](const Root&) {}, false, ""},
      {"a copy through the folder's link",
       [](const Root& r) { test::write_file(r.paths.kept, "# head\na.example\n"); }, true, ""},
      {"a symbolic link to a file root may read",
       [](const Root& r) {
         test::write_file(r.dir / "secret", "root.only.example\n");
         ::chmod((r.dir / "secret").c_str(), 0600);
         std::filesystem::create_symlink(r.dir / "secret", r.paths.kept);
       },
       false, "it is a symbolic link, not followed"},
      {"a hard link to another file",
       [](const Root& r) {
         test::write_file(r.dir / "other", "other.example\n");
         ASSERT_EQ(::link((r.dir / "other").c_str(), r.paths.kept.c_str()), 0);
       },
       false, "it has other hard links"},
      {"a FIFO (never waited on)",
       [](const Root& r) { ASSERT_EQ(::mkfifo(r.paths.kept.c_str(), 0644), 0); }, false,
       kNotRegular},
      {"a directory", [](const Root& r) { std::filesystem::create_directory(r.paths.kept); }, false,
       kNotRegular},
  };
  for (const Case& c : cases) {
    Root root;
    c.make(root);
    // Opening a FIFO for reading normally waits until someone opens it for writing, so the time
    // taken is part of what is checked.
    auto started = std::chrono::steady_clock::now();
    // The second argument is the inotify descriptor on which the copy's folder is watched; -1 asks
    // for no watch.
    auto opened = open_remote_copy(root.paths, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.what;
    if (c.error.empty()) {
      ASSERT_TRUE(opened) << c.what << ": " << opened.error();
      // Success alone does not mean that a copy is there; the descriptor itself tells, as it is
      // empty when there is none.
      EXPECT_EQ(bool(*opened), c.opened) << c.what;
    } else {
      ASSERT_FALSE(opened) << c.what;
      EXPECT_EQ(opened.error(), c.error) << c.what;
    }
  }
}

// The worker's side, handed what the privileged part opened.
struct Source {
  // The lambda plays the privileged part within this process. It captures this, so a Source must
  // stay where it was built and not be copied or moved.
  Source() : source(root.paths, [this] { return open_remote_copy(root.paths, -1); }) {}
  // Looks and reads without a commit, so the source does not take the result as its current state.
  RemoteSource::Taken read(ListNames& names) {
    auto look = source.look();
    return source.read_into(look, names);
  }
  // Has to stand before source: members are built in the order declared, and source takes
  // root.paths as it is built.
  Root root;
  RemoteSource source;
};

// A copy is parsed afresh and not taken on the word of the fetch that wrote it. Bad lines are left
// out and counted while the good ones beside them still apply.
TEST(RemoteCopy, ItsEntriesCheckedAgainAsTheFetchChecksThem) {
  const std::string copy = "its copy ";
  struct Case {
    const char* what;
    std::string text;
    std::set<std::string> names;
    // Skipped counts entries that give no usable name; withheld counts proper names that are never
    // taken from a remote list.
    uint64_t skipped, withheld;
  };
  const Case cases[] = {
      {"as the fetch keeps it",
       "# https://raw.githubusercontent.com/..., fetched 2026-12-01T10:00:00Z: 2 names\n"
       "a.example\nb.example\n",
       {"a.example", "b.example"},
       0,
       0},
      {"each name once, however written",
       "a.example\nA.Example.\n0.0.0.0 a.example\n\n   b.example  \r\n",
       {"a.example", "b.example"},
       0,
       0},
      {"in the engine's form",
       "0.0.0.0 bücher.example x.example\n::1 y.example\n",
       {"xn--bcher-kva.example", "x.example", "y.example"},
       0,
       0},
      // What a copy of a fetch gone wrong could hold: never taken.
      {"public suffixes and the list's own host",
       "com\nco.uk\ngithub.io\nraw.githubusercontent.com\ngithubusercontent.com\nok.example\n",
       {"ok.example"},
       0,
       5},
      {"the machine's own names, addresses, no names",
       "localhost\n0.0.0.0 0.0.0.0\n1.2.3.4 bank.example\n192.168.1.1\nnot a name!\na..b.example\n"
       "<html>\nok.example\n",
       {"ok.example"},
       6,
       1},  // a bare "localhost" is a name of one label: a public suffix
      {"bytes that are no text",
       std::string("\xff\xfe\x00\x01 x\n", 7) + "ok.example\n" + std::string(70000, 'a') + "\n",
       {"ok.example"},
       2,
       0},
  };
  for (const Case& c : cases) {
    Source s;
    // With the timer off the copy would not be applied, whatever it holds.
    s.root.enable();
    test::write_file(s.root.paths.kept, c.text);
    ListNames names;
    auto taken = s.read(names);
    EXPECT_TRUE(taken.record.applied) << c.what << ": " << taken.record.reason;
    // Compared with the size of a set, so this counts distinct names: the three spellings of
    // a.example count as one.
    EXPECT_EQ(taken.record.domain_count, c.names.size()) << c.what;
    EXPECT_EQ(taken.skipped, c.skipped) << c.what;
    EXPECT_EQ(taken.withheld, c.withheld) << c.what;
    EXPECT_EQ(names_in(names, s.root.dir / "engine"), c.names) << c.what;
  }
}

// In each row the list stays off as a whole: applied is false, the count is 0 and no name gets
// through, even when the copy holds good ones.
TEST(RemoteCopy, NotAppliedSaysWhy) {
  struct Case {
    const char* what;
    bool enabled;
    std::function<void(const Root&)> make;
    // The reason: `start`, then for a copy that is there, "its copy PATH"
    // and `end`.
    std::string start, end;
  };
  // A copy whose lines are all skipped or withheld ends like an empty one, so a sign-in page saved
  // in place of the list is reported and not taken for a list of nothing. In the last row truncate
  // stretches the file to one byte over the bound without writing the data, and the good a.example
  // at its start does not save it.
  const Case cases[] = {
      {"the timer disabled, a copy kept", false,
       [](const Root& r) { test::write_file(r.paths.kept, "a.example\n"); },
       kTimer + " is disabled", ""},
      {"no copy", true, [](const Root&) {}, "no copy of it is kept yet (", ""},
      {"a link", true,
       [](const Root& r) {
         test::write_file(r.dir / "names", "a.example\n");
         std::filesystem::create_symlink(r.dir / "names", r.paths.kept);
       },
       "", " is refused: it is a symbolic link, not followed"},
      {"empty", true, [](const Root& r) { test::write_file(r.paths.kept, ""); }, "",
       " names no domain"},
      {"a web page", true,
       [](const Root& r) {
         test::write_file(r.paths.kept, "<!DOCTYPE html>\n<html><body>Sign in</body></html>\n");
       },
       "", " names no domain"},
      {"only names never taken", true,
       [](const Root& r) { test::write_file(r.paths.kept, "com\nnet\nco.uk\n"); }, "",
       " names no domain"},
      {"larger than the bound", true,
       [](const Root& r) {
         test::write_file(r.paths.kept, "a.example\n");
         ASSERT_EQ(::truncate(r.paths.kept.c_str(), remote::kMaxKeptBytes + 1), 0);
       },
       "", " is larger than 128 MiB"},
  };
  for (const Case& c : cases) {
    Source s;
    if (c.enabled) s.root.enable();
    c.make(s.root);
    ListNames names;
    auto taken = s.read(names);
    EXPECT_FALSE(taken.record.applied) << c.what;
    EXPECT_EQ(taken.record.domain_count, 0u) << c.what;
    const std::string& reason = taken.record.reason;
    // Rows with an empty start have their whole reason compared, path included; the others are
    // checked by how the reason begins.
    if (c.start.empty()) {
      EXPECT_EQ(reason, "its copy " + s.root.paths.kept + c.end) << c.what;
    } else {
      EXPECT_TRUE(reason.starts_with(c.start)) << c.what << ": " << reason;
    }
    // A reason alone would not do: names handed over before the refusal would still be blocked.
    EXPECT_TRUE(names_in(names, s.root.dir / "engine").empty()) << c.what;
  }
}

// What the log and the status say as the list comes and goes, and which
// adds it already covers.
TEST(RemoteCopy, CommittedStateSaidOnceAndCountedForAdds) {
  Source s;
  // One full round as a rebuild makes it: look, read, commit. It returns the line for the log,
  // empty when there is nothing new to say. The names are thrown away here, because what is
  // checked is the state that the source keeps.
  auto commit = [&](bool* applied = nullptr) {
    ListNames names;
    auto look = s.source.look();
    auto taken = s.source.read_into(look, names);
    if (applied) *applied = taken.record.applied;
    return s.source.commit(std::move(taken));
  };
  // Before the first commit there is no record at all, which differs from a record saying that the
  // list is not applied.
  EXPECT_FALSE(s.source.record());
  const std::string off = "error: the remote hosts list is not applied: ";
  EXPECT_EQ(commit(), off + kTimer + " is disabled");
  EXPECT_EQ(s.source.record()->reason, kTimer + " is disabled");
  // The reason is the same as the one just committed, so it is not logged again.
  EXPECT_EQ(commit(), "") << "said once";
  EXPECT_EQ(s.source.loaded_text(), "");

  s.root.enable();
  // The timer is on now but there is no copy, and a changed reason is said even though the list
  // was off before.
  EXPECT_TRUE(commit().starts_with(off + "no copy of it is kept yet")) << "another reason";
  test::write_file(s.root.paths.kept, "# head\na.example\nb.example\ncom\n");
  // as_built compares a fresh look with the last commit, which tells whether a rebuild is needed.
  // The last commit had no copy, so this one differs.
  auto look = s.source.look();
  EXPECT_FALSE(s.source.as_built(look)) << "a copy came";
  bool applied = false;
  // Coming into use is no error, so commit stays silent; the counts are given by loaded_text.
  EXPECT_EQ(commit(&applied), "");
  EXPECT_TRUE(applied);
  EXPECT_TRUE(s.source.as_built(s.source.look())) << "the same copy again";
  // Of the three names in the copy, a.example and b.example count and com is withheld.
  EXPECT_EQ(s.source.loaded_text(),
            " (2 from the remote hosts list, 1 of its names withheld: public suffixes, the "
            "list's own host)");
  auto record = s.source.record();
  EXPECT_TRUE(record->applied);
  EXPECT_EQ(record->domain_count, 2u);
  EXPECT_TRUE(s.source.enforces("a.example"));
  EXPECT_FALSE(s.source.enforces("c.example"));
  // com stands in the copy, but it was withheld, so an add of it must not be taken as already
  // covered.
  EXPECT_FALSE(s.source.enforces("com"));

  // Replaced as the fetch replaces it: another file renamed into place.
  test::write_file(s.root.dir / "next", "c.example\n");
  // The rename puts another file under the same name, and that has to be noticed as a new copy.
  std::filesystem::rename(s.root.dir / "next", s.root.paths.kept);
  EXPECT_FALSE(s.source.as_built(s.source.look()));
  EXPECT_EQ(commit(), "");
  EXPECT_TRUE(s.source.enforces("c.example"));
  // The new copy replaces the old names and is not merged with them.
  EXPECT_FALSE(s.source.enforces("a.example"));

  // The copy stays in place; taking away the timer's link is enough to turn the list off.
  std::filesystem::remove(s.root.dir / "etc/systemd/system/timers.target.wants/" + kTimer);
  EXPECT_FALSE(s.source.as_built(s.source.look()));
  // The same words as at the very first commit, yet they are logged again because the list was
  // applied in between.
  EXPECT_EQ(commit(), off + kTimer + " is disabled") << "turned off: said again";
  EXPECT_FALSE(s.source.enforces("c.example"));
  EXPECT_EQ(s.source.record()->domain_count, 0u);
}

// The events that concern the list: the copy renamed into place (in the
// folder the privileged part watches), the timer enabled and disabled.
TEST(RemoteWatch, SeesTheCopyReplacedAndTheTimerChanged) {
  Root root;
  // The units folder exists but timers.target.wants does not, so at first there is no folder of
  // links to watch.
  std::filesystem::create_directories(root.dir / "etc/systemd/system");
  // The source's own opener gives nothing, as this test opens the copy by calling open_remote_copy
  // itself.
  RemoteSource source(root.paths, [] { return Fd(); });
  // Non-blocking, since take_events is also called with nothing queued and must then return
  // instead of waiting.
  Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watch);
  source.watch_timer(watch.get());
  // No copy exists yet, but the call succeeds and sets the watch on the folder, which is how the
  // first copy can be seen.
  ASSERT_TRUE(open_remote_copy(root.paths, watch.get()));
  EXPECT_FALSE(source.take_events(watch.get())) << "nothing yet";

  // The fetch's own temporary file and its validators are not the copy.
  test::write_file(root.paths.state_dir + "/.hosts.txt.Ab12Cd", "a.example\n");
  test::write_file(root.paths.state_dir + "/validators.json", "{}\n");
  // Events for other names are read off the queue and answered with false, so they do not count
  // toward the next check.
  EXPECT_FALSE(source.take_events(watch.get()));
  // The watch has to report a name moved in, as the copy is never written under its own name.
  std::filesystem::rename(root.paths.state_dir + "/.hosts.txt.Ab12Cd", root.paths.kept);
  EXPECT_TRUE(source.take_events(watch.get())) << "the copy renamed into place";

  // The first timer enabled makes the folder of links; the watch follows.
  root.enable();
  EXPECT_TRUE(source.take_events(watch.get())) << "timers.target.wants made";
  std::filesystem::remove(root.dir / "etc/systemd/system/timers.target.wants/" + kTimer);
  // This can be seen just because the watch was extended to timers.target.wants when that folder
  // appeared.
  EXPECT_TRUE(source.take_events(watch.get())) << "the timer disabled";
  std::filesystem::create_symlink("/lib/systemd/system/other.timer",
                                  root.dir / "etc/systemd/system/timers.target.wants/other.timer");
  EXPECT_FALSE(source.take_events(watch.get())) << "another timer";

  // The fetch's folder removed and made again (a purge, a new install).
  std::filesystem::remove_all(root.dir / "var/lib/private/ramparo-remote");
  // Removes the link itself; the folder it led to went in the line before.
  std::filesystem::remove(root.paths.state_dir);
  EXPECT_TRUE(source.take_events(watch.get()));
  std::filesystem::create_directories(root.dir / "var/lib/private/ramparo-remote");
  std::filesystem::create_symlink("private/ramparo-remote", root.paths.state_dir);
  EXPECT_TRUE(source.take_events(watch.get())) << "the folder's link made again";
  // An inotify watch belongs to the folder it was set on, not to the path, so the old one ended
  // with the old folder. Opening the copy again sets a watch on the new one; without this call the
  // rename below would go unseen.
  ASSERT_TRUE(open_remote_copy(root.paths, watch.get()));
  test::write_file(root.dir / "next", "b.example\n");
  std::filesystem::rename(root.dir / "next", root.paths.kept);
  EXPECT_TRUE(source.take_events(watch.get())) << "the new folder is watched";
}

}  // namespace
}  // namespace ramparo::daemon
