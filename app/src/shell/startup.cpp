/*
 * Builds the runtime in a fixed order and stops its service at exit. A failing step returns at
 * once, so the router gets a runtime only after the lock is held and the store is open.
 */
#include "shell/startup.hpp"

#include <string>
#include <utility>

#include "lib/lib.hpp"
#include "storage/storage.hpp"

namespace shell {

Started setup(const ProductConfig& config, const Environment& env, const std::shared_ptr<Application>& app,
              Router& router, std::FILE* errors) {
  const std::string config_dir = TRY(config_folder(config.bundle_id, env));
  const std::string data_dir = TRY(data_folder(config.bundle_id, env));
  // storage::open would make them with the default mode; one holds the
  // private key, the other the chat history.
  TRY(create_private_folder(config_dir));
  TRY(create_private_folder(data_dir));

  auto lock = TRY(storage::lock_instance(data_dir));
  // An error while locking has already returned above; an empty result means another copy holds
  // the lock.
  if (!lock) return std::unexpected(StartFailure(std::string(storage::already_running_error), true));
  const model::RuntimeRef rt = TRY(lib::open_runtime(
      std::move(*lock), config_dir, data_dir, [&](model::Runtime& opened) { *opened.app.lock() = app; }));
  router.manage(rt);
  lib::start_peer_service(rt, errors);
  return {};
}

void shut_down(const Router& router) {
  // The runtime is null if set-up failed before manage.
  if (const model::RuntimeRef& rt = router.managed()) lib::stop_peer_service(*rt);
}

}  // namespace shell
