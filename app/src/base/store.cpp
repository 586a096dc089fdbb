#include "base/store.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "util/hex.hpp"
#include "util/sha256.hpp"
#include "util/uuid.hpp"

namespace store {

const std::string_view schema_batch =
    "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000;\n"
    " CREATE TABLE IF NOT EXISTS peers(id TEXT PRIMARY KEY,name TEXT NOT NULL,host TEXT NOT NULL,port INTEGER NOT "
    "NULL,certificate BLOB NOT NULL);\n"
    " CREATE TABLE IF NOT EXISTS transfers(id TEXT PRIMARY KEY,json TEXT NOT NULL);\n"
    " CREATE TABLE IF NOT EXISTS messages(seq INTEGER PRIMARY KEY AUTOINCREMENT,id TEXT NOT NULL,peer TEXT NOT "
    "NULL,outgoing INTEGER NOT NULL,text TEXT NOT NULL,time INTEGER NOT NULL,status TEXT NOT NULL,unread INTEGER NOT "
    "NULL DEFAULT 0,UNIQUE(peer,outgoing,id));\n"
    " CREATE INDEX IF NOT EXISTS messages_peer_seq ON messages(peer,seq);\n"
    " UPDATE messages SET status='unconfirmed' WHERE outgoing=1 AND status IN ('pending','sending'); PRAGMA "
    "user_version=1;";

namespace {

// Unread counts per peer are read for every snapshot; without this index each
// count scans the peer's whole history under the db lock.
constexpr std::string_view unread_index =
    "CREATE INDEX IF NOT EXISTS messages_unread ON messages(peer) WHERE unread=1";

// The error of the first failed column read, in column order.
template <class... Columns>
std::optional<std::string> first_error(const Columns&... columns) {
  std::optional<std::string> error;
  ((!error && !columns ? (void)(error = columns.error()) : (void)0), ...);
  return error;
}

// Runs a statement that changes rows and reads none.
template <class... Values>
Status run(Db& db, std::string_view sql, const Values&... values) {
  auto stmt = TRY(db.prepare(sql));
  int index = 0;
  (stmt.bind(++index, values), ...);
  return stmt.run();
}

// Reads the one number a count(*) statement gives.
Result<std::int64_t> count(Db& db, std::string_view sql) {
  auto stmt = TRY(db.prepare(sql));
  if (!TRY(stmt.step())) return std::int64_t{0};
  return stmt.integer(0);
}

std::int64_t flag(bool value) { return value ? 1 : 0; }

}  // namespace

namespace {

// Each transfer's row carries the entry's creation stamp, which the row's
// first write sets and later writes leave alone, so that start-up lists the
// entries in the order in which they were made (newest first), as the
// session that made them did, and not in the order of their first writes
// (a large send is first stored after its hashing, long after a small one
// made after it). A table of an earlier build gains the column here.
constexpr std::string_view creation_column = "created";

// Whether `table` has `column`; the table's and column's names are the
// store's own, never outside input.
Result<bool> has_column(Db& db, std::string_view table, std::string_view column) {
  auto stmt = TRY(db.prepare("SELECT count(*) FROM pragma_table_info(?1) WHERE name=?2"));
  stmt.bind(1, table).bind(2, column);
  if (!TRY(stmt.step())) return false;
  return TRY(stmt.integer(0)) > 0;
}

// Adds a nullable integer column that a table of an earlier build lacks;
// that build's statements name their columns, and so leave it empty.
Status add_column_if_missing(Db& db, std::string_view table, std::string_view column) {
  if (TRY(has_column(db, table, column))) return {};
  return db.exec("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " INTEGER");
}

// Rows an earlier build wrote have no stamp: they get stamps above every
// stamp there is, in the order of their first writes (their rowids), which
// is the order that build listed them in. So a whole table of that build
// keeps its order, and rows it added after this build ran list as newer.
// The list is read newest first, and unstamped rows looked up, by this stamp.
constexpr std::string_view creation_index = "CREATE INDEX IF NOT EXISTS transfers_created ON transfers(created)";

constexpr std::string_view stamp_unstamped_rows =
    "UPDATE transfers SET created=(SELECT coalesce(max(created),0) FROM transfers)+rowid WHERE created IS NULL";

// The records of the devices that gave their places away; a store of an
// earlier build gains them, and an earlier build ignores them. Each record
// carries the device's stored instant (`pinned`, as its row had it) and the
// instant it gave its place away (`left_at`): what it had been stored for
// then is what the records' bound reads, by the second index.
constexpr std::string_view given_away_table =
    "CREATE TABLE IF NOT EXISTS given_away(uuid TEXT PRIMARY KEY,fingerprint TEXT NOT NULL,host TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS given_away_host ON given_away(host)";
constexpr std::string_view given_away_held_index =
    "CREATE INDEX IF NOT EXISTS given_away_held ON given_away(left_at-pinned)";

// A device's stored instant: the wall-clock second of its first pinning, in
// its row and in its record; empty in rows and records of an earlier build.
// The column's name is an earlier build's, which reads it.
constexpr std::string_view first_pinned_column = "pinned";
constexpr std::string_view left_column = "left_at";
// The wall-clock second at which the user paired the device by its address;
// empty in rows of an earlier build, which leaves it alone, and of a device
// only ever paired automatically.
constexpr std::string_view paired_by_user_column = "paired_by_user";

// What the keep rule asks of a device's messages reads the ones the user
// wrote; without this index it reads every message the peer sent as well.
constexpr std::string_view outgoing_index =
    "CREATE INDEX IF NOT EXISTS messages_outgoing ON messages(peer) WHERE outgoing=1";

}  // namespace

Status prepare(Db& db) {
  TRY(db.exec(std::string(schema_batch)));
  TRY(db.exec(std::string(unread_index)));
  TRY(db.exec(std::string(given_away_table)));
  TRY(db.exec(std::string(outgoing_index)));
  TRY(add_column_if_missing(db, "peers", first_pinned_column));
  TRY(add_column_if_missing(db, "peers", paired_by_user_column));
  TRY(add_column_if_missing(db, "given_away", first_pinned_column));
  TRY(add_column_if_missing(db, "given_away", left_column));
  TRY(db.exec(std::string(given_away_held_index)));
  TRY(add_column_if_missing(db, "transfers", creation_column));
  TRY(db.exec(std::string(creation_index)));
  return db.exec(std::string(stamp_unstamped_rows));
}

// ---- peers ---------------------------------------------------------------------------

Result<std::vector<PeerRow>> peer_rows(Db& db) {
  auto stmt = TRY(db.prepare("SELECT id,name,host,port FROM peers"));
  std::vector<PeerRow> rows;
  while (TRY(stmt.step())) {
    auto id = stmt.text(0);
    auto name = stmt.text(1);
    auto host = stmt.text(2);
    auto port = stmt.integer(3);
    if (auto e = first_error(id, name, host, port)) return std::unexpected(*e);
    if (*port < 0 || *port > 65535) {
      return std::unexpected("out of range integral type conversion attempted: port " + std::to_string(*port));
    }
    rows.push_back(PeerRow{std::move(*id), std::move(*name), std::move(*host), static_cast<std::uint16_t>(*port)});
  }
  return rows;
}

Result<std::optional<Bytes>> certificate(Db& db, std::string_view device_id) {
  auto stmt = TRY(db.prepare("SELECT certificate FROM peers WHERE id=?1"));
  stmt.bind(1, device_id);
  if (!TRY(stmt.step())) return std::optional<Bytes>();
  return std::optional<Bytes>(TRY(stmt.blob(0)));
}

Result<std::vector<Bytes>> certificates(Db& db) {
  auto stmt = TRY(db.prepare("SELECT certificate FROM peers"));
  std::vector<Bytes> out;
  while (TRY(stmt.step())) out.push_back(TRY(stmt.blob(0)));
  return out;
}

Result<std::optional<std::string>> device_with_certificate(Db& db, const Bytes& certificate) {
  auto stmt = TRY(db.prepare("SELECT id FROM peers WHERE certificate=?1"));
  stmt.bind(1, certificate);
  if (!TRY(stmt.step())) return std::optional<std::string>();
  return std::optional<std::string>(TRY(stmt.text(0)));
}

Result<std::int64_t> count_peers(Db& db) { return count(db, "SELECT count(*) FROM peers"); }

Status upsert_peer(Db& db, std::string_view device_id, std::string_view name, std::string_view host,
                   std::uint16_t port, const Bytes& certificate) {
  return run(db,
             "INSERT INTO peers(id,name,host,port,certificate) VALUES(?1,?2,?3,?4,?5) ON CONFLICT(id) DO UPDATE SET "
             "name=excluded.name,host=excluded.host,port=excluded.port",
             device_id, name, host, std::int64_t{port}, certificate);
}

Result<int> move_peer(Db& db, std::string_view device_id, std::string_view host, std::uint16_t port,
                      std::string_view name) {
  TRY(run(db, "UPDATE peers SET host=?1,port=?2,name=?3 WHERE id=?4", host, std::int64_t{port}, name, device_id));
  return db.changes();
}

namespace {

// What a record is keyed by: one text for every spelling of the UUID.
std::optional<std::string> record_key(std::string_view device_id) {
  const auto value = util::uuid::parse(device_id);
  if (!value) return std::nullopt;
  return util::lower_hex(*value);
}

Status forget_record(Db& db, std::string_view device_id) {
  const auto key = record_key(device_id);
  if (!key) return {};
  return run(db, "DELETE FROM given_away WHERE uuid=?1", *key);
}

// The records the bound holds: those of an earlier build, which carry no
// instant, are kept beside it.
Result<std::int64_t> count_bounded_records(Db& db) {
  return count(db, "SELECT count(*) FROM given_away WHERE pinned IS NOT NULL");
}

// One record of a device that had been stored less than `settled_age`
// seconds when it gave its place away, the one stored the shortest time
// (among equals, the one left last); none when every record is settled. An
// instant after the give-way (a clock set back) counts as long.
constexpr std::string_view drop_one_record =
    "DELETE FROM given_away WHERE rowid=(SELECT rowid FROM given_away WHERE left_at-pinned>=0 AND "
    "left_at-pinned<?1 ORDER BY left_at-pinned,rowid DESC LIMIT 1)";

// Keeps the records within their bound; false when none may go.
Result<bool> keep_records_bound(Db& db, const RecordBound& bound) {
  for (std::int64_t held = TRY(count_bounded_records(db)); held > bound.most_records; --held) {
    TRY(run(db, drop_one_record, bound.settled_age));
    if (db.changes() == 0) return false;
  }
  return true;
}

// Deletes the device's row and pin, and has it leave its record, which
// carries the row's instant. False when the records' bound lets no record
// go; the caller's transaction then undoes it all.
Result<bool> give_away(Db& db, std::string_view device_id, const RecordBound& bound) {
  std::optional<Bytes> certificate;
  {
    auto stmt = TRY(db.prepare("SELECT certificate FROM peers WHERE id=?1"));
    stmt.bind(1, device_id);
    if (TRY(stmt.step())) certificate = TRY(stmt.blob(0));
  }
  const auto key = record_key(device_id);
  if (certificate && key) {
    const std::string fingerprint = TRY(util::sha256_hex(*certificate));
    TRY(run(db,
            "INSERT OR REPLACE INTO given_away(uuid,fingerprint,host,pinned,left_at) SELECT ?1,?2,host,pinned,?3 FROM "
            "peers WHERE id=?4",
            *key, fingerprint, bound.now, device_id));
  }
  TRY(run(db, "DELETE FROM peers WHERE id=?1", device_id));
  return keep_records_bound(db, bound);
}

// Gives a new row its stored instant, the instant of its first pinning:
// now, or, for a device that comes back under its record, the time it had
// been stored when it left, so that it is as settled as it was and a record
// waiting outside the table grows no older (an instant before the give-way,
// and a record of an earlier build, stay as they are). Then the record goes.
Status set_first_pinned(Db& db, std::string_view device_id, std::int64_t now) {
  TRY(run(db, "UPDATE peers SET pinned=?1 WHERE id=?2", now, device_id));
  const auto key = record_key(device_id);
  if (!key) return {};
  TRY(run(db,
          "UPDATE peers SET pinned=(SELECT CASE WHEN pinned IS NULL OR left_at IS NULL OR ?1<left_at THEN pinned "
          "ELSE pinned+(?1-left_at) END FROM given_away WHERE uuid=?2) WHERE id=?3 AND EXISTS(SELECT 1 FROM "
          "given_away WHERE uuid=?2)",
          now, *key, device_id));
  return run(db, "DELETE FROM given_away WHERE uuid=?1", *key);
}

}  // namespace

Status delete_peer(Db& db, std::string_view device_id) {
  auto transaction = TRY(util::sqlite::Transaction::begin(db));
  TRY(run(db, "DELETE FROM peers WHERE id=?1", device_id));
  TRY(forget_record(db, device_id));
  return transaction.commit();
}

namespace {

// What keeps the place of the device whose id `id` names (an SQL expression
// of the statement's own, never outside input): a message the user wrote to
// it, a stored transfer with it (only the user's send or acceptance writes
// one), or its pairing by the user's address. The history is read by id,
// as the conversation is shown by id; the pairing is the row's. A record
// that is not JSON names no peer that could be read back: start-up refuses
// such a store.
std::string kept_by_user_condition(std::string_view id) {
  const std::string of(id);
  // The transfers' peers are one list, read once for the whole statement:
  // asked row by row, each of the table's devices would read every record's
  // JSON again (seconds under the db lock with some thousands of records).
  // The list holds no NULL, which would make a device's absence unknown.
  return "(EXISTS(SELECT 1 FROM messages WHERE messages.peer=" + of + " AND messages.outgoing=1)" + " OR " + of +
         " IN (SELECT json_extract(json,'$.peerId') FROM transfers WHERE json_valid(json) AND "
         "json_extract(json,'$.peerId') IS NOT NULL)" +
         " OR EXISTS(SELECT 1 FROM peers AS paired WHERE paired.id=" + of + " AND paired.paired_by_user IS NOT NULL))";
}

}  // namespace

Result<std::vector<UnkeptPeer>> unkept_peers(Db& db, std::int64_t now) {
  static const std::string sql = "SELECT id FROM peers WHERE NOT " + kept_by_user_condition("peers.id") +
                                 " ORDER BY pinned IS NULL OR pinned>?1,pinned DESC,rowid DESC";
  auto stmt = TRY(db.prepare(sql));
  stmt.bind(1, now);
  std::vector<UnkeptPeer> out;
  while (TRY(stmt.step())) out.push_back(UnkeptPeer{TRY(stmt.text(0))});
  return out;
}

Result<bool> kept_by_user(Db& db, std::string_view device_id) {
  static const std::string sql = "SELECT " + kept_by_user_condition("?1");
  auto stmt = TRY(db.prepare(sql));
  stmt.bind(1, device_id);
  if (!TRY(stmt.step())) return false;
  return TRY(stmt.integer(0)) != 0;
}

Status mark_paired_by_user(Db& db, std::string_view device_id, std::int64_t now) {
  return run(db, "UPDATE peers SET paired_by_user=?1 WHERE id=?2 AND paired_by_user IS NULL", now, device_id);
}

Result<std::optional<std::string>> given_away_fingerprint(Db& db, std::string_view device_id) {
  const auto key = record_key(device_id);
  if (!key) return std::optional<std::string>();
  auto stmt = TRY(db.prepare("SELECT fingerprint FROM given_away WHERE uuid=?1"));
  stmt.bind(1, *key);
  if (!TRY(stmt.step())) return std::optional<std::string>();
  return std::optional<std::string>(TRY(stmt.text(0)));
}

Result<bool> enter_peer(Db& db, const std::optional<std::string>& evicted, std::string_view device_id,
                        std::string_view name, std::string_view host, std::uint16_t port, const Bytes& certificate,
                        const RecordBound& bound) {
  auto transaction = TRY(util::sqlite::Transaction::begin(db));
  // The new device's own record goes before the evicted one's comes, so
  // that the bound never counts a record about to go.
  TRY(upsert_peer(db, device_id, name, host, port, certificate));
  TRY(set_first_pinned(db, device_id, bound.now));
  if (evicted && !TRY(give_away(db, *evicted, bound))) return false;
  TRY(transaction.commit());
  return true;
}

Result<std::optional<Version>> version(Db& db) {
  auto stmt = TRY(db.prepare("SELECT total_changes(),data_version FROM pragma_data_version"));
  if (!TRY(stmt.step())) return std::optional<Version>();
  const std::int64_t changes = TRY(stmt.integer(0));
  const std::int64_t data_version = TRY(stmt.integer(1));
  return std::optional<Version>(Version{changes, data_version});
}

// ---- messages ------------------------------------------------------------------------

Result<bool> insert_message(Db& db, const MessageRow& row) {
  // An incoming message is unread until its conversation is read.
  TRY(run(db, "INSERT OR IGNORE INTO messages(id,peer,outgoing,text,time,status,unread) VALUES(?1,?2,?3,?4,?5,?6,?7)",
          row.id, row.peer, flag(row.outgoing), row.text, row.time, row.status, flag(!row.outgoing)));
  return db.changes() > 0;
}

Result<std::optional<std::string>> message_text(Db& db, std::string_view peer, bool outgoing, std::string_view id) {
  auto stmt = TRY(db.prepare("SELECT text FROM messages WHERE peer=?1 AND outgoing=?2 AND id=?3"));
  stmt.bind(1, peer).bind(2, flag(outgoing)).bind(3, id);
  if (!TRY(stmt.step())) return std::optional<std::string>();
  return std::optional<std::string>(TRY(stmt.text(0)));
}

Result<OutgoingState> outgoing_message(Db& db, std::string_view peer, std::string_view id) {
  auto stmt = TRY(db.prepare("SELECT text,status FROM messages WHERE peer=?1 AND id=?2 AND outgoing=1"));
  stmt.bind(1, peer).bind(2, id);
  if (!TRY(stmt.step())) return util::failure(no_rows_error);
  std::string text = TRY(stmt.text(0));
  std::string status = TRY(stmt.text(1));
  return OutgoingState{std::move(text), std::move(status)};
}

Status set_outgoing_status(Db& db, std::string_view peer, std::string_view id, std::string_view status) {
  return run(db, "UPDATE messages SET status=?1 WHERE id=?2 AND peer=?3 AND outgoing=1", status, id, peer);
}

Result<std::vector<MessageRow>> message_page(Db& db, std::string_view peer, MessageSpan span, std::size_t limit) {
  // The page lies at the span's lower end when it reads forward from `after`, at its upper end otherwise.
  const std::string order = span.after ? "ASC" : "DESC";
  auto stmt = TRY(db.prepare("SELECT id,peer,outgoing,text,time,status,seq FROM messages WHERE peer=?1 AND seq<?2 AND "
                             "seq>?3 ORDER BY seq " +
                             order + " LIMIT " + std::to_string(limit)));
  stmt.bind(1, peer)
      .bind(2, span.before.value_or(std::numeric_limits<std::int64_t>::max()))
      .bind(3, span.after.value_or(std::numeric_limits<std::int64_t>::min()));
  std::vector<MessageRow> rows;
  while (TRY(stmt.step())) {
    auto id = stmt.text(0);
    auto from = stmt.text(1);
    auto outgoing = stmt.integer(2);
    auto text = stmt.text(3);
    auto time = stmt.integer(4);
    auto status = stmt.text(5);
    auto seq = stmt.integer(6);
    if (auto e = first_error(id, from, outgoing, text, time, status, seq)) return std::unexpected(*e);
    rows.push_back(MessageRow{std::move(*id), std::move(*from), *outgoing != 0, std::move(*text), *time,
                              std::move(*status), *seq});
  }
  if (!span.after) std::ranges::reverse(rows);
  return rows;
}

Status delete_messages(Db& db, std::string_view peer) { return run(db, "DELETE FROM messages WHERE peer=?1", peer); }

Status mark_read(Db& db, std::string_view peer) { return run(db, "UPDATE messages SET unread=0 WHERE peer=?1", peer); }

Result<UnreadCounter> UnreadCounter::prepare(Db& db) {
  return UnreadCounter(TRY(db.prepare("SELECT count(*) FROM messages WHERE peer=?1 AND unread=1")));
}

Result<std::int64_t> UnreadCounter::count(std::string_view peer) {
  statement_.reset();
  statement_.bind(1, peer);
  if (!TRY(statement_.step())) return util::failure(no_rows_error);
  return statement_.integer(0);
}

// ---- transfers -----------------------------------------------------------------------

Status each_transfer_record(Db& db, std::size_t limit,
                            const std::function<Status(const std::string&, std::uint64_t)>& each) {
  auto stmt = TRY(db.prepare("SELECT json,created FROM transfers ORDER BY created DESC,rowid DESC LIMIT " +
                             std::to_string(limit)));
  while (TRY(stmt.step())) {
    auto record = stmt.text(0);
    auto created = stmt.integer(1);
    if (auto e = first_error(record, created)) return std::unexpected(*e);
    TRY(each(*record, static_cast<std::uint64_t>(*created)));
  }
  return {};
}

Status put_transfer(Db& db, std::string_view transfer_id, std::string_view record, std::uint64_t created) {
  // An update keeps the row's creation stamp, and so its place.
  return run(db,
             "INSERT INTO transfers(id,json,created) VALUES(?1,?2,?3) ON CONFLICT(id) DO UPDATE SET "
             "json=excluded.json",
             transfer_id, record, static_cast<std::int64_t>(created));
}

Status delete_transfer(Db& db, std::string_view transfer_id) {
  return run(db, "DELETE FROM transfers WHERE id=?1", transfer_id);
}

}  // namespace store
