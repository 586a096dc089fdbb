/*
 * Moves the identification line and the length-prefixed JSON frames over a byte stream. Reads go
 * through read_exact, which turns the partial reads of a stream into either a full buffer or an
 * error; line takes one byte per call from it, read_body a header and then a body, which
 * read_limited parses. Writes go the other way: write dumps a value to text, and write_text puts
 * the header before it and passes both to the stream's write_all. Nothing is kept between calls
 * except the position of the stream itself, so both ends must read and write in the same order.
 */
#include "base/protocol.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "util/utf8.hpp"

namespace protocol {

// ---- streams ------------------------------------------------------------------

Result<std::size_t> FdStream::read_some(std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    // Zero means the peer closed its sending side; it is passed on as a count, and read_exact
    // makes the end-of-stream error of it.
    if (n >= 0) return static_cast<std::size_t>(n);
    // A time-out (EAGAIN) is final; only an interrupted call is repeated.
    if (errno != EINTR) return std::unexpected(io_error(errno));
  }
}

Status FdStream::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that reset the connection gives EPIPE, not SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    // The kernel may take only part: if 6 of 10 bytes went out, the next round sends the last 4.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Status read_exact(Stream& stream, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t n = TRY(stream.read_some(out));
    if (n == 0) return util::failure(end_of_stream_error);
    // A subspan past the end is undefined, so a count larger than what was asked for is cut to the
    // size of the buffer.
    out = out.subspan(std::min(n, out.size()));
  }
  return {};
}

namespace {
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
}  // namespace

// ---- peer sockets -----------------------------------------------------------

namespace {

Status set_option(int fd, int level, int name, const void* value, socklen_t size) {
  if (::setsockopt(fd, level, name, value, size) != 0) return std::unexpected(util::system::error_text(errno));
  return {};
}

}  // namespace

Status prepare_socket(int fd, std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout) {
  const int on = 1;
  TRY(set_option(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on));
  return set_timeouts(fd, read_timeout, write_timeout);
}

// ---- identification line ----------------------------------------------------

Result<std::string> line(Stream& stream) {
  std::string text;
  for (;;) {
    std::uint8_t byte = 0;
    TRY(read_exact(stream, {&byte, 1}));
    if (byte == '\n') break;
    // The byte that would make the text one too long is the last one read.
    if (text.size() == max_line_bytes) return util::failure(line_too_long_error);
    text.push_back(static_cast<char>(byte));
  }
  // Tested on the whole line, because a multi-byte character arrives split over several reads.
  if (!util::utf8::valid(text)) return util::failure(line_not_utf8_error);
  return text;
}

Status write_line(Stream& stream, std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() + 1);
  bytes.append(text).push_back('\n');
  return stream.write_all(as_bytes(bytes));
}

// ---- frames -------------------------------------------------------------------

Result<std::string> read_body(Stream& stream, std::size_t limit) {
  std::uint8_t header[frame_header_bytes];
  TRY(read_exact(stream, header));
  // Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would
  // reach the sign bit. Example: 00 00 01 02 gives 258.
  const std::size_t length = std::size_t{header[0]} << 24 | std::size_t{header[1]} << 16 |
                             std::size_t{header[2]} << 8 | std::size_t{header[3]};
  // A larger `limit` never raises the bound above max_frame_bytes.
  if (length == 0 || length > std::min(limit, max_frame_bytes)) {
    return util::failure(bad_frame_size_error);
  }
  std::string body(length, '\0');
  TRY(read_exact(stream, {reinterpret_cast<std::uint8_t*>(body.data()), body.size()}));
  return body;
}

Result<util::json::Document> read_limited(Stream& stream, std::size_t limit) {
  auto body = TRY(read_body(stream, limit));
  // The document keeps the body itself rather than a copy of it.
  return util::json::parse(std::move(body));
}

Result<util::json::Document> read(Stream& stream) { return read_limited(stream, max_frame_bytes); }

Status write_text(Stream& stream, std::string_view json) {
  if (json.size() > max_frame_bytes) return util::failure(frame_too_large_error);
  // No JSON text is empty; a zero length would put the reader out of step.
  if (json.empty()) return util::failure(bad_frame_size_error);
  // The bound tested above lets every length fit in 32 bits.
  const auto length = static_cast<std::uint32_t>(json.size());
  std::string frame;
  frame.reserve(frame_header_bytes + json.size());
  frame.push_back(static_cast<char>(length >> 24));
  frame.push_back(static_cast<char>(length >> 16 & 0xFF));
  frame.push_back(static_cast<char>(length >> 8 & 0xFF));
  frame.push_back(static_cast<char>(length & 0xFF));
  frame.append(json);
  return stream.write_all(as_bytes(frame));
}

Status write(Stream& stream, const util::json::Sorted& value) { return write_text(stream, util::json::dump(value)); }

Status write(Stream& stream, const util::json::Ordered& value) {
  return write_text(stream, util::json::dump(value));
}

}  // namespace protocol
