#pragma once
// The floor the benchmarks measure the program against: TLS 1.3 as OpenSSL
// does it by default over a plain socket, mutually authenticated with one
// ECDSA P-256 certificate (the key type of every device identity), with none
// of the program's framing, hellos, stores or threads. Reads take what the
// socket holds into a buffer of four records, as the program's do: with
// OpenSSL's default of two reads per record the floor carries about half as
// much on a link without receive offloads, and would be no floor at all.
// Header-only, for the benchmark tools.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <span>
#include <stdexcept>
#include <string>

#include "util/fd.hpp"
#include "util/openssl.hpp"
#include "util/x509.hpp"

namespace bench {

inline std::runtime_error tls_failure(const std::string& what) {
  return std::runtime_error(what + ": " + util::openssl::ssl_error_text());
}

// A fresh self-signed P-256 identity, as the program makes its own.
inline util::x509::SelfSigned make_identity() {
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  auto made = util::x509::make_self_signed({.common_name = "bench",
                                            .dns_name = "bench",
                                            .not_before = now - std::chrono::hours(1),
                                            .not_after = now + std::chrono::hours(24)});
  if (!made) throw std::runtime_error(made.error());
  return std::move(*made);
}

// Both roles trust exactly `identity`'s certificate and present it; the
// server requires the client's. Contexts are made once and shared by every
// connection, tickets are off, as in the program.
inline util::openssl::SslCtx bare_context(const util::x509::SelfSigned& identity, bool server) {
  auto cert = util::x509::parse_certificate(identity.certificate);
  auto key = util::x509::parse_private_key(identity.key);
  if (!cert || !key) throw std::runtime_error("the bench identity does not parse");
  util::openssl::SslCtx ctx(SSL_CTX_new(TLS_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx.get(), cert->get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key->get()) != 1) {
    throw tls_failure("bare context");
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  if (X509_STORE_add_cert(store, cert->get()) != 1 || X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN) != 1) {
    throw tls_failure("bare trust");
  }
  SSL_CTX_set_verify(ctx.get(), server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER,
                     nullptr);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_set_default_read_buffer_len(ctx.get(), 4 * (16384 + 256));
  return ctx;
}

// A TLS connection on an owned, connected socket, handshake done.
class BareTls {
 public:
  BareTls(SSL_CTX* ctx, int fd, bool server) : fd_(fd), ssl_(SSL_new(ctx)) {
    const int on = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_.get()) != 1) throw tls_failure("bare connection");
    if ((server ? SSL_accept(ssl_.get()) : SSL_connect(ssl_.get())) != 1) throw tls_failure("bare handshake");
  }
  ~BareTls() {
    if (ssl_) (void)SSL_shutdown(ssl_.get());
  }
  BareTls(const BareTls&) = delete;
  BareTls& operator=(const BareTls&) = delete;

  void write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      std::size_t n = 0;
      if (SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &n) != 1) throw tls_failure("bare write");
      bytes = bytes.subspan(n);
    }
  }
  // At least one byte; 0 at the end of the stream.
  std::size_t read_some(std::span<std::uint8_t> out) {
    std::size_t n = 0;
    if (SSL_read_ex(ssl_.get(), out.data(), out.size(), &n) == 1) return n;
    if (SSL_get_error(ssl_.get(), 0) == SSL_ERROR_ZERO_RETURN) return 0;
    util::openssl::clear_ssl_errors();
    return 0;
  }
  void read_exact(std::span<std::uint8_t> out) {
    while (!out.empty()) {
      const std::size_t n = read_some(out);
      if (n == 0) throw std::runtime_error("bare read: the stream ended");
      out = out.subspan(n);
    }
  }
  [[nodiscard]] const char* cipher() const { return SSL_get_cipher_name(ssl_.get()); }

 private:
  // Declared first: a handshake that throws still closes the socket.
  util::UniqueFd fd_;
  util::openssl::Ssl ssl_;
};

}  // namespace bench
