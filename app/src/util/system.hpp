#pragma once
// Small wrappers of system calls that several modules make the same way:
// error texts, a descriptor's blocking mode and time-outs, the addresses
// of a connected socket, and a file system's free space.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "util/result.hpp"

namespace util::system {

// The display text of a system error number (strerror, invalid UTF-8 replaced).
std::string error_text(int errno_value);

// The display text of a failed socket read or write. EAGAIN is what a socket
// time-out gives a blocking descriptor, so it reads as the time-out it is.
std::string io_error(int errno_value);

// Writes every byte to a file or socket descriptor, or fails with the system's
// text; an interrupted call is repeated.
Status write_all(int fd, std::span<const std::uint8_t> bytes);

// Clears or sets O_NONBLOCK.
Status set_blocking(int fd);
Status set_non_blocking(int fd);

// Read and write time-outs of a blocking socket. A read or write that runs out
// of time then fails with EAGAIN, which the streams report as a time-out.
Status set_timeouts(int fd, std::chrono::milliseconds read, std::chrono::milliseconds write);

// One end of a connected socket.
struct SocketAddress {
  // Dotted-decimal IPv4 or the IPv6 text; empty for any other family.
  std::string text;
  // The IPv4 address (host order) when it is one.
  std::optional<std::uint32_t> ipv4;
  std::uint16_t port = 0;
  bool ipv6 = false;
};

// The other end (getpeername) and the own end (getsockname) of `fd`.
Result<SocketAddress> peer_address(int fd);
Result<SocketAddress> local_address(int fd);

// "address:port", an IPv6 address in brackets; empty for any other family.
std::string endpoint_text(const SocketAddress& address);

// The free space, in bytes, that the file system holding `path` leaves to
// an unprivileged user.
Result<std::uint64_t> free_space(const std::string& path);

}  // namespace util::system
