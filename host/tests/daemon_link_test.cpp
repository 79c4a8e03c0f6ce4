// The daemon link: status file, control socket (against the real daemon
// substitute) and log tail.
#include "daemon_link.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "answers.hpp"
#include "blockerd_process.hpp"
#include "commands.hpp"
#include "files.hpp"
#include "support.hpp"
#include "text.hpp"

namespace ramparo {
namespace {

// The log's newest lines, read from a log file of the test's choosing.
std::vector<std::string> log_of(const std::string& log_file, uint64_t count) {
  // Only the log path is set; the remaining members keep their default values, so a caller can
  // test any file without laying out a daemon directory.
  Paths paths;
  paths.daemon_log = log_file;
  return get_log(paths, count);
}

// Already in the form to_json writes: no spaces, the fields in this order. It can therefore serve
// as both input and expected answer. It is 72 bytes long, a figure that the column numbers and
// padding sizes further down depend on.
constexpr const char* kGood =
    R"({"active":true,"domainCount":12345,"lastUpdated":"2026-12-13T19:04:15Z"})";

// ---------------------------------------------------------------------------
// Status file format

struct StatusCase {
  const char* name;
  std::string text;
  // The compact JSON returned to the panel, or the exact error text.
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. It makes a failure show the case's name rather than a dump of the struct's bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusFormat : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusFormat, ReadsOrRejectsWithPlace) {
  const StatusCase& c = GetParam();
  Result<Status> status = parse_status(c.text);
  // Success and failure are folded into one string, so the accepted and rejected suites can share
  // this body. An input that wrongly parses shows up as JSON where an error text was expected, and
  // the other way round.
  std::string got = status ? to_json(*status) : status.error();
  EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, StatusFormat,
    ::testing::Values(
        StatusCase{"compact", kGood, kGood},
        StatusCase{"pretty_with_trailing_newline",
                   "{\n  \"active\": false,\n  \"domainCount\": 0,\n  \"lastUpdated\": \"x\"\n}\n",
                   R"({"active":false,"domainCount":0,"lastUpdated":"x"})"},
        StatusCase{"tabs_and_crlf",
                   "\t{\"active\":true,\"domainCount\":1,\"lastUpdated\":\"\"}\r\n",
                   R"({"active":true,"domainCount":1,"lastUpdated":""})"},
        StatusCase{
            "other_order_and_extra_keys_of_any_value",
            R"({"lastUpdated":"t","note":{"active":1,"list":[null,{"x":[]}]},"domainCount":7,"Active":"no","active":true})",
            R"({"active":true,"domainCount":7,"lastUpdated":"t"})"},
        StatusCase{
            "escapes_decoded_and_rewritten",
            R"({"active":true,"domainCount":1,"lastUpdated":"a\"b\\c\/d\u0001\n\t\u00e9\ud83d\ude00 ü"})",
            "{\"active\":true,\"domainCount\":1,\"lastUpdated\":\"a\\\"b\\\\c/"
            "d\\u0001\\n\\t\xC3\xA9\xF0\x9F\x98\x80 \xC3\xBC\"}"},
        // Only the three fields must not repeat; other keys are not looked at.
        StatusCase{"other_key_twice",
                   R"({"x":1,"x":[],"active":true,"domainCount":2,"lastUpdated":"t"})",
                   R"({"active":true,"domainCount":2,"lastUpdated":"t"})"},
        StatusCase{"escaped_key", R"({"\u0061ctive":true,"domainCount":2,"lastUpdated":"t"})",
                   R"({"active":true,"domainCount":2,"lastUpdated":"t"})"},
        StatusCase{"largest_count",
                   R"({"active":true,"domainCount":18446744073709551615,"lastUpdated":"t"})",
                   R"({"active":true,"domainCount":18446744073709551615,"lastUpdated":"t"})"},
        StatusCase{"minus_zero_is_zero", R"({"active":true,"domainCount":-0,"lastUpdated":"t"})",
                   R"({"active":true,"domainCount":0,"lastUpdated":"t"})"},
        StatusCase{"array_form", R"([false, 3, "t"])",
                   R"({"active":false,"domainCount":3,"lastUpdated":"t"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Columns count from 1. A wrong scalar is reported at its last byte: `{"active":` takes 10 bytes,
// so the number 1 ends at column 11 and the string "true" with its quotes at column 16. An object
// is reported at its opening brace, a repeated key at the end of its second occurrence and a
// missing key at the closing brace. Input that ends too early gives the last column read, so empty
// text gives column 0. The count one past the limit is 2^64.
INSTANTIATE_TEST_SUITE_P(
    Rejected, StatusFormat,
    ::testing::Values(
        StatusCase{"active_as_number", R"({"active":1,"domainCount":1,"lastUpdated":"t"})",
                   "invalid type: integer `1`, expected a boolean at line 1 column 11"},
        StatusCase{"active_as_string", R"({"active":"true","domainCount":1,"lastUpdated":"t"})",
                   "invalid type: string \"true\", expected a boolean at line 1 column 16"},
        StatusCase{"active_null", R"({"active":null,"domainCount":1,"lastUpdated":"t"})",
                   "invalid type: null, expected a boolean at line 1 column 14"},
        StatusCase{
            "count_negative", R"({"active":true,"domainCount":-1,"lastUpdated":"t"})",
            "invalid value: integer `-1`, expected a non-negative integer at line 1 column 31"},
        StatusCase{"count_fraction", R"({"active":true,"domainCount":12.5,"lastUpdated":"t"})",
                   "invalid type: floating point `12.5`, expected a non-negative integer at line 1 "
                   "column 33"},
        StatusCase{"count_exponent", R"({"active":true,"domainCount":1e3,"lastUpdated":"t"})",
                   "invalid type: floating point `1e3`, expected a non-negative integer at line 1 "
                   "column 32"},
        StatusCase{"count_beyond_64_bits",
                   R"({"active":true,"domainCount":18446744073709551616,"lastUpdated":"t"})",
                   "invalid value: integer `18446744073709551616`, expected an integer that fits "
                   "64 bits at line 1 column 49"},
        StatusCase{
            "count_as_string", R"({"active":true,"domainCount":"5","lastUpdated":"t"})",
            "invalid type: string \"5\", expected a non-negative integer at line 1 column 32"},
        StatusCase{"last_updated_number", R"({"active":true,"domainCount":1,"lastUpdated":5})",
                   "invalid type: integer `5`, expected a string at line 1 column 46"},
        StatusCase{"last_updated_object", R"({"active":true,"domainCount":1,"lastUpdated":{}})",
                   "invalid type: object, expected a string at line 1 column 46"},
        StatusCase{"key_twice",
                   R"({"active":true,"active":false,"domainCount":1,"lastUpdated":"t"})",
                   "duplicate field `active` at line 1 column 23"},
        StatusCase{"key_missing", R"({"active":true,"domainCount":1})",
                   "missing field `lastUpdated` at line 1 column 31"},
        StatusCase{"key_in_other_case", R"({"Active":true,"domainCount":1,"lastUpdated":"t"})",
                   "missing field `active` at line 1 column 49"},
        StatusCase{"empty", "", "EOF while parsing a value at line 1 column 0"},
        StatusCase{"white_space_only", "  \n", "EOF while parsing a value at line 2 column 0"},
        StatusCase{"unclosed_object", R"({"active":true,"domainCount":1,"lastUpdated":"t")",
                   "EOF while parsing an object at line 1 column 48"},
        StatusCase{"unclosed_string", R"({"active":true,"domainCount":1,"lastUpdated":"t)",
                   "EOF while parsing a string at line 1 column 47"},
        StatusCase{"second_object", std::string(kGood) + kGood,
                   "trailing characters at line 1 column 73"},
        StatusCase{"text_after_newline", std::string(kGood) + "\nx",
                   "trailing characters at line 2 column 1"},
        StatusCase{"byte_order_mark", std::string("\xEF\xBB\xBF") + kGood,
                   "expected value at line 1 column 1"},
        StatusCase{"array_of_two", "[true,1]",
                   "invalid length 2, expected an array of 3 elements at line 1 column 8"},
        StatusCase{"array_of_four", R"([true,1,"t",4])",
                   "invalid length 4, expected an array of 3 elements at line 1 column 13"},
        StatusCase{"array_wrong_type", R"([1,1,"t"])",
                   "invalid type: integer `1`, expected a boolean at line 1 column 2"},
        StatusCase{"top_level_string", R"("text")",
                   "invalid type: string \"text\", expected a status object at line 1 column 6"},
        StatusCase{"bad_literal", R"({"active":tru})",
                   "syntax error while parsing value - invalid literal; last read: "
                   "'\"active\":tru}' at line 1 column 14"},
        StatusCase{"trailing_comma", R"({"active":true,"domainCount":1,"lastUpdated":"t",})",
                   "syntax error while parsing object key - unexpected '}'; expected string "
                   "literal at line 1 column 50"}),
    [](const auto& info) { return std::string(info.param.name); });

class StatusFile : public ::testing::Test {
 protected:
  // Must be declared before `ctx`, whose initializer calls dir.path(): members are constructed in
  // the order of their declaration.
  test::TempDir dir;
  Context ctx{Paths::under(dir.path()), Environment{}, {}};
  std::string status_path() const { return ctx.paths.status_file; }
  // Goes through the command bridge rather than calling parse_status, so reading the file and
  // turning its errors into text are tested too.
  CommandOutcome call() { return answer_call(ctx, CommandRequest{"read_status"}); }
};

TEST_F(StatusFile, ReadStatusAnswersTheCompactRecord) {
  // Other key order, an extra key, spaces and a line break: none of it may reach the answer, which
  // has to equal kGood byte for byte.
  test::write_file(status_path(),
                   "{ \"lastUpdated\": \"2026-12-13T19:04:15Z\", \"extra\": [1, 2],\n"
                   "  \"domainCount\": 12345, \"active\": true }\n");
  CommandOutcome outcome = call();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->text, kGood);
}

// The steps build on each other: each one replaces what the previous one left at the same path, so
// their order matters.
TEST_F(StatusFile, FaultsComeBackAsErrorTexts) {
  // Nothing has been written in the fresh directory yet, so this is the answer when there is no
  // status file.
  EXPECT_EQ(call().error(), "No such file or directory (os error 2)");
  // The byte FF occurs in no valid UTF-8 text. The JSON around it is well formed, so only the
  // encoding check can reject this file.
  test::write_file(status_path(),
                   std::string("{\"active\":true,\"domainCount\":1,\"lastUpdated\":\"\xFF\"}"));
  EXPECT_EQ(call().error(), "stream did not contain valid UTF-8");
  test::write_file(status_path(), R"({"active":1,"domainCount":1,"lastUpdated":"t"})");
  EXPECT_EQ(call().error(), "invalid type: integer `1`, expected a boolean at line 1 column 11");
  ::unlink(status_path().c_str());
  ::mkdir(status_path().c_str(), 0755);
  // The file had to be unlinked first, because mkdir fails on a name that exists. The test needs a
  // path that is present but can't be read as a file.
  EXPECT_EQ(call().error(), "Is a directory (os error 21)");
}

// ---------------------------------------------------------------------------
// Log tail

struct LogCase {
  const char* name;
  std::string text;
  // The number of lines asked for. It limits the lines that are returned, and blank ones are not
  // among those.
  uint64_t lines;
  // Oldest first, as in the file, even though the newest lines are the ones chosen.
  std::vector<std::string> expected;
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

class LogTail : public ::testing::TestWithParam<LogCase> {};

TEST_P(LogTail, KeepsTheNewestNonBlankLinesInFileOrder) {
  const LogCase& c = GetParam();
  test::TempDir dir;
  Context ctx{Paths::under(dir.path()), Environment{}, {}};
  test::write_file(ctx.paths.daemon_log, c.text);
  // The same case runs twice, first against get_log itself and then through the bridge, so a
  // failure of only the second check points to the handling of arguments or the JSON answer.
  EXPECT_EQ(get_log(ctx.paths, c.lines), c.expected);

  nlohmann::json args = {{"lines", c.lines}};
  CommandOutcome outcome = answer_call(ctx, CommandRequest{"get_log", args});
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  // With no lines expected this compares against `[]`: an unreadable or blank log is a successful
  // call with an empty array, neither an error nor null.
  EXPECT_EQ(outcome->text, nlohmann::json(c.expected).dump());
}

// A CR is dropped only directly before an LF: "b \r\n" gives "b " with its space kept, while "b\r"
// at the end of the file keeps its CR. Blank means made up of Unicode white space, such as U+00A0
// or U+3000, but U+200B doesn't count as such. One invalid byte in the text that is read empties
// the whole answer, even if the line asked for is fine. Literals are split after \xBC because the
// `c` that follows would be taken as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogTail,
    ::testing::Values(
        LogCase{"three_among_blank_lines",
                "\n  \none\n\t\n\ntwo\n \r\n   three\n\n",
                40,
                {"one", "two", "   three"}},
        LogCase{"crlf_endings_dropped", "a\r\nb \r\nc\r\n", 40, {"a", "b ", "c"}},
        LogCase{"last_line_without_lf", "a\nb", 40, {"a", "b"}},
        LogCase{"lone_cr_at_end_stays", "a\nb\r", 40, {"a", "b\r"}},
        LogCase{"cr_inside_line_stays", "a\rb\n", 40, {"a\rb"}},
        LogCase{"unicode_white_space_lines_skipped",
                "x\n\xC2\xA0\n\xE3\x80\x80\xE3\x80\x80\n\xE2\x80\x83 \xE2\x80\xA8\n\x0B\x0C\ny\n",
                40,
                {"x", "y"}},
        LogCase{"zero_width_space_is_not_white_space", "\xE2\x80\x8B\n", 40, {"\xE2\x80\x8B"}},
        LogCase{"only_the_newest", "1\n2\n\n3\n4\n", 2, {"3", "4"}},
        LogCase{"zero_lines", "1\n2\n", 0, {}}, LogCase{"empty_log", "", 40, {}},
        LogCase{"blank_log", "\n\n \n", 40, {}},
        LogCase{"non_ascii_kept",
                "Blocked b\xC3\xBC"
                "cher.de \xF0\x9F\x9B\xA1\n",
                40,
                {"Blocked b\xC3\xBC"
                 "cher.de \xF0\x9F\x9B\xA1"}},
        LogCase{"invalid_byte_anywhere", "good\n\xFF\ngood too\n", 40, {}},
        LogCase{"invalid_byte_far_before_the_tail",
                "\xC3(\n" + std::string(200000, 'a') + "\nlast\n",
                1,
                {}},
        LogCase{"truncated_character_at_end", "a\n\xE2\x80", 40, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogTailFile, UnreadableLogsGiveNoLines) {
  test::TempDir dir;
  std::string log = dir / "log";
  // The directory is new and nothing has created this name yet. The check has to come before the
  // mkdir that uses the same path.
  EXPECT_EQ(log_of(log, 40), std::vector<std::string>{});  // missing
  ::mkdir(log.c_str(), 0755);
  EXPECT_EQ(log_of(log, 40), std::vector<std::string>{});  // a directory
  std::string locked = dir / "locked";
  test::write_file(locked, "secret\n");
  ::chmod(locked.c_str(), 0);
  // Permission bits don't stop root, so for root this direct check would read the file and fail.
  // An ordinary user is finished here.
  if (::geteuid() != 0) {
    EXPECT_EQ(log_of(locked, 40), std::vector<std::string>{});
    return;
  }
  // root reads every file: try as an ordinary user in a child process.
  ::chmod(dir.path().c_str(), 0755);
  // Giving up root can't be undone, so it happens in a child and the test process keeps its
  // rights. The directory was opened to 0755 just before, so that the child can pass through it
  // and is stopped by the file's own mode alone.
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once setuid has given up root, the process no longer has the right to
    // change its group.
    bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
    // _exit ends the child without running destructors or the rest of the test program, which
    // belong to the parent. The code tells the outcomes apart: 0 for no lines, 1 if the locked log
    // was read, 2 if the rights couldn't be dropped.
    _exit(!dropped ? 2 : log_of(locked, 40).empty() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // WIFEXITED comes first because the exit code means something only after a normal exit; a child
  // killed by a signal fails the test too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Large logs are read in pieces from the end; the result must not depend on
// where lines and characters fall against those pieces.
TEST(LogTailFile, LargeLogsGiveWhatTheWholeTextGives) {
  std::string text;
  // A fixed seed gives the same text in each run, so a failure can be repeated.
  uint32_t seed = 7;
  // A linear congruential generator; the unsigned 32-bit arithmetic wraps by definition. The
  // lowest bits of such a generator repeat after short periods, so eight of them are shifted out
  // before the result is reduced to 0 to 999. `seed` is captured by reference, otherwise the
  // sequence would not advance.
  auto next = [&seed] { return seed = seed * 1103515245 + 12345, (seed >> 8) % 1000; };
  while (text.size() < 3 * 1024 * 1024) {
    unsigned kind = next();
    // Values 0 to 99 give a blank line, about one in ten, and 100 to 104 a very long one, about
    // one in 200. The rest give ordinary lines of varied length.
    if (kind < 100) {
      text += " \xC2\xA0\r\n";  // blank
    } else if (kind < 105) {
      text += std::string(300000, 'L') + "\xE2\x82\xAC\n";  // longer than a piece
    } else {
      // text.size() is taken before the line is appended, so the number is the offset at which the
      // line starts. No two of these lines are alike, and a line that is lost, doubled or out of
      // place shows in the comparison.
      text += "line " + std::to_string(text.size()) + " \xE2\x82\xAC" +
              std::string(next() % 200, 'x') + "\n";
    }
  }
  // The log ends without an LF and in a character of four bytes, so the very first bytes read from
  // the end already need care.
  text += "last without LF \xF0\x9F\x9B\xA1";
  test::TempDir dir;
  std::string log = dir / "log";
  test::write_file(log, text);
  // The last value asks for more lines than there are. The shortest line built above has 5 bytes
  // (space, two bytes of U+00A0, CR, LF), so a text of less than 3.5 MiB holds fewer than 750,000
  // lines.
  for (uint64_t lines : {1, 40, 1000, 20000, 1000000}) {
    // newest_lines works on the complete text in memory and is the yardstick for the reader that
    // goes through the file in pieces. Its views point into `text`, which must not change while
    // they are in use.
    std::vector<std::string_view> whole = newest_lines(text, lines);
    std::vector<std::string> expected(whole.begin(), whole.end());
    EXPECT_EQ(log_of(log, lines), expected) << lines;
  }
  // A multi-byte character across every possible piece boundary is fine; a
  // single bad byte at the very start or end is not.
  for (size_t shift = 0; shift < 4; ++shift) {
    // Putting 0 to 3 bytes in front moves all that follows to other file offsets. Four shifts are
    // enough, since a UTF-8 character has at most four bytes.
    std::string shifted = std::string(shift, 'a') + text;
    test::write_file(log, shifted);
    // The last line is not blank, so an answer without a line can only mean that the log was taken
    // for invalid.
    EXPECT_EQ(log_of(log, 1).size(), 1u) << shift;
  }
  // 80 is a continuation byte with no lead byte before it. It sits at the far end from the one
  // line asked for, so this also shows that the check covers more than the lines returned. That
  // holds only while the whole text fits into the tail of kLogTailBytes.
  test::write_file(log, "\x80" + text);
  EXPECT_TRUE(log_of(log, 1).empty());
  // The first three bytes of a four-byte character: the file ends before the character does.
  test::write_file(log, text + "\xF0\x9F\x9B");
  EXPECT_TRUE(log_of(log, 1).empty());
}

// Daemon files far larger than any daemon writes are read within fixed
// bounds: sparse files of gigabytes (holes read as NUL bytes) with a few
// bytes of their own at the end. Read whole, the log took 20 s and 2 GB.
struct HugeFileCase {
  const char* name;
  const char* command;  // read_status or get_log
  std::string head;     // the file's first bytes
  // With 0, or any value not above the size of `head`, no hole is made and `tail` follows `head`
  // directly.
  uint64_t hole_to;     // the file made this long (a hole) before `tail`
  std::string tail;
  std::string expected;  // the answer's JSON text, or "error: " and the text
};

void PrintTo(const HugeFileCase& c, std::ostream* os) { *os << c.name; }

class HugeDaemonFiles : public ::testing::TestWithParam<HugeFileCase> {};

TEST_P(HugeDaemonFiles, AreReadWithinBounds) {
  const HugeFileCase& c = GetParam();
  test::TempDir dir;
  Context ctx{Paths::under(dir.path()), Environment{}, {}};
  // The command decides both which of the two daemon files is prepared and whether arguments are
  // sent.
  const bool status = std::string_view(c.command) == "read_status";
  const std::string path = status ? ctx.paths.status_file : ctx.paths.daemon_log;
  {
    test::write_file(path, c.head);
    // O_APPEND makes the write go to the end of the file as it is at that moment, after the hole.
    // Without it the tail would be written at offset 0, over the head.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    // ftruncate also shortens files, so it runs only if it makes this one longer; a hole_to of 0
    // would otherwise erase the head. The added range takes up next to no disk space where sparse
    // files are supported.
    if (c.hole_to > c.head.size() && ::ftruncate(fd, static_cast<off_t>(c.hole_to)) != 0) {
      ::close(fd);
      // A file system without room for such sizes says nothing about the code under test, so the
      // case is skipped and not failed.
      GTEST_SKIP() << "the file system can't hold a sparse file: " << std::strerror(errno);
    }
    // A short write would leave the file smaller than the case intends, and the cases at the exact
    // bound would then test something else.
    ASSERT_EQ(::write(fd, c.tail.data(), c.tail.size()), static_cast<ssize_t>(c.tail.size()));
    ::close(fd);
  }
  nlohmann::json args = {{"lines", uint64_t{40}}};
  // read_status gets a JSON null as its arguments; the conditional turns nullptr into one, as its
  // other branch is a JSON value.
  CommandOutcome outcome = answer_call(ctx, CommandRequest{c.command, status ? nullptr : args});
  // The prefix keeps an error text from being mistaken for an answer with the same words.
  EXPECT_EQ(outcome.ok() ? outcome->text : "error: " + outcome.error(), c.expected);
}

// The euro sign has three bytes and starts at the last byte the limit allows, so it reaches two
// bytes past it. The cut has to step back to kMaxLogLineBytes - 1 bytes, or half a character would
// be left.
const std::string kLongLine = std::string(kMaxLogLineBytes - 1, 'a') + "\xE2\x82\xAC" + "tail";

// The padded status is 72 bytes of kGood plus kMaxStatusBytes - 72 spaces, exactly the bound; one
// more space is refused. For the byte before the tail, the hole reaches kLogTailBytes + 10 and
// "\nlast\n" adds 6, so the last kLogTailBytes begin at offset 16, past the FF at offset 0. With a
// hole to 10 the file has 16 bytes and the FF is read. The NUL bytes of a hole are valid UTF-8 and
// hide nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, HugeDaemonFiles,
    ::testing::Values(
        HugeFileCase{"status_of_512_mib", "read_status", kGood, uint64_t{512} << 20, "",
                     "error: File too large (os error 27)"},
        // The bound sits far above any status the daemon writes.
        HugeFileCase{"status_padded_to_the_bound", "read_status", kGood, 0,
                     std::string(kMaxStatusBytes - std::string(kGood).size(), ' '), kGood},
        HugeFileCase{"status_just_over_the_bound", "read_status", kGood, 0,
                     std::string(kMaxStatusBytes - std::string(kGood).size() + 1, ' '),
                     "error: File too large (os error 27)"},
        // One line of a gigabyte begins before the tail that is read: not shown.
        HugeFileCase{"log_of_one_gib_line", "get_log", "", uint64_t{1} << 30, "no line break",
                     "[]"},
        HugeFileCase{"log_of_one_gib_line_then_lines", "get_log", "", uint64_t{1} << 30,
                     "\nsecond to last\nnewest\n", R"(["second to last","newest"])"},
        // A long line is cut at the bound, before a character that would
        // straddle it; shorter ones come whole.
        HugeFileCase{"long_line_cut", "get_log", "", 0, kLongLine + "\nshort\n",
                     "[\"" + std::string(kMaxLogLineBytes - 1, 'a') + "\",\"short\"]"},
        // An invalid byte before the tail that is read no longer hides the
        // log; inside it, it still does.
        HugeFileCase{"invalid_byte_before_the_tail", "get_log", "\xFF\n", kLogTailBytes + 10,
                     "\nlast\n", R"(["last"])"},
        HugeFileCase{"invalid_byte_in_the_tail", "get_log", "\xFF\n", 10, "\nlast\n", "[]"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Control socket

class ControlSocket : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Derived from `dir`, so it has to stay below it.
  Paths paths = Paths::under(dir.path());

  Result<Done> send_add(const std::string& domain = "example.org") {
    return send_ipc(paths, "add", domain);
  }
};

// Leaves an error text as it is, so an empty one gives "" and stays distinct from both "ok" and
// "unknown error".
std::string outcome_text(const Result<Done>& r) { return r ? "ok" : r.error(); }

struct ReplyCase {
  const char* name;
  std::string reply;
  std::string expected;  // "ok" or the error text
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// TestWithParam would bring in a second ::testing::Test base beside the one in ControlSocket.
// WithParamInterface adds only the parameter.
class Replies : public ControlSocket, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(Replies, GiveTheDaemonsVerdict) {
  // The substitute has to be running before send_add connects; without a listener the result would
  // be an error about reachability, not about the reply.
  test::BlockerdProcess daemon(dir.path(), {"--reply", GetParam().reply});
  EXPECT_EQ(outcome_text(send_add()), GetParam().expected);
}

// Only the JSON value true under `ok` counts as success; the string "true" and the number 1 don't.
// An `error` is passed on only if it is a string, and an empty one stays empty. Of a repeated
// member the last one counts, unlike in the status file, where a repeated field is an error. "Bad
// response: " marks replies that are not one complete JSON value: in the case of two values the
// first takes 11 bytes and the second starts at column 13.
INSTANTIATE_TEST_SUITE_P(
    Forms, Replies,
    ::testing::Values(
        ReplyCase{"ok_true", R"({"ok":true})", "ok"},
        ReplyCase{"ok_true_among_others", " {\"error\":\"ignored\",\"x\":[{}],\"ok\":true}\n\r\t",
                  "ok"},
        ReplyCase{"error_text", R"({"ok":false,"error":"x"})", "x"},
        ReplyCase{"empty_error_text", R"({"ok":false,"error":""})", ""},
        ReplyCase{"escaped_error_text", R"({"ok":false,"error":"bad \"name\"\n\u00e9"})",
                  "bad \"name\"\n\xC3\xA9"},
        ReplyCase{"ok_as_string", R"({"ok":"true"})", "unknown error"},
        ReplyCase{"ok_as_number", R"({"ok":1})", "unknown error"},
        ReplyCase{"error_not_a_string", R"({"ok":false,"error":{"text":"x"}})", "unknown error"},
        ReplyCase{"last_of_repeated_member", R"({"ok":true,"ok":false})", "unknown error"},
        ReplyCase{"array", "[1]", "unknown error"}, ReplyCase{"bare_true", "true", "unknown error"},
        ReplyCase{"not_json", "OK",
                  "Bad response: syntax error while parsing value - invalid literal; last read: "
                  "'O' at line 1 column 1"},
        ReplyCase{"empty", "", "Bad response: EOF while parsing a value at line 1 column 0"},
        ReplyCase{"cut_short", R"({"ok":tr)",
                  "Bad response: EOF while parsing a value at line 1 column 8"},
        ReplyCase{"cut_in_string", R"({"ok":false,"error":"no)",
                  "Bad response: EOF while parsing a string at line 1 column 23"},
        ReplyCase{"two_values", R"({"ok":true} {"ok":true})",
                  "Bad response: trailing characters at line 1 column 13"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ModeCase {
  const char* mode;
  std::string expected;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.mode; }

class Misbehaviour : public ControlSocket, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(Misbehaviour, IsReportedAsItsFault) {
  // The short delay keeps the slow mode quick here; a separate test covers slowness near the time
  // limit.
  test::BlockerdProcess daemon(dir.path(), {"--mode", GetParam().mode, "--delay-ms", "20"});
  EXPECT_EQ(outcome_text(send_add()), GetParam().expected);
}

// Invalid UTF-8 is reported without the "Bad response: " prefix, as it is found before the JSON is
// parsed. A connection closed without a reply is treated like empty text, hence the end of input
// at column 0.
INSTANTIATE_TEST_SUITE_P(
    Modes, Misbehaviour,
    ::testing::Values(ModeCase{"normal", "ok"}, ModeCase{"slow", "ok"},
                      ModeCase{"garbage",
                               "Bad response: syntax error while parsing value - invalid literal; "
                               "last read: 'th' at line 1 column 2"},
                      ModeCase{"non-utf8", "stream did not contain valid UTF-8"},
                      ModeCase{"close",
                               "Bad response: EOF while parsing a value at line 1 column 0"}),
    [](const auto& info) {
      std::string name = info.param.mode;
      // GoogleTest allows only letters, digits and underscores in these names, so "non-utf8" has
      // to become "non_utf8".
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST_F(ControlSocket, SilenceEndsInTheReceiveTimeOut) {
  test::BlockerdProcess daemon(dir.path(), {"--mode", "silent"});
  // A blocking socket whose receive time-out runs out fails with EAGAIN, which is error 11 on
  // Linux. The text is passed on without a prefix. The test has to wait for the full time-out.
  EXPECT_EQ(outcome_text(send_add()), "Resource temporarily unavailable (os error 11)");
}

// The limit holds for each read, not for the whole reply: 11 bytes 550 ms
// apart take longer than 5 seconds and still arrive.
TEST_F(ControlSocket, SlowRepliesWithinTheLimitPerReadSucceed) {
  // 11 times 550 ms is 6050 ms, and even the 10 gaps between the bytes add up to 5500 ms. A limit
  // on the whole reply would fail here, while each single wait stays far below it.
  test::BlockerdProcess daemon(dir.path(), {"--mode", "slow", "--delay-ms", "550"});
  EXPECT_EQ(outcome_text(send_add()), "ok");
}

TEST_F(ControlSocket, UnreachableDaemon) {
  EXPECT_EQ(outcome_text(send_add()),
            "Daemon not reachable: No such file or directory (os error 2)");
  // A failed send must not create anything at the socket's path. The bind below relies on this
  // too, since it fails if the name is taken.
  EXPECT_FALSE(test::file_exists(paths.control_socket));

  // A socket file that nothing listens on any more.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, paths.control_socket.c_str());
  // bind creates the socket file, and closing the descriptor doesn't remove it. As listen was
  // never called, a connect finds the file but is refused, which gives a different error from the
  // missing file above.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  EXPECT_EQ(outcome_text(send_add()), "Daemon not reachable: Connection refused (os error 111)");

  Paths too_long = paths;
  // A Unix socket address on Linux holds a path of at most 108 bytes, so 120 characters are too
  // many whatever the directory. The path must be refused and not shortened, as a shortened one
  // would name another socket.
  too_long.control_socket = dir.path() + "/" + std::string(120, 's');
  EXPECT_EQ(outcome_text(send_ipc(too_long, "add", std::nullopt)),
            "Daemon not reachable: File name too long (os error 36)");
}

// The exact bytes the daemon receives, through the command bridge.
TEST_F(ControlSocket, ControlMessagesAreCompactAndEscaped) {
  std::string record = dir / "requests";
  test::BlockerdProcess daemon(dir.path(), {"--record", record});
  Context ctx{paths, Environment{}, {}};
  // The cases differ in what happens to `domain`: missing, null, empty, with spaces and capitals,
  // escaped, and given before `cmd`.
  const char* calls[] = {
      R"({"cmd":"add"})",
      R"({"cmd":"add","domain":null})",
      R"({"cmd":"add","domain":""})",
      R"({"cmd":"add","domain":" Spaced.ORG "})",
      R"({"domain":"b\u00fccher.de","cmd":"add"})",
      R"({"cmd":"add","domain":"a\"b\\c\u0001d\n"})",
      R"({"cmd":"stats"})",
  };
  // The answers don't matter here, only what was sent. Each call finishes before the next one
  // starts, so the record has the order of this list.
  for (const char* args : calls) {
    (void)answer_call(ctx, CommandRequest::from_json("send_ipc", args));
  }
  EXPECT_EQ(test::read_file_or_die(record),
            "{\"cmd\":\"add\"}\n"
            "{\"cmd\":\"add\"}\n"
            "{\"cmd\":\"add\",\"domain\":\"\"}\n"
            "{\"cmd\":\"add\",\"domain\":\" Spaced.ORG \"}\n"
            "{\"cmd\":\"add\",\"domain\":\"b\xC3\xBC"
            "cher.de\"}\n"
            "{\"cmd\":\"add\",\"domain\":\"a\\\"b\\\\c\\u0001d\\n\"}\n"
            "{\"cmd\":\"stats\"}\n");
}

TEST_F(ControlSocket, SendIpcAnswersNullOrTheErrorThroughTheBridge) {
  // No fixed reply is given, so here the verdict depends on the request that is sent.
  test::BlockerdProcess daemon(dir.path());
  Context ctx{paths, Environment{}, {}};
  auto call = [&](const char* args) {
    return answer_call(ctx, CommandRequest::from_json("send_ipc", args));
  };
  CommandOutcome added = call(R"({"cmd":"add","domain":"x.org"})");
  ASSERT_TRUE(added.ok()) << added.error();
  // Success carries no data and appears to the panel as the JSON text null.
  EXPECT_EQ(added->text, "null");
  EXPECT_EQ(call(R"({"cmd":"add"})").error(), "missing domain");
  EXPECT_EQ(call(R"({"cmd":"purge","domain":"x.org"})").error(), "unknown command `purge`");
}

// The reader can stop at the first byte of a character of several bytes; the
// error text quotes what it read up to there and must still be UTF-8, as it
// goes to the panel as a string.
TEST(JsonErrors, StayUtf8WhenReadingStopsInsideACharacter) {
  // `{"active":tru` takes 13 bytes, so reading stops at column 14, on C3, the first half of the
  // character. Quoted alone that byte would be invalid, so U+FFFD (EF BF BD) stands in its place.
  EXPECT_EQ(parse_status("{\"active\":tru\xC3\xA9}").error(),
            "syntax error while parsing value - invalid literal; last read: "
            "'\"active\":tru\xEF\xBF\xBD' at line 1 column 14");
  // The same stop with characters of three, four and two bytes: inside an array, within a literal
  // and after a complete member.
  for (std::string text :
       {"[\xE2\x82\xAC]", "nul\xF0\x9F\x98\x80", "{\"x\":1,\"active\":f\xC3\xA9}"}) {
    Result<Status> status = parse_status(text);
    ASSERT_FALSE(status.ok()) << text;
    EXPECT_TRUE(is_valid_utf8(status.error())) << status.error();
    // Replies of the daemon are quoted in the same way, so both ways into the parser are checked
    // with the same text.
    Result<Done> verdict = interpret_reply(text);
    ASSERT_FALSE(verdict.ok()) << text;
    EXPECT_TRUE(verdict.error().starts_with("Bad response: ")) << verdict.error();
    EXPECT_TRUE(is_valid_utf8(verdict.error())) << verdict.error();
  }
}

// A huge bad value is quoted by a short excerpt: a daemon's 64 MiB reply
// must not come back to the panel as a 64 MiB error text.
TEST(JsonErrors, QuoteLongValuesByAnExcerpt) {
  const std::string big(100000, 'x');
  // A thousand lead bytes in a row, each without its continuation: shortening the quote must still
  // give valid UTF-8.
  const std::string wide(1000, '\xC3');  // not even UTF-8
  struct {
    std::string text;
    // Only the beginning is compared, because the rest holds positions that depend on the length
    // of the input.
    std::string expected_start;
  } cases[] = {
      {"{\"active\":true,\"domainCount\":\"" + big + "\",\"lastUpdated\":\"\"}",
       "invalid type: string \"" + std::string(64, 'x') + "\u2026\", expected"},
      {"\"" + big + "\x01\"", "syntax error while parsing value - invalid string"},
      {"{\"ok\":\"" + big, "EOF while parsing a string"},
      {"[" + wide + "]", "syntax error while parsing value"},
  };
  for (const auto& c : cases) {
    Result<Status> status = parse_status(c.text);
    ASSERT_FALSE(status.ok());
    // The bound leaves room for an excerpt of 64 characters, the fixed words and the position, yet
    // is tiny next to the 100,000 bytes of the value. The message prints only a part of the error,
    // so a failure doesn't flood the output.
    EXPECT_LT(status.error().size(), 300u) << status.error().substr(0, 300);
    EXPECT_TRUE(is_valid_utf8(status.error()));
    EXPECT_EQ(status.error().substr(0, c.expected_start.size()), c.expected_start);
    Result<Done> verdict = interpret_reply(c.text);
    // The first text is valid JSON but has no `ok`, so it fails as a verdict as well, for another
    // reason than as a status.
    ASSERT_FALSE(verdict.ok());
    EXPECT_LT(verdict.error().size(), 300u) << verdict.error().substr(0, 300);
  }
  // The excerpt is the end of the token, next to where reading stopped.
  std::string error = parse_status("\"" + big + "\x01\"").error();
  // The ellipsis right after the opening quote mark shows that the front was dropped. An excerpt
  // from the start of the token would begin with the string's own quote instead.
  EXPECT_NE(error.find("; last read: '\u2026" + std::string(50, 'x')), std::string::npos) << error;
}

}  // namespace
}  // namespace ramparo
