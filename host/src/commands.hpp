// The command table of the Command bridge and dispatch_command.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "context.hpp"
#include "result.hpp"

namespace ramparo {

// A success value already written as compact JSON.
struct JsonText {
  std::string text;
};

// One answer to a call: compact JSON on success, the error string on failure.
using CommandOutcome = Result<JsonText>;

inline JsonText json_null() { return JsonText{"null"}; }

struct CommandRequest {
  std::string name;
  // Normally a JSON object of named arguments; a missing object is an empty
  // one. Raw bytes when the page sent a binary payload instead.
  std::variant<nlohmann::json, std::vector<uint8_t>> arguments = nlohmann::json::object();

  // Builds a request from the page's JSON text; text that is not JSON counts
  // as no arguments.
  static CommandRequest from_json(std::string name, std::string_view args_json);
};

enum class ArgType { String, OptionalString, UnsignedInteger };

struct ArgSpec {
  std::string_view key;
  ArgType type;
  // The value becomes a path or a socket message, where a NUL would cut it
  // short: a string holding one is refused.
  bool no_nul = false;
};

// Decoded arguments, in the order of the command's ArgSpecs.
class Args {
 public:
  struct Value {
    std::optional<std::string> text;
    uint64_t number = 0;
  };
  explicit Args(std::vector<Value> values) : values_(std::move(values)) {}
  const std::string& string(size_t i) const { return *values_.at(i).text; }
  const std::optional<std::string>& optional_string(size_t i) const { return values_.at(i).text; }
  uint64_t integer(size_t i) const { return values_.at(i).number; }

 private:
  std::vector<Value> values_;
};

using CommandBody = CommandOutcome (*)(const Context&, const Args&);

struct Command {
  std::string_view name;
  std::vector<ArgSpec> args;
  CommandBody body;
};

// All 13 commands, fixed at start-up.
std::span<const Command> command_table();

// Runs the named command; nothing when the name is not in the table.
std::optional<CommandOutcome> dispatch_command(const Context& ctx, const CommandRequest& request);

// dispatch_command with the bridge's answer for names outside the table.
CommandOutcome answer_call(const Context& ctx, const CommandRequest& request);

// The error of a call whose command does not exist: "Command <name> not found".
std::string unknown_command_error(std::string_view name);

// Shared by the command bodies.
CommandOutcome json_string_result(std::string_view s);

}  // namespace ramparo
