#pragma once
// SHA-256 through OpenSSL, as lower-case hexadecimal text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "util/openssl.hpp"
#include "util/result.hpp"

namespace util {

// A digest fed piece by piece. A failure of the library (only an allocation
// failure in practice) is kept, across resets too, and reported by hex().
class Sha256 {
 public:
  Sha256();
  // Starts a new digest.
  void reset();
  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything given since the last reset, or OpenSSL's error text.
  Result<std::string> hex();

 private:
  openssl::MdCtx ctx_;
  // The library's text of the first failure: the error queue is the
  // thread's, and update() may run on another thread than hex().
  std::optional<std::string> failure_;
};

// The digest of `bytes`.
Result<std::string> sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace util
