#pragma once
// What module speed exports only for its tests: the durations and their test
// seam, the record's tests and changes, the measurement connection, the
// peer's requests as the request server hands them over, and the bulk
// phases. Other modules use speed.hpp.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "base/model.hpp"
#include "features/speed/speed.hpp"
#include "util/fd.hpp"
#include "util/json.hpp"
#include "util/stream.hpp"
#include "util/tls_stream.hpp"

namespace speed {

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

// All five keys (others ignored), or the array of the five values.
Result<Metric> read_metric(const util::json::Value& v);

// The failure text of a run, labelled with the phase it failed in.
std::string failure_text(std::string_view phase, std::string_view error);

// The bytes a quarter second moves at `current_mbps`, within 16 KiB .. 1 MiB.
std::uint64_t block_target(double current_mbps);

// The report checks of a stored Metric: finite non-negative floats and an
// unsigned 64-bit decimal count.
Status validate(const Metric& m);

// ---- the peer's requests ----------------------------------------------------------------

// "speed_offer", "speed_status" and "speed_cancel" from the authenticated `peer_id`.
Result<util::json::Sorted> control(model::Runtime& rt, const std::string& peer_id, const util::json::Value& body);

// ---- the record's tests and changes ---------------------------------------------------------

Status reserve(model::Runtime& rt, const std::string& peer_id, const std::string& check_id, model::Direction direction);
// Success while the check is still active.
Status alive(model::Runtime& rt, const std::string& check_id);
// A bulk direction's two stages: the warm-up, then the measured run.
enum class Stage : std::uint8_t { warmup, measured };
// Names the bulk phase that begins, from the requester's side.
Status phase(model::Runtime& rt, const std::string& check_id, bool upload, Stage stage);
// Records a run's failure on a check that is still active; otherwise nothing.
void fail(model::Runtime& rt, const std::string& check_id, std::string_view error);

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

Status send(model::Runtime& rt, const std::string& check_id, util::Stream& stream, End end);
Status receive(model::Runtime& rt, const std::string& check_id, util::Stream& stream, End end);
Status marker(util::Stream& stream);
// Validates a report and stores it as the check's upload or download.
Status metric(model::Runtime& rt, const std::string& check_id, bool upload, Metric m);

}  // namespace speed
