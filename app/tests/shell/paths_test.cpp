// Paths from the system to the page: a drop leaves out names that are not
// UTF-8 and carries paths only when they are known (enter and drop); a
// chooser result is refused whole for one such name.
#include "shell/paths.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace {

using Paths = std::vector<std::string>;

TEST(DropPayload, PathsOnlyForEnterAndDropAndOnlyUtf8Names) {
  const Paths dropped = {"/home/u/a.txt", "/home/u/\xff\xfe.bin", "/home/u/日本語 \"名\".txt", "/tmp/\xc3"};
  struct Case {
    shell::DropStage stage;
    Paths paths;
    std::string payload;
  };
  const Case cases[] = {
      {shell::DropStage::enter, dropped, R"({"paths":["/home/u/a.txt","/home/u/日本語 \"名\".txt"],"type":"enter"})"},
      {shell::DropStage::drop, dropped, R"({"paths":["/home/u/a.txt","/home/u/日本語 \"名\".txt"],"type":"drop"})"},
      {shell::DropStage::over, dropped, R"({"type":"over"})"},
      {shell::DropStage::leave, dropped, R"({"type":"leave"})"},
      // Every name left out: the list is still there, empty.
      {shell::DropStage::drop, {"/\x80"}, R"({"paths":[],"type":"drop"})"},
      {shell::DropStage::enter, {}, R"({"paths":[],"type":"enter"})"},
  };
  for (const Case& c : cases) {
    const std::string payload = shell::drop_payload(c.stage, c.paths);
    EXPECT_EQ(payload, c.payload);
    EXPECT_TRUE(util::json::parse(payload).has_value()) << payload;
  }
}

TEST(DialogResult, ShapeFollowsTheOptionsAndNonUtf8RefusesTheWhole) {
  struct Case {
    shell::DialogOptions options;
    shell::DialogPaths chosen;
    // The result's JSON, or the error text.
    std::string expected;
    bool ok;
  };
  const shell::DialogOptions single{.multiple = false, .directory = true};
  const shell::DialogOptions several{.multiple = true, .directory = false};
  const Case cases[] = {
      {single, std::nullopt, "null", true},
      {several, std::nullopt, "null", true},
      {single, Paths{"/home/u/受信"}, R"("/home/u/受信")", true},
      {several, Paths{"/a", "/b"}, R"(["/a","/b"])", true},
      {several, Paths{"/a"}, R"(["/a"])", true},
      {several, Paths{}, "[]", true},
      {single, Paths{}, "null", true},
      {several, Paths{"/a", "/b\xff"}, "UTF-8以外のファイル名は扱えません", false},
      {single, Paths{"/\xc0\xaf"}, "UTF-8以外のファイル名は扱えません", false},
  };
  for (const Case& c : cases) {
    const auto result = shell::dialog_result(c.options, c.chosen);
    if (c.ok) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(util::json::dump(*result), c.expected);
    } else {
      ASSERT_FALSE(result.has_value()) << util::json::dump(*result);
      EXPECT_EQ(result.error(), c.expected);
    }
  }
}

}  // namespace
