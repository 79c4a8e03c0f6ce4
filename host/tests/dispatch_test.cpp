// dispatch_command: names, argument decoding and the bridge's error texts.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "command_binding.hpp"
#include "commands.hpp"
#include "support.hpp"

namespace ramparo {
namespace {

// One row of the tables below. The name and arguments also feed case_name, while `error` does not,
// so rows are told apart by their index and not by what they expect.
struct Case {
  const char* name;
  const char* args;  // JSON text, or nullptr for a raw-bytes payload
  // Expected answer: an exact error text (a prefix when it ends in "*"), or
  // "" when the command body must have run (its own answer is not checked).
  std::string error;
};

// Each row runs in its own fixture, so a command body that writes files starts from a fresh
// directory and leaves nothing for the next row.
class DispatchTest : public ::testing::TestWithParam<Case> {
 protected:
  test::TempDir dir;
  // Must stay below `dir`: members are initialised in declaration order, and this one reads the
  // directory's path.
  Context ctx{Paths::under(dir.path()), Environment{dir.path(), dir.path()}, {}};
};

// The bridge's argument errors.
std::string invalid(const char* command, const char* key, const std::string& reason) {
  // The reason comes last, so a reason ending in "*" leaves the star at the end of the whole text,
  // where the test looks for it to choose a prefix match.
  return std::string("invalid args `") + key + "` for command `" + command + "`: " + reason;
}
std::string missing(const char* command, const char* key) {
  // Command and key appear twice, once in the wrapper and once in the reason: "invalid args `cmd`
  // for command `send_ipc`: command send_ipc missing required key cmd".
  return invalid(command, key, std::string("command ") + command + " missing required key " + key);
}
std::string bytes_payload(const char* command, const char* key) {
  return invalid(command, key,
                 std::string("command ") + command + " expected a value for key " + key +
                     " but the IPC call used a bytes payload");
}

TEST_P(DispatchTest, AnswersAsTheTableSays) {
  const Case& c = GetParam();
  CommandRequest request;
  request.name = c.name;
  if (c.args) {
    // Malformed JSON in a row throws here and fails that row before anything is dispatched.
    request.arguments = nlohmann::json::parse(c.args);
  } else {
    // The byte values appear in no expected text; what counts is that the payload is not JSON.
    request.arguments = std::vector<uint8_t>{1, 2, 3};
  }
  CommandOutcome outcome = answer_call(ctx, request);
  // A copy, because the parameter is const and the prefix branch below cuts off the star.
  std::string error = c.error;
  if (error.empty()) {
    // The body ran: whatever it answered, it is not a bridge error.
    if (!outcome.ok()) {
      // Failure is allowed here: no daemon is started for these rows, so send_ipc may well report
      // its own error. Only the wording of the bridge's two kinds of error is ruled out, so a body
      // error containing either phrase would fail the row.
      EXPECT_EQ(outcome.error().find("invalid args"), std::string::npos) << outcome.error();
      EXPECT_EQ(outcome.error().find("not found"), std::string::npos) << outcome.error();
    }
  } else if (error.back() == '*') {  // prefix match for the JSON-type reasons
    ASSERT_FALSE(outcome.ok());
    error.pop_back();
    // substr stops at the end of the text, so an answer shorter than the prefix shows up as a
    // mismatch and does not throw.
    EXPECT_EQ(outcome.error().substr(0, error.size()), error);
  } else {
    // Stops the row on success, since error() is read next; the text is streamed only when the
    // call did succeed.
    ASSERT_FALSE(outcome.ok()) << outcome->text;
    EXPECT_EQ(outcome.error(), error);
  }
}

// Test names from the case: its index (for uniqueness), the command name and
// the arguments, each reduced to letters, digits and single underscores.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  // Example: {"lines": -1} becomes "lines_minus1". The leading brace and quote add nothing, the
  // run `": ` gives one underscore, and the one left by the closing brace is trimmed.
  auto reduce = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      // Explicit ASCII ranges keep the result independent of the locale and of whether char is
      // signed.
      bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (word) {
        out += c;
      } else if (c == '-') {
        // Spelled out so that the sign stays visible in the name; as a separator it would vanish.
        out += "minus";
      } else if (!out.empty() && out.back() != '_') {
        out += '_';
      }
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
  };
  const Case& c = info.param;
  // An empty command name would leave nothing after the index, hence "3_no_name". The index is
  // needed because {"lines": 40} and {"lines": "40"} both reduce to "lines_40".
  std::string name = std::to_string(info.index) + "_" + (*c.name ? reduce(c.name) : "no_name");
  std::string args = c.args ? reduce(c.args) : "bytes";
  // "{}" reduces to nothing, and skipping it avoids a trailing underscore.
  if (!args.empty()) name += "_" + args;
  return name;
}

// Names match exactly, in case and in trailing space, and are echoed unchanged: "read_status " and
// "" both put two spaces in the message. The list_domains row shows that a command without
// arguments ignores extra keys.
INSTANTIATE_TEST_SUITE_P(
    Names, DispatchTest,
    ::testing::Values(Case{"Read_status", "{}", "Command Read_status not found"},
                      Case{"read_status ", "{}", "Command read_status  not found"},
                      Case{"READ_STATUS", "{}", "Command READ_STATUS not found"},
                      Case{"", "{}", "Command  not found"},
                      Case{"list_domains", R"({"anything": [1, 2]})", ""},
                      Case{"get_screen_size", "{}", ""}),
    case_name);

// Non-negative integers: no fraction, no exponent, 0 to 2^64 - 1.
INSTANTIATE_TEST_SUITE_P(
    Integers, DispatchTest,
    ::testing::Values(Case{"get_log", R"({"lines": 40})", ""},
                      Case{"get_log", R"({"lines": 0})", ""},
                      Case{"get_log", R"({"lines": 18446744073709551615})", ""},
                      Case{"get_log", R"({"lines": 40, "extra": true})", ""},
                      Case{"get_log", R"({"lines": "40"})",
                           invalid("get_log", "lines", "invalid type: string \"40\"*")},
                      Case{"get_log", R"({"lines": -1})",
                           invalid("get_log", "lines", "invalid value: integer -1*")},
                      Case{"get_log", R"({"lines": 4.5})",
                           invalid("get_log", "lines", "invalid type: floating point*")},
                      Case{"get_log", R"({"lines": 1e2})",
                           invalid("get_log", "lines", "invalid type: floating point*")},
                      Case{"get_log", R"({"lines": 40.0})",
                           invalid("get_log", "lines", "invalid type: floating point*")},
                      Case{"get_log", R"({"lines": 18446744073709551616})",
                           invalid("get_log", "lines", "invalid type: floating point*")},
                      Case{"get_log", R"({"lines": null})",
                           invalid("get_log", "lines", "invalid type: null*")},
                      Case{"get_log", R"({"lines": true})",
                           invalid("get_log", "lines", "invalid type: boolean true*")},
                      Case{"get_log", R"({"Lines": 40})", missing("get_log", "lines")},
                      Case{"get_log", "{}", missing("get_log", "lines")},
                      Case{"get_log", "[40]", missing("get_log", "lines")}),
    case_name);

// Strings and optional strings; the first failing argument wins.
INSTANTIATE_TEST_SUITE_P(
    Strings, DispatchTest,
    ::testing::Values(
        Case{"send_ipc", R"({"cmd": "add"})", ""},
        Case{"send_ipc", R"({"cmd": "add", "domain": null})", ""},
        Case{"send_ipc", R"({"cmd": "", "domain": ""})", ""},
        Case{"send_ipc", R"({"domain": "x.org"})", missing("send_ipc", "cmd")},
        Case{"send_ipc", R"({"cmd": 5, "domain": 7})",
             invalid("send_ipc", "cmd", "invalid type: integer 5, expected a string")},
        Case{"send_ipc", R"({"cmd": "add", "domain": 7})",
             invalid("send_ipc", "domain", "invalid type: integer 7, expected a string")},
        Case{"send_ipc", R"({"cmd": null})",
             invalid("send_ipc", "cmd", "invalid type: null, expected a string")},
        Case{"remove_domain", R"({"domain": ["a"]})",
             invalid("remove_domain", "domain", "invalid type: array, expected a string")},
        Case{"import_blocklist", R"({"path": {}})",
             invalid("import_blocklist", "path", "invalid type: object, expected a string")}),
    case_name);

// Raw bytes instead of an object: commands with arguments fail on the first
// key, commands without arguments run.
INSTANTIATE_TEST_SUITE_P(
    Bytes, DispatchTest,
    ::testing::Values(Case{"send_ipc", nullptr, bytes_payload("send_ipc", "cmd")},
                      Case{"get_log", nullptr, bytes_payload("get_log", "lines")},
                      Case{"list_custom", nullptr, ""},
                      Case{"nope", nullptr, "Command nope not found"}),
    case_name);

// A table line compiles only with one key for each argument parameter, each
// of a type the bridge decodes.
template <auto F, class... K>
concept Binds = requires(K... keys) {
  // Only checked for validity, never run. For the negated asserts below to compile, bind must
  // reject a mismatch in its declaration; an error inside its body would break the build instead
  // of giving false.
  bind<F>("name", keys...);
};
[[maybe_unused]] Result<Done> takes_text(const Paths&, std::string_view) { return Done{}; }
// The leading Context, like Paths above, takes no key, whereas an optional parameter needs one
// just as a required one does.
[[maybe_unused]] Result<Done> takes_number(const Context&, const std::optional<std::string>&,
                                           uint64_t) {
  return Done{};
}
[[maybe_unused]] Result<Done> takes_double(const Paths&, double) { return Done{}; }
static_assert(Binds<takes_text, Key>);
static_assert(!Binds<takes_text>);
// One key too many is refused, as one too few is above.
static_assert(!Binds<takes_text, Key, Key>);
static_assert(Binds<takes_number, Key, Key>);
// The key count is right here, so the double alone causes the refusal.
static_assert(!Binds<takes_double, Key>);

TEST(CommandTable, HoldsTheThirteenCommandsWithTheirArguments) {
  std::string seen;
  for (const Command& c : command_table()) {
    // Each command adds its name, its keys each followed by a comma, and a space:
    // "send_ipc(cmd,domain,) ".
    seen += std::string(c.name) + "(";
    for (const ArgSpec& a : c.args) seen += std::string(a.key) + ",";
    seen += ") ";
  }
  // One comparison fixes the order of commands and of keys. Key order is visible to callers,
  // because the first failing argument decides the error.
  EXPECT_EQ(seen,
            "read_status() send_ipc(cmd,domain,) get_log(lines,) list_domains() list_custom() "
            "list_imported() remove_domain(domain,) append_blocklist(domain,) export_blocklist() "
            "import_blocklist(path,) get_active_connections() check_leaks() get_screen_size() ");
}

TEST(ScreenSize, MeasuredMonitorOrTheFixedFallback) {
  // No screen callback is set yet, so the first answer is the fallback.
  Context ctx;
  CommandRequest request{"get_screen_size"};
  EXPECT_EQ(answer_call(ctx, request)->text, R"({"width":1440.0,"height":900.0})");
  // The same context is reused, so this also shows that the earlier fallback was not remembered.
  ctx.panel_screen_size = [] { return std::optional<ScreenSize>(ScreenSize{2880, 1800}); };
  EXPECT_EQ(answer_call(ctx, request)->text, R"({"width":2880.0,"height":1800.0})");
  // A callback that finds no monitor gives the same answer as no callback, and the measured 2880
  // by 1800 does not linger.
  ctx.panel_screen_size = [] { return std::optional<ScreenSize>(); };
  EXPECT_EQ(answer_call(ctx, request)->text, R"({"width":1440.0,"height":900.0})");
}

}  // namespace
}  // namespace ramparo
