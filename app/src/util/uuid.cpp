#include "util/uuid.hpp"

#include <cstddef>

namespace util::uuid {

namespace {

constexpr std::size_t plain_digits = 32;
constexpr std::size_t hyphenated_length = 36;
constexpr std::string_view urn_prefix = "urn:uuid:";
// Offsets of the hyphens in the 8-4-4-4-12 form.
constexpr std::array<std::size_t, 4> hyphens = {8, 13, 18, 23};

std::optional<std::uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// Exactly 32 hex digits, nothing else.
std::optional<Value> parse_digits(std::string_view digits) {
  if (digits.size() != plain_digits) return std::nullopt;
  Value out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto high = hex_digit(digits[2 * i]);
    const auto low = hex_digit(digits[2 * i + 1]);
    if (!high || !low) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(*high << 4 | *low);
  }
  return out;
}

std::optional<Value> parse_hyphenated(std::string_view text) {
  if (text.size() != hyphenated_length) return std::nullopt;
  char digits[plain_digits];
  std::size_t n = 0;
  std::size_t next_hyphen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (next_hyphen < hyphens.size() && i == hyphens[next_hyphen]) {
      if (text[i] != '-') return std::nullopt;
      ++next_hyphen;
      continue;
    }
    digits[n++] = text[i];
  }
  return parse_digits({digits, n});
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The part of a text that holds the digits, and whether they are hyphenated.
struct Digits {
  std::string_view text;
  bool hyphenated = false;
};

// Which of the four forms `text` has, judged by its length and its frame
// (braces, prefix) alone; nothing when it has none of them.
std::optional<Digits> digits_of(std::string_view text) {
  if (text.size() == plain_digits) return Digits{text, false};
  if (text.size() == hyphenated_length) return Digits{text, true};
  if (text.size() == hyphenated_length + 2 && text.front() == '{' && text.back() == '}') {
    return Digits{text.substr(1, hyphenated_length), true};
  }
  if (text.size() == urn_prefix.size() + hyphenated_length && starts_with_ignoring_case(text, urn_prefix)) {
    return Digits{text.substr(urn_prefix.size()), true};
  }
  return std::nullopt;
}

// Whether `digits` are those of `value`, digit by digit, stopping at the
// first that differs.
bool digits_match(const Digits& digits, const Value& value) {
  std::size_t next = 0;
  std::size_t next_hyphen = 0;
  for (std::size_t i = 0; i < digits.text.size(); ++i) {
    if (digits.hyphenated && next_hyphen < hyphens.size() && i == hyphens[next_hyphen]) {
      if (digits.text[i] != '-') return false;
      ++next_hyphen;
      continue;
    }
    if (next == plain_digits) return false;
    const std::uint8_t byte = value[next / 2];
    const std::uint8_t expected = next % 2 == 0 ? byte >> 4 : byte & 0x0F;
    if (hex_digit(digits.text[i]) != expected) return false;
    ++next;
  }
  return next == plain_digits;
}

}  // namespace

std::optional<Value> parse(std::string_view text) {
  const auto digits = digits_of(text);
  if (!digits) return std::nullopt;
  return digits->hyphenated ? parse_hyphenated(digits->text) : parse_digits(digits->text);
}

bool spells(std::string_view text, const Value& value) {
  const auto digits = digits_of(text);
  return digits && digits_match(*digits, value);
}

}  // namespace util::uuid
