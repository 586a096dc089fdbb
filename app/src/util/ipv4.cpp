#include "util/ipv4.hpp"

#include <arpa/inet.h>

namespace util::ipv4 {

namespace {
constexpr unsigned max_octet = 255;
constexpr int octets = 4;
}  // namespace

std::optional<std::uint32_t> parse(std::string_view text) {
  std::uint32_t address = 0;
  std::size_t pos = 0;
  for (int i = 0; i < octets; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    // Stopping after three digits keeps value at 999 or less; a fourth digit then fails the dot or
    // end check.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    // A lone "0" passes, but "01" does not.
    if (digits == 0 || value > max_octet || (digits > 1 && text[start] == '0')) return std::nullopt;
    address = address << 8 | value;
  }
  if (pos != text.size()) return std::nullopt;
  return address;
}

std::string format(std::uint32_t address) {
  std::string out;
  out.reserve(15);
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) out += '.';
    out += std::to_string(address >> shift & 0xFF);
  }
  return out;
}

sockaddr_in socket_address(std::uint32_t address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  sa.sin_port = htons(port);
  return sa;
}

}  // namespace util::ipv4
