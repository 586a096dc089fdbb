#pragma once
// The part of the peer service that the modules below it use too: one
// request over a fresh authenticated connection, the envelope every request
// travels in, and the worker slots that every connection worker, peer check
// and discovery verification holds. Its names are network_client's; network.hpp
// includes it.
//
// Threads: everything here runs on the caller's thread and blocks it for the
// whole exchange, bounded by the socket time-outs and by each connection's
// deadline (identity::dialled_deadline).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/model.hpp"
#include "network/identity.hpp"
#include "util/json.hpp"

namespace network_client {

using model::Result;
using model::Status;

inline constexpr std::string_view bad_reply_error = "応答が不正です";

// Inbound connection handlers may fill every slot; outgoing checks and
// discovery verifications stop at half, so that unreachable known peers can
// never crowd out the connections that make this device reachable.
inline constexpr std::size_t max_inbound_workers = model::max_workers;
inline constexpr std::size_t max_outgoing_workers = 16;

// One slot of the shared `workers` count, given back when dropped.
class WorkerSlot {
 public:
  // A slot while fewer than `limit` workers are live, else nothing.
  static std::optional<WorkerSlot> admit(model::Runtime& rt, std::size_t limit);
  WorkerSlot(WorkerSlot&& other) noexcept : rt_(std::exchange(other.rt_, nullptr)) {}
  WorkerSlot(const WorkerSlot&) = delete;
  WorkerSlot& operator=(const WorkerSlot&) = delete;
  WorkerSlot& operator=(WorkerSlot&&) = delete;
  ~WorkerSlot();

 private:
  explicit WorkerSlot(model::Runtime& rt) : rt_(&rt) {}
  model::Runtime* rt_;
};

// ---- requests -------------------------------------------------------------------

inline constexpr std::int64_t envelope_version = 1;

// What every request travels in: {"data": data, "deviceId": this device's
// id, "version": 1}. The file stream and the speed check's run open their
// connections themselves and send it as their first frame.
util::json::Sorted envelope(const model::Runtime& rt, util::json::Sorted data);

// One request over fresh connections to `peer`: the reply value, or the reply's
// "error" text as the error. Each of the two connections (the identity probe,
// then the request's) ends within identity::dialled_deadline, so a peer that
// stalls costs at most two of them. `pairing` says who wants the peer paired,
// should it be new (identity::register_authenticated).
Result<util::json::Document> request(model::Runtime& rt, const model::Peer& peer, const util::json::Sorted& data,
                                     identity::Pairing pairing = identity::Pairing::automatic);

}  // namespace network_client
