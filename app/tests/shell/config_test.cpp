// The compiled-in configuration: the content policy as the page receives it,
// the one window that opens by itself, the product's names and the window
// icon's pixels.
#include "shell/config.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Sources = std::vector<std::string_view>;

// Keeps empty pieces, and returns a text without the separator as a single piece. The separator
// must not be empty: `find` would then match at `start` each time and the loop would not end.
std::vector<std::string> split(const std::string& text, std::string_view separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    // On the last piece `at` is npos, so the count is far too large; `substr` limits it to the end
    // of the text.
    out.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + separator.size();
  }
}

TEST(ContentPolicy, TextIsDirectiveBySpaceSeparatedSources) {
  const shell::ContentPolicy none{};
  EXPECT_EQ(none.text(), "");
  const shell::ContentPolicy one{{{"default-src", {"'none'"}}}};
  EXPECT_EQ(one.text(), "default-src 'none'");
  // A directive without sources is its bare name, with no space after it, and the last directive
  // has no "; " behind it.
  const shell::ContentPolicy three{{{"a", {"x", "y"}}, {"b", {}}, {"c", {"z"}}}};
  EXPECT_EQ(three.text(), "a x y; b; c z");
}

TEST(ContentPolicy, ConfiguredPolicyDirectiveByDirective) {
  const std::string text = shell::product_config().content_policy.text();
  const std::vector<std::string> directives = split(text, "; ");
  // An ASSERT, because the lines below index the four directives directly; the same holds for the
  // size checks on `parts`.
  ASSERT_EQ(directives.size(), 4u) << text;
  std::vector<std::vector<std::string>> parts;
  // The first piece of each directive is its name, so a directive with two sources has three
  // parts.
  for (const std::string& directive : directives) parts.push_back(split(directive, " "));

  EXPECT_EQ(directives[0], "default-src 'self'");
  // The command channel's scheme, then its endpoint over plain web on a local host name.
  ASSERT_EQ(parts[1].size(), 3u) << directives[1];
  EXPECT_EQ(parts[1][0], "connect-src");
  EXPECT_EQ(parts[1][1], "ipc:");
  // Pins only the scheme and the end of the host name; what stands between them is left open. The
  // same goes for the img-src host below.
  EXPECT_TRUE(parts[1][2].starts_with("http://") && parts[1][2].ends_with("localhost")) << parts[1][2];
  EXPECT_EQ(directives[2], "style-src 'self' 'unsafe-inline'");
  ASSERT_EQ(parts[3].size(), 5u) << directives[3];
  EXPECT_EQ(parts[3][0], "img-src");
  EXPECT_EQ(parts[3][1], "'self'");
  EXPECT_EQ(parts[3][2], "asset:");
  EXPECT_TRUE(parts[3][3].starts_with("http://") && parts[3][3].ends_with("localhost")) << parts[3][3];
  EXPECT_EQ(parts[3][4], "data:");

  // Scripts fall back to default-src; the asset server adds script-src to HTML responses itself.
  EXPECT_EQ(text.find("script-src"), std::string::npos);
  EXPECT_EQ(text.find("unsafe-eval"), std::string::npos);
  // Searches the whole text, so a wildcard in any directive fails, also inside a host such as
  // "*.localhost".
  EXPECT_EQ(text.find('*'), std::string::npos);
}

TEST(ProductConfig, TheOneStartUpWindowIsMain) {
  const shell::ProductConfig& config = shell::product_config();
  // Stops here if the list is empty, since `windows[0]` is read next.
  ASSERT_EQ(config.windows.size(), 1u);
  const shell::WindowSpec& main = config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Tovik LAN Messenger");
  EXPECT_EQ(main.width, 1080.0);
  EXPECT_EQ(main.height, 760.0);
  EXPECT_EQ(main.min_width, 800.0);
  EXPECT_EQ(main.min_height, 560.0);
  EXPECT_TRUE(main.resizable);
  EXPECT_TRUE(main.file_drops);
  EXPECT_EQ(shell::app_url(main.page), "tovik://localhost/index.html");
  // The query must pass through as it is, with "?" and "=" not escaped, so that a page can be
  // opened in a given view.
  EXPECT_EQ(shell::app_url("index.html?view=settings"), "tovik://localhost/index.html?view=settings");
}

TEST(ProductConfig, NamesVersionAndIdentifier) {
  const shell::ProductConfig& config = shell::product_config();
  EXPECT_EQ(config.product_name, "Tovik LAN Messenger");
  // 5 + 1 + 3 + 1 + 9 letters and plain spaces. The size is in bytes, so a no-break space, which
  // takes two in UTF-8, would give 20 even if it had slipped into the literal above as well.
  EXPECT_EQ(config.product_name.size(), 19u);
  EXPECT_EQ(config.version, "1.3.0");
  // The version exists as text, as numbers and again in the metadata; a new release has to change
  // them all together.
  EXPECT_EQ(config.semantic_version.major, 1u);
  EXPECT_EQ(config.semantic_version.minor, 3u);
  EXPECT_EQ(config.semantic_version.patch, 0u);
  // "com", the maker in lower case, the product in lower case without spaces.
  EXPECT_EQ(config.bundle_id, "com.tovik.toviklanmessenger");
  EXPECT_EQ(config.metadata.name, "Tovik LAN Messenger");
  EXPECT_EQ(config.metadata.version, "1.3.0");
  EXPECT_EQ(config.metadata.author, "Tovik");
  EXPECT_EQ(config.metadata.description, "Tovik LAN Messenger");
  EXPECT_EQ(config.metadata.package_name, "tovik-lan-messenger");
  EXPECT_EQ(config.dev_server_url, "http://127.0.0.1:1421/");
  EXPECT_EQ(config.frontend_dist, "../dist");
  EXPECT_EQ(config.bundle_icons, (Sources{"icons/icon.png", "icons/icon.icns", "icons/icon.ico"}));
}

class WindowIcon : public testing::Test {
 protected:
  using Rgb = std::array<std::uint8_t, 3>;
  // The three colours the icon may contain. They are compared exactly, with no tolerance.
  static constexpr Rgb ground{48, 103, 230};
  static constexpr Rgb edge{24, 85, 227};
  static constexpr Rgb white{255, 255, 255};

  // Pixels lie row by row, four bytes each, with alpha last and left out here. For (300, 124) the
  // offset is (124 * 512 + 300) * 4 = 255152. There is no range check: both coordinates must be
  // from 0 to 511.
  Rgb at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * shell::window_icon_size + static_cast<std::size_t>(x)) * 4;
    return {pixels_[i], pixels_[i + 1], pixels_[i + 2]};
  }

  const std::vector<std::uint8_t> pixels_ = shell::window_icon_rgba();
};

TEST_F(WindowIcon, OpaqueBlueGroundWithAWhiteBubbleAndADarkerEdge) {
  ASSERT_EQ(shell::window_icon_size, 512);
  // 512 * 512 pixels of 4 bytes. Checked before anything else because `at` indexes without a
  // check.
  ASSERT_EQ(pixels_.size(), 1'048'576u);
  // Starts at byte 3, the first alpha value, and steps one pixel at a time. ASSERT stops at the
  // first bad pixel instead of reporting up to 262,144 of them.
  for (std::size_t i = 3; i < pixels_.size(); i += 4) {
    ASSERT_EQ(pixels_[i], 255) << "pixel " << i / 4 << " is not opaque";
  }
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) {
      const Rgb c = at(x, y);
      // Exactly these colours and nothing between them, so a smoothed or blended edge would fail.
      ASSERT_TRUE(c == ground || c == edge || c == white) << x << "," << y;
    }
  }
  struct Probe {
    int x, y;
    Rgb colour;
  };
  // The probes come in neighbours that fix each border to the pixel: at y = 200, x = 104 is ground
  // and 105 is edge, while 410 is edge and 411 is ground. The edge at (105, 125) and (410, 346)
  // also shows that the body's corners are square. The tail ends at y = 406, with ground on the
  // row below.
  const Probe probes[] = {
      // Corners and the space around the bubble.
      {0, 0, ground}, {511, 0, ground}, {0, 511, ground}, {511, 511, ground},
      {104, 200, ground}, {411, 200, ground}, {300, 124, ground}, {300, 347, ground}, {150, 407, ground},
      // Inside the body and inside the tail.
      {250, 230, white}, {106, 126, white}, {409, 345, white}, {160, 380, white},
      // The border of the body, one pixel wide, and of the tail.
      {105, 200, edge}, {410, 200, edge}, {300, 125, edge}, {300, 346, edge}, {105, 125, edge}, {410, 346, edge},
      {126, 380, edge}, {193, 380, edge}, {160, 406, edge},
  };
  for (const Probe& p : probes) {
    EXPECT_EQ(at(p.x, p.y), p.colour) << p.x << "," << p.y;
  }
}

}  // namespace
