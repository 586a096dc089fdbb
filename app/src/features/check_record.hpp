#pragma once
// Module check_record: the record of the speed check (what the page sees of
// it and the record the runtime holds) and the gate that keeps checks and
// file transfers apart. It sits below the features because both speed and
// transfer pass through the gate, and neither includes the other.
//
// Locks: file_gate takes `speed` and hands it to the caller, who takes
// `transfers` inside it while it tests and changes the transfers map.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/model.hpp"
#include "util/fd.hpp"
#include "util/guarded.hpp"

namespace check_record {

// ---- status words ---------------------------------------------------------------------

inline constexpr std::string_view offered = "offered";
inline constexpr std::string_view accepted = "accepted";
inline constexpr std::string_view running = "running";
inline constexpr std::string_view completed = "completed";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view canceled = "canceled";
inline constexpr std::string_view rejected = "rejected";
inline constexpr std::string_view expired = "expired";

// Offered, accepted or running: a check that holds the gate.
[[nodiscard]] bool is_active(std::string_view status);

inline constexpr std::string_view expired_error = "測定の待機・実行期限が切れました";
inline constexpr std::string_view file_gate_error = "速度チェックが終了してからファイル転送を開始してください";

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

// ---- the gate ---------------------------------------------------------------------------

// Takes the speed-check lock and returns it held while no check is active
// (a due record is expired first); while one is offered, accepted or running
// it refuses with file_gate_error. The caller keeps the lock while it tests
// and changes the transfers map, so a check and a transfer cannot start
// together.
model::Result<util::Guarded<std::shared_ptr<Session>>::Locked> file_gate(model::Runtime& rt);

}  // namespace check_record
