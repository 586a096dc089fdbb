#pragma once
// Bytes as hexadecimal text: digests, fingerprints, tokens and identifiers.
#include <cstdint>
#include <span>
#include <string>

namespace util {

// Two lower-case hexadecimal digits per byte, in order.
std::string lower_hex(std::span<const std::uint8_t> bytes);

}  // namespace util
