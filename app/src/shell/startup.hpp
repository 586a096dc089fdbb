#pragma once
// What the application does once its main loop is ready and when it ends,
// independent of the window system: build the runtime, hand it to the shell,
// start the peer service; stop the service at exit.
#include <cstdio>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib/lib.hpp"
#include "base/model.hpp"
#include "shell/application.hpp"
#include "shell/config.hpp"
#include "shell/folders.hpp"
#include "shell/router.hpp"

namespace shell {

// Why a start ended: the text for standard error and the dialog, and whether
// it ended only because another copy runs on these folders already, which
// is no fault of the program and is told as such. Any step's error text
// makes one of the other kind.
struct StartFailure {
  StartFailure(std::string text, bool another_copy = false) : text(std::move(text)), another_copy(another_copy) {}
  std::string text;
  bool another_copy = false;
};
using Started = std::expected<void, StartFailure>;

// The set-up hook. Runs on the main thread after the window "main" exists and
// before any page message is handled. In order: the configuration folder
// and the data folder (both this user's alone), the single-instance lock
// (held by another copy: `another_copy`), the runtime (lib::open_runtime:
// the identity, the settings, the store, the application handle stored in
// the runtime, the features' requests), the runtime registered as the
// commands' state, the peer service (lib::start_peer_service).
// A failure of the service is written to `errors` and the application runs
// on (its supervisor retries); any earlier failure is the hook's error.
Started setup(const ProductConfig& config, const Environment& env, const std::shared_ptr<Application>& app,
              Router& router, std::FILE* errors = stderr);

// The run-event hook's one task: at the final exit, stop the peer service of
// the registered runtime. Nothing when set-up never registered one.
void shut_down(const Router& router);

}  // namespace shell
