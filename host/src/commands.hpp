// The command table of the Command bridge and dispatch_command.
//
// Each table line names a command, the function that answers it and the keys
// of its arguments (bind<function>(name, keys...)). The function is a plain
// typed one from a command family: its leading parameters are parts of the
// Context (Context, Paths or Environment, given by type), the rest are the
// arguments, one per key, decoded straight into the parameter's type. What it
// returns (a value or a Result<value>) is written as JSON by to_json
// (answers.hpp).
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

struct CommandRequest {
  std::string name;
  // Normally a JSON object of named arguments; a missing object is an empty
  // one. Raw bytes when the page sent a binary payload instead.
  std::variant<nlohmann::json, std::vector<uint8_t>> arguments = nlohmann::json::object();

  // Builds a request from the page's JSON text; text that is not JSON counts
  // as no arguments.
  static CommandRequest from_json(std::string name, std::string_view args_json);
};

// What an argument's parameter type accepts.
enum class ArgType { String, OptionalString, UnsignedInteger };

struct ArgSpec {
  std::string_view key;
  ArgType type;
  // The value becomes a path or a socket message, where a NUL would cut it
  // short: a string holding one is refused.
  bool no_nul = false;
};

struct Command;
using CommandBody = CommandOutcome (*)(const Context&, const Command&, const CommandRequest&);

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

}  // namespace ramparo
