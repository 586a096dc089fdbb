#pragma once
// What module transfer exports only for its tests (and fuzzers): its rules
// (the transfer table's admission rules among them, numbered with their
// limits), its time windows and their test seam, the sender's steps and the
// peer's requests as the request server hands them over. Other modules use
// transfer.hpp.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/model.hpp"
#include "features/transfer/transfer.hpp"
#include "util/json.hpp"
#include "util/stream.hpp"

namespace transfer {

// "「name」は送信できません。…"
std::string unsendable_error(std::string_view name);
// "「path」をZIPに変換できませんでした: reason"
std::string pack_error(std::string_view path, std::string_view reason);
// "「name」: reason": why one file of a send could not be prepared, said of
// that file, so that a send of several files tells which one failed. The
// name is cut to this many characters (every valid name fits), so that the
// reason still shows within the bound of a stored text.
inline constexpr std::size_t max_shown_name_chars = 255;
std::string file_error(std::string_view name, std::string_view reason);

// ---- time ---------------------------------------------------------------------------------

struct Windows {
  // The wait for the receiving user's consent, on both devices.
  std::chrono::milliseconds consent{std::chrono::seconds(300)};
  // From acceptance to the start of the file stream.
  std::chrono::milliseconds acceptance{std::chrono::seconds(60)};
  // The sender's pause between two status polls.
  std::chrono::milliseconds poll{std::chrono::seconds(1)};
};
// The windows in force; the defaults unless a test shortened them.
Windows windows();
// For tests only: no test waits five minutes for an offer to expire.
void set_windows_for_test(const Windows& w);

inline constexpr std::chrono::milliseconds progress_interval{200};
inline constexpr std::size_t piece_bytes = 65536;
inline constexpr std::chrono::milliseconds stream_timeout{30000};

// ---- the transfer table's admission rules ------------------------------------------------
//
// Every entry, the user's own sends and peers' offers alike, is held in one
// table (model::Runtime::transfers). A new entry is admitted by these rules,
// under the transfers lock: a peer's offer by rules 2 to 5 in this order, the
// user's own send by rule 5 alone. A refusal changes nothing and costs no one
// an entry. The code is transfer_offers.cpp, and its rule comments refer to
// these numbers.
//
//  1. What gives way: an incoming entry that ended before its user accepted
//     it ("canceled", "rejected", or "expired" unanswered), of which nothing
//     was received and no record stored (only an acceptance gives an entry
//     its destination, and only an accepted entry can receive anything).
//     Such an entry costs a peer nothing to make (an offer and a cancel), so
//     none of them keeps a new entry out: where a rule below needs room,
//     these go, the oldest first, and no other entry is dropped for it.
//  2. A peer's open entries: an offer is refused while `max_open_per_peer`
//     entries count against it. What counts against an offer from a peer
//     over a connection from an address: the peer's own open entries, in
//     either direction, and the open offers that came from the same address
//     under any id, since pairing takes any id a machine makes up. Each
//     entry counts once, so copies on one machine keep the bound between
//     them.
inline constexpr std::size_t max_open_per_peer = 10;
//     The refusal of this rule and of rule 4: the sender's user is to try
//     again later.
inline constexpr std::string_view offers_busy_error =
    "busy: 相手の受信待ちの転送が多すぎます。しばらくしてから送ってください";
//  3. The offers not taken up: the open incoming offers (accepted ones among
//     them) and the entries that give way hold at most `max_offer_entries`
//     entries, with at most `max_offer_files` files across them, so that
//     peers leave the rest of the table to the user's own sends and every
//     snapshot stays a few megabytes. Where the new offer would pass either
//     bound, as many of the entries that give way as it takes go for it, the
//     oldest first.
inline constexpr std::size_t max_offer_entries = 250;
inline constexpr std::size_t max_offer_files = 5000;
//  4. Where the open offers alone leave the new one no room, offers of the
//     address that holds the most expire for it first: the oldest offer not
//     yet accepted of the address that holds the most of the bound passed
//     (in entries while the entry bound is passed, else in files; of two
//     that hold as much, the one whose oldest such offer is older), one at a
//     time, each only while that address holds more than the new offer's
//     address would with the new offer. Failing that, the offer is refused
//     with `offers_busy_error`, and nothing has expired. A few addresses
//     cannot keep every other peer out, and equal shares never push each
//     other out. The offers that expire stay listed as expired, for their
//     senders' next poll and their user, beyond the bound: rule 3 drops
//     them only for a later offer.
//  5. The whole table holds at most `max_entries` entries, of any status and
//     either direction. When it is full, its oldest entry that gives way is
//     dropped for the new one; without one, the user's own send is refused
//     with `entries_full_error` and a peer's offer with `busy_error`.
inline constexpr std::size_t max_entries = 500;
inline constexpr std::string_view entries_full_error = "完了済み転送を整理してください";
inline constexpr std::string_view busy_error = "busy: 転送履歴が上限です。完了済みを整理してください";

// ---- shared rules -----------------------------------------------------------------------

// Refuses, with bad_name_error, a name that cannot be saved safely on any
// system: 1 to 255 bytes of valid UTF-8, not "." or "..", not ending in a
// space or a dot, no control character (C0, DEL, C1), none of / \ : < > | ? * ",
// and no reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9) as the
// part before its first dot, in any ASCII case.
Status valid_name(std::string_view name);

// The name a received file is published under: the offered name with each
// explicit bidirectional control (util::utf8::is_bidi_control) replaced by
// "_", so the folder shows the name in the order its characters have, as the
// card showed it to the user who accepted it. A valid name stays valid.
std::string published_name(std::string_view name);

// The last component of a path as the user gave it: trailing separators and
// "." components are ignored ("X.app/" names "X.app"). Nothing for the root,
// a path ending in "..", or a component that is not valid UTF-8.
std::optional<std::string> last_component(std::string_view path);

// The extension: the text after the last dot of a name that has a dot after
// its first character.
std::optional<std::string_view> extension(std::string_view name);
// A folder with this name is an application bundle, packed before it is sent.
bool is_bundle_name(std::string_view name);

// The free name for the i-th collision: "stem (i).ext", or "stem (i)" without
// an extension; the stem is cut on a character boundary when the name would
// pass 255 bytes. Nothing when the stem cannot absorb the excess.
std::optional<std::string> collision_name(std::string_view name, unsigned i);

// Validates a file list and returns its byte total.
Result<std::uint64_t> total(const std::vector<model::FileSpec>& files);

// A new entry, "offered", with the consent deadline from now.
Result<model::Pending> pending(const std::string& peer_id, std::vector<model::FileSpec> files, model::Direction direction,
                               const std::string& transfer_id);

// canceled_error when the flag is set.
Status canceled(const std::atomic<bool>& flag);

// ---- the sending device -------------------------------------------------------------------

// The body of the sender thread; the error is recorded on the entry by its caller.
Status send_files(model::Runtime& rt, const std::string& peer_id, const std::string& transfer_id,
                  const std::vector<std::string>& paths);

// SHA-256 of exactly `size` bytes of the open file from its start, as
// lower-case hex; the file is left at its start. A file shorter than `size`
// fails with size_changed_error.
Result<std::string> hash(int fd, std::uint64_t size, const std::atomic<bool>& cancel);

// ---- the peer's requests ------------------------------------------------------------------

// The peer's "offer", made over a connection from `source_address`: a new
// incoming entry, taken only while the peer's device is stored (else
// model::untrusted_peer_error); the reply {"status":"offered"}.
Result<util::json::Sorted> receive_offer(model::Runtime& rt, const std::string& peer_id,
                                         const std::string& source_address, const util::json::Value& body);
// The peer's "transfer_status" poll: {"error","saved","status","token"}.
Result<util::json::Sorted> query(model::Runtime& rt, const std::string& peer_id, const util::json::Value& body);
// The peer's "file" stream on `stream`, positioned after the request frame.
// Success means every file was published and acknowledged; the caller then
// writes the final acknowledgement.
Status receive(model::Runtime& rt, const std::string& peer_id, const util::json::Value& data,
               util::Stream& stream);

// The peer's "cancel" notice: the entry's cancel flag set and, unless it
// finished, "canceled", in memory only (the token stays).
Result<util::json::Sorted> receive_cancel(model::Runtime& rt, const std::string& peer_id,
                                          const util::json::Value& data);

// What the service's stop does to the transfers: every active one canceled, in memory.
void cancel_active(model::Runtime& rt);

// The failure change of a run that ended with `text`, on either side; the
// text is kept cut to the peer-text bound.
void record_failure(model::Runtime& rt, const std::string& id, const std::string& text);

}  // namespace transfer
