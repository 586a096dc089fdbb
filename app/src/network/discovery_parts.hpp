#pragma once
// What the files of module discovery share among themselves (discovery.cpp,
// discovery_peers.cpp); nothing outside the module includes it.
#include <cstdint>

#include "base/model.hpp"
#include "network/discovery.hpp"

namespace discovery {

// Enters or refreshes the datagram's device (its id taken in the spelling
// it is listed under), making room by rules 5 and 6 when the untrusted
// devices fill their bound; the db lock that the keep rule needs comes
// first, and only then.
void enter_sender(model::Runtime& rt, Packet& packet, std::uint32_t source, std::uint64_t now, HeardOrder& heard);

}  // namespace discovery
