// The connection monitor against fake lsof, timeout and host tools that
// print what the real ones print on Linux and macOS.
#include "connection_monitor.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "answers.hpp"
#include "commands.hpp"
#include "support.hpp"

namespace ramparo {
namespace {

using test::file_exists;
using test::read_file_or_die;
using test::write_file;
using test::write_script;

}  // namespace

void PrintTo(const LeakRecord& r, std::ostream* os) {
  *os << "{" << r.process << ", " << r.destination << ", " << r.matched_domain << "}";
}
void PrintTo(const ConnectionRecord& r, std::ostream* os) {
  *os << "{" << r.process << ", " << r.pid << ", " << r.destination << ", " << r.state << "}";
}

namespace {

const std::string kHeading =
    "COMMAND     PID  USER   FD   TYPE             DEVICE SIZE/OFF NODE NAME\n";

// ---------------------------------------------------------------------------
// Parsing rules, one table each.

struct LineCase {
  const char* line;
  bool accepted;
  const char* process;
  const char* pid;
  const char* remote;
  const char* state;
};

TEST(SplitConnectionLine, TakesTheFieldsByPosition) {
  const LineCase cases[] = {
      // Linux: numeric device.
      {"firefox   1234 alice   45u  IPv4 123456      0t0  TCP "
       "192.168.1.2:50000->93.184.216.34:443 (ESTABLISHED)",
       true, "firefox", "1234", "93.184.216.34:443", "(ESTABLISHED)"},
      // macOS: hexadecimal device, IPv6 in brackets.
      {"Google\\x20  5678 bob   23u  IPv6 0x1234abcd5678ef01      0t0  TCP "
       "[2001:db8::2]:50001->[2001:db8::1]:443 (ESTABLISHED)",
       true, "Google\\x20", "5678", "[2001:db8::1]:443", "(ESTABLISHED)"},
      // Exactly 9 fields: no state.
      {"curl 42 alice 3u IPv4 0x1 0t0 TCP 10.0.0.1:1->1.2.3.4:80", true, "curl", "42", "1.2.3.4:80",
       ""},
      // More than 10 fields: the state is field 10 alone.
      {"curl 42 alice 3u IPv4 0x1 0t0 TCP 10.0.0.1:1->1.2.3.4:80 (ESTABLISHED) extra", true, "curl",
       "42", "1.2.3.4:80", "(ESTABLISHED)"},
      // Runs of tabs and spaces, leading and trailing white space.
      {" \t curl\t\t42  alice 3u IPv4 0x1 0t0 TCP 10.0.0.1:1->1.2.3.4:80\t(ESTABLISHED) ", true,
       "curl", "42", "1.2.3.4:80", "(ESTABLISHED)"},
      // Unicode White_Space (here U+00A0 and U+3000) separates fields too.
      {"curl\xC2\xA0"
       "42 alice 3u IPv4 0x1 0t0 TCP\xE3\x80\x80"
       "10.0.0.1:1->1.2.3.4:80",
       true, "curl", "42", "1.2.3.4:80", ""},
      // U+FFFD from an undecodable byte is an ordinary character.
      {"fire\xEF\xBF\xBD"
       "fox 7 a 3u IPv4 0x1 0t0 TCP 10.0.0.1:1->1.2.3.4:80",
       true,
       "fire\xEF\xBF\xBD"
       "fox",
       "7", "1.2.3.4:80", ""},
      // A name without "->" is the remote end as a whole.
      {"nc 9 a 3u IPv4 0x1 0t0 TCP 1.2.3.4:80 (LISTEN)", true, "nc", "9", "1.2.3.4:80", "(LISTEN)"},
      // The remote end stops at a second "->".
      {"nc 9 a 3u IPv4 0x1 0t0 TCP a->b:1->c:2", true, "nc", "9", "b:1", ""},
      {"nc 9 a 3u IPv4 0x1 0t0 TCP ->", true, "nc", "9", "", ""},
      // Fewer than 9 fields.
      {"curl 42 alice 3u IPv4 0x1 0t0 10.0.0.1:1->1.2.3.4:80", false, "", "", "", ""},
      {"", false, "", "", "", ""},
      {"   \t ", false, "", "", "", ""},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = split_connection_line(c.line);
    ASSERT_EQ(parsed.has_value(), c.accepted);
    if (!parsed) continue;
    EXPECT_EQ(parsed->process, c.process);
    EXPECT_EQ(parsed->pid, c.pid);
    EXPECT_EQ(parsed->remote, c.remote);
    EXPECT_EQ(parsed->state, c.state);
  }
}

TEST(RemoteAddress, DropsThePortAndTheBrackets) {
  const std::pair<const char*, const char*> cases[] = {
      {"93.184.216.34:443", "93.184.216.34"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[[2001:db8::1]]:443", "2001:db8::1"},
      {"2001:db8::1", "2001:db8:"},  // unbracketed: the last ":" still counts as the port's
      {"example", "example"},
      {"[]:80", ""},
      {":80", ""},
      {"", ""},
      {"[a]b]:1", "a]b"},  // only the ends are cleaned
  };
  for (const auto& [remote, address] : cases) {
    EXPECT_EQ(remote_address(remote), address) << remote;
  }
}

TEST(PointerName, TakesTheTextAfterTheFirstPointer) {
  const std::pair<const char*, const char*> cases[] = {
      // nullptr: no name
      {"34.216.184.93.in-addr.arpa domain name pointer example.com.\n", "example.com"},
      {"34.216.184.93.in-addr.arpa domain name pointer Example.COM.\r\n", "example.com"},
      {"x pointer example.com...\n", "example.com"},
      {"x pointer \xE2\x80\x83"
       "example.com.\xC2\xA0\n",
       "example.com"},                                       // Unicode white space
      {"\xFF\xFE pointer example.com.", "example.com"},      // undecodable bytes
      {"x pointer \xC4\xB0.example.", "i\xCC\x87.example"},  // full lower-casing
      // Two answers: the text runs up to the second "pointer".
      {"4.3.2.1.in-addr.arpa domain name pointer a.example.com.\n"
       "4.3.2.1.in-addr.arpa domain name pointer b.example.com.\n",
       "a.example.com.\n4.3.2.1.in-addr.arpa domain name"},
      {"Host 4.3.2.1.in-addr.arpa. not found: 3(NXDOMAIN)\n", nullptr},
      {"", nullptr},
      {"x pointer ...\n", nullptr},
      {"x pointer\n", nullptr},
      {"x pointerpointer y", nullptr},
  };
  for (const auto& [output, name] : cases) {
    SCOPED_TRACE(output);
    auto got = pointer_name(output);
    if (name) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, name);
    } else {
      EXPECT_FALSE(got.has_value()) << *got;
    }
  }
}

TEST(LookupResultName, NeedsASuccessfulRun) {
  const std::string answer = "x domain name pointer example.com.\n";
  EXPECT_EQ(lookup_result_name(ProcessOutput{0, answer}), "example.com");
  EXPECT_EQ(lookup_result_name(ProcessOutput{1, answer}), std::nullopt);
  EXPECT_EQ(lookup_result_name(ProcessOutput{124, answer}), std::nullopt);  // timed out
  EXPECT_EQ(lookup_result_name(ProcessOutput{-1, answer}), std::nullopt);   // killed
  EXPECT_EQ(lookup_result_name(std::nullopt), std::nullopt);
}

TEST(NameMatchesEntry, EqualOrUnderTheEntry) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"example.com", "example.com", true},
      {"a.example.com", "example.com", true},
      {"a.b.example.com", "example.com", true},
      {"badexample.com", "example.com", false},
      {"example.com", "a.example.com", false},
      {"example.com.evil", "example.com", false},
      {".example.com", "example.com", true},
      {"com", "example.com", false},
      {"1.2.3.4", "2.3.4", true},
  };
  for (const auto& [name, entry, match] : cases) {
    EXPECT_EQ(name_matches_entry(name, entry), match) << name << " / " << entry;
  }
}

TEST(LoadBlockedNames, FollowsTheEntryRuleAndLowerCases) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"  Example.COM  \n", {"example.com"}},
      {"a.com\r\n\r\n\tB.com\t\nA.COM", {"a.com", "b.com", "a.com"}},  // duplicates kept
      {"#x.com\n # y.com\n", {"# y.com"}},  // the comment test comes before trimming
      {"\xC4\xB0stanbul.example\n", {"i\xCC\x87stanbul.example"}},
      {"\xE2\x80\x83wide.example\xE3\x80\x80\n", {"wide.example"}},
      {"# only\n#comments\n\n  \n", {}},
      {"ok.com\n\xFF.com\n", {}},  // not UTF-8: the whole file counts as empty
      {"", {}},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(dir / "blocklist.txt", c.text);
    EXPECT_EQ(load_blocked_names(dir / "blocklist.txt"), c.names);
  }
  EXPECT_TRUE(load_blocked_names(dir / "missing.txt").empty());
  EXPECT_TRUE(load_blocked_names(dir.path()).empty());  // a directory
}

// ---------------------------------------------------------------------------
// The commands, with fake tools in a directory that is the whole search path.

std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::vector<std::string> lines_of(const std::string& path) {
  if (!file_exists(path)) return {};
  std::vector<std::string> lines;
  std::istringstream in(read_file_or_die(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(bin_.c_str(), 0755), 0); }

  // A fake lsof printing `listing` (raw bytes) and ending with `status`; it
  // notes its arguments and that it ran.
  void install_lsof(std::string_view listing, int status = 0, std::string_view before = "") {
    write_file(dir_ / "lsof.out", listing);
    write_script(bin_ + "/lsof",
                 std::string(before) + "printf '%s\\n' \"$@\" > " + quoted(dir_ / "lsof.args") +
                     "\necho ran >> " + quoted(dir_ / "lsof.ran") + "\ncat " +
                     quoted(dir_ / "lsof.out") + "\nexit " + std::to_string(status) + "\n");
  }

  // Like the real timeout: drops the time limit and runs the command, found
  // here in its own directory (which stands for the search path), 127 when
  // it is not there.
  void install_timeout() {
    write_script(bin_ + "/timeout", "echo \"$*\" >> " + quoted(dir_ / "timeout.log") +
                                        "\n"
                                        "[ \"$1\" = -k ] && shift 2\n"
                                        "shift\n"
                                        "prog=\"${0%/*}/$1\"; shift\n"
                                        "[ -x \"$prog\" ] || exit 127\n"
                                        "exec \"$prog\" \"$@\"\n");
  }

  // A fake host: `arms` are shell case arms on the address; any other
  // address is not found, as the real tool reports it.
  void install_host(std::string_view arms) {
    write_script(bin_ + "/host", "printf '%s\\n' \"$1\" >> " + quoted(dir_ / "host.log") +
                                     "\ncase \"$1\" in\n" + std::string(arms) +
                                     "\n*) echo \"Host $1 not found: 3(NXDOMAIN)\"; exit 1 ;;\n"
                                     "esac\n");
  }

  void install_all(std::string_view listing, std::string_view host_arms) {
    install_lsof(listing);
    install_timeout();
    install_host(host_arms);
  }

  void write_blocklist(std::string_view text) { write_file(paths_.blocklist, text); }

  // The addresses looked up, sorted (the lookups run side by side).
  std::vector<std::string> lookups() const {
    auto lines = lines_of(dir_ / "host.log");
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  bool lsof_ran() const { return file_exists(dir_ / "lsof.ran"); }
  void forget_runs() const {
    ::unlink((dir_ / "host.log").c_str());
    ::unlink((dir_ / "timeout.log").c_str());
    ::unlink((dir_ / "lsof.ran").c_str());
  }

  std::string call(const char* command) const {
    CommandRequest request;
    request.name = command;
    CommandOutcome outcome = answer_call(Context{paths_, env_, {}}, request);
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    return outcome.ok() ? outcome->text : "";
  }

  test::TempDir dir_;
  std::string bin_ = dir_ / "bin";
  Paths paths_ = Paths::under(dir_.path());
  Environment env_{dir_.path(), bin_};
};

struct ConnectionsCase {
  const char* label;
  std::string listing;
  const char* json;
};

TEST_F(MonitorTest, ActiveConnectionsFromTheListing) {
  const ConnectionsCase cases[] = {
      {"heading only", kHeading, "[]"},
      {"nothing at all", "", "[]"},
      {"Linux and macOS lines, 10 and 9 fields",
       kHeading + "firefox   1234 alice   45u  IPv4 123456      0t0  TCP "
                  "192.168.1.2:50000->93.184.216.34:443 (ESTABLISHED)\n"
                  "Google    5678 bob   23u  IPv6 0x1234abcd5678ef01      0t0  TCP "
                  "[2001:db8::2]:50001->[2001:db8::1]:443 (ESTABLISHED)\n"
                  "curl 42 alice 3u IPv4 0x1 0t0 TCP 10.0.0.1:1->1.2.3.4:80\n",
       R"j([{"process":"firefox","pid":"1234","destination":"93.184.216.34:443","state":"(ESTABLISHED)"},)j"
       R"j({"process":"Google","pid":"5678","destination":"[2001:db8::1]:443","state":"(ESTABLISHED)"},)j"
       R"j({"process":"curl","pid":"42","destination":"1.2.3.4:80","state":""}])j"},
      {"one record per process name and remote end",
       kHeading +
           "firefox 1234 a 45u IPv4 1 0t0 TCP 10.0.0.2:50000->93.184.216.34:443 (ESTABLISHED)\n"
           "firefox 1240 a 46u IPv4 1 0t0 TCP 10.0.0.2:50001->93.184.216.34:443 (ESTABLISHED)\n"
           "firefox 1234 a 47u IPv4 1 0t0 TCP 10.0.0.2:50002->93.184.216.34:80 (ESTABLISHED)\n"
           "curl 99 a 3u IPv4 1 0t0 TCP 10.0.0.2:50003->93.184.216.34:443 (ESTABLISHED)\n",
       R"j([{"process":"firefox","pid":"1234","destination":"93.184.216.34:443","state":"(ESTABLISHED)"},)j"
       R"j({"process":"firefox","pid":"1234","destination":"93.184.216.34:80","state":"(ESTABLISHED)"},)j"
       R"j({"process":"curl","pid":"99","destination":"93.184.216.34:443","state":"(ESTABLISHED)"}])j"},
      {"short, blank and CRLF lines; no final LF",
       kHeading + "short line\r\n\r\n" +
           "ssh 7 a 3u IPv4 1 0t0 TCP 10.0.0.2:2->10.0.0.9:22 (ESTABLISHED)\r\n"
           "ssh 8 a 3u IPv4 1 0t0 TCP 10.0.0.2:3->10.0.0.8:22 (ESTABLISHED)",
       R"j([{"process":"ssh","pid":"7","destination":"10.0.0.9:22","state":"(ESTABLISHED)"},)j"
       R"j({"process":"ssh","pid":"8","destination":"10.0.0.8:22","state":"(ESTABLISHED)"}])j"},
      {"undecodable bytes and JSON-special characters",
       kHeading + "fire\xFF\xFE"
                  "fox 1 a 3u IPv4 1 0t0 TCP 10.0.0.2:2->10.0.0.9:22 (ESTABLISHED)\n"
                  "a\"b\\c 2 a 3u IPv4 1 0t0 TCP 10.0.0.2:2->10.0.0.9:22 (ESTABLISHED)\n",
       "[{\"process\":\"fire\xEF\xBF\xBD\xEF\xBF\xBD"
       "fox\",\"pid\":\"1\",\"destination\":"
       "\"10.0.0.9:22\",\"state\":\"(ESTABLISHED)\"},"
       R"j({"process":"a\"b\\c","pid":"2","destination":"10.0.0.9:22","state":"(ESTABLISHED)"}])j"},
      {"the first line is always the heading",
       "ssh 7 a 3u IPv4 1 0t0 TCP 10.0.0.2:2->10.0.0.9:22 (ESTABLISHED)\n", "[]"},
  };
  for (const ConnectionsCase& c : cases) {
    SCOPED_TRACE(c.label);
    install_lsof(c.listing);
    EXPECT_EQ(call("get_active_connections"), c.json);
  }
  EXPECT_EQ(lines_of(dir_ / "lsof.args"),
            (std::vector<std::string>{"-i", "TCP", "-n", "-P", "-sTCP:ESTABLISHED"}));
}

TEST_F(MonitorTest, ListingIsParsedWhateverTheListerExitStatus) {
  // lsof says 1 when some file vanished under it; a chatty one must not stall us.
  install_lsof(kHeading + "ssh 7 a 3u IPv4 1 0t0 TCP 10.0.0.2:2->10.0.0.9:22 (ESTABLISHED)\n", 1,
               "head -c 1048576 /dev/zero >&2\n");
  EXPECT_EQ(get_active_connections(env_),
            (std::vector<ConnectionRecord>{{"ssh", "7", "10.0.0.9:22", "(ESTABLISHED)"}}));
}

struct LeaksCase {
  const char* label;
  const char* blocklist;
  std::string listing;
  const char* host_arms;
  const char* json;
  std::vector<std::string> lookups;  // sorted
};

const char* kExampleAnswer =
    "93.184.216.34) echo '34.216.184.93.in-addr.arpa domain name pointer example.com.' ;;";

std::string listing_line(const char* process, const char* pid, const char* remote) {
  return std::string(process) + "  " + pid + " alice   45u  IPv4 0x1234abcd      0t0  TCP " +
         "192.168.1.2:50000->" + remote + " (ESTABLISHED)\n";
}

TEST_F(MonitorTest, LeaksAreConnectionsToBlockedNames) {
  const LeaksCase cases[] = {
      {"a plain leak",
       "example.com\n",
       kHeading + listing_line("firefox", "1234", "93.184.216.34:443"),
       kExampleAnswer,
       R"j([{"process":"firefox","destination":"93.184.216.34:443","matched_domain":"example.com"}])j",
       {"93.184.216.34"}},
      {"names under an entry match, look-alikes do not",
       "example.com\n",
       kHeading + listing_line("a", "1", "10.0.0.1:443") + listing_line("b", "2", "10.0.0.2:443"),
       "10.0.0.1) echo '1.0.0.10.in-addr.arpa domain name pointer a.b.example.com.' ;;\n"
       "10.0.0.2) echo '2.0.0.10.in-addr.arpa domain name pointer badexample.com.' ;;",
       R"j([{"process":"a","destination":"10.0.0.1:443","matched_domain":"example.com"}])j",
       {"10.0.0.1", "10.0.0.2"}},
      {"ports 80 and 443 of one address: one lookup, the first line reported",
       "example.com\n",
       kHeading + listing_line("firefox", "1234", "93.184.216.34:80") +
           listing_line("firefox", "1234", "93.184.216.34:443"),
       kExampleAnswer,
       R"j([{"process":"firefox","destination":"93.184.216.34:80","matched_domain":"example.com"}])j",
       {"93.184.216.34"}},
      {"another pid of the same name is the same key",
       "example.com\n",
       kHeading + listing_line("firefox", "1234", "93.184.216.34:443") +
           listing_line("firefox", "1240", "93.184.216.34:8443"),
       kExampleAnswer,
       R"j([{"process":"firefox","destination":"93.184.216.34:443","matched_domain":"example.com"}])j",
       {"93.184.216.34"}},
      {"one address under two process names: a lookup and a leak for each",
       "example.com\n",
       kHeading + listing_line("firefox", "1234", "93.184.216.34:443") +
           listing_line("curl", "77", "93.184.216.34:443"),
       kExampleAnswer,
       R"j([{"process":"firefox","destination":"93.184.216.34:443","matched_domain":"example.com"},)j"
       R"j({"process":"curl","destination":"93.184.216.34:443","matched_domain":"example.com"}])j",
       {"93.184.216.34", "93.184.216.34"}},
      {"IPv6 is looked up without brackets, reported with them",
       "example.com\n",
       kHeading + listing_line("Safari", "501", "[2001:db8::1]:443"),
       "2001:db8::1) echo "
       "'1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa "
       "domain name pointer www.example.com.' ;;",
       R"j([{"process":"Safari","destination":"[2001:db8::1]:443","matched_domain":"example.com"}])j",
       {"2001:db8::1"}},
      {"a failed lookup names nothing, whatever it printed",
       "example.com\n",
       kHeading + listing_line("firefox", "1234", "93.184.216.34:443"),
       "93.184.216.34) echo 'x domain name pointer example.com.'; exit 1 ;;",
       "[]",
       {"93.184.216.34"}},
      {"an answer without pointer names nothing",
       "example.com\n",
       kHeading + listing_line("firefox", "1234", "93.184.216.34:443"),
       "93.184.216.34) echo ';; connection timed out; no servers could be reached' ;;",
       "[]",
       {"93.184.216.34"}},
      {"two names make a text that matches nothing",
       "example.com\nexample.org\n",
       kHeading + listing_line("firefox", "1234", "93.184.216.34:443"),
       "93.184.216.34) echo 'x domain name pointer example.com.'; "
       "echo 'x domain name pointer example.org.' ;;",
       "[]",
       {"93.184.216.34"}},
      {"entries and names are lower-cased",
       "  Example.COM  \n",
       kHeading + listing_line("firefox", "1234", "93.184.216.34:443"),
       "93.184.216.34) printf 'x domain name pointer WWW.Example.Com.\\r\\n' ;;",
       R"j([{"process":"firefox","destination":"93.184.216.34:443","matched_domain":"example.com"}])j",
       {"93.184.216.34"}},
      {"the first matching entry in file order wins",
       "www.example.com\nexample.com\n",
       kHeading + listing_line("a", "1", "10.0.0.1:443") + listing_line("b", "2", "10.0.0.2:443"),
       "10.0.0.1) echo 'x domain name pointer www.example.com.' ;;\n"
       "10.0.0.2) echo 'x domain name pointer cdn.example.com.' ;;",
       R"j([{"process":"a","destination":"10.0.0.1:443","matched_domain":"www.example.com"},)j"
       R"j({"process":"b","destination":"10.0.0.2:443","matched_domain":"example.com"}])j",
       {"10.0.0.1", "10.0.0.2"}},
      {"an address entry never matches the address itself",
       "10.0.0.1\n",
       kHeading + listing_line("a", "1", "10.0.0.1:443"),
       "",
       "[]",
       {"10.0.0.1"}},
      {"records keep the lister's order",
       "example.com\n",
       kHeading + listing_line("c", "3", "10.0.0.3:443") + listing_line("a", "1", "10.0.0.1:443") +
           listing_line("b", "2", "10.0.0.2:443"),
       "10.0.0.1) sleep 0.3; echo 'x pointer a.example.com.' ;;\n"
       "10.0.0.2) echo 'x pointer b.example.com.' ;;\n"
       "10.0.0.3) sleep 0.6; echo 'x pointer c.example.com.' ;;",
       R"j([{"process":"c","destination":"10.0.0.3:443","matched_domain":"example.com"},)j"
       R"j({"process":"a","destination":"10.0.0.1:443","matched_domain":"example.com"},)j"
       R"j({"process":"b","destination":"10.0.0.2:443","matched_domain":"example.com"}])j",
       {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      {"no connections: no lookups", "example.com\n", kHeading, kExampleAnswer, "[]", {}},
  };
  for (const LeaksCase& c : cases) {
    SCOPED_TRACE(c.label);
    write_blocklist(c.blocklist);
    install_all(c.listing, c.host_arms);
    for (size_t max_parallel : {kMaxParallelLookups, size_t{1}}) {
      SCOPED_TRACE(max_parallel);
      forget_runs();
      EXPECT_EQ(to_json(scan_for_leaks(paths_, env_, max_parallel).leaks), c.json);
      EXPECT_EQ(lookups(), c.lookups);
    }
    forget_runs();
    EXPECT_EQ(call("check_leaks"), c.json);
  }
}

TEST_F(MonitorTest, LookupsRunThroughTimeoutWithAThreeSecondLimit) {
  write_blocklist("example.com\n");
  install_all(kHeading + listing_line("Safari", "501", "[2001:db8::1]:443") +
                  listing_line("firefox", "1234", "93.184.216.34:443"),
              kExampleAnswer);
  EXPECT_EQ(check_leaks(paths_, env_),
            (std::vector<LeakRecord>{{"firefox", "93.184.216.34:443", "example.com"}}));
  auto runs = lines_of(dir_ / "timeout.log");
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(runs,
            (std::vector<std::string>{"-k 1 3 host 2001:db8::1", "-k 1 3 host 93.184.216.34"}));
}

TEST_F(MonitorTest, NothingToMatchRunsNoTool) {
  install_all(kHeading + listing_line("firefox", "1234", "93.184.216.34:443"), kExampleAnswer);
  const std::pair<const char*, std::optional<std::string>> blocklists[] = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"comments and blank lines", "# example.com\n#\n\n \t \r\n"},
      {"not UTF-8", "example.com\n\xC0\xAF\n"},
  };
  for (const auto& [label, text] : blocklists) {
    SCOPED_TRACE(label);
    ::unlink(paths_.blocklist.c_str());
    if (text) write_blocklist(*text);
    EXPECT_EQ(call("check_leaks"), "[]");
    EXPECT_FALSE(lsof_ran());
    EXPECT_TRUE(lookups().empty());
  }
}

TEST_F(MonitorTest, WithoutTimeoutNothingResolvesButConnectionsStillList) {
  write_blocklist("example.com\n");
  install_lsof(kHeading + listing_line("firefox", "1234", "93.184.216.34:443"));
  install_host(kExampleAnswer);  // there, but only reachable through timeout
  EXPECT_EQ(call("check_leaks"), "[]");
  EXPECT_TRUE(lsof_ran());
  EXPECT_TRUE(lookups().empty());
  EXPECT_EQ(
      call("get_active_connections"),
      R"j([{"process":"firefox","pid":"1234","destination":"93.184.216.34:443","state":"(ESTABLISHED)"}])j");
}

TEST_F(MonitorTest, WithoutLsofBothCommandsAnswerEmpty) {
  write_blocklist("example.com\n");
  install_timeout();
  install_host(kExampleAnswer);
  EXPECT_EQ(call("get_active_connections"), "[]");
  EXPECT_EQ(call("check_leaks"), "[]");
  EXPECT_TRUE(lookups().empty());
}

TEST_F(MonitorTest, WithoutHostEveryLookupFails) {
  write_blocklist("example.com\n");
  install_lsof(kHeading + listing_line("firefox", "1234", "93.184.216.34:443"));
  install_timeout();
  EXPECT_EQ(call("check_leaks"), "[]");
  EXPECT_EQ(lines_of(dir_ / "timeout.log"),
            (std::vector<std::string>{"-k 1 3 host 93.184.216.34"}));
}

TEST_F(MonitorTest, LookupsOfOneScanOverlap) {
  // Eight addresses whose lookups take half a second each; each notes its
  // start and end, and the log shows that they ran side by side.
  write_blocklist("example.com\n");
  const std::string log = quoted(dir_ / "overlap.log");
  std::string listing = kHeading;
  std::string arms;
  std::string expected = "[";
  for (int i = 1; i <= 8; ++i) {
    std::string address = "10.0.1." + std::to_string(i);
    listing += listing_line("app", "1", (address + ":443").c_str());
    arms += address + ") echo + >> " + log + "; sleep 0.5; echo - >> " + log +
            "; echo 'x pointer host" + std::to_string(i) + ".example.com.' ;;\n";
    if (i > 1) expected += ',';
    expected += R"j({"process":"app","destination":")j" + address +
                R"j(:443","matched_domain":"example.com"})j";
  }
  expected += "]";
  install_all(listing, arms);
  EXPECT_EQ(to_json(check_leaks(paths_, env_)), expected);
  auto looked_up = lookups();
  looked_up.erase(std::unique(looked_up.begin(), looked_up.end()), looked_up.end());
  EXPECT_EQ(looked_up.size(), 8u);
  int running = 0, peak = 0;
  for (const std::string& line : lines_of(dir_ / "overlap.log")) {
    running += line == "+" ? 1 : -1;
    peak = std::max(peak, running);
  }
  EXPECT_GT(peak, 1);
}

// ---------------------------------------------------------------------------
// Lookups that share the machine: the scan must give the records of one
// lookup at a time, under the real `timeout`, whatever running side by side
// does to each lookup.

// Sets PATH for the scope of a test: the real `timeout` finds `host` through
// it, not through the host's search path.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path) {
    const char* old = std::getenv("PATH");
    if (old) old_ = old;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

// A stand-in host (bash) that notes itself as running while it works and
// knows how many lookups run at once: `$running` after `count_running`.
std::string contention_host(const std::string& dir, std::string_view body) {
  return "#!/bin/bash\n"
         "runs=" +
         quoted(dir + "/running") +
         "\n"
         ": > \"$runs/$$\"\n"
         "trap 'rm -f \"$runs/$$\"' EXIT\n"
         "trap 'exit 143' TERM\n"
         "exec 9<> " +
         quoted(dir + "/never") +
         "\n"  // a FIFO nobody writes: read -t sleeps
         "count_running() {\n"
         "  running=0\n"
         "  for f in \"$runs\"/*; do\n"
         "    # live and not a zombie: a killed lookup's orphan may never be reaped here\n"
         "    read -r _ _ state _ < \"/proc/${f##*/}/stat\" 2>/dev/null &&\n"
         "      [ \"$state\" != Z ] && running=$((running + 1))\n"
         "  done\n"
         "  [ $running -ge 1 ] || running=1\n"
         "}\n"
         "answer() {\n"
         "  case \"$1\" in\n"
         "    10.9.0.*[13579]) echo \"$1.in-addr.arpa domain name pointer "
         "Leak-${1##*.}.Example.com.\" ;;\n"
         "    *) echo \"Host $1.in-addr.arpa. not found: 3(NXDOMAIN)\"; exit 1 ;;\n"
         "  esac\n"
         "}\n" +
         std::string(body);
}

// Keeps this process, and so every child it starts, to two of the
// processors it may use (one when it has only one) for the scope of a test:
// lookups then compete for the processor on any machine.
class TwoProcessors {
 public:
  TwoProcessors() {
    CPU_ZERO(&old_);
    if (::sched_getaffinity(0, sizeof old_, &old_) != 0) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    int kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
      if (CPU_ISSET(cpu, &old_)) {
        CPU_SET(cpu, &two);
        ++kept;
      }
    }
    pinned_ = kept > 0 && ::sched_setaffinity(0, sizeof two, &two) == 0;
  }
  ~TwoProcessors() {
    if (pinned_) ::sched_setaffinity(0, sizeof old_, &old_);
  }
  bool pinned() const { return pinned_; }

 private:
  cpu_set_t old_;
  bool pinned_ = false;
};

struct ContentionCase {
  const char* label;
  const char* body;
  int addresses;
  int limit_seconds;  // the real timeout's limit instead of the lookup's 3 s
};

TEST_F(MonitorTest, SharingTheMachineNeverChangesTheRecords) {
  const ContentionCase cases[] = {
      // The answer comes after 1 s asleep (long enough for all to start,
      // one after another as each falls asleep) and then takes two
      // processes 0.1 s of the real processor's time each: one at a time a
      // lookup takes some 1.1 s on the two processors the scan is kept to;
      // eight at once want them together past their patience and hold each
      // other back, whatever the machine's size.
      // The limit is 20 s: on a machine many times over busy with other
      // work, a lookup alone may take seconds for its 0.2 s (the rule for a
      // lookup held back at its limit is ProcessTest's to show).
      {"the processor shared by every lookup running",
       "read -t 1 -u 9 _\n"
       "spin() {\n"
       "  ticks=$(($(getconf CLK_TCK) / 10))\n"
       "  until read -r -a stat < /proc/$BASHPID/stat && [ $((stat[13] + stat[14])) -ge $ticks ]; "
       "do\n"
       "    :\n"
       "  done\n"
       "}\n"
       "spin & spin & wait\n"
       "answer \"$1\"\n",
       8, 20},
      // The server is not reached while other lookups run (a failure that is
      // no answer of the server), and answers a lookup made alone.
      {"no server reached while others run",
       "read -t 0.1 -u 9 _\n"
       "count_running\n"
       "if [ $running -gt 1 ]; then echo ';; connection timed out; no servers could be reached'; "
       "exit 1; fi\n"
       "answer \"$1\"\n",
       12, 3},
  };
  const std::string path = bin_ + ":/usr/bin:/bin";
  ScopedPath scoped(path);
  Environment env{dir_.path(), path};
  TwoProcessors two;
  ASSERT_TRUE(two.pinned()) << "cannot keep the scan to two processors";
  ASSERT_EQ(::mkfifo((dir_ / "never").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir_ / "running").c_str(), 0755), 0);
  write_blocklist("example.org\nexample.com\n");
  for (const ContentionCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::string listing = kHeading;
    std::vector<LeakRecord> expected;  // every odd address is a leak
    for (int i = 1; i <= c.addresses; ++i) {
      std::string remote = "10.9.0." + std::to_string(i) + ":443";
      listing += listing_line("app", "1", remote.c_str());
      if (i % 2 == 1) expected.push_back({"app", remote, "example.com"});
    }
    install_lsof(listing);
    write_file(bin_ + "/host", contention_host(dir_.path(), c.body));
    ::chmod((bin_ + "/host").c_str(), 0755);
    // The real one from /usr/bin, with the case's limit.
    write_script(bin_ + "/timeout", "shift 3\nexec /usr/bin/timeout -k 1 " +
                                        std::to_string(c.limit_seconds) + " \"$@\"\n");

    EXPECT_EQ(scan_for_leaks(paths_, env, 1).leaks, expected) << "one at a time";
    LeakScan scan = scan_for_leaks(paths_, env);
    EXPECT_EQ(scan.leaks, expected) << "side by side";
    EXPECT_EQ(scan.lookups, static_cast<size_t>(c.addresses));
    EXPECT_GT(scan.run_again_alone, 0u);  // the case really made lookups fail side by side
  }
}

// ---------------------------------------------------------------------------
// Tools that never end: the lister has a time limit (then the command's
// failure rule, an empty result), and a lookup that ignores the polite stop
// at 3 s is killed.

TEST_F(MonitorTest, AListerStillRunningAtItsLimitGivesNothing) {
  // It prints a good listing, then hangs: what it printed may be cut anywhere.
  install_lsof(kHeading + listing_line("firefox", "1234", "93.184.216.34:443"), 0, "");
  write_script(bin_ + "/lsof", "cat " + quoted(dir_ / "lsof.out") + "\nexec sleep 30\n");
  EXPECT_TRUE(list_established_connections(env_, std::chrono::milliseconds(300)).empty());
}

TEST_F(MonitorTest, ALookupIgnoringTheStopIsKilled) {
  // Under the real timeout; the stand-in host would answer after 8 s.
  const std::string path = bin_ + ":/usr/bin:/bin";
  ScopedPath scoped(path);
  Environment env{dir_.path(), path};
  write_blocklist("example.com\n");
  install_lsof(kHeading + listing_line("firefox", "1234", "93.184.216.34:443"));
  write_script(bin_ + "/host", "trap '' TERM\nsleep 8\ntouch " + quoted(dir_ / "outlived") +
                                   "\necho 'x domain name pointer example.com.'\n");
  EXPECT_EQ(check_leaks(paths_, env), std::vector<LeakRecord>{});
  EXPECT_FALSE(file_exists(dir_ / "outlived"));
}

}  // namespace
}  // namespace ramparo
