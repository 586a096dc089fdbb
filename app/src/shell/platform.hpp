#pragma once
// What the display-free part of the shell needs of the window system. The
// GTK part implements these; tests give fakes. Everything but
// MainThread::post is called on the main thread only.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/lib.hpp"
#include "base/model.hpp"

namespace shell {

class MainThread {
 public:
  virtual ~MainThread() = default;
  // Queues `task` to run once on the main thread. Callable from any thread;
  // never waits for the main thread, so a caller may hold any lock.
  virtual void post(std::function<void()> task) = 0;
  [[nodiscard]] virtual bool is_current() const = 0;
};

struct DialogOptions {
  bool multiple = false;
  bool directory = false;
};

// The chooser's paths as the system gives them (bytes that need not be
// UTF-8); none when the user canceled.
using DialogPaths = std::optional<std::vector<std::string>>;

struct InnerSize {
  int width = 0;
  int height = 0;
};

class Windows {
 public:
  virtual ~Windows() = default;
  [[nodiscard]] virtual bool exists(std::string_view label) = 0;
  // Refuses a label that is already in use.
  virtual model::Status create(const lib::WindowOptions& options) = 0;
  virtual model::Status show(std::string_view label) = 0;
  virtual model::Status focus(std::string_view label) = 0;
  virtual model::Status close(std::string_view label) = 0;
  virtual model::Result<std::string> title(std::string_view label) = 0;
  virtual model::Result<InnerSize> inner_size(std::string_view label) = 0;
  // Hands one event to the page of that window as data: the page's event
  // function receives the name and the payload's JSON text as arguments.
  virtual void deliver(std::string_view label, std::string_view event, std::string_view payload_json) = 0;
  // Opens the native chooser for that window without blocking the main loop;
  // `done` runs once, on the main thread.
  virtual void open_dialog(std::string_view label, const DialogOptions& options,
                           std::function<void(DialogPaths)> done) = 0;
};

}  // namespace shell
