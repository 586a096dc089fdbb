// Module lib, the argument decoder's readers (the decoder itself is the
// templates of lib_arguments.hpp): one per kind of value a command takes,
// each the strict reader of util::json behind the check that the key was
// there. Pure functions on the caller's thread.
#include "lib/lib_arguments.hpp"

#include "base/settings.hpp"

namespace lib {

using model::Result;
using util::json::Value;

namespace {

std::unexpected<std::string> missing() { return util::failure("missing field"); }

}  // namespace

Result<std::string> text(const std::optional<Value>& v) {
  if (!v) return missing();
  return util::json::read_string(*v);
}

Result<std::vector<std::string>> texts(const std::optional<Value>& v) {
  if (!v) return missing();
  return util::json::read_strings(*v);
}

Result<std::uint16_t> port(const std::optional<Value>& v) {
  if (!v) return missing();
  return util::json::read_integer<std::uint16_t>(*v);
}

Result<bool> flag(const std::optional<Value>& v) {
  if (!v) return missing();
  return util::json::read_bool(*v);
}

Result<std::optional<std::int64_t>> optional_integer(const std::optional<Value>& v) {
  if (!v || v->is_null()) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(TRY(util::json::read_integer<std::int64_t>(*v)));
}

Result<model::Presence> presence(const std::optional<Value>& v) {
  if (!v) return missing();
  return model::read_presence(*v);
}

Result<model::Settings> settings_record(const std::optional<Value>& v) {
  if (!v) return missing();
  return settings::read_settings(*v);
}

}  // namespace lib
