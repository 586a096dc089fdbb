// ctest-labels: threaded
// The ordered, spaced commits on their own: order and completeness, spacing
// that merges, drain and take, the end, and a commit that throws. A spacing
// of an hour stands for "never on its own": every wait here ends on an event.
#include "util/recorder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// What the commit callback saw, batch by batch.
struct Committed {
  std::mutex mutex;
  std::vector<std::vector<int>> batches;

  util::Recorder<int>::Commit callback() {
    return [this](const std::vector<int>& batch) {
      for (const int value : batch) {
        if (value < 0) throw std::runtime_error("unbuildable");
      }
      std::lock_guard lock(mutex);
      batches.push_back(batch);
    };
  }
  std::vector<std::vector<int>> seen() {
    std::lock_guard lock(mutex);
    return batches;
  }
  std::vector<int> flat() {
    std::vector<int> out;
    for (const auto& batch : seen()) out.insert(out.end(), batch.begin(), batch.end());
    return out;
  }
};

TEST(Recorder, CommitsEveryChangeInOrder) {
  Committed committed;
  std::vector<int> made;
  {
    util::Recorder<int> recorder(committed.callback(), 0ms);
    for (int i = 0; i < 2000; ++i) {
      recorder.record(i);
      made.push_back(i);
    }
  }
  EXPECT_EQ(committed.flat(), made);
  for (const auto& batch : committed.seen()) EXPECT_FALSE(batch.empty());
}

TEST(Recorder, ChangesWithinTheSpacingWaitAndAreCommittedTogether) {
  Committed committed;
  util::Recorder<int> recorder(committed.callback(), 1h);
  recorder.record(1);
  recorder.drain();
  ASSERT_EQ(committed.seen(), (std::vector<std::vector<int>>{{1}}));
  recorder.record(2);
  recorder.record(3);
  recorder.drain();
  EXPECT_EQ(committed.seen(), (std::vector<std::vector<int>>{{1}, {2, 3}}));
}

TEST(Recorder, TakeHandsOverWhatWaitsAndNothingOfItIsCommitted) {
  Committed committed;
  {
    util::Recorder<int> recorder(committed.callback(), 1h);
    recorder.record(1);
    recorder.drain();
    recorder.record(2);
    recorder.record(3);
    EXPECT_EQ(recorder.take(), (std::vector<int>{2, 3}));
    EXPECT_TRUE(recorder.take().empty());
    recorder.record(4);
  }
  // The end commits what still waited, without waiting out the spacing.
  EXPECT_EQ(committed.seen(), (std::vector<std::vector<int>>{{1}, {4}}));
}

TEST(Recorder, ACommitThatThrowsIsDroppedAndLaterOnesGoOn) {
  Committed committed;
  util::Recorder<int> recorder(committed.callback(), 0ms);
  recorder.record(-1);
  recorder.drain();
  recorder.record(5);
  recorder.drain();
  EXPECT_EQ(committed.seen(), (std::vector<std::vector<int>>{{5}}));
}

}  // namespace
