#pragma once
// A minimal byte stream: what the line and frame readers and writers, the
// file stream and the speed check's bulk phases run over, whether the bytes
// go straight to a socket (plain phase, deadline stream) or through TLS.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "util/result.hpp"

namespace util {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads between 1 and out.size() bytes (out is never empty); 0 means the
  // peer ended the stream. Must not read more than asked for from the socket.
  virtual Result<std::size_t> read_some(std::span<std::uint8_t> out) = 0;
  // Writes every byte, or fails; returns once all of them are handed to the
  // operating system (a TLS stream flushes its records before returning).
  virtual Status write_all(std::span<const std::uint8_t> bytes) = 0;
};

// What a read reports when the peer ends the stream before the bytes it owed.
inline constexpr std::string_view end_of_stream_error = "unexpected end of stream";

}  // namespace util
