/*
 * Turns POSIX calls on descriptors and paths into Status or Result values whose error is the
 * display text of errno. Failed calls pass errno straight to error_text, before another call can
 * overwrite it. The helpers in the unnamed namespace hold the shared work: the blocking-mode,
 * time-out and address functions differ only in the arguments they hand on. No state is kept
 * between calls.
 */
#include "util/system.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/ipv4.hpp"
#include "util/utf8.hpp"

namespace util::system {

std::string error_text(int errno_value) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be in the buffer.
  return util::utf8::sanitize(strerror_r(errno_value, buffer, sizeof buffer));
}

std::string io_error(int errno_value) {
  if (errno_value == EAGAIN || errno_value == EWOULDBLOCK) return error_text(ETIMEDOUT);
  return error_text(errno_value);
}

namespace {

// Reads the current flags first, so that F_SETFL, which replaces the whole set, keeps the others
// such as O_APPEND. A bit in both `set` and `clear` ends up cleared.
Status change_flags(int fd, int set, int clear) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, (flags | set) & ~clear) != 0) return std::unexpected(error_text(errno));
  return {};
}

// Splits into whole seconds and the rest, since tv_usec has to stay below 1,000,000: 1500 ms
// becomes 1 s and 500,000 µs. Zero gives an all-zero timeval, which the socket options take as no
// time-out.
timeval to_timeval(std::chrono::milliseconds d) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(d - seconds);
  return timeval{.tv_sec = static_cast<time_t>(seconds.count()),
                 .tv_usec = static_cast<suseconds_t>(micros.count())};
}

Status set_option(int fd, int level, int name, const void* value, socklen_t size) {
  if (::setsockopt(fd, level, name, value, size) != 0) return std::unexpected(error_text(errno));
  return {};
}

Result<SocketAddress> address_of(int fd, bool peer) {
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  auto* address = reinterpret_cast<sockaddr*>(&storage);
  const int r = peer ? ::getpeername(fd, address, &size) : ::getsockname(fd, address, &size);
  if (r != 0) return std::unexpected(error_text(errno));
  if (storage.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    const std::uint32_t value = ntohl(in.sin_addr.s_addr);
    return SocketAddress{.text = util::ipv4::format(value), .ipv4 = value, .port = ntohs(in.sin_port)};
  }
  if (storage.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text) == nullptr) return std::unexpected(error_text(errno));
    return SocketAddress{.text = text, .ipv4 = std::nullopt, .port = ntohs(in6.sin6_port), .ipv6 = true};
  }
  // Another family, such as a Unix socket, is a success with an empty address, for which
  // endpoint_text returns an empty string.
  return SocketAddress{};
}

}  // namespace

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_text(errno));
    }
    // A write may take only part: if 4 of 10 bytes went out, the next round offers the remaining
    // 6. After a failure, earlier parts stay written.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Status set_blocking(int fd) { return change_flags(fd, 0, O_NONBLOCK); }

Status set_non_blocking(int fd) { return change_flags(fd, O_NONBLOCK, 0); }

Status set_timeouts(int fd, std::chrono::milliseconds read, std::chrono::milliseconds write) {
  const timeval r = to_timeval(read);
  const timeval w = to_timeval(write);
  // If this fails the write time-out is left untouched; if only the next call fails, the new read
  // time-out stays.
  TRY(set_option(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r));
  return set_option(fd, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w);
}

Result<SocketAddress> peer_address(int fd) { return address_of(fd, true); }

Result<SocketAddress> local_address(int fd) { return address_of(fd, false); }

std::string endpoint_text(const SocketAddress& address) {
  if (address.ipv4) return address.text + ":" + std::to_string(address.port);
  if (address.ipv6) return "[" + address.text + "]:" + std::to_string(address.port);
  return {};
}

Result<std::uint64_t> free_space(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return std::unexpected(error_text(errno));
  const auto blocks = static_cast<std::uint64_t>(fs.f_bavail);
  const auto fragment = static_cast<std::uint64_t>(fs.f_frsize);
  // Caps the result instead of letting the product wrap: with 4096-byte fragments, 2^52 blocks
  // would multiply to 0. The zero test guards the division.
  if (fragment != 0 && blocks > UINT64_MAX / fragment) return UINT64_MAX;
  return blocks * fragment;
}

}  // namespace util::system
