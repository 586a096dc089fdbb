#pragma once
// How a window answers the end of its page's web process (a crash in the
// graphics driver, the kernel's out-of-memory killer): it loads its page
// again, but never more often than once per `reload_gap`, so a page that
// dies as soon as it loads does not spin a process up again and again; and
// once `ends_to_give_up` ends fall within `end_window`, reloading is given
// up, since whatever kills the process will only do so again, and the
// window says so instead of showing a dead page.
//
// Display-free: the caller tells the instant of each end, and this answers
// when to reload. One per window, touched on the main thread only.
#include <chrono>
#include <deque>
#include <optional>
#include <string_view>

namespace shell {

inline constexpr std::chrono::seconds reload_gap{5};
inline constexpr std::chrono::minutes end_window{1};
inline constexpr int ends_to_give_up = 3;

// What the window shows, as a native widget, once it gives up.
inline constexpr std::string_view cannot_resume_text = "表示を再開できませんでした。アプリを再起動してください";

class PageRecovery {
 public:
  using Clock = std::chrono::steady_clock;

  // The web process ended at `now`: how long to wait before reloading the
  // page, or nothing when the window gives up (then and for every later end).
  std::optional<Clock::duration> delay_after_end(Clock::time_point now);

 private:
  // The ends within `end_window` of the latest one, oldest first.
  std::deque<Clock::time_point> recent_ends_;
  std::optional<Clock::time_point> last_reload_;
  bool given_up_ = false;
};

}  // namespace shell
