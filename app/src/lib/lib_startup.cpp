// Module lib, the start-up: the one place where a copy of the messenger is
// put together (the store opened, what its caller sets, every feature's
// requests given to the request server, and to registration the transfer
// feature's word on whose entries are in memory) and its peer service
// started. The program's shell, the headless host and the test fixtures all
// start a copy through here, each adding its own steps between the two
// halves.
//
// Threads: the start-up's, before any of the service's exists;
// network::start starts the service's own.
#include <memory>
#include <string>
#include <utility>

#include "features/chat/chat.hpp"
#include "lib/lib_parts.hpp"
#include "network/network.hpp"
#include "features/speed/speed.hpp"
#include "storage/storage.hpp"
#include "features/transfer/transfer.hpp"

namespace lib {

void register_requests(model::Runtime& rt) {
  network::RequestTable table;
  chat::register_requests(table);
  transfer::register_requests(table);
  speed::register_requests(table);
  network::install(rt, std::move(table));
  transfer::register_holders(rt);
}

namespace {

model::RuntimeRef completed(std::unique_ptr<model::Runtime> opened,
                            const std::function<void(model::Runtime&)>& prepare) {
  model::RuntimeRef rt(std::move(opened));
  if (prepare) prepare(*rt);
  register_requests(*rt);
  return rt;
}

}  // namespace

model::Result<model::RuntimeRef> open_runtime(const std::string& config_dir, const std::string& data_dir,
                                              const std::function<void(model::Runtime&)>& prepare) {
  return completed(TRY(storage::open(config_dir, data_dir)), prepare);
}

model::Result<model::RuntimeRef> open_runtime(util::UniqueFd lock, const std::string& config_dir,
                                              const std::string& data_dir,
                                              const std::function<void(model::Runtime&)>& prepare) {
  return completed(TRY(storage::open(config_dir, data_dir, std::move(lock))), prepare);
}

void start_peer_service(const model::RuntimeRef& rt, std::FILE* errors) {
  if (auto started = network::start(rt); !started) {
    const std::string line = std::string(start_failure_prefix) + started.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), errors);
    std::fflush(errors);
  }
}

void stop_peer_service(model::Runtime& rt) { network::stop(rt); }

}  // namespace lib
