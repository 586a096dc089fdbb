#pragma once
// Module lib, the argument decoder: how a command's body gets its
// arguments. Each is read by its exact key with the strict readers of
// util::json, in the order the body lists them; the first that cannot be
// read answers the call with an error that names it, and the body never
// runs. Pure functions on the caller's thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/lib_parts.hpp"
#include "base/model.hpp"
#include "util/json.hpp"

namespace lib {

// One argument: its key and how its value is read. No value means the key is
// missing; only a reader that allows that may accept it.
template <class T>
struct Arg {
  std::string_view key;
  model::Result<T> (*read)(const std::optional<util::json::Value>&);
};

// ---- readers ------------------------------------------------------------------------

model::Result<std::string> text(const std::optional<util::json::Value>& v);
model::Result<std::vector<std::string>> texts(const std::optional<util::json::Value>& v);
model::Result<std::uint16_t> port(const std::optional<util::json::Value>& v);
model::Result<bool> flag(const std::optional<util::json::Value>& v);
// Missing and null both mean "no value".
model::Result<std::optional<std::int64_t>> optional_integer(const std::optional<util::json::Value>& v);
// As the Settings record reads it: a word, or a one-key object whose value is
// null; the same record through "save_settings" takes the same forms.
model::Result<model::Presence> presence(const std::optional<util::json::Value>& v);
model::Result<model::Settings> settings_record(const std::optional<util::json::Value>& v);

// ---- the decoder ------------------------------------------------------------------------

template <class T>
model::Result<T> read_argument(const Call& call, const Arg<T>& arg) {
  auto refuse = [&](std::string_view description) {
    return std::unexpected("invalid args `" + std::string(arg.key) + "` for command `" + std::string(call.name) +
                           "`: " + std::string(description));
  };
  if (!call.args.is_object()) return refuse(util::json::invalid_type(call.args, "a map"));
  std::optional<util::json::Value> found;
  for (const util::json::Member& m : call.args.members()) {
    if (m.key != arg.key) continue;
    // Which of two values the caller meant cannot be known; refuse rather than pick one.
    if (found) return refuse("duplicate field `" + std::string(arg.key) + "`" + util::json::position(m.value));
    found = m.value;
  }
  auto value = arg.read(found);
  // Not TRY: the error names the argument and the command.
  if (!value) return refuse(value.error());
  return value;
}

// Reads every argument in order, stopping at the first that cannot be read.
template <class... T>
model::Result<std::tuple<T...>> decode(const Call& call, const Arg<T>&... args) {
  std::optional<std::string> error;
  auto read_one = [&]<class U>(const Arg<U>& arg) -> std::optional<U> {
    if (error) return std::nullopt;
    auto value = read_argument(call, arg);
    if (!value) {
      error = std::move(value.error());
      return std::nullopt;
    }
    return std::move(*value);
  };
  // A braced list is evaluated left to right, which keeps the first failure first.
  std::tuple<std::optional<T>...> values{read_one(args)...};
  if (error) return std::unexpected(std::move(*error));
  return std::apply([](auto&... v) { return std::tuple<T...>(std::move(*v)...); }, values);
}

// Decodes the arguments, then runs `body` with them; the body never runs
// when an argument cannot be read.
template <class Body, class... T>
Reply with_args(const Call& call, Body&& body, const Arg<T>&... args) {
  return std::apply(std::forward<Body>(body), TRY(decode(call, args...)));
}

}  // namespace lib
