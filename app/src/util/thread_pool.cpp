#include "util/thread_pool.hpp"

#include <pthread.h>

#include <system_error>
#include <utility>

namespace util {

ThreadPool::ThreadPool(std::size_t max_threads, std::string name) : max_threads_(max_threads), name_(std::move(name)) {}

ThreadPool::~ThreadPool() {
  std::deque<std::function<void()>> unstarted;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    unstarted = std::move(tasks_);
  }
  // What the unstarted tasks hold goes at once, not after the running ones.
  unstarted.clear();
  ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool ThreadPool::post(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  tasks_.push_back(std::move(task));
  // Every queued task beyond the threads already waiting needs one more.
  if (tasks_.size() > waiting_ && threads_.size() < max_threads_ && !add_thread() && threads_.empty()) {
    std::function<void()> unrun = std::move(tasks_.back());
    tasks_.pop_back();
    lock.unlock();
    return false;
  }
  lock.unlock();
  ready_.notify_one();
  return true;
}

std::size_t ThreadPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

bool ThreadPool::add_thread() {
  try {
    threads_.emplace_back([this]() noexcept { work(); });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void ThreadPool::work() noexcept {
  // A name the system refuses only goes unnamed.
  (void)::pthread_setname_np(::pthread_self(), name_.c_str());
  try {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++waiting_;
      ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      --waiting_;
      if (stopping_) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // A failing task ends only itself.
      }
      // What the task holds goes before the thread waits again.
      task = nullptr;
      lock.lock();
    }
  } catch (...) {
    // Nothing above throws but the locking itself; the thread then ends.
  }
}

}  // namespace util
