#pragma once
// A stream that passes reads and writes through to another one and fails the
// n-th of them, reads and writes counted together from 0, with the text it was
// given. Every operation after the failed one fails too, without reaching the
// stream below: a real stream is unusable after a failure, and code that
// ignores an error and carries on would otherwise get a working stream back.
//
// Running an exchange with n = 0, 1, 2, ... until it passes fails each of its
// reads and writes once, so that every error return after one of them is
// taken in turn.
//
// Header-only and free of GoogleTest, like byte_stream.hpp.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "util/stream.hpp"

namespace test {

inline constexpr std::string_view injected_error = "injected failure";

class FailingStream final : public util::Stream {
 public:
  enum class Operation : std::uint8_t { read, write };

  FailingStream(util::Stream& next, std::size_t fail_at, std::string error = std::string(injected_error))
      : next_(next), fail_at_(fail_at), error_(std::move(error)) {}

  util::Result<std::size_t> read_some(std::span<std::uint8_t> out) override {
    if (fails(Operation::read)) return std::unexpected(error_);
    return next_.read_some(out);
  }

  util::Status write_all(std::span<const std::uint8_t> bytes) override {
    if (fails(Operation::write)) return std::unexpected(error_);
    return next_.write_all(bytes);
  }

  // The operation that was failed on purpose, if the count got that far.
  [[nodiscard]] std::optional<Operation> failed() const { return failed_; }
  // Every operation asked for, the failed ones included.
  [[nodiscard]] std::size_t operations() const { return operations_; }

 private:
  bool fails(Operation op) {
    const std::size_t index = operations_++;
    if (index == fail_at_) failed_ = op;
    return index >= fail_at_;
  }

  util::Stream& next_;
  const std::size_t fail_at_;
  const std::string error_;
  std::size_t operations_ = 0;
  std::optional<Operation> failed_;
};

}  // namespace test
