#pragma once
// File transfer: offers and consent, the sender, the receiver, and the
// operations of the page's transfer commands.
//
// Both devices keep one entry per transfer in `Runtime::transfers`. The
// sending device's entry is made by `offer` ("preparing") and driven by one
// detached sender thread: it prepares and hashes the files, offers them,
// polls the peer's "transfer_status" once a second for its user's decision
// and streams the files on one TLS connection. The receiving device's entry
// is made by the peer's "offer" ("offered"), accepted by the user (`accept`,
// which draws a one-time token and a 60 s window) and received by `receive`
// on the handler thread of the peer's "file" connection: each file goes into
// a partial file in the destination folder, is verified by SHA-256 as it
// arrives, synced, and published by a hard link under a name that is free,
// so nothing is ever overwritten.
//
// What reaches the page goes through the entry. The status changes that the
// protocol makes durable go through Runtime::update_transfer (stored and
// announced); the others (a new entry, an acceptance, an expiry, the
// receiver's admission, a rejection, a peer's cancel) stay in memory only.
// No status change of the sender or the receiver replaces a finished status
// (model::is_finished_transfer):
// each is tested under the transfers lock, and a run whose change is refused
// ends as a cancel does.
//
// Locks: `offer` and `accept` hold the speed-check gate and inside it
// `transfers`; `remove`, `clear_finished` and the peer's offer hold `db` and
// inside it `transfers`; everything else takes `transfers` alone. No lock is
// held across file, network or process work.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/model.hpp"
#include "network/network.hpp"
#include "util/json.hpp"

namespace transfer {

using model::Result;
using model::Status;

// ---- limits and their refusals -----------------------------------------------------

inline constexpr std::size_t max_files = 100;
inline constexpr std::string_view file_count_error = "ファイルは1〜100件で指定してください";
inline constexpr std::uint64_t max_file_size = std::uint64_t{1} << 40;
inline constexpr std::string_view file_size_error = "ファイルサイズは1TiB以内にしてください";
inline constexpr std::string_view total_error = "サイズの合計が大きすぎます";
inline constexpr std::size_t max_active_sends = 2;
inline constexpr std::string_view send_limit_error = "同時送信は2件までです";
inline constexpr std::size_t max_active_receives = 2;
inline constexpr std::string_view receive_limit_error = "同時受信は2件までです";
inline constexpr std::size_t max_name_bytes = 255;
inline constexpr std::string_view bad_name_error = "安全に保存できないファイル名です";
inline constexpr std::string_view bad_file_info_error = "不正なファイル情報";
inline constexpr std::size_t token_bytes = 32;
// The transfer table's bounds (the entries it holds, a peer's open entries,
// the offers not taken up) and their refusals are its admission rules,
// numbered in transfer_detail.hpp.

// ---- texts ----------------------------------------------------------------------------

inline constexpr std::string_view own_device_error = "ファイル送信は別の端末との会話で利用できます";
inline constexpr std::string_view canceled_error = "中止しました";
inline constexpr std::string_view not_folder_error = "保存先フォルダを指定してください";
inline constexpr std::string_view unknown_entry_error = "転送が見つかりません";
inline constexpr std::string_view not_acceptable_error = "受信期限切れ、または処理済みです";
inline constexpr std::string_view no_space_error = "保存先の空き容量が不足しています";
inline constexpr std::string_view not_rejectable_error = "拒否できる状態ではありません";
inline constexpr std::string_view active_removal_error = "進行中の転送は中止してから削除してください";
inline constexpr std::string_view bad_path_name_error = "UTF-8のファイル名を指定してください";
inline constexpr std::string_view consent_timeout_error = "受信承認の待機期限が切れました";
inline constexpr std::string_view declined_error = "相手が拒否・中止したか、期限が切れました";
inline constexpr std::string_view token_missing_error = "token_missing";
inline constexpr std::string_view not_ready_error = "受信準備に失敗しました";
inline constexpr std::string_view size_changed_error = "転送中にファイルサイズが変わりました";
inline constexpr std::string_view file_ack_error = "ファイル受信確認に失敗しました";
inline constexpr std::string_view final_ack_error = "完了確認に失敗しました";
inline constexpr std::string_view invalid_admission_error = "受信承認が無効です";
inline constexpr std::string_view no_destination_error = "保存先がありません";
inline constexpr std::string_view bad_file_id_error = "ファイルIDが不正です";
inline constexpr std::string_view destination_changed_error = "保存先が変更されました";
inline constexpr std::string_view digest_mismatch_error = "ファイルのSHA-256が一致しません";
inline constexpr std::string_view too_many_names_error = "同名ファイルが多すぎます";
inline constexpr std::string_view link_error_prefix = "保存確定に失敗しました（ハードリンク対応の保存先が必要です）: ";

// ---- the codes peers see ----------------------------------------------------------------
//
// The refusals of a peer's "offer", "transfer_status" and "file" requests, as
// the sender reads them. Peers compare these words: each stays as it is.

// No text "transferId".
inline constexpr std::string_view transfer_id_missing_error = "transfer_id_missing";
// An offer under an id this device holds already.
inline constexpr std::string_view duplicate_transfer_error = "duplicate_transfer";
// A transfer id this device does not hold.
inline constexpr std::string_view unknown_transfer_error = "unknown_transfer";
// A transfer that is not the asking peer's, or not in the direction asked.
inline constexpr std::string_view forbidden_error = "forbidden";

// ---- the sending device -------------------------------------------------------------------

// Registers an outgoing transfer ("preparing") and starts its sender thread;
// the new transfer id. An item that preparation would refuse by its name or
// its own metadata refuses the whole call with that item's text, before any
// entry is made: a name the receiver would refuse (or, for a bundle, its
// archive's name), a missing path, and anything but a regular file or a
// bundle. The first such item is told.
Result<std::string> offer(const model::RuntimeRef& rt, const std::string& peer_id,
                          const std::vector<std::string>& paths);

// ---- the receiving device ------------------------------------------------------------------

// The user's acceptance into `folder`.
Status accept(model::Runtime& rt, const std::string& transfer_id, const std::string& folder);

// ---- the peer service ------------------------------------------------------------------------

// Gives the request server the peer's "offer", "transfer_status", "file" and
// "cancel" requests, and the service's stop the cancel of every active
// transfer (in memory; the stored records keep their last written state).
void register_requests(network::RequestTable& table);
// Tells registration whose entries in memory keep their places
// (model::Runtime::transfer_holders): those the user sent or accepted, the
// running ones among them, even before the store has taken them; and ends,
// as expired, the offers the user did not accept of a peer that gave its
// place away (model::Runtime::expire_offers_of).
void register_holders(model::Runtime& rt);

// ---- the state snapshot and the forgetting of a peer ----------------------------------------

// Every entry's record, newest first, after every incoming offer or
// acceptance not taken up by its deadline has expired (in memory).
std::vector<model::Transfer> listing(model::Runtime& rt);
// The peer is forgotten: each of its entries has its cancel flag set and its
// token dropped. The entries' own threads see the flag and record their
// outcome; the status stays as it is until they do.
void forget_peer(model::Runtime& rt, const std::string& peer_id);

// ---- the page's commands on the transfer table ---------------------------------------------

// An incoming "offered" entry becomes "rejected", in memory.
Status reject(model::Runtime& rt, const std::string& transfer_id);
// Cancels an active entry (stored, and the peer told); a finished one keeps
// its status and only has its cancel flag set. Never fails.
void cancel(const model::RuntimeRef& rt, const std::string& transfer_id);
// Deletes a finished entry and its record.
Status remove(model::Runtime& rt, const std::string& transfer_id);
// Deletes every finished entry and its record, all or none.
Status clear_finished(model::Runtime& rt);

}  // namespace transfer
