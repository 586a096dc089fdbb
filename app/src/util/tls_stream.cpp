#include "util/tls_stream.hpp"

#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

#include "util/system.hpp"
#include "util/x509.hpp"

namespace util::tls {

using openssl::clear_ssl_errors;
using openssl::ssl_error_text;

namespace {

std::unexpected<std::string> library_failure() { return std::unexpected(ssl_error_text()); }

}  // namespace

// ---- configuration ---------------------------------------------------------------

namespace {

// Decoding a certificate is costly in OpenSSL 3.0 (its public key goes
// through the provider decoders), and one exchange meets the same peer
// certificate in several checks. Recently parsed certificates are kept here;
// an X509 is reference-counted and safe to share between threads once parsed.
class CertificateCache {
 public:
  Result<openssl::Cert> get(std::span<const std::uint8_t> der) {
    {
      std::lock_guard lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!std::ranges::equal(it->der, der)) continue;
        X509_up_ref(it->cert.get());
        openssl::Cert found(it->cert.get());
        // Most recent first, so the eviction below drops the least recent.
        std::rotate(entries_.begin(), it, it + 1);
        return found;
      }
    }
    auto parsed = TRY(x509::parse_certificate(der));
    X509_up_ref(parsed.get());
    std::lock_guard lock(mutex_);
    entries_.insert(entries_.begin(), Entry{Bytes(der.begin(), der.end()), openssl::Cert(parsed.get())});
    if (entries_.size() > capacity) entries_.pop_back();
    return parsed;
  }

 private:
  static constexpr std::size_t capacity = 64;
  struct Entry {
    Bytes der;
    openssl::Cert cert;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

CertificateCache& certificate_cache() {
  // Kept for the life of the process: worker threads may outlive main.
  static auto* const cache = new CertificateCache;
  return *cache;
}

}  // namespace

Result<openssl::Store> anchors(std::span<const Bytes> certificates) {
  clear_ssl_errors();
  openssl::Store store(X509_STORE_new());
  if (!store) return library_failure();
  for (const Bytes& der : certificates) {
    const auto cert = TRY(certificate_cache().get(der));
    // The store takes its own reference.
    if (X509_STORE_add_cert(store.get(), cert.get()) != 1) return library_failure();
  }
  if (X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN) != 1) return library_failure();
  return store;
}

namespace {

// Four full records and their overheads.
constexpr std::size_t read_buffer_bytes = 4 * (16384 + 256);

Result<openssl::SslCtx> make_context(const Credentials& own, Role role) {
  const auto cert = TRY(x509::parse_certificate(own.certificate));
  const auto key = TRY(x509::parse_private_key(own.key));
  clear_ssl_errors();
  openssl::SslCtx ctx(SSL_CTX_new(TLS_method()));
  if (!ctx) return library_failure();
  if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return library_failure();
  }
  const int verify = role == Role::client ? SSL_VERIFY_PEER : SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  SSL_CTX_set_verify(ctx.get(), verify, nullptr);
  // Every connection starts afresh and is verified in full: nothing is kept
  // for resuming a session, and no session tickets are issued (each one
  // costs the server a copy of the session, the client's certificate decoded
  // again, and would only ever be thrown away).
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  if (SSL_CTX_set_num_tickets(ctx.get(), 0) != 1) return library_failure();
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  // Reads take whatever the socket holds, several records at once, instead
  // of a record's header and then its body in two calls each. Nothing but
  // TLS follows the handshake on a connection, and nothing polls the socket
  // while bytes could wait in the library's buffer.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_set_default_read_buffer_len(ctx.get(), read_buffer_bytes);
  return ctx;
}

class ContextCache {
 public:
  Result<openssl::SslCtx> get(const Credentials& own, Role role) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->role != role || !std::ranges::equal(it->certificate, own.certificate) ||
          !std::ranges::equal(it->key, own.key)) {
        continue;
      }
      SSL_CTX_up_ref(it->ctx.get());
      openssl::SslCtx found(it->ctx.get());
      std::rotate(entries_.begin(), it, it + 1);
      return found;
    }
    // Made under the lock: the same credentials are not decoded twice at once.
    auto made = TRY(make_context(own, role));
    SSL_CTX_up_ref(made.get());
    entries_.insert(entries_.begin(), Entry{Bytes(own.certificate.begin(), own.certificate.end()),
                                            Bytes(own.key.begin(), own.key.end()), role, openssl::SslCtx(made.get())});
    if (entries_.size() > capacity) entries_.pop_back();
    return made;
  }

 private:
  // A process has one identity; tests and tools hold a few.
  static constexpr std::size_t capacity = 8;
  struct Entry {
    Bytes certificate;
    Bytes key;
    Role role;
    openssl::SslCtx ctx;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace

Result<openssl::SslCtx> context(const Credentials& own, Role role) {
  static auto* const cache = new ContextCache;
  return cache->get(own, role);
}

// ---- the socket BIO ----------------------------------------------------------------

// What the BIO needs of its stream, and what it reports back: the text of the
// socket failure that ended a call, which OpenSSL's own result cannot carry
// (a time-out must read as a time-out, not as a TLS error).
namespace detail {
struct BioSocket {
  int fd;
  Deadline deadline;
  std::optional<std::string> error;
  bool eof = false;
  // While closing, a send that would block is dropped instead of waited for.
  bool closing = false;
};
}  // namespace detail

namespace {

detail::BioSocket& state(BIO* bio) { return *static_cast<detail::BioSocket*>(BIO_get_data(bio)); }

int bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  auto& s = state(bio);
  BIO_clear_retry_flags(bio);
  for (;;) {
    if (auto armed = s.deadline.arm(s.fd); !armed) {
      s.error = std::move(armed.error());
      return 0;
    }
    const ssize_t n = ::send(s.fd, data, size, MSG_NOSIGNAL | (s.closing ? MSG_DONTWAIT : 0));
    if (n >= 0) {
      *written = static_cast<std::size_t>(n);
      return 1;
    }
    if (errno == EINTR || (!s.closing && s.deadline.cut_short(errno))) continue;
    // No retry flag: a time-out (EAGAIN) ends the call instead of being retried.
    s.error = system::io_error(errno);
    return 0;
  }
}

int bio_read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  auto& s = state(bio);
  BIO_clear_retry_flags(bio);
  for (;;) {
    if (auto armed = s.deadline.arm(s.fd); !armed) {
      s.error = std::move(armed.error());
      return 0;
    }
    const ssize_t n = ::recv(s.fd, data, size, 0);
    if (n > 0) {
      *read = static_cast<std::size_t>(n);
      return 1;
    }
    if (n == 0) {
      s.eof = true;
      return 0;
    }
    if (errno == EINTR || s.deadline.cut_short(errno)) continue;
    s.error = system::io_error(errno);
    return 0;
  }
}

long bio_ctrl(BIO* bio, int command, long, void* ptr) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      // Nothing is buffered here: every record went to the socket in its write.
      return 1;
    case BIO_CTRL_EOF:
      return state(bio).eof ? 1 : 0;
    case BIO_C_GET_FD:
      if (ptr != nullptr) *static_cast<int*>(ptr) = state(bio).fd;
      return state(bio).fd;
    default:
      return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 0);
  return 1;
}

// The stream owns the socket and the state; the BIO frees neither.
int bio_destroy(BIO*) { return 1; }

const BIO_METHOD* socket_method() {
  // Made once and kept for the life of the process.
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "tlm socket");
    if (m == nullptr || BIO_meth_set_write_ex(m, bio_write) != 1 || BIO_meth_set_read_ex(m, bio_read) != 1 ||
        BIO_meth_set_ctrl(m, bio_ctrl) != 1 || BIO_meth_set_create(m, bio_create) != 1 ||
        BIO_meth_set_destroy(m, bio_destroy) != 1) {
      BIO_meth_free(m);
      return static_cast<BIO_METHOD*>(nullptr);
    }
    return m;
  }();
  return method;
}

}  // namespace

// ---- the stream ----------------------------------------------------------------------

TlsStream::TlsStream(UniqueFd socket, Deadline deadline)
    : fd_(std::move(socket)),
      socket_(std::make_unique<detail::BioSocket>(
          detail::BioSocket{.fd = fd_.get(), .deadline = deadline, .error = std::nullopt})) {}

TlsStream::TlsStream(TlsStream&& other) noexcept
    : fd_(std::move(other.fd_)),
      socket_(std::move(other.socket_)),
      ssl_(std::move(other.ssl_)),
      established_(other.established_),
      broken_(other.broken_) {}

TlsStream& TlsStream::operator=(TlsStream&& other) noexcept {
  TlsStream taken(std::move(other));
  std::swap(fd_, taken.fd_);
  std::swap(socket_, taken.socket_);
  std::swap(ssl_, taken.ssl_);
  std::swap(established_, taken.established_);
  std::swap(broken_, taken.broken_);
  return *this;
}

TlsStream::~TlsStream() {
  if (!ssl_) return;
  // After a fatal error OpenSSL must not be asked to shut down.
  if (established_ && !broken_) {
    clear_ssl_errors();
    socket_->closing = true;
    (void)SSL_shutdown(ssl_.get());
  }
  clear_ssl_errors();
}

Result<TlsStream> TlsStream::connect(UniqueFd socket, SSL_CTX& context, openssl::Store trust,
                                     std::string_view server_name, Deadline deadline) {
  return handshake(std::move(socket), context, std::move(trust), Role::client, server_name, deadline);
}

Result<TlsStream> TlsStream::accept(UniqueFd socket, SSL_CTX& context, openssl::Store trust, Deadline deadline) {
  return handshake(std::move(socket), context, std::move(trust), Role::server, {}, deadline);
}

Result<TlsStream> TlsStream::handshake(UniqueFd socket, SSL_CTX& context, openssl::Store trust, Role role,
                                       std::string_view server_name, Deadline deadline) {
  clear_ssl_errors();
  TlsStream stream(std::move(socket), deadline);
  const BIO_METHOD* method = socket_method();
  if (method == nullptr) return library_failure();
  stream.ssl_.reset(SSL_new(&context));
  if (!stream.ssl_) return library_failure();
  // This connection's own trust anchors; the SSL takes the store over.
  if (SSL_set0_verify_cert_store(stream.ssl_.get(), trust.get()) != 1) return library_failure();
  (void)trust.release();
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return library_failure();
  BIO_set_data(bio, stream.socket_.get());
  BIO_set_init(bio, 1);
  // The SSL owns the BIO from here on, for reading and writing alike.
  SSL_set_bio(stream.ssl_.get(), bio, bio);
  int ret = 0;
  if (role == Role::client) {
    const std::string name(server_name);
    // SNI alone checks nothing: SSL_set1_host makes the verification check the name.
    if (SSL_set_tlsext_host_name(stream.ssl_.get(), name.c_str()) != 1 ||
        SSL_set1_host(stream.ssl_.get(), name.c_str()) != 1) {
      return library_failure();
    }
    ret = SSL_connect(stream.ssl_.get());
  } else {
    ret = SSL_accept(stream.ssl_.get());
  }
  if (ret != 1) return std::unexpected(stream.failure(ret));
  stream.established_ = true;
  return stream;
}

std::string TlsStream::failure(int ret) {
  broken_ = true;
  const int code = SSL_get_error(ssl_.get(), ret);
  if (socket_->error) {
    clear_ssl_errors();
    return *socket_->error;
  }
  if (socket_->eof || code == SSL_ERROR_ZERO_RETURN || (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
    clear_ssl_errors();
    return std::string(end_of_stream_error);
  }
  std::string text = ssl_error_text();
  if (const long verify = SSL_get_verify_result(ssl_.get()); !established_ && verify != X509_V_OK) {
    text += " (";
    text += X509_verify_cert_error_string(verify);
    text += ')';
  }
  return text;
}

Result<std::size_t> TlsStream::read_some(std::span<std::uint8_t> out) {
  if (broken_) return util::failure(end_of_stream_error);
  clear_ssl_errors();
  socket_->error.reset();
  std::size_t n = 0;
  const int ret = SSL_read_ex(ssl_.get(), out.data(), out.size(), &n);
  if (ret == 1) return n;
  // The other side ended the TLS stream in order (close_notify).
  if (SSL_get_error(ssl_.get(), ret) == SSL_ERROR_ZERO_RETURN) {
    clear_ssl_errors();
    return std::size_t{0};
  }
  return std::unexpected(failure(ret));
}

Status TlsStream::write_all(std::span<const std::uint8_t> bytes) {
  if (broken_) return util::failure(end_of_stream_error);
  while (!bytes.empty()) {
    clear_ssl_errors();
    socket_->error.reset();
    std::size_t n = 0;
    const int ret = SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &n);
    if (ret != 1) return std::unexpected(failure(ret));
    bytes = bytes.subspan(n);
  }
  return {};
}

Bytes TlsStream::peer_certificate() const {
  X509* cert = SSL_get0_peer_certificate(ssl_.get());
  if (cert == nullptr) return {};
  const int size = i2d_X509(cert, nullptr);
  if (size <= 0) return {};
  Bytes out(static_cast<std::size_t>(size));
  unsigned char* cursor = out.data();
  if (i2d_X509(cert, &cursor) != size) return {};
  return out;
}

Status TlsStream::end_deadline() { return socket_->deadline.release(fd_.get()); }

}  // namespace util::tls
