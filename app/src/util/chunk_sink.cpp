#include "util/chunk_sink.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "util/system.hpp"

namespace util {

namespace {

// About the time a piece takes to arrive: the threads only serve files of
// several chunks, whose hand-overs come a chunk apart, and a spin any longer
// takes a core that a loaded machine has not got to spare.
constexpr auto spin_time = std::chrono::microseconds(20);

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

ChunkSink::ChunkSink(std::size_t piece_bytes)
    : piece_bytes_(piece_bytes),
      buffers_{std::vector<std::uint8_t>(max_chunk_bytes()), std::vector<std::uint8_t>(max_chunk_bytes())},
      chunk_bytes_(max_chunk_bytes()) {
  try {
    writer_.thread = std::thread([this]() noexcept { serve(writer_, [this] { write(job_); }); });
    hasher_.thread = std::thread([this]() noexcept { serve(hasher_, [this] { sha_.update(job_); }); });
  } catch (const std::system_error&) {
    // Inline then.
    stop(writer_);
  }
}

ChunkSink::~ChunkSink() {
  settle();
  stop(writer_);
  stop(hasher_);
}

void ChunkSink::begin(int fd, std::uint64_t size) {
  settle();
  fd_ = fd;
  sha_.reset();
  error_.reset();
  filled_ = 0;
  // A sixteenth of the file: a piece for files up to sixteen pieces, the largest chunk from 256 on.
  const std::uint64_t share = (size / 16 + piece_bytes_ - 1) / piece_bytes_ * piece_bytes_;
  chunk_bytes_ = static_cast<std::size_t>(std::clamp<std::uint64_t>(share, piece_bytes_, max_chunk_bytes()));
  inline_ = size <= max_inline_file_bytes() || !threaded();
}

std::span<std::uint8_t> ChunkSink::buffer() { return std::span(buffers_[next_].data() + filled_, piece_bytes_); }

Status ChunkSink::add(std::size_t size, std::uint64_t left) {
  filled_ += size;
  const bool full = filled_ + piece_bytes_ > chunk_bytes_;
  // Within the file's last chunk every piece goes on its own, so that only
  // the last one is left to write and hash once it has arrived.
  if (!full && left > chunk_bytes_) return {};
  const std::span<const std::uint8_t> chunk(buffers_[next_].data(), filled_);
  filled_ = 0;
  settle();
  // The failure of the chunk before, read while no worker runs: once the
  // next chunk is posted, the writer may be setting the error.
  if (error_) return std::unexpected(*error_);
  if (left == 0 || inline_) {
    write(chunk);
    sha_.update(chunk);
    if (error_) return std::unexpected(*error_);
    return {};
  }
  job_ = chunk;
  next_ ^= 1;
  post(writer_);
  post(hasher_);
  return {};
}

Result<std::string> ChunkSink::finish() {
  settle();
  if (error_) return std::unexpected(*error_);
  return sha_.hex();
}

void ChunkSink::settle() {
  await_not(writer_, pending);
  await_not(hasher_, pending);
}

bool ChunkSink::threaded() const { return writer_.thread.joinable() && hasher_.thread.joinable(); }

void ChunkSink::await_not(Worker& w, State value) {
  if (w.state.load(std::memory_order_acquire) != value) return;
  const auto until = std::chrono::steady_clock::now() + spin_time;
  do {
    for (int i = 0; i < 64; ++i) {
      if (w.state.load(std::memory_order_acquire) != value) return;
      relax();
    }
  } while (std::chrono::steady_clock::now() < until);
  while (w.state.load(std::memory_order_acquire) == value) w.state.wait(value, std::memory_order_acquire);
}

void ChunkSink::post(Worker& w) {
  w.state.store(pending, std::memory_order_release);
  w.state.notify_one();
}

void ChunkSink::stop(Worker& w) {
  if (!w.thread.joinable()) return;
  w.state.store(stopping, std::memory_order_release);
  w.state.notify_one();
  w.thread.join();
}

template <class Work>
void ChunkSink::serve(Worker& w, Work&& work) {
  for (;;) {
    await_not(w, idle);
    if (w.state.load(std::memory_order_acquire) == stopping) return;
    work();
    w.state.store(idle, std::memory_order_release);
    w.state.notify_one();
  }
}

void ChunkSink::write(std::span<const std::uint8_t> chunk) {
  if (error_ || chunk.empty()) return;
  try {
    if (auto r = system::write_all(fd_, chunk); !r) error_ = r.error();
  } catch (...) {
    // Only an allocation can throw here; the text fits without one.
    error_.emplace("out of memory");
  }
}

}  // namespace util
