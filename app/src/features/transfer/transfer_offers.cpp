// Module transfer, the transfer table's admission rules: which entries give
// way, what counts against a peer's offer, the room that peers' offers not
// taken up may hold and the room of the whole table. The rules are numbered
// in transfer_detail.hpp, and the rule comments here refer to them.
//
// Threads and locks: the thread of whoever makes the entry (`offer`'s
// command thread, the handler thread of the peer's "offer"), always under
// the transfers lock that the caller holds across the insert.
#include "features/transfer/transfer_parts.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace transfer {

namespace {

using Entries = std::map<std::string, Pending>;

void oldest_first(std::vector<Entries::iterator>& entries) {
  std::sort(entries.begin(), entries.end(), [](auto a, auto b) { return a->second.sequence < b->second.sequence; });
}

// The entries that give way, the oldest first (rule 1).
std::vector<Entries::iterator> giving_way(Entries& map) {
  std::vector<Entries::iterator> found;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (gives_way(it->second)) found.push_back(it);
  }
  oldest_first(found);
  return found;
}

void drop(Entries& map, Entries::iterator it) {
  it->second.cancel->store(true);
  map.erase(it);
}

bool is_open_offer(const Pending& p) { return !p.transfer.outgoing && model::is_open_transfer(p.transfer.status); }

// What one source address holds of the open incoming offers, and which of
// them may give way by rule 4: those not yet accepted, the oldest first.
struct Share {
  std::size_t entries = 0;
  std::size_t files = 0;
  std::vector<Entries::iterator> yielding;
  std::size_t yielded = 0;  // how many of `yielding` gave way already

  bool may_yield() const { return yielded < yielding.size(); }
  std::uint64_t oldest() const { return yielding[yielded]->second.sequence; }
};

}  // namespace

bool gives_way(const Pending& p) {
  const std::string& status = p.transfer.status;
  const bool ended = status == model::transfer_canceled || status == model::transfer_rejected ||
                     status == model::transfer_expired;
  return ended && !sent_or_accepted(p);
}

bool is_open_against(const Pending& p, const std::string& peer_id, const std::string& source_address) {
  if (!model::is_open_transfer(p.transfer.status)) return false;
  return p.transfer.peerId == peer_id || (!p.transfer.outgoing && p.source_address == source_address);
}

bool admit_offer(Entries& map, const std::string& source_address, std::size_t files) {
  std::map<std::string, Share> shares;
  std::size_t open_entries = 0;
  std::size_t open_files = 0;
  for (auto it = map.begin(); it != map.end(); ++it) {
    const Pending& entry = it->second;
    if (!is_open_offer(entry)) continue;
    const std::size_t count = entry.transfer.files.size();
    Share& share = shares[entry.source_address];
    ++share.entries;
    share.files += count;
    if (entry.transfer.status == model::transfer_offered) share.yielding.push_back(it);
    ++open_entries;
    open_files += count;
  }
  for (auto& [address, share] : shares) oldest_first(share.yielding);
  const auto own = shares.find(source_address);
  // Rule 4, decided before anything changes: a refused offer costs no one an entry.
  std::vector<Entries::iterator> expiring;
  for (;;) {
    const bool by_entries = open_entries >= max_offer_entries;
    if (!by_entries && open_files + files <= max_offer_files) break;
    const auto held = [&](const Share& s) { return by_entries ? s.entries : s.files; };
    const std::size_t newcomer = (own == shares.end() ? 0 : held(own->second)) + (by_entries ? 1 : files);
    // The newcomer's own address never holds more than it would itself.
    Share* most = nullptr;
    for (auto& [address, share] : shares) {
      if (!share.may_yield()) continue;
      if (!most || held(share) > held(*most) || (held(share) == held(*most) && share.oldest() < most->oldest())) {
        most = &share;
      }
    }
    if (!most || held(*most) <= newcomer) return false;
    const auto it = most->yielding[most->yielded++];
    const std::size_t count = it->second.transfer.files.size();
    --most->entries;
    most->files -= count;
    --open_entries;
    open_files -= count;
    expiring.push_back(it);
  }
  // Rule 3. Taken before the expiries, so that what expires for the new
  // offer stays listed.
  const auto giving = giving_way(map);
  for (const auto& it : expiring) expire(it->second);
  std::size_t held_entries = open_entries + giving.size();
  std::size_t held_files = open_files;
  for (const auto& it : giving) held_files += it->second.transfer.files.size();
  for (const auto& it : giving) {
    if (held_entries < max_offer_entries && held_files + files <= max_offer_files) break;
    --held_entries;
    held_files -= it->second.transfer.files.size();
    drop(map, it);
  }
  return true;
}

bool admit_entry(Entries& map) {
  if (map.size() < max_entries) return true;
  const auto giving = giving_way(map);
  if (giving.empty()) return false;
  drop(map, giving.front());
  return true;
}

}  // namespace transfer
