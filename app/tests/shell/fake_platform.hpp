#pragma once
// Fakes of the window system for the shell's display-free part.
//
// QueuedMainThread keeps posted tasks until the test runs them, so a test sees
// what was queued and chooses when it runs; the thread that made it is the
// main thread. MainLoop runs posted tasks on a thread of its own, as the GTK
// main loop does. FakeWindows records every call it receives, and counts the
// calls that arrive on another thread than the main thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "shell/platform.hpp"

namespace test {

using namespace std::chrono_literals;

class QueuedMainThread final : public shell::MainThread {
 public:
  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      ++posts_;
    }
    posted_.notify_all();
  }
  [[nodiscard]] bool is_current() const override { return std::this_thread::get_id() == owner_; }

  [[nodiscard]] std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }
  [[nodiscard]] std::size_t posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }

  // Runs the queued tasks, and those they queue, on the calling thread, which
  // must be the main thread. Returns how many ran.
  std::size_t run_pending() {
    EXPECT_TRUE(is_current()) << "main-thread tasks run on the main thread only";
    std::size_t ran = 0;
    while (auto task = take()) {
      (*task)();
      ++ran;
    }
    return ran;
  }

  // Runs tasks as they arrive until `done` holds; false when `timeout` passed first.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      run_pending();
      if (done()) return true;
      std::unique_lock lock(mutex_);
      if (!posted_.wait_until(lock, deadline, [&] { return !tasks_.empty(); })) return done();
    }
  }

 private:
  std::optional<std::function<void()>> take() {
    std::lock_guard lock(mutex_);
    if (tasks_.empty()) return std::nullopt;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
  }

  const std::thread::id owner_ = std::this_thread::get_id();
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> tasks_;
  std::size_t posts_ = 0;
};

class MainLoop final : public shell::MainThread {
 public:
  MainLoop() : thread_([this] { loop(); }) {}
  ~MainLoop() override {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      ++posts_;
    }
    wake_.notify_all();
  }
  [[nodiscard]] bool is_current() const override { return std::this_thread::get_id() == thread_.get_id(); }

  [[nodiscard]] std::size_t posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  [[nodiscard]] std::thread::id id() const { return thread_.get_id(); }

  // Runs `work` on the loop and returns its result; none when the loop did not
  // get to it within `timeout` (it is then still queued).
  template <class Work>
  auto run(Work work, std::chrono::milliseconds timeout = 10s) -> std::optional<std::invoke_result_t<Work&>> {
    using Out = std::invoke_result_t<Work&>;
    static_assert(!std::is_void_v<Out>, "give the work a result");
    auto promise = std::make_shared<std::promise<Out>>();
    auto future = promise->get_future();
    post([promise, work = std::move(work)]() mutable { promise->set_value(work()); });
    if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  // Waits until every task posted before this call has run.
  [[nodiscard]] bool drain(std::chrono::milliseconds timeout = 10s) {
    return run([] { return true; }, timeout).has_value();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return closing_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      try {
        task();
      } catch (...) {
        ADD_FAILURE() << "a main-thread task threw";
      }
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::size_t posts_ = 0;
  bool closing_ = false;
  std::thread thread_;  // last: the loop starts once everything above exists
};

struct Delivery {
  std::string label;
  std::string event;
  std::string payload_json;
  bool operator==(const Delivery&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Delivery& d) {
  return out << d.label << " " << d.event << " " << d.payload_json;
}

struct DialogRequest {
  std::string label;
  shell::DialogOptions options;
  std::function<void(shell::DialogPaths)> done;
};

// Windows that hold only a set of open labels. The test sets the failures and
// answers before the calls that use them.
class FakeWindows final : public shell::Windows {
 public:
  explicit FakeWindows(const shell::MainThread& main) : main_(main) {}

  bool exists(std::string_view label) override {
    record("exists " + std::string(label));
    std::lock_guard lock(mutex_);
    return open_.contains(std::string(label));
  }
  model::Status create(const lib::WindowOptions& options) override {
    record("create " + options.label);
    if (fail_create) return std::unexpected(*fail_create);
    std::lock_guard lock(mutex_);
    if (!open_.insert(options.label).second) {
      return std::unexpected("a window labelled `" + options.label + "` already exists");
    }
    created_.push_back(options);
    return {};
  }
  model::Status show(std::string_view label) override { return step("show", label, fail_show); }
  model::Status focus(std::string_view label) override { return step("focus", label, fail_focus); }
  model::Status close(std::string_view label) override {
    auto status = step("close", label, std::nullopt);
    std::lock_guard lock(mutex_);
    open_.erase(std::string(label));
    return status;
  }
  model::Result<std::string> title(std::string_view label) override {
    record("title " + std::string(label));
    return "title of " + std::string(label);
  }
  model::Result<shell::InnerSize> inner_size(std::string_view label) override {
    record("inner-size " + std::string(label));
    return label == "main" ? shell::InnerSize{1080, 760} : shell::InnerSize{680, 760};
  }
  void deliver(std::string_view label, std::string_view event, std::string_view payload_json) override {
    record("deliver " + std::string(label) + " " + std::string(event));
    std::lock_guard lock(mutex_);
    deliveries_.push_back({std::string(label), std::string(event), std::string(payload_json)});
  }
  void open_dialog(std::string_view label, const shell::DialogOptions& options,
                   std::function<void(shell::DialogPaths)> done) override {
    record("open_dialog " + std::string(label));
    std::lock_guard lock(mutex_);
    dialogs_.push_back({std::string(label), options, std::move(done)});
  }

  void open(std::string label) {
    std::lock_guard lock(mutex_);
    open_.insert(std::move(label));
  }
  [[nodiscard]] std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  [[nodiscard]] std::vector<Delivery> deliveries() const {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }
  [[nodiscard]] std::vector<lib::WindowOptions> created() const {
    std::lock_guard lock(mutex_);
    return created_;
  }
  [[nodiscard]] int off_main_calls() const {
    std::lock_guard lock(mutex_);
    return off_main_calls_;
  }
  // The chooser opened last; it is answered by calling its `done`.
  [[nodiscard]] std::optional<DialogRequest> take_dialog() {
    std::lock_guard lock(mutex_);
    if (dialogs_.empty()) return std::nullopt;
    DialogRequest request = std::move(dialogs_.back());
    dialogs_.pop_back();
    return request;
  }

  std::optional<std::string> fail_show, fail_focus, fail_create;

 private:
  void record(std::string call) {
    const bool on_main = main_.is_current();
    std::lock_guard lock(mutex_);
    if (!on_main) ++off_main_calls_;
    calls_.push_back(std::move(call));
  }
  model::Status step(std::string_view what, std::string_view label, const std::optional<std::string>& failure) {
    record(std::string(what) + " " + std::string(label));
    if (failure) return std::unexpected(*failure);
    return {};
  }

  const shell::MainThread& main_;
  mutable std::mutex mutex_;
  std::set<std::string> open_;
  std::vector<std::string> calls_;
  std::vector<Delivery> deliveries_;
  std::vector<lib::WindowOptions> created_;
  std::vector<DialogRequest> dialogs_;
  int off_main_calls_ = 0;
};

}  // namespace test
