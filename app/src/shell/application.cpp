/*
 * Keeps track of which window's page listens to which event, and brings window operations and
 * events from other threads to the main thread. A window operation blocks its caller until the
 * main thread has produced the result, whereas an emitted event is only queued. Listeners are
 * looked up when the queued delivery runs, so a page that registers between the emit and the
 * delivery still receives the event.
 */
#include "shell/application.hpp"

#include <future>
#include <memory>
#include <type_traits>

namespace shell {

// ---- listeners ----------------------------------------------------------------------

std::uint64_t Listeners::listen(std::string_view label, std::string_view event) {
  // One counter serves every window, so an id handed to one window is never found under another,
  // nor reused after `forget`.
  const std::uint64_t id = next_id_++;
  by_window_[std::string(label)][id] = std::string(event);
  return id;
}

bool Listeners::unlisten(std::string_view label, std::uint64_t id) {
  const auto window = by_window_.find(label);
  return window != by_window_.end() && window->second.erase(id) > 0;
}

void Listeners::forget(std::string_view label) {
  if (const auto window = by_window_.find(label); window != by_window_.end()) by_window_.erase(window);
}

bool Listeners::listening(std::string_view label, std::string_view event) const {
  const auto window = by_window_.find(label);
  if (window == by_window_.end()) return false;
  for (const auto& [id, name] : window->second) {
    if (name == event) return true;
  }
  return false;
}

// The labels are copies, so the list stays valid if listeners change while the caller walks it. A
// window with two listeners for the event appears once.
std::vector<std::string> Listeners::windows_listening(std::string_view event) const {
  std::vector<std::string> out;
  for (const auto& [label, events] : by_window_) {
    if (listening(label, event)) out.push_back(label);
  }
  return out;
}

// ---- the application handle ------------------------------------------------------------

Application::Application(const ProductConfig& config, MainThread& main, Windows& windows)
    : config_(config), main_(main), windows_(windows) {}

template <class Work>
auto Application::on_main_thread(Work&& work) {
  using Out = std::invoke_result_t<Work&>;
  // Posting from the main thread and then waiting would block the very thread that has to run the
  // work.
  if (main_.is_current()) return work();
  // Shared with the queued task, so the promise survives until `set_value` has returned, even if
  // the waiting thread wakes and leaves first.
  auto result = std::make_shared<std::promise<Out>>();
  auto future = result->get_future();
  main_.post([result, work = std::forward<Work>(work)]() mutable {
    try {
      result->set_value(work());
    } catch (...) {
      // An exception from the work is rethrown by `get()` in the waiting thread instead of
      // escaping into the main thread's queue.
      result->set_exception(std::current_exception());
    }
  });
  return future.get();
}

std::string Application::product_name() const { return std::string(config_.product_name); }

bool Application::has_window(std::string_view label) {
  return on_main_thread([this, label = std::string(label)] { return windows_.exists(label); });
}

model::Status Application::show_window(std::string_view label) {
  return on_main_thread([this, label = std::string(label)] { return windows_.show(label); });
}

model::Status Application::focus_window(std::string_view label) {
  return on_main_thread([this, label = std::string(label)] { return windows_.focus(label); });
}

model::Status Application::create_window(const lib::WindowOptions& options) {
  return on_main_thread([this, options] { return windows_.create(options); });
}

void Application::emit(std::string_view event) noexcept {
  try {
    if (event == state_changed_event) {
      // One delivery covers every change made before it runs.
      if (state_change_queued_.exchange(true)) return;
      try {
        main_.post([this] {
          // Cleared before the broadcast: a change made while the pages are being told queues
          // another delivery. Cleared afterwards, that change would be swallowed.
          state_change_queued_.store(false);
          broadcast(state_changed_event, "null");
        });
      } catch (...) {
        // No task was queued to clear the flag, and leaving it set would suppress every later
        // "state-changed".
        state_change_queued_.store(false);
        throw;
      }
      return;
    }
    main_.post([this, event = std::string(event)] { broadcast(event, "null"); });
  } catch (...) {
    // An event that cannot be queued is dropped: the pages poll anyway.
  }
}

void Application::broadcast(std::string_view event, std::string_view payload_json) {
  for (const std::string& label : listeners_.windows_listening(event)) windows_.deliver(label, event, payload_json);
}

void Application::send(std::string_view label, std::string_view event, std::string_view payload_json) {
  if (listeners_.listening(label, event)) windows_.deliver(label, event, payload_json);
}

}  // namespace shell
