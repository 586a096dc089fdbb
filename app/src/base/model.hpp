#pragma once
// The records every module passes around, and the one runtime state object.
//
// Records are plain values. Each has two JSON shapes: compact text in field
// order (`to_text`), written straight into frames, the store and command
// results; and a value (`to_value`) whose keys come out in ascending byte
// order when the enclosing document is written. Readers follow the strict
// rules of util::json::read_record.
//
// Runtime: every part that changes after start-up sits behind its own mutex
// (util::Guarded). Lock order, earlier first:
//   service, pinned_trust, db, speed, peers, registrations, transfers, settings, interfaces, connections, app
// A thread holding one may take a later one, never an earlier one; debug
// builds abort on a violation. Nothing outside keeps a reference into a
// guarded part beyond its lock: readers copy what they need. The chat
// deliveries' turns (`delivery_turns`) have a mutex of their own, taken
// with none of these held.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/interface.hpp"
#include "util/fd.hpp"
#include "util/guarded.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/sqlite.hpp"
#include "util/turns.hpp"

namespace identity {
struct PinnedTrust;
struct Registrations;
}
namespace network {
struct RequestTable;
struct ServiceState;
}
namespace check_record {
struct Session;
}

namespace model {

using util::Result;
using util::Status;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// ---- records ----------------------------------------------------------------

enum class Presence : std::uint8_t { online, away, busy };

std::string_view presence_word(Presence p);
// A word ("online") or a one-key object whose value is null ({"away":null}).
Result<Presence> read_presence(const util::json::Value& v);

// The display-name rule, for a device's own name and for a name a peer
// answers with: at most this many bytes of valid UTF-8, not blank (Unicode
// White_Space only), and no control character (C0, DEL, C1). The own name is
// trimmed before the test; a peer's is tested as it comes.
inline constexpr std::size_t max_display_name_bytes = 256;
[[nodiscard]] bool valid_display_name(std::string_view name);

struct PublicIdentity {
  std::string deviceId;
  std::string displayName;
  Presence presence = Presence::online;
  Bytes certificate;
  std::string fingerprint;
  bool operator==(const PublicIdentity&) const = default;
};

struct Peer {
  std::string deviceId;
  std::string displayName;
  Presence presence = Presence::online;
  std::string host;
  std::uint16_t port = 0;
  bool trusted = false;
  std::optional<double> latencyMs;
  std::uint64_t lastSeen = 0;
  std::uint64_t unread = 0;
};

struct Message {
  std::string messageId;
  std::string peerId;
  bool outgoing = false;
  std::string text;
  std::uint64_t timestamp = 0;
  std::string status;
  std::int64_t seq = 0;
};

struct FileSpec {
  std::string fileId;
  std::string name;
  std::string size;
  std::string sha256;
};

struct Transfer {
  std::string transferId;
  std::string peerId;
  bool outgoing = false;
  std::vector<FileSpec> files;
  std::string status;
  std::string bytes = "0";
  std::string total = "0";
  std::optional<std::string> error;
  std::vector<std::string> saved;
};

// The status words of a message, as stored and shown. An outgoing message is
// "pending" until its delivery's turn comes (every message sent to that peer
// before it has ended its delivery), "sending" during it, then
// "delivered" once the peer acknowledged it or "unconfirmed"; a retry takes
// one that is "unconfirmed" or "failed" back to "pending". A received message
// and a note to the own device are "delivered" from the start.
inline constexpr std::string_view message_pending = "pending";
inline constexpr std::string_view message_sending = "sending";
inline constexpr std::string_view message_delivered = "delivered";
inline constexpr std::string_view message_unconfirmed = "unconfirmed";
inline constexpr std::string_view message_failed = "failed";

// Which device began an exchange (a transfer, a speed check): this one
// (outgoing) or the peer (incoming).
enum class Direction : std::uint8_t { incoming, outgoing };

// The status words of a transfer, as stored, sent to the peer and shown.
inline constexpr std::string_view transfer_preparing = "preparing";
inline constexpr std::string_view transfer_offered = "offered";
inline constexpr std::string_view transfer_accepted = "accepted";
inline constexpr std::string_view transfer_transferring = "transferring";
inline constexpr std::string_view transfer_completed = "completed";
inline constexpr std::string_view transfer_rejected = "rejected";
inline constexpr std::string_view transfer_canceled = "canceled";
inline constexpr std::string_view transfer_failed = "failed";
inline constexpr std::string_view transfer_expired = "expired";
inline constexpr std::string_view transfer_unconfirmed = "unconfirmed";
inline constexpr std::string_view transfer_interrupted = "interrupted";

// What a transfer's status word says. Active: "preparing" (the sender
// readies its files), "offered", "accepted", "transferring"; every other word
// ("completed", "rejected", "canceled", "failed", "expired", "unconfirmed",
// "interrupted") is finished, and no change replaces a finished status.
[[nodiscard]] bool is_active_transfer(std::string_view status);
[[nodiscard]] bool is_finished_transfer(std::string_view status);
// Open: what counts against a peer's entries ("offered", "accepted", "transferring").
[[nodiscard]] bool is_open_transfer(std::string_view status);
// Waiting, and so expired once its deadline passes: an offer for its user's
// decision or an acceptance for its stream ("offered", "accepted").
[[nodiscard]] bool is_waiting_transfer(std::string_view status);
// In progress, so that no speed check may start: every active transfer but an
// incoming offer that its user has not decided on yet.
[[nodiscard]] bool is_transfer_in_progress(const Transfer& t);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// A number above every one drawn before in this process, and above every
// stamp of the stores it opened: the order in which entries came to be,
// newest highest, which the state snapshot lists them by and each stored
// record keeps across restarts.
std::uint64_t next_transfer_sequence();
// Draws from here on lie above `stamp` (a store's newest creation stamp).
void continue_transfer_sequence_after(std::uint64_t stamp);

struct Pending {
  Transfer transfer;
  std::optional<std::string> token;
  std::optional<std::string> destination;
  Clock::time_point deadline;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  // Where the connection that made an incoming offer came from, so that the
  // open offers of one machine are bounded however many device ids it
  // pairs; empty for every other entry. Never stored.
  std::string source_address{};
  // Its creation stamp: drawn when the entry is made, stored with its first
  // record and read back at start-up.
  std::uint64_t sequence = next_transfer_sequence();
  // Whether a record of it ever reached the store (and so a restart finds
  // it): such an entry stays until the user removes it.
  bool recorded = false;
};

// The entries of a transfer map, the newest (highest sequence) first: the
// order in which the page lists them, so that a new one comes first.
std::vector<const Pending*> newest_first(const std::map<std::string, Pending>& transfers);

// Compact text, field order.
std::string to_text(const PublicIdentity& r);
std::string to_text(const Peer& r);
std::string to_text(const Transfer& r);
std::string to_text(const std::vector<Message>& messages);

// Field-order objects, for records nested in compact text.
util::json::Ordered to_ordered(const PublicIdentity& r);
util::json::Ordered to_ordered(const Peer& r);
util::json::Ordered to_ordered(const Message& r);
util::json::Ordered to_ordered(const FileSpec& r);
util::json::Ordered to_ordered(const Transfer& r);

// Values: keys in ascending byte order once written.
util::json::Sorted to_value(Presence p);
util::json::Sorted to_value(const PublicIdentity& r);
util::json::Sorted to_value(const Peer& r);
util::json::Sorted to_value(const FileSpec& r);
util::json::Sorted to_value(const Transfer& r);

Result<PublicIdentity> read_public_identity(const util::json::Value& v);
Result<PublicIdentity> read_public_identity(std::string_view text);
Result<FileSpec> read_file_spec(const util::json::Value& v);
Result<std::vector<FileSpec>> read_file_specs(const util::json::Value& v);
Result<Transfer> read_transfer(const util::json::Value& v);
Result<Transfer> read_transfer(std::string_view text);

// ---- the settings and identity records (their files: module settings) -------

struct Settings {
  std::string displayName = "このPC";
  Presence presence = Presence::online;
  std::string address;
  std::uint16_t port = 24250;
  std::vector<std::string> disabledInterfaces;
  bool operator==(const Settings&) const = default;
};

struct Identity {
  std::string device_id;
  Bytes certificate;
  Bytes key;
};

// ---- state of other modules that the runtime holds ----------------------------

// How the core tells the windows that the state changed. The shell implements
// it; emit must never block (the shell only queues the event) and never throw.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event) noexcept = 0;
};

// One registered open peer connection: the local address it runs on and a
// second handle of its socket, through which it can be shut down.
struct OpenConnection {
  std::string local_address;
  util::UniqueFd handle;
  // Where an inbound connection comes from and when it was accepted, and
  // whether it still has to deliver its request envelope (null for streams
  // registered after their request, such as the speed check's): what the
  // request server goes by when every worker is taken.
  std::string remote_address{};
  Clock::time_point accepted{};
  std::shared_ptr<std::atomic<bool>> awaiting_request{};
};

// Ranks of the runtime's mutexes, in the one order in which they may nest.
enum LockRank : unsigned {
  rank_service = 1,
  rank_pinned_trust,
  rank_db,
  rank_speed,
  rank_peers,
  rank_registrations,
  rank_transfers,
  rank_settings,
  rank_interfaces,
  rank_connections,
  rank_app,
};

// The certificate pinned for this device, or "端末との接続準備が完了していません",
// read on a hold of the db the caller keeps for what it does next.
Result<Bytes> pinned_certificate(util::sqlite::Db& db, std::string_view device_id);

struct Runtime {
  Runtime(Identity identity, Settings settings, util::UniqueFd lock, util::sqlite::Db db,
          std::map<std::string, Peer> peers, std::map<std::string, Pending> transfers, std::string config_dir,
          std::string data_dir);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const Identity identity;
  util::Guarded<Settings> settings;
  util::Guarded<util::sqlite::Db> db;
  util::Guarded<std::map<std::string, Peer>> peers;
  util::Guarded<std::map<std::string, Pending>> transfers;
  // The one speed check of this device; null when none was reserved. Owned by
  // the runtime alone; a pointer only so that this header needs no speed types.
  util::Guarded<std::shared_ptr<check_record::Session>> speed;
  // The peer service's state; null until the service is first started.
  util::Guarded<std::shared_ptr<network::ServiceState>> service;
  // What the feature modules serve and how the service stops and ticks
  // (network::install). Set before the service starts and never while it
  // runs, so it needs no lock; null until then.
  std::shared_ptr<const network::RequestTable> requests;
  // The trust anchors of the pinned TLS path, kept by module identity and
  // rebuilt only when the stored certificates change; null until first needed.
  util::Guarded<std::shared_ptr<identity::PinnedTrust>> pinned_trust;
  // What module identity remembers of the new devices it entered lately (by
  // source address, and which are new), so that one address cannot fill the
  // peers table; null until the first new device. Taken inside db and peers.
  util::Guarded<std::shared_ptr<identity::Registrations>> registrations;
  // Who holds transfer entries in memory that keep their places in a full
  // table: the peers of the entries the user sent or accepted, or that are
  // running; never of an offer the user did not accept. And what ends the
  // offers of a peer that gave its place away: each it made that the user
  // did not accept expires. The transfer feature gives both at start-up
  // (transfer::register_holders, from lib::open_runtime) before anything
  // registers a peer, and never changes them after, so they need no lock;
  // unset, nobody holds one and nothing expires. Registration calls them
  // inside db, peers and registrations, discovery the first inside db and
  // peers; they take transfers for a moment.
  std::function<std::set<std::string>(Runtime&)> transfer_holders;
  std::function<void(Runtime&, const std::string&)> expire_offers_of;
  util::Guarded<std::vector<interface::Interface>> interfaces;
  util::Guarded<std::map<std::string, OpenConnection>> connections;
  util::Guarded<std::shared_ptr<EventSink>> app;
  // The chat deliveries' turns, one line per peer id: a delivery makes its
  // attempts only once every message sent to that peer before it has been
  // delivered or has ended its attempts.
  const std::shared_ptr<util::TurnLines> delivery_turns = std::make_shared<util::TurnLines>();
  const util::UniqueFd lock;
  const std::string config_dir;
  // The data folder, which holds the database.
  const std::string data_dir;

  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::size_t> workers{0};
  std::atomic<bool> running{false};

  // A copy of the known peer with exactly this id, or "端末が見つかりません".
  Result<Peer> peer(std::string_view device_id);
  // The certificate pinned for this device, or "端末との接続準備が完了していません"
  // (pinned_certificate under a hold of db).
  Result<Bytes> trust(std::string_view device_id);
  // Emits "state-changed" to every window; nothing while no sink is stored.
  void changed();
  // Applies `change` to the transfer's entry and stores the record, keeping the
  // stored records in the order of their changes (see model.cpp).
  void update_transfer(std::string_view transfer_id, const std::function<void(Pending&)>& change);
  // The same for a change that may find nothing to do: `change` returns
  // whether it changed the entry, and a record it left alone is not stored
  // (an entry that turned final in memory keeps its stored record). Whether
  // the entry was changed.
  bool update_transfer_if(std::string_view transfer_id, const std::function<bool(Pending&)>& change);
  // update_transfer for a change that the peer is told of next: the store's
  // error when the record could not be written (the change stays in memory),
  // so that nothing is acknowledged that a restart would not find.
  Status update_transfer_stored(std::string_view transfer_id, const std::function<void(Pending&)>& change);
  // For a change that must never be shown unless it is kept (a received
  // transfer's completion): `change` is tried on a copy of the entry, whose
  // record is stored first, and the entry itself changes only once the store
  // has taken it; a refused write leaves the entry as it was. `change`
  // returns whether it changes the entry (it runs again on the entry, which
  // may have moved on meanwhile). Whether the entry was changed, or the
  // store's error.
  Result<bool> update_transfer_once_stored(std::string_view transfer_id, const std::function<bool(Pending&)>& change);

 private:
  // Applies `change`; stores the record when it changed the entry. Whether it
  // did, and the store's outcome.
  std::pair<bool, Status> change_and_store(std::string_view transfer_id, const std::function<bool(Pending&)>& change);
  // A transfer's record as the store takes it: its JSON and the entry's creation stamp.
  struct Record {
    std::string json;
    std::uint64_t created = 0;
  };
  // The record of the transfer's entry as `change` would leave it, the entry
  // itself untouched; nothing when there is no entry or nothing to change.
  std::optional<Record> changed_record(std::string_view transfer_id, const std::function<bool(Pending&)>& change);
};

// The runtime as whoever keeps it beyond one call holds it: the service's
// threads, the commands' pool tasks, the shell's router.
using RuntimeRef = std::shared_ptr<Runtime>;

inline constexpr std::string_view unknown_peer_error = "端末が見つかりません";
inline constexpr std::string_view untrusted_peer_error = "端末との接続準備が完了していません";
inline constexpr std::size_t max_workers = 32;

// The display text of a system error number.
std::string err(int errno_value);
// A new random UUID version 4, 36 lower-case characters with hyphens.
std::string id();
// Unix time in whole seconds; 0 before 1970.
std::uint64_t now();

}  // namespace model
