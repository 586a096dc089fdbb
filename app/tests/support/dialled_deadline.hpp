#pragma once
// Shortens the deadline of every connection the process opens for as long as
// it lives, so that a test of a stalled peer takes seconds, not minutes.
#include <chrono>

#include "network/identity.hpp"
#include "network/identity_detail.hpp"

namespace test {

class ShortDialledDeadline {
 public:
  explicit ShortDialledDeadline(std::chrono::milliseconds deadline) {
    identity::set_dialled_deadline_for_tests(deadline);
  }
  ~ShortDialledDeadline() { identity::set_dialled_deadline_for_tests(identity::dialled_deadline); }
  ShortDialledDeadline(const ShortDialledDeadline&) = delete;
  ShortDialledDeadline& operator=(const ShortDialledDeadline&) = delete;
};

}  // namespace test
