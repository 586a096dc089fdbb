/*
 * Hands out numbered turns per key and lets a holder block until its number comes up. `draw`
 * counts up a line's `drawn`, `wait_for` sleeps until `current` reaches the number, and `end`,
 * called by the destructor, moves `current` on.
 */
#include "util/turns.hpp"

#include <utility>

namespace util {

TurnLines::Turn::Turn(std::shared_ptr<TurnLines> lines, std::string key, std::uint64_t number)
    : lines_(std::move(lines)), key_(std::move(key)), number_(number) {}

// The move empties `lines_` in the source, so its destructor ends nothing and the number ends
// once.
TurnLines::Turn::Turn(Turn&& other) noexcept
    : lines_(std::move(other.lines_)), key_(std::move(other.key_)), number_(other.number_) {}

TurnLines::Turn::~Turn() {
  if (lines_) lines_->end(key_, number_);
}

void TurnLines::Turn::wait() const {
  if (lines_) lines_->wait_for(key_, number_);
}

TurnLines::Turn TurnLines::draw(const std::string& key) {
  std::lock_guard lock(mutex_);
  const std::uint64_t number = lines_[key].drawn++;
  return Turn(shared_from_this(), key, number);
}

std::size_t TurnLines::open_lines() {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

void TurnLines::wait_for(const std::string& key, std::uint64_t number) {
  std::unique_lock lock(mutex_);
  // The line lasts while this turn has not ended.
  Line& line = lines_.find(key)->second;
  line.moved.wait(lock, [&] { return line.current == number; });
}

void TurnLines::end(const std::string& key, std::uint64_t number) {
  std::lock_guard lock(mutex_);
  const auto it = lines_.find(key);
  Line& line = it->second;
  // With turns 0, 1 and 2 drawn, ending 1 first only records it; ending 0 then steps `current` to
  // 1, the loop below takes it on to 2, and turn 2 may go.
  if (number != line.current) {
    line.ended_early.insert(number);
    return;
  }
  ++line.current;
  while (!line.ended_early.empty() && *line.ended_early.begin() == line.current) {
    line.ended_early.erase(line.ended_early.begin());
    ++line.current;
  }
  if (line.current == line.drawn) {
    // Nobody waits on a line all of whose turns have ended.
    lines_.erase(it);
    return;
  }
  // Waiters for different numbers share `moved`, so waking just one could pick a turn that is not
  // next.
  line.moved.notify_all();
}

}  // namespace util
