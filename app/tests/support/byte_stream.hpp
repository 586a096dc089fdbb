#pragma once
// An in-memory protocol::Stream for readers and writers under test.
//
// It hands out its input in chunks that end at the given cut positions, so a
// reader that assumes one read_some returns everything it asked for shows up
// as soon as a test cuts the input inside a header or a body. It counts what
// was consumed (to prove that a reader stops exactly where it should) and
// records every write_all call as one entry.
//
// Header-only so that the fuzz targets, which link only the core, can use it.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/model.hpp"
#include "base/protocol.hpp"

namespace test {

class ByteStream final : public protocol::Stream {
 public:
  explicit ByteStream(std::string input = {}, std::set<std::size_t> cuts = {})
      : input_(std::move(input)), cuts_(std::move(cuts)) {}

  model::Result<std::size_t> read_some(std::span<std::uint8_t> out) override {
    std::size_t end = input_.size();
    if (const auto cut = cuts_.upper_bound(pos_); cut != cuts_.end()) end = std::min(end, *cut);
    const std::size_t n = std::min(out.size(), end - pos_);
    std::memcpy(out.data(), input_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  model::Status write_all(std::span<const std::uint8_t> bytes) override {
    writes_.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }

  [[nodiscard]] std::size_t consumed() const { return pos_; }
  [[nodiscard]] std::string rest() const { return input_.substr(pos_); }
  [[nodiscard]] const std::vector<std::string>& writes() const { return writes_; }

 private:
  std::string input_;
  std::set<std::size_t> cuts_;
  std::size_t pos_ = 0;
  std::vector<std::string> writes_;
};

}  // namespace test
