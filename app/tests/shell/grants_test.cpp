// Which window may call which of the shell's operations: the grant is the
// calling window's, found by its exact label; an unknown window has none.
#include "shell/grants.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_view_literals;

std::vector<std::string_view> every_operation() {
  std::vector<std::string_view> keys(shell::default_operations().begin(), shell::default_operations().end());
  keys.push_back(shell::op::dialog_open);
  keys.push_back(shell::op::window_close);
  return keys;
}

bool in_default_set(std::string_view key) {
  return std::ranges::find(shell::default_operations(), key) != shell::default_operations().end();
}

TEST(Grants, EachWindowHasTheDefaultSetAndItsOneExtra) {
  struct Case {
    std::string_view label;
    std::string_view key;
    bool allowed;
  };
  const Case cases[] = {
      {"main", "dialog:open", true},
      {"main", "window:close", false},
      {"settings", "dialog:open", false},
      {"settings", "window:close", true},
      // Labels are matched exactly: no case folding, no trimming, no prefix.
      {"Main", "dialog:open", false},
      {"main ", "dialog:open", false},
      {"settings2", "window:close", false},
      {"", "window:label", false},
      {"other", "app:name", false},
      {"other", "event:listen", false},
      // What the shell does not implement is no grant's, whoever asks.
      {"main", "dialog:save", false},
      {"main", "window:set-title", false},
      {"settings", "window:create", false},
      {"main", "event:emit", false},
      {"main", "", false},
      {"main", "DIALOG:OPEN", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell::allowed(c.label, c.key), c.allowed) << c.label << " / " << c.key;
  }
}

TEST(Grants, BothWindowsHaveEveryDefaultOperationAndOthersNone) {
  for (std::string_view key : shell::default_operations()) {
    EXPECT_TRUE(shell::is_operation(key)) << key;
    EXPECT_TRUE(shell::allowed("main", key)) << key;
    EXPECT_TRUE(shell::allowed("settings", key)) << key;
    EXPECT_FALSE(shell::allowed("unknown", key)) << key;
  }
  for (std::string_view key : every_operation()) EXPECT_TRUE(shell::is_operation(key)) << key;
  for (std::string_view key : {"dialog:save"sv, "window:set-title"sv, "app:exit"sv, "snapshot"sv}) {
    EXPECT_FALSE(shell::is_operation(key)) << key;
  }
}

TEST(Grants, TheDefaultSetOnlyQueriesAndListens) {
  // Opening a chooser and closing a window are each one window's alone.
  EXPECT_FALSE(in_default_set(shell::op::dialog_open));
  EXPECT_FALSE(in_default_set(shell::op::window_close));
  for (std::string_view key :
       {"app:name"sv, "app:version"sv, "app:identifier"sv, "window:label"sv, "window:title"sv, "window:inner-size"sv,
        "event:listen"sv, "event:unlisten"sv}) {
    EXPECT_TRUE(in_default_set(key)) << key;
  }
  ASSERT_EQ(shell::window_grants().size(), 2u);
  for (const shell::WindowGrant& grant : shell::window_grants()) {
    EXPECT_EQ(grant.extra.size(), 1u) << grant.label;
  }
}

TEST(Grants, RefusalTextNamesTheOperationAndTheWindow) {
  EXPECT_EQ(shell::not_allowed_text("window:close", "main"), "`window:close` is not allowed in window `main`");
  EXPECT_EQ(shell::unknown_operation_text("dialog:save"), "operation `dialog:save` not found");
  // What the page sent is echoed as text that can be written as JSON.
  EXPECT_EQ(shell::unknown_operation_text("x\xff"), "operation `x\xEF\xBF\xBD` not found");
}

}  // namespace
