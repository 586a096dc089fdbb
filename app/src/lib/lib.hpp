#pragma once
// The command interface: the named commands through which a window (or the
// headless host) reads the state and acts on it.
//
// A call is a command name and a JSON object of arguments; it gets exactly one
// answer, a JSON text or an error text. Most commands run to completion on the
// calling thread before `call` returns. Three ("open_settings",
// "set_interface_enabled", "add_peer") block for long or do network I/O, so
// they are handed whole to a TaskPool that the caller provides, and they
// answer from one of its threads, possibly after later calls have answered.
//
// Arguments are read by their exact key with the strict readers of
// util::json; the first argument that cannot be read rejects the call before
// the command's body runs. The dispatcher keeps no state and takes no lock;
// the bodies rely on the runtime's own locks.
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/model.hpp"
#include "util/fd.hpp"
#include "util/json.hpp"

namespace lib {

// A command's answer: its result as compact JSON text, or an error text.
using Reply = std::expected<std::string, std::string>;
// Receives the one answer of a call, on the thread that produced it.
using Completion = std::function<void(Reply)>;

// Where the asynchronous commands run. The window shell has its own; a test
// can give any thread pool. `post` must run every task exactly once.
class TaskPool {
 public:
  virtual ~TaskPool() = default;
  virtual void post(std::function<void()> task) = 0;
};

// What "open_settings" needs of the window shell: the shell's application
// handle. Each call may block its (pool) thread while the shell does the work
// on its own main thread; a lookup never fails, the others give the shell's
// error text.
struct WindowOptions {
  std::string label;
  std::string page;  // an address of the application's own origin, relative to it
  std::string title;
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;
  // The product name as configured; window titles are made from it.
  virtual std::string product_name() const = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual model::Status show_window(std::string_view label) = 0;
  virtual model::Status focus_window(std::string_view label) = 0;
  virtual model::Status create_window(const WindowOptions& options) = 0;
};

// "open_settings" called without a window shell (the headless host).
inline constexpr std::string_view settings_window_unavailable_error = "設定画面はこのビルドでは利用できません";

// The one settings window that "open_settings" shows.
inline constexpr std::string_view settings_window_label = "settings";
inline constexpr std::string_view settings_window_page = "index.html?view=settings";
WindowOptions settings_window_options(std::string_view product_name);

// Every command name, in no particular order.
std::span<const std::string_view> command_names();
// Whether `name` runs on the task pool.
[[nodiscard]] bool is_async(std::string_view name);

// Runs one call. Returns false, after answering with an error that names the
// command, when `name` is not a command; true otherwise. A synchronous
// command has answered when this returns; an asynchronous one answers from
// the pool. `args_json` is the argument object's text (empty means {}).
// `app` is the window shell that "open_settings" receives; never read from
// the arguments.
bool call(const model::RuntimeRef& rt, TaskPool& pool, std::string_view name, std::string_view args_json,
          Completion done, std::shared_ptr<WindowShell> app = nullptr);
// The same with the arguments already parsed.
bool call(const model::RuntimeRef& rt, TaskPool& pool, std::string_view name, const util::json::Value& args,
          Completion done, std::shared_ptr<WindowShell> app = nullptr);

// The body of "snapshot": the whole state the page shows, keys sorted at
// every depth. Turns incoming transfers past their deadline into "expired"
// in memory.
model::Result<util::json::Sorted> snapshot(model::Runtime& rt);

// ---- start-up ------------------------------------------------------------------------
//
// A copy of the messenger starts in this order, in the program's shell, the
// headless host and every test fixture that serves requests alike:
// open_runtime (the store, what the caller sets on the runtime, the
// features' requests), then whatever the caller does before the service
// (the shell hands the runtime to its router), then start_peer_service.

// Gives the runtime's peer service the requests and hooks of every feature
// module (chat, transfer, speed), and registration the transfer feature's
// word on whose entries are in memory. open_runtime calls it, before
// network::start.
void register_requests(model::Runtime& rt);

// storage::open (the single-instance lock, the identity, the settings, the
// store), then `prepare` on the new runtime (what must be in place before a
// request is served: the event sink, a test's port), then register_requests.
// storage::open's error as it is.
model::Result<model::RuntimeRef> open_runtime(const std::string& config_dir, const std::string& data_dir,
                                              const std::function<void(model::Runtime&)>& prepare = {});
// open_runtime for a caller that made both folders and took the
// single-instance lock itself (storage::lock_instance), to tell another
// copy's lock from every other failure.
model::Result<model::RuntimeRef> open_runtime(util::UniqueFd lock, const std::string& config_dir,
                                              const std::string& data_dir,
                                              const std::function<void(model::Runtime&)>& prepare = {});

inline constexpr std::string_view start_failure_prefix = "待ち受け開始失敗: ";
// network::start. Its failure is written to `errors` as one line (the prefix,
// then the error) and the copy runs on without the service: its supervisor
// retries, or "start_service" does.
void start_peer_service(const model::RuntimeRef& rt, std::FILE* errors);
// network::stop, at the copy's end: the features' stop hooks run, and the
// listeners and the discovery socket close.
void stop_peer_service(model::Runtime& rt);

}  // namespace lib
