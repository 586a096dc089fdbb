#include "shell/startup.hpp"

#include <string>

#include "lib/lib.hpp"
#include "storage/storage.hpp"

namespace shell {

model::Status setup(const ProductConfig& config, const Environment& env, const std::shared_ptr<Application>& app,
                    Router& router, std::FILE* errors) {
  auto config_dir = config_folder(config.bundle_id, env);
  if (!config_dir) return std::unexpected(config_dir.error());
  auto data_dir = data_folder(config.bundle_id, env);
  if (!data_dir) return std::unexpected(data_dir.error());
  // storage::open would make them with the default mode; one holds the
  // private key, the other the chat history.
  if (auto made = create_private_folder(*config_dir); !made) return made;
  if (auto made = create_private_folder(*data_dir); !made) return made;

  auto opened = storage::open(*config_dir, *data_dir);
  if (!opened) return std::unexpected(opened.error());
  network_client::RuntimeRef rt(std::move(*opened));
  *rt->app.lock() = app;
  lib::register_requests(*rt);
  router.manage(rt);

  if (auto started = network::start(rt); !started) {
    const std::string line = std::string(start_failure_prefix) + started.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), errors);
    std::fflush(errors);
  }
  return {};
}

void shut_down(const Router& router) {
  if (const network_client::RuntimeRef& rt = router.managed()) network::stop(*rt);
}

}  // namespace shell
