#include "shell/envelope.hpp"

#include <algorithm>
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
  // Growing once up front leaves the insert and the closing brace room in one buffer: the 3 bytes
  // [1] become the 10 bytes {"ok":[1]}.
  text.reserve(ok_prefix.size() + text.size() + 1);
  text.insert(0, ok_prefix);
  text += '}';
  return text;
}

std::string ascii_json(std::string text) {
  const auto is_ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  const auto first = std::ranges::find_if_not(text, is_ascii);
  if (first == text.end()) return text;
  const std::string_view in(text);
  std::size_t pos = static_cast<std::size_t>(first - text.begin());
  std::string out;
  // Most characters past ASCII in these texts take three bytes and become six.
  out.reserve(text.size() + text.size() / 4);
  out.append(in.substr(0, pos));
  constexpr std::string_view hex = "0123456789abcdef";
  const auto escape = [&](unsigned unit) {
    const char digits[] = {'\\', 'u', hex[(unit >> 12) & 0xF], hex[(unit >> 8) & 0xF], hex[(unit >> 4) & 0xF],
                           hex[unit & 0xF]};
    out.append(digits, sizeof digits);
  };
  while (pos < in.size()) {
    const unsigned char lead = static_cast<unsigned char>(in[pos]);
    if (lead < 0x80) {
      std::size_t end = pos + 1;
      while (end < in.size() && is_ascii(in[end])) ++end;
      out.append(in.substr(pos, end - pos));
      pos = end;
      continue;
    }
    char32_t cp = 0;
    const std::size_t length = util::utf8::decode_one(in, pos, cp);
    // An undecodable byte is stepped over singly, so the loop still advances and decoding resumes
    // at the next byte.
    if (length == 0) {
      out += in[pos];
      ++pos;
      continue;
    }
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      escape(0xD800 + static_cast<unsigned>(v >> 10));
      escape(0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      escape(static_cast<unsigned>(cp));
    }
    pos += length;
  }
  return out;
}

}  // namespace shell
