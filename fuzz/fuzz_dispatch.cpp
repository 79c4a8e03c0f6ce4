// The argument decoder of dispatch_command: a command name (first line) and
// the page's JSON text (the rest), valid UTF-8 as the page sends it. The
// outcome is compared with the decoding the command table asks for; every
// answer must be valid JSON or an error text in valid UTF-8.
//
// The commands run against a scratch directory that is also the working
// directory, with an empty search path (so no tool is found) and the list
// files restored before each call; an import source must be a relative path
// that stays inside it.
#include <unistd.h>

#include "commands.hpp"
#include "fuzz_check.hpp"

namespace {

using Json = nlohmann::json;
using ramparo::ArgType;

const ramparo::Context& context() {
  static const ramparo::Context ctx = [] {
    ramparo::Context c;
    c.paths = ramparo::Paths::under(fuzz::scratch_dir());
    c.env.home = fuzz::scratch_dir();
    c.env.search_path = "";
    if (::chdir(fuzz::scratch_dir().c_str()) != 0) std::abort();
    return c;
  }();
  return ctx;
}

void restore_files(const ramparo::Paths& paths) {
  fuzz::put_file(paths.blocklist, "example.com\n# note\n  Ads.Example  \nimported.example\n");
  fuzz::put_file(paths.imported, "imported.example\n");
  fuzz::put_file(paths.status_file, R"({"active":true,"domainCount":3,"lastUpdated":"now"})");
  fuzz::put_file(paths.daemon_log, "first\n\n  \nsecond\r\nthird");
}

// The key whose value the table rejects, if any.
std::optional<std::string_view> expected_rejection(const ramparo::Command& command,
                                                   const Json& args) {
  for (const ramparo::ArgSpec& spec : command.args) {
    const Json* member = nullptr;
    if (args.is_object() && args.contains(std::string(spec.key)))
      member = &args[std::string(spec.key)];
    bool optional = spec.type == ArgType::OptionalString;
    if (!member || (member->is_null() && optional)) {
      if (!optional) return spec.key;
      continue;
    }
    bool fits =
        spec.type == ArgType::UnsignedInteger ? member->is_number_unsigned() : member->is_string();
    if (!fits) return spec.key;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  if (!ramparo::is_valid_utf8(input)) return 0;
  size_t lf = input.find('\n');
  std::string name(input.substr(0, lf));
  std::string_view args_json = lf == std::string_view::npos ? "" : input.substr(lf + 1);
  // An argument text starting with U+0001 stands for a binary payload.
  bool bytes_payload = args_json.starts_with('\x01');

  ramparo::CommandRequest request = ramparo::CommandRequest::from_json(name, args_json);
  if (bytes_payload) {
    args_json.remove_prefix(1);
    request.arguments = std::vector<uint8_t>(args_json.begin(), args_json.end());
  }
  const Json* args = std::get_if<Json>(&request.arguments);
  if (args) {
    Json direct = Json::parse(args_json, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(*args == (direct.is_discarded() ? Json::object() : direct));
  }

  const ramparo::Command* command = nullptr;
  for (const ramparo::Command& c : ramparo::command_table()) {
    if (c.name == name) command = &c;
  }
  if (!command) {
    FUZZ_CHECK(!ramparo::dispatch_command(context(), request));
    auto answer = ramparo::answer_call(context(), request);
    FUZZ_CHECK(!answer && answer.error() == "Command " + name + " not found");
    return 0;
  }

  std::optional<std::string_view> rejected;
  if (!args) {
    if (!command->args.empty()) rejected = command->args.front().key;
  } else {
    rejected = expected_rejection(*command, *args);
    if (!rejected && name == "import_blocklist") {
      const std::string& path = (*args)["path"].get_ref<const std::string&>();
      if (path.starts_with('/') || path.find("..") != std::string::npos) return 0;
    }
  }

  restore_files(context().paths);
  auto outcome = ramparo::dispatch_command(context(), request);
  FUZZ_CHECK(outcome.has_value());
  if (rejected) {
    std::string prefix =
        "invalid args `" + std::string(*rejected) + "` for command `" + name + "`: ";
    FUZZ_CHECK(!*outcome && outcome->error().starts_with(prefix));
  } else if (*outcome) {
    fuzz::parse_json(outcome->value().text);
  } else {
    FUZZ_CHECK(!outcome->error().empty() && !outcome->error().starts_with("invalid args"));
  }
  if (!*outcome) FUZZ_CHECK(ramparo::is_valid_utf8(outcome->error()));
  return 0;
}
