#include "shell/envelope.hpp"

#include <utility>

#include "util/utf8.hpp"

namespace shell {

namespace {

constexpr std::string_view ok_prefix = R"({"ok":)";

}  // namespace

// The result text is the compact JSON that the command itself serialised.
std::string ok_json_envelope(std::string_view result_json) {
  std::string out;
  out.reserve(ok_prefix.size() + result_json.size() + 1);
  out += ok_prefix;
  out += result_json;
  out += '}';
  return out;
}

std::string ok_envelope(const util::json::Sorted& result) { return ok_json_envelope(util::json::dump(result)); }

std::string err_envelope(std::string_view text) {
  return util::json::dump(util::json::Sorted{{"err", util::utf8::sanitize(text)}});
}

std::string envelope(lib::Reply reply) {
  if (!reply) return err_envelope(reply.error());
  std::string text = std::move(*reply);
  text.reserve(ok_prefix.size() + text.size() + 1);
  text.insert(0, ok_prefix);
  text += '}';
  return text;
}

}  // namespace shell
