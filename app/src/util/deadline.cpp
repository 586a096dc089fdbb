/*
 * Keeps a run of blocking socket calls inside one time limit. Both stream loops call arm() before
 * each recv or send, then ask cut_short() whether a failed call should go round again, which arms
 * the socket afresh.
 */
#include "util/deadline.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "util/system.hpp"

namespace util {

std::string timeout_error() { return system::io_error(ETIMEDOUT); }

Status Deadline::arm(int fd) const {
  if (!until_) return {};
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until_ - Clock::now());
  if (left <= std::chrono::milliseconds::zero()) return std::unexpected(timeout_error());
  shrunk_ = left < per_call_;
  if (!shrunk_) {
    // The time left only falls, so full time-outs stay right until the first shrink. With 10 s per
    // call and 25 s left, one call sets 10 s and later ones return here; at 4 s left, 4 s is set.
    if (armed_full_) return {};
    armed_full_ = true;
    return system::set_timeouts(fd, per_call_, per_call_);
  }
  // Rounded up to whole milliseconds, so a sliver of time left never becomes
  // a zero time-out, which the socket would read as "wait for ever".
  return system::set_timeouts(fd, left, left);
}

bool Deadline::cut_short(int error) const {
  if (!until_ || !shrunk_ || (error != EAGAIN && error != EWOULDBLOCK)) return false;
  return Clock::now() < *until_;
}

Status Deadline::release(int fd) {
  if (!until_) return {};
  until_.reset();
  return system::set_timeouts(fd, per_call_, per_call_);
}

Result<std::size_t> DeadlineStream::read_some(std::span<std::uint8_t> out) {
  for (;;) {
    TRY(deadline_.arm(fd_));
    const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    // Zero is passed on as success: the peer has closed its side, or `out` is empty.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR && !deadline_.cut_short(errno)) return std::unexpected(system::io_error(errno));
  }
}

Status DeadlineStream::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    TRY(deadline_.arm(fd_));
    // MSG_NOSIGNAL makes a closed connection return EPIPE instead of raising SIGPIPE, which by
    // default ends the process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || deadline_.cut_short(errno)) continue;
      return std::unexpected(system::io_error(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace util
