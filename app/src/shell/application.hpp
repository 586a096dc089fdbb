#pragma once
// The shell's application handle: what the commands and the runtime receive
// of the window shell.
//
// Threads: "open_settings" calls the window operations from a pool worker;
// each is carried out on the main thread while the worker waits for it (the
// main thread never waits for a worker, so this cannot deadlock). `emit` is
// called by Runtime::changed from any thread, possibly under the runtime's
// `app` lock: it only queues, coalescing a burst of changes into one
// delivery, and never waits for the main thread, which may itself be running
// a command that needs a runtime lock. Listener bookkeeping lives on the main
// thread.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/lib.hpp"
#include "base/model.hpp"
#include "shell/config.hpp"
#include "shell/platform.hpp"

namespace shell {

inline constexpr std::string_view state_changed_event = "state-changed";
inline constexpr std::string_view drag_drop_event = "drag-drop";

// The events each window's page listens to, by listener id. Main thread only.
class Listeners {
 public:
  std::uint64_t listen(std::string_view label, std::string_view event);
  // False when the window holds no listener with that id.
  bool unlisten(std::string_view label, std::uint64_t id);
  // A closed window's listeners go with it.
  void forget(std::string_view label);
  [[nodiscard]] bool listening(std::string_view label, std::string_view event) const;
  [[nodiscard]] std::vector<std::string> windows_listening(std::string_view event) const;

 private:
  std::uint64_t next_id_ = 1;
  std::map<std::string, std::map<std::uint64_t, std::string>, std::less<>> by_window_;
};

class Application final : public lib::WindowShell, public model::EventSink {
 public:
  Application(const ProductConfig& config, MainThread& main, Windows& windows);

  // lib::WindowShell, for a thread other than the main thread.
  std::string product_name() const override;
  bool has_window(std::string_view label) override;
  model::Status show_window(std::string_view label) override;
  model::Status focus_window(std::string_view label) override;
  model::Status create_window(const lib::WindowOptions& options) override;

  // model::EventSink: queues one delivery of the event to every window.
  void emit(std::string_view event) noexcept override;

  // Main thread only.
  Listeners& listeners() { return listeners_; }
  // Hands the event to every window whose page listens to it.
  void broadcast(std::string_view event, std::string_view payload_json);
  // Hands the event to one window, if its page listens to it.
  void send(std::string_view label, std::string_view event, std::string_view payload_json);

  const ProductConfig& config() const { return config_; }

 private:
  // Runs `work` on the main thread and waits for its result.
  template <class Work>
  auto on_main_thread(Work&& work);

  const ProductConfig& config_;
  MainThread& main_;
  Windows& windows_;
  Listeners listeners_;
  // Set while a "state-changed" delivery is queued and has not yet run.
  std::atomic<bool> state_change_queued_{false};
};

}  // namespace shell
