#pragma once
// Writes a file that arrives piece by piece and hashes it with SHA-256, on
// two threads of its own while the caller's thread produces the next pieces
// (reading, writing and hashing one after the other on one thread cannot
// keep up with a fast link).
//
// Pieces gather in one of two chunks; a full chunk is written and hashed
// while the other fills. A chunk holds several pieces because every hand-over
// that has to wake a sleeping thread costs tens of microseconds; a small file
// uses small chunks, the pieces of a file's last chunk go one by one, and the
// very last is written and hashed on the caller's thread, so that little
// waits once it has arrived. Every side spins briefly before it sleeps, since
// the others are usually about to finish. A write failure is reported at the
// next hand-over or at the end of the file.
//
// A file of a few chunks or less is written and hashed on the caller's
// thread as each piece arrives: its hand-overs would cost more than the
// threads win (on a loaded machine the workers' spinning takes the cores
// the caller's thread needs), and the file's digest is ready as soon as its
// last piece is.
// Without the threads (they could not be made) every file runs inline.
//
// Threads: one caller at a time drives the sink; the writer and the hasher
// touch the chunk in flight, the descriptor, the error and the digest only
// while they are posted, the caller only while neither is.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "util/result.hpp"
#include "util/sha256.hpp"

namespace util {

class ChunkSink {
 public:
  // Pieces of at most `piece_bytes`; a chunk is at most sixteen of them, and
  // a file of up to four chunks runs inline.
  explicit ChunkSink(std::size_t piece_bytes);
  ChunkSink(const ChunkSink&) = delete;
  ChunkSink& operator=(const ChunkSink&) = delete;
  ~ChunkSink();

  [[nodiscard]] std::size_t max_chunk_bytes() const { return 16 * piece_bytes_; }
  [[nodiscard]] std::uint64_t max_inline_file_bytes() const { return 4 * max_chunk_bytes(); }

  // The next file of `size` bytes goes to `fd`; its digest starts afresh.
  void begin(int fd, std::uint64_t size);

  // Room for the next piece; never in the chunk being written.
  std::span<std::uint8_t> buffer();

  // The piece read into buffer() holds `size` bytes; `left` more follow it.
  // A write failure of an earlier chunk, or of this piece when it is written
  // at once.
  Status add(std::size_t size, std::uint64_t left);

  // The digest of the file, once every piece was added, or the write failure.
  Result<std::string> finish();

  // Waits until no piece of the current file is still being written or
  // hashed: its descriptor may be closed afterwards.
  void settle();

  // Whether the worker threads run (false when they could not be made).
  [[nodiscard]] bool threaded() const;

 private:
  enum State : int { idle, pending, stopping };

  struct Worker {
    std::atomic<int> state{idle};
    std::thread thread;
  };

  static void await_not(Worker& w, State value);
  static void post(Worker& w);
  static void stop(Worker& w);
  template <class Work>
  static void serve(Worker& w, Work&& work);

  void write(std::span<const std::uint8_t> chunk);

  const std::size_t piece_bytes_;
  std::array<std::vector<std::uint8_t>, 2> buffers_;
  std::size_t next_ = 0;
  std::size_t filled_ = 0;
  std::size_t chunk_bytes_;
  bool inline_ = false;
  int fd_ = -1;
  // The states' release and acquire order the job, the descriptor, the error
  // and the digest between the caller and the workers.
  std::span<const std::uint8_t> job_;
  Sha256 sha_;
  std::optional<std::string> error_;
  Worker writer_;
  Worker hasher_;
};

}  // namespace util
