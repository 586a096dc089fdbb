#include "util/openssl.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <array>

#include "util/utf8.hpp"

namespace util::openssl {

namespace {
constexpr std::string_view empty_queue_text = "unknown OpenSSL error";
}  // namespace

void clear_ssl_errors() noexcept { ERR_clear_error(); }

void release_thread_state() noexcept { OPENSSL_thread_stop(); }

std::string ssl_error_text() {
  std::string out;
  const char* data = nullptr;
  int flags = 0;
  while (const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    if (!out.empty()) out += "; ";
    out += buffer.data();
    // The additional data often names the actual cause ("hostname mismatch", a file name).
    if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
      out += " (";
      out += data;
      out += ')';
    }
  }
  if (out.empty()) return std::string(empty_queue_text);
  // Additional data can carry bytes from certificates or paths; keep the text writable as JSON.
  return utf8::sanitize(out);
}

}  // namespace util::openssl
