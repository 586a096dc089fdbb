// What reading a document costs: the peak of the heap while a text is parsed,
// against the text's size. A peer chooses what it sends, so a document may
// cost only a small multiple of its text, whatever its shape.
//
// The heap is measured by replacing the global operator new and delete in
// this executable alone. The replacements call malloc and free, which the
// address sanitizer intercepts as well, so the measurement holds in every
// build and the sanitizer still checks every block.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "byte_stream.hpp"
#include "base/protocol.hpp"
#include "util/json.hpp"

namespace {

// Bytes held through operator new since the program started, and the highest
// that count reached since the last reset. The usable size of a block is
// what it holds, so a free balances its allocation exactly.
std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};

void* take(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  const std::int64_t now = live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                           static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t high = peak.load();
  while (now > high && !peak.compare_exchange_weak(high, now)) {
  }
  return p;
}

void give(void* p) noexcept {
  if (!p) return;
  live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return take(size); }
void* operator new[](std::size_t size) { return take(size); }
void operator delete(void* p) noexcept { give(p); }
void operator delete[](void* p) noexcept { give(p); }
void operator delete(void* p, std::size_t) noexcept { give(p); }
void operator delete[](void* p, std::size_t) noexcept { give(p); }

namespace {

namespace json = util::json;

// The most that `work` holds at once beyond what was held before it started.
// Frees of blocks made before would hide as much of its own; what is
// measured here frees nothing of its caller's.
template <class Work>
std::int64_t peak_of(Work&& work) {
  const std::int64_t before = live.load();
  peak.store(before);
  work();
  return peak.load() - before;
}

// The bound a document keeps: 8 times its text, and a fixed allowance that
// every document has (its record, the first block of nodes).
constexpr std::int64_t times_text = 8;
constexpr std::int64_t fixed_allowance = 1024;

std::int64_t bound_for(std::size_t text_bytes) {
  return times_text * static_cast<std::int64_t>(text_bytes) + fixed_allowance;
}

// The largest array of zeros a frame can carry: the densest text in values.
std::string zeros_filling_a_frame() {
  const std::size_t elements = (protocol::max_frame_bytes - 1) / 2;
  std::string text = "[";
  text.reserve(protocol::max_frame_bytes);
  for (std::size_t i = 0; i < elements; ++i) text += i ? ",0" : "0";
  text += ']';
  return text;
}

std::string nested(std::string_view open, std::string_view close, std::size_t depth, std::string_view inner = "") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) s += piece;
  return s;
}

TEST(JsonMemory, TheCounterSeesWhatIsAllocated) {
  // A measurement that saw nothing would pass every bound below.
  const std::int64_t held = peak_of([] {
    std::vector<char> block(100000);
    EXPECT_EQ(block.size(), 100000u);
  });
  EXPECT_GE(held, 100000);
}

TEST(JsonMemory, AFrameOfZerosCostsAtMostEightTimesItsText) {
  const std::string text = zeros_filling_a_frame();
  ASSERT_LE(text.size(), protocol::max_frame_bytes);
  ASSERT_GE(text.size(), protocol::max_frame_bytes - 1);
  std::size_t elements = 0;
  const std::int64_t held = peak_of([&] {
    const auto document = json::parse(text);
    ASSERT_TRUE(document.has_value()) << document.error();
    elements = document->items().size();
  });
  EXPECT_EQ(elements, (protocol::max_frame_bytes - 1) / 2);
  EXPECT_LE(held, bound_for(text.size())) << "held " << held << " bytes for a text of " << text.size();
}

TEST(JsonMemory, AFrameReadFromAStreamCostsAtMostEightTimesItsBody) {
  const std::string body = zeros_filling_a_frame();
  const std::uint32_t n = static_cast<std::uint32_t>(body.size());
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16 & 0xff), static_cast<char>(n >> 8 & 0xff),
                    static_cast<char>(n & 0xff)};
  frame += body;
  test::ByteStream stream(std::move(frame));
  const std::int64_t held = peak_of([&] {
    const auto document = protocol::read(stream);
    ASSERT_TRUE(document.has_value()) << document.error();
    EXPECT_EQ(document->items().size(), (protocol::max_frame_bytes - 1) / 2);
  });
  EXPECT_LE(held, bound_for(body.size())) << "held " << held << " bytes for a body of " << body.size();
}

TEST(JsonMemory, EveryShapeOfDocumentStaysWithinTheBound) {
  struct Case {
    std::string label;
    std::string text;
  };
  const std::size_t frame = protocol::max_frame_bytes;
  const Case cases[] = {
      {"arrays at the depth cap", nested("[", "]", json::max_depth)},
      {"objects at the depth cap", nested("{\"a\":", "}", json::max_depth - 1, "{}")},
      {"many arrays at the depth cap",
       "[" + repeated(nested("[", "]", json::max_depth - 1) + ",", frame / (2 * json::max_depth)) + "0]"},
      {"empty arrays", "[" + repeated("[],", frame / 3 - 1) + "[]]"},
      {"empty keys", "{" + repeated("\"\":0,", frame / 5 - 1) + "\"\":0}"},
      {"a long string", "\"" + std::string(frame - 2, 'x') + "\""},
      {"a long string of escapes", "\"" + repeated("\\n", frame / 2 - 1) + "\""},
      {"a long string of hex escapes", "\"" + repeated("\\u00e9", frame / 6 - 1) + "\""},
      {"short escaped strings", "[" + repeated("\"\\n\",", frame / 5 - 1) + "\"\\n\"]"},
      {"a small record", R"({"deviceId":"6f1c8a64-0b55-4c5e-9b3a-4f1d2f0c9e11","version":1,"data":{"type":"ping"}})"},
      {"an empty object", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::int64_t held = peak_of([&] {
      const auto document = json::parse(c.text);
      ASSERT_TRUE(document.has_value()) << document.error();
    });
    EXPECT_LE(held, bound_for(c.text.size())) << "held " << held << " bytes for a text of " << c.text.size();
  }
}

}  // namespace
