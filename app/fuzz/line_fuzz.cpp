// The identification line reader on arbitrary bytes. The first byte chooses
// where the stream splits its input in two, the rest is what the peer sent.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../tests/support/byte_stream.hpp"
#include "base/protocol.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  test::ByteStream stream(input, {data[0]});
  const auto line = protocol::line(stream);
  // Never a byte past the line feed, and never more than the longest line.
  if (stream.consumed() > protocol::max_line_bytes + 1) std::abort();
  if (line) {
    if (line->size() > protocol::max_line_bytes || line->find('\n') != std::string::npos) std::abort();
    if (!util::utf8::valid(*line)) std::abort();
    if (stream.consumed() != line->size() + 1 || input[line->size()] != '\n') std::abort();
  }
  return 0;
}
