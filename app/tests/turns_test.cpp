// ctest-labels: threaded
#include "util/turns.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "eventually.hpp"

namespace {

using namespace std::chrono_literals;

// Whether `turn` gets its go within `limit`; a waiter that never gets it is
// left blocked on a thread of its own, so the test fails instead of hanging.
bool goes_within(std::shared_ptr<util::TurnLines::Turn> turn, std::chrono::milliseconds limit) {
  auto went = std::make_shared<std::promise<void>>();
  auto future = went->get_future();
  std::thread([turn = std::move(turn), went]() mutable {
    turn->wait();
    // Let go before telling, so the caller's reference is the last one.
    turn.reset();
    went->set_value();
  }).detach();
  return future.wait_for(limit) == std::future_status::ready;
}

// Whether every turn has ended, once the waiters of goes_within have let go
// of theirs (one that gave up waiting still holds its turn until it goes).
bool all_ended(util::TurnLines& lines) {
  return test::eventually([&] { return lines.open_lines() == 0; });
}

std::shared_ptr<util::TurnLines::Turn> shared(util::TurnLines::Turn turn) {
  return std::make_shared<util::TurnLines::Turn>(std::move(turn));
}

// Workers started newest first, each free to run at once, still take their
// turns in the order the turns were drawn: the order of a peer's messages.
TEST(TurnLines, WorkersGoInDrawOrderHoweverTheyStart) {
  auto lines = std::make_shared<util::TurnLines>();
  constexpr int count = 24;
  std::vector<std::optional<util::TurnLines::Turn>> turns;
  for (int i = 0; i < count; ++i) turns.emplace_back(lines->draw("peer"));
  std::mutex mutex;
  std::vector<int> went;
  std::vector<std::thread> workers;
  for (int i = count - 1; i >= 0; --i) {
    workers.emplace_back([&, i, turn = std::move(*turns[i])] {
      turn.wait();
      std::lock_guard lock(mutex);
      went.push_back(i);
    });
    std::this_thread::sleep_for(1ms);
  }
  for (auto& w : workers) w.join();
  std::vector<int> expected;
  for (int i = 0; i < count; ++i) expected.push_back(i);
  EXPECT_EQ(went, expected);
  EXPECT_EQ(lines->open_lines(), 0u);
}

// A turn whose worker never ran (no thread could be made, or its body
// threw before waiting) ends when it is dropped, in any order: nothing
// waits for it for ever.
TEST(TurnLines, ADroppedTurnNeverHoldsUpTheOnesAfterIt) {
  auto lines = std::make_shared<util::TurnLines>();
  auto first = std::make_optional(lines->draw("peer"));
  auto dropped = std::make_optional(lines->draw("peer"));
  auto third = shared(lines->draw("peer"));
  dropped.reset();
  EXPECT_FALSE(goes_within(third, 100ms)) << "went before the first turn ended";
  first.reset();
  EXPECT_TRUE(goes_within(third, 5s));
  third.reset();
  EXPECT_TRUE(all_ended(*lines));
}

// The lines of two peers wait for nothing of each other, and a turn drawn
// after a line emptied starts the line afresh.
TEST(TurnLines, LinesOfDifferentKeysAreIndependent) {
  auto lines = std::make_shared<util::TurnLines>();
  auto held = std::make_optional(lines->draw("slow peer"));
  auto behind = shared(lines->draw("slow peer"));
  EXPECT_TRUE(goes_within(shared(lines->draw("other peer")), 5s));
  EXPECT_FALSE(goes_within(behind, 50ms));
  EXPECT_EQ(lines->open_lines(), 1u);
  held.reset();
  EXPECT_TRUE(goes_within(behind, 5s));
  behind.reset();
  EXPECT_TRUE(all_ended(*lines));
  EXPECT_TRUE(goes_within(shared(lines->draw("slow peer")), 5s));
}

// A turn outlives whoever made its lines: a delivery thread that is still
// waiting when the rest of the program has let go of them.
TEST(TurnLines, TurnsKeepTheirLinesAlive) {
  auto lines = std::make_shared<util::TurnLines>();
  auto first = std::make_optional(lines->draw("peer"));
  auto second = shared(lines->draw("peer"));
  std::weak_ptr<util::TurnLines> watch = lines;
  lines.reset();
  EXPECT_FALSE(watch.expired());
  first.reset();
  EXPECT_TRUE(goes_within(second, 5s));
  second.reset();
  // The waiters of goes_within let go of their turns soon after they went.
  EXPECT_TRUE(test::eventually([&] { return watch.expired(); }));
}

}  // namespace
