// Design notes.
//
// Threads: everything here runs on the caller's thread and blocks it for the
// whole exchange, bounded by the socket time-outs (5 s connect, 10 s per read
// or write) and by the connection's overall deadline: served_deadline on the
// server side, dialled_deadline on each connection this device opens.
// Any number of connects and accepts run at once; they share nothing but the
// runtime's guarded state and util::tls's caches of parsed certificates and
// of the own TLS contexts.
//
// Locks: taken one at a time and never across network input or output.
// settings (own identity and hello, two separate holds), peers (the spelling
// a device is known by), db (pin checks, the pinned path's certificate copy
// and lookup), interfaces (same-network rule). Two pairs nest.
// register_authenticated takes db, then peers inside it, held across the
// choice of the device's spelling, the pin check (the stored certificate, or
// the record a device that gave its place away left), the count against the
// peer limit and the upsert, so two new devices cannot both pass the limit
// on the same count, and two spellings of one new device cannot both be
// entered.
// For a new device it takes registrations inside those (the address's
// share and the newcomers), and in a full table transfers inside that for
// a moment (the peers of the transfer entries, which give no place away).
// The pinned path takes pinned_trust, then db inside it for the store's
// version and, when that changed, a copy of the stored certificates; it
// builds the trust store under pinned_trust alone (a thousand certificates
// take a fifth of a second), so that every other pinned handshake waits for
// the one build instead of making its own, and db users do not wait at all.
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

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <optional>
#include <set>

#include "base/interface_list.hpp"
#include "base/protocol.hpp"
#include "base/settings.hpp"
#include "base/store.hpp"
#include "network/identity_detail.hpp"
#include "util/hex.hpp"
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

namespace {

}  // namespace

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

namespace {

constexpr std::size_t uuid_digits = 32;
constexpr std::size_t hyphenated_length = 36;
constexpr std::string_view urn_prefix = "urn:uuid:";

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `text` is the hyphenated form (or, when `hyphens` is false, the bare
// 32 digits) of the UUID whose digits are `digits`. Gives up at the first
// digit that differs, so that a scan of a thousand listed ids costs little.
bool spells_digits(std::string_view text, std::string_view digits, bool hyphens) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return false;
      continue;
    }
    if (next == uuid_digits || lower_ascii(text[i]) != digits[next]) return false;
    ++next;
  }
  return next == uuid_digits;
}

// Whether `text` is one of the four spellings util::uuid::parse accepts of
// the UUID whose digits are `digits`.
bool spells(std::string_view text, std::string_view digits) {
  if (text.size() == uuid_digits) return spells_digits(text, digits, false);
  if (text.size() == hyphenated_length) return spells_digits(text, digits, true);
  if (text.size() == hyphenated_length + 2 && text.front() == '{' && text.back() == '}') {
    return spells_digits(text.substr(1, hyphenated_length), digits, true);
  }
  if (text.size() == urn_prefix.size() + hyphenated_length) {
    for (std::size_t i = 0; i < urn_prefix.size(); ++i) {
      if (lower_ascii(text[i]) != urn_prefix[i]) return false;
    }
    return spells_digits(text.substr(urn_prefix.size()), digits, true);
  }
  return false;
}

}  // namespace

std::string listed_spelling(const std::map<std::string, model::Peer>& peers, std::string_view device_id) {
  if (peers.contains(std::string(device_id))) return std::string(device_id);
  const auto value = util::uuid::parse(device_id);
  if (!value) return std::string(device_id);
  const auto digits = util::lower_hex(*value);
  for (const auto& [listed, peer] : peers) {
    if (spells(listed, digits)) return listed;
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
  if (auto store = util::tls::anchors(std::span(&cert, 1)); !store) return std::unexpected(std::move(store.error()));
  return {};
}

namespace {

// A device that gave its place away is held to the certificate it was
// pinned with, as a stored one is: it was paired all the same.
Status check_given_away(util::sqlite::Db& db, std::string_view device_id, const PublicIdentity& identity) {
  const auto left = TRY(store::given_away_fingerprint(db, device_id));
  if (left && *left != fingerprint(identity.certificate)) return failure(changed_identity_error);
  return {};
}

}  // namespace

Status check_pin(Runtime& rt, const PublicIdentity& identity) {
  const std::string device_id = known_spelling(rt, identity.deviceId);
  auto db = rt.db.lock();
  const auto stored = TRY(store::certificate(*db, device_id));
  if (!stored) return check_given_away(*db, device_id, identity);
  if (*stored != identity.certificate) return failure(changed_identity_error);
  return {};
}

Status validate_hello(Runtime& rt, const AutoHello& hello) {
  if (hello.version != hello_version || hello.port == 0 ||
      same_device(rt.identity.device_id, hello.identity.deviceId)) {
    return failure(invalid_identity_error);
  }
  if (auto valid = validate_public(hello.identity); !valid) return valid;
  return check_pin(rt, hello.identity);
}

// ---- what registration remembers ---------------------------------------------------------

bool SourceWindow::prune(std::vector<model::Clock::time_point>& entries, model::Clock::time_point now) const {
  std::erase_if(entries, [&](model::Clock::time_point at) { return now - at >= new_device_window; });
  return !entries.empty();
}

bool SourceWindow::admits(std::uint32_t source, model::Clock::time_point now) {
  const auto it = entered_.find(source);
  if (it == entered_.end()) return true;
  if (!prune(it->second, now)) {
    entered_.erase(it);
    return true;
  }
  return it->second.size() < max_new_devices_per_address;
}

void SourceWindow::make_room(model::Clock::time_point now) {
  for (auto it = entered_.begin(); it != entered_.end();) {
    it = prune(it->second, now) ? std::next(it) : entered_.erase(it);
  }
  if (entered_.size() < max_remembered_addresses) return;
  const auto least_lately = std::ranges::min_element(
      entered_, [](const auto& a, const auto& b) { return a.second.back() < b.second.back(); });
  entered_.erase(least_lately);
}

void SourceWindow::record(std::uint32_t source, model::Clock::time_point now) {
  if (!entered_.contains(source) && entered_.size() >= max_remembered_addresses) make_room(now);
  std::vector<model::Clock::time_point>& entries = entered_[source];
  (void)prune(entries, now);
  // Only an admitted device is recorded; the cap holds should a caller not ask.
  if (entries.size() >= max_new_devices_per_address) entries.erase(entries.begin());
  entries.push_back(now);
}

bool Newcomers::contains(const std::string& device_id, model::Clock::time_point now) const {
  const auto it = entered_.find(device_id);
  return it != entered_.end() && now - it->second < newcomer_grace;
}

void Newcomers::record(const std::string& device_id, model::Clock::time_point now) {
  std::erase_if(entered_, [&](const auto& entry) { return now - entry.second >= newcomer_grace; });
  entered_.emplace(device_id, now);
}

// ---- registration ---------------------------------------------------------------------

namespace {

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  std::uint64_t last_seen = 0;
};

// A trusted entry keeps a fresh endpoint unless the new address is better.
Endpoint choose_endpoint(const model::Peer* old, std::string_view host, std::uint32_t address, std::uint16_t port,
                         std::uint64_t now) {
  if (old != nullptr && old->trusted && !interface_list::prefer_endpoint(*old, address, now)) {
    return Endpoint{old->host, old->port, old->lastSeen};
  }
  return Endpoint{std::string(host), port, now};
}

// The peers of the transfer entries in memory: an entry the store has not
// taken yet (an offer being made or answered) is history all the same.
std::set<std::string> peers_with_transfer_entries(Runtime& rt) {
  std::set<std::string> out;
  for (const auto& [id, entry] : *rt.transfers.lock()) out.insert(entry.transfer.peerId);
  return out;
}

// Where a new device goes: a free place (nothing), or the place of the
// stored device that gives way; the table's limit error when none does.
//
// Of the unused devices (no history), the one whose stored address holds
// the most unused devices goes, the one entered first among equals: a
// flood's devices share few addresses, so they go before a colleague alone
// at its own. This device and those with transfer entries never go, but
// count for their addresses all the same. The newcomers' grace shields a
// device only while no other unused device shares its address, so a
// flood's devices shield nothing.
Result<std::optional<std::string>> place_for_new_device(Runtime& rt, util::sqlite::Db& db,
                                                        const Registrations& registrations,
                                                        model::Clock::time_point now) {
  if (TRY(store::count_peers(db)) < max_stored_peers) return std::nullopt;
  const std::set<std::string> in_transfers = peers_with_transfer_entries(rt);
  const std::vector<store::UnusedPeer> unused = TRY(store::unused_peers(db));
  std::map<std::string, std::size_t> at_address;
  for (const store::UnusedPeer& peer : unused) ++at_address[peer.host];
  const store::UnusedPeer* evicted = nullptr;
  std::size_t most = 0;
  for (const store::UnusedPeer& peer : unused) {
    if (same_device(rt.identity.device_id, peer.id) || in_transfers.contains(peer.id)) continue;
    const std::size_t sharing = at_address[peer.host];
    if (sharing == 1 && registrations.newcomers.contains(peer.id, now)) continue;
    if (sharing > most) {
      evicted = &peer;
      most = sharing;
    }
  }
  if (evicted == nullptr) return failure(peer_limit_error);
  return evicted->id;
}

// Stores a device that has no row yet, after the address's share and the
// table's places allow it; the entry of the device whose place it took
// leaves `peers` with its row.
Status enter_new_device(Runtime& rt, util::sqlite::Db& db, std::map<std::string, model::Peer>& peers,
                        const std::string& device_id, const PublicIdentity& identity, const Endpoint& chosen,
                        std::uint32_t source, Pairing pairing) {
  auto registrations = rt.registrations.lock();
  if (!*registrations) *registrations = std::make_shared<Registrations>();
  Registrations& entered = **registrations;
  const auto now = model::Clock::now();
  const bool counted = pairing == Pairing::automatic;
  if (counted && !entered.sources.admits(source, now)) return failure(peer_limit_error);
  const auto place = TRY(place_for_new_device(rt, db, entered, now));
  TRY(store::enter_peer(db, place, device_id, identity.displayName, chosen.host, chosen.port, identity.certificate,
                        max_given_away_records));
  if (place) peers.erase(*place);
  if (counted) entered.sources.record(source, now);
  entered.newcomers.record(device_id, now);
  return {};
}

}  // namespace

Result<std::string> register_authenticated(Runtime& rt, const PublicIdentity& identity, std::string_view host,
                                           std::uint16_t port, Pairing pairing) {
  if (auto valid = validate_public(identity); !valid) return std::unexpected(std::move(valid.error()));
  std::string device_id;
  {
    auto db = rt.db.lock();
    // Held from the choice of the spelling to the new entry: a datagram or a
    // second registration naming the device in another spelling waits, and
    // then finds this one.
    auto peers = rt.peers.lock();
    device_id = listed_spelling(*peers, identity.deviceId);
    auto stored = store::certificate(*db, device_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored && **stored != identity.certificate) return failure(changed_identity_error);
    if (!*stored) TRY(check_given_away(*db, device_id, identity));

    const auto address = util::ipv4::parse(host);
    if (!address) return failure(bad_address_error);
    const auto it = peers->find(device_id);
    const model::Peer* old = it == peers->end() ? nullptr : &it->second;
    const Endpoint chosen = choose_endpoint(old, host, *address, port, model::now());
    if (*stored) {
      TRY(store::upsert_peer(*db, device_id, identity.displayName, chosen.host, chosen.port, identity.certificate));
    } else {
      TRY(enter_new_device(rt, *db, *peers, device_id, identity, chosen, *address, pairing));
    }

    model::Peer entry{
        .deviceId = device_id,
        .displayName = identity.displayName,
        .presence = identity.presence,
        .host = chosen.host,
        .port = chosen.port,
        .trusted = true,
        .latencyMs = std::nullopt,
        .lastSeen = chosen.last_seen,
        .unread = 0,
    };
    if (old != nullptr) {
      // A latency measured on another endpoint says nothing about this one.
      if (old->host == chosen.host && old->port == chosen.port) entry.latencyMs = old->latencyMs;
      entry.unread = old->unread;
    }
    (*peers)[device_id] = std::move(entry);
  }
  rt.changed();
  return device_id;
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

// Made as a connection is opened: the connect is inside it too.
util::Deadline dial_deadline() {
  return util::Deadline::within(dialled_deadline_in_force(), io_timeout);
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

std::chrono::milliseconds dialled_deadline_in_force() {
  return std::chrono::milliseconds(dialled_deadline_ms.load());
}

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
    if (auto done = finish_connect(fd.get()); !done) return std::unexpected(std::move(done.error()));
  }
  if (auto b = util::system::set_blocking(fd.get()); !b) return std::unexpected(std::move(b.error()));
  if (auto p = protocol::prepare_socket(fd.get(), io_timeout, io_timeout); !p) {
    return std::unexpected(std::move(p.error()));
  }
  return fd;
}

Result<PublicIdentity> inspect(std::string_view host, std::uint16_t port) {
  const util::Deadline deadline = dial_deadline();
  auto fd = socket(host, port);
  if (!fd) return std::unexpected(std::move(fd.error()));
  util::DeadlineStream plain(fd->get(), deadline);
  if (auto w = protocol::write_line(plain, identity_line); !w) return std::unexpected(std::move(w.error()));
  auto remote = protocol::read_limited(plain, protocol::handshake_frame_bytes,
                                       [](const util::json::Value& v) { return model::read_public_identity(v); });
  if (!remote) return remote;
  if (auto valid = validate_public(*remote); !valid) return std::unexpected(std::move(valid.error()));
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
  if (auto w = protocol::write_line(plain, auto_tls_error_line); !w) return w;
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
    auto current = store::version(*db);
    if (!current) return std::unexpected(std::move(current.error()));
    if (!*current) return failure(not_ready_error);
    version = **current;
    if (!*trust || (*trust)->version != version) {
      auto read = store::certificates(*db);
      if (!read) return std::unexpected(std::move(read.error()));
      certificates = std::move(*read);
    }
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
