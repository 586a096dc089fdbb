// The peer service's reachability checks: one "ping" per peer at a time, on
// the supervisor's pool of reused threads, spaced after failures as each
// peer's record says.
#include "network/network.hpp"

#include <string_view>
#include <unordered_set>

#include "network/network_detail.hpp"
#include "util/openssl.hpp"
#include "util/thread_pool.hpp"

namespace network {

using model::Runtime;
using network_client::WorkerSlot;
using network_client::max_outgoing_workers;

namespace {

// Pings one peer; keeps or clears its latency; always emits "state-changed".
// Whether the peer answered.
bool check_peer(Runtime& rt, const model::Peer& peer) {
  const bool answered = network_client::request(rt, peer, util::json::Sorted{{"type", "ping"}}).has_value();
  if (!answered) {
    auto peers = rt.peers.lock();
    const auto it = peers->find(peer.deviceId);
    if (it != peers->end() && it->second.host == peer.host && it->second.port == peer.port) {
      it->second.latencyMs.reset();
    }
  }
  rt.changed();
  return answered;
}

// The failed checks in a row that a peer's next check follows. An answer
// ends the row, and so does news of the peer since the last check began; a
// trusted peer keeps its spacing whatever happens.
unsigned failures_so_far(const ReachabilityCheck& record, const model::Peer& peer) {
  if (peer.trusted || record.state->answered.load()) return 0;
  const bool heard_since =
      peer.lastSeen != record.last_seen || peer.host != record.host || peer.port != record.port;
  return heard_since ? 0 : record.failures_before + 1;
}

// The spacing after `failures` failed checks in a row, or none once it would
// exceed the schedule's longest.
std::optional<std::chrono::milliseconds> spacing_after(unsigned failures, const CheckSchedule& schedule) {
  std::chrono::milliseconds spacing = schedule.base;
  for (unsigned i = 0; i < failures; ++i) {
    spacing *= 2;
    if (spacing > schedule.longest) return std::nullopt;
  }
  return spacing;
}

// Drops the records of ended checks of peers no longer known; a known
// peer's record keeps its spacing.
void forget_departed(Checks& checks, const std::vector<model::Peer>& peers) {
  std::unordered_set<std::string_view> known;
  known.reserve(peers.size());
  for (const model::Peer& peer : peers) known.insert(peer.deviceId);
  std::erase_if(checks, [&](const auto& entry) {
    return !entry.second.state->running.load() && !known.contains(entry.first);
  });
}

// A peer and the record of its last check, if any.
struct Candidate {
  const model::Peer* peer;
  const ReachabilityCheck* record;
};

// Peers never checked first, in the order given, then from the oldest check
// to the newest.
std::vector<Candidate> in_check_order(const std::vector<model::Peer>& peers, const Checks& checks) {
  std::vector<Candidate> order;
  order.reserve(peers.size());
  for (const model::Peer& peer : peers) {
    const auto it = checks.find(peer.deviceId);
    order.push_back({&peer, it == checks.end() ? nullptr : &it->second});
  }
  std::stable_sort(order.begin(), order.end(), [](const Candidate& a, const Candidate& b) {
    if (!a.record) return b.record != nullptr;
    if (!b.record) return false;
    return a.record->started < b.record->started;
  });
  return order;
}

}  // namespace

void schedule_peer_checks(const RuntimeRef& rt, Checks& checks, util::ThreadPool& pool,
                          const CheckSchedule& schedule) {
  if (!rt->running.load()) return;
  std::vector<model::Peer> peers;
  {
    auto map = rt->peers.lock();
    for (const auto& [id, peer] : *map) peers.push_back(peer);
  }
  forget_departed(checks, peers);
  const auto now = schedule.now();
  for (const Candidate& candidate : in_check_order(peers, checks)) {
    const model::Peer& peer = *candidate.peer;
    if (peer.deviceId == rt->identity.device_id) continue;
    unsigned failures = 0;
    if (const ReachabilityCheck* record = candidate.record) {
      if (record->state->running.load()) continue;
      failures = failures_so_far(*record, peer);
      const auto spacing = spacing_after(failures, schedule);
      if (!spacing || now - record->started < *spacing) continue;
    }
    auto slot = WorkerSlot::admit(*rt, max_outgoing_workers);
    if (!slot) return;
    auto state = std::make_shared<CheckState>();
    auto shared_slot = std::make_shared<WorkerSlot>(std::move(*slot));
    // The slot goes back with the task, as soon as it has run; the pooled
    // thread then waits for the next check holding none.
    const bool started = pool.post([rt, peer, state, shared_slot] {
      struct Done {
        std::atomic<bool>& flag;
        ~Done() {
          util::openssl::release_thread_state();
          flag.store(false);
        }
      } done{state->running};
      state->answered.store(check_peer(*rt, peer));
    });
    if (!started) continue;
    checks.insert_or_assign(peer.deviceId, ReachabilityCheck{.started = schedule.now(),
                                                             .state = std::move(state),
                                                             .failures_before = failures,
                                                             .last_seen = peer.lastSeen,
                                                             .host = peer.host,
                                                             .port = peer.port});
  }
}

}  // namespace network
