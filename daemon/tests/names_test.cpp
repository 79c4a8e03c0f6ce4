// Which names the engine blocks for an entry, and the servers-file it
// writes from a list.
#include "names.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "contract.hpp"
#include "engine.hpp"
#include "servers_file.hpp"
#include "support.hpp"
#include "text.hpp"

namespace ramparo::daemon {
namespace {

// For dnsmasq a server= line with an address sends the name there, here to port 5353 on this
// machine, while one without an address has the name answered locally and never forwarded. It is
// passed without a newline; the writer adds that.
constexpr std::string_view kLastLine = "server=/check.invalid/127.0.0.1#5353";

// dns_name either gives the one form the engine uses (lower case, no final dot, international
// names in their xn-- form) or nullopt.
TEST(Names, DnsNameRule) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
  };
  // The lengths sit on the limits of DNS: three labels of 63, three dots and 61 more make 63 * 3 +
  // 3 + 61 = 253 characters. One "b" more is refused, though that last label, at 62, would still
  // be allowed by itself.
  const std::string label63(63, 'a');
  const std::string long_name =
      label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // One final dot is taken off, but two leave an empty label and are refused. Characters such as
  // "/" and "#" must not pass, because they have a meaning of their own in a servers-file line. A
  // last label of digits alone is refused, which also keeps out addresses such as 1.2.3.4.
  const Case cases[] = {
      {"example.com", "example.com"},
      {"Ads.Example.COM", "ads.example.com"},
      {"example.com.", "example.com"},
      {"_dmarc.example.com", "_dmarc.example.com"},
      {"bücher.de", "xn--bcher-kva.de"},
      {"com", "com"},
      {"xn--bcher-kva.de", "xn--bcher-kva.de"},
      {label63 + ".com", label63 + ".com"},
      {long_name, long_name},
      {long_name + "b", std::nullopt},  // 254 characters
      {label63 + "a.com", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"a..com", std::nullopt},
      {".example.com", std::nullopt},
      {"example.com..", std::nullopt},
      {"bad name.com", std::nullopt},
      {"https://example.com", std::nullopt},
      {"example.com/path", std::nullopt},
      {"*.example.com", std::nullopt},
      {"||example.com^", std::nullopt},
      {"server=/x/", std::nullopt},
      {"a#b.com", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"0.0.0.0", std::nullopt},
      {"example.123", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dns_name(c.text), c.name) << c.text;
  }
}

// An entry is either one plain name or, in the manner of a hosts file, an address followed by
// names. An empty result means that the entry blocks nothing.
TEST(Names, EntriesPlainAndHostsStyle) {
  struct Case {
    const char* entry;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"example.com", {"example.com"}},
      {"0.0.0.0 ads.example.com", {"ads.example.com"}},
      {"127.0.0.1\tTracker.example.net", {"tracker.example.net"}},
      {"::1 six.example.org", {"six.example.org"}},
      {"0.0.0.0 a.com b.com  # two at once", {"a.com", "b.com"}},
      {"0.0.0.0 localhost", {}},
      {"127.0.0.1 localhost.localdomain", {}},
      {"::1 ip6-localhost ip6-loopback", {}},
      {"255.255.255.255 broadcasthost", {}},
      {"0.0.0.0 0.0.0.0", {}},
      {"0.0.0.0", {}},
      {"10.0.0.1 intranet.example.com", {}},
      {"0.0.0.0 good.com bad/name", {}},
      {"example.com # comment", {}},
      {"example.com#x", {}},
      {"||ads.example.com^", {}},
      {"address=/x.com/0.0.0.0", {}},
      {"two words", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names_of_entry(c.entry), c.names) << c.entry;
  }
}

TEST(ServersFile, WritesTheListInDnsmasqOrderAndEndsWithTheSelfCheck) {
  test::TempDir dir;
  auto paths = EnginePaths::under(dir.path());
  // mkdir makes one level at a time, so run has to exist before the runtime folder below it.
  ASSERT_EQ(::mkdir((dir / "run").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(paths.runtime_dir.c_str(), 0755), 0);
  // Block boundaries fall inside lines: a list longer than the reader's block.
  std::string list =
      "# a comment\nPlain.example.com\r\n  \n0.0.0.0 hosts.example.com\nx.io\n0.0.0.0 b.co a.co\n";
  std::vector<std::string> expected = {"plain.example.com", "hosts.example.com", "x.io", "b.co",
                                       "a.co"};
  // The loop adds about 1.35 million bytes, more than one block of 1 MiB. Every second line is in
  // hosts style, so both forms meet the block's edge handling.
  for (int i = 0; i < 60000; ++i) {
    std::string name = "n" + std::to_string(i) + ".example.org";
    if (i == 777) {  // the longest name there is: 253 bytes
      // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253. Being the longest, this name must come out first in
      // the file.
      name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
             std::string(61, 'd');
    }
    list += (i % 2 ? "0.0.0.0 " : "") + name + "\n";
    expected.push_back(name);
  }
  // Three entries that give no name, then a good one without a newline, which must still be read.
  list += "||adblock.example^\n127.0.0.1 localhost\nnot a name\nlast.example.net";  // no final LF
  expected.push_back("last.example.net");
  test::write_file(dir / "blocklist.txt", list);

  auto names_read = read_list_names(dir / "blocklist.txt", {});
  ASSERT_TRUE(names_read) << names_read.error();
  // Four entries from the opening text, 60,000 from the loop and the last line make 60,005.
  // Comment and blank lines count neither here nor as skipped.
  EXPECT_EQ(names_read->entries, 60005u);  // "0.0.0.0 b.co a.co" is one entry
  EXPECT_EQ(names_read->skipped, 3u);
  auto count = write_servers_file(*names_read, paths.servers_file, kLastLine);
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 60006u);

  // Many names to a line, every line within what dnsmasq reads whole
  // (1,024 bytes), the names in the order dnsmasq sorts them into (longest
  // first, then byte by byte); the self-check alone last.
  std::stable_sort(expected.begin(), expected.end(),
                   [](const std::string& a, const std::string& b) {
                     return a.size() != b.size() ? a.size() > b.size() : a < b;
                   });
  std::string file = test::read_file_or_die(paths.servers_file);
  const std::string self_check = std::string(kLastLine) + "\n";
  // Guards the two subtractions below: with a shorter file the unsigned size would wrap round.
  ASSERT_GE(file.size(), self_check.size());
  EXPECT_EQ(file.substr(file.size() - self_check.size()), self_check);
  // With the self-check cut off, what remains is lines of one shape, which the loop can parse
  // without a special case.
  file.resize(file.size() - self_check.size());
  std::vector<std::string> names;
  size_t lines = 0;
  for (size_t at = 0; at < file.size(); ++lines) {
    size_t end = file.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the last line has no newline";
    std::string_view line(file.data() + at, end - at);
    // The 1 counts the newline. The bound asked for here, 1,000, stays below what dnsmasq reads.
    ASSERT_LE(line.size() + 1, 1000u) << line;
    ASSERT_TRUE(line.starts_with("server=/") && line.ends_with("/")) << line;
    // Eight bytes are "server=/". With the closing slash gone as well, just names with single
    // slashes between them are left.
    line.remove_prefix(8);
    line.remove_suffix(1);
    // When no slash is left, find gives npos and min turns it into the line's end, so the last
    // name is taken too. For "a.co/b.co", from is 0, then 5, then 10, which is past the size of 9
    // and ends the loop.
    for (size_t from = 0, slash; from <= line.size(); from = slash + 1) {
      slash = std::min(line.find('/', from), line.size());
      names.emplace_back(line.substr(from, slash - from));
    }
    at = end + 1;
  }
  EXPECT_EQ(names, expected);
  // Asks for more than 20 names to a line on average, so under 3,000 lines. A name of 18
  // characters and its slash take 19 bytes, which lets about 52 fit in one.
  EXPECT_LT(lines, expected.size() / 20);
  struct stat st {};
  ASSERT_EQ(::stat(paths.servers_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // dnsmasq reads it as nobody
  // No temporary file may stay beside the finished one.
  EXPECT_FALSE(test::file_exists(paths.servers_file + ".tmp"));

  // A missing list blocks nothing but the self-check name.
  auto missing = read_list_names(dir / "missing.txt", {});
  // A list that is not there is read as an empty one, not as an error.
  ASSERT_TRUE(missing) << missing.error();
  auto empty = write_servers_file(*missing, paths.servers_file, kLastLine);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, 0u);
  // The whole text is compared, which shows that the 60,006 names written before are gone.
  EXPECT_EQ(test::read_file_or_die(paths.servers_file), std::string(kLastLine) + "\n");
}

// Each name is written and counted once, however often and in whatever form
// the list names it: merged hosts files are full of repeats.
TEST(ServersFile, CountsAndWritesEachNameOnce) {
  test::TempDir dir;
  auto paths = EnginePaths::under(dir.path());
  ASSERT_EQ(::mkdir((dir.path() + "/run").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(paths.runtime_dir.c_str(), 0755), 0);
  std::string list;
  for (int i = 0; i < 20400; ++i) list += "n" + std::to_string(i) + ".example.org\n";
  // i * 7 reaches 2,793 at most, well below 20,400, so each of these 400 lines repeats a name
  // already listed. Odd ones come in upper case in hosts style, even ones with a final dot.
  for (int i = 0; i < 400; ++i) {
    std::string name = "n" + std::to_string(i * 7) + ".example.org";
    std::string upper;
    // toupper is undefined for a negative value other than EOF, and a plain char may be negative,
    // so it goes through unsigned char.
    for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    list += i % 2 ? "0.0.0.0 " + upper + "\n" : name + ".\n";
  }
  test::write_file(dir / "blocklist.txt", list);
  auto names = read_list_names(dir / "blocklist.txt", {});
  ASSERT_TRUE(names) << names.error();
  // Entries are counted as read, repeats included: 20,400 + 400. Repeats fall away in the count
  // that the writer returns.
  EXPECT_EQ(names->entries, 20800u);
  auto distinct = write_servers_file(*names, paths.servers_file, kLastLine);
  ASSERT_TRUE(distinct) << distinct.error();
  EXPECT_EQ(*distinct, 20400u);
  std::vector<std::string> written;
  // The text is a temporary that lives until this statement ends. The views into it are therefore
  // copied into strings before they are kept.
  for_each_line(test::read_file_or_die(paths.servers_file), [&](std::string_view line) {
    if (line == kLastLine) return;
    line.remove_prefix(8);  // "server=/"
    line.remove_suffix(1);
    for (size_t from = 0, slash; from <= line.size(); from = slash + 1) {
      slash = std::min(line.find('/', from), line.size());
      written.emplace_back(line.substr(from, slash - from));
    }
  });
  EXPECT_EQ(written.size(), 20400u);
  // unique compares neighbours alone, so equal names have to be brought together first.
  std::sort(written.begin(), written.end());
  EXPECT_EQ(std::unique(written.begin(), written.end()), written.end()) << "each name once";
}

// The adds since a rebuild, folded in after the list's names and before the
// last line; folded again, the file holds the latest adds alone, in lines
// dnsmasq reads whole.
TEST(ServersFile, FoldsTheAddsInAfterTheListsNames) {
  test::TempDir dir;
  auto paths = EnginePaths::under(dir.path());
  ASSERT_EQ(::mkdir((dir.path() + "/run").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(paths.runtime_dir.c_str(), 0755), 0);
  // Given in the reverse of the order written, which shows that the list's part is sorted.
  test::write_file(dir / "blocklist.txt", "b.example\na.example\n");
  auto names = read_list_names(dir / "blocklist.txt", {});
  ASSERT_TRUE(names) << names.error();
  uint64_t reported = 0;
  // The optional last argument receives the size in bytes of what stands before the last line,
  // here 29. A later fold needs that number to know where the list's names end.
  ASSERT_TRUE(write_servers_file(*names, paths.servers_file, kLastLine, &reported));
  const std::string list_part = "server=/a.example/b.example/\n";
  ASSERT_EQ(test::read_file_or_die(paths.servers_file), list_part + std::string(kLastLine) + "\n");
  EXPECT_EQ(reported, list_part.size()) << "the list's part as the fold keeps it";

  // The fold keeps the given number of bytes, writes the adds after them and puts the last line
  // back at the end.
  ASSERT_TRUE(
      fold_into_servers_file(paths.servers_file, list_part.size(), kLastLine, {"added.example"}));
  EXPECT_EQ(test::read_file_or_die(paths.servers_file),
            list_part + "server=/added.example/\n" + std::string(kLastLine) + "\n");
  std::vector<std::string> many = {"added.example"};
  for (int i = 0; i < 100; ++i) many.push_back("n" + std::to_string(i) + ".added.example");
  // The same size is passed as for the first fold, so the line that one wrote is replaced and
  // added.example is not named twice.
  ASSERT_TRUE(fold_into_servers_file(paths.servers_file, list_part.size(), kLastLine, many));
  std::string text = test::read_file_or_die(paths.servers_file);
  // added.example is shorter than the names after it yet stands first: the adds are not put in the
  // longest-first order of the list's names.
  ASSERT_TRUE(text.starts_with(list_part + "server=/added.example/n0.added.example/")) << text;
  ASSERT_TRUE(text.ends_with("/\n" + std::string(kLastLine) + "\n")) << text;
  size_t lines = 0, named = 0;
  for_each_line(text, [&](std::string_view line) {
    ++lines;
    EXPECT_LE(line.size() + 1, 1000u);
    // A line has one slash more than it has names: "server=/a.example/b.example/" has three for
    // two. The last line has slashes too and must be left out of the sum.
    if (line != kLastLine) named += std::count(line.begin(), line.end(), '/') - 1;
  });
  // The 101 adds take more than 1,000 bytes, so they need at least two lines; with the list's line
  // and the last line that makes four or more.
  EXPECT_GT(lines, 3u);
  // The two names of the list and the 101 adds, 103 in all, which would be off if the first fold's
  // line had stayed.
  EXPECT_EQ(named, 2 + many.size());
  EXPECT_FALSE(std::filesystem::exists(paths.servers_file + ".tmp"));
}

// The add's check for an entry already there, which reads the list in
// blocks and splits only the stretches holding the name's bytes.
TEST(AppendEntry, AppendsOnlyWhatNoEntryEquals) {
  // The result is the whole file afterwards, so a row with nothing appended also shows that the
  // file was left as it was.
  struct Case {
    std::string list;
    bool appended;
    std::string result;
  };
  const std::string d = "dup.example";
  // A line so long that the next one starts just before the reader's block
  // of 1 MiB ends, and so is split between two blocks.
  const std::string filler = std::string((1 << 20) - 4, 'f') + "\n";
  // White space and a CR round an entry do not make it another one, but a "#", a longer name or a
  // stray byte before it does. In the filler rows the next line starts at byte 1,048,573, three
  // before the block ends: "dup" is in the first block and ".example" in the second. With the "x"
  // before it, the same split must not pass for a match.
  const Case cases[] = {
      {"", true, d + "\n"},
      {d + "\n", false, d + "\n"},
      {"  " + d + "\t\r\n", false, "  " + d + "\t\r\n"},
      {"a.example\n" + d, false, "a.example\n" + d},  // the last line, no LF
      {"a.example", true, "a.example\n" + d + "\n"},  // the last line completed first
      {"#" + d + "\n", true, "#" + d + "\n" + d + "\n"},
      {"x" + d + "\n" + d + ".org\n", true, "x" + d + "\n" + d + ".org\n" + d + "\n"},
      {"\xff " + d + "\n", true, "\xff " + d + "\n" + d + "\n"},
      {filler + d + "\n", false, filler + d + "\n"},
      {filler + "x" + d + "\n", true, filler + "x" + d + "\n" + d + "\n"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    test::write_file(dir / "blocklist.txt", c.list);
    auto added = append_entry(dir / "blocklist.txt", d, equal_entry(d), {});
    ASSERT_TRUE(added) << added.error();
    // The list is cut to 40 bytes in the message because two rows hold more than 1 MiB.
    EXPECT_EQ(*added, c.appended) << c.list.substr(0, 40);
    // EXPECT_TRUE on the comparison keeps a failure short, where EXPECT_EQ would print both texts
    // in full.
    EXPECT_TRUE(test::read_file_or_die(dir / "blocklist.txt") == c.result) << c.list.substr(0, 40);
  }
}

}  // namespace
}  // namespace ramparo::daemon
