// Module identity: the hello record, the own identity, the checks of a
// peer's identity (validation, the pin, the same-network rule) and both
// sides of a connection. Who enters the peers table is
// identity_registration.cpp's.
//
// Threads: everything here runs on the caller's thread and blocks it for the
// whole exchange, bounded by the socket time-outs (5 s connect, 10 s per read
// or write) and by the connection's overall deadline: served_deadline on the
// server side, dialled_deadline on each connection this device opens.
// Any number of connects and accepts run at once; they share nothing but the
// runtime's guarded state and util::tls's caches of parsed certificates and
// of the own TLS contexts.
//
// Locks, for this file and identity_registration.cpp: taken one at a time
// and never across network input or output. In identity.cpp: settings (own
// identity and hello, two separate holds), peers (the spelling a device is
// known by), db (pin checks, the pinned path's certificate copy and lookup),
// interfaces (same-network rule). Two pairs nest.
// register_authenticated (identity_registration.cpp) takes db, then peers
// inside it, held across the choice of the device's spelling, the pin check
// (the stored certificate, or the record a device that gave its place away
// left), the count against the peer limit and the upsert, so two new devices
// cannot both pass the limit on the same count, and two spellings of one new
// device cannot both be entered.
// It takes registrations inside those (the address's share, the newcomers
// and the clocks registration reads), and for a new device in a full table
// transfers inside that for a moment: the transfer feature's
// model::Runtime::transfer_holders names the peers whose transfers are under
// way, which give no place away, and model::Runtime::expire_offers_of ends
// the offers of the device that gave way.
// The pinned path (identity.cpp) takes pinned_trust, then db inside it for
// the store's version and, when that changed, a copy of the stored
// certificates; it builds the trust store under pinned_trust alone, since a
// store of many certificates takes long to build, so that every other
// pinned handshake waits for the one build instead of making its own, and db
// users do not wait at all.
// Runtime::changed is called with no lock held. The util::tls caches have
// mutexes of their own, taken innermost and never held while calling out.
//
// Descriptors: `socket` returns an owned, close-on-exec descriptor; the
// accept functions take the accepted one over. The plain phase of a
// connection reads and writes it through a non-owning stream with no
// read-ahead; the TLS stream then takes the descriptor over and closes it
// when it is dropped. Every early return closes what was opened so far.
#include "network/identity.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <optional>

#include "base/protocol.hpp"
#include "base/settings.hpp"
#include "base/store.hpp"
#include "network/identity_detail.hpp"
#include "util/ipv4.hpp"
#include "util/sha256.hpp"
#include "util/system.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace identity {

using model::Bytes;
using model::PublicIdentity;
using model::Runtime;
using util::json::Field;
using util::json::into;
using util::failure;

// ---- the hello record -------------------------------------------------------------

util::json::Ordered to_ordered(const AutoHello& hello) {
  util::json::Ordered o = util::json::Ordered::object();
  o["version"] = hello.version;
  o["identity"] = model::to_ordered(hello.identity);
  o["port"] = hello.port;
  return o;
}

std::string to_text(const AutoHello& hello) { return util::json::dump(to_ordered(hello)); }

namespace {

Result<PublicIdentity> read_identity_value(const util::json::Value& v) { return model::read_public_identity(v); }

constexpr std::array<Field<AutoHello>, 3> hello_fields{{
    {"version", into<util::json::read_integer<std::uint8_t>, &AutoHello::version>},
    {"identity", into<read_identity_value, &AutoHello::identity>},
    {"port", into<util::json::read_integer<std::uint16_t>, &AutoHello::port>},
}};

}  // namespace

Result<AutoHello> read_hello(const util::json::Value& v) {
  return util::json::read_record(v, "AutoHello", hello_fields);
}

// ---- own identity -------------------------------------------------------------------

std::string fingerprint(std::span<const std::uint8_t> certificate) {
  auto digest = util::sha256_hex(certificate);
  // Only an allocation failure inside the library gets here.
  if (!digest) std::abort();
  return std::move(*digest);
}

PublicIdentity public_identity(Runtime& rt) {
  PublicIdentity out;
  {
    auto s = rt.settings.lock();
    out.displayName = s->displayName;
    out.presence = s->presence;
  }
  // The identity is fixed for the life of the runtime; it needs no lock.
  out.deviceId = rt.identity.device_id;
  out.certificate = rt.identity.certificate;
  out.fingerprint = fingerprint(rt.identity.certificate);
  return out;
}

AutoHello hello(Runtime& rt) {
  AutoHello out{.version = hello_version, .identity = public_identity(rt), .port = 0};
  out.port = rt.settings.lock()->port;
  return out;
}

// ---- peer checks ----------------------------------------------------------------------

bool same_device(std::string_view own, std::string_view other) {
  const auto own_value = util::uuid::parse(own);
  if (!own_value) return own == other;
  const auto other_value = util::uuid::parse(other);
  return other_value && *own_value == *other_value;
}

std::string listed_spelling(const std::map<std::string, model::Peer>& peers, std::string_view device_id) {
  if (peers.contains(std::string(device_id))) return std::string(device_id);
  const auto value = util::uuid::parse(device_id);
  if (!value) return std::string(device_id);
  for (const auto& [listed, peer] : peers) {
    if (util::uuid::spells(listed, *value)) return listed;
  }
  return std::string(device_id);
}

std::string known_spelling(Runtime& rt, std::string_view device_id) {
  return listed_spelling(*rt.peers.lock(), device_id);
}

Status validate_public(const PublicIdentity& identity) {
  const Bytes& cert = identity.certificate;
  if (cert.empty() || cert.size() > max_certificate_bytes) return failure(invalid_identity_error);
  if (fingerprint(cert) != identity.fingerprint) return failure(invalid_identity_error);
  if (!util::uuid::parse(identity.deviceId)) return failure(invalid_identity_error);
  if (!model::valid_display_name(identity.displayName)) return failure(invalid_identity_error);
  // Usable as a trust anchor: the very test the handshake will put it to.
  TRY(util::tls::anchors(std::span(&cert, 1)));
  return {};
}

Result<bool> check_stored_pin(util::sqlite::Db& db, std::string_view device_id, const PublicIdentity& identity) {
  const auto stored = TRY(store::certificate(db, device_id));
  if (stored) {
    if (*stored != identity.certificate) return failure(changed_identity_error);
    return true;
  }
  const auto left = TRY(store::given_away_fingerprint(db, device_id));
  if (left && *left != fingerprint(identity.certificate)) return failure(changed_identity_error);
  return false;
}

Status check_pin(Runtime& rt, const PublicIdentity& identity) {
  const std::string device_id = known_spelling(rt, identity.deviceId);
  TRY(check_stored_pin(*rt.db.lock(), device_id, identity));
  return {};
}

Status validate_hello(Runtime& rt, const AutoHello& hello) {
  if (hello.version != hello_version || hello.port == 0 ||
      same_device(rt.identity.device_id, hello.identity.deviceId)) {
    return failure(invalid_identity_error);
  }
  TRY(validate_public(hello.identity));
  return check_pin(rt, hello.identity);
}

// ---- same-network rule --------------------------------------------------------------------

namespace {

constexpr std::uint32_t loopback_net = 0x7F000000;
constexpr std::uint32_t loopback_mask = 0xFF000000;
constexpr std::string_view ipv6_loopback = "::1";

bool loopback_pair(std::uint32_t peer, std::string_view local) {
  if ((peer & loopback_mask) != loopback_net) return false;
  if (local == ipv6_loopback) return true;
  const auto address = util::ipv4::parse(local);
  return address && (*address & loopback_mask) == loopback_net;
}

}  // namespace

bool same_network(std::uint32_t peer, std::string_view local, const std::vector<interface::Interface>& live) {
  if (loopback_pair(peer, local)) return true;
  for (const interface::Interface& entry : live) {
    if (entry.address != local) continue;
    const auto address = util::ipv4::parse(entry.address);
    const auto mask = util::ipv4::parse(entry.netmask);
    if (address && mask && ((*address ^ peer) & *mask) == 0) return true;
  }
  return false;
}

// ---- client side ----------------------------------------------------------------------------

namespace {

std::atomic<std::chrono::milliseconds::rep> dialled_deadline_ms{dialled_deadline.count()};

// Made as a connection is opened, so the connect is inside it too: the
// deadline in force, dialled_deadline unless a test has shortened it so that
// a stalled peer costs it a moment.
util::Deadline dial_deadline() {
  return util::Deadline::within(std::chrono::milliseconds(dialled_deadline_ms.load()), io_timeout);
}

// Waits for a non-blocking connect to finish, at most connect_timeout.
Status finish_connect(int fd) {
  const auto until = std::chrono::steady_clock::now() + connect_timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::unexpected(util::timeout_error());
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(model::err(errno));
    if (ready == 0) return std::unexpected(util::timeout_error());
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return std::unexpected(model::err(errno));
    if (error != 0) return std::unexpected(model::err(error));
    return {};
  }
}

util::tls::Credentials own_credentials(const Runtime& rt) {
  return {.certificate = rt.identity.certificate, .key = rt.identity.key};
}

// The refusal of an automatic connection: the server's reason, or the fixed
// text when it gives none (an empty reason included: a refusal never reaches
// the user as an empty message).
std::string refusal_reason(protocol::Stream& plain) {
  auto value = protocol::read_limited(plain, protocol::handshake_frame_bytes);
  if (!value) return std::move(value.error());
  if (value->is_object()) {
    const auto reason = value->find("error");
    if (reason && reason->is_string() && !reason->text().empty()) return util::utf8::bounded_peer_text(reason->text());
  }
  return std::string(no_auto_connection_error);
}

}  // namespace

void set_dialled_deadline_for_tests(std::chrono::milliseconds deadline) {
  dialled_deadline_ms.store(deadline.count());
}

Result<util::UniqueFd> socket(std::string_view host, std::uint16_t port) {
  const auto address = util::ipv4::parse(host);
  if (!address) return failure(host_not_ipv4_error);
  if (port == 0) return failure(port_zero_error);
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(model::err(errno));
  const sockaddr_in target = util::ipv4::socket_address(*address, port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(model::err(errno));
    TRY(finish_connect(fd.get()));
  }
  TRY(util::system::set_blocking(fd.get()));
  TRY(protocol::prepare_socket(fd.get(), io_timeout, io_timeout));
  return fd;
}

Result<PublicIdentity> inspect(std::string_view host, std::uint16_t port) {
  const util::Deadline deadline = dial_deadline();
  const util::UniqueFd fd = TRY(socket(host, port));
  util::DeadlineStream plain(fd.get(), deadline);
  TRY(protocol::write_line(plain, identity_line));
  PublicIdentity remote = TRY(protocol::read_limited(
      plain, protocol::handshake_frame_bytes, [](const util::json::Value& v) { return model::read_public_identity(v); }));
  TRY(validate_public(remote));
  return remote;
}

Result<util::tls::TlsStream> connect(Runtime& rt, const model::Peer& peer, Pairing pairing, Carries carries) {
  const PublicIdentity remote = TRY(inspect(peer.host, peer.port));
  // Another spelling of the peer's id is the same device; its pin decides.
  if (!same_device(peer.deviceId, remote.deviceId)) return failure(other_device_error);
  TRY(check_pin(rt, remote));

  // The only trust anchor is the certificate the probe just saw.
  auto trust = TRY(util::tls::anchors(std::span(&remote.certificate, 1)));
  const auto context = TRY(util::tls::context(own_credentials(rt), util::tls::Role::client));

  const util::Deadline deadline = dial_deadline();
  auto fd = TRY(socket(peer.host, peer.port));
  // Built once: the server compares the copy sent inside TLS with the plain
  // one byte for byte, and the settings may change in between.
  const std::string own_hello = to_text(hello(rt));

  util::DeadlineStream plain(fd.get(), deadline);
  TRY(protocol::write_line(plain, auto_tls_line));
  TRY(protocol::write_text(plain, own_hello));
  if (TRY(protocol::line(plain)) != auto_tls_ok_line) return std::unexpected(refusal_reason(plain));

  auto tls = TRY(util::tls::TlsStream::connect(std::move(fd), *context, std::move(trust),
                                               settings::identity_server_name, deadline));
  if (tls.peer_certificate() != remote.certificate) return failure(certificate_mismatch_error);
  TRY(client_hellos(rt, tls, peer, remote, own_hello, pairing));
  if (carries == Carries::stream) TRY(tls.end_deadline());
  return tls;
}

Status client_hellos(Runtime& rt, util::Stream& tls, const model::Peer& peer, const PublicIdentity& remote,
                     std::string_view own_hello, Pairing pairing) {
  TRY(protocol::write_text(tls, own_hello));
  const AutoHello server = TRY(protocol::read_limited(tls, protocol::handshake_frame_bytes, read_hello));
  TRY(validate_hello(rt, server));
  if (!same_device(peer.deviceId, server.identity.deviceId) || server.identity.certificate != remote.certificate) {
    return failure(server_hello_mismatch_error);
  }
  // The dialled endpoint, not the port the server's hello names.
  TRY(register_authenticated(rt, server.identity, peer.host, peer.port, pairing));
  return {};
}

// ---- server side ------------------------------------------------------------------------------

namespace {

// Why a plain hello is refused before any TLS, or nothing when it is admitted.
std::optional<std::string> refusal(Runtime& rt, int fd, const AutoHello& hello) {
  auto peer = util::system::peer_address(fd);
  if (!peer) return std::move(peer.error());
  if (!peer->ipv4) return std::string(ipv4_required_error);
  auto local = util::system::local_address(fd);
  if (!local) return std::move(local.error());
  const bool admitted =
      loopback_pair(*peer->ipv4, local->text) || same_network(*peer->ipv4, local->text, *rt.interfaces.lock());
  if (!admitted) return std::string(other_network_error);
  if (auto valid = validate_hello(rt, hello); !valid) return std::move(valid.error());
  return std::nullopt;
}

Status refuse(protocol::Stream& plain, const std::string& reason) {
  TRY(protocol::write_line(plain, auto_tls_error_line));
  util::json::Sorted frame = util::json::Sorted::object();
  frame["error"] = reason;
  return protocol::write(plain, frame);
}

}  // namespace

// The pinned path's trust anchors and the stored certificates they were built
// from, as of `version`; a store that could not be built keeps its error text.
struct PinnedTrust {
  store::Version version;
  std::vector<Bytes> certificates;
  Result<util::openssl::Store> anchors;
};

namespace {

Result<util::openssl::Store> build_pinned_anchors(const std::vector<Bytes>& certificates) {
  if (certificates.empty()) return failure(not_ready_error);
  return util::tls::anchors(certificates);
}

// A reference of its own to the shared store, for one handshake to take over.
Result<util::openssl::Store> share(const Result<util::openssl::Store>& anchors) {
  // Not TRY: the store stays the caller's, and TRY would take it out.
  if (!anchors) return std::unexpected(anchors.error());
  X509_STORE_up_ref(anchors->get());
  return util::openssl::Store(anchors->get());
}

// The trust anchors of a pinned handshake: every stored certificate. Made
// again only when the store has changed since and its certificates with it;
// a change elsewhere in the store costs one read of the certificates.
Result<util::openssl::Store> pinned_anchors(Runtime& rt) {
  auto trust = rt.pinned_trust.lock();
  std::optional<std::vector<Bytes>> certificates;
  store::Version version;
  {
    auto db = rt.db.lock();
    const auto current = TRY(store::version(*db));
    if (!current) return failure(not_ready_error);
    version = *current;
    if (!*trust || (*trust)->version != version) certificates = TRY(store::certificates(*db));
  }
  if (certificates) {
    if (*trust && (*trust)->certificates == *certificates) {
      (*trust)->version = version;
    } else {
      auto anchors = build_pinned_anchors(*certificates);
      *trust = std::make_shared<PinnedTrust>(PinnedTrust{version, std::move(*certificates), std::move(anchors)});
    }
  }
  return share((*trust)->anchors);
}

Result<std::string> device_with_certificate(Runtime& rt, const Bytes& certificate) {
  auto device = store::device_with_certificate(*rt.db.lock(), certificate);
  if (!device || !*device) return failure(unregistered_error);
  return std::move(**device);
}

}  // namespace

Result<Accepted> accept_auto(Runtime& rt, util::UniqueFd socket, util::Deadline deadline,
                             const std::function<void()>& hello_admitted) {
  TRY(protocol::prepare_socket(socket.get(), io_timeout, io_timeout));
  util::DeadlineStream plain(socket.get(), deadline);
  const AutoHello client = TRY(protocol::read_limited(plain, protocol::handshake_frame_bytes, read_hello));
  if (auto reason = refusal(rt, socket.get(), client)) {
    TRY(refuse(plain, *reason));
    return std::unexpected(std::move(*reason));
  }
  if (hello_admitted) hello_admitted();

  // The only trust anchor is the certificate of the client's plain hello.
  auto trust = TRY(util::tls::anchors(std::span(&client.identity.certificate, 1)));
  const auto context = TRY(util::tls::context(own_credentials(rt), util::tls::Role::server));
  TRY(protocol::write_line(plain, auto_tls_ok_line));

  // From here on failures are only returned: the client sees a broken TLS connection.
  auto tls = TRY(util::tls::TlsStream::accept(std::move(socket), *context, std::move(trust), deadline));
  if (tls.peer_certificate() != client.identity.certificate) return failure(certificate_mismatch_error);
  std::string registered = TRY(server_hellos(rt, tls, tls.fd(), client));
  return Accepted{.device_id = std::move(registered), .stream = std::move(tls)};
}

Result<std::string> server_hellos(Runtime& rt, util::Stream& tls, int socket, const AutoHello& client) {
  const AutoHello again = TRY(protocol::read_limited(tls, protocol::handshake_frame_bytes, read_hello));
  if (again != client) return failure(tls_hello_mismatch_error);
  TRY(validate_hello(rt, again));
  const util::system::SocketAddress peer = TRY(util::system::peer_address(socket));
  std::string registered = TRY(register_authenticated(rt, again.identity, peer.text, again.port));
  TRY(protocol::write_text(tls, to_text(hello(rt))));
  return registered;
}

Result<Accepted> accept(Runtime& rt, util::UniqueFd socket, util::Deadline deadline) {
  TRY(protocol::prepare_socket(socket.get(), io_timeout, io_timeout));
  auto trust = TRY(pinned_anchors(rt));
  const auto context = TRY(util::tls::context(own_credentials(rt), util::tls::Role::server));

  util::DeadlineStream plain(socket.get(), deadline);
  TRY(protocol::write_line(plain, tls_ok_line));
  auto tls = TRY(util::tls::TlsStream::accept(std::move(socket), *context, std::move(trust), deadline));
  const Bytes presented = tls.peer_certificate();
  if (presented.empty()) return failure(no_certificate_error);
  std::string device = TRY(device_with_certificate(rt, presented));
  return Accepted{.device_id = std::move(device), .stream = std::move(tls)};
}

}  // namespace identity
