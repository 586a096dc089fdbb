/*
 * Checks the wire format on two levels: an identification line closed by a line feed, then frames
 * of a 4-byte big-endian length and a JSON body. The table tests feed an in-memory stream in one
 * or two chunks and compare both the result and the number of bytes taken, because whatever
 * follows a line or frame must stay unread for the next reader. The write tests look at the
 * separate writes the stream recorded. The last group repeats the essentials on real sockets,
 * where time-outs, hang-ups and message boundaries come from the kernel.
 */
#include "base/protocol.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>

#include "byte_stream.hpp"
#include "base/model.hpp"
#include "util/fd.hpp"

namespace {

using test::ByteStream;

// Most significant byte first, built by hand so that the tests do not lean on the code they check:
// 1,048,577 is 0x00100001 and gives the bytes 00 10 00 01. The braces make a string of exactly
// four characters, zero bytes included.
std::string header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16 & 0xFF), static_cast<char>(n >> 8 & 0xFF),
          static_cast<char>(n & 0xFF)};
}

// The length counts bytes, not characters: a body of "識別" alone gives 6.
std::string frame(std::string_view body) { return header(static_cast<std::uint32_t>(body.size())) + std::string(body); }

// A JSON string value whose text is exactly `size` bytes.
std::string json_string_of_size(std::size_t size) { return '"' + std::string(size - 2, 'a') + '"'; }

// Copied into std::string so that std::unexpected(too_long) below deduces std::string as its error
// type.
const std::string too_long = std::string(protocol::line_too_long_error);
const std::string not_utf8 = std::string(protocol::line_not_utf8_error);
const std::string eos = std::string(protocol::end_of_stream_error);
const std::string bad_size = std::string(protocol::bad_frame_size_error);

// Every way of delivering `size` bytes in at most two chunks. Past
// `exhaustive_bytes` only the cuts near either end and one in the middle are
// tried: inside a long body every cut takes the same path, and trying each of
// a million would take minutes.
constexpr std::size_t exhaustive_bytes = 64 * 1024;
// Sixteen cuts from the front cover each place inside the 4-byte header, its border with the body
// and the first body bytes.
constexpr std::size_t edge_cuts = 16;

// The empty set stands for delivery in one chunk and is the only entry for sizes 0 and 1. An input
// of 15 bytes gives 15 ways, the whole and cuts 1 to 14. The largest frame, 1,048,580 bytes, gives
// 34: the whole, 16 cuts at either end and the middle one.
std::vector<std::set<std::size_t>> two_chunk_splits(std::size_t size) {
  std::vector<std::set<std::size_t>> out{{}};
  for (std::size_t cut = 1; cut < size; ++cut) {
    // The size test comes first, so size - edge_cuts is evaluated only for large inputs and cannot
    // wrap below zero.
    if (size <= exhaustive_bytes || cut <= edge_cuts || cut >= size - edge_cuts || cut == size / 2) {
      out.push_back({cut});
    }
  }
  return out;
}

std::string describe(const std::set<std::size_t>& cuts) {
  return cuts.empty() ? "in one chunk" : "cut at byte " + std::to_string(*cuts.begin());
}

// ---- identification line ----------------------------------------------------

struct LineCase {
  const char* name;
  std::string input;
  // Holds either the text without its line feed or the exact error text.
  model::Result<std::string> expected;
  std::size_t consumed;  // bytes taken from the stream
};

// The bound is 64 bytes with the line feed, so 63 bytes of text fit. A longer line costs exactly
// 64 bytes, even when 200 are waiting. UTF-8 is judged once the line is complete, which is why
// "TLM\xff\n" takes all 5 bytes before it is refused. A stream that ends early has given up
// everything it held.
std::vector<LineCase> line_cases() {
  const std::string text63(63, 'x');
  return {
      {"word", "TLM_IDENTITY 1\n", "TLM_IDENTITY 1", 15},
      {"bytes after the line feed stay", "TLM_AUTO_TLS 1\n" + frame("{}"), "TLM_AUTO_TLS 1", 15},
      {"lone line feed is the empty text", "\n", "", 1},
      {"carriage return stays part of the text", "TLM_IDENTITY 1\r\n", "TLM_IDENTITY 1\r", 16},
      {"nothing is trimmed", " TLM_TLS 1 \n", " TLM_TLS 1 ", 12},
      {"63 bytes fit", text63 + "\n", text63, 64},
      {"64th byte without line feed", text63 + "y", std::unexpected(too_long), 64},
      {"64 bytes and a line feed", text63 + "y\n", std::unexpected(too_long), 64},
      {"long line stops reading at the 64th byte", std::string(200, 'z'), std::unexpected(too_long), 64},
      {"multi-byte UTF-8", "識別\n", "識別", 7},
      {"invalid UTF-8", "TLM\xff\n", std::unexpected(not_utf8), 5},
      {"UTF-8 cut by the line feed", "\xe8\xad\n", std::unexpected(not_utf8), 3},
      {"overlong encoding", "\xc0\xaf\n", std::unexpected(not_utf8), 3},
      {"empty stream", "", std::unexpected(eos), 0},
      {"stream ends inside the line", "TLM_IDENT", std::unexpected(eos), 9},
      {"stream ends after 63 bytes", text63, std::unexpected(eos), 63},
  };
}

TEST(ProtocolLine, TableInEveryTwoChunkSplit) {
  for (const LineCase& c : line_cases()) {
    for (const auto& cuts : two_chunk_splits(c.input.size())) {
      SCOPED_TRACE(std::string(c.name) + ", " + describe(cuts));
      ByteStream stream(c.input, cuts);
      // Compares the whole result, so a wrong error text fails just as a wrong value does.
      EXPECT_EQ(protocol::line(stream), c.expected);
      // Catches a reader that fetches ahead: it could return the right text and still swallow the
      // start of the next frame.
      EXPECT_EQ(stream.consumed(), c.consumed);
    }
  }
}

// ---- frames: reading ----------------------------------------------------------

struct FrameCase {
  const char* name;
  std::string input;
  // Passed to read_body as the caller's bound; the protocol's own maximum applies on top of it, as
  // the case with the largest size_t shows.
  std::size_t limit;
  model::Result<std::string> body;
  // 4 for a frame refused by its length, since the body is not touched; 4 plus the body for an
  // accepted one; whatever was there when the stream ended early. A header of 5 followed by "tru"
  // gives 4 + 3 = 7.
  std::size_t consumed;
};

// Each bound is tried at its exact value and one above. Inputs with zero bytes are built with an
// explicit length, because a plain literal would end at the first zero.
std::vector<FrameCase> frame_cases() {
  constexpr std::size_t max = protocol::max_frame_bytes;
  constexpr std::size_t handshake = protocol::handshake_frame_bytes;
  const std::string largest = json_string_of_size(max);
  const std::string handshake_largest = json_string_of_size(handshake);
  return {
      {"length 0", header(0) + "x", max, std::unexpected(bad_size), 4},
      {"length 1", frame("1"), max, "1", 5},
      {"the next frame stays unread", frame("1") + frame("2"), max, "1", 5},
      {"length 1,048,576", frame(largest), max, largest, 4 + max},
      {"length 1,048,577 is refused unread", header(max + 1) + "xxxx", max, std::unexpected(bad_size), 4},
      {"length 0xFFFFFFFF", header(0xFFFFFFFF) + "x", max, std::unexpected(bad_size), 4},
      {"a larger limit does not lift the bound", header(max + 1) + "x", std::numeric_limits<std::size_t>::max(),
       std::unexpected(bad_size), 4},
      {"handshake limit 16,384 accepted", frame(handshake_largest), handshake, handshake_largest, 4 + handshake},
      {"handshake limit 16,385 refused unread", header(handshake + 1) + json_string_of_size(handshake + 1),
       handshake, std::unexpected(bad_size), 4},
      {"empty stream", "", max, std::unexpected(eos), 0},
      {"truncated header", std::string("\0\0\0", 3), max, std::unexpected(eos), 3},
      {"truncated body", header(5) + "tru", max, std::unexpected(eos), 7},
      {"body bytes are not interpreted", frame(std::string("\0\n\xff", 3)), max, std::string("\0\n\xff", 3), 7},
  };
}

TEST(ProtocolFrame, ReadBodyTableInEveryTwoChunkSplit) {
  for (const FrameCase& c : frame_cases()) {
    for (const auto& cuts : two_chunk_splits(c.input.size())) {
      SCOPED_TRACE(std::string(c.name) + ", " + describe(cuts));
      ByteStream stream(c.input, cuts);
      const auto body = protocol::read_body(stream, c.limit);
      // Stops the case when one side has a value and the other an error; the comparisons below
      // would read the wrong half.
      ASSERT_EQ(body.has_value(), c.body.has_value()) << (body ? "read a body" : body.error());
      if (body) {
        // EXPECT_TRUE on the comparison keeps a failure from printing two bodies of up to a
        // megabyte.
        EXPECT_TRUE(*body == *c.body) << "body of " << body->size() << " bytes differs";
      } else {
        EXPECT_EQ(body.error(), c.body.error());
      }
      EXPECT_EQ(stream.consumed(), c.consumed);
    }
  }
}

TEST(ProtocolFrame, ReadParsesExactlyOneValue) {
  struct Case {
    const char* body;
    bool ok;
  };
  // JSON white space after the value is accepted, be it space, tab, carriage return or line feed.
  // Other bytes after it refuse the frame, even if they form a second valid value.
  const Case cases[] = {
      {"true", true},     {"true  ", true}, {"true\n", true},     {"{\"a\":[1,2]}\r\n\t", true},
      {"true x", false},  {"truex", false}, {"true false", false}, {"{\"a\":1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ByteStream stream(frame(c.body));
    const auto v = protocol::read(stream);
    ASSERT_EQ(v.has_value(), c.ok);
    // A refusal is the JSON reader's own text, passed on unchanged.
    if (!c.ok) {
      EXPECT_EQ(v.error(), util::json::parse(c.body).error());
    }
  }
}

TEST(ProtocolFrame, ReadWithReaderGivesTheRecordOrItsError) {
  // Two frames on one stream: the first read must stop exactly at the border for the second to see
  // "1", which is valid JSON but no boolean.
  ByteStream booleans(frame("true") + frame("1"));
  EXPECT_EQ(protocol::read(booleans, util::json::read_bool), true);
  EXPECT_FALSE(protocol::read(booleans, util::json::read_bool).has_value());

  // Wrapped in a lambda to fix the integer type. 4294967295 is the largest 32-bit value, and one
  // more must give the reader's own range error.
  const auto read_u32 = [](const util::json::Value& v) { return util::json::read_integer<std::uint32_t>(v); };
  ByteStream numbers(frame("4294967295") + frame("4294967296"));
  EXPECT_EQ(protocol::read(numbers, read_u32), 4294967295u);
  EXPECT_EQ(protocol::read(numbers, read_u32).error(), read_u32(util::json::parse("4294967296").value()).error());

  // The limit applies before the reader is consulted.
  ByteStream large(frame(json_string_of_size(protocol::handshake_frame_bytes + 1)));
  // The body is a valid JSON string of 16,385 bytes that read_string would take, so the size error
  // can come only from the limit.
  EXPECT_EQ(protocol::read_limited(large, protocol::handshake_frame_bytes, util::json::read_string).error(),
            bad_size);
}

// ---- frames: writing ------------------------------------------------------------

TEST(ProtocolFrame, WriteSendsHeaderAndBodyAsOneWrite) {
  ByteStream stream;
  ASSERT_TRUE(protocol::write_text(stream, "{\"a\":1}").has_value());
  // Header and body in a single write; two writes would show up as two entries.
  ASSERT_EQ(stream.writes().size(), 1u);
  EXPECT_EQ(stream.writes()[0], frame("{\"a\":1}"));
}

TEST(ProtocolFrame, WriteAtTheBoundAndAboveIt) {
  const std::string largest = json_string_of_size(protocol::max_frame_bytes);
  ByteStream accepted;
  // The quotes are cut off because the serialiser adds them again: 1,048,574 letters and two
  // quotes make exactly the permitted 1,048,576 bytes.
  ASSERT_TRUE(protocol::write(accepted, util::json::Sorted(largest.substr(1, largest.size() - 2))).has_value());
  ASSERT_EQ(accepted.writes().size(), 1u);
  EXPECT_EQ(accepted.writes()[0].substr(0, 4), header(protocol::max_frame_bytes));

  const std::string too_large = std::string(protocol::frame_too_large_error);
  ByteStream refused;
  EXPECT_EQ(protocol::write_text(refused, json_string_of_size(protocol::max_frame_bytes + 1)).error(), too_large);
  // A value is measured by its serialised text: 1,048,575 letters and two quotes.
  EXPECT_EQ(protocol::write(refused, util::json::Ordered(std::string(protocol::max_frame_bytes - 1, 'a'))).error(),
            too_large);
  // Neither refusal wrote anything. A header sent before the size check would leave the peer
  // waiting for a body that never comes.
  EXPECT_TRUE(refused.writes().empty());
}

TEST(ProtocolFrame, WriteNeverSendsAnEmptyFrame) {
  ByteStream stream;
  // A length of 0 is what the reading side refuses, and the writer reports it with the same error.
  EXPECT_EQ(protocol::write_text(stream, "").error(), bad_size);
  EXPECT_TRUE(stream.writes().empty());
}

TEST(ProtocolFrame, NonFiniteNumberIsWrittenAsNull) {
  ByteStream stream;
  ASSERT_TRUE(protocol::write(stream, util::json::Sorted(std::nan(""))).has_value());
  // JSON has no notation for NaN, so the body is the four bytes of null.
  EXPECT_EQ(stream.writes().at(0), frame("null"));
}

// ---- the plain socket stream --------------------------------------------------

struct SocketPair {
  // Throws because an ASSERT cannot be used in a constructor; gtest reports the exception as a
  // failure of the test.
  explicit SocketPair(int type = SOCK_STREAM) {
    int fds[2];
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
  // These own both ends, while the streams are built from the bare descriptors, so the pair must
  // outlive them. Resetting one end is how the tests hang up.
  util::UniqueFd a, b;
};

TEST(ProtocolFdStream, LineLeavesTheFollowingFrameOnTheSocket) {
  SocketPair pair;
  protocol::FdStream writer(pair.a.get());
  ASSERT_TRUE(protocol::write_line(writer, "TLM_AUTO_TLS 1").has_value());
  ASSERT_TRUE(protocol::write_text(writer, "{\"hello\":1}").has_value());

  protocol::FdStream reader(pair.b.get());
  EXPECT_EQ(protocol::line(reader), "TLM_AUTO_TLS 1");
  // Only what the frame reader asks for is taken off the socket: the next
  // owner of the descriptor (here a raw recv, later the TLS layer) finds the
  // rest untouched.
  std::uint8_t header_bytes[4];
  ASSERT_TRUE(protocol::read_exact(reader, header_bytes).has_value());
  char rest[64];
  // The recv runs while the arguments are evaluated, so the buffer is filled before the string
  // copies it. MSG_DONTWAIT makes a body that was already taken fail at once instead of blocking
  // the test.
  EXPECT_EQ(std::string(rest, static_cast<std::size_t>(::recv(pair.b.get(), rest, sizeof rest, MSG_DONTWAIT))),
            "{\"hello\":1}");
}

TEST(ProtocolFdStream, FrameRoundTrip) {
  SocketPair pair;
  protocol::FdStream a(pair.a.get());
  protocol::FdStream b(pair.b.get());
  // "b" stands before "a" on purpose: sorting anywhere on the way would put "a" in front and fail
  // the check of the first key.
  util::json::Ordered value = {{"b", 1}, {"a", "識別"}};
  ASSERT_TRUE(protocol::write(a, value).has_value());
  const auto got = protocol::read(b);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->members().front().key, "b");
  EXPECT_EQ((*std::next(got->members().begin())).value.text(), "識別");
}

TEST(ProtocolFdStream, FrameIsOneSystemWrite) {
  // On a datagram-like socket every send is one message, so a header written
  // apart from its body would arrive as a message of 4 bytes.
  SocketPair pair(SOCK_SEQPACKET);
  protocol::FdStream writer(pair.a.get());
  ASSERT_TRUE(protocol::write_text(writer, "[1,2,3]").has_value());
  char message[64];
  // One recv returns at most one message here, so 4 header bytes and the 7 of "[1,2,3]" arrive
  // together only if they were sent together.
  EXPECT_EQ(::recv(pair.b.get(), message, sizeof message, 0), 4 + 7);
}

TEST(ProtocolFdStream, EndOfStream) {
  SocketPair pair;
  // Half a header, then the hang-up: the reader gets two bytes and must report the end, not a
  // length made from what it has.
  ASSERT_EQ(::send(pair.a.get(), "\0\0", 2, 0), 2);
  pair.a.reset();
  protocol::FdStream reader(pair.b.get());
  EXPECT_EQ(protocol::read(reader).error(), eos);
}

TEST(ProtocolFdStream, ReadTimeOutIsReportedNotRetried) {
  SocketPair pair;
  ASSERT_TRUE(protocol::set_timeouts(pair.b.get(), std::chrono::milliseconds(50), std::chrono::seconds(1)).has_value());
  protocol::FdStream reader(pair.b.get());
  const auto start = std::chrono::steady_clock::now();
  // Linux reports an expired receive time-out as EAGAIN, so this also checks that the stream turns
  // it into the clearer ETIMEDOUT text.
  EXPECT_EQ(protocol::line(reader).error(), model::err(ETIMEDOUT));
  // A generous bound, a hundred times the 50 ms set above, so that a loaded machine does not fail
  // the test while repeated retries still would.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ProtocolFdStream, WriteToAClosedPeerFailsWithoutSignal) {
  // The test process does not ignore SIGPIPE: without MSG_NOSIGNAL this would end it.
  SocketPair pair;
  // Closed before the write, so the kernel answers the very first send with EPIPE.
  pair.b.reset();
  protocol::FdStream writer(pair.a.get());
  EXPECT_EQ(protocol::write_text(writer, "1").error(), model::err(EPIPE));
}

TEST(ProtocolSocket, PrepareSetsNoDelayAndTimeOuts) {
  // The options can be set and read back without a connection, so no peer is needed.
  const util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(
      protocol::prepare_socket(fd.get(), std::chrono::milliseconds(10'500), std::chrono::seconds(10)).has_value());
  int no_delay = 0;
  socklen_t size = sizeof no_delay;
  ASSERT_EQ(::getsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &no_delay, &size), 0);
  // Only non-zero is promised for an enabled option, so the test does not insist on 1.
  EXPECT_NE(no_delay, 0);
  timeval read_timeout{};
  // getsockopt overwrites the size with the length it returned, so it is set anew before each
  // call.
  size = sizeof read_timeout;
  ASSERT_EQ(::getsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &read_timeout, &size), 0);
  EXPECT_EQ(read_timeout.tv_sec, 10);
  // 10,500 ms splits into 10 s and 500,000 µs; a conversion to whole seconds would lose the half
  // second.
  EXPECT_EQ(read_timeout.tv_usec, 500'000);
  timeval write_timeout{};
  size = sizeof write_timeout;
  ASSERT_EQ(::getsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &write_timeout, &size), 0);
  EXPECT_EQ(write_timeout.tv_sec, 10);
}

}  // namespace
