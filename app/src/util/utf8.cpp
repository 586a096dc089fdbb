/*
 * Decodes UTF-8 one sequence at a time and builds validation, trimming, repair and cutting on that
 * step. `decode_one` holds the rules of a valid sequence. `for_each` walks a text with it and
 * gives up at the first bad sequence, while `sanitize` and `bounded` run their own loops and step
 * over a bad byte.
 */
#include "util/utf8.hpp"

namespace util::utf8 {

// `pos` must lie inside `s`, since the first byte is read before any length check. `out` is
// written on success alone.
std::size_t decode_one(std::string_view s, std::size_t pos, char32_t& out) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  // The lead byte gives the length and the top bits. E3 80 80 starts with 3, becomes 0xC0 after
  // the second byte and 0x3000 after the third.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` is the smallest value that needs this length, so overlong forms fail: C0 80 decodes to
  // 0, which is below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

namespace {

template <class Visit>
bool for_each(std::string_view s, Visit&& visit) {
  for (std::size_t pos = 0; pos < s.size();) {
    char32_t c;
    const std::size_t len = decode_one(s, pos, c);
    if (len == 0) return false;
    visit(c, pos, len);
    pos += len;
  }
  return true;
}

}  // namespace

std::optional<std::vector<char32_t>> decode(std::string_view text) {
  std::vector<char32_t> out;
  // A code point takes at least one byte, so the byte count is enough room.
  out.reserve(text.size());
  if (!for_each(text, [&](char32_t c, std::size_t, std::size_t) { out.push_back(c); })) return std::nullopt;
  return out;
}

bool valid(std::string_view text) {
  return for_each(text, [](char32_t, std::size_t, std::size_t) {});
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_bidi_control(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

std::string_view trim(std::string_view text) {
  std::size_t first = std::string_view::npos;
  std::size_t end = 0;
  const bool ok = for_each(text, [&](char32_t c, std::size_t pos, std::size_t len) {
    if (is_white_space(c)) return;
    if (first == std::string_view::npos) first = pos;
    // Moves past each character that is not white space, so white space inside the text is kept.
    end = pos + len;
  });
  // The visitor has already run on the characters before a bad sequence, so `first` and `end`
  // describe only a part and are dropped.
  if (!ok) return text;
  if (first == std::string_view::npos) return text.substr(0, 0);
  return text.substr(first, end - first);
}

bool is_blank(std::string_view text) {
  bool blank = true;
  for_each(text, [&](char32_t c, std::size_t, std::size_t) { blank = blank && is_white_space(c); });
  // Invalid UTF-8 is not blank: it holds bytes that are not white space.
  return blank && (valid(text) || text.empty());
}

// U+FFFD, for example, takes the three-byte branch and becomes EF BF BD.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c;
    const std::size_t len = decode_one(text, pos, c);
    if (len == 0) {
      // One mark for each bad byte, not for each broken sequence: a text cut off after E3 81
      // yields two. As a mark takes three bytes, the result can outgrow the reserved size.
      append(out, 0xFFFD);
      ++pos;
    } else {
      out.append(text.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

std::string bounded(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  std::size_t kept_end = 0;
  for (std::size_t pos = 0; pos < text.size(); ++chars) {
    // A character beyond the bound: the text is cut.
    if (chars == max_chars) return std::string(text.substr(0, kept_end)) + std::string(cut_mark);
    // Remembers where the last allowed character starts, as the mark may have to take its place.
    // With a bound of 3, "abcd" is cut to "ab" and the mark, while "abc" ends the loop and is
    // returned whole.
    if (chars == max_chars - 1) kept_end = pos;
    char32_t c;
    const std::size_t len = decode_one(text, pos, c);
    pos += len == 0 ? 1 : len;
  }
  return std::string(text);
}

std::string bounded_peer_text(std::string_view text) { return bounded(text, max_peer_text_chars); }

}  // namespace util::utf8
