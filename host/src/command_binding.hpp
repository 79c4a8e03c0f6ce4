// bind<function>(name, keys...): one line of the command table.
//
// The function's leading parameters that are parts of the Context (Context,
// Paths, Environment) are filled from the call's context; every parameter
// after them is an argument, decoded from the key in the same place into the
// parameter's own type:
//
//   std::string, std::string_view   a JSON string       (ArgType::String)
//   std::optional<std::string>      a string, null or absent (OptionalString)
//   uint64_t                        a non-negative integer (UnsignedInteger)
//
// A key missing for a parameter, one too many, or a parameter of another
// type does not compile. What the
// function returns, a value or a Result of one, is written by to_json.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "answers.hpp"
#include "commands.hpp"

namespace ramparo {

// An argument's key in the call's JSON object.
struct Key {
  std::string_view name;
  bool no_nul = false;  // see ArgSpec::no_nul
};

constexpr Key key(std::string_view name) { return Key{name, false}; }
// For a string that becomes a path or a socket message.
constexpr Key nul_free_key(std::string_view name) { return Key{name, true}; }

namespace binding {

// One decoded argument, before it is handed to its parameter.
struct ArgValue {
  std::optional<std::string> text;
  uint64_t number = 0;
};

// Decodes the command's argument `index` from the request into `out`; fails
// with the bridge's error when the value does not fit the argument's type.
Result<Done> decode_argument(const Command& command, size_t index, const CommandRequest& request,
                             ArgValue& out);

template <class P>
using Bare = std::remove_cvref_t<P>;

template <class P>
constexpr bool is_context_part = std::same_as<Bare<P>, Context> || std::same_as<Bare<P>, Paths> ||
                                 std::same_as<Bare<P>, Environment>;

template <class P>
const Bare<P>& context_part(const Context& ctx) {
  if constexpr (std::same_as<Bare<P>, Context>) {
    return ctx;
  } else if constexpr (std::same_as<Bare<P>, Paths>) {
    return ctx.paths;
  } else {
    return ctx.env;
  }
}

// The parameter types an argument is decoded into.
template <class P>
concept ArgumentType =
    std::same_as<Bare<P>, std::string> || std::same_as<Bare<P>, std::string_view> ||
    std::same_as<Bare<P>, std::optional<std::string>> || std::same_as<Bare<P>, uint64_t>;

template <ArgumentType P>
constexpr ArgType arg_type() {
  using T = Bare<P>;
  if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) {
    return ArgType::String;
  } else if constexpr (std::same_as<T, std::optional<std::string>>) {
    return ArgType::OptionalString;
  } else {
    return ArgType::UnsignedInteger;
  }
}

template <class P>
decltype(auto) take_as(ArgValue& value) {
  using T = Bare<P>;
  if constexpr (std::same_as<T, uint64_t>) {
    return value.number;
  } else if constexpr (std::same_as<T, std::optional<std::string>>) {
    return std::move(value.text);
  } else {
    return std::move(*value.text);
  }
}

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class R>
CommandOutcome answer(R&& returned) {
  if constexpr (IsResult<Bare<R>>::value) {
    if (!returned) return fail(returned.error());
    return JsonText{to_json(*returned)};
  } else {
    return JsonText{to_json(returned)};
  }
}

template <class F>
struct Signature;
template <class R, class... P>
struct Signature<R (*)(P...)> {
  using Params = std::tuple<P...>;
  static constexpr size_t size = sizeof...(P);
  static constexpr size_t context_parts = [] {
    size_t n = 0;
    bool leading = true;
    ((leading = leading && is_context_part<P>, n += leading ? 1 : 0), ...);
    return n;
  }();
};

template <auto F>
struct Binding {
  using Sig = Signature<decltype(F)>;
  static constexpr size_t kContextParts = Sig::context_parts;
  static constexpr size_t kArgs = Sig::size - kContextParts;
  template <size_t I>
  using Param = std::tuple_element_t<I, typename Sig::Params>;

  template <size_t... A>
  static constexpr bool decodable(std::index_sequence<A...>) {
    return (ArgumentType<Param<kContextParts + A>> && ...);
  }
  // Every argument parameter has a type the bridge decodes.
  static constexpr bool kDecodable = decodable(std::make_index_sequence<kArgs>{});

  static CommandOutcome call(const Context& ctx, const Command& command,
                             const CommandRequest& request) {
    return call_with(ctx, command, request, std::make_index_sequence<kContextParts>{},
                     std::make_index_sequence<kArgs>{});
  }

  template <size_t... A>
  static std::vector<ArgSpec> specs(const std::array<Key, kArgs>& keys, std::index_sequence<A...>) {
    return {ArgSpec{keys[A].name, arg_type<Param<kContextParts + A>>(), keys[A].no_nul}...};
  }

 private:
  template <size_t... C, size_t... A>
  static CommandOutcome call_with(const Context& ctx, const Command& command,
                                  const CommandRequest& request, std::index_sequence<C...>,
                                  std::index_sequence<A...>) {
    std::array<ArgValue, kArgs> values{};
    for (size_t i = 0; i < kArgs; ++i) {
      if (auto decoded = decode_argument(command, i, request, values[i]); !decoded) {
        return fail(decoded.error());
      }
    }
    return answer(
        F(context_part<Param<C>>(ctx)..., take_as<Param<kContextParts + A>>(values[A])...));
  }
};

}  // namespace binding

// One key for each argument parameter, in order.
template <auto F, std::same_as<Key>... K>
requires(sizeof...(K) == binding::Binding<F>::kArgs && binding::Binding<F>::kDecodable) Command
    bind(std::string_view name, K... keys) {
  using B = binding::Binding<F>;
  return Command{name, B::specs({keys...}, std::make_index_sequence<B::kArgs>{}), &B::call};
}

}  // namespace ramparo
