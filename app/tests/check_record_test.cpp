// ctest-labels: threaded
// The speed check's record and the file gate: the record's expiry and end,
// and the gate's hold of the check's lock.
#include "features/check_record.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "asleep.hpp"
#include "eventually.hpp"
#include "free_port.hpp"
#include "two_copies.hpp"

namespace {

using namespace std::chrono_literals;
using check_record::Session;
using test::eventually;

TEST(SessionRecord, ExpiresAtItsDeadlineExactly) {
  // The deadline itself counts as expired: one nanosecond before it the session still runs, at it
  // and one past it the session has ended with an error. The time is passed in, so nothing waits.
  for (const auto& [offset, status] : std::vector<std::pair<std::chrono::nanoseconds, std::string>>{
           {-1ns, "running"}, {0ns, "expired"}, {1ns, "expired"}}) {
    Session s;
    s.status = "running";
    s.deadline = model::Clock::now();
    s.expire(s.deadline + offset);
    EXPECT_EQ(s.status, status);
    EXPECT_EQ(s.error.has_value(), status == "expired");
    if (s.error) {
      EXPECT_EQ(*s.error, "測定の待機・実行期限が切れました");
    }
  }
}

TEST(SessionRecord, FinishShutsTheConnectionDownNotJustClosesIt) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  util::UniqueFd far(pair[1]);
  util::UniqueFd near(pair[0]);
  // A run's own descriptor of the same connection, blocked in a read.
  util::UniqueFd runs(::fcntl(near.get(), F_DUPFD_CLOEXEC, 0));
  Session s;
  s.status = "running";
  s.socket = std::move(near);
  // recv() returns -1, 0 or a byte count, so -2 can only mean that the read has not returned yet.
  std::atomic<ssize_t> got{-2};
  std::atomic<pid_t> reading{0};
  std::thread reader([&] {
    reading = test::thread_id();
    char c;
    got = ::recv(runs.get(), &c, 1, 0);
  });
  // Finishing before the reader sleeps in recv() would not show that a read already blocked is
  // woken.
  EXPECT_TRUE(eventually([&] { return reading.load() != 0 && test::asleep(reading.load()); }));
  s.finish("canceled");
  reader.join();
  // Zero is end of stream. Closing `near` alone would leave the reader blocked, since `runs` keeps
  // the connection open; a shutdown acts on the connection that both descriptors share.
  EXPECT_EQ(got.load(), 0);
  EXPECT_FALSE(s.socket.valid());
  EXPECT_EQ(s.status, "canceled");
  EXPECT_FALSE(s.error.has_value());
  char c;
  EXPECT_EQ(::recv(far.get(), &c, 1, 0), 0);
}

struct Gate : testing::Test {
  // Declared before `rt`, which is initialised from it.
  test::Copy copy{test::free_port()};
  model::Runtime& rt = *copy.rt;

  void seed(std::string_view status) {
    auto s = std::make_shared<Session>();
    s->status = status;
    // An hour ahead, so that the deadline cannot pass while a test runs.
    s->deadline = model::Clock::now() + 1h;
    *rt.speed.lock() = std::move(s);
  }
};

TEST_F(Gate, HoldsTheLockUntilReleased) {
  seed("completed");
  auto gate = check_record::file_gate(rt);
  ASSERT_TRUE(gate.has_value());
  std::atomic<bool> entered{false};
  std::atomic<pid_t> reading{0};
  std::thread other([&] {
    reading = test::thread_id();
    (void)rt.speed.lock();
    entered = true;
  });
  // A lock taken past the gate would set `entered` instead of waiting.
  EXPECT_TRUE(eventually([&] { return entered.load() || (reading.load() != 0 && test::asleep(reading.load())); }));
  EXPECT_FALSE(entered.load());
  // Must come before the join: the other thread is waiting for this lock, and joining it first
  // would never return.
  gate->unlock();
  other.join();
  EXPECT_TRUE(entered.load());
}

}  // namespace
