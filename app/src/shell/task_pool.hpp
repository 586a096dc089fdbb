#pragma once
// The pool on which the asynchronous commands run ("open_settings",
// "set_interface_enabled", "add_peer"): a few detached workers taking tasks
// from one queue in order. The workers share the queue's ownership, so the
// pool may be dropped while they still run, and the process may end with
// them blocked in a task.
#include <cstddef>
#include <functional>
#include <memory>

#include "lib/lib.hpp"

namespace shell {

// Enough for the page's calls to overlap (each view runs one command at a
// time) while a slow peer holds one worker in "add_peer".
inline constexpr std::size_t task_pool_workers = 4;

class TaskPool final : public lib::TaskPool {
 public:
  explicit TaskPool(std::size_t workers = task_pool_workers);
  void post(std::function<void()> task) override;

  struct Queue;

 private:
  std::shared_ptr<Queue> queue_;
};

}  // namespace shell
