// The blocklist commands: entry reading, custom and imported entries,
// removing, the domain normalisation, appending with the daemon restart,
// importing and exporting, plus their JSON answers.
#include "blocklist_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <thread>

#include "big_memory.hpp"
#include "commands.hpp"
#include "json_writer.hpp"
#include "string_sort.hpp"
#include "support.hpp"
#include "text.hpp"

namespace ramparo {
namespace {

using test::file_exists;
using test::read_file_or_die;
using test::TempDir;
using test::write_file;

// Copies the entries into strings of their own, so the result compares directly with a table's
// expected vector and can be used after the list, often a temporary, is gone.
std::vector<std::string> strings(const EntryList& list) {
  return {list.entries.begin(), list.entries.end()};
}
std::vector<std::string> strings(const ListedFile& file) { return file.entries(); }

// Writes the file, or makes sure it is absent for nullopt.
void put(const std::string& path, const std::optional<std::string>& text) {
  // Cases of one table share a directory, so nullopt has to clear away what the case before left.
  // The result of unlink is ignored, since a file that was not there is already in the wanted
  // state.
  if (text) {
    write_file(path, *text);
  } else {
    ::unlink(path.c_str());
  }
}

// Keeps an absent file (nullopt) apart from an empty one (""), which the tables rely on where a
// command must create no file at all.
std::optional<std::string> contents(const std::string& path) {
  if (!file_exists(path)) return std::nullopt;
  return read_file_or_die(path);
}

// Sends a command through answer_call, as a caller with JSON arguments would, so the tests see the
// answer text and the error text. A braced argument such as {{"domain", "a.com"}} becomes the
// object {"domain":"a.com"}; without one the arguments are an empty object.
CommandOutcome call(const Context& ctx, const char* name,
                    nlohmann::json args = nlohmann::json::object()) {
  CommandRequest request;
  request.name = name;
  request.arguments = std::move(args);
  return answer_call(ctx, request);
}

// The reference JSON comes from a separate library: compact, with characters above ASCII left as
// UTF-8. dump() throws on invalid UTF-8, so the items must be valid.
std::string json_of(const std::vector<std::string>& items) { return nlohmann::json(items).dump(); }

class BlocklistTest : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir empty_bin;  // a search path where no launchctl can be found
  // The members below are built from dir and empty_bin, so they must stay declared after them.
  // GoogleTest makes a new fixture for each test, but the cases looped over inside one test share
  // these directories.
  Paths paths = Paths::under(dir.path());
  Context ctx{paths, Environment{dir.path(), empty_bin.path()}, {}};
};

// ---------------------------------------------------------------------------
// Entry reading: list_domains and list_imported.

struct EntryCase {
  const char* label;
  // nullopt stands for no file, "" for a file of no bytes.
  std::optional<std::string> text;
  std::vector<std::string> entries;
};

// The test for # looks at the raw line, before trimming: of "#x", " # y" and "\t#z" just the first
// is a comment, the others become the entries "# y" and "#z". Some literals are split after a hex
// escape because a following letter such as a or b would be read as one more hex digit.
const EntryCase kEntryCases[] = {
    {"missing file", std::nullopt, {}},
    {"empty file", "", {}},
    {"final LF opens no line", "a.com\nb.com\n", {"a.com", "b.com"}},
    {"last line without LF", "a.com\nb.com", {"a.com", "b.com"}},
    {"CR LF endings", "a.com\r\nb.com\r\n", {"a.com", "b.com"}},
    {"lone CR stays inside, trimmed at the end", "a\rb\nc\r", {"a\rb", "c"}},
    {"comment only at the very start", "#x\n # y\n\t#z\n", {"# y", "#z"}},
    {"blank lines and blank-only lines", "\n\n \t\n\xC2\xA0\xE3\x80\x80\na\n", {"a"}},
    {"Unicode White_Space trimmed at both ends",
     "\xE2\x80\x83"
     "a.com\xE2\x80\xA8\n\xC2\x85"
     "b\xE2\x80\xAF\n",
     {"a.com", "b"}},
    {"inner blanks kept, hosts line is one entry", "0.0.0.0  ads.com\n", {"0.0.0.0  ads.com"}},
    {"repeats and case kept, file order", "b\nA\nb\na\n", {"b", "A", "b", "a"}},
    {"not White_Space: U+200B and U+001F",
     "\xE2\x80\x8B"
     "a\n\x1F"
     "b\n",
     {"\xE2\x80\x8B"
      "a",
      "\x1F"
      "b"}},
    {"invalid UTF-8 reads as empty", "a.com\n\xFF\n", {}},
};

TEST_F(BlocklistTest, EntryReadingRule) {
  for (const EntryCase& c : kEntryCases) {
    SCOPED_TRACE(c.label);
    // Both files get the same text because one reading rule serves both lists; the rule is then
    // checked through the functions and again through the JSON commands.
    put(paths.blocklist, c.text);
    put(paths.imported, c.text);
    EXPECT_EQ(strings(list_domains(paths)), c.entries);
    EXPECT_EQ(strings(list_imported(paths)), c.entries);
    auto domains = call(ctx, "list_domains");
    ASSERT_TRUE(domains.ok()) << domains.error();
    EXPECT_EQ(domains->text, json_of(c.entries));
    auto imported = call(ctx, "list_imported");
    ASSERT_TRUE(imported.ok()) << imported.error();
    EXPECT_EQ(imported->text, json_of(c.entries));
  }
}

// Files larger than the blocks the list commands read: lines, CR LF endings
// and UTF-8 sequences at every offset, a line longer than a block, and an
// invalid byte far from the start.
TEST_F(BlocklistTest, LargeFilesListTheSameAsWholeReads) {
  // A fixed seed and plain remainders give the same bytes on every run and platform; the standard
  // fixes the output of mt19937 but not that of its distributions.
  std::mt19937 rng(5);
  const std::string pieces[] = {"a.com",
                                "# c",
                                "  \xE3\x80\x80"
                                "b.org\t",
                                "",
                                "\xC3\xA9t\xC3\xA9",
                                " \"q\""};
  std::string text;
  while (text.size() < (3u << 20)) {
    // The number lands right behind the piece, so the empty piece still makes an entry such as
    // "417", and the tab after b.org ends up inside its line, where trimming leaves it and the
    // JSON needs an escape.
    text += pieces[rng() % std::size(pieces)] + std::to_string(rng() % 1000);
    text += rng() % 3 == 0 ? "\r\n" : "\n";
  }
  // One line of about 2.5 MiB (5 << 19 is 2,621,440 letters) that ends in U+2028, a three-byte
  // blank. Trimming must still find that blank at the far end of the line.
  const std::string long_line = "z" + std::string((5u << 19), 'y') + "\xE2\x80\xA8";
  struct {
    const char* label;
    std::string text;
    bool readable;
  } cases[] = {
      {"many lines", text, true},
      {"a line longer than a block, no final LF", text + long_line + "\r\n" + text + "tail", true},
      {"invalid byte near the end", text + "x\xFF\n" + text, false},
      {"invalid byte at the very end", text + "\xE2\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    put(paths.blocklist, c.text);
    auto whole = list_domains(paths).entries();
    // Keeps the comparison below from passing on two empty lists: a readable case must yield
    // entries, and one invalid byte, wherever it stands, must empty the whole list.
    EXPECT_EQ(whole.empty(), !c.readable);
    auto answer = call(ctx, "list_domains");
    ASSERT_TRUE(answer.ok());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts, megabytes long, on a
    // mismatch.
    EXPECT_TRUE(answer->text == json_of(whole)) << "JSON differs from the whole-file read";
  }
}

TEST_F(BlocklistTest, ListsEscapeEntriesAsJsonStrings) {
  put(paths.blocklist, "a\"b\\c\x01\n\xC3\xA9t\xC3\xA9\n");
  EXPECT_EQ(call(ctx, "list_domains")->text, R"(["a\"b\\c\u0001","été"])");
}

// ---------------------------------------------------------------------------
// list_custom.

struct CustomCase {
  const char* label;
  std::optional<std::string> blocklist;
  std::optional<std::string> imported;
  std::vector<std::string> custom;
};

// Custom entries are the blocklist's minus the imported ones, sorted by byte value. With a, B, c,
// d against b, c, x only c drops out, since B and b differ, and B (0x42) sorts before a (0x61). An
// unreadable imported file excludes nothing, while an unreadable blocklist leaves nothing to list.
const CustomCase kCustomCases[] = {
    {"both missing", std::nullopt, std::nullopt, {}},
    {"sorted and unique", "c\na\nb\na\nc\n", std::nullopt, {"a", "b", "c"}},
    {"byte order: capitals, prefix first, UTF-8 after ASCII",
     "\xC3\xA9\nb.com\nB\nb\nz\n",
     "",
     {"B", "b", "b.com", "z", "\xC3\xA9"}},
    {"imported entries left out, letter case counts", "a\nB\nc\nd\n", "b\nc\nx\n", {"B", "a", "d"}},
    {"entries compared after trimming in both files", " a \r\nb\n", "a\t\n", {"b"}},
    {"comment in the imported file hides nothing", "#a\n a\n", "#a\n", {"a"}},
    {"unreadable imported file has no entries", "a\nb\n", "a\n\xFE\n", {"a", "b"}},
    {"unreadable blocklist has no entries", "a\n\xC0\x80\n", "b\n", {}},
};

TEST_F(BlocklistTest, CustomEntries) {
  for (const CustomCase& c : kCustomCases) {
    SCOPED_TRACE(c.label);
    put(paths.blocklist, c.blocklist);
    put(paths.imported, c.imported);
    EXPECT_EQ(strings(list_custom(paths)), c.custom);
    auto answer = call(ctx, "list_custom");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->text, json_of(c.custom));
  }
}

// A list long enough for every way list_custom takes on a long one (entries
// gathered by two threads, the sort shared by two, the answer written by
// two, straight into place or by the writer where one entry needs an
// escape): the same answer as the entry rule, a sort and a set difference
// give, and the same JSON text as the writer's, on lines of every kind.
TEST_F(BlocklistTest, LongListAsTheSimpleWayGivesIt) {
  // The endings choose what the JSON writing meets: no entry that needs an escape, one with a
  // quote, and last a quote inside a comment, which is no entry, followed by an entry with a tab
  // inside.
  for (const char* extra : {"", "0.0.0.0 a\"b.example\n", "#\"\nin\tside\n"}) {
    SCOPED_TRACE(extra);
    // Seeded anew for each ending, so the three rounds differ in nothing but the lines added at
    // the end.
    std::mt19937 rng(11);
    const char* const shapes[] = {"0.0.0.0 ads%u.example.com",
                                  "%u.tracker.net",
                                  " pad%u.io\t",
                                  "b\xC3\xBC%u.de\r",
                                  "#comment %u",
                                  "",
                                  "ads%u.example.com",
                                  "  "};
    std::string blocklist, imported;
    char line[64];
    while (blocklist.size() < (size_t{4} << 20)) {
      std::snprintf(line, sizeof line, shapes[rng() % std::size(shapes)], rng() % 200'000);
      blocklist += line;
      blocklist += '\n';
      // About one line in five goes into the imported file too. Exclusion goes by the text, so it
      // also removes the same entry wherever else the random numbers repeated it in the blocklist.
      if (rng() % 5 == 0) {
        imported += line;
        imported += '\n';
      }
    }
    blocklist += extra;
    write_file(paths.blocklist, blocklist);
    write_file(paths.imported, imported);

    // The entries are views into the two strings, so neither string may change from here on; the
    // extra lines therefore had to be added before.
    std::vector<std::string_view> kept = read_entries(blocklist), excluded = read_entries(imported);
    for (auto* v : {&kept, &excluded}) {
      std::sort(v->begin(), v->end());
      // Sorting alone would not do: set_difference counts repeats, so an entry found three times
      // in the blocklist and once in the imported file would still come out twice.
      v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    std::vector<std::string_view> expected;
    std::set_difference(kept.begin(), kept.end(), excluded.begin(), excluded.end(),
                        std::back_inserter(expected));
    // Checks the test's own data: the result must hold more than 65,536 entries, so that the list
    // stays a long one if the shapes or sizes are changed.
    ASSERT_GT(expected.size(), size_t{1} << 16);
    JsonWriter writer;
    writer.begin_array();
    for (std::string_view e : expected) writer.string(e);

    auto answer = call(ctx, "list_custom");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_TRUE(answer->text == writer.end_array().take());
  }
}

// The radix sort against the standard sort, on data shaped to reach every
// branch: long shared prefixes, prefixes of one another, bytes above 0x7F and
// zero bytes, many repeats, ranges above and below the small-range cut-off
// (std::sort below, counting passes above) at the first level and deeper,
// and ranges long enough to be cut in two and sorted on two threads; every
// third string is added as excluded, as list_custom adds the imported
// entries.
TEST(DistinctSorter, AgreesWithStdSort) {
  std::mt19937 rng(7);
  // The length 5 is needed because the literal holds a zero byte; without it the string would end
  // after "ab.". With the two high bytes the alphabet has seven characters.
  const std::string alphabet = std::string("ab.\x00\x7F", 5) + "\x80\xFF";
  for (size_t n : {0, 1, 2, 47, 48, 49, 300, 1023, 1024, 5000, 40000}) {
    for (size_t prefix : {0, 3, 300}) {
      // Tails are 0 to 5 or 0 to 23 characters long. Seven characters make 19,608 different
      // strings of up to five, so 40,000 short tails must contain many repeats, while the long
      // ones are mostly different.
      for (size_t max_tail : {6, 24}) {
        for (bool with_excluded : {false, true}) {
          std::vector<std::string> storage;
          const std::string common(prefix, 'p');
          for (size_t i = 0; i < n; ++i) {
            std::string s = common;
            // Long tails: half of them agree on their first ten bytes, so
            // that a large range goes on to a deeper level and is sorted
            // there.
            if (max_tail > 6 && i % 2) s += "0.0.0.0 a.";
            size_t len = rng() % max_tail;
            for (size_t k = 0; k < len; ++k) s.push_back(alphabet[rng() % alphabet.size()]);
            storage.push_back(s);
          }
          DistinctSorter sorter;
          std::vector<std::string_view> kept, excluded;
          // A second loop, run once storage is full: a growing vector moves its strings, and the
          // bytes of a short string move with it, so views taken in the first loop could dangle.
          for (size_t i = 0; i < n; ++i) {
            // Takes the indexes 2, 5, 8 and so on. Exclusion works by value, so a kept string
            // equal to an excluded one must vanish from the result as well.
            const bool out = with_excluded && i % 3 == 2;
            (out ? excluded : kept).push_back(storage[i]);
            sorter.add(storage[i], out);
          }
          for (auto* v : {&kept, &excluded}) {
            std::sort(v->begin(), v->end());
            v->erase(std::unique(v->begin(), v->end()), v->end());
          }
          std::vector<std::string_view> expected;
          std::set_difference(kept.begin(), kept.end(), excluded.begin(), excluded.end(),
                              std::back_inserter(expected));
          const DistinctSorter::Views sorted = sorter.take_sorted();
          // ASSERT ends the test at the first mismatch, and the message names the combination of
          // the four loops that gave it.
          ASSERT_EQ(std::vector<std::string_view>(sorted.begin(), sorted.end()), expected)
              << "n=" << n << " prefix=" << prefix << " tail=" << max_tail
              << " excluded=" << with_excluded;
        }
      }
    }
  }
}

// Freed big arrays serve later ones while a BigMemoryReuse lives: a live
// array is never handed out again, and what is cut off a bigger kept one to
// fit leaves the part handed out whole.
TEST(BigMemoryReuse, FreedArraysServeLaterOnesAndLiveOnesStayTheirs) {
  // Declared before the arrays and so destroyed after them; it is still there when the last of
  // them is freed.
  BigMemoryReuse reuse;
  // At any one index the values of two seeds differ by a multiple of 1,000,003, so an element
  // overwritten at the same index of another array shows up in holds.
  auto fill = [](BigVector<uint64_t>& v, uint64_t seed) {
    for (size_t i = 0; i < v.size(); ++i) v[i] = seed * 1'000'003 + i;
  };
  auto holds = [](const BigVector<uint64_t>& v, uint64_t seed) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] != seed * 1'000'003 + i) return false;
    }
    return true;
  };
  // The first array takes 24 MiB and the second 8 MiB. Once the first is freed, the request for 8
  // MiB can be cut from it.
  BigVector<uint64_t> big(size_t{3} << 20), live(size_t{1} << 20);
  fill(big, 1);
  fill(live, 2);
  big = BigVector<uint64_t>();                       // kept
  BigVector<uint64_t> smaller(size_t{1} << 20);      // the kept one, cut to size
  BigVector<uint64_t> fresh((size_t{1} << 20) + 1);  // nothing kept fits
  fill(smaller, 3);
  fill(fresh, 4);
  // Checked after all the fills: had two arrays shared memory, the later fill would have changed
  // what the earlier one wrote.
  EXPECT_TRUE(holds(live, 2));
  EXPECT_TRUE(holds(smaller, 3));
  EXPECT_TRUE(holds(fresh, 4));
}

// ---------------------------------------------------------------------------
// remove_domain.

struct RemoveCase {
  const char* label;
  std::optional<std::string> before;
  const char* domain;
  // A plain string, not an optional: after a removal the file exists in every case, even where
  // there was none before.
  std::string after;
};

// The file is written anew with LF endings even when nothing matched: "A\r\nb" becomes "A\nb\n". A
// CR at the very end, with no LF behind it, counts as part of the line, so "b\r" is written back
// as "b\r\n". The argument is trimmed but not normalised, so a URL removes no entry for its host.
const RemoveCase kRemoveCases[] = {
    {"every equal line goes", "a\nb\na\n", "a", "b\n"},
    {"argument trimmed, lines compared trimmed",
     " a \t\nb\n\xE3\x80\x80"
     "a\n",
     "\xC2\xA0 a\n", "b\n"},
    {"other letter case: nothing removed, endings rewritten", "A\r\nb", "a", "A\nb\n"},
    {"comments and blank lines kept", "#c\n\na\n  \nb\n", "a", "#c\n\n  \nb\n"},
    {"a comment line equal to the argument goes", "#c\na\n", " #c", "a\n"},
    {"empty argument removes the blank lines", "a\n\n \t\nb\n\n", "", "a\nb\n"},
    {"blank argument the same", "\na\n\xE2\x80\x80\n", "  ", "a\n"},
    {"no normalisation of the argument", "a.com\n", "https://a.com/", "a.com\n"},
    {"a hosts line only whole", "0.0.0.0 a.com\na.com\n", "a.com", "0.0.0.0 a.com\n"},
    {"a lone CR at the end stays in the line", "a\nb\r", "a", "b\r\n"},
    {"missing file becomes an empty file", std::nullopt, "a", ""},
    {"removing the only line leaves an empty file", "a\n", "a", ""},
};

TEST_F(BlocklistTest, RemoveDomain) {
  for (const RemoveCase& c : kRemoveCases) {
    SCOPED_TRACE(c.label);
    put(paths.blocklist, c.before);
    // The imported file holds the same entry that most cases remove, so a removal that reached
    // into this file would show.
    put(paths.imported, "a\n");
    auto answer = call(ctx, "remove_domain", {{"domain", c.domain}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->text, "null");
    EXPECT_EQ(contents(paths.blocklist), c.after);
    EXPECT_EQ(read_file_or_die(paths.imported), "a\n");  // never touched
  }
}

TEST_F(BlocklistTest, RemovedImportedEntryStaysInTheImportedList) {
  write_file(paths.blocklist, "a\nb\n");
  write_file(paths.imported, "b\n");
  // b leaves the blocklist but stays imported. The custom list is the blocklist without the
  // imported entries, here a without b, so it is still just a.
  ASSERT_TRUE(remove_domain(paths, "b").ok());
  EXPECT_EQ(strings(list_domains(paths)), (std::vector<std::string>{"a"}));
  EXPECT_EQ(strings(list_imported(paths)), (std::vector<std::string>{"b"}));
  EXPECT_EQ(strings(list_custom(paths)), (std::vector<std::string>{"a"}));
}

// ---------------------------------------------------------------------------
// append_blocklist: the normalisation, then the file.

struct NormaliseCase {
  const char* input;
  const char* output;
};

const NormaliseCase kNormaliseCases[] = {
    {"example.com", "example.com"},
    {"  \tExample.COM \xE3\x80\x80", "example.com"},
    {"https://Sub.Example.com:8443/path/x?q=1#frag", "sub.example.com"},
    {"http://a.com", "a.com"},
    {"ftp://files.a.com/pub", "files.a.com"},
    {"https://https://x", "x"},
    {"http://http://http://x", "x"},
    {"https://http://ftp://x.org", "x.org"},
    {"http://https://x.com/", "https"},
    {"ftp://http://x.com", "http"},
    {"HTTPS://X.COM", "https"},
    {"Http://x.com", "http"},
    {"a.com?x=1", "a.com"},
    {"a.com#top", "a.com"},
    {"a.com:80", "a.com"},
    {"a.com#x/y", "a.com"},
    {"a.com?x#y:z", "a.com"},
    {"https:// a.com", "a.com"},
    {"https://  a.com  /x", "a.com"},
    {"my  site.com", "my  site.com"},
    {"\xC4\xB0STANBUL.tr", "i\xCC\x87stanbul.tr"},  // İ -> i̇
    {"B\xC3\x9C"
     "CHER.DE",
     "b\xC3\xBC"
     "cher.de"},  // BÜCHER.DE
    {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3",
     "\xCF\x83\xCE\xBF\xCF\x86\xCE\xBF\xCF\x82"},  // ΣΟΦΟΣ, final sigma
    {"", ""},
    {" \t\xC2\xA0", ""},
    {"https://", ""},
    {"/a.com", ""},
    {":", ""},
    {"?#", ""},
};

TEST(NormaliseDomain, StepsInOrder) {
  for (const NormaliseCase& c : kNormaliseCases) {
    EXPECT_EQ(normalise_domain(c.input), c.output) << "input: " << c.input;
  }
}

struct AppendCase {
  const char* label;
  std::optional<std::string> before;
  const char* domain;
  // nullopt means that the append must not have created the file.
  std::optional<std::string> after;
};

// A file that does not end in LF gets one before the new entry: "x" becomes "x\na.com\n". An empty
// or missing file has no final LF either, which is where the empty first line comes from. There is
// no check for repeats.
const AppendCase kAppendCases[] = {
    {"missing file gets an empty first line", std::nullopt, "a.com", "\na.com\n"},
    {"empty file the same", "", "a.com", "\na.com\n"},
    {"last line completed first", "x", "a.com", "x\na.com\n"},
    {"existing bytes kept as they are", "x\r\n#c\n\n", "https://A.com/", "x\r\n#c\n\na.com\n"},
    {"a present entry is added again", "a.com\n", "a.com", "a.com\na.com\n"},
    {"blank domain: no file created", std::nullopt, " \t ", std::nullopt},
    {"domain normalised to nothing: file untouched", "x", "https:///path", "x"},
};

TEST_F(BlocklistTest, AppendBlocklist) {
  for (const AppendCase& c : kAppendCases) {
    SCOPED_TRACE(c.label);
    put(paths.blocklist, c.before);
    // The fixture's search path holds no launchctl, so these cases show what happens to the file
    // alone; RestartTest covers the restart.
    auto answer = call(ctx, "append_blocklist", {{"domain", c.domain}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->text, "null");
    EXPECT_EQ(contents(paths.blocklist), c.after);
    EXPECT_FALSE(file_exists(paths.imported));
  }
}

// A fake launchctl records each start as one line of its arguments and its
// working directory.
class RestartTest : public BlocklistTest {
 protected:
  TempDir bin;
  std::string log = bin / "starts.log";

  void SetUp() override {
    // The brackets show where each argument begins and ends, so one argument with spaces could not
    // pass for three. The line is appended, so a second start adds a line instead of hiding the
    // first.
    test::write_script(bin / "launchctl",
                       "line=''\nfor a in \"$@\"; do line=\"$line[$a]\"; done\n"
                       "printf '%s %s\\n' \"$line\" \"$(pwd)\" >> '" +
                           log + "'\n");
    // The empty directory comes first, so launchctl is found only if the search goes on past a
    // directory that lacks it.
    ctx.env.search_path = empty_bin.path() + ":" + bin.path();
  }

  std::string recorded() { return file_exists(log) ? read_file_or_die(log) : ""; }

  // Waits for the first start to be recorded whole.
  std::string wait_for_log() {
    // The command can answer before the script has written its line, so the log is polled, for
    // about 10 seconds at most. The final newline tells a whole line from a partly written one.
    // After the last try the text is returned as it is, and the caller's comparison reports the
    // failure.
    for (int i = 0; i < 1000; ++i) {
      std::string text = recorded();
      if (!text.empty() && text.back() == '\n') return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return recorded();
  }
};

TEST_F(RestartTest, AppendRestartsTheDaemonAndBlankInputStartsNothing) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(call(ctx, "append_blocklist", {{"domain", "   "}})->text, "null");
  ASSERT_EQ(call(ctx, "append_blocklist", {{"domain", "https://"}})->text, "null");
  ASSERT_EQ(call(ctx, "append_blocklist", {{"domain", "a.com"}})->text, "null");
  EXPECT_EQ(wait_for_log(),
            "[kickstart][-k][system/com.ramparo.blocker] " + std::string(cwd) + "\n");
  // Had one of the blank calls started a child, it would have been first.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The whole log is compared again: a child started by any of the three calls and writing late
  // would have added a second line.
  EXPECT_EQ(recorded(), "[kickstart][-k][system/com.ramparo.blocker] " + std::string(cwd) + "\n");
}

TEST_F(RestartTest, FailedWriteRestartsNothing) {
  // Changes the context's path alone; the fixture's own paths keep the good one, which is put back
  // further down. The missing parent directory makes the write fail.
  ctx.paths.blocklist = dir / "no-such-dir/blocklist.txt";
  auto answer = call(ctx, "append_blocklist", {{"domain", "a.com"}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "No such file or directory (os error 2)");
  // A successful append afterwards proves the tool would have been found.
  ctx.paths.blocklist = paths.blocklist;
  ASSERT_TRUE(call(ctx, "append_blocklist", {{"domain", "b.com"}}).ok());
  EXPECT_NE(wait_for_log(), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string starts = recorded();
  // One line for two calls: the successful append accounts for it, so the failed one started
  // nothing.
  EXPECT_EQ(std::count(starts.begin(), starts.end(), '\n'), 1) << starts;
}

TEST_F(BlocklistTest, MissingLaunchctlStillSucceeds) {
  // Two ways of not finding the tool: an empty search path here, then a directory without it.
  // Neither may turn a finished append into an error.
  ctx.env.search_path = "";
  ASSERT_EQ(call(ctx, "append_blocklist", {{"domain", "a.com"}})->text, "null");
  ctx.env.search_path = empty_bin.path();
  ASSERT_EQ(call(ctx, "append_blocklist", {{"domain", "b.com"}})->text, "null");
  // The first append found no file and so wrote the empty first line; the second found a final LF
  // and added just its entry.
  EXPECT_EQ(read_file_or_die(paths.blocklist), "\na.com\nb.com\n");
}

// ---------------------------------------------------------------------------
// import_blocklist.

struct ImportCase {
  const char* label;
  std::string source;
  std::optional<std::string> blocklist_before;
  std::optional<std::string> imported_before;
  // The number of lines appended, repeats included, which is also the command's answer.
  size_t count;
  std::optional<std::string> blocklist_after;
  std::optional<std::string> imported_after;
};

// Candidates are trimmed but blocklist lines are compared as they stand, so " a " does not stop
// "a" from being added. They are compared with the blocklist as it was before the import: with "a"
// present, the source n, n, a, n adds n three times and counts 3. An empty or missing blocklist
// gets an empty first line, an imported file does not. When nothing is new, neither file is
// created or changed.
const ImportCase kImportCases[] = {
    {"into missing files", "a.com\nb.com\n", std::nullopt, std::nullopt, 2, "\na.com\nb.com\n",
     "a.com\nb.com\n"},
    {"comments tested after trimming, blanks skipped, candidates trimmed",
     "  # c\n\n \t\n#d\n  x.com \r\n\xC2\xA0y\n", "", "", 2, "\nx.com\ny\n", "x.com\ny\n"},
    {"present lines skipped, last lines completed", "a\nb\nc\n", "a\nx", "z", 2, "a\nx\nb\nc\n",
     "z\nb\nc\n"},
    {"repeats counted and appended each time", "n\nn\na\nn\n", "a\n", "", 3, "a\nn\nn\nn\n",
     "n\nn\nn\n"},
    {"a blank-padded blocklist line differs from the trimmed candidate", "a\n", " a \n", "a\n", 1,
     " a \na\n", "a\na\n"},
    {"CR LF endings are not part of the line", "a\nb\n", "a\r\nb\r\n", std::nullopt, 0,
     "a\r\nb\r\n", std::nullopt},
    {"a lone CR at the end is", "a\n", "a\r", std::nullopt, 1, "a\r\na\n", "a\n"},
    {"comment lines of the blocklist count as lines", "x #y\n", "x #y\n#y\n", std::nullopt, 0,
     "x #y\n#y\n", std::nullopt},
    {"case matters, nothing lower-cased", "A.com\n", "a.com\n", "a.com\n", 1, "a.com\nA.com\n",
     "a.com\nA.com\n"},
    {"all present: neither file created", "a\n", "a\n", std::nullopt, 0, "a\n", std::nullopt},
    {"only comments: nothing created", "# a\n\n", std::nullopt, std::nullopt, 0, std::nullopt,
     std::nullopt},
    {"empty source", "", "a\n", "a\n", 0, "a\n", "a\n"},
};

TEST_F(BlocklistTest, ImportBlocklist) {
  const std::string source = dir / "source.txt";
  for (const ImportCase& c : kImportCases) {
    SCOPED_TRACE(c.label);
    write_file(source, c.source);
    put(paths.blocklist, c.blocklist_before);
    put(paths.imported, c.imported_before);
    auto answer = call(ctx, "import_blocklist", {{"path", source}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->text, std::to_string(c.count));
    EXPECT_EQ(contents(paths.blocklist), c.blocklist_after);
    EXPECT_EQ(contents(paths.imported), c.imported_after);
  }
}

TEST_F(BlocklistTest, ImportSourceFailuresChangeNothing) {
  write_file(paths.blocklist, "a\n");
  // The good line x.com stands before the invalid bytes, so an import that worked line by line
  // would leave it behind in the files checked at the end.
  write_file(dir / "bad.txt", "x.com\n\xED\xA0\x80\n");  // a UTF-16 surrogate
  struct {
    std::string path;
    const char* error;
  } cases[] = {
      {dir / "bad.txt", "stream did not contain valid UTF-8"},
      {dir / "missing.txt", "No such file or directory (os error 2)"},
      {dir.path(), "Is a directory (os error 21)"},
      {"", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto answer = call(ctx, "import_blocklist", {{"path", c.path}});
    ASSERT_FALSE(answer.ok()) << c.path;
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_EQ(read_file_or_die(paths.blocklist), "a\n");
  EXPECT_FALSE(file_exists(paths.imported));
}

TEST_F(BlocklistTest, ImportPathIsTakenLiterally) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::mkdir((dir / "~").c_str(), 0755), 0);
  write_file(dir / "~/list.txt", "t.com\n");
  // The path must be relative for ~ to stand at its front, and so the test has to move into the
  // directory. A ~ replaced by the home directory would miss the file, which lies in a folder
  // really named ~.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto relative = import_blocklist(paths, "~/list.txt");
  // Goes back before any check on the result can end the test: the working directory belongs to
  // the whole process, and later tests would otherwise start in a temporary directory.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(relative.ok()) << relative.error();
  EXPECT_EQ(*relative, 1u);
  EXPECT_EQ(read_file_or_die(paths.imported), "t.com\n");
}

// ---------------------------------------------------------------------------
// export_blocklist.

TEST_F(BlocklistTest, ExportCopiesTheBlocklistUnderHome) {
  ASSERT_EQ(::mkdir((dir / "Desktop").c_str(), 0755), 0);
  const std::string exported = dir / "Desktop/ramparo-blocklist.txt";
  // HOME is joined as it stands, so a trailing slash gives "//Desktop". A HOME that is not UTF-8
  // is treated like one that is unset. A blocklist with an invalid byte is exported as an empty
  // file, not up to that byte.
  struct {
    const char* label;
    std::optional<std::string> home;
    std::optional<std::string> blocklist;
    std::string answer;  // JSON text, or the error text
    bool ok;
    std::optional<std::string> written;
  } cases[] = {
      {"byte-for-byte copy", dir.path(), "#c\r\n\n a \nb", "\"" + exported + "\"", true,
       "#c\r\n\n a \nb"},
      {"HOME ending in a slash gives a double slash", dir.path() + "/", "a\n",
       "\"" + dir.path() + "//Desktop/ramparo-blocklist.txt\"", true, "a\n"},
      {"missing blocklist exported empty", dir.path(), std::nullopt, "\"" + exported + "\"", true,
       ""},
      {"unreadable blocklist exported empty", dir.path(), "a\n\xFF", "\"" + exported + "\"", true,
       ""},
      {"HOME unset", std::nullopt, "a\n", "HOME not set", false, std::nullopt},
      {"HOME not UTF-8", dir.path() + "\xFF", "a\n", "HOME not set", false, std::nullopt},
      {"no Desktop folder", dir / "nowhere", "a\n", "No such file or directory (os error 2)", false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A longer earlier export must be replaced, not overwritten in part.
    write_file(exported, "an earlier, longer export\n");
    // In the failing cases the earlier export is removed first, so finding no file afterwards
    // shows that the command created none.
    if (!c.ok) ::unlink(exported.c_str());
    put(paths.blocklist, c.blocklist);
    ctx.env.home = c.home;
    auto answer = call(ctx, "export_blocklist");
    // Must stop here on a mismatch, since the next line reads either the text or the error
    // according to what the case expects.
    ASSERT_EQ(answer.ok(), c.ok);
    EXPECT_EQ(c.ok ? answer->text : answer.error(), c.answer);
    EXPECT_EQ(contents(exported), c.written);
    EXPECT_EQ(contents(paths.blocklist), c.blocklist);
  }
}

}  // namespace
}  // namespace ramparo
