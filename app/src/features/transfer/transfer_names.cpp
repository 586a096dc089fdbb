// Module transfer, its name rules: which names a received file may be
// published under and how it is spelled there, the last component of a path
// to send, bundles, and the free name tried after a collision. Pure
// functions on any caller's thread.
#include "features/transfer/transfer_parts.hpp"

#include <algorithm>
#include <optional>

#include "util/utf8.hpp"

namespace transfer {

// ---- names -------------------------------------------------------------------------------

namespace {

constexpr std::string_view refused_characters = "/\\:<>|?*\"";

bool is_reserved_stem(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

Status valid_name(std::string_view name) {
  const auto refuse = failure(bad_name_error);
  if (name.empty() || name.size() > max_name_bytes) return refuse;
  if (name == "." || name == ".." || name.back() == ' ' || name.back() == '.') return refuse;
  const auto code_points = util::utf8::decode(name);
  if (!code_points) return refuse;
  for (const char32_t c : *code_points) {
    if (util::utf8::is_control(c)) return refuse;
    if (c < 0x80 && refused_characters.find(static_cast<char>(c)) != std::string_view::npos) return refuse;
  }
  if (is_reserved_stem(name)) return refuse;
  return {};
}

std::string published_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t c;
    const std::size_t len = util::utf8::decode_one(name, pos, c);
    if (len == 0) {
      // Not part of a valid sequence: left for the caller's own checks.
      out += name[pos++];
      continue;
    }
    if (util::utf8::is_bidi_control(c)) {
      out += '_';
    } else {
      out.append(name.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

std::optional<std::string> last_component(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") last = part;
    start = slash + 1;
  }
  if (!last || *last == ".." || !util::utf8::valid(*last)) return std::nullopt;
  return std::string(*last);
}

std::optional<std::string_view> extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_bundle_name(std::string_view name) {
  const auto ext = extension(name);
  if (!ext || ext->size() != 3) return false;
  std::string lower(*ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "app";
}

std::optional<std::string> collision_name(std::string_view name, unsigned i) {
  const auto ext = extension(name);
  std::string_view stem = ext ? name.substr(0, name.size() - ext->size() - 1) : name;
  if (stem.empty() || !util::utf8::valid(stem)) stem = "file";
  std::string suffix = " (" + std::to_string(i) + ")";
  if (ext && util::utf8::valid(*ext)) suffix += "." + std::string(*ext);
  if (stem.size() + suffix.size() > max_name_bytes) {
    if (suffix.size() >= max_name_bytes) return std::nullopt;
    std::size_t keep = max_name_bytes - suffix.size();
    // Back to the start of the character that would be cut.
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    if (keep == 0) return std::nullopt;
    stem = stem.substr(0, keep);
  }
  return std::string(stem) + suffix;
}

}  // namespace transfer
