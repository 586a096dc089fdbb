/*
 * Builds the runtime from what is on disk, then reads and writes the chat messages in its SQLite
 * database. Start-up goes through the folders, the instance lock, identity and settings, the
 * database, and the stored peers and transfers; the first step that fails ends it with that step's
 * error. What was loaded moves into one Runtime, which then owns the lock and the database
 * connection. The message functions work through that Runtime and hold its db lock while they run
 * statements.
 */
#include "storage.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>

#include "discovery.hpp"
#include "settings.hpp"

namespace storage {

// Run at each start, so the tables and index use IF NOT EXISTS. The UPDATE settles outgoing
// messages the last run left "pending" or "sending": nothing is delivering them any more, so they
// become "unconfirmed". UNIQUE(peer,outgoing,id) is what lets save_message detect a repeated
// message, and seq gives the order messages() pages by.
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

using model::Result;
using model::Status;

// The error of the first failed column read, in column order.
template <class... Columns>
std::optional<std::string> first_error(const Columns&... columns) {
  // The comma fold runs left to right, and once an error is kept the later columns are skipped. If
  // name and port both failed, name's error is returned; if none failed, the result is empty.
  std::optional<std::string> error;
  ((!error && !columns ? (void)(error = columns.error()) : (void)0), ...);
  return error;
}

Status create_folder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // The check is on ec, not on the return value, because create_directories returns false for a
  // folder that already exists, which is the usual case after the first start.
  if (ec) return std::unexpected(ec.message());
  return {};
}

Result<util::UniqueFd> take_instance_lock(const std::string& data_dir) {
  const std::string path = (std::filesystem::path(data_dir) / "app.lock").string();
  // O_CLOEXEC keeps the descriptor out of programs this process executes; an inherited copy would
  // hold the lock after the app itself had ended.
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(model::err(errno));
  // flock, not fcntl: an fcntl lock would be dropped by any close of the file in this process.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(std::string(already_running_error));
  return fd;
}

Result<util::sqlite::Db> open_database(const std::string& data_dir) {
  auto db = util::sqlite::Db::open((std::filesystem::path(data_dir) / "messenger.sqlite3").string());
  if (!db) return db;
  if (auto r = db->exec(std::string(schema_batch)); !r) return std::unexpected(r.error());
  // Has to follow the batch, which creates the messages table this index is built on.
  if (auto r = db->exec(std::string(unread_index)); !r) return std::unexpected(r.error());
  return db;
}

// One unreadable row fails the whole load, so a caller gets either the full map or an error, not
// part of the peers.
Result<std::map<std::string, model::Peer>> load_peers(util::sqlite::Db& db) {
  auto stmt = db.prepare("SELECT id,name,host,port FROM peers");
  if (!stmt) return std::unexpected(stmt.error());
  std::map<std::string, model::Peer> peers;
  for (;;) {
    // A step has three outcomes: an error, false when the rows are used up, or true with a row to
    // read.
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = stmt->text(0);
    auto name = stmt->text(1);
    auto host = stmt->text(2);
    auto port = stmt->integer(3);
    if (auto e = first_error(id, name, host, port)) return std::unexpected(*e);
    // Checked before the cast to 16 bits, which would wrap silently: 70000 would become port 4464
    // and -1 would become 65535.
    if (*port < 0 || *port > 65535) {
      return std::unexpected("out of range integral type conversion attempted: port " + std::to_string(*port));
    }
    model::Peer peer;
    // Copied, not moved, because the id is still needed as the map key below.
    peer.deviceId = *id;
    peer.displayName = std::move(*name);
    peer.host = std::move(*host);
    peer.port = static_cast<std::uint16_t>(*port);
    // Not read from a column: having a row in peers is what sets this flag.
    peer.trusted = true;
    peers.insert_or_assign(std::move(*id), std::move(peer));
  }
  return peers;
}

// Each row is one JSON record. A record that cannot be parsed fails the load, and with it open().
Result<std::map<std::string, model::Pending>> load_transfers(util::sqlite::Db& db) {
  auto stmt = db.prepare("SELECT json FROM transfers LIMIT " + std::to_string(max_loaded_transfers));
  if (!stmt) return std::unexpected(stmt.error());
  std::map<std::string, model::Pending> transfers;
  const auto loaded_at = model::Clock::now();
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto json = stmt->text(0);
    if (!json) return std::unexpected(json.error());
    auto transfer = model::read_transfer(*json);
    if (!transfer) return std::unexpected(transfer.error());
    // Only in memory: the stored row keeps its status until the transfer is next written.
    if (model::is_active_transfer(transfer->status)) transfer->status = "interrupted";
    model::Pending entry;
    // A restored entry starts with its deadline reached and its cancel flag set, because the run
    // that was carrying the transfer has ended.
    entry.deadline = loaded_at;
    entry.cancel->store(true);
    // Copied out first, since the transfer is moved into the entry before the id serves as key. If
    // two rows carry the same id, the one read later stays.
    const std::string id = transfer->transferId;
    entry.transfer = std::move(*transfer);
    transfers.insert_or_assign(id, std::move(entry));
  }
  return transfers;
}

}  // namespace

// The order matters. The data folder must exist before app.lock can be created in it, and the lock
// must be held before the database is opened: otherwise a second copy would run the schema's
// UPDATE and mark messages the first copy is still sending as "unconfirmed".
Result<std::unique_ptr<model::Runtime>> open(const std::string& config_dir, const std::string& data_dir) {
  if (auto r = create_folder(config_dir); !r) return std::unexpected(r.error());
  if (auto r = create_folder(data_dir); !r) return std::unexpected(r.error());
  auto lock = take_instance_lock(data_dir);
  if (!lock) return std::unexpected(lock.error());
  auto identity = settings::load_or_create_identity(config_dir);
  if (!identity) return std::unexpected(identity.error());
  auto current = settings::load_settings(config_dir);
  if (!current) return std::unexpected(current.error());
  auto db = open_database(data_dir);
  if (!db) return std::unexpected(db.error());
  auto peers = load_peers(*db);
  if (!peers) return std::unexpected(peers.error());
  auto transfers = load_transfers(*db);
  if (!transfers) return std::unexpected(transfers.error());
  return std::make_unique<model::Runtime>(std::move(*identity), std::move(*current), std::move(*lock),
                                          std::move(*db), std::move(*peers), std::move(*transfers), config_dir,
                                          discovery::prefer_endpoint);
}

// ---- message store ------------------------------------------------------------------

Result<bool> save_message(model::Runtime& rt, const model::Message& m) {
  // Held to the end, because changes() reports the latest write on the connection; another
  // thread's write in between would give the wrong count.
  auto db = rt.db.lock();
  auto insert = db->prepare(
      "INSERT OR IGNORE INTO messages(id,peer,outgoing,text,time,status,unread) VALUES(?1,?2,?3,?4,?5,?6,?7)");
  if (!insert) return std::unexpected(insert.error());
  insert->bind(1, m.messageId)
      .bind(2, m.peerId)
      .bind(3, std::int64_t{m.outgoing})
      .bind(4, m.text)
      .bind(5, static_cast<std::int64_t>(m.timestamp))
      .bind(6, m.status)
      .bind(7, std::int64_t{!m.outgoing});
  if (auto r = insert->run(); !r) return std::unexpected(r.error());
  // An inserted row counts 1. An ignored one counts 0, and only then is the stored text compared.
  // Saving id "a1" with "hi" gives true, the same again gives false, and "a1" with "hello" from
  // the same peer and direction is a conflict.
  if (db->changes() > 0) return true;

  auto stored = db->prepare("SELECT text FROM messages WHERE peer=?1 AND outgoing=?2 AND id=?3");
  if (!stored) return std::unexpected(stored.error());
  stored->bind(1, m.peerId).bind(2, std::int64_t{m.outgoing}).bind(3, m.messageId);
  auto row = stored->step();
  if (!row) return std::unexpected(row.error());
  // OR IGNORE also skips rows that break a NOT NULL rule, so an ignored insert need not mean that
  // the message is there.
  if (!*row) return std::unexpected(std::string("Query returned no rows"));
  auto text = stored->text(0);
  if (!text) return std::unexpected(text.error());
  if (*text != m.text) return std::unexpected(std::string(message_conflict_error));
  return false;
}

// The inner block lets go of db before changed() is called, so the notification goes out without
// the lock held. It goes out even when the update failed or matched no row.
void status(model::Runtime& rt, std::string_view message_id, std::string_view peer_id, std::string_view status) {
  {
    auto db = rt.db.lock();
    // outgoing=1 leaves alone a received message that happens to have the same peer and id.
    if (auto update = db->prepare("UPDATE messages SET status=?1 WHERE id=?2 AND peer=?3 AND outgoing=1")) {
      update->bind(1, status).bind(2, message_id).bind(3, peer_id);
      (void)update->run();
    }
  }
  rt.changed();
}

// Takes the newest rows below `before` by sorting downwards, then turns them round. With seqs 1 to
// 7, a page size of 3 and `before` 6, the query yields 5, 4, 3 and the caller gets 3, 4, 5;
// passing 3 next yields 1, 2. A peer without messages gives an empty page, not an error.
Result<std::vector<model::Message>> messages(model::Runtime& rt, std::string_view peer_id,
                                             std::optional<std::int64_t> before) {
  auto db = rt.db.lock();
  auto stmt = db->prepare(
      "SELECT id,peer,outgoing,text,time,status,seq FROM messages WHERE peer=?1 AND seq<?2 ORDER BY seq DESC LIMIT " +
      std::to_string(message_page_size));
  if (!stmt) return std::unexpected(stmt.error());
  // Without `before` the bound is the largest 64-bit value, so the page starts at the newest
  // message.
  stmt->bind(1, peer_id).bind(2, before.value_or(std::numeric_limits<std::int64_t>::max()));
  std::vector<model::Message> page;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = stmt->text(0);
    auto peer = stmt->text(1);
    auto outgoing = stmt->integer(2);
    auto text = stmt->text(3);
    auto time = stmt->integer(4);
    auto state = stmt->text(5);
    auto seq = stmt->integer(6);
    if (auto e = first_error(id, peer, outgoing, text, time, state, seq)) return std::unexpected(*e);
    page.push_back(model::Message{std::move(*id), std::move(*peer), *outgoing != 0, std::move(*text),
                                  static_cast<std::uint64_t>(*time), std::move(*state), *seq});
  }
  std::reverse(page.begin(), page.end());
  return page;
}

}  // namespace storage
