// ctest-labels: threaded
// The pool of the asynchronous commands: every task runs exactly once, its
// workers overlap (a slow "add_peer" must not hold up the others), and a task
// that throws does not cost a worker.
#include "shell/task_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "eventually.hpp"

namespace {

using namespace std::chrono_literals;

// Tasks that each wait until `expected` of them are running at the same time.
class Rendezvous {
 public:
  explicit Rendezvous(int expected) : expected_(expected) {}

  void arrive() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    if (changed_.wait_for(lock, 10s, [&] { return arrived_ >= expected_; })) ++met_;
    ++left_;
    changed_.notify_all();
  }
  // True when every task met all the others; waits for them to leave.
  bool all_met() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return left_ == expected_; });
    return met_ == expected_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const int expected_;
  int arrived_ = 0;
  int met_ = 0;
  int left_ = 0;
};

TEST(TaskPool, EveryTaskRunsExactlyOnce) {
  shell::TaskPool pool;
  constexpr int posters = 8;
  constexpr int tasks_each = 500;
  auto runs = std::make_shared<std::vector<std::atomic<int>>>(posters * tasks_each);
  auto done = std::make_shared<std::atomic<int>>(0);
  std::vector<std::thread> threads;
  for (int p = 0; p < posters; ++p) {
    threads.emplace_back([&pool, runs, done, p] {
      for (int k = 0; k < tasks_each; ++k) {
        pool.post([runs, done, i = p * tasks_each + k] {
          ++(*runs)[i];
          ++*done;
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(test::eventually([&] { return done->load() >= posters * tasks_each; }));
  // A task that would run twice runs before the queue's later tasks end, so
  // once every worker meets in one last round of tasks it has shown.
  auto last_round = std::make_shared<Rendezvous>(static_cast<int>(shell::task_pool_workers));
  for (std::size_t i = 0; i < shell::task_pool_workers; ++i) pool.post([last_round] { last_round->arrive(); });
  ASSERT_TRUE(last_round->all_met());
  ASSERT_EQ(done->load(), posters * tasks_each);
  for (std::size_t i = 0; i < runs->size(); ++i) ASSERT_EQ((*runs)[i].load(), 1) << "task " << i;
}

TEST(TaskPool, AllWorkersRunAtOnce) {
  shell::TaskPool pool;
  auto meeting = std::make_shared<Rendezvous>(static_cast<int>(shell::task_pool_workers));
  for (std::size_t i = 0; i < shell::task_pool_workers; ++i) pool.post([meeting] { meeting->arrive(); });
  EXPECT_TRUE(meeting->all_met());
}

TEST(TaskPool, ThrowingTasksKeepTheirWorkers) {
  constexpr std::size_t workers = 2;
  shell::TaskPool pool(workers);
  for (int i = 0; i < 10; ++i) pool.post([] { throw std::runtime_error("a task failed"); });
  pool.post([] { throw 42; });
  auto meeting = std::make_shared<Rendezvous>(static_cast<int>(workers));
  for (std::size_t i = 0; i < workers; ++i) pool.post([meeting] { meeting->arrive(); });
  EXPECT_TRUE(meeting->all_met()) << "a worker ended with a task's exception";
}

}  // namespace
