#include "shell/envelope.hpp"

#include "util/utf8.hpp"

namespace shell {

// The result text is the compact JSON that the command itself serialised.
std::string ok_json_envelope(std::string_view result_json) {
  std::string out = R"({"ok":)";
  out += result_json;
  out += '}';
  return out;
}

std::string ok_envelope(const util::json::Sorted& result) { return ok_json_envelope(util::json::dump(result)); }

std::string err_envelope(std::string_view text) {
  return util::json::dump(util::json::Sorted{{"err", util::utf8::sanitize(text)}});
}

std::string envelope(const lib::Reply& reply) { return reply ? ok_json_envelope(*reply) : err_envelope(reply.error()); }

}  // namespace shell
