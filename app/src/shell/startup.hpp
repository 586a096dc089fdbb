#pragma once
// What the application does once its main loop is ready and when it ends,
// independent of the window system: build the runtime, hand it to the shell,
// start the peer service; stop the service at exit.
#include <cstdio>
#include <memory>
#include <string_view>

#include "lib/lib.hpp"
#include "base/model.hpp"
#include "shell/application.hpp"
#include "shell/config.hpp"
#include "shell/folders.hpp"
#include "shell/router.hpp"

namespace shell {

// The set-up hook. Runs on the main thread after the window "main" exists and
// before any page message is handled. In order: the configuration folder
// and the data folder (both this user's alone), the runtime (lib::open_runtime:
// the single-instance lock, the identity, the settings, the store, the
// application handle stored in the runtime, the features' requests), the
// runtime registered as the commands' state, the peer service
// (lib::start_peer_service).
// A failure of the service is written to `errors` and the application runs
// on (its supervisor retries); any earlier failure is the hook's error.
model::Status setup(const ProductConfig& config, const Environment& env, const std::shared_ptr<Application>& app,
                    Router& router, std::FILE* errors = stderr);

// The run-event hook's one task: at the final exit, stop the peer service of
// the registered runtime. Nothing when set-up never registered one.
void shut_down(const Router& router);

}  // namespace shell
