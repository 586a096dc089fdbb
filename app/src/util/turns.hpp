#pragma once
// Turns taken in the order they were drawn, one line of turns per key.
//
// A turn is drawn on the thread that fixes the order (so two draws on one
// line are ordered by that thread), handed to a worker, and waited for
// there: `wait` returns once every turn drawn before it on its line has
// ended. A turn ends when its holder is destroyed, whatever ended its work
// (done, an exception, a worker that never started and dropped it), so no
// later turn can wait for one that nobody holds any more.
//
// Each turn keeps its lines alive through a shared reference, so a worker
// that outlives whoever made the lines still finds them. One mutex guards
// every line; it is taken with no other lock held and never held by a
// waiter while it is not waiting. A line is dropped once every turn drawn
// on it has ended, so the bookkeeping is as large as the turns held.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace util {

class TurnLines : public std::enable_shared_from_this<TurnLines> {
 public:
  class Turn {
   public:
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

    // Blocks until every earlier turn of this line has ended.
    void wait() const;

   private:
    friend class TurnLines;
    Turn(std::shared_ptr<TurnLines> lines, std::string key, std::uint64_t number);
    std::shared_ptr<TurnLines> lines_;
    std::string key_;
    std::uint64_t number_ = 0;
  };

  // The next turn of the line of `key`. The lines must be held by a shared_ptr.
  [[nodiscard]] Turn draw(const std::string& key);

  // How many lines have turns that have not ended.
  [[nodiscard]] std::size_t open_lines();

 private:
  struct Line {
    std::uint64_t drawn = 0;
    // The turn whose holder may go: every one below it has ended.
    std::uint64_t current = 0;
    // Turns above `current` that ended before it (a worker that never started).
    std::set<std::uint64_t> ended_early;
    std::condition_variable moved;
  };
  void end(const std::string& key, std::uint64_t number);
  void wait_for(const std::string& key, std::uint64_t number);

  std::mutex mutex_;
  std::map<std::string, Line> lines_;
};

}  // namespace util
