/*
 * Converts the model's records to and from JSON and keeps the runtime's transfers in step with the
 * database. One template per record builds either JSON shape, and a table of fields drives the
 * reading of each record type that can be read back. Transfer updates take the database lock, then
 * the transfers lock, store the entry's JSON text with its sequence, and announce the change once
 * both are released. The remaining helpers number and sort transfers, classify their status, check
 * display names, and supply identifiers and the time.
 */
#include "base/model.hpp"

#include <openssl/rand.h>

#include "base/store.hpp"
#include "util/hex.hpp"
#include "util/system.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <ranges>

namespace model {

using util::json::Field;
using util::json::into;
using util::json::Ordered;
using util::json::Sorted;
using util::json::Value;

// ---- Presence -------------------------------------------------------------------

namespace {
// Indexed by the numeric value of Presence when writing and cast back from the index when reading,
// so the order here must match the enumerators, counted from zero.
constexpr std::array<std::string_view, 3> presence_words = {"online", "away", "busy"};

Result<Presence> presence_from_word(std::string_view word, const Value& at) {
  for (std::size_t i = 0; i < presence_words.size(); ++i) {
    if (presence_words[i] == word) return static_cast<Presence>(i);
  }
  return std::unexpected("unknown variant " + util::json::dump(Sorted(util::json::excerpt(word))) +
                         ", expected one of `online`, `away`, `busy`" + util::json::position(at));
}
}  // namespace

std::string_view presence_word(Presence p) { return presence_words[static_cast<std::size_t>(p)]; }

// Takes the word either as a string or as the only key of an object whose value is null: "away"
// and {"away": null} read the same. An object with two keys, or with a value other than null, is
// refused as a wrong type.
Result<Presence> read_presence(const Value& v) {
  if (v.kind() == util::json::Kind::string) return presence_from_word(v.text(), v);
  if (v.kind() == util::json::Kind::object && v.members().size() == 1 && v.members().front().value.is_null()) {
    // The word is the key; an error names the object's position.
    return presence_from_word(v.members().front().key, v);
  }
  return std::unexpected(util::json::invalid_type(v, "string or map"));
}

Sorted to_value(Presence p) { return std::string(presence_word(p)); }

// ---- writers --------------------------------------------------------------------

namespace {

// An absent text becomes JSON null, so the key is still written.
template <class J>
J optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// Each record's value built once for either shape: the snapshot builds its
// sorted values straight from the records instead of copying ordered ones.
template <class J>
J value_of(const PublicIdentity& r) {
  // In the ordered shape the order of these assignments is the order of the keys in the text, so
  // moving a line changes what is written.
  J o = J::object();
  o["deviceId"] = r.deviceId;
  o["displayName"] = r.displayName;
  o["presence"] = presence_word(r.presence);
  o["certificate"] = util::json::bytes_value<J>(r.certificate);
  o["fingerprint"] = r.fingerprint;
  return o;
}

template <class J>
J value_of(const Peer& r) {
  J o = J::object();
  o["deviceId"] = r.deviceId;
  o["displayName"] = r.displayName;
  o["presence"] = presence_word(r.presence);
  o["host"] = r.host;
  o["port"] = r.port;
  o["trusted"] = r.trusted;
  o["latencyMs"] = util::json::number_or_null<J>(r.latencyMs);
  o["lastSeen"] = r.lastSeen;
  o["unread"] = r.unread;
  return o;
}

template <class J>
J value_of(const Message& r) {
  J o = J::object();
  o["messageId"] = r.messageId;
  o["peerId"] = r.peerId;
  o["outgoing"] = r.outgoing;
  o["text"] = r.text;
  o["timestamp"] = r.timestamp;
  o["status"] = r.status;
  o["seq"] = r.seq;
  return o;
}

template <class J>
J value_of(const FileSpec& r) {
  J o = J::object();
  o["fileId"] = r.fileId;
  o["name"] = r.name;
  o["size"] = r.size;
  o["sha256"] = r.sha256;
  return o;
}

template <class J>
J value_of(const Transfer& r) {
  J files = J::array();
  for (const FileSpec& f : r.files) files.push_back(value_of<J>(f));
  J o = J::object();
  o["transferId"] = r.transferId;
  o["peerId"] = r.peerId;
  o["outgoing"] = r.outgoing;
  o["files"] = std::move(files);
  o["status"] = r.status;
  o["bytes"] = r.bytes;
  o["total"] = r.total;
  o["error"] = optional_text<J>(r.error);
  o["saved"] = r.saved;
  return o;
}

}  // namespace

Ordered to_ordered(const PublicIdentity& r) { return value_of<Ordered>(r); }
Ordered to_ordered(const Peer& r) { return value_of<Ordered>(r); }
Ordered to_ordered(const Message& r) { return value_of<Ordered>(r); }
Ordered to_ordered(const FileSpec& r) { return value_of<Ordered>(r); }
Ordered to_ordered(const Transfer& r) { return value_of<Ordered>(r); }

std::string to_text(const PublicIdentity& r) { return util::json::dump(to_ordered(r)); }
std::string to_text(const Peer& r) { return util::json::dump(to_ordered(r)); }
std::string to_text(const Transfer& r) { return util::json::dump(to_ordered(r)); }

// Messages keep the order they are given in; an empty list gives an empty JSON array.
std::string to_text(const std::vector<Message>& messages) {
  Ordered list = Ordered::array();
  for (const Message& m : messages) list.push_back(to_ordered(m));
  return util::json::dump(list);
}

// The value shapes hold the same values; nlohmann::json keeps object keys in a
// std::map, whose std::string ordering compares bytes as unsigned characters.
Sorted to_value(const PublicIdentity& r) { return value_of<Sorted>(r); }
Sorted to_value(const Peer& r) { return value_of<Sorted>(r); }
Sorted to_value(const FileSpec& r) { return value_of<Sorted>(r); }
Sorted to_value(const Transfer& r) { return value_of<Sorted>(r); }

// ---- readers --------------------------------------------------------------------

namespace {

Result<std::vector<FileSpec>> read_file_list(const Value& v) { return read_file_specs(v); }

// TRY returns the error to the caller before the assignment, so a bad word leaves the record's
// presence as it was.
util::json::Status read_presence_field(const Value& v, PublicIdentity& r) {
  r.presence = TRY(read_presence(v));
  return {};
}

using util::json::read_bool;
using util::json::read_bytes;
using util::json::read_optional_string;
using util::json::read_string;
using util::json::read_strings;

// The keys must stay equal to those value_of writes, or a written record no longer reads back. The
// element count is spelled out and has to grow with the table.
constexpr std::array<Field<PublicIdentity>, 5> public_identity_fields{{
    {"deviceId", into<read_string, &PublicIdentity::deviceId>},
    {"displayName", into<read_string, &PublicIdentity::displayName>},
    {"presence", read_presence_field, false},
    {"certificate", into<read_bytes, &PublicIdentity::certificate>},
    {"fingerprint", into<read_string, &PublicIdentity::fingerprint>},
}};

// The size is text in the record and in JSON alike, so a JSON number is not what this reader
// expects.
constexpr std::array<Field<FileSpec>, 4> file_spec_fields{{
    {"fileId", into<read_string, &FileSpec::fileId>},
    {"name", into<read_string, &FileSpec::name>},
    {"size", into<read_string, &FileSpec::size>},
    {"sha256", into<read_string, &FileSpec::sha256>},
}};

constexpr std::array<Field<Transfer>, 9> transfer_fields{{
    {"transferId", into<read_string, &Transfer::transferId>},
    {"peerId", into<read_string, &Transfer::peerId>},
    {"outgoing", into<read_bool, &Transfer::outgoing>},
    {"files", into<read_file_list, &Transfer::files>},
    {"status", into<read_string, &Transfer::status>},
    {"bytes", into<read_string, &Transfer::bytes>},
    {"total", into<read_string, &Transfer::total>},
    {"error", into<read_optional_string, &Transfer::error>, false},
    {"saved", into<read_strings, &Transfer::saved>},
}};

}  // namespace

Result<PublicIdentity> read_public_identity(const Value& v) {
  return util::json::read_record(v, "PublicIdentity", public_identity_fields);
}

Result<PublicIdentity> read_public_identity(std::string_view text) {
  // The lambda picks the overload that takes a Value; the bare function name would be ambiguous.
  return util::json::read_text(text, [](const Value& v) { return read_public_identity(v); });
}

Result<FileSpec> read_file_spec(const Value& v) { return util::json::read_record(v, "FileSpec", file_spec_fields); }

// The first bad entry fails the whole list, so a caller never gets part of one. An empty array is
// a valid, empty list.
Result<std::vector<FileSpec>> read_file_specs(const Value& v) {
  if (!v.is_array()) return std::unexpected(util::json::invalid_type(v, "a sequence"));
  std::vector<FileSpec> out;
  out.reserve(v.items().size());
  for (const Value& item : v.items()) {
    out.push_back(TRY(read_file_spec(item)));
  }
  return out;
}

Result<Transfer> read_transfer(const Value& v) {
  Transfer defaults;
  // Reading starts from empty byte counts instead of the values a newly made Transfer carries.
  defaults.bytes.clear();
  defaults.total.clear();
  return util::json::read_record(v, "Transfer", transfer_fields, std::move(defaults));
}

Result<Transfer> read_transfer(std::string_view text) {
  return util::json::read_text(text, [](const Value& v) { return read_transfer(v); });
}

// ---- Runtime ------------------------------------------------------------------

Runtime::Runtime(Identity identity_, Settings settings_, util::UniqueFd lock_, util::sqlite::Db db_,
                 std::map<std::string, Peer> peers_, std::map<std::string, Pending> transfers_,
                 std::string config_dir_, std::string data_dir_)
    : identity(std::move(identity_)),
      settings(rank_settings, "settings", std::move(settings_)),
      db(rank_db, "db", std::move(db_)),
      peers(rank_peers, "peers", std::move(peers_)),
      transfers(rank_transfers, "transfers", std::move(transfers_)),
      speed(rank_speed, "speed"),
      service(rank_service, "service"),
      pinned_trust(rank_pinned_trust, "pinned_trust"),
      registrations(rank_registrations, "registrations"),
      interfaces(rank_interfaces, "interfaces"),
      connections(rank_connections, "connections"),
      app(rank_app, "app"),
      lock(std::move(lock_)),
      config_dir(std::move(config_dir_)),
      data_dir(std::move(data_dir_)) {}

Runtime::~Runtime() = default;

// Returns a copy, which stays valid once the lock is released but does not follow later changes to
// the peer.
Result<Peer> Runtime::peer(std::string_view device_id) {
  auto map = peers.lock();
  const auto it = map->find(std::string(device_id));
  if (it == map->end()) return util::failure(unknown_peer_error);
  return it->second;
}

Result<Bytes> pinned_certificate(util::sqlite::Db& db, std::string_view device_id) {
  auto pinned = store::certificate(db, device_id);
  // A failed lookup and a missing certificate give the same error, so a database failure is never
  // taken for a pinned peer.
  if (!pinned || !*pinned) return util::failure(untrusted_peer_error);
  return std::move(**pinned);
}

// The guard is a temporary that lives until the lookup has returned. Code that already holds the
// database lock calls pinned_certificate with its own connection instead.
Result<Bytes> Runtime::trust(std::string_view device_id) { return pinned_certificate(*db.lock(), device_id); }

// The event is emitted with the app lock held; without a sink nothing happens.
void Runtime::changed() {
  auto sink = app.lock();
  if (*sink) (*sink)->emit("state-changed");
}

// The database lock is taken before the transfers lock and held across the
// write, so that the stored records of one transfer follow the order of its
// changes, and an entry removed in between (found missing under the same db
// hold) is never written back.
void Runtime::update_transfer(std::string_view transfer_id, const std::function<void(Pending&)>& change) {
  (void)update_transfer_if(transfer_id, [&](Pending& p) {
    change(p);
    return true;
  });
}

bool Runtime::update_transfer_if(std::string_view transfer_id, const std::function<bool(Pending&)>& change) {
  // The result says whether the entry was changed, not whether it was stored: a failed write is
  // dropped here, while update_transfer_stored hands it on.
  return change_and_store(transfer_id, change).first;
}

Status Runtime::update_transfer_stored(std::string_view transfer_id, const std::function<void(Pending&)>& change) {
  // An unknown transfer leaves the status at its initial success, so success alone does not prove
  // that an entry exists.
  return change_and_store(transfer_id, [&](Pending& p) {
           change(p);
           return true;
         })
      .second;
}

// Writes first and changes the live entry only after the write succeeded, so a failure leaves
// memory as it was. The change therefore runs twice, once on a copy and once on the entry; it must
// come to the same result both times and have no effect outside the Pending it is given.
Result<bool> Runtime::update_transfer_once_stored(std::string_view transfer_id,
                                                  const std::function<bool(Pending&)>& change) {
  bool changed_entry = false;
  Status stored;
  {
    // Held over both runs of the change and the write between them, so no other update made
    // through these methods can slip in.
    auto conn = db.lock();
    std::optional<Record> record = changed_record(transfer_id, change);
    if (record) stored = store::put_transfer(*conn, transfer_id, record->json, record->created);
    if (record && stored) {
      auto map = transfers.lock();
      // Looked up again because the transfers lock was free during the write, so an earlier
      // iterator could not be relied on.
      const auto it = map->find(std::string(transfer_id));
      if (it != map->end()) {
        it->second.recorded = true;
        changed_entry = change(it->second);
      }
    }
  }
  // Comes after the block so that neither lock is held while the sink runs, and before the TRY so
  // that a failed write is announced too.
  changed();
  TRY(stored);
  return changed_entry;
}

// Tries the change on a copy and returns the record to store, or nothing when the transfer is
// unknown or the change declines. The transfers lock ends with the return, before the caller
// writes.
std::optional<Runtime::Record> Runtime::changed_record(std::string_view transfer_id,
                                                      const std::function<bool(Pending&)>& change) {
  auto map = transfers.lock();
  const auto it = map->find(std::string(transfer_id));
  if (it == map->end()) return std::nullopt;
  Pending copy = it->second;
  if (!change(copy)) return std::nullopt;
  return Record{to_text(copy.transfer), copy.sequence};
}

// Changes the live entry first and then writes it, the reverse of update_transfer_once_stored:
// after a failed write memory keeps the change and the returned status carries the error.
std::pair<bool, Status> Runtime::change_and_store(std::string_view transfer_id,
                                                  const std::function<bool(Pending&)>& change) {
  bool changed_entry = false;
  Status stored;
  {
    auto conn = db.lock();
    std::optional<Record> record;
    {
      // This lock covers only the change and the making of the text, so readers of the transfers
      // need not wait for the write. The database lock, still held, keeps the writes in the order
      // of the changes.
      auto map = transfers.lock();
      const auto it = map->find(std::string(transfer_id));
      // A change that returns false is not stored, yet it works on the live entry: whatever it
      // modified before declining stays.
      if (it != map->end() && change(it->second)) {
        changed_entry = true;
        // Counted as kept even should the write fail: that entry is never dropped unasked.
        it->second.recorded = true;
        record = Record{to_text(it->second.transfer), it->second.sequence};
      }
    }
    if (record) stored = store::put_transfer(*conn, transfer_id, record->json, record->created);
  }
  // Called with both locks released, and also when no entry was changed.
  changed();
  return {changed_entry, stored};
}

// ---- helpers ----------------------------------------------------------------------

namespace {
std::atomic<std::uint64_t> last_transfer_sequence{0};
}  // namespace

// fetch_add returns the value before the addition, hence the + 1: the first stamp from a fresh
// counter is 1, and concurrent callers get different ones.
std::uint64_t next_transfer_sequence() { return last_transfer_sequence.fetch_add(1) + 1; }

// Raises the counter to at least the given stamp and never lowers it: after 41 the next transfer
// gets 42, while a counter already at 50 stays there.
void continue_transfer_sequence_after(std::uint64_t stamp) {
  std::uint64_t last = last_transfer_sequence.load();
  // A failed exchange reloads last with the current value, so the loop also ends once another
  // thread has moved the counter to the stamp or past it.
  while (last < stamp && !last_transfer_sequence.compare_exchange_weak(last, stamp)) {
  }
}

// The pointers lead into the given map, so it must outlive the result, and none of its entries may
// be erased while the result is in use.
std::vector<const Pending*> newest_first(const std::map<std::string, Pending>& transfers) {
  std::vector<const Pending*> out;
  out.reserve(transfers.size());
  for (const auto& [id, entry] : transfers) out.push_back(&entry);
  std::ranges::sort(out, std::ranges::greater{}, &Pending::sequence);
  return out;
}

namespace {

bool is_one_of(std::string_view status, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), status) != words.end();
}

}  // namespace

bool is_active_transfer(std::string_view status) {
  return is_one_of(status, {transfer_offered, transfer_accepted, transfer_preparing, transfer_transferring});
}

// Anything outside the four active words counts as finished, including an empty or unknown status;
// a new active status has to be added above.
bool is_finished_transfer(std::string_view status) { return !is_active_transfer(status); }

// The active states without preparing.
bool is_open_transfer(std::string_view status) {
  return is_one_of(status, {transfer_offered, transfer_accepted, transfer_transferring});
}

bool is_waiting_transfer(std::string_view status) { return is_one_of(status, {transfer_offered, transfer_accepted}); }

// An offer counts as in progress only on the sending side; an incoming transfer that is still
// offered does not.
bool is_transfer_in_progress(const Transfer& t) {
  return is_active_transfer(t.status) && !(t.status == transfer_offered && !t.outgoing);
}

bool valid_display_name(std::string_view name) {
  // The limit is in bytes, not characters, so a name in a multi-byte script reaches it with fewer
  // letters. Checking it first also bounds the decoding below.
  if (name.size() > max_display_name_bytes || util::utf8::is_blank(name)) return false;
  const auto code_points = util::utf8::decode(name);
  // Text that does not decode as UTF-8 is refused, as is a single control character anywhere in
  // the name.
  return code_points && std::ranges::none_of(*code_points, util::utf8::is_control);
}

std::string err(int errno_value) { return util::system::error_text(errno_value); }

// Makes a random UUID of version 4 in lower-case text, 36 characters with its dashes.
std::string id() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The system's random source failing is not recoverable for identifiers.
    std::abort();
  }
  // The high half of this byte is the version: 0xFF becomes 0x4F, so the third group starts with
  // 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits are the variant, binary 10: 0xFF becomes 0xBF, so the fourth group starts
  // with 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  const std::string digits = util::lower_hex(b);
  // 8-4-4-4-12.
  return digits.substr(0, 8) + '-' + digits.substr(8, 4) + '-' + digits.substr(12, 4) + '-' +
         digits.substr(16, 4) + '-' + digits.substr(20);
}

std::uint64_t now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0, where the bare cast would turn a negative count into a huge
  // time.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace model
