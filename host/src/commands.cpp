#include "commands.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "blocklist_files.hpp"
#include "connection_monitor.hpp"
#include "daemon_link.hpp"
#include "files.hpp"
#include "json_reader.hpp"
#include "text.hpp"

namespace ramparo {

namespace {

CommandOutcome get_screen_size(const Context& ctx, const Args&) {
  // A fixed fallback, not a measurement, whenever no monitor can be named.
  ScreenSize size{1440.0, 900.0};
  if (ctx.panel_screen_size) {
    if (auto measured = ctx.panel_screen_size()) size = *measured;
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();  // width first
  // Whole numbers written in floating-point form: {"width":2880.0,...}.
  out["width"] = static_cast<double>(size.width);
  out["height"] = static_cast<double>(size.height);
  return JsonText{out.dump()};
}

constexpr ArgType kString = ArgType::String;
constexpr ArgType kOptionalString = ArgType::OptionalString;
constexpr ArgType kUnsigned = ArgType::UnsignedInteger;

const std::vector<Command>& table() {
  static const std::vector<Command> commands = {
      {"read_status", {}, cmd_read_status},
      {"send_ipc", {{"cmd", kString, true}, {"domain", kOptionalString, true}}, cmd_send_ipc},
      {"get_log", {{"lines", kUnsigned}}, cmd_get_log},
      {"list_domains", {}, cmd_list_domains},
      {"list_custom", {}, cmd_list_custom},
      {"list_imported", {}, cmd_list_imported},
      {"remove_domain", {{"domain", kString}}, cmd_remove_domain},
      {"append_blocklist", {{"domain", kString}}, cmd_append_blocklist},
      {"export_blocklist", {}, cmd_export_blocklist},
      {"import_blocklist", {{"path", kString, true}}, cmd_import_blocklist},
      {"get_active_connections", {}, cmd_get_active_connections},
      {"check_leaks", {}, cmd_check_leaks},
      {"get_screen_size", {}, get_screen_size},
  };
  return commands;
}

// How a JSON value that the argument's type rejects is described: as the
// status reader describes it (json_reader.hpp), except booleans and numbers,
// which are written as nlohmann prints them and without backticks.
std::string describe(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::boolean:
      return std::string("boolean ") + (v.get<bool>() ? "true" : "false");
    case T::number_integer:
    case T::number_unsigned:
      return "integer " + v.dump();
    case T::number_float:
      return "floating point " + v.dump();
    case T::null:
      return describe(JsonEvent{JsonKind::Null});
    case T::string: {
      JsonEvent e{JsonKind::String};
      e.text = v.get_ref<const std::string&>();
      return describe(e);
    }
    case T::array:
      return describe(JsonEvent{JsonKind::BeginArray});
    case T::object:
      return describe(JsonEvent{JsonKind::BeginObject});
    default:
      return "value";
  }
}

std::optional<std::string> decode_value(const nlohmann::json& v, const ArgSpec& spec,
                                        Args::Value& out) {
  using T = nlohmann::json::value_t;
  switch (spec.type) {
    case ArgType::String:
    case ArgType::OptionalString:
      if (!v.is_string()) return "invalid type: " + describe(v) + ", expected a string";
      if (spec.no_nul && v.get_ref<const std::string&>().find('\0') != std::string::npos) {
        return "invalid value: " + describe(v) + ", expected a string without NUL characters";
      }
      out.text = v.get<std::string>();
      return std::nullopt;
    case ArgType::UnsignedInteger:
      // The reader keeps integers without fraction or exponent as integers
      // and stores every non-negative one that fits 64 bits as unsigned.
      if (v.type() == T::number_unsigned) {
        out.number = v.get<uint64_t>();
        return std::nullopt;
      }
      if (v.type() == T::number_integer) {
        return "invalid value: " + describe(v) + ", expected a non-negative integer";
      }
      return "invalid type: " + describe(v) + ", expected a non-negative integer";
  }
  return "unsupported argument type";
}

std::string argument_error(std::string_view name, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += name;
  text += "`: ";
  text += reason;
  return text;
}

}  // namespace

CommandRequest CommandRequest::from_json(std::string name, std::string_view args_json) {
  CommandRequest request;
  request.name = std::move(name);
  auto parsed = nlohmann::json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  request.arguments = parsed.is_discarded() ? nlohmann::json::object() : std::move(parsed);
  return request;
}

std::span<const Command> command_table() { return table(); }

namespace {

std::optional<CommandOutcome> run_command(const Context& ctx, const CommandRequest& request) {
  const Command* command = nullptr;
  for (const Command& c : table()) {
    if (c.name == request.name) {
      command = &c;
      break;
    }
  }
  if (!command) return std::nullopt;

  std::vector<Args::Value> values;
  values.reserve(command->args.size());
  for (const ArgSpec& spec : command->args) {
    Args::Value value;
    const auto* object = std::get_if<nlohmann::json>(&request.arguments);
    if (!object) {
      return CommandOutcome(fail(
          argument_error(command->name, spec.key,
                         "command " + std::string(command->name) + " expected a value for key " +
                             std::string(spec.key) + " but the IPC call used a bytes payload")));
    }
    const nlohmann::json* member = nullptr;
    if (object->is_object()) {
      auto it = object->find(spec.key);
      if (it != object->end()) member = &*it;
    }
    if (!member || (member->is_null() && spec.type == ArgType::OptionalString)) {
      if (spec.type != ArgType::OptionalString) {
        return CommandOutcome(
            fail(argument_error(command->name, spec.key,
                                "command " + std::string(command->name) + " missing required key " +
                                    std::string(spec.key))));
      }
    } else if (auto reason = decode_value(*member, spec, value)) {
      return CommandOutcome(fail(argument_error(command->name, spec.key, *reason)));
    }
    values.push_back(std::move(value));
  }
  return command->body(ctx, Args(std::move(values)));
}

}  // namespace

std::optional<CommandOutcome> dispatch_command(const Context& ctx, const CommandRequest& request) {
  // Running out of memory (a huge file, a huge reply) ends the command, not
  // the application: whatever the command built is released on the way out.
  try {
    return run_command(ctx, request);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return CommandOutcome(fail(io_error_text(ENOMEM)));
}

CommandOutcome answer_call(const Context& ctx, const CommandRequest& request) {
  if (auto outcome = dispatch_command(ctx, request)) return std::move(*outcome);
  return fail(unknown_command_error(request.name));
}

std::string unknown_command_error(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

CommandOutcome json_string_result(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return JsonText{std::move(out)};
}

}  // namespace ramparo
