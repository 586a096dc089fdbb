#pragma once
// A few reusable threads for short tasks that would otherwise each start a
// thread of their own.
//
// Threads: made on demand, when a task arrives and no thread is waiting for
// one, up to `max_threads`; then kept. A waiting thread sleeps on a condition
// variable without a time-out, so an idle pool costs no wake-ups. A thread
// runs one task at a time and destroys it, with everything it holds, before
// it waits for the next. A task that throws ends only itself.
//
// Ownership: the destructor drops the tasks not yet started, lets the running
// ones finish and joins every thread, so no thread outlives the pool or what
// its tasks hold. It must not run on one of the pool's own threads, nor
// alongside a `post`.
//
// Locks: one mutex over the queue and the counts, never held while a task
// runs or is destroyed.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace util {

class ThreadPool {
 public:
  // Its threads carry `name` (at most 15 bytes), so they can be told apart.
  ThreadPool(std::size_t max_threads, std::string name);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `task` for the next free thread. False when the pool has no
  // thread and the system cannot make one: `task` has then not run and was
  // destroyed. With every thread busy it waits in the queue.
  [[nodiscard]] bool post(std::function<void()> task);

  // How many threads the pool has made so far.
  [[nodiscard]] std::size_t threads() const;

 private:
  void work() noexcept;
  // Whether a thread was made; called with `mutex_` held.
  bool add_thread();

  const std::size_t max_threads_;
  const std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t waiting_ = 0;
  bool stopping_ = false;
};

}  // namespace util
