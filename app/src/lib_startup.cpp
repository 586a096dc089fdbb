// Module lib, the start-up's request table: every feature's requests given
// to the request server before the service starts.
//
// Threads: the start-up's, before any of the service's exists.
#include <utility>

#include "chat.hpp"
#include "lib_parts.hpp"
#include "speed.hpp"
#include "transfer.hpp"

namespace lib {

void register_requests(model::Runtime& rt) {
  network::RequestTable table;
  chat::register_requests(table);
  transfer::register_requests(table);
  speed::register_requests(table);
  network::install(rt, std::move(table));
}

}  // namespace lib
