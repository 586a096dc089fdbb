#pragma once
// UUID texts as peers write them.
//
// Device ids are compared as values, not as texts: one device id has several
// accepted spellings (case, hyphens, braces, urn prefix), and a peer must not
// pass for another device, or for this one, by respelling an id.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace util::uuid {

using Value = std::array<std::uint8_t, 16>;

// What a text that `parse` refuses is reported as.
inline constexpr std::string_view parse_error = "invalid UUID text";

// The 16 bytes of a UUID written in one of four forms: 32 hex digits; the
// hyphenated 8-4-4-4-12 form; that form in braces; that form behind the
// prefix "urn:uuid:" (prefix letters in either case). Hex digits may be of
// either case; version and variant bits are not examined.
std::optional<Value> parse(std::string_view text);

// Whether `text` is one of those four forms of `value`: what
// `parse(text) == value` says, but given up at the first character that
// differs, so that a scan of a long list of ids for one device costs little.
[[nodiscard]] bool spells(std::string_view text, const Value& value);

}  // namespace util::uuid
