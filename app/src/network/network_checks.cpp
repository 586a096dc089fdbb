// The peer service's reachability checks: one "ping" per peer at a time, on
// the supervisor's pool of reused threads, spaced after failures as each
// peer's record says.
#include "network/network.hpp"

#include <random>
#include <string_view>
#include <tuple>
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
  std::erase_if(checks.by_device, [&](const auto& entry) {
    return !entry.second.state->running.load() && !known.contains(entry.first);
  });
}

// A peer, the record of its last check, if any, and its address's standing
// when it is not trusted.
struct Candidate {
  const model::Peer* peer;
  const ReachabilityCheck* record;
  const AddressStanding* standing;
};

// Unverified lanes' rule 3: the outcomes of the ended checks of untrusted
// devices go into their addresses' standings, each once.
void tally(Checks& checks) {
  for (auto& [id, record] : checks.by_device) {
    if (!record.unverified || record.tallied || record.state->running.load()) continue;
    record.tallied = true;
    const auto it = checks.addresses.find(record.host);
    if (it == checks.addresses.end()) continue;
    if (record.state->answered.load()) {
      it->second.slow_failures = 0;
    } else if (record.state->slow.load()) {
      ++it->second.slow_failures;
    }
  }
}

std::uint64_t draw() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine();
}

// Rules 4 and 5: the addresses of untrusted devices met for the first time
// are met now; past the bound, the standings of addresses that host no
// listed device go, the fewest failures and then the earliest met first.
void meet_addresses(Checks& checks, const std::vector<model::Peer>& peers, model::Clock::time_point now) {
  std::unordered_set<std::string_view> hosting;
  for (const model::Peer& peer : peers) {
    hosting.insert(peer.host);
    if (!peer.trusted && !checks.addresses.contains(peer.host)) {
      checks.addresses.emplace(peer.host, AddressStanding{.slow_failures = 0, .met = now, .draw = draw()});
    }
  }
  if (checks.addresses.size() <= max_address_standings) return;
  std::vector<std::map<std::string, AddressStanding>::iterator> idle;
  for (auto it = checks.addresses.begin(); it != checks.addresses.end(); ++it) {
    if (!hosting.contains(it->first)) idle.push_back(it);
  }
  std::ranges::sort(idle, {}, [](const auto& it) { return std::pair(it->second.slow_failures, it->second.met); });
  for (const auto& it : idle) {
    if (checks.addresses.size() <= max_address_standings) break;
    checks.addresses.erase(it);
  }
}

// The candidates in check order: stored peers never checked first, in the
// order given, then from the oldest check to the newest. `newest_met` orders
// untrusted devices by their addresses' standings with the latest met first
// instead of the earliest (rules 3 and 4); within one address they go as
// stored peers do.
std::vector<Candidate> in_check_order(const std::vector<model::Peer>& peers, const Checks& checks, bool trusted,
                                      bool newest_met = false) {
  std::vector<Candidate> order;
  for (const model::Peer& peer : peers) {
    if (peer.trusted != trusted) continue;
    const auto it = checks.by_device.find(peer.deviceId);
    const auto standing = checks.addresses.find(peer.host);
    order.push_back({&peer, it == checks.by_device.end() ? nullptr : &it->second,
                     trusted || standing == checks.addresses.end() ? nullptr : &standing->second});
  }
  const auto rank = [newest_met](const Candidate& c) {
    const AddressStanding none{};
    const AddressStanding& s = c.standing ? *c.standing : none;
    const auto met = newest_met ? model::Clock::time_point::max() - s.met.time_since_epoch() : s.met;
    return std::tuple(s.slow_failures, met, s.draw, c.record != nullptr,
                      c.record ? c.record->started : model::Clock::time_point{});
  };
  std::stable_sort(order.begin(), order.end(), [&](const Candidate& a, const Candidate& b) { return rank(a) < rank(b); });
  return order;
}

// The unverified lanes in use and the addresses they are held for (rules 1
// and 2).
struct Lanes {
  std::size_t used = 0;
  std::unordered_set<std::string> hosts;

  explicit Lanes(const Checks& checks) {
    for (const auto& [id, record] : checks.by_device) {
      if (!record.unverified || !record.state->running.load()) continue;
      ++used;
      hosts.insert(record.host);
    }
  }
  [[nodiscard]] bool open_for(const std::string& host) const { return used < unverified_lanes && !hosts.contains(host); }
  void take(const std::string& host) {
    ++used;
    hosts.insert(host);
  }
};

}  // namespace

namespace {

enum class Outcome { started, passed_over, no_slot };

// Starts the check of `candidate` if it is due: on `pool`'s threads, with an
// outgoing worker slot that it gives back when it ends.
Outcome start_check(const RuntimeRef& rt, Checks& checks, util::ThreadPool& pool, const CheckSchedule& schedule,
                    const Candidate& candidate, model::Clock::time_point now) {
  const model::Peer& peer = *candidate.peer;
  if (peer.deviceId == rt->identity.device_id) return Outcome::passed_over;
  unsigned failures = 0;
  if (const ReachabilityCheck* record = candidate.record) {
    if (record->state->running.load()) return Outcome::passed_over;
    failures = failures_so_far(*record, peer);
    const auto spacing = spacing_after(failures, schedule);
    if (!spacing || now - record->started < *spacing) return Outcome::passed_over;
  }
  auto slot = WorkerSlot::admit(*rt, max_outgoing_workers);
  if (!slot) return Outcome::no_slot;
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
    const auto began = model::Clock::now();
    const bool answered = check_peer(*rt, peer);
    state->answered.store(answered);
    state->slow.store(!answered && model::Clock::now() - began >= slow_failure);
  });
  if (!started) return Outcome::passed_over;
  checks.by_device.insert_or_assign(peer.deviceId, ReachabilityCheck{.started = schedule.now(),
                                                           .state = std::move(state),
                                                           .failures_before = failures,
                                                           .last_seen = peer.lastSeen,
                                                           .host = peer.host,
                                                           .port = peer.port,
                                                           .unverified = !peer.trusted});
  return Outcome::started;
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
  // Before the records of departed devices go: a flood's devices leave the
  // map soon after their checks, and their addresses keep what those cost.
  tally(checks);
  forget_departed(checks, peers);
  const auto now = schedule.now();
  meet_addresses(checks, peers, now);
  for (const Candidate& candidate : in_check_order(peers, checks, true)) {
    if (start_check(rt, checks, pool, schedule, candidate, now) == Outcome::no_slot) return;
  }
  // Rule 4's two orders take turns at the free lanes.
  const std::vector<Candidate> orders[2] = {in_check_order(peers, checks, false),
                                            in_check_order(peers, checks, false, true)};
  std::size_t next[2] = {0, 0};
  Lanes lanes(checks);
  while (lanes.used < unverified_lanes) {
    bool started = false;
    for (int attempt = 0; attempt < 2 && !started; ++attempt) {
      const int turn = checks.newest_met_next ? 1 : 0;
      for (std::size_t& i = next[turn]; i < orders[turn].size() && !started; ++i) {
        const Candidate& candidate = orders[turn][i];
        if (!lanes.open_for(candidate.peer->host)) continue;
        const Outcome outcome = start_check(rt, checks, pool, schedule, candidate, now);
        if (outcome == Outcome::no_slot) return;
        if (outcome == Outcome::started) {
          lanes.take(candidate.peer->host);
          started = true;
        }
      }
      // The order whose turn it was has nothing to start: the other one's turn.
      checks.newest_met_next = !checks.newest_met_next;
    }
    if (!started) return;
  }
}

}  // namespace network
