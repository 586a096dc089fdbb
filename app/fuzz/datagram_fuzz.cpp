// The discovery datagram reader on arbitrary bytes, as any host on the local
// network may send them. Nothing may crash; an accepted datagram must satisfy
// every rule the receive loop relies on; and every packet that reads must
// write a text that reads back to the same packet.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "network/discovery.hpp"
#include "network/identity.hpp"
#include "util/uuid.hpp"

namespace {

constexpr std::string_view own_id = "0f8e2d4c-1b3a-4c5d-9e6f-7a8b9c0d1e2f";

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = discovery::read_packet(text);
  if (read) {
    const auto back = discovery::read_packet(discovery::to_text(*read));
    require(back && *back == *read);
  }
  const auto accepted = discovery::accept_datagram(text, own_id);
  if (!accepted) return 0;
  require(read && *read == *accepted);
  require(size <= discovery::max_datagram_bytes);
  require(accepted->app == discovery::app_name && accepted->version == discovery::packet_version);
  require(accepted->kind == discovery::kind_discover || accepted->kind == discovery::kind_announce);
  require(accepted->port != 0 && accepted->displayName.size() <= model::max_display_name_bytes);
  const auto id = util::uuid::parse(accepted->deviceId);
  require(id && id != util::uuid::parse(own_id));
  return 0;
}
