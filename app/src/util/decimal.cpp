#include "util/decimal.hpp"

#include "util/result.hpp"

namespace util::decimal {

std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
  if (text.empty()) return util::failure(empty_error);
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return util::failure(invalid_digit_error);
  std::uint64_t value = 0;
  bool overflow = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return util::failure(invalid_digit_error);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Every character is still checked after an overflow: a bad digit later
    // in the text is the more telling error.
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (overflow || text.size() > max_digits) return util::failure(too_large_error);
  return value;
}

}  // namespace util::decimal
