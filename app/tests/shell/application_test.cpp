// ctest-labels: threaded
// The application handle: "state-changed" coalesced into one queued delivery
// that no emitter ever waits for, deliveries only to pages that listen, the
// window operations carried out on the main thread, and the listener book.
#include "shell/application.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.hpp"
#include "shell/config.hpp"

namespace {

using namespace std::chrono_literals;
using test::Delivery;

// A thread stuck for good cannot be joined or unwound: end the run with the reason.
[[noreturn]] void give_up(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::fflush(stderr);
  std::abort();
}

TEST(ApplicationEvents, ABurstOfChangesQueuesOneDeliveryAndNoEmitterWaits) {
  test::MainLoop main;
  test::FakeWindows windows{main};
  shell::Application app(shell::product_config(), main, windows);
  ASSERT_TRUE(main.run([&] { return app.listeners().listen("main", "state-changed"); }));

  // The runtime emits under its own locks, while a command on the main thread
  // may be waiting for one of them: here every emitter holds `runtime_lock`
  // and the main thread is blocked on it until all emitters are done.
  constexpr int emitters = 8;
  constexpr int emits_each = 500;
  std::shared_mutex runtime_lock;
  std::atomic<int> holding{0};
  std::atomic<bool> go{false};
  std::mutex done_mutex;
  std::condition_variable done_changed;
  int done = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < emitters; ++i) {
    threads.emplace_back([&] {
      {
        std::shared_lock lock(runtime_lock);
        ++holding;
        while (!go.load()) std::this_thread::yield();
        for (int k = 0; k < emits_each; ++k) app.emit("state-changed");
      }
      std::lock_guard lock(done_mutex);
      ++done;
      done_changed.notify_all();
    });
  }
  while (holding.load() < emitters) std::this_thread::yield();
  const std::size_t posts_before = main.posts();
  main.post([&] { std::unique_lock wait_for_the_runtime(runtime_lock); });
  go.store(true);
  {
    std::unique_lock lock(done_mutex);
    if (!done_changed.wait_for(lock, 30s, [&] { return done == emitters; })) {
      give_up("emit waited for the main thread, which waits for a lock the emitter holds");
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(main.posts() - posts_before, 2u) << "the blocked command and one delivery";

  ASSERT_TRUE(main.drain());
  EXPECT_EQ(windows.deliveries(), (std::vector<Delivery>{{"main", "state-changed", "null"}}));

  // Once the delivery has run, the next change is delivered again.
  app.emit("state-changed");
  ASSERT_TRUE(main.drain());
  EXPECT_EQ(windows.deliveries().size(), 2u);
  EXPECT_EQ(windows.off_main_calls(), 0);
}

TEST(ApplicationEvents, DeliveriesGoOnlyToPagesThatListen) {
  test::QueuedMainThread main;
  test::FakeWindows windows{main};
  shell::Application app(shell::product_config(), main, windows);
  shell::Listeners& listeners = app.listeners();
  listeners.listen("main", "state-changed");
  listeners.listen("main", "state-changed");
  listeners.listen("settings", "drag-drop");
  listeners.listen("closed", "state-changed");
  listeners.forget("closed");

  app.emit("state-changed");
  app.emit("state-changed");
  app.emit("state-changed");
  EXPECT_EQ(main.pending(), 1u);
  EXPECT_EQ(windows.deliveries(), std::vector<Delivery>{}) << "delivered off the main thread";
  main.run_pending();
  // One delivery per page, however many of its listeners wait for the event.
  EXPECT_EQ(windows.deliveries(), (std::vector<Delivery>{{"main", "state-changed", "null"}}));

  app.emit("state-changed");
  EXPECT_EQ(main.pending(), 1u) << "a change after the delivery ran was not queued";
  listeners.listen("settings", "state-changed");
  main.run_pending();
  EXPECT_EQ(windows.deliveries(), (std::vector<Delivery>{{"main", "state-changed", "null"},
                                                         {"main", "state-changed", "null"},
                                                         {"settings", "state-changed", "null"}}));

  const std::string drop = R"({"paths":["/a"],"type":"drop"})";
  app.send("main", "drag-drop", drop);
  app.send("closed", "drag-drop", drop);
  app.send("settings", "drag-drop", drop);
  app.broadcast("drag-drop", drop);
  const std::vector<Delivery> all = windows.deliveries();
  EXPECT_EQ(std::vector<Delivery>(all.begin() + 3, all.end()),
            (std::vector<Delivery>{{"settings", "drag-drop", drop}, {"settings", "drag-drop", drop}}));
}

TEST(ApplicationWindows, WindowOperationsRunOnTheMainThreadAndReturnItsResults) {
  test::MainLoop main;
  test::FakeWindows windows{main};
  shell::Application app(shell::product_config(), main, windows);
  const lib::WindowOptions options = lib::settings_window_options(app.product_name());

  EXPECT_EQ(app.product_name(), "Tovik LAN Messenger");
  EXPECT_FALSE(app.has_window("settings"));
  EXPECT_TRUE(app.create_window(options).has_value());
  EXPECT_EQ(app.create_window(options), model::Status(std::unexpected("a window labelled `settings` already exists")));
  EXPECT_TRUE(app.has_window("settings"));
  EXPECT_TRUE(app.show_window("settings").has_value());
  EXPECT_TRUE(app.focus_window("settings").has_value());
  windows.fail_show = "window is gone";
  windows.fail_focus = "cannot focus";
  EXPECT_EQ(app.show_window("settings"), model::Status(std::unexpected("window is gone")));
  EXPECT_EQ(app.focus_window("settings"), model::Status(std::unexpected("cannot focus")));
  EXPECT_EQ(windows.calls(),
            (std::vector<std::string>{"exists settings", "create settings", "create settings", "exists settings",
                                      "show settings", "focus settings", "show settings", "focus settings"}));
  ASSERT_EQ(windows.created().size(), 1u);
  EXPECT_EQ(windows.created()[0].title, "アプリ設定 — Tovik LAN Messenger");

  // Several pool workers at once.
  std::vector<std::thread> workers;
  std::atomic<int> found{0};
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      for (int k = 0; k < 50; ++k) found += app.has_window("settings") ? 1 : 0;
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(found.load(), 200);
  EXPECT_EQ(windows.off_main_calls(), 0);

  // On the main thread itself the work runs at once: waiting for the main thread there would never end.
  const auto from_main = main.run([&] { return app.has_window("settings"); }, 10s);
  if (!from_main) give_up("a window operation called on the main thread waited for the main thread");
  EXPECT_TRUE(*from_main);
}

TEST(Listeners, ForgetDropsAClosedWindowsListenersOnly) {
  shell::Listeners listeners;
  const auto main_drop = listeners.listen("main", "drag-drop");
  const auto settings_state = listeners.listen("settings", "state-changed");
  const auto settings_drop = listeners.listen("settings", "drag-drop");
  EXPECT_EQ(listeners.windows_listening("drag-drop"), (std::vector<std::string>{"main", "settings"}));

  listeners.forget("settings");
  listeners.forget("never-open");
  EXPECT_EQ(listeners.windows_listening("drag-drop"), std::vector<std::string>{"main"});
  EXPECT_EQ(listeners.windows_listening("state-changed"), std::vector<std::string>{});
  EXPECT_FALSE(listeners.unlisten("settings", settings_state));

  // A new window under the same label starts with none, and its ids are new.
  const auto reopened = listeners.listen("settings", "drag-drop");
  for (auto earlier : {main_drop, settings_state, settings_drop}) EXPECT_NE(reopened, earlier);
  EXPECT_FALSE(listeners.unlisten("main", reopened)) << "ended another window's listener";
  EXPECT_TRUE(listeners.listening("settings", "drag-drop"));
  EXPECT_TRUE(listeners.unlisten("main", main_drop));
  EXPECT_FALSE(listeners.unlisten("main", main_drop));
  EXPECT_EQ(listeners.windows_listening("drag-drop"), std::vector<std::string>{"settings"});
}

}  // namespace
