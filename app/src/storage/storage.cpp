/*
 * Opens the app's stored state as a Runtime and puts the message operations on top of the store::
 * functions, which do the database work. Start-up takes the instance lock first, then loads
 * identity, settings, database, peers and transfers, and moves them all into the Runtime. After
 * that, each message operation locks rt.db, calls into store:: and turns the outcome into model
 * types or agreed error codes. Steps that depend on each other, such as a check and the write it
 * allows, share one hold of that lock.
 */
#include "storage/storage.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <ranges>
#include <vector>

#include "base/settings.hpp"
#include "base/store.hpp"

namespace storage {

namespace {

using model::Result;
using model::Status;

Status create_folder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // An existing folder leaves ec clear, so repeated starts pass.
  if (ec) return std::unexpected(ec.message());
  return {};
}

Result<util::sqlite::Db> open_database(const std::string& data_dir) {
  auto db = TRY(util::sqlite::Db::open((std::filesystem::path(data_dir) / "messenger.sqlite3").string()));
  // Done before the connection is handed out, so the loads that follow work on a prepared
  // database.
  TRY(store::prepare(db));
  return db;
}

Result<std::map<std::string, model::Peer>> load_peers(util::sqlite::Db& db) {
  std::map<std::string, model::Peer> peers;
  for (store::PeerRow& row : TRY(store::peer_rows(db))) {
    model::Peer peer;
    // A copy, because row.id is moved into the map key further down.
    peer.deviceId = row.id;
    peer.displayName = std::move(row.name);
    peer.host = std::move(row.host);
    peer.port = row.port;
    peer.trusted = true;
    peers.insert_or_assign(std::move(row.id), std::move(peer));
  }
  return peers;
}

// Keeps a parsed transfer beside its row's creation stamp until all rows are read and can be
// walked backwards.
struct StoredTransfer {
  model::Transfer transfer;
  std::uint64_t created = 0;
};

// If the rows read are A stamped 9, B stamped 7 and an older A stamped 4, new entries continue
// after 9, and the map is filled as A4, B7, A9, so A ends with stamp 9. With no rows the sequence
// is left as it was.
Result<std::map<std::string, model::Pending>> load_transfers(util::sqlite::Db& db) {
  // The newest rows come first; the entries are made oldest first, so that a
  // newer row replaces an older one that carries the same transfer id. Each
  // keeps its creation stamp, and so its place in the list.
  std::vector<StoredTransfer> newest_first;
  TRY(store::each_transfer_record(db, max_loaded_transfers,
                                  [&](const std::string& record, std::uint64_t created) -> Status {
                                    // This TRY leaves only the lambda; a record that cannot be
                                    // read reaches load_transfers through the status that the
                                    // outer TRY checks.
                                    newest_first.push_back(StoredTransfer{TRY(model::read_transfer(record)), created});
                                    return {};
                                  }));
  // Entries made from now on are newer than every stored one: every row has
  // its stamp, so the first row read carries the newest.
  if (!newest_first.empty()) model::continue_transfer_sequence_after(newest_first.front().created);
  std::map<std::string, model::Pending> transfers;
  const auto loaded_at = model::Clock::now();
  for (StoredTransfer& row : std::views::reverse(newest_first)) {
    model::Transfer& transfer = row.transfer;
    // Only in memory: the stored row keeps its status until the transfer is next written.
    if (model::is_active_transfer(transfer.status)) transfer.status = model::transfer_interrupted;
    model::Pending entry;
    // The deadline has already come and the cancel flag is set, as no earlier run's transfer is
    // still being carried out.
    entry.deadline = loaded_at;
    entry.cancel->store(true);
    entry.sequence = row.created;
    // The entry comes from a row, so it is marked as having one.
    entry.recorded = true;
    const std::string id = transfer.transferId;
    entry.transfer = std::move(transfer);
    transfers.insert_or_assign(id, std::move(entry));
  }
  return transfers;
}

}  // namespace

Result<std::optional<util::UniqueFd>> lock_instance(const std::string& data_dir) {
  const std::string path = (std::filesystem::path(data_dir) / "app.lock").string();
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(model::err(errno));
  // flock, not fcntl: an fcntl lock would be dropped by any close of the file in this process.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return std::optional<util::UniqueFd>(std::move(fd));
  // Only this errno means that another holder has the lock. Others, such as ENOLCK, are real
  // failures and go out as errors, so they are not mistaken for a running copy.
  if (errno == EWOULDBLOCK) return std::optional<util::UniqueFd>{};
  return std::unexpected(model::err(errno));
}

Result<std::unique_ptr<model::Runtime>> open(const std::string& config_dir, const std::string& data_dir) {
  TRY(create_folder(config_dir));
  TRY(create_folder(data_dir));
  auto lock = TRY(lock_instance(data_dir));
  // TRY has already dealt with system errors; an empty optional here means another copy holds the
  // lock.
  if (!lock) return util::failure(already_running_error);
  return open(config_dir, data_dir, std::move(*lock));
}

// Owns `lock` from the call on, so it is held while the database is prepared and read. The
// connection is moved into the Runtime only after both loads have finished with it.
Result<std::unique_ptr<model::Runtime>> open(const std::string& config_dir, const std::string& data_dir,
                                             util::UniqueFd lock) {
  auto identity = TRY(settings::load_or_create_identity(config_dir));
  auto current = TRY(settings::load_settings(config_dir));
  auto db = TRY(open_database(data_dir));
  auto peers = TRY(load_peers(db));
  auto transfers = TRY(load_transfers(db));
  return std::make_unique<model::Runtime>(std::move(identity), std::move(current), std::move(lock), std::move(db),
                                          std::move(peers), std::move(transfers), config_dir, data_dir);
}

// ---- message store ------------------------------------------------------------------

namespace {

// Whether `m` is stored with its text; "message_conflict" when its id is stored with another.
Result<bool> stored_with_its_text(util::sqlite::Db& db, const model::Message& m) {
  const auto text = TRY(store::message_text(db, m.peerId, m.outgoing, m.messageId));
  if (text && *text != m.text) return util::failure(message_conflict_error);
  // Tests presence, not content, so a message stored with an empty text still counts as stored.
  return text.has_value();
}

// Takes no lock itself: the caller must hold db across the call, so that the insert and the
// comparison after it see the same state.
Result<bool> save(util::sqlite::Db& db, const model::Message& m) {
  const store::MessageRow row{m.messageId, m.peerId, m.outgoing, m.text, static_cast<std::int64_t>(m.timestamp),
                              m.status};
  if (TRY(store::insert_message(db, row))) return true;
  // The insert added nothing and no row has this id either, so the message is neither new nor a
  // duplicate, and this is reported as an error.
  if (!TRY(stored_with_its_text(db, m))) return util::failure(store::no_rows_error);
  return false;
}

}  // namespace

// The temporary lock lives until the full return expression is done, which covers all of save().
Result<bool> save_message(model::Runtime& rt, const model::Message& m) { return save(*rt.db.lock(), m); }

Result<bool> save_received(model::Runtime& rt, const model::Message& m) {
  auto db = rt.db.lock();
  // Only success or failure matters here; the certificate itself is dropped. The named lock spans
  // this check and the save, which is why save() is called and not save_message, which would lock
  // db again.
  TRY(model::pinned_certificate(*db, m.peerId));
  return save(*db, m);
}

Result<bool> already_stored(model::Runtime& rt, const model::Message& m) {
  return stored_with_its_text(*rt.db.lock(), m);
}

Result<bool> is_stored_device(model::Runtime& rt, std::string_view device_id) {
  return TRY(store::certificate(*rt.db.lock(), device_id)).has_value();
}

// Both ids are string views, so swapped arguments would still compile. The result turns false only
// when the update succeeded and touched no row.
bool status(model::Runtime& rt, std::string_view peer_id, std::string_view message_id, std::string_view status) {
  bool stored = true;
  {
    auto db = rt.db.lock();
    // A status that cannot be written keeps the last one stored.
    if (store::set_outgoing_status(*db, peer_id, message_id, status)) stored = db->changes() > 0;
  }
  // Called after the block has released db, and whether or not a row changed.
  rt.changed();
  return stored;
}

// Check and update share one hold, so of two simultaneous retries the first sets "pending" and the
// second reads that and gets `not_retryable`. The same message is not handed out twice.
Result<std::string> reset_for_retry(model::Runtime& rt, std::string_view peer_id, std::string_view message_id,
                                    std::string_view not_retryable) {
  auto db = rt.db.lock();
  store::OutgoingState stored = TRY(store::outgoing_message(*db, peer_id, message_id));
  if (stored.status != model::message_failed && stored.status != model::message_unconfirmed) {
    return util::failure(not_retryable);
  }
  TRY(store::set_outgoing_status(*db, peer_id, message_id, model::message_pending));
  // A member is not moved implicitly on return, so without std::move the text would be copied.
  return std::move(stored.text);
}

model::Status delete_history(model::Runtime& rt, std::string_view peer_id) {
  return store::delete_messages(*rt.db.lock(), peer_id);
}

model::Status mark_read(model::Runtime& rt, std::string_view peer_id) { return store::mark_read(*rt.db.lock(), peer_id); }

Result<std::vector<model::Message>> messages(model::Runtime& rt, std::string_view peer_id,
                                             std::optional<std::int64_t> before, std::optional<std::int64_t> after) {
  // db is held for this statement only; the rows are converted after it is released.
  auto rows = TRY(store::message_page(*rt.db.lock(), peer_id, {.before = before, .after = after}, message_page_size));
  std::vector<model::Message> page;
  page.reserve(rows.size());
  for (auto& row : rows) {
    // The cast undoes the one in save(), so a timestamp comes back with the value it was stored
    // with.
    page.push_back(model::Message{std::move(row.id), std::move(row.peer), row.outgoing, std::move(row.text),
                                  static_cast<std::uint64_t>(row.time), std::move(row.status), row.seq});
  }
  return page;
}

}  // namespace storage
