/*
 * Keeps a sliding window of recent ends and the last planned reload, from which each wait is
 * computed.
 */
#include "shell/page_recovery.hpp"

#include <algorithm>

namespace shell {

std::optional<PageRecovery::Clock::duration> PageRecovery::delay_after_end(Clock::time_point now) {
  if (given_up_) return std::nullopt;
  while (!recent_ends_.empty() && now - recent_ends_.front() >= end_window) recent_ends_.pop_front();
  recent_ends_.push_back(now);
  if (std::ssize(recent_ends_) >= ends_to_give_up) {
    given_up_ = true;
    return std::nullopt;
  }
  // Ends at 0 s and 2 s: the second reloads at 5 s, a 3 s wait.
  const Clock::time_point reload_at = last_reload_ ? std::max(now, *last_reload_ + reload_gap) : now;
  last_reload_ = reload_at;
  return reload_at - now;
}

}  // namespace shell
