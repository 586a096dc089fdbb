#pragma once
// The link speed check: the page's and the peer's operations on the one
// check record of this device, the measurement stream ("speed_run") and its
// two bulk throughput phases. The record itself and the gate that keeps
// checks and file transfers apart are module check_record's.
//
// One record, `Runtime::speed`, holds the latest check; it is never removed,
// only replaced by the next reserved check. Every operation that reads it
// first runs the expiry test (Session::expire): no timer runs, the peer
// service's supervisor reads the record once a second instead. No change of
// the check calls Runtime::changed; the page polls "speed_snapshot".
//
// Threads: the requester's run has its own detached thread (started by
// `start`); the responder's run is the request server's handler thread of the
// "speed_run" connection; a local cancel tells the peer from a detached
// thread of its own. Any thread may end the check (cancel, the peer's cancel,
// stop, forget, expiry): ending it shuts down the record's duplicate of the
// measurement socket, which breaks a blocked read or write of the run at once.
//
// Locks: `speed` is held for each operation's whole body and never across
// network I/O; `reserve` and the transfer commands (through `file_gate`) take
// `transfers` inside it. The connection registry is taken alone.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "features/check_record.hpp"
#include "base/model.hpp"
#include "network/network.hpp"
#include "util/fd.hpp"
#include "util/json.hpp"

namespace speed {

using model::Result;
using model::Status;
using model::RuntimeRef;
using check_record::Metric;
using check_record::View;

// ---- texts --------------------------------------------------------------------------

inline constexpr std::string_view self_check_error = "別の端末を選んでください";
inline constexpr std::string_view transfer_running_error = "ファイル転送が終了してから測定してください";
inline constexpr std::string_view bad_decision_error = "不正な操作です";
inline constexpr std::string_view not_found_error = "測定が見つかりません";
inline constexpr std::string_view ended_error = "測定は終了しています";
inline constexpr std::string_view not_decidable_error = "承認・拒否できる状態ではありません";
inline constexpr std::string_view stopped_error = "通信が停止されました";
inline constexpr std::string_view forgotten_error = "相手の登録が解除されました";
inline constexpr std::string_view check_id_missing = "check_id_missing";
inline constexpr std::string_view unknown_check = "unknown_check";

// The requester's run.
inline constexpr std::string_view outdated_peer_error = "相手のアプリは速度チェックに未対応です。更新してください";
inline constexpr std::string_view peer_could_not_start_error = "相手側で測定を開始できませんでした";
inline constexpr std::string_view run_not_started_error = "測定を開始できませんでした";
inline constexpr std::string_view bad_echo_error = "応答時間の測定に失敗しました";
inline constexpr std::string_view unconfirmed_end_error = "測定完了を確認できませんでした";
// The responder's run.
inline constexpr std::string_view not_accepted_error = "測定が承認されていません";
inline constexpr std::string_view bad_echo_request_error = "不正な測定要求です";
inline constexpr std::string_view bad_latency_error = "不正な応答時間です";
// The bulk phases.
inline constexpr std::string_view warmup_refused_error = "測定準備に失敗しました";
inline constexpr std::string_view incomplete_error = "測定が完了しませんでした";
inline constexpr std::string_view overtime_error = "測定時間が上限を超えました";
inline constexpr std::string_view out_of_order_error = "測定の順序が不正です";
inline constexpr std::string_view bad_data_error = "不正な測定データです";
inline constexpr std::string_view too_much_data_error = "測定データ量が上限を超えました";
inline constexpr std::string_view bad_metric_error = "測定結果が不正です";

// ---- records ----------------------------------------------------------------------------

util::json::Ordered to_ordered(const Metric& m);
std::string to_text(const Metric& m);
util::json::Ordered to_ordered(const View& v);
// Compact JSON, keys in field order.
std::string to_text(const View& v);

// ---- the page's operations ----------------------------------------------------------------

// Reserves an outgoing check with `peer_id` and starts the requester's
// thread; returns the check id at once.
Result<std::string> start(const RuntimeRef& rt, const std::string& peer_id);
// "accepted" or "rejected" for an incoming offer; "canceled" ends any active check.
Status decide(model::Runtime& rt, const std::string& check_id, std::string_view decision);
// Ends the check as "canceled" and tells the peer from a thread of its own.
Status cancel(const RuntimeRef& rt, const std::string& check_id);
// A copy of the view, or none before the first check.
std::optional<View> snapshot(model::Runtime& rt);

// ---- the peer service ----------------------------------------------------------------------

// Gives the request server the peer's "speed_offer", "speed_status" and
// "speed_cancel" requests and its "speed_run" stream, the service's stop the
// end of an active check (first of all, so that a blocked run lets go of its
// connection), and the supervisor's round the expiry of a due check.
void register_requests(network::RequestTable& table);

// ---- ends the peer service and the command layer bring about ---------------------------------

// Ends an active check because the peer service stops.
void stop(model::Runtime& rt);
// Ends an active check with `peer_id` because the peer is forgotten.
void forget_peer(model::Runtime& rt, const std::string& peer_id);

}  // namespace speed
