// The frame reader on arbitrary bytes. The first two bytes choose the
// caller's limit (up to twice the frame bound) and the third where the stream
// splits its input; the rest is what the peer sent.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../tests/support/byte_stream.hpp"
#include "base/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t limit = (std::size_t{data[0]} << 8 | data[1]) * 32;
  const std::string input(reinterpret_cast<const char*>(data) + 3, size - 3);
  test::ByteStream stream(input, {data[2]});
  const auto body = protocol::read_body(stream, limit);
  const std::size_t bound = std::min(limit, protocol::max_frame_bytes);
  if (stream.consumed() > protocol::frame_header_bytes + bound) std::abort();
  if (!body) return 0;
  if (body->empty() || body->size() > bound) std::abort();
  // What was read is exactly one frame, and writing the body again gives it back.
  if (stream.consumed() != protocol::frame_header_bytes + body->size()) std::abort();
  test::ByteStream echo;
  if (!protocol::write_text(echo, *body) || echo.writes().size() != 1) std::abort();
  if (echo.writes()[0] != input.substr(0, stream.consumed())) std::abort();
  // Parsing the body must not crash, whatever it holds.
  (void)util::json::parse(*body);
  return 0;
}
