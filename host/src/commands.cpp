/*
 * Answers a call by name: answer_call hands it to dispatch_command, which finds the table row and
 * runs its body. That body, generated by bind, comes back here through decode_argument for one
 * argument after another, stops at the first failure, and otherwise calls the bound function and
 * turns its result into JSON text. Failures travel as error strings inside the outcome, while an
 * unknown name is an empty optional until answer_call words it. Apart from the table, nothing here
 * is kept between calls.
 */
#include "commands.hpp"

#include <cerrno>
#include <new>
#include <stdexcept>

#include "blocklist_files.hpp"
#include "command_binding.hpp"
#include "connection_monitor.hpp"
#include "daemon_link.hpp"
#include "files.hpp"
#include "json_reader.hpp"

namespace ramparo {

namespace {

// The monitor showing the panel; a fixed fallback, not a measurement,
// whenever no monitor can be named.
ScreenSize screen_size(const Context& ctx) {
  if (ctx.panel_screen_size) {
    if (auto measured = ctx.panel_screen_size()) return *measured;
  }
  return ScreenSize{1440.0, 900.0};
}

const std::vector<Command>& table() {
  // Built on first use and not changed afterwards, so the span from command_table and the Command
  // references given to bodies stay valid. Names and keys are views of string literals, which
  // outlive it.
  static const std::vector<Command> commands = {
      bind<read_status>("read_status"),
      bind<send_ipc>("send_ipc", nul_free_key("cmd"), nul_free_key("domain")),
      bind<get_log>("get_log", key("lines")),
      bind<list_domains>("list_domains"),
      bind<list_custom>("list_custom"),
      bind<list_imported>("list_imported"),
      bind<remove_domain>("remove_domain", key("domain")),
      bind<append_blocklist>("append_blocklist", key("domain")),
      bind<export_blocklist>("export_blocklist"),
      bind<import_blocklist>("import_blocklist", nul_free_key("path")),
      bind<get_active_connections>("get_active_connections"),
      bind<check_leaks>("check_leaks"),
      bind<screen_size>("get_screen_size"),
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
                                        binding::ArgValue& out) {
  using T = nlohmann::json::value_t;
  switch (spec.type) {
    case ArgType::String:
    case ArgType::OptionalString:
      // A null for an optional string never gets here, because decode_argument takes it first. The
      // type test must come before get_ref, which throws on a value that is not a string. The
      // value true gives "invalid type: boolean true, expected a string".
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
      // Only negative integers are left here: -1 gives "invalid value: integer -1, expected a
      // non-negative integer".
      if (v.type() == T::number_integer) {
        return "invalid value: " + describe(v) + ", expected a non-negative integer";
      }
      // Besides other types this takes 3.0 and 1e2, and also integers above 2^64 - 1, which the
      // reader stores as floating point.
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
  // With exceptions off, bad text gives a discarded value instead of a throw. Valid JSON that is
  // not an object, such as [1], is kept, and decode_argument then finds no key in it.
  auto parsed = nlohmann::json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  request.arguments = parsed.is_discarded() ? nlohmann::json::object() : std::move(parsed);
  return request;
}

std::span<const Command> command_table() { return table(); }

Result<Done> binding::decode_argument(const Command& command, size_t index,
                                      const CommandRequest& request, ArgValue& out) {
  // The index must be below args.size(); call_with keeps to this, as bind makes one ArgSpec per
  // argument parameter.
  const ArgSpec& spec = command.args[index];
  const auto* object = std::get_if<nlohmann::json>(&request.arguments);
  if (!object) {
    return fail(argument_error(command.name, spec.key,
                               "command " + std::string(command.name) +
                                   " expected a value for key " + std::string(spec.key) +
                                   " but the IPC call used a bytes payload"));
  }
  const nlohmann::json* member = nullptr;
  if (object->is_object()) {
    auto it = object->find(spec.key);
    if (it != object->end()) member = &*it;
  }
  // A null for a required argument does not count as missing: it goes on to decode_value and fails
  // there as a wrong type.
  if (!member || (member->is_null() && spec.type == ArgType::OptionalString)) {
    // Leaves `out` untouched, so its text is still nullopt and that becomes the parameter's value.
    if (spec.type == ArgType::OptionalString) return Done{};
    return fail(argument_error(
        command.name, spec.key,
        "command " + std::string(command.name) + " missing required key " + std::string(spec.key)));
  }
  if (auto reason = decode_value(*member, spec, out)) {
    return fail(argument_error(command.name, spec.key, *reason));
  }
  return Done{};
}

namespace {

std::optional<CommandOutcome> run_command(const Context& ctx, const CommandRequest& request) {
  for (const Command& command : table()) {
    if (command.name == request.name) return command.body(ctx, command, request);
  }
  return std::nullopt;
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
  // Both handlers fall through to this line; exceptions of other types pass on to the caller.
  return CommandOutcome(fail(io_error_text(ENOMEM)));
}

CommandOutcome answer_call(const Context& ctx, const CommandRequest& request) {
  if (auto outcome = dispatch_command(ctx, request)) return std::move(*outcome);
  return fail(unknown_command_error(request.name));
}

std::string unknown_command_error(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

}  // namespace ramparo
