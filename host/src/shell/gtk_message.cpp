// The page's messages as the shell reads them, and the values it replies with.
#include <nlohmann/json.hpp>

#include "gtk_internal.hpp"

namespace ramparo::shell {

std::string string_property(JSCValue* message, const char* name) {
  std::string text;
  if (!jsc_value_is_object(message)) return text;
  GObjectRef<JSCValue> value(jsc_value_object_get_property(message, name));
  if (jsc_value_is_string(value.get())) text = GCharPtr(jsc_value_to_string(value.get())).get();
  return text;
}

std::optional<double> number_property(JSCValue* message, const char* name) {
  if (!jsc_value_is_object(message)) return std::nullopt;
  GObjectRef<JSCValue> value(jsc_value_object_get_property(message, name));
  if (!jsc_value_is_number(value.get())) return std::nullopt;
  return jsc_value_to_double(value.get());
}

std::optional<CommandRequest> decode_call(JSCValue* message) {
  if (!jsc_value_is_object(message)) return std::nullopt;
  CommandRequest request;
  {
    GObjectRef<JSCValue> command(jsc_value_object_get_property(message, "command"));
    if (!jsc_value_is_string(command.get())) return std::nullopt;
    // Taken whole, with its length: a NUL inside the name is part of it (and
    // so matches no command), not its end.
    GBytesRef name(jsc_value_to_string_as_bytes(command.get()));
    gsize name_size = 0;
    const auto* name_data = static_cast<const char*>(g_bytes_get_data(name.get(), &name_size));
    request.name.assign(name_data ? name_data : "", name_data ? name_size : 0);
  }

  // Binary payloads cross from the web process as a plain array of byte
  // values under "bytes": the message serialisation does not keep
  // ArrayBuffers.
  GObjectRef<JSCValue> bytes(jsc_value_object_get_property(message, "bytes"));
  if (jsc_value_is_array(bytes.get())) {
    GCharPtr json(jsc_value_to_json(bytes.get(), 0));
    auto values = nlohmann::json::parse(json ? json.get() : "[]", nullptr, false);
    std::vector<uint8_t> raw;
    if (values.is_array()) {
      for (const auto& v : values) raw.push_back(v.is_number_unsigned() ? v.get<uint8_t>() : 0);
    }
    request.arguments = std::move(raw);
    return request;
  }

  GObjectRef<JSCValue> args(jsc_value_object_get_property(message, "args"));
  if (!jsc_value_is_undefined(args.get()) && !jsc_value_is_null(args.get())) {
    GCharPtr json(jsc_value_to_json(args.get(), 0));
    request = CommandRequest::from_json(std::move(request.name), json ? json.get() : "{}");
  }
  return request;
}

void reply_value(WebKitScriptMessageReply* reply, GObjectRef<JSCValue> value) {
  webkit_script_message_reply_return_value(reply, value.get());
}

}  // namespace ramparo::shell
