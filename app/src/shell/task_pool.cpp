/*
 * Runs posted tasks on detached threads that loop forever over one shared queue, oldest task
 * first.
 */
#include "shell/task_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "util/thread.hpp"

namespace shell {

struct TaskPool::Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> tasks;

  std::function<void()> take() {
    std::unique_lock lock(mutex);
    // The condition is tested before sleeping and after each wake-up, so an early post or a
    // spurious wake-up does no harm.
    ready.wait(lock, [&] { return !tasks.empty(); });
    auto task = std::move(tasks.front());
    tasks.pop_front();
    return task;
  }
};

namespace {

void work(const std::shared_ptr<TaskPool::Queue>& queue) {
  for (;;) {
    auto task = queue->take();
    try {
      // The queue's mutex is already released here, so a task may post another.
      task();
    } catch (...) {
      // A task answers its own call; one that throws must not end the worker.
    }
  }
}

}  // namespace

TaskPool::TaskPool(std::size_t workers) : queue_(std::make_shared<Queue>()) {
  for (std::size_t i = 0; i < workers; ++i) {
    // Captures the queue, not the pool, which may be destroyed first.
    util::spawn_detached_or_die([queue = queue_] { work(queue); });
  }
}

void TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->tasks.push_back(std::move(task));
  }
  queue_->ready.notify_one();
}

}  // namespace shell
