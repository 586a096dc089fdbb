#pragma once
// The link speed check: the one check record of this device, the page's and
// the peer's operations on it, the measurement stream ("speed_run") and its
// two bulk throughput phases, and the gate that keeps checks and file
// transfers apart.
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
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "model.hpp"
#include "protocol.hpp"
#include "util/fd.hpp"
#include "util/json.hpp"
#include "util/tls_stream.hpp"

namespace speed {

using model::Result;
using model::Status;
using RuntimeRef = std::shared_ptr<model::Runtime>;

// ---- texts --------------------------------------------------------------------------

inline constexpr std::string_view file_gate_error = "速度チェックが終了してからファイル転送を開始してください";
inline constexpr std::string_view self_check_error = "別の端末を選んでください";
inline constexpr std::string_view transfer_running_error = "ファイル転送が終了してから測定してください";
inline constexpr std::string_view bad_decision_error = "不正な操作です";
inline constexpr std::string_view not_found_error = "測定が見つかりません";
inline constexpr std::string_view ended_error = "測定は終了しています";
inline constexpr std::string_view not_decidable_error = "承認・拒否できる状態ではありません";
inline constexpr std::string_view expired_error = "測定の待機・実行期限が切れました";
inline constexpr std::string_view stopped_error = "通信が停止されました";
inline constexpr std::string_view forgotten_error = "相手の登録が解除されました";
inline constexpr std::string_view check_id_missing = "check_id_missing";
inline constexpr std::string_view unknown_check = "unknown_check";
inline constexpr std::string_view unsupported_request = "unsupported_request";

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

// ---- timing ---------------------------------------------------------------------------

// Every duration of a check. The defaults are the protocol's; tests shorten
// them through set_timing_for_tests so that a run takes a fraction of a second.
struct Timing {
  std::chrono::milliseconds offer{30000};      // reserve → decision
  std::chrono::milliseconds decision{15000};   // decision (or the requester learning it) → attach
  std::chrono::milliseconds run{35000};        // attach → the end of the whole measurement
  std::chrono::milliseconds poll{250};         // between two "speed_status" requests
  std::chrono::milliseconds warmup{1000};      // each direction's warm-up
  std::chrono::milliseconds measure{5000};     // each direction's measurement
  std::chrono::milliseconds report{250};       // the longest gap between two reports
  std::chrono::milliseconds receive_limit{10000};  // a receiver's phase clock may not pass this
};

// The durations in force.
Timing timing();
// Test-only: replaces the durations for every check that starts afterwards.
void set_timing_for_tests(const Timing& t);

// ---- records ----------------------------------------------------------------------------

// One throughput report, always computed by the side that receives the phase.
struct Metric {
  std::string bytes;  // decimal digits, as received (a leading "+" included)
  double seconds = 0;
  double currentMbps = 0;
  double averageMbps = 0;
  bool complete = false;
  bool operator==(const Metric&) const = default;
};

util::json::Ordered to_ordered(const Metric& m);
std::string to_text(const Metric& m);
// All five keys (others ignored), or the array of the five values.
Result<Metric> read_metric(const util::json::Value& v);

// What the page sees of the check.
struct View {
  std::string checkId;
  std::string peerId;
  bool outgoing = false;
  std::string status;
  std::string phase;
  std::optional<Metric> upload;
  std::optional<Metric> download;
  std::optional<double> latencyMs;
  std::string localAddress;
  std::string remoteAddress;
  std::uint64_t timestamp = 0;
  std::optional<std::string> error;
};

util::json::Ordered to_ordered(const View& v);
// Compact JSON, keys in field order.
std::string to_text(const View& v);

// The record: the view, the instant its status expires and a duplicate of
// the measurement socket that the record owns (none before the attach and
// after the end).
struct Session : View {
  model::Clock::time_point deadline;
  util::UniqueFd socket;

  [[nodiscard]] bool active() const;
  // Ends an active record whose deadline has been reached (equal counts).
  void expire(model::Clock::time_point now = model::Clock::now());
  // Sets the status and error and shuts the measurement socket down, which
  // breaks a read or write pending on it in another thread, then closes it.
  void finish(std::string_view new_status, std::optional<std::string> new_error = std::nullopt);
};

// The failure text of a run, labelled with the phase it failed in.
std::string failure_text(std::string_view phase, std::string_view error);

// The bytes a quarter second moves at `current_mbps`, within 16 KiB .. 1 MiB.
std::uint64_t block_target(double current_mbps);

// The report checks of a stored Metric: finite non-negative floats and an
// unsigned 64-bit decimal count.
Status validate(const Metric& m);

// ---- the gate ---------------------------------------------------------------------------

// Takes the speed-check lock and returns it held while no check is active
// (a due record is expired first); while one is offered, accepted or running
// it refuses with file_gate_error. The caller keeps the lock while it tests
// and changes the transfers map, so a check and a transfer cannot start
// together.
model::Result<util::Guarded<std::shared_ptr<Session>>::Locked> file_gate(model::Runtime& rt);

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

// ---- the peer's requests ----------------------------------------------------------------

// "speed_offer", "speed_status" and "speed_cancel" from the authenticated `peer_id`.
Result<util::json::Sorted> control(model::Runtime& rt, const std::string& peer_id, const util::json::Value& body);

// ---- the record's tests and changes ---------------------------------------------------------

Status reserve(model::Runtime& rt, const std::string& peer_id, const std::string& check_id, bool outgoing);
// Success while the check is still active.
Status alive(model::Runtime& rt, const std::string& check_id);
// Names the bulk phase that begins, from the requester's side.
Status phase(model::Runtime& rt, const std::string& check_id, bool upload, bool warmup);
// Records a run's failure on a check that is still active; otherwise nothing.
void fail(model::Runtime& rt, const std::string& check_id, std::string_view error);
// Ends an active check because the peer service stops.
void stop(model::Runtime& rt);
// Ends an active check with `peer_id` because the peer is forgotten.
void forget_peer(model::Runtime& rt, const std::string& peer_id);

struct LatencyChange {
  double ms = 0;
};
struct CompletionChange {};
struct AttachChange {
  std::string local_address;
  std::string remote_address;
  util::UniqueFd socket;
};
using Change = std::variant<LatencyChange, CompletionChange, AttachChange>;

// Applies one change to the active check with this id.
Status update(model::Runtime& rt, const std::string& check_id, Change change);

// ---- the measurement connection -------------------------------------------------------------

// The registry entry of one measurement connection on one side, "speed:<id>";
// dropping the guard removes the entry and closes the handle it held.
class ConnectionGuard {
 public:
  ConnectionGuard(std::string key, RuntimeRef rt) : key_(std::move(key)), rt_(std::move(rt)) {}
  ConnectionGuard(ConnectionGuard&& other) noexcept = default;
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(ConnectionGuard&&) = delete;
  ~ConnectionGuard();

  [[nodiscard]] const std::string& key() const { return key_; }

 private:
  std::string key_;
  RuntimeRef rt_;
};

inline constexpr std::string_view connection_key_prefix = "speed:";

// Prepares a measurement connection (no Nagle delay, 10 s time-outs),
// registers it and attaches it to the check.
Result<ConnectionGuard> attach(const RuntimeRef& rt, const std::string& check_id, util::tls::TlsStream& stream);

// The whole requester run, from the offer to the confirmed end.
Status initiate(const RuntimeRef& rt, const model::Peer& peer, const std::string& check_id);

// How a served run failed: its text, and whether the requester still waits
// for a frame that can carry it. Once the connection is attached a failure
// shuts the socket down, so no frame is written then.
struct ServeFailure {
  std::string text;
  bool reply = true;
};
// The responder's side of a "speed_run" stream from the authenticated `peer_id`.
std::expected<void, ServeFailure> serve(const RuntimeRef& rt, const std::string& peer_id,
                                        const util::json::Value& data, util::tls::TlsStream& stream);

// ---- the bulk phases ------------------------------------------------------------------------

// Which end of the measurement connection a call runs on; it decides the
// direction: the requester sends the upload and receives the download.
enum class End : std::uint8_t { requester, responder };

inline constexpr std::uint32_t report_request = 0;
inline constexpr std::uint32_t warmup_end = 0xFFFFFFFF;
inline constexpr std::uint32_t end_marker = 0xFFFFFFFE;
inline constexpr std::size_t max_data_unit = 65536;
inline constexpr std::uint64_t min_block_target = 16384;
inline constexpr std::uint64_t max_block_target = 1048576;

Status send(model::Runtime& rt, const std::string& check_id, protocol::Stream& stream, End end);
Status receive(model::Runtime& rt, const std::string& check_id, protocol::Stream& stream, End end);
Status marker(protocol::Stream& stream);
// Validates a report and stores it as the check's upload or download.
Status metric(model::Runtime& rt, const std::string& check_id, bool upload, Metric m);

}  // namespace speed
