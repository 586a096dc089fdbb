// ctest-labels: threaded
// The write-and-hash pipeline on its own: every size class of file (inline,
// through the workers, chunk edges), several files through one sink, and a
// failed write reported where the receiver looks for it.
#include "util/chunk_sink.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "util/fd.hpp"
#include "util/sha256.hpp"
#include "util/system.hpp"

namespace {

// Small pieces, so that the workers' paths take files of a few kilobytes.
constexpr std::size_t piece = 16;

std::vector<std::uint8_t> random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::vector<std::uint8_t> out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(generator());
  return out;
}

// Feeds `content` to the sink piece by piece, as the receiver does; the
// first error of add(), or the digest.
util::Result<std::string> feed(util::ChunkSink& sink, int fd, const std::vector<std::uint8_t>& content) {
  sink.begin(fd, content.size());
  std::size_t done = 0;
  for (std::uint64_t left = content.size(); left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece));
    auto room = sink.buffer().first(n);
    std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(done), n, room.begin());
    done += n;
    left -= n;
    if (auto r = sink.add(n, left); !r) return std::unexpected(r.error());
  }
  return sink.finish();
}

std::vector<std::uint8_t> as_bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(ChunkSink, EverySizeArrivesWhole) {
  test::TempDir dir;
  util::ChunkSink sink(piece);
  ASSERT_TRUE(sink.threaded());
  const std::size_t chunk = sink.max_chunk_bytes();
  const auto inline_limit = static_cast<std::size_t>(sink.max_inline_file_bytes());
  const std::vector<std::size_t> sizes = {
      0, 1, piece - 1, piece, piece + 1, chunk - 1, chunk, chunk + 1, inline_limit, inline_limit + 1,
      // Through the workers: many full chunks, then a last one cut short.
      7 * chunk + 5, 40 * chunk + piece + 3};
  unsigned seed = 1;
  // One sink for every file, as one stream carries many.
  for (const std::size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    const auto content = random_bytes(size, seed++);
    const auto path = dir / ("file" + std::to_string(size));
    util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    const auto digest = feed(sink, fd.get(), content);
    sink.settle();
    fd.reset();
    ASSERT_TRUE(digest.has_value()) << digest.error();
    EXPECT_EQ(*digest, util::sha256_hex(content).value());
    EXPECT_EQ(as_bytes(test::read_file(path)), content);
  }
}

TEST(ChunkSink, AFailedWriteIsReportedAndTheNextFileStartsClean) {
  test::TempDir dir;
  test::write_file(dir / "read-only", "");
  util::ChunkSink sink(piece);
  const std::string refused = util::system::error_text(EBADF);
  for (const std::size_t size : {std::size_t{3 * piece}, std::size_t{20 * sink.max_chunk_bytes() + 1}}) {
    SCOPED_TRACE("size " + std::to_string(size));
    util::UniqueFd read_only(::open((dir / "read-only").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(read_only.valid());
    const auto failed = feed(sink, read_only.get(), random_bytes(size, 7));
    sink.settle();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), refused);

    const auto content = random_bytes(size, 8);
    const auto path = dir / ("good" + std::to_string(size));
    util::UniqueFd good(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    const auto digest = feed(sink, good.get(), content);
    sink.settle();
    ASSERT_TRUE(digest.has_value()) << digest.error();
    EXPECT_EQ(*digest, util::sha256_hex(content).value());
    EXPECT_EQ(as_bytes(test::read_file(path)), content);
  }
}

}  // namespace
