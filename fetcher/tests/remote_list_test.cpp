// The remote list's checks and its update: what an answer's names are, which
// answers are refused, and that the kept copy only ever changes whole, to a
// list that passed them.
#include "remote_list.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "http_fetch.hpp"
#include "list_update.hpp"
#include "support.hpp"
#include "text.hpp"

namespace ramparo::remote {
namespace {

// The source host given to parse_list throughout these tests. The withheld counts depend on it:
// never_taken drops this name and githubusercontent.com, but not a name below it.
constexpr std::string_view kHost = "raw.githubusercontent.com";

// Copies each line out of the view it is given, in order and with repeats kept, so that a name
// listed twice would show up in the comparison.
std::vector<std::string> lines_of(const std::string& names) {
  std::vector<std::string> out;
  for_each_line(names, [&](std::string_view line) { out.emplace_back(line); });
  return out;
}

TEST(RemoteList, TakesTheNamesTheEntryRulesGive) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
    uint64_t skipped;
    // Counts each time a withheld name is listed, since never_taken is asked before repeats are
    // removed. In the public suffix case "com" stands on two lines, so five different names give
    // 6.
    uint64_t withheld;
  };
  const Case cases[] = {
      // The head of every hosts list of this kind: the machine's own names.
      {"# Title: a list\n#\n127.0.0.1 localhost\n127.0.0.1 localhost.localdomain\n"
       "255.255.255.255 broadcasthost\n::1 localhost\nfe80::1%lo0 localhost\n0.0.0.0 0.0.0.0\n"
       "\n# [section]\n0.0.0.0 ads.example.com\n",
       {"ads.example.com"},
       6,
       0},
      {"0.0.0.0 A.Example.COM\r\n0.0.0.0 a.example.com\n127.0.0.1 a.example.com\n",
       {"a.example.com"},
       0,
       0},
      {"0.0.0.0 x.example y.example # two\n::1 z.example",
       {"x.example", "y.example", "z.example"},
       0,
       0},
      {"plain.example\n", {"plain.example"}, 0, 0},
      {"0.0.0.0 bücher.de\n", {"xn--bcher-kva.de"}, 0, 0},
      // A hosts line pointing a name elsewhere is no block: never taken.
      {"1.2.3.4 bank.example\n10.0.0.1 intranet.example\n", {}, 2, 0},
      // Public suffixes: the daemon would block every name below them.
      {"0.0.0.0 com\n0.0.0.0 co.uk\n0.0.0.0 github.io\n0.0.0.0 xn--p1ai\n0.0.0.0 nosuchtld\n"
       "0.0.0.0 ok.example com\n",
       {"ok.example"},
       0,
       6},
      // The list's own host and the domains above it: never fetched again.
      {"0.0.0.0 raw.githubusercontent.com\n0.0.0.0 githubusercontent.com\n"
       "0.0.0.0 cdn.raw.githubusercontent.com\n0.0.0.0 xraw.githubusercontent.com\n",
       {"cdn.raw.githubusercontent.com", "xraw.githubusercontent.com"},
       0,
       2},
      // What a captive portal or a broken mirror answers instead.
      {"<!DOCTYPE html>\n<html><body>Sign in to the network</body></html>\n", {}, 2, 0},
      {std::string("\x1f\x8b\x08\0\0\0\0\0", 8) + "\xff\xfe\n\x01\x02", {}, 2, 0},
      {"||ads.example^\naddress=/x.example/0.0.0.0\n0.0.0.0 good.example bad/name\n", {}, 3, 0},
      {"", {}, 0, 0},
  };
  for (const Case& c : cases) {
    ParsedList list = parse_list(c.text, kHost);
    EXPECT_EQ(lines_of(list.names), c.names) << c.text;
    // The count is kept beside the names, not worked out from them, so it is checked on its own.
    // refusal relies on it for its bounds.
    EXPECT_EQ(list.count, c.names.size()) << c.text;
    EXPECT_EQ(list.skipped, c.skipped) << c.text;
    EXPECT_EQ(list.withheld, c.withheld) << c.text;
  }
}

TEST(RemoteList, HostOfTheUrl) {
  // Ties kHost to the real URL: if the list moved to another host, this fails before the withheld
  // cases test the wrong name.
  EXPECT_EQ(host_of(kListUrl), kHost);
  // The search for the host's end starts after "://", so the colon of the scheme is not taken for
  // the one before the port.
  EXPECT_EQ(host_of("https://example.com:8443/x"), "example.com");
  // With no port, path, query or fragment after it, the host runs to the end of the text.
  EXPECT_EQ(host_of("https://example.com"), "example.com");
}

// "0.0.0.0 n<first>.example" ... for `count` names.
std::string hosts_lines(int first, int count) {
  // Each number gives a different name, so two ranges share just the names whose numbers overlap:
  // (0, 1000) and (500, 1000) have n500 to n999 in common, 500 names.
  std::string text;
  for (int i = first; i < first + count; ++i)
    text += "0.0.0.0 n" + std::to_string(i) + ".example\n";
  return text;
}

// Pairs of lists on both sides of each bound in refusal. An empty fresh list is refused before the
// kept one is looked at, so it fails even on a first fetch.
TEST(RemoteList, RefusesAListThatChangesTooMuchAtOnce) {
  struct Case {
    std::string kept;
    std::string fresh;
    std::string refused;  // the start of the reason; empty: taken
  };
  // Worked through for 1000 kept names: a fresh list from n500 on shares 500 and drops 500, and
  // 500 * 2 is not above 1000, so it is taken. From n501 on it drops 501, and 1002 is above 1000.
  // For 100 kept names the growth bound is max(100, 1000): 1100 fresh names add 1000 and pass,
  // 1101 add 1001 and don't.
  const Case cases[] = {
      {"", hosts_lines(0, 10), ""},  // the first fetch: nothing to compare with
      {"", "", "it names no domain"},
      {"", "<html></html>\n", "it names no domain (1 lines skipped)"},
      {hosts_lines(0, 90000), hosts_lines(0, 10), "it would drop 89990 of the 90000 domains kept"},
      {hosts_lines(0, 90000), hosts_lines(100000, 90000), "it would drop 90000 of the 90000"},
      {hosts_lines(0, 90000), "", "it names no domain"},
      // Half of the names replaced is still taken; one more is not.
      {hosts_lines(0, 1000), hosts_lines(500, 1000), ""},
      {hosts_lines(0, 1000), hosts_lines(501, 1000), "it would drop 501 of the 1000"},
      {hosts_lines(0, 90000), hosts_lines(0, 45000), ""},
      {hosts_lines(0, 90000), hosts_lines(0, 44999), "it would drop 45001 of the 90000"},
      // Growth: up to the kept list's size again, and at least 1,000.
      {hosts_lines(0, 100), hosts_lines(0, 1100), ""},
      {hosts_lines(0, 100), hosts_lines(0, 1101), "it would add 1001 domains to the 100 kept"},
      {hosts_lines(0, 5000), hosts_lines(0, 10000), ""},
      {hosts_lines(0, 5000), hosts_lines(0, 10001), "it would add 5001 domains to the 5000 kept"},
  };
  for (const Case& c : cases) {
    // The fresh list comes first here, though the cases put the kept one first. Both go through
    // parse_list because these texts are hosts lines; kept_names would take a whole line, address
    // included, as the name.
    std::string why = refusal(parse_list(c.fresh, kHost), parse_list(c.kept, kHost));
    // Compared whole when no refusal is expected: any text starts with an empty string, so the
    // check below would pass whatever the reason was.
    if (c.refused.empty()) {
      EXPECT_EQ(why, "") << c.fresh.substr(0, 40);
    } else {
      EXPECT_TRUE(why.starts_with(c.refused)) << why;
    }
  }
}

// An empty result stands both for a line of another header and for a value not fit to send. The
// name is matched whole and in any case, so "X-ETag" and "ETags" give nothing for "etag", and a
// value with a control character, a byte outside ASCII or more than a thousand characters is
// dropped.
TEST(Headers, ValuesKeptOnlyWhenTheyCanBeSentBack) {
  struct Case {
    std::string line;
    std::string name;
    std::string value;
  };
  const Case cases[] = {
      {"ETag: \"abc\"\r\n", "etag", "\"abc\""},
      {"etag:W/\"x-1\"\r\n", "etag", "W/\"x-1\""},
      {"Last-Modified: Wed, 21 Oct 2015 07:28:00 GMT\r\n", "last-modified",
       "Wed, 21 Oct 2015 07:28:00 GMT"},
      {"X-ETag: \"a\"\r\n", "etag", ""},
      {"ETags: \"a\"\r\n", "etag", ""},
      {"ETag:\r\n", "etag", ""},
      {"ETag: \"a\x01b\"\r\n", "etag", ""},
      {"ETag: \"caf\xc3\xa9\"\r\n", "etag", ""},
      {"ETag: \"" + std::string(1100, 'a') + "\"\r\n", "etag", ""},
      {"HTTP/1.1 200 OK\r\n", "etag", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(header_of_line(c.line, c.name), c.value) << c.line;
}

// A server answering from a script, and what it was asked.
struct FakeServer {
  std::vector<Request> requests;
  std::vector<Result<Answer>> answers;  // in turn

  Fetch fetch() {
    // The function holds a pointer to this server, so the server must outlive it. That is also how
    // the tests can read `requests` after the run.
    return [this](const Request& request) -> Result<Answer> {
      // Recorded before the script is looked at, so a request nobody expected still shows up in
      // the count.
      requests.push_back(request);
      if (answers.empty()) return fail("no answer scripted");
      // Copied out before the erase, which destroys the element that front() refers to.
      Result<Answer> next = answers.front();
      answers.erase(answers.begin());
      return next;
    };
  }
};

// Empty validators by default: an answer whose server sent neither ETag nor Last-Modified.
Answer ok(std::string body, std::string etag = "", std::string modified = "") {
  return {200, std::move(body), std::move(etag), std::move(modified)};
}
Answer not_modified() { return {304, "", "", ""}; }

// What tells whether a file was touched, even by a write of the same bytes: a new file renamed
// into place has another inode, and one rewritten in place has another modification time.
struct FileSeen {
  ino_t inode = 0;
  int64_t mtime_ns = 0;
  std::string bytes;
  bool operator==(const FileSeen&) const = default;
};

FileSeen seen(const std::string& path) {
  struct stat st {};
  // A missing file gives the default values, so two looks at a missing file compare equal.
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec,
          test::read_file_or_die(path)};
}

class Update : public ::testing::Test {
 protected:
  // Declared before `paths`, which is built from it: members are initialised in the order of their
  // declaration.
  test::TempDir dir;
  RemoteListPaths paths = RemoteListPaths::in(dir.path());
  FakeServer server;
  const std::string url = kListUrl;

  // One run of the fetch service. The files in `dir` and the requests and answers in `server`
  // carry over from one run to the next within a test; each test starts with new ones.
  Outcome run() { return update(paths, url, server.fetch()); }
};

TEST_F(Update, KeepsTheFirstListAndAsksOnlyWhetherItChanged) {
  // One line that is skipped (localhost), one name that is withheld (com) and a comment that
  // counts as neither, so that each number in the message has its own source.
  const std::string list =
      "# a list\n127.0.0.1 localhost\n" + hosts_lines(0, 3000) + "0.0.0.0 com\n";
  server.answers = {ok(list, "\"v1\"", "Wed, 21 Oct 2015 07:28:00 GMT"), not_modified()};

  Outcome first = run();
  EXPECT_TRUE(first.up_to_date);
  EXPECT_TRUE(
      first.message.starts_with("Remote hosts list fetched: 3000 domains kept, 1 lines "
                                "skipped, 1 names withheld"))
      << first.message;
  // Stops the test here on a mismatch, since the lines below index into the requests.
  ASSERT_EQ(server.requests.size(), 1u);
  EXPECT_EQ(server.requests[0].url, url);
  // With nothing kept there is nothing to ask about, so the request carries no condition.
  EXPECT_EQ(server.requests[0].etag, "");
  EXPECT_EQ(server.requests[0].last_modified, "");
  EXPECT_EQ(server.requests[0].max_bytes, kMaxListBytes);

  // The copy: a comment saying where it came from, then the names.
  std::string kept = test::read_file_or_die(paths.kept);
  ASSERT_TRUE(kept.starts_with("# " + url + ", fetched ")) << kept.substr(0, 200);
  EXPECT_EQ(kept.substr(kept.find('\n') + 1), parse_list(hosts_lines(0, 3000), kHost).names);
  // The copy can be read back as a list: its first line is a comment, and a bare name is an entry.
  EXPECT_EQ(parse_list(kept, kHost).count, 3000u);
  struct stat st {};
  ASSERT_EQ(::stat(paths.kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  Validators v = read_validators(paths, url);
  EXPECT_EQ(v.etag, "\"v1\"");
  EXPECT_EQ(v.last_modified, "Wed, 21 Oct 2015 07:28:00 GMT");
  // The names kept, not the lines of the answer, which were 3003.
  EXPECT_EQ(v.names, 3000u);

  // Unchanged: one conditional request, nothing written.
  FileSeen kept_before = seen(paths.kept), validators_before = seen(paths.validators);
  Outcome second = run();
  EXPECT_TRUE(second.up_to_date);
  EXPECT_EQ(second.message, "Remote hosts list unchanged (304 Not Modified): 3000 domains kept");
  ASSERT_EQ(server.requests.size(), 2u);
  EXPECT_EQ(server.requests[1].etag, "\"v1\"");
  EXPECT_EQ(server.requests[1].last_modified, "Wed, 21 Oct 2015 07:28:00 GMT");
  // Equal inode and time as well as bytes: the copy was not even replaced by an identical one.
  EXPECT_EQ(seen(paths.kept), kept_before);
  EXPECT_EQ(seen(paths.validators), validators_before);
}

TEST_F(Update, AFailedOrRefusedFetchLeavesTheLastGoodCopy) {
  server.answers = {ok(hosts_lines(0, 3000), "\"v1\"")};
  ASSERT_TRUE(run().up_to_date);
  // Taken once, before the loop: every case below must leave the files exactly as this first fetch
  // made them.
  const FileSeen kept = seen(paths.kept), validators = seen(paths.validators);

  struct Case {
    Result<Answer> answer;
    std::string why;  // after "error: failed to fetch the remote hosts list: "
    // True where an answer arrived and was refused; a failed transfer has no body to keep.
    bool aside;       // the answer kept aside
  };
  const Case cases[] = {
      {fail("Could not resolve host: raw.githubusercontent.com"),
       "Could not resolve host: raw.githubusercontent.com", false},
      {fail("SSL certificate problem: unable to get local issuer certificate"),
       "SSL certificate problem: unable to get local issuer certificate", false},
      {fail("the answer is larger than 32 MiB"), "the answer is larger than 32 MiB", false},
      {ok(""), "the answer was refused: it names no domain", true},
      {ok("<html><body>Portal</body></html>\n"),
       "the answer was refused: it names no domain (1 lines skipped)", true},
      {ok(hosts_lines(0, 10), "\"v2\""),
       "the answer was refused: it would drop 2990 of the 3000 domains kept", true},
      {ok(hosts_lines(5000, 3000), "\"v3\""),
       "the answer was refused: it would drop 3000 of the 3000 domains kept", true},
      {ok(hosts_lines(0, 3000) + hosts_lines(10000, 3001)),
       "the answer was refused: it would add 3001 domains to the 3000 kept", true},
  };
  for (const Case& c : cases) {
    ::unlink(paths.refused.c_str());
    // Replaces the whole script, so an answer left over from one case can't serve the next.
    server.answers = {c.answer};
    Outcome outcome = run();
    EXPECT_FALSE(outcome.up_to_date);
    const std::string start = "error: failed to fetch the remote hosts list: " + c.why;
    EXPECT_TRUE(outcome.message.starts_with(start)) << outcome.message;
    EXPECT_TRUE(outcome.message.ends_with("; the last good copy stays (3000 domains)"))
        << outcome.message;
    EXPECT_EQ(seen(paths.kept), kept) << c.why;
    // The validators of a refused answer must not be stored. If "v2" were, the next request could
    // be answered with 304, and the old copy would pass for the list that was refused.
    EXPECT_EQ(seen(paths.validators), validators) << c.why;
    EXPECT_EQ(test::file_exists(paths.refused), c.aside) << c.why;
    if (c.aside) {
      // Kept aside as it came, not as parsed names, so that a person sees what the server really
      // sent.
      EXPECT_EQ(test::read_file_or_die(paths.refused), c.answer->body);
      EXPECT_NE(outcome.message.find("; kept aside in " + paths.refused), std::string::npos);
    }
    // Each request still asks about the good copy.
    EXPECT_EQ(server.requests.back().etag, "\"v1\"");
  }

  // A list changed within the bounds is taken, and the refused one goes.
  std::string changed = hosts_lines(100, 3000);
  server.answers = {ok(changed, "\"v4\"")};
  Outcome taken = run();
  EXPECT_TRUE(taken.up_to_date) << taken.message;
  EXPECT_TRUE(taken.message.starts_with("Remote hosts list fetched: 3000 domains kept"));
  // Compared as parsed names, because the file also starts with a comment about its fetch.
  EXPECT_EQ(parse_list(test::read_file_or_die(paths.kept), kHost).names,
            parse_list(changed, kHost).names);
  EXPECT_EQ(read_validators(paths, url).etag, "\"v4\"");
  // The last case above left a refused answer there, so this shows that a good fetch removes it.
  EXPECT_FALSE(test::file_exists(paths.refused));
}

TEST_F(Update, ASameListSentWholeIsNotRewritten) {
  // The same names three times: the second answer has a new ETag, the third repeats it.
  server.answers = {ok(hosts_lines(0, 50), "\"v1\""), ok(hosts_lines(0, 50), "\"v2\""),
                    ok(hosts_lines(0, 50), "\"v2\"")};
  ASSERT_TRUE(run().up_to_date);
  const FileSeen kept = seen(paths.kept);
  Outcome again = run();
  EXPECT_TRUE(again.up_to_date);
  EXPECT_EQ(again.message,
            "Remote hosts list unchanged: 50 domains kept (the server sent it whole)");
  EXPECT_EQ(seen(paths.kept), kept);
  // The new ETag is stored although the copy stays as it was; otherwise the next request would ask
  // with the old one and get the whole list again.
  EXPECT_EQ(read_validators(paths, url).etag, "\"v2\"");
  // With the same validators too, nothing at all is written.
  const FileSeen validators = seen(paths.validators);
  EXPECT_TRUE(run().up_to_date);
  EXPECT_EQ(seen(paths.validators), validators);
}

TEST_F(Update, NothingKeptAfterAFailedFirstFetch) {
  // One answer for each run of the loop below, in the order of its reasons. The 304 comes last:
  // with no copy there is nothing it could confirm, so it counts as a failure.
  server.answers = {fail("Failed to connect to raw.githubusercontent.com port 443"), ok(""),
                    not_modified()};
  for (const char* why : {"Failed to connect to raw.githubusercontent.com port 443",
                          "the answer was refused: it names no domain",
                          "the server answered 304 to a request for the whole list"}) {
    Outcome outcome = run();
    EXPECT_FALSE(outcome.up_to_date);
    EXPECT_TRUE(outcome.message.starts_with(std::string("error: failed to fetch the remote hosts "
                                                        "list: ") +
                                            why))
        << outcome.message;
    EXPECT_TRUE(outcome.message.ends_with("; nothing kept yet")) << outcome.message;
    EXPECT_FALSE(test::file_exists(paths.kept));
    EXPECT_FALSE(test::file_exists(paths.validators));
  }
}

TEST_F(Update, AsksForTheWholeListWhenTheValidatorsDoNotFitTheCopy) {
  server.answers = {ok(hosts_lines(0, 50), "\"v1\"", "Wed, 21 Oct 2015 07:28:00 GMT")};
  ASSERT_TRUE(run().up_to_date);
  // The file's raw text, used both to restore it before each case and as the base of the edited
  // forms.
  const std::string validators = test::read_file_or_die(paths.validators);

  struct Case {
    const char* what;
    std::function<void()> change;
    // The ETag the next request should carry; empty when the whole list is to be asked for.
    std::string etag;
  };
  const std::string kept = test::read_file_or_die(paths.kept);
  const Case cases[] = {
      {"as kept", [] {}, "\"v1\""},
      {"the copy changed by hand", [&] { test::write_file(paths.kept, kept + "x.example\n"); }, ""},
      {"the copy gone", [&] { ::unlink(paths.kept.c_str()); }, ""},
      {"for another list's URL",
       [&] {
         // Only the URL changes. The ETag stays well formed, so it has to be dropped because it
         // belongs to another list.
         std::string other = validators;
         other.replace(other.find(url), url.size(), "https://example.com/hosts");
         test::write_file(paths.validators, other);
       },
       ""},
      {"validators not JSON", [&] { test::write_file(paths.validators, "{"); }, ""},
      {"a validator that can't be sent back",
       [&] {
         std::string bad = validators;
         // In the JSON the ETag's own quotes are escaped, so the part replaced is six characters
         // long: backslash, quote, v, 1, backslash, quote. The new text is still valid JSON, but
         // its \n decodes to a line feed, which would end the header line of a request.
         bad.replace(bad.find("\\\"v1\\\""), 6, "\\\"v\\n1\\\"");
         test::write_file(paths.validators, bad);
       },
       ""},
  };
  for (const Case& c : cases) {
    // Both files are put back first, since the case before may have changed or removed either. The
    // "as kept" case shows that writing them again does not by itself make the validators unfit.
    test::write_file(paths.kept, kept);
    test::write_file(paths.validators, validators);
    c.change();
    // Only the request matters here, so the fetch fails and no new list is stored.
    server.answers = {fail("offline")};
    (void)run();
    EXPECT_EQ(server.requests.back().etag, c.etag) << c.what;
  }
}

TEST_F(Update, WritesWholeFilesOnly) {
  // What a fetch cut short left behind goes; the copies are 0644 whatever
  // the umask, and no file is left half written beside them.
  test::write_file(dir / ".hosts.txt.Ab12Cd", "half a list");
  test::write_file(dir / ".validators.json.Xy34Zw", "{");
  test::write_file(dir / "unrelated", "kept");
  // Under this umask a file created with mode 0644 would come out as 0600, so the mode has to be
  // set explicitly. The umask belongs to the whole process, so it is restored before the first
  // ASSERT, which could leave the test early.
  mode_t old = ::umask(077);
  server.answers = {ok(hosts_lines(0, 20), "\"v1\"")};
  Outcome outcome = run();
  ::umask(old);
  ASSERT_TRUE(outcome.up_to_date) << outcome.message;
  // Filled in the order of the names below, not in directory order, so the comparison does not
  // depend on the file system.
  std::vector<std::string> files;
  for (const char* name : {".hosts.txt.Ab12Cd", ".validators.json.Xy34Zw", "unrelated", "hosts.txt",
                           "validators.json", "refused.txt"}) {
    if (test::file_exists(dir / name)) files.push_back(name);
  }
  EXPECT_EQ(files, (std::vector<std::string>{"unrelated", "hosts.txt", "validators.json"}));
  for (const std::string& path : {paths.kept, paths.validators}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << path;
  }
}

TEST_F(Update, SaysWhenItsDirectoryIsMissing) {
  // The parent exists but this directory does not, and the update is expected to report it rather
  // than create it.
  paths = RemoteListPaths::in(dir / "missing");
  Outcome outcome = run();
  EXPECT_FALSE(outcome.up_to_date);
  EXPECT_TRUE(
      outcome.message.starts_with("error: failed to fetch the remote hosts list: cannot "
                                  "open " +
                                  paths.dir + ": No such file or directory"))
      << outcome.message;
  // The directory is opened before anything is asked of the server: no download is made that could
  // not be stored.
  EXPECT_TRUE(server.requests.empty());
}

}  // namespace
}  // namespace ramparo::remote
