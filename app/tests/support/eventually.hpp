#pragma once
// The one wait of the tests on something another thread makes true.
//
// Header-only and free of GoogleTest.
#include <chrono>
#include <thread>

namespace test {

// Polls `done` every `step` until it holds or `limit` has passed; its last
// value. The default limit is for a loaded machine: it bounds a wait that
// normally ends within milliseconds, and says nothing about speed.
template <class Predicate>
bool eventually(Predicate&& done, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace test
