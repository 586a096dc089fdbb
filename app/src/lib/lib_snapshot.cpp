// Module lib, the snapshot: the body of "snapshot", the whole state the page
// shows in one answer (identity, settings, whether the service runs, the
// peers with their unread counts, the transfers, the interfaces and the
// discovery error, and whether the data folder is too full to take what
// peers send), keys sorted at every depth.
//
// Threads: the caller's. Locks: none while the free space is read; `peers`
// alone while the peers are copied; then `db` held while the unread counts
// are read, across the transfers' listing (transfer takes `transfers` inside
// it) and the copy of the settings (db before transfers before settings, the
// runtime's order).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "network/discovery.hpp"
#include "network/identity.hpp"
#include "lib/lib_parts.hpp"
#include "base/settings.hpp"
#include "base/store.hpp"
#include "features/chat/chat.hpp"
#include "features/transfer/transfer.hpp"
#include "util/system.hpp"

namespace lib {

using model::Result;
using util::json::Sorted;

namespace {

bool name_before(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// The own device first, the others by display name, bytewise.
void order_peers(std::vector<model::Peer>& peers, const std::string& own_id) {
  std::stable_sort(peers.begin(), peers.end(), [&](const model::Peer& a, const model::Peer& b) {
    const bool a_own = a.deviceId == own_id;
    const bool b_own = b.deviceId == own_id;
    if (a_own != b_own) return a_own;
    return name_before(a.displayName, b.displayName);
  });
}

Result<std::uint64_t> unread_count(store::UnreadCounter& counter, std::string_view peer_id) {
  const std::int64_t count = TRY(counter.count(peer_id));
  if (count < 0) return std::unexpected("out of range integral type conversion attempted: " + std::to_string(count));
  return static_cast<std::uint64_t>(count);
}

// Below the floor no peer's message is stored, and the senders see no more
// than "unconfirmed": the receiving user learns it here, from a reading of
// each call, so the notice comes and goes with the space whether or not a
// peer writes. A reading that fails tells nothing, as it holds nothing back.
Sorted low_space(const model::Runtime& rt) {
  const auto free = util::system::free_space(rt.data_dir);
  const std::uint64_t floor = chat::space_floor();
  if (!free || *free >= floor) return nullptr;
  Sorted out = Sorted::object();
  out["floor"] = std::to_string(floor);
  out["folder"] = rt.data_dir;
  out["free"] = std::to_string(*free);
  return out;
}

}  // namespace

Result<Sorted> snapshot(model::Runtime& rt) {
  Sorted low = low_space(rt);
  const auto interfaces = TRY(network::interface_status(rt));
  const std::optional<std::string> discovery_error = network::discovery_error(rt);
  const std::string& own_id = rt.identity.device_id;
  std::vector<model::Peer> peers;
  {
    auto map = rt.peers.lock();
    peers.reserve(map->size() + 1);
    for (const auto& [id, peer] : *map) {
      if (peer.deviceId != own_id) peers.push_back(peer);
    }
  }
  peers.push_back(interface_list::self_peer(rt));

  auto db = rt.db.lock();
  auto count_unread = TRY(store::UnreadCounter::prepare(*db));
  for (model::Peer& peer : peers) peer.unread = TRY(unread_count(count_unread, peer.deviceId));
  order_peers(peers, own_id);

  Sorted transfer_list = Sorted::array();
  for (const model::Transfer& transfer : transfer::listing(rt)) transfer_list.push_back(model::to_value(transfer));

  Sorted out = Sorted::object();
  out["identity"] = model::to_value(identity::public_identity(rt));
  out["settings"] = settings::to_value(*rt.settings.lock());
  out["running"] = rt.running.load();
  Sorted peer_list = Sorted::array();
  for (const model::Peer& peer : peers) peer_list.push_back(model::to_value(peer));
  out["peers"] = std::move(peer_list);
  out["transfers"] = std::move(transfer_list);
  out["now"] = model::now();
  Sorted interface_list = Sorted::array();
  for (const network::InterfaceStatus& status : interfaces) interface_list.push_back(network::to_value(status));
  out["interfaces"] = std::move(interface_list);
  out["discoveryError"] = discovery_error ? Sorted(*discovery_error) : Sorted(nullptr);
  out["lowSpace"] = std::move(low);
  return out;
}

}  // namespace lib
