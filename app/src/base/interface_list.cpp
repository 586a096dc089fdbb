/*
 * Turns the system's address enumeration into a sorted list without repeats, and ranks addresses
 * to choose the one this device offers and the one a peer keeps. interfaces() converts getifaddrs
 * entries to host order and passes them to usable_interfaces(), which formats them as text;
 * preferred_interface() parses that text again to rank it. Both choices rest on address_rank(), so
 * a change to its classes shifts both.
 */
#include "base/interface_list.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <tuple>

#include "util/ipv4.hpp"

namespace interface_list {

namespace {

constexpr std::uint32_t prefix(unsigned a, unsigned b = 0) { return a << 24 | b << 16; }

constexpr bool in_network(std::uint32_t address, std::uint32_t network, unsigned bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (address & mask) == network;
}

constexpr bool is_multicast(std::uint32_t address) { return in_network(address, prefix(224), 4); }

constexpr std::uint32_t any_address = 0;
constexpr std::uint32_t limited_broadcast = 0xFFFFFFFF;

// Without a reported netmask the subnet is taken to be the address alone:
// code that admits connections from "the interface's subnet" must never see a
// wider one than the system reported.
constexpr std::uint32_t host_netmask = 0xFFFFFFFF;

// Peers seen within this many seconds keep their endpoint against an address
// of the same or a worse class.
constexpr std::uint64_t fresh_endpoint_seconds = 89;

constexpr std::string_view loopback_host = "127.0.0.1";

}  // namespace

std::uint8_t address_rank(std::uint32_t address) {
  if (in_network(address, prefix(10), 8) || in_network(address, prefix(172, 16), 12) ||
      in_network(address, prefix(192, 168), 16)) {
    return 0;
  }
  if (in_network(address, prefix(169, 254), 16)) return 2;
  if (in_network(address, prefix(127), 8)) return 3;
  if (address == any_address || address == limited_broadcast || is_multicast(address)) return 4;
  return 1;
}

std::vector<Interface> usable_interfaces(const std::vector<EnumeratedAddress>& entries) {
  std::vector<Interface> list;
  for (const EnumeratedAddress& e : entries) {
    if (!e.address || *e.address == any_address || is_multicast(*e.address)) continue;
    // On a point-to-point link the broadcast field names the far end, not a
    // broadcast address; discovery datagrams must not be aimed at it.
    const bool has_broadcast = (e.flags & IFF_BROADCAST) != 0 && e.broadcast_field;
    list.push_back(Interface{
        .name = e.name,
        .address = util::ipv4::format(*e.address),
        .broadcast = util::ipv4::format(has_broadcast ? *e.broadcast_field : *e.address),
        .netmask = util::ipv4::format(e.netmask.value_or(host_netmask)),
    });
  }
  // std::string compares as unsigned bytes, a proper prefix first.
  std::ranges::stable_sort(list, {}, [](const Interface& i) { return std::tie(i.name, i.address); });
  // Only neighbours are compared, so this needs the sort by the same two fields above. Because
  // that sort is stable, the entry enumerated first survives with its own netmask and broadcast.
  const auto repeated = std::ranges::unique(list, [](const Interface& a, const Interface& b) {
    return a.name == b.name && a.address == b.address;
  });
  list.erase(repeated.begin(), repeated.end());
  return list;
}

namespace {

std::optional<std::uint32_t> ipv4_of(const sockaddr* sa) {
  // getifaddrs leaves the address null for some interfaces, and the family must be known before
  // the cast below.
  if (sa == nullptr || sa->sa_family != AF_INET) return std::nullopt;
  return ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
}

struct FreeIfaddrs {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

}  // namespace

Result<std::vector<Interface>> interfaces() {
  ifaddrs* raw = nullptr;
  // errno is read at once, before another call can overwrite it.
  if (getifaddrs(&raw) != 0) return std::unexpected(model::err(errno));
  const std::unique_ptr<ifaddrs, FreeIfaddrs> owned(raw);
  std::vector<EnumeratedAddress> entries;
  for (const ifaddrs* i = raw; i != nullptr; i = i->ifa_next) {
    const auto address = ipv4_of(i->ifa_addr);
    if (!address) continue;
    entries.push_back(EnumeratedAddress{
        .name = i->ifa_name ? i->ifa_name : "",
        .flags = i->ifa_flags,
        .address = address,
        .netmask = ipv4_of(i->ifa_netmask),
        .broadcast_field = ipv4_of(i->ifa_broadaddr),
    });
  }
  return usable_interfaces(entries);
}

const Interface* preferred_interface(const std::vector<Interface>& list) {
  const Interface* best = nullptr;
  std::tuple<std::uint8_t, std::string_view, std::uint32_t> best_key;
  for (const Interface& entry : list) {
    const auto address = util::ipv4::parse(entry.address);
    if (!address) continue;
    const auto key = std::tuple(address_rank(*address), std::string_view(entry.name), *address);
    // Strictly smaller only: of equal keys the earlier entry stays.
    if (best == nullptr || key < best_key) {
      best = &entry;
      best_key = key;
    }
  }
  return best;
}

bool prefer_endpoint(const model::Peer& peer, std::uint32_t address, std::uint64_t now) {
  const auto host = util::ipv4::parse(peer.host);
  if (!host || *host == address || peer.lastSeen == 0) return true;
  // A lastSeen ahead of the clock counts as age 0; the plain unsigned subtraction would wrap to a
  // huge age and give up a fresh endpoint.
  const std::uint64_t age = now > peer.lastSeen ? now - peer.lastSeen : 0;
  if (age > fresh_endpoint_seconds) return true;
  return address_rank(address) < address_rank(*host);
}

std::string self_host(const std::vector<Interface>& live,
                      const std::function<Result<std::vector<Interface>>()>& enumerate,
                      const std::string& settings_address) {
  if (const Interface* best = preferred_interface(live)) return best->address;
  if (const auto all = enumerate()) {
    // The pointer leads into the enumerated list, so the address is copied out before that list
    // goes away.
    if (const Interface* best = preferred_interface(*all)) return best->address;
  }
  if (!settings_address.empty()) return settings_address;
  return std::string(loopback_host);
}

model::Peer self_peer(model::Runtime& runtime) {
  // Both values are copied through a temporary guard that ends with its statement, so the
  // enumeration below runs unlocked.
  const model::Settings settings = *runtime.settings.lock();
  const std::vector<Interface> live = *runtime.interfaces.lock();
  return model::Peer{
      .deviceId = runtime.identity.device_id,
      .displayName = settings.displayName,
      .presence = settings.presence,
      .host = self_host(live, interfaces, settings.address),
      .port = settings.port,
      .trusted = true,
      .latencyMs = std::nullopt,
      .lastSeen = model::now(),
      .unread = 0,
  };
}

}  // namespace interface_list
