#pragma once
// Module identity: who a device is to its peers, and the mutually
// authenticated TLS connections between two devices.
//
// Devices trust each other on first use: the first certificate seen under a
// device id is pinned in the peers table, and every later connection must
// present that same certificate. A connection is opened by `connect`
// (identity probe, then the automatic connection: hello records before and
// inside TLS) and served by `accept_auto`; `accept` serves pinned TLS
// connections from devices already stored. Both sides register each other
// with `register_authenticated`, the one place where a peer becomes trusted.
//
// identity.cpp holds the hello record, the checks and both sides of a
// connection; identity_registration.cpp who enters the peers table, by the
// registration's rules below, and the endpoint kept. The lines
// and frames are module protocol's; the TLS layer is util::tls.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/model.hpp"
#include "util/deadline.hpp"
#include "util/fd.hpp"
#include "util/json.hpp"
#include "util/sqlite.hpp"
#include "util/tls_stream.hpp"

namespace identity {

using model::Result;
using model::Status;

// ---- limits and time-outs ------------------------------------------------------

inline constexpr std::chrono::milliseconds connect_timeout{5000};
// Every read and write on a peer socket.
inline constexpr std::chrono::milliseconds io_timeout{10000};
// A served connection, from accept until its request envelope has been read:
// without it a client trickling one byte every few seconds would hold a worker
// slot for ever, since trust on first use lets any device complete the handshake.
inline constexpr std::chrono::milliseconds served_deadline{20000};
// Each connection this device opens (an identity probe, or the connection of
// a request from its connect to the reply), for the same reason: a peer that
// trickles its answers would otherwise hold the request, and every message
// queued behind it, for as long as it likes. It is the server's own deadline
// and one more call for the reply the server writes after it, so nothing a
// peer answers within its own rules is cut.
inline constexpr std::chrono::milliseconds dialled_deadline = served_deadline + io_timeout;

inline constexpr std::uint8_t hello_version = 1;
inline constexpr std::size_t max_certificate_bytes = 16384;

// ---- registration's rules (identity_registration.cpp) ----------------------------
//
// Who enters the peers table, who gives way in a full one, and which records
// of the devices that gave way are kept, by these rules. None of them reads
// the address a device is stored at: that is a label any host sets by
// answering from an address.
//
//  1. A stored device is confirmed under its pin, and a device that gave its
//     place away is held to the certificate its record names, in every
//     spelling of its id. No rule below refuses a stored device; a device
//     back under its record enters as a new one does (rules 2, 4 and 6 apply
//     to it, and its entry starts a grace), and is held to its record
//     whether it is let in or not.
//  2. A source address enters at most `max_new_devices_per_address` new
//     devices within any `new_device_window` (a rolling one, so that no
//     burst of twice as many fits across its edge): trust on first use pairs
//     any identity, and a host that mints one per connection would fill the
//     table. It counts automatic pairings only; the user's pairing by address
//     is neither counted nor refused. At most `max_remembered_addresses` are
//     remembered; beyond it the address that entered a device least lately
//     is forgotten first, so the memory stays bounded however many a host
//     takes.
//  3. A device's stored time runs from its first pinning, a wall-clock second
//     in its row that later writes (a rename, a move of its endpoint) leave
//     alone. Its record carries it, and a device that comes back under its
//     record takes back the stored time it had when it left: it is as
//     settled as it was, and a record that waits outside the table grows no
//     older. An instant in the future (a clock set back), and a row or
//     record of an earlier build, count as stored long.
//  4. A full table (`max_stored_peers` rows) gives a new device the place of
//     one device that nothing keeps (PlaceKeeping below): the one stored the
//     shortest time, the later row among equals. While that device is within
//     `newcomer_grace` of its entry, nobody gives way and the new device is
//     refused: its connection may still be on its way to the request the
//     user answers (a served one has served_deadline for its request). So a
//     flood enters at most one device a grace, pushes out at most the
//     youngest device it meets, and afterwards only its own devices. Only the
//     entry of a new device (or one back under its record) starts a grace,
//     never a later registration, so no peer keeps its own going.
//     A device that gives way keeps its messages in the store; its
//     conversation and unread count leave the list until it comes back under
//     its record (should the record go, rule 6, the next device under its id
//     is shown the conversation), and an offer of it the user never accepted
//     ends as expired (model::Runtime::expire_offers_of). Nothing the user
//     accepted or sent is cut: that keeps the device.
//  5. A device stored `settled_age` or longer when it gives its place away
//     leaves a settled record, which nothing but the user's "forget" ever
//     drops.
//  6. At most `max_given_away_records` records that carry a stored instant
//     are kept (those of an earlier build are kept beside them). Past it the
//     record of the device stored the shortest time when it left goes, the
//     one left last among equals, never a settled one: a device pushed out
//     young keeps its pin only while its record is kept. When no record may
//     go, the device that was to give way stays and the new device is
//     refused: availability may yield, a pin may not.
//
// What keeps a place (rule 4, and discovery's rule 6, which asks the same):
// only what the user did with the device and what is under way, never
// what a peer does by itself.
//  a. A message the user wrote to it, a stored transfer with it (a row is
//     written only after the user's send or acceptance), its pairing by the
//     user's own "IPで端末を追加" (Pairing::asked_by_user, kept in its row
//     across restarts), and a transfer entry in memory that the user sent or
//     accepted or that is running (model::Runtime::transfer_holders); and
//     this device's own row.
//  b. Nothing else: not the peer's messages, not its offers the user did not
//     accept (pending, canceled, rejected, expired), not its pings,
//     announcements or speed-check requests, nor its time in the table. A
//     peer makes any of those by itself, and a flood would keep every place
//     with them.
//  c. The history keeps by the device's id, as the conversation is shown by
//     it: after a forget (the conversation stays) it keeps the place of the
//     next device under that id, which is shown that conversation, as rule 6
//     already has it. A mark set on the row at the user's act would not pass
//     on, but it would leave unkept every device an earlier build's history
//     names, and have each feature write the peers table. The pairing by
//     address has no history: it is the row's, and goes with it.
//
// Past these rules are the design's own limits: while a flood goes on, a
// new device elsewhere enters only in the moment between one grace's end
// and the flood's next device; and records full of settled ones refuse
// every new device in a table whose unkept devices are settled too, and
// nothing on the page ends that. A settled record takes a place held
// for `settled_age` (rule 3 counts time in the table only), so records
// full of them take `max_given_away_records` / `max_stored_peers` settled
// ages of holding every place of the table. A colleague who has only
// written to the user is kept by nothing: one stored before a flood is not
// reached while the flood's own devices are there to give way, but one
// stored after it started gives way at the end of her grace unless the user
// has answered her by then (her record keeps her pin, rule 6). And after
// the user forgets a device, its conversation keeps the place of whichever
// device comes next under its id (c).

// Rule 4: the table's places; at most this many devices are stored.
inline constexpr std::int64_t max_stored_peers = 1000;
// Rule 2: a host minting identities fills its share in a moment and then
// waits the window out, address by address; refused with peer_limit_error.
inline constexpr std::size_t max_new_devices_per_address = 8;
inline constexpr std::chrono::hours new_device_window{1};
inline constexpr std::size_t max_remembered_addresses = 1024;
// Rule 4: a served connection's deadline and the reply after it, so a
// newcomer's request is served before anything may push it out, and a
// flood enters at most one device in this time.
inline constexpr std::chrono::milliseconds newcomer_grace = served_deadline + io_timeout;
// Rules 3, 5 and 6: a day. A flood's own devices, which push one another
// out, are held far less; records full of settled ones take as many days of
// holding every place as the records' bound has records for each place.
inline constexpr std::chrono::hours settled_age{24};
// Rule 6: ten records for every place of the table.
inline constexpr std::int64_t max_given_away_records = 10000;

// Rule 4's keep rule (a to c above), asked by registration and by discovery.
// Takes the transfers under way from the transfer feature when made (it
// takes transfers for a moment); the store is asked under the caller's db
// hold.
class PlaceKeeping {
 public:
  explicit PlaceKeeping(model::Runtime& rt);
  // Whether the device's place is kept; a store that cannot tell keeps it.
  [[nodiscard]] bool keeps(util::sqlite::Db& db, const std::string& device_id) const;
  // The stored devices nothing keeps, in rule 4's order (the one stored the
  // shortest time at `wall`, in wall-clock seconds, first).
  Result<std::vector<std::string>> unkept(util::sqlite::Db& db, std::int64_t wall) const;

 private:
  std::string own_id_;
  std::set<std::string> under_way_;
};

// ---- identification lines ------------------------------------------------------

inline constexpr std::string_view identity_line = "TLM_IDENTITY 1";
inline constexpr std::string_view auto_tls_line = "TLM_AUTO_TLS 1";
inline constexpr std::string_view auto_tls_ok_line = "TLM_AUTO_TLS_OK 1";
inline constexpr std::string_view auto_tls_error_line = "TLM_AUTO_TLS_ERROR 1";
inline constexpr std::string_view tls_line = "TLM_TLS 1";
inline constexpr std::string_view tls_ok_line = "TLM_TLS_OK 1";

// ---- error texts ------------------------------------------------------------------

inline constexpr std::string_view invalid_identity_error = "端末の接続情報が不正です";
inline constexpr std::string_view changed_identity_error = "端末の接続情報が変更されています";
inline constexpr std::string_view peer_limit_error = "接続端末数の上限に達しました";
inline constexpr std::string_view bad_address_error = "invalid IPv4 address syntax";
inline constexpr std::string_view host_not_ipv4_error = "IPv4アドレスを指定してください";
inline constexpr std::string_view port_zero_error = "ポートは1〜65535で指定してください";
inline constexpr std::string_view other_device_error = "接続先の端末が変更されています";
inline constexpr std::string_view no_auto_connection_error = "自動接続に対応していない端末です";
inline constexpr std::string_view certificate_mismatch_error = "端末の証明書が一致しません";
inline constexpr std::string_view server_hello_mismatch_error = "接続先の端末情報が一致しません";
inline constexpr std::string_view ipv4_required_error = "IPv4の接続が必要です";
inline constexpr std::string_view other_network_error = "自動接続は同じネットワークの端末から利用できます";
inline constexpr std::string_view tls_hello_mismatch_error = "暗号化接続内の端末情報が一致しません";
inline constexpr std::string_view not_ready_error = "接続準備が完了していません";
inline constexpr std::string_view no_certificate_error = "証明書がありません";
inline constexpr std::string_view unregistered_error = "未登録の端末です";

// ---- the hello record ---------------------------------------------------------------

// Opens an automatic connection, sent by both sides; equal only when every
// field is (the identity's certificate bytes included).
struct AutoHello {
  std::uint8_t version = hello_version;
  model::PublicIdentity identity;
  std::uint16_t port = 0;
  bool operator==(const AutoHello&) const = default;
};

// Compact text, keys "version", "identity", "port" in that order.
std::string to_text(const AutoHello& hello);
util::json::Ordered to_ordered(const AutoHello& hello);
// Keys in any order, unknown keys ignored, each known key exactly once, or the
// array of the three values.
Result<AutoHello> read_hello(const util::json::Value& v);

// ---- own identity and peer checks ---------------------------------------------------

// SHA-256 of the certificate's DER bytes, 64 lower-case hex digits.
std::string fingerprint(std::span<const std::uint8_t> certificate);

// The own PublicIdentity, read under one hold of the settings lock.
model::PublicIdentity public_identity(model::Runtime& rt);

// The own hello: version 1, public_identity, and the port setting (read under
// a second hold of the settings lock).
AutoHello hello(model::Runtime& rt);

// Whether two device id texts name the same device: compared as UUID values,
// so that no respelling of an id passes for another device. When `own` is not
// a UUID, the texts are compared exactly.
[[nodiscard]] bool same_device(std::string_view own, std::string_view other);

// The spelling under which `peers` lists the device that `device_id` names:
// `device_id` itself when it is a key, else the first key that is another
// spelling of the same UUID, else `device_id` unchanged. Every device id that
// arrives from the network goes through it before it is used, so that one
// device is one entry and one pin whatever spelling a peer sends. The map is
// the index of the stored spellings too: every stored row is listed from
// start-up on, and a forgotten device stays listed.
[[nodiscard]] std::string listed_spelling(const std::map<std::string, model::Peer>& peers,
                                          std::string_view device_id);
// The same over the runtime's peer map; takes the peers lock.
[[nodiscard]] std::string known_spelling(model::Runtime& rt, std::string_view device_id);

// The checks of an identity received from a peer. Uses no runtime state.
Status validate_public(const model::PublicIdentity& identity);

// Version 1, a port, not this device, a valid identity, and the pinned
// certificate when the device is stored.
Status validate_hello(model::Runtime& rt, const AutoHello& hello);

// Passes when the device has no stored certificate or the same one, and,
// for a device that gave its place away, when it presents the certificate
// it left; the device is looked up under its known spelling.
Status check_pin(model::Runtime& rt, const model::PublicIdentity& identity);

// The same-network rule of the automatic connection: a loopback peer reaching
// a loopback address, or a peer inside the subnet of the live interface whose
// address is `local` (the text of the receiving address). `peer` is host order.
[[nodiscard]] bool same_network(std::uint32_t peer, std::string_view local,
                                const std::vector<interface::Interface>& live);

// ---- registration (identity_registration.cpp) -------------------------------------

// Who wants a device paired. An automatic pairing (every served connection,
// and every connection this device opens of its own accord or for a
// message, a transfer or a speed check) counts against the address the
// device was seen at; one that the user asked for by naming the address
// ("add_peer") is not a flood, and neither counts nor is refused by it, and
// its row remembers it, which keeps the device's place (rule 4).
enum class Pairing : std::uint8_t { automatic, asked_by_user };

// Pins (first contact) or confirms the peer's certificate, records its
// endpoint in the peers table and the peer map, then emits "state-changed".
// `host` and `port` are where the caller saw the peer; a trusted entry moves
// there only as interface_list::prefer_endpoint allows. The device is
// stored under its known spelling when it has one, else under the
// identity's; the id it is stored under is returned.
//
// A new device enters by the registration's rules above. A device that
// gave its place away is refused, should its id come back with another
// certificate in any spelling, as a stored device's changed certificate is.
Result<std::string> register_authenticated(model::Runtime& rt, const model::PublicIdentity& identity,
                                           std::string_view host, std::uint16_t port,
                                           Pairing pairing = Pairing::automatic);

// ---- client side --------------------------------------------------------------------

// A connected TCP socket (close-on-exec, no Nagle delay, 10 s read and write
// time-outs), or an error text. Host names are not resolved.
Result<util::UniqueFd> socket(std::string_view host, std::uint16_t port);

// The validated PublicIdentity the device at host:port answers the identity
// probe with, within dialled_deadline from the connect on. Stores nothing and
// takes no lock.
Result<model::PublicIdentity> inspect(std::string_view host, std::uint16_t port);

// What a connection opened by `connect` carries after its hellos: one
// request and its reply, which stay within the connection's
// dialled_deadline, or a stream (a file, a speed check's run), which may
// rightly last far longer and goes on with the per-call time-outs alone.
enum class Carries : std::uint8_t { stream, request };

// A mutually authenticated TLS stream to the peer's endpoint, both hellos
// exchanged and the peer registered. The next frame on it is the caller's.
// The identity probe and this connection each have dialled_deadline from
// their connect on; for a request the returned stream keeps its deadline.
Result<util::tls::TlsStream> connect(model::Runtime& rt, const model::Peer& peer,
                                     Pairing pairing = Pairing::automatic, Carries carries = Carries::stream);

// ---- the hellos inside TLS ------------------------------------------------------------
//
// What connect and accept_auto do once TLS is up and the other side presented
// the expected certificate. They take any stream, so that a test can put one
// between them and the TLS stream that fails each read and write in turn.

// Sends `own_hello`, then reads and checks the server's: it must name the
// dialled device (`peer`) with the certificate the probe saw (`remote`). The
// server is registered at the dialled endpoint, the step's last one, so a
// failure anywhere leaves it unregistered.
Status client_hellos(model::Runtime& rt, util::Stream& tls, const model::Peer& peer,
                     const model::PublicIdentity& remote, std::string_view own_hello,
                     Pairing pairing = Pairing::automatic);

// Reads the client's hello again, which must equal its plain one (`client`),
// checks it, registers the client at the peer address of `socket` and the port
// its hello names, and then sends the own hello: a failure of that last write
// leaves the client registered. The id the client is stored under.
Result<std::string> server_hellos(model::Runtime& rt, util::Stream& tls, int socket, const AutoHello& client);

// ---- server side --------------------------------------------------------------------

struct Accepted {
  std::string device_id;
  util::tls::TlsStream stream;
};

// The server side of the automatic connection, after its identification line.
// Takes the socket over and closes it on every failure; gives it no Nagle
// delay and 10 s time-outs. `deadline` is the served connection's overall
// deadline, made at accept (util::Deadline::within(served_deadline,
// io_timeout)) and already used to read the line through a
// util::DeadlineStream: it bounds every step here and stays on the returned
// stream until the caller ends it with end_deadline() after the envelope.
// `hello_admitted`, when given, is called once the plain hello has passed
// every check, before anything is answered: from there on the client is in
// its handshake, which the worker cap ranks above a connection that has
// shown nothing.
Result<Accepted> accept_auto(model::Runtime& rt, util::UniqueFd socket, util::Deadline deadline,
                             const std::function<void()>& hello_admitted = {});

// The server side of a pinned TLS connection: only a stored certificate is
// admitted. Same ownership and deadline as accept_auto. Its trust anchors,
// every stored certificate, are built once per change of the stored
// certificates and shared, so that a connection which never authenticates
// costs about one handshake whatever the number of stored peers.
Result<Accepted> accept(model::Runtime& rt, util::UniqueFd socket, util::Deadline deadline);

}  // namespace identity
