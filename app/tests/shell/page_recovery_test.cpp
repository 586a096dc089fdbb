// A window whose web process ends (in a software GL driver, say): when it
// reloads its page, so that the window does not stay an empty rectangle, and
// when it gives up rather than reload a page that keeps dying.
#include "shell/page_recovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = shell::PageRecovery::Clock;

// One end of the web process, in milliseconds after the first, and what the
// window does: reload after `reload_ms`, or give up (nullopt).
struct End {
  int at_ms;
  std::optional<int> reload_ms;
};

struct Case {
  std::string name;
  std::vector<End> ends;
};

TEST(PageRecovery, ReloadsAtMostOncePerGapAndGivesUpAtTheThirdEndWithinAMinute) {
  const Case cases[] = {
      {"a first end reloads at once", {{0, 0}}},
      {"ends farther apart than the gap reload at once", {{0, 0}, {5'000, 0}}},
      {"an end soon after a reload waits for the gap", {{0, 0}, {1'000, 4'000}}},
      {"the gap counts from the reload, not from the end", {{0, 0}, {4'999, 1}}},
      {"the third end within a minute gives up", {{0, 0}, {10'000, 0}, {59'999, std::nullopt}}},
      {"three quick ends give up", {{0, 0}, {100, 4'900}, {5'200, std::nullopt}}},
      {"an end a minute after the first no longer counts it",
       {{0, 0}, {30'000, 0}, {60'000, 0}, {89'999, std::nullopt}}},
      {"ends spread out never give up", {{0, 0}, {40'000, 0}, {80'000, 0}, {120'000, 0}, {160'000, 0}}},
      {"once given up, the window stays so", {{0, 0}, {6'000, 0}, {12'000, std::nullopt}, {600'000, std::nullopt}}},
  };
  const Clock::time_point start = Clock::now();
  for (const Case& c : cases) {
    shell::PageRecovery recovery;
    for (const End& end : c.ends) {
      const auto delay = recovery.delay_after_end(start + std::chrono::milliseconds(end.at_ms));
      const std::optional<Clock::duration> expected =
          end.reload_ms ? std::optional<Clock::duration>(std::chrono::milliseconds(*end.reload_ms)) : std::nullopt;
      EXPECT_EQ(delay, expected) << c.name << ", the end at " << end.at_ms << " ms";
    }
  }
}

}  // namespace
