// Module discovery, the peer map's give-way: which datagram enters a new
// untrusted device and whose entry makes room for it, by the rules 3 to 6 in
// discovery.hpp, to which the rule comments here refer. What keeps a place
// is registration's one rule (identity::PlaceKeeping), which asks the
// transfer feature through its hook as registration does.
//
// Threads and locks: the receive loop's thread. enter_sender takes peers
// alone while no room is needed; else db, then peers inside it (the order
// of model.hpp), and the keep rule takes transfers inside those for a
// moment. The heard order is the loop's own.
#include "network/discovery_parts.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "network/identity.hpp"
#include "util/ipv4.hpp"

namespace discovery {

using model::Peer;

void HeardOrder::note_heard(const std::string& device_id) {
  forget(device_id);
  order_.push_back(device_id);
  where_.emplace(device_id, std::prev(order_.end()));
}

void HeardOrder::forget(const std::string& device_id) {
  const auto it = where_.find(device_id);
  if (it == where_.end()) return;
  order_.erase(it->second);
  where_.erase(it);
}

namespace {

bool is_untrusted(const std::map<std::string, Peer>& peers, const std::string& device_id) {
  const auto it = peers.find(device_id);
  return it != peers.end() && !it->second.trusted;
}

std::size_t untrusted_count(const std::map<std::string, Peer>& peers) {
  return static_cast<std::size_t>(std::ranges::count_if(peers, [](const auto& entry) { return !entry.second.trusted; }));
}

// Rules 3 and 4: stored devices are not counted.
bool needs_room(const std::map<std::string, Peer>& peers, const std::string& device_id) {
  return !peers.contains(device_id) && untrusted_count(peers) >= max_untrusted_peers;
}

}  // namespace

std::optional<std::string> device_to_give_way(const std::map<std::string, Peer>& peers, HeardOrder& heard,
                                              const std::function<bool(const std::string&)>& kept) {
  // Rule 5: first the devices not heard since the loop started, then the
  // heard ones from the least lately heard. A device that rule 6 keeps moves
  // to the end of the order, past where the walk stops.
  const std::size_t heard_before = heard.order().size();
  std::vector<std::string> unheard;
  for (const auto& [id, peer] : peers) {
    if (!peer.trusted && !heard.contains(id)) unheard.push_back(id);
  }
  for (const std::string& id : unheard) {
    if (!kept(id)) return id;
    heard.note_heard(id);
  }
  auto next = heard.order().begin();
  for (std::size_t left = heard_before; left > 0; --left) {
    const std::string id = *next++;
    if (!is_untrusted(peers, id)) {
      // Stored since, or gone: nothing to remember it by any more.
      heard.forget(id);
    } else if (!kept(id)) {
      return id;
    } else {
      heard.note_heard(id);
    }
  }
  return std::nullopt;
}

void update_peer(std::map<std::string, Peer>& peers, const Packet& packet, std::uint32_t source,
                 std::uint64_t now) {
  const std::string host = util::ipv4::format(source);
  auto it = peers.find(packet.deviceId);
  if (it == peers.end()) {
    if (untrusted_count(peers) >= max_untrusted_peers) return;
    it = peers
             .emplace(packet.deviceId, Peer{
                                           .deviceId = packet.deviceId,
                                           .displayName = packet.displayName,
                                           .presence = packet.presence,
                                           .host = host,
                                           .port = packet.port,
                                           .trusted = false,
                                           .latencyMs = std::nullopt,
                                           .lastSeen = 0,
                                           .unread = 0,
                                       })
             .first;
  }
  Peer& peer = it->second;
  if (peer.trusted) {
    // Unauthenticated datagrams never move a pinned device; only a
    // verification over its authenticated connection does.
    if (peer.host == host && peer.port == packet.port) peer.lastSeen = now;
    return;
  }
  peer.displayName = packet.displayName;
  peer.presence = packet.presence;
  if (!interface_list::prefer_endpoint(peer, source, now)) return;
  // A latency measured at another endpoint says nothing about this one.
  if (peer.host != host || peer.port != packet.port) peer.latencyMs.reset();
  peer.host = host;
  peer.port = packet.port;
  peer.lastSeen = now;
}

void enter_sender(model::Runtime& rt, Packet& packet, std::uint32_t source, std::uint64_t now, HeardOrder& heard) {
  {
    auto peers = rt.peers.lock();
    // A listed device in another spelling is that device: the datagram must
    // neither enter it twice nor escape the rules of its trusted entry.
    packet.deviceId = identity::listed_spelling(*peers, packet.deviceId);
    if (!needs_room(*peers, packet.deviceId)) {
      update_peer(*peers, packet, source, now);
      if (is_untrusted(*peers, packet.deviceId)) heard.note_heard(packet.deviceId);
      return;
    }
  }
  auto db = rt.db.lock();
  auto peers = rt.peers.lock();
  packet.deviceId = identity::listed_spelling(*peers, packet.deviceId);
  if (needs_room(*peers, packet.deviceId)) {
    // Rule 6.
    const identity::PlaceKeeping keeping(rt);
    const auto leaving =
        device_to_give_way(*peers, heard, [&](const std::string& id) { return keeping.keeps(*db, id); });
    if (leaving) {
      peers->erase(*leaving);
      heard.forget(*leaving);
    }
  }
  update_peer(*peers, packet, source, now);
  if (is_untrusted(*peers, packet.deviceId)) heard.note_heard(packet.deviceId);
}

}  // namespace discovery
