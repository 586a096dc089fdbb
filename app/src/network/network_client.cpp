/*
 * Sends one enveloped request to a peer and turns the reply into a value or an error, refreshing
 * the peer's shared entry on success; worker slots are counted apart, and a request takes none
 * itself.
 */
#include "network/network_client.hpp"

#include "network/identity.hpp"
#include "base/protocol.hpp"
#include "util/utf8.hpp"

namespace network_client {

using model::Runtime;
using util::json::Sorted;

// ---- worker slots -----------------------------------------------------------------

std::optional<WorkerSlot> WorkerSlot::admit(Runtime& rt, std::size_t limit) {
  // Adding before comparing keeps two threads from both taking the last slot: at limit 16, the one
  // that reads 15 gets it, and the one that reads 16 undoes its increment.
  if (rt.workers.fetch_add(1) >= limit) {
    rt.workers.fetch_sub(1);
    return std::nullopt;
  }
  return WorkerSlot(rt);
}

WorkerSlot::~WorkerSlot() {
  // A moved-from slot holds null, so each admission is given back once.
  if (rt_) rt_->workers.fetch_sub(1);
}

// ---- requests -------------------------------------------------------------------------

Sorted envelope(const Runtime& rt, Sorted data) {
  return Sorted{{"data", std::move(data)}, {"deviceId", rt.identity.device_id}, {"version", envelope_version}};
}

Result<util::json::Document> request(Runtime& rt, const model::Peer& peer, const Sorted& data,
                                     identity::Pairing pairing) {
  // The request and its reply stay within the connection's deadline.
  auto stream = TRY(identity::connect(rt, peer, pairing, identity::Carries::request));
  const bool ping = data.is_object() && data.value("type", "") == "ping";
  // Started after connecting, so the latency leaves out connection setup.
  const auto t0 = model::Clock::now();
  TRY(protocol::write(stream, envelope(rt, data)));
  auto reply = TRY(protocol::read(stream));
  const double elapsed_ms = std::chrono::duration<double, std::milli>(model::Clock::now() - t0).count();
  if (const auto error = reply.find("error"); error && error->is_string()) {
    // An empty refusal is still a refusal, never an empty message.
    if (error->text().empty()) return util::failure(bad_reply_error);
    return std::unexpected(util::utf8::bounded_peer_text(error->text()));
  }
  {
    // Looked up again because the entry may have gone or moved during the unlocked exchange.
    auto peers = rt.peers.lock();
    const auto it = peers->find(peer.deviceId);
    if (it != peers->end() && it->second.host == peer.host && it->second.port == peer.port) {
      it->second.lastSeen = model::now();
      if (ping) it->second.latencyMs = elapsed_ms;
    }
  }
  return reply;
}

}  // namespace network_client
