/*
 * Computes SHA-256 through one OpenSSL digest context, fed in pieces. The first failure of setup
 * or feeding is kept: later resets and updates then do nothing, and hex() returns it. After hex(),
 * reset() must run before more bytes go in.
 */
#include "util/sha256.hpp"

#include <openssl/evp.h>

#include <array>

#include "util/hex.hpp"

namespace util {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { reset(); }

void Sha256::reset() {
  if (failure_) return;
  openssl::clear_ssl_errors();
  // A failed allocation is recorded here, which keeps update() and hex() from handing OpenSSL a
  // null context.
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) failure_ = openssl::ssl_error_text();
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (failure_) return;
  openssl::clear_ssl_errors();
  if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) failure_ = openssl::ssl_error_text();
}

Result<std::string> Sha256::hex() {
  if (failure_) return std::unexpected(*failure_);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned size = 0;
  openssl::clear_ssl_errors();
  if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size) != 1) return std::unexpected(openssl::ssl_error_text());
  return lower_hex(std::span(digest.data(), size));
}

Result<std::string> sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.hex();
}

}  // namespace util
