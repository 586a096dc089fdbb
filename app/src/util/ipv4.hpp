#pragma once
// IPv4 addresses as host-order numbers and their strict dotted-decimal text.
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util::ipv4 {

// Four decimal numbers 0 to 255 joined by dots, without leading zeros, signs,
// white space or anything else. inet_pton is not used: its accepted forms are
// the C library's, and addresses compared between devices must agree exactly.
std::optional<std::uint32_t> parse(std::string_view text);

// The dotted-decimal text of a host-order address.
std::string format(std::uint32_t address);

// The socket address of a host-order address and port.
sockaddr_in socket_address(std::uint32_t address, std::uint16_t port);

}  // namespace util::ipv4
