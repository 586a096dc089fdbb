#pragma once
// Module interface_list: the host's usable IPv4 interface addresses, which of
// them (and which address of a peer) is best for reaching devices on the
// local network, and the own device as a peer.
//
// The list is enumerated afresh on every call and never cached; the list of
// interfaces that have a live listener is the runtime's `interfaces` field,
// published by the peer service. Nothing here opens a socket or holds state
// of its own, so identity (registration) and discovery (the receive loop and
// its verifications) both take their endpoint rule from here.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/interface.hpp"
#include "base/model.hpp"

namespace interface_list {

using interface::Interface;
using model::Result;

// Class of an IPv4 address (host order) for reaching a device on the local
// network; lower is better: 0 private (10/8, 172.16/12, 192.168/16), 1 any
// other, 2 link-local (169.254/16), 3 loopback (127/8), 4 exactly 0.0.0.0,
// exactly 255.255.255.255, or multicast (224/4).
std::uint8_t address_rank(std::uint32_t address);

// One interface address as the system's enumerator reports it. Addresses are
// host order; `address` is empty for an entry that is not IPv4.
struct EnumeratedAddress {
  std::string name;
  unsigned flags = 0;  // IFF_* of the interface
  std::optional<std::uint32_t> address;
  std::optional<std::uint32_t> netmask;
  // The enumerator's broadcast field: the broadcast address when IFF_BROADCAST
  // is set, but the remote address on a point-to-point link.
  std::optional<std::uint32_t> broadcast_field;
};

// The usable entries of an enumeration: IPv4 other than 0.0.0.0 and
// multicast, whatever the interface's flags or state (loopback, link-local
// and down interfaces stay). Sorted by name, then address text, both bytewise,
// with a repeated name and address kept once (the first).
std::vector<Interface> usable_interfaces(const std::vector<EnumeratedAddress>& entries);

// The system's usable interface addresses as usable_interfaces lists them, or
// the enumeration's error text.
Result<std::vector<Interface>> interfaces();

// The best entry of `list` (rank, then name bytewise, then address as a
// number; the first of equal entries), or null when no entry's address is
// strict dotted-decimal IPv4. Points into `list`.
const Interface* preferred_interface(const std::vector<Interface>& list);

// Whether a peer's endpoint should move to (or already is) the newly seen
// `address` (host order), given the current Unix time. Reads only the peer's
// `host` and `lastSeen`. A fresh endpoint (seen less than 90 s ago) yields
// only to a strictly better class of address.
bool prefer_endpoint(const model::Peer& peer, std::uint32_t address, std::uint64_t now);

// The host shown for this device: the preferred live interface, else the
// preferred of all that `enumerate` lists (an error counts as none), else the
// settings' address when set, else "127.0.0.1". `enumerate` is called only
// when the live list gives nothing.
std::string self_host(const std::vector<Interface>& live,
                      const std::function<Result<std::vector<Interface>>()>& enumerate,
                      const std::string& settings_address);

// This device as a trusted peer, seen now. Takes the settings lock and then
// the interfaces lock, one after the other, never both; enumerates with no
// lock held.
model::Peer self_peer(model::Runtime& runtime);

}  // namespace interface_list
