#pragma once
// Stores changes in the order in which they were made, on a thread of its
// own, so that a slow commit (a whole record written and synced) never holds
// up the thread that makes them.
//
// Commits are spaced: changes made within `spacing` of the last commit wait
// and are handed to the commit callback together, in order. drain() and the
// recorder's end commit at once; take() hands what waits to the caller, to
// store with a change of its own. Without a thread (it could not be made)
// every change is committed at once on the recording thread. A commit that
// throws is dropped, as a failed write would be.
//
// Threads: any thread may record, take and drain; the callback runs on the
// recorder's thread (or the recording one), one commit at a time.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace util {

template <class Change>
class Recorder {
 public:
  using Commit = std::function<void(const std::vector<Change>& batch)>;

  Recorder(Commit commit, std::chrono::milliseconds spacing) : commit_(std::move(commit)), spacing_(spacing) {
    try {
      worker_ = std::thread([this]() noexcept { run(); });
    } catch (const std::system_error&) {
      // Committed at once then.
    }
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // Whatever was recorded is still committed.
  ~Recorder() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  void record(Change change) {
    if (!worker_.joinable()) {
      commit(std::vector<Change>{std::move(change)});
      return;
    }
    {
      std::lock_guard lock(mutex_);
      queued_.push_back(std::move(change));
    }
    wake_.notify_all();
  }

  // The changes recorded and not yet being committed, handed to the caller to
  // store with a change of its own. Returns once no commit is under way, so
  // that nothing committed later can overtake what it holds.
  std::vector<Change> take() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return !storing_; });
    std::vector<Change> taken = std::exchange(queued_, {});
    // The worker may be waiting out its spacing for what was taken.
    wake_.notify_all();
    return taken;
  }

  // Commits everything recorded so far, now, and returns once it is committed.
  void drain() {
    std::unique_lock lock(mutex_);
    ++draining_;
    wake_.notify_all();
    wake_.wait(lock, [&] { return queued_.empty() && !storing_; });
    --draining_;
  }

 private:
  using Clock = std::chrono::steady_clock;

  void commit(const std::vector<Change>& batch) noexcept {
    try {
      commit_(batch);
    } catch (...) {
      // Dropped, as a failed write would be.
    }
  }

  void run() noexcept {
    std::unique_lock lock(mutex_);
    auto last_commit = Clock::now() - spacing_;
    for (;;) {
      wake_.wait(lock, [&] { return !queued_.empty() || stop_; });
      if (queued_.empty()) return;
      wake_.wait_until(lock, last_commit + spacing_, [&] { return stop_ || draining_ > 0 || queued_.empty(); });
      // Taken meanwhile.
      if (queued_.empty()) continue;
      std::vector<Change> batch = std::exchange(queued_, {});
      storing_ = true;
      lock.unlock();
      commit(batch);
      last_commit = Clock::now();
      lock.lock();
      storing_ = false;
      wake_.notify_all();
    }
  }

  const Commit commit_;
  const std::chrono::milliseconds spacing_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Change> queued_;
  int draining_ = 0;
  bool storing_ = false;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace util
