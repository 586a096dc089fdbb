#pragma once
// The processor time the calling thread has used. A cost measured by it is
// the work done on this thread alone, whatever else the machine is doing,
// where a wall clock would judge the machine's load.
//
// Header-only and free of GoogleTest.
#include <time.h>

#include <chrono>

namespace test {

inline std::chrono::nanoseconds thread_cpu() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace test
