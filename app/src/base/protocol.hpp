#pragma once
// The identification line that opens every peer connection, and the frames
// that carry every JSON record after it.
//
// Both are read through util::Stream, a minimal byte stream, so that one
// frame reader serves the plain phase of a connection (FdStream, straight on
// the socket) and the TLS phase (a TLS stream implements the same interface).
//
// No read-ahead: a reader only ever asks its stream for the bytes it still
// needs (the line one byte at a time, a frame's header and then exactly its
// body). The plain phase is followed on the same descriptor by a hello frame
// or a TLS handshake, and a byte swallowed here would be lost to that step.
//
// Frame: a 4-byte big-endian body length N in 1..max_frame_bytes, then N
// bytes of compact JSON. The length is checked against its bound before any
// buffer is allocated, so a peer cannot make us allocate more than the bound.
// A frame is handed to the stream as one write: header and body written
// separately would wait for the receiver's delayed ACK on every exchange.
//
// None of the operations closes the stream or retries after an error; the
// connection is out of step afterwards and its owner drops it. Time-outs come
// from the socket (SO_RCVTIMEO / SO_SNDTIMEO set by whoever opened it).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/json.hpp"
#include "util/result.hpp"
#include "util/stream.hpp"
#include "util/system.hpp"

namespace protocol {

using util::Result;
using util::Status;

// ---- streams ------------------------------------------------------------------

using util::end_of_stream_error;
using util::Stream;
using util::system::io_error;

// The plain phase of a connection: reads and writes go straight to the socket
// descriptor, which the stream does not own (the TLS layer later takes the
// same descriptor).
class FdStream final : public Stream {
 public:
  explicit FdStream(int fd) noexcept : fd_(fd) {}
  Result<std::size_t> read_some(std::span<std::uint8_t> out) override;
  Status write_all(std::span<const std::uint8_t> bytes) override;

 private:
  int fd_;
};

// Fills `out` completely, or fails (the end of the stream included).
Status read_exact(Stream& stream, std::span<std::uint8_t> out);

// ---- peer sockets -----------------------------------------------------------

using util::system::set_timeouts;

// What every peer socket gets before its first byte: no Nagle delay (each
// exchange is one small frame and then a wait for the answer, which would
// otherwise sit until the receiver's delayed ACK) and its time-outs.
Status prepare_socket(int fd, std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout);

// ---- identification line ----------------------------------------------------

// The text of a line, at most this many bytes, is followed by one line feed.
inline constexpr std::size_t max_line_bytes = 63;
inline constexpr std::string_view line_too_long_error = "識別行が長すぎます";
inline constexpr std::string_view line_not_utf8_error = "invalid utf-8 sequence";

// Reads one line byte by byte and returns it without its line feed. Nothing is
// trimmed: a carriage return before the line feed stays part of the text.
// Only the plain phase carries a line, so `stream` is an FdStream in use.
Result<std::string> line(Stream& stream);

// Writes `text` and a line feed in one write.
Status write_line(Stream& stream, std::string_view text);

// ---- frames -------------------------------------------------------------------

inline constexpr std::size_t max_frame_bytes = std::size_t{1} << 20;
// The bound for handshake records (identity answer, hello records, refusal).
inline constexpr std::size_t handshake_frame_bytes = std::size_t{1} << 14;
inline constexpr std::size_t frame_header_bytes = 4;
inline constexpr std::string_view frame_too_large_error = "フレームが大きすぎます";
inline constexpr std::string_view bad_frame_size_error = "不正なフレームサイズ";

// The body of one frame whose length is in 1..min(limit, max_frame_bytes).
Result<std::string> read_body(Stream& stream, std::size_t limit = max_frame_bytes);

// One frame's body parsed as exactly one JSON value (white space may follow).
Result<util::json::Document> read(Stream& stream);
Result<util::json::Document> read_limited(Stream& stream, std::size_t limit);

// One record of a frame: `reader` takes a util::json::Value and returns a
// Result of the record, e.g. util::json::read_bool, or a lambda around an
// overloaded record reader such as model::read_public_identity.
template <class Reader>
auto read_limited(Stream& stream, std::size_t limit, Reader&& reader)
    -> std::invoke_result_t<Reader, const util::json::Value&> {
  auto document = TRY(read_limited(stream, limit));
  return std::forward<Reader>(reader)(document);
}

template <class Reader>
auto read(Stream& stream, Reader&& reader) -> std::invoke_result_t<Reader, const util::json::Value&> {
  return read_limited(stream, max_frame_bytes, std::forward<Reader>(reader));
}

// Writes one frame whose body is `json`, compact JSON text as the record
// writers produce it. A body over max_frame_bytes is refused and nothing is
// sent. A scalar (boolean, integer, float) goes as util::json::Sorted(x); a
// float that is not finite is written as null.
Status write_text(Stream& stream, std::string_view json);
Status write(Stream& stream, const util::json::Sorted& value);
Status write(Stream& stream, const util::json::Ordered& value);

}  // namespace protocol
