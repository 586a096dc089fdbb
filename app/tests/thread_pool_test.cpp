// ctest-labels: threaded
#include "util/thread_pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "two_copies.hpp"

namespace {

using test::eventually;

// A gate the tasks wait at until the test opens it, counting who arrived.
class Gate {
 public:
  // Counts the caller in, then blocks it until the gate opens. The wait releases the mutex, so
  // other tasks can arrive meanwhile. An opened gate stays open, and later callers go straight
  // through.
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    // Tasks and the test wait on the same condition variable, so a single wake-up could go to a
    // task and leave `wait_for_arrivals` asleep.
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void wait_for_arrivals(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_ >= count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

// Runs `task` on the pool and waits until it has run.
void run_and_wait(util::ThreadPool& pool, std::function<void()> task) {
  // The posted lambda refers to locals of this call, so the wait below must stay. `task` must not
  // throw: `done` would stay unset and the wait would never end.
  std::promise<void> done;
  ASSERT_TRUE(pool.post([&] {
    task();
    done.set_value();
  }));
  done.get_future().wait();
}

TEST(ThreadPool, ReusesItsNamedThreads) {
  util::ThreadPool pool(2, "test-pool");
  int ran = 0;
  // A plain int is enough, since each increment is waited for before the next task is posted.
  for (int i = 0; i < 50; ++i) run_and_wait(pool, [&] { ++ran; });
  EXPECT_EQ(ran, 50);
  EXPECT_LE(pool.threads(), 2u);
  char name[16] = {};
  run_and_wait(pool, [&] { ::pthread_getname_np(::pthread_self(), name, sizeof name); });
  EXPECT_STREQ(name, "test-pool");
}

TEST(ThreadPool, RunsAtMostItsThreadsAtOnceAndQueuesTheRest) {
  util::ThreadPool pool(3, "test-pool");
  Gate gate;
  std::atomic<int> finished{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.post([&] {
      gate.pass();
      ++finished;
    }));
  }
  // With three of the five tasks held at the gate, every thread is occupied and two tasks remain
  // queued.
  gate.wait_for_arrivals(3);
  EXPECT_EQ(pool.threads(), 3u);
  EXPECT_EQ(gate.arrived(), 3) << "more tasks ran at once than the pool has threads";
  gate.open();
  ASSERT_TRUE(eventually([&] { return finished.load() == 5; }));
  EXPECT_EQ(pool.threads(), 3u);
}

// A task's captures (a worker slot, say) must not stay with an idle thread.
TEST(ThreadPool, ATaskIsDestroyedBeforeItsThreadTakesTheNext) {
  util::ThreadPool pool(1, "test-pool");
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  ASSERT_TRUE(pool.post([held] {}));
  // Leaves the task's own copy as the only owner that `watch` can count.
  held.reset();
  long holders = -1;
  // The single thread reaches this task after the first one, so a count of 0 means the first
  // task's captures are already gone; -1 would mean this never ran.
  run_and_wait(pool, [&] { holders = watch.use_count(); });
  EXPECT_EQ(holders, 0);
}

TEST(ThreadPool, AThrowingTaskEndsOnlyItself) {
  util::ThreadPool pool(1, "test-pool");
  ASSERT_TRUE(pool.post([] { throw std::runtime_error("failed"); }));
  bool ran = false;
  run_and_wait(pool, [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(ThreadPool, ItsEndDropsTasksNotStartedAndWaitsForTheRunningOnes) {
  auto pool = std::make_unique<util::ThreadPool>(1, "test-pool");
  Gate gate;
  bool first_finished = false;
  bool second_ran = false;
  ASSERT_TRUE(pool->post([&] {
    gate.pass();
    first_finished = true;
  }));
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  ASSERT_TRUE(pool->post([&, held] { second_ran = true; }));
  held.reset();
  // Without this wait the pool could end before the first task starts, and drop it as well.
  gate.wait_for_arrivals(1);
  // Ending the pool blocks until the running task returns, and that task needs the gate this
  // thread opens later, so the reset gets its own thread.
  std::thread ending([&] { pool.reset(); });
  ASSERT_TRUE(eventually([&] { return watch.expired(); })) << "the unstarted task was not dropped";
  gate.open();
  // Joining first makes the plain flags below readable without a race.
  ending.join();
  EXPECT_TRUE(first_finished);
  EXPECT_FALSE(second_ran);
}

}  // namespace
