#pragma once
// Every statement the system runs on its database, behind one named function
// each: the schema, and the queries of the peers, messages and transfers
// tables. A question about what is stored, or how, has its answer here.
//
// The functions take the open database and plain values, so that every
// module may use them, the runtime's own methods included; the caller holds
// the runtime's `db` lock across a call, and across a run of calls that must
// see one state. Errors are SQLite's own texts.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/sqlite.hpp"

namespace store {

using util::Result;
using util::Status;
using util::sqlite::Db;
using Bytes = std::vector<std::uint8_t>;

// What a query that must find one row reports when it finds none.
inline constexpr std::string_view no_rows_error = "Query returned no rows";

// ---- schema ------------------------------------------------------------------------

// The schema batch run at every start, byte for byte.
extern const std::string_view schema_batch;

// Runs the schema batch, creates the index the unread counts need, and gives
// the transfers table its creation stamps (a table of an earlier build
// gains the column, and its rows stamps in the order of their first writes).
Status prepare(Db& db);

// ---- peers: id, name, host, port, certificate (the pin), pinned, paired_by_user ------
//
// The column `pinned` (an earlier build's name, which it reads) holds the
// instant of the device's first pinning, the wall-clock second from which
// its stored time runs: set when its row is entered and left alone by every
// later write (a rename, a move of its endpoint). Rows of an earlier build
// have none, and count as stored long. `paired_by_user` holds the second at
// which the user first paired the device by its address; an earlier build
// leaves it alone, and the devices it paired lack it.

struct PeerRow {
  std::string id;
  std::string name;
  std::string host;
  std::uint16_t port = 0;
};

// Every stored peer but its certificate; a port outside 0..65535 is an error.
Result<std::vector<PeerRow>> peer_rows(Db& db);

// The pinned certificate of a device; none when it has no row.
Result<std::optional<Bytes>> certificate(Db& db, std::string_view device_id);

// Every pinned certificate.
Result<std::vector<Bytes>> certificates(Db& db);

// The device pinned with exactly this certificate; none when no row has it.
Result<std::optional<std::string>> device_with_certificate(Db& db, const Bytes& certificate);

Result<std::int64_t> count_peers(Db& db);

// Enters the device, or renames it and moves its endpoint; the pin of a stored
// device is never replaced.
Status upsert_peer(Db& db, std::string_view device_id, std::string_view name, std::string_view host,
                   std::uint16_t port, const Bytes& certificate);

// Moves a stored device's endpoint and renames it; the number of rows changed.
Result<int> move_peer(Db& db, std::string_view device_id, std::string_view host, std::uint16_t port,
                      std::string_view name);

// Deletes the device's row and pin, and the record it left should it have
// given its place away: the id is free for any certificate after this.
Status delete_peer(Db& db, std::string_view device_id);

// ---- what keeps a place ----------------------------------------------------------------
//
// What the store holds of the user's acts with a device, by which its place
// in a full table is kept (the registration's rules, module identity): a
// message the user wrote to it (`outgoing` = 1), a stored transfer with it
// (a row is written only after the user's send or acceptance), its pairing
// by the user's address. Nothing a peer does by itself writes any of them.
// The history is read by the device's id, so that it keeps the place of the
// device it is shown to (a forgotten device's conversation stays, and so
// does what it keeps); the pairing is the row's, and goes with it.

struct UnkeptPeer {
  std::string id;
};
// Every stored device that nothing above keeps, the one stored the shortest
// time at `now` first (among equals, the later row). An instant after `now`
// (a clock set back), or none, counts as stored long.
Result<std::vector<UnkeptPeer>> unkept_peers(Db& db, std::int64_t now);

// Whether anything above keeps the device's place.
Result<bool> kept_by_user(Db& db, std::string_view device_id);

// The user paired the stored device by its address at `now`; a later
// pairing leaves the first one's instant.
Status mark_paired_by_user(Db& db, std::string_view device_id, std::int64_t now);

// A device that gives its place away leaves a record: the 32 lower-case hex
// digits of its UUID (so that every spelling of the id meets it), its
// certificate's fingerprint, its stored address, its row's stored instant
// and the instant it left. A device whose id is no UUID leaves none: no such
// id is ever let in again.
//
// The fingerprint that the device `device_id` (any spelling) left; none
// when it left no record.
Result<std::optional<std::string>> given_away_fingerprint(Db& db, std::string_view device_id);

// The records' bound, at the instant `now` (wall-clock seconds): at most
// `most_records` records that carry an instant (those of an earlier build
// are kept beside them); past it, the record of the device stored the
// shortest time when it left goes, never one of a device stored
// `settled_age` seconds or longer.
struct RecordBound {
  std::int64_t most_records = 0;
  std::int64_t settled_age = 0;
  std::int64_t now = 0;
};

// Enters a new device, in the place of `evicted` when one is given, in one
// transaction. When the new device comes back under a record of its own, its
// row is stored from the instant that gives it back the stored time it had
// when it left, and that record goes first; else its row is stored from
// `bound.now`. Then the evicted device's row and pin go and it leaves its
// record, kept within `bound`, which so never counts the record that was
// about to go. False, with nothing changed, when the bound lets no record
// go; a failure changes nothing either.
Result<bool> enter_peer(Db& db, const std::optional<std::string>& evicted, std::string_view device_id,
                        std::string_view name, std::string_view host, std::uint16_t port, const Bytes& certificate,
                        const RecordBound& bound);

// What tells whether the pinned certificates may have changed without
// reading them: the rows this connection has changed so far, in any table,
// and the file's version, which commits made through any other connection
// advance.
struct Version {
  std::int64_t changes = 0;
  std::int64_t data_version = 0;
  bool operator==(const Version&) const = default;
};
// None only should the pragma return no row.
Result<std::optional<Version>> version(Db& db);

// ---- messages: one row per message and direction -------------------------------------

struct MessageRow {
  std::string id;
  std::string peer;
  bool outgoing = false;
  std::string text;
  std::int64_t time = 0;
  std::string status;
  // Assigned by the store; ignored by insert_message.
  std::int64_t seq = 0;
};

// Stores the message unless the same peer, direction and id are stored
// already (an incoming one unread); whether it was stored now.
Result<bool> insert_message(Db& db, const MessageRow& row);

// The text stored under this peer, direction and id; nothing when none is stored.
Result<std::optional<std::string>> message_text(Db& db, std::string_view peer, bool outgoing, std::string_view id);

struct OutgoingState {
  std::string text;
  std::string status;
};
// The text and status of a stored outgoing message, or no_rows_error.
Result<OutgoingState> outgoing_message(Db& db, std::string_view peer, std::string_view id);

Status set_outgoing_status(Db& db, std::string_view peer, std::string_view id, std::string_view status);

// The seqs of a conversation a page is read from: above `after` and below `before`, each bound open when absent.
struct MessageSpan {
  std::optional<std::int64_t> before;
  std::optional<std::int64_t> after;
};

// `limit` messages of a conversation within `span`, oldest first: with `after`, the oldest of the span, so a
// reader goes forward from a message; without it, the newest, so a reader goes back.
Result<std::vector<MessageRow>> message_page(Db& db, std::string_view peer, MessageSpan span, std::size_t limit);

Status delete_messages(Db& db, std::string_view peer);
Status mark_read(Db& db, std::string_view peer);

// The unread count of one peer after another, on a statement prepared once:
// with a thousand peers, preparing it anew each time costs more than the counts.
class UnreadCounter {
 public:
  static Result<UnreadCounter> prepare(Db& db);
  Result<std::int64_t> count(std::string_view peer);

 private:
  explicit UnreadCounter(util::sqlite::Statement statement) : statement_(std::move(statement)) {}
  util::sqlite::Statement statement_;
};

// ---- transfers: one record (compact JSON) per transfer --------------------------------

// Hands at most `limit` stored records with their creation stamps to `each`
// in turn, the newest stamp first, and stops at the first error, a read's or
// the one `each` returns.
Status each_transfer_record(Db& db, std::size_t limit,
                            const std::function<Status(const std::string&, std::uint64_t)>& each);

// Stores the record; `created` is the entry's creation stamp, which only the
// row's first write stores (later writes leave it, and so the row's place).
Status put_transfer(Db& db, std::string_view transfer_id, std::string_view record, std::uint64_t created);
Status delete_transfer(Db& db, std::string_view transfer_id);

}  // namespace store
