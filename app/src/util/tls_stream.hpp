#pragma once
// A TLS connection over a blocking TCP socket, as a util::Stream.
//
// Verification is always the library's own: the other side's certificate
// must chain to one of the given trust anchors, be within its validity
// period, allow the role it is used for and (on the client) carry the server
// name. There is no mode with verification switched off; callers that pin
// certificates compare the presented bytes on top of that.
//
// The stream owns its socket. Its reads and writes go through a small socket
// BIO of our own: sends use MSG_NOSIGNAL, a socket time-out (EAGAIN) is
// reported as the time-out it is and never retried, and an optional Deadline
// bounds every read and write, the handshake's included. OpenSSL's error
// queue is per thread: it is cleared before each call and drained into the
// error text of a failure.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/deadline.hpp"
#include "util/fd.hpp"
#include "util/openssl.hpp"
#include "util/result.hpp"
#include "util/stream.hpp"

namespace util::tls {

namespace detail {
struct BioSocket;
}

using Bytes = std::vector<std::uint8_t>;

// A store holding exactly these DER certificates as trust anchors. Each is
// trusted as itself (X509_V_FLAG_PARTIAL_CHAIN): device certificates all
// share one subject, and without the flag a store of several of them checks
// a presented certificate against the first same-subject entry only. A
// certificate that does not parse, or has bytes after its DER, fails with the
// library's text.
Result<openssl::Store> anchors(std::span<const Bytes> certificates);

// The own certificate (DER, a chain of one) and its PKCS#8 DER private key.
struct Credentials {
  std::span<const std::uint8_t> certificate;
  std::span<const std::uint8_t> key;
};

enum class Role : std::uint8_t { client, server };

// The configuration of every connection made with `own` in `role`: the own
// credentials, the other side's certificate required (a client certificate is
// mandatory on the server) and verified, the library's default versions and
// cipher suites. What differs between connections, the trust anchors, is
// given to each handshake. Made once per credentials and shared: decoding a
// key and building a context cost more in OpenSSL 3.0 than the rest of a
// handshake on loopback.
Result<openssl::SslCtx> context(const Credentials& own, Role role);

class TlsStream final : public Stream {
 public:
  // Runs the client handshake on `socket`: the server's certificate must
  // chain to `trust` and carry `server_name`, which is also sent as SNI.
  static Result<TlsStream> connect(UniqueFd socket, SSL_CTX& context, openssl::Store trust,
                                   std::string_view server_name, Deadline deadline = {});
  // Runs the server handshake on `socket`: the client's certificate must chain to `trust`.
  static Result<TlsStream> accept(UniqueFd socket, SSL_CTX& context, openssl::Store trust, Deadline deadline = {});

  TlsStream(TlsStream&& other) noexcept;
  // The stream assigned over is closed as if dropped.
  TlsStream& operator=(TlsStream&& other) noexcept;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  // Sends close_notify without waiting (a peer that stopped reading cannot
  // hold the closing thread), then closes the socket.
  ~TlsStream() override;

  Result<std::size_t> read_some(std::span<std::uint8_t> out) override;
  Status write_all(std::span<const std::uint8_t> bytes) override;

  // The DER of the first certificate the other side presented; empty when none.
  [[nodiscard]] Bytes peer_certificate() const;
  // The socket, for asking its addresses or for shutting it down from another thread.
  [[nodiscard]] int fd() const noexcept { return fd_.get(); }
  // Ends the stream's overall deadline and gives the socket back its per-call time-outs.
  Status end_deadline();

 private:
  TlsStream(UniqueFd socket, Deadline deadline);
  static Result<TlsStream> handshake(UniqueFd socket, SSL_CTX& context, openssl::Store trust, Role role,
                                     std::string_view server_name, Deadline deadline);
  // The text of a failed call that returned `ret`; the stream is unusable afterwards.
  std::string failure(int ret);

  // Destroyed in reverse: the SSL (and its BIO) before the BIO's state, both before the socket.
  UniqueFd fd_;
  std::unique_ptr<detail::BioSocket> socket_;
  openssl::Ssl ssl_;
  bool established_ = false;
  bool broken_ = false;
};

}  // namespace util::tls
