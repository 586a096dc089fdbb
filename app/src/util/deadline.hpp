#pragma once
// An overall time limit across a run of blocking socket calls.
//
// A socket's own read and write time-outs bound each call, not a sequence of
// them: a peer that sends one byte every few seconds never trips a 10 s
// time-out and can hold a connection (and the worker serving it) for ever.
// A Deadline bounds the whole sequence: before every blocking call the
// socket's time-outs are shrunk to what is left of it (never more than the
// per-call time-out), and once nothing is left the call is not made and the
// time-out error is returned.
//
// DeadlineStream is the plain phase of a connection under a deadline; the TLS
// stream applies the same Deadline inside its own socket reads and writes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "util/result.hpp"
#include "util/stream.hpp"

namespace util {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // No overall limit: the socket keeps the time-outs it was given.
  Deadline() = default;

  // A copy arms the socket afresh on its first call: whoever held the socket
  // in between may have set other time-outs.
  Deadline(const Deadline& other) : until_(other.until_), per_call_(other.per_call_) {}
  Deadline& operator=(const Deadline& other) {
    until_ = other.until_;
    per_call_ = other.per_call_;
    armed_full_ = false;
    shrunk_ = false;
    return *this;
  }

  // Every call gets at most `per_call`, and all of them end `budget` from now.
  static Deadline within(std::chrono::milliseconds budget, std::chrono::milliseconds per_call) {
    return Deadline(Clock::now() + budget, per_call);
  }

  [[nodiscard]] bool limited() const { return until_.has_value(); }

  // Before one blocking call on `fd`: its read and write time-outs become
  // min(per-call, time left). The time-out error when no time is left.
  [[nodiscard]] Status arm(int fd) const;

  // Gives `fd` back its per-call time-outs; the deadline is not applied again.
  [[nodiscard]] Status release(int fd);

  // Whether `error`, a time-out that a call on the socket just met, came before the
  // deadline that the last arm() shrank it to: the socket's timer counts in
  // kernel ticks and may end up to one early. The call is then made again
  // for the sliver that is left.
  [[nodiscard]] bool cut_short(int error) const;

 private:
  Deadline(Clock::time_point until, std::chrono::milliseconds per_call) : until_(until), per_call_(per_call) {}

  std::optional<Clock::time_point> until_;
  std::chrono::milliseconds per_call_{0};
  // Set once this copy has given the socket the full per-call time-outs.
  // While more than that is left there is nothing to shrink, so the many
  // small reads of a handshake cost no system calls; once less is left, every
  // call shrinks the time-outs again.
  mutable bool armed_full_ = false;
  // Set while the socket's time-outs are what was left of the deadline.
  mutable bool shrunk_ = false;
};

// The text of a call that ran out of time.
std::string timeout_error();

// Reads and writes straight on a socket descriptor it does not own, every
// call inside `deadline`. It never reads ahead, so that the plain phase of a
// connection leaves whatever follows on the socket for the next step.
class DeadlineStream final : public Stream {
 public:
  DeadlineStream(int fd, const Deadline& deadline) noexcept : fd_(fd), deadline_(deadline) {}
  Result<std::size_t> read_some(std::span<std::uint8_t> out) override;
  Status write_all(std::span<const std::uint8_t> bytes) override;

 private:
  int fd_;
  const Deadline& deadline_;
};

}  // namespace util
