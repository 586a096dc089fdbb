#pragma once
// Detached worker threads whose body can never take the process down with an
// escaping exception, and the two ways of reacting when no thread can be made.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace util {

// Starts `body` on a new detached thread. Returns false when the system cannot
// create a thread; `body` has then not run and was destroyed.
template <class Body>
[[nodiscard]] bool try_spawn_detached(Body&& body) {
  try {
    std::thread([body = std::forward<Body>(body)]() mutable noexcept {
      try {
        body();
      } catch (...) {
        // A failure inside a worker ends only that worker.
      }
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// For threads the program cannot run without (a command's worker, the
// supervisor, a chat delivery): no thread means the process cannot go on.
template <class Body>
void spawn_detached_or_die(Body&& body) {
  if (!try_spawn_detached(std::forward<Body>(body))) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace util
