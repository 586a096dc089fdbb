#pragma once
// Unsigned decimal text, read strictly: sizes and byte counts travel between
// devices as text, and std::strtoull (leading blanks, a minus sign that wraps)
// and std::from_chars (stops at the first non-digit) both accept texts that
// are not numbers.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace util::decimal {

inline constexpr std::string_view empty_error = "cannot parse integer from empty string";
inline constexpr std::string_view invalid_digit_error = "invalid digit found in string";
inline constexpr std::string_view too_large_error = "number too large to fit in target type";

// The digits a count may have behind its sign: a 64-bit count needs at most
// 20, and leading zeros beyond them would only grow every record and
// snapshot that carries the text as it was sent.
inline constexpr std::size_t max_digits = 20;

// One to max_digits ASCII digits, optionally after one "+", whose value fits
// 64 bits.
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text);

}  // namespace util::decimal
