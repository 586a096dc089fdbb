// Module identity, registration: who enters the peers table, by the
// registration's rules (identity.hpp), and the endpoint a registered device
// keeps, and what keeps a place (PlaceKeeping). Whose transfers are under
// way the transfer feature tells, through the runtime
// (model::Runtime::transfer_holders), and it ends the offers of a device
// that gave way (model::Runtime::expire_offers_of). The locks are described
// at the top of identity.cpp.
#include "network/identity.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/interface_list.hpp"
#include "base/store.hpp"
#include "network/identity_detail.hpp"
#include "util/ipv4.hpp"

namespace identity {

using model::PublicIdentity;
using model::Runtime;
using util::failure;

// ---- what registration remembers ---------------------------------------------------------

bool SourceWindow::prune(std::vector<model::Clock::time_point>& entries, model::Clock::time_point now) const {
  std::erase_if(entries, [&](model::Clock::time_point at) { return now - at >= new_device_window; });
  return !entries.empty();
}

bool SourceWindow::admits(std::uint32_t source, model::Clock::time_point now) {
  const auto it = entered_.find(source);
  if (it == entered_.end()) return true;
  if (!prune(it->second, now)) {
    entered_.erase(it);
    return true;
  }
  return it->second.size() < max_new_devices_per_address;
}

void SourceWindow::forget_to_fit_one_more(model::Clock::time_point now) {
  for (auto it = entered_.begin(); it != entered_.end();) {
    it = prune(it->second, now) ? std::next(it) : entered_.erase(it);
  }
  if (entered_.size() < max_remembered_addresses) return;
  const auto least_lately = std::ranges::min_element(
      entered_, [](const auto& a, const auto& b) { return a.second.back() < b.second.back(); });
  entered_.erase(least_lately);
}

void SourceWindow::record(std::uint32_t source, model::Clock::time_point now) {
  if (!entered_.contains(source) && entered_.size() >= max_remembered_addresses) forget_to_fit_one_more(now);
  std::vector<model::Clock::time_point>& entries = entered_[source];
  (void)prune(entries, now);
  // Only an admitted device is recorded; the cap holds should a caller not ask.
  if (entries.size() >= max_new_devices_per_address) entries.erase(entries.begin());
  entries.push_back(now);
}

bool Newcomers::contains(const std::string& device_id, model::Clock::time_point now) const {
  const auto it = entered_.find(device_id);
  return it != entered_.end() && now - it->second < newcomer_grace;
}

void Newcomers::record(const std::string& device_id, model::Clock::time_point now) {
  std::erase_if(entered_, [&](const auto& entry) { return now - entry.second >= newcomer_grace; });
  entered_.emplace(device_id, now);
}

// ---- registration ---------------------------------------------------------------------

namespace {

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  std::uint64_t last_seen = 0;
};

// A trusted entry keeps a fresh endpoint unless the new address is better.
Endpoint choose_endpoint(const model::Peer* old, std::string_view host, std::uint32_t address, std::uint16_t port,
                         std::uint64_t now) {
  if (old != nullptr && old->trusted && !interface_list::prefer_endpoint(*old, address, now)) {
    return Endpoint{old->host, old->port, old->lastSeen};
  }
  return Endpoint{std::string(host), port, now};
}

// The peers of the transfers under way, as the transfer feature tells;
// none in a runtime without it. It takes transfers for a moment.
std::set<std::string> transfers_under_way(Runtime& rt) {
  return rt.transfer_holders ? rt.transfer_holders(rt) : std::set<std::string>{};
}

}  // namespace

// ---- what keeps a place -------------------------------------------------------------------

PlaceKeeping::PlaceKeeping(Runtime& rt) : own_id_(rt.identity.device_id), under_way_(transfers_under_way(rt)) {}

bool PlaceKeeping::keeps(util::sqlite::Db& db, const std::string& device_id) const {
  return same_device(own_id_, device_id) || under_way_.contains(device_id) ||
         store::kept_by_user(db, device_id).value_or(true);
}

Result<std::vector<std::string>> PlaceKeeping::unkept(util::sqlite::Db& db, std::int64_t wall) const {
  std::vector<std::string> out;
  for (store::UnkeptPeer& peer : TRY(store::unkept_peers(db, wall))) {
    if (!same_device(own_id_, peer.id) && !under_way_.contains(peer.id)) out.push_back(std::move(peer.id));
  }
  return out;
}

namespace {

// Where a new device goes (rule 4): a free place (nothing), or the place
// of the stored device that gives way; the table's limit error when none does.
Result<std::optional<std::string>> place_for_new_device(Runtime& rt, util::sqlite::Db& db,
                                                        const Registrations& registrations,
                                                        model::Clock::time_point now, std::int64_t wall) {
  if (TRY(store::count_peers(db)) < registrations.places) return std::nullopt;
  const std::vector<std::string> unkept = TRY(PlaceKeeping(rt).unkept(db, wall));
  if (unkept.empty() || registrations.newcomers.contains(unkept.front(), now)) return failure(peer_limit_error);
  return unkept.front();
}

// Stores a device that has no row yet, after the address's share and the
// table's places allow it; the entry of the device whose place it took
// leaves `peers` with its row.
Status enter_new_device(Runtime& rt, util::sqlite::Db& db, Registrations& entered,
                        std::map<std::string, model::Peer>& peers, const std::string& device_id,
                        const PublicIdentity& identity, const Endpoint& chosen, std::uint32_t source,
                        Pairing pairing) {
  const auto now = entered.steady_clock();
  const auto wall = static_cast<std::int64_t>(entered.wall_clock());
  const bool counted = pairing == Pairing::automatic;
  if (counted && !entered.sources.admits(source, now)) return failure(peer_limit_error);
  const auto place = TRY(place_for_new_device(rt, db, entered, now, wall));
  const store::RecordBound bound{
      .most_records = entered.records,
      .settled_age = std::chrono::duration_cast<std::chrono::seconds>(settled_age).count(),
      .now = wall,
  };
  if (!TRY(store::enter_peer(db, place, device_id, identity.displayName, chosen.host, chosen.port,
                             identity.certificate, bound))) {
    return failure(peer_limit_error);
  }
  if (place) {
    peers.erase(*place);
    if (rt.expire_offers_of) rt.expire_offers_of(rt, *place);
  }
  if (counted) entered.sources.record(source, now);
  entered.newcomers.record(device_id, now);
  return {};
}

}  // namespace

Result<std::string> register_authenticated(Runtime& rt, const PublicIdentity& identity, std::string_view host,
                                           std::uint16_t port, Pairing pairing) {
  TRY(validate_public(identity));
  std::string device_id;
  {
    auto db = rt.db.lock();
    // Held from the choice of the spelling to the new entry: a datagram or a
    // second registration naming the device in another spelling waits, and
    // then finds this one.
    auto peers = rt.peers.lock();
    auto registrations = rt.registrations.lock();
    if (!*registrations) *registrations = std::make_shared<Registrations>();
    Registrations& entered = **registrations;
    device_id = listed_spelling(*peers, identity.deviceId);
    const bool stored = TRY(check_stored_pin(*db, device_id, identity));

    const auto address = util::ipv4::parse(host);
    if (!address) return failure(bad_address_error);
    const auto it = peers->find(device_id);
    const model::Peer* old = it == peers->end() ? nullptr : &it->second;
    const Endpoint chosen = choose_endpoint(old, host, *address, port, entered.wall_clock());
    if (stored) {
      TRY(store::upsert_peer(*db, device_id, identity.displayName, chosen.host, chosen.port, identity.certificate));
    } else {
      TRY(enter_new_device(rt, *db, entered, *peers, device_id, identity, chosen, *address, pairing));
    }
    if (pairing == Pairing::asked_by_user) {
      TRY(store::mark_paired_by_user(*db, device_id, static_cast<std::int64_t>(entered.wall_clock())));
    }

    model::Peer entry{
        .deviceId = device_id,
        .displayName = identity.displayName,
        .presence = identity.presence,
        .host = chosen.host,
        .port = chosen.port,
        .trusted = true,
        .latencyMs = std::nullopt,
        .lastSeen = chosen.last_seen,
        .unread = 0,
    };
    if (old != nullptr) {
      // A latency measured on another endpoint says nothing about this one.
      if (old->host == chosen.host && old->port == chosen.port) entry.latencyMs = old->latencyMs;
      entry.unread = old->unread;
    }
    (*peers)[device_id] = std::move(entry);
  }
  rt.changed();
  return device_id;
}

}  // namespace identity
