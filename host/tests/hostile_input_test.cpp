// What the machine or the user hands the host must not freeze it, crash it
// or change what it reads: FIFOs and devices where files are read, NUL
// bytes inside names, paths and JSON texts, lines longer than 4 GiB, and
// allocations that fail. Every call that could hang runs in a child guarded
// by an alarm, so that a hang fails the test instead of stalling it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "blocklist_files.hpp"
#include "commands.hpp"
#include "daemon_link.hpp"
#include "files.hpp"
#include "list_recovery.hpp"
#include "support.hpp"
#include "text.hpp"

namespace ramparo {
namespace {

using test::read_file_or_die;
using test::TempDir;
using test::write_file;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSpaceLimitWorks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSpaceLimitWorks = false;
#else
constexpr bool kAddressSpaceLimitWorks = true;
#endif
#else
constexpr bool kAddressSpaceLimitWorks = true;
#endif

// Runs `body` in a forked child that an alarm ends after `seconds`; its text,
// or "(killed by signal N)" when it did not finish by itself.
std::string in_child(const std::function<std::string()>& body, unsigned seconds = 20) {
  return test::in_child(body, seconds);
}

std::string answer_text(const CommandOutcome& outcome) {
  return outcome.ok() ? outcome->text : "error: " + outcome.error();
}

CommandOutcome call(const Context& ctx, const std::string& name, std::string_view args = "{}") {
  return answer_call(ctx, CommandRequest::from_json(name, args));
}

// ---------------------------------------------------------------------------
// Files that are not regular files: opened without blocking, refused, and
// never read until an end that doesn't come.

struct NotAFileCase {
  const char* name;
  const char* command;
  const char* args;
  // Which file of the command the FIFO stands in for ("" for none).
  const char* fifo_at;
  std::string expected;
};

void PrintTo(const NotAFileCase& c, std::ostream* os) { *os << c.name; }

class NotAFile : public ::testing::TestWithParam<NotAFileCase> {};

TEST_P(NotAFile, IsRefusedWithoutWaiting) {
  const NotAFileCase& c = GetParam();
  TempDir dir;
  Context ctx{Paths::under(dir.path()), Environment{dir.path(), dir.path()}, {}};
  ::mkdir((dir / "Desktop").c_str(), 0755);
  write_file(ctx.paths.blocklist, "a.com\n");
  write_file(ctx.paths.imported, "a.com\n");
  std::string fifo = std::string(c.fifo_at).empty() ? "" : dir / c.fifo_at;
  if (!fifo.empty()) {
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
  }
  std::string args = c.args;
  if (auto at = args.find("FIFO"); at != std::string::npos)
    args.replace(at, 4, dir / "source.fifo");
  if (args.find("source.fifo") != std::string::npos) {
    ASSERT_EQ(::mkfifo((dir / "source.fifo").c_str(), 0644), 0);
  }
  EXPECT_EQ(in_child([&] { return answer_text(call(ctx, c.command, args)); }), c.expected);
  // The lists are as they were.
  if (std::string(c.fifo_at) != "blocklist.txt") {
    EXPECT_EQ(read_file_or_die(ctx.paths.blocklist), "a.com\n");
  }
}

const std::string kNotRegularError = std::string("error: ") + kNotRegular;

INSTANTIATE_TEST_SUITE_P(
    Table, NotAFile,
    ::testing::Values(
        NotAFileCase{"status_fifo", "read_status", "{}", "status.json", kNotRegularError},
        NotAFileCase{"log_fifo", "get_log", R"({"lines":40})", "ramparo_output.log", "[]"},
        NotAFileCase{"blocklist_fifo_listed", "list_domains", "{}", "blocklist.txt", "[]"},
        NotAFileCase{"blocklist_fifo_custom", "list_custom", "{}", "blocklist.txt", "[]"},
        NotAFileCase{"imported_fifo_listed", "list_imported", "{}", "imported.txt", "[]"},
        NotAFileCase{"blocklist_fifo_removed_from", "remove_domain", R"({"domain":"a.com"})",
                     "blocklist.txt", kNotRegularError},
        NotAFileCase{"blocklist_fifo_appended_to", "append_blocklist", R"({"domain":"b.com"})",
                     "blocklist.txt", kNotRegularError},
        NotAFileCase{"import_source_fifo", "import_blocklist", R"({"path":"FIFO"})", "",
                     kNotRegularError},
        NotAFileCase{"import_source_device", "import_blocklist", R"({"path":"/dev/zero"})", "",
                     kNotRegularError},
        NotAFileCase{"import_source_directory", "import_blocklist", R"({"path":"/"})", "",
                     "error: Is a directory (os error 21)"},
        NotAFileCase{"export_onto_fifo", "export_blocklist", "{}", "Desktop/ramparo-blocklist.txt",
                     "error: No such device or address (os error 6)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// NUL bytes: a name or a path is not cut at them.

TEST(NulBytes, AreRefusedWhereTheyWouldCutAPathOrAMessage) {
  TempDir dir;
  Context ctx{Paths::under(dir.path()), Environment{dir.path(), dir.path()}, {}};
  write_file(dir / "a.txt", "x.com\n");
  const std::string nul_path = "{\"path\":\"" + dir.path() + "/a.txt\\u0000/does/not/exist\"}";
  struct {
    std::string name;
    std::string args;
    std::string expected;
  } cases[] = {
      {std::string("read_status\0x", 13), "{}",
       std::string("error: Command read_status\0x not found", 38)},
      {std::string("list_domains\0", 13), "{}",
       std::string("error: Command list_domains\0 not found", 38)},
      {"import_blocklist", nul_path,
       "error: invalid args `path` for command `import_blocklist`: invalid value: string \"" +
           dir.path() + "/a.txt\\u0000/does/not/exist\", expected a string without NUL characters"},
      {"send_ipc", R"({"cmd":"add\u0000x"})",
       "error: invalid args `cmd` for command `send_ipc`: invalid value: string \"add\\u0000x\", "
       "expected a string without NUL characters"},
      {"send_ipc", R"({"cmd":"add","domain":"a\u0000.com"})",
       "error: invalid args `domain` for command `send_ipc`: invalid value: string "
       "\"a\\u0000.com\", expected a string without NUL characters"},
      // Not a path: the entry is compared as it is and not found.
      {"remove_domain", R"({"domain":"x.com\u0000"})", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_text(call(ctx, c.name, c.args)), c.expected) << c.args;
  }
  EXPECT_FALSE(test::file_exists(ctx.paths.imported));
  // A long value is quoted by an excerpt.
  const std::string long_path = "{\"path\":\"" + std::string(1000, 'p') + "\\u0000\"}";
  std::string error = call(ctx, "import_blocklist", long_path).error();
  EXPECT_LT(error.size(), 300u) << error;
  EXPECT_NE(error.find(std::string(64, 'p') + "\u2026\""), std::string::npos) << error;
}

// ---------------------------------------------------------------------------
// JSON texts: bytes after the value (a NUL included) are trailing characters,
// and a huge number is quoted by an excerpt.

TEST(JsonTexts, BytesAfterANulAreTrailingCharacters) {
  const std::string good = R"({"active":true,"domainCount":1,"lastUpdated":"t"})";
  const std::string nul(1, '\0');
  EXPECT_EQ(parse_status(good + nul + " not json {{{").error(),
            "trailing characters at line 1 column 50");
  EXPECT_EQ(parse_status(good + "\n" + nul).error(), "trailing characters at line 2 column 1");
  EXPECT_FALSE(parse_status(nul + good).ok());
  EXPECT_FALSE(parse_status(R"({"active":true,)" + nul).ok());
  EXPECT_EQ(interpret_reply(R"({"ok":true})" + nul + " garbage").error(),
            "Bad response: trailing characters at line 1 column 12");
  EXPECT_EQ(interpret_reply(R"({"ok":true})" + nul).error(),
            "Bad response: trailing characters at line 1 column 12");
  // Through the file, as the panel reads it.
  TempDir dir;
  Context ctx{Paths::under(dir.path()), Environment{}, {}};
  write_file(ctx.paths.status_file, good + nul + " not json {{{");
  EXPECT_EQ(answer_text(call(ctx, "read_status")),
            "error: trailing characters at line 1 column 50");
}

TEST(JsonTexts, HugeNumbersAreQuotedByAnExcerpt) {
  const std::string digits(1000000, '7');  // beyond floating point
  const std::string many(300, '7');        // within it
  struct {
    std::string count;
    std::string expected_start;
  } cases[] = {
      {digits, "number out of range at line 1 column "},
      {"-" + digits, "number out of range at line 1 column "},
      {digits + "e5", "number out of range at line 1 column "},
      {many, "invalid value: integer `" + std::string(64, '7') +
                 "\u2026`, expected an integer "
                 "that fits 64 bits at line 1"},
      {"-" + many, "invalid value: integer `-" + std::string(63, '7') + "\u2026`"},
      {"1." + digits, "invalid type: floating point `1." + std::string(62, '7') + "\u2026`"},
  };
  for (const auto& c : cases) {
    std::string text = R"({"active":true,"domainCount":)" + c.count + R"(,"lastUpdated":"t"})";
    std::string error = parse_status(text).error();
    EXPECT_LT(error.size(), 300u) << error.substr(0, 300);
    EXPECT_EQ(error.substr(0, c.expected_start.size()), c.expected_start) << error.substr(0, 300);
  }
}

// ---------------------------------------------------------------------------
// Lengths beyond 32 bits: a line of 4 GiB and more is one line, trimmed as a
// whole (a sparse file, so it takes no disk space and hardly any memory).

TEST(LongLines, AreTrimmedAndSplitWith64BitLengths) {
  TempDir dir;
  const std::string path = dir / "huge.txt";
  constexpr std::string_view kHead = " evil.com ";
  const uint64_t size = (uint64_t{1} << 32) + 10 + 1;  // the head, 4 GiB of NUL, an LF
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  bool held = ::pwrite(fd, kHead.data(), kHead.size(), 0) == static_cast<ssize_t>(kHead.size()) &&
              ::pwrite(fd, "\n", 1, static_cast<off_t>(size - 1)) == 1;
  if (!held) {
    ::close(fd);
    GTEST_SKIP() << "the file system can't hold a sparse file of 4 GiB: " << std::strerror(errno);
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_NORESERVE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) GTEST_SKIP() << "cannot map 4 GiB: " << std::strerror(errno);
  std::string_view text(static_cast<const char*>(map), size);
  std::string_view line = text.substr(0, size - 1);

  // The trim reaches the end of the line, not a length cut to 32 bits (it
  // reads only the ends; the entry rule reads the whole line once).
  std::string_view trimmed = trim_white_space(line);
  EXPECT_EQ(trimmed.size(), size - 2);
  EXPECT_EQ(trimmed.substr(0, 9), "evil.com ");
  std::vector<std::string_view> entries;
  for_each_entry(text, [&](std::string_view e) { entries.push_back(e); });
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].size(), size - 2);
  EXPECT_NE(entries[0], "evil.com");
  ::munmap(map, size);
  // The pages read from the holes are let go at once.
  if (int again = ::open(path.c_str(), O_RDONLY); again >= 0) {
    ::posix_fadvise(again, 0, 0, POSIX_FADV_DONTNEED);
    ::close(again);
  }
}

// ---------------------------------------------------------------------------
// Running out of memory answers the command with an error text; the process
// goes on.

TEST(OutOfMemory, AnswersTheCommandWithAnError) {
  if (!kAddressSpaceLimitWorks) GTEST_SKIP() << "AddressSanitizer reserves the address space";
  TempDir dir;
  Context ctx{Paths::under(dir.path()), Environment{dir.path(), dir.path()}, {}};
  // A regular source of 3 GiB (sparse), read whole by the import.
  const std::string source = dir / "big-source.txt";
  int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  if (::ftruncate(fd, off_t{3} << 30) != 0) {
    ::close(fd);
    GTEST_SKIP() << "the file system can't hold a sparse file of 3 GiB";
  }
  ::close(fd);
  write_file(ctx.paths.blocklist, "a.com\n");
  std::string report = in_child(
      [&] {
        rlimit limit{size_t{1} << 30, size_t{1} << 30};  // 1 GiB of address space
        if (::setrlimit(RLIMIT_AS, &limit) != 0) return std::string("setrlimit failed");
        std::string r = answer_text(call(ctx, "import_blocklist", "{\"path\":\"" + source + "\"}"));
        // And the next command works.
        r += "\n" + answer_text(call(ctx, "list_domains"));
        return r;
      },
      120);
  EXPECT_EQ(report, "error: Cannot allocate memory (os error 12)\n[\"a.com\"]");
}

// ---------------------------------------------------------------------------
// Whatever stands under the name of a list's recovery copy (a rewrite in
// place saves the list's old bytes there first) is looked at by its fixed
// header only: a huge file is neither read nor kept, and what is no regular
// file is left alone without blocking rewrites in place.

TEST(RecoveryCopyName, HoldingSomethingElseNeitherStallsNorBlocks) {
  struct {
    const char* label;
    std::function<bool(const std::string& name, const std::string& elsewhere)> make;
    bool dropped;  // gone afterwards; else left as it was
  } cases[] = {
      {"a sparse file of 4 GiB",
       [](const std::string& name, const std::string&) {
         int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         bool made = fd >= 0 && ::ftruncate(fd, off_t{4} << 30) == 0;
         ::close(fd);
         return made;
       },
       true},
      {"a file that is no copy",
       [](const std::string& name, const std::string&) {
         write_file(name, "not a copy\n");
         return true;
       },
       true},
      {"a copy cut short",
       [](const std::string& name, const std::string&) {
         write_file(name, "ramparo-recovery 1\n1 2 1000\n/x/blocklist.txt\nshort");
         return true;
       },
       true},
      {"a directory",
       [](const std::string& name, const std::string&) {
         return ::mkdir(name.c_str(), 0700) == 0 && ::mkdir((name + "/inside").c_str(), 0700) == 0;
       },
       false},
      {"a link to another file",
       [](const std::string& name, const std::string& elsewhere) {
         return ::symlink(elsewhere.c_str(), name.c_str()) == 0;
       },
       false},
      {"a FIFO",
       [](const std::string& name, const std::string&) {
         return ::mkfifo(name.c_str(), 0600) == 0;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    Context ctx{Paths::under(dir.path()), Environment{dir.path(), dir.path()}, {}};
    write_file(ctx.paths.blocklist, "a.com\nb.com\n");
    // A second name keeps the rewrites in place.
    ASSERT_EQ(::link(ctx.paths.blocklist.c_str(), (dir / "other-name").c_str()), 0);
    ASSERT_EQ(::mkdir(ctx.paths.recovery_dir.c_str(), 0700), 0);
    const std::string name = recovery_copy_name(ctx.paths.recovery_dir, ctx.paths.blocklist);
    const std::string elsewhere = dir / "elsewhere";
    write_file(elsewhere, "untouched\n");
    if (!c.make(name, elsewhere)) GTEST_SKIP() << "cannot make it: " << std::strerror(errno);
    struct stat before {};
    ASSERT_EQ(::lstat(name.c_str(), &before), 0);
    std::string report = in_child([&] {
      if (kAddressSpaceLimitWorks) {
        rlimit limit{size_t{1} << 30, size_t{1} << 30};  // less than the huge file
        if (::setrlimit(RLIMIT_AS, &limit) != 0) return std::string("setrlimit failed");
      }
      std::string r = answer_text(call(ctx, "list_domains"));
      r += "\n" + answer_text(call(ctx, "remove_domain", R"({"domain":"a.com"})"));
      r += "\n" + answer_text(call(ctx, "list_domains"));
      return r;
    });
    EXPECT_EQ(report, "[\"a.com\",\"b.com\"]\nnull\n[\"b.com\"]");
    EXPECT_EQ(read_file_or_die(dir / "other-name"), "b.com\n");
    struct stat after {};
    const bool there = ::lstat(name.c_str(), &after) == 0;
    EXPECT_EQ(there, !c.dropped);
    if (there) {
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
    EXPECT_EQ(read_file_or_die(elsewhere), "untouched\n");
    EXPECT_EQ(test::recovery_copies(ctx.paths.recovery_dir), c.dropped ? 0u : 1u);
  }
}

}  // namespace
}  // namespace ramparo
