#include "shell/config.hpp"

namespace shell {

std::string ContentPolicy::text() const {
  std::string out;
  for (const Directive& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    for (std::string_view source : directive.sources) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

const ProductConfig& product_config() {
  static const ProductConfig config{
      .product_name = "Tovik LAN Messenger",
      .version = "1.3.0",
      .semantic_version = {1, 3, 0},
      .bundle_id = "com.tovik.toviklanmessenger",
      .metadata =
          {
              .name = "Tovik LAN Messenger",
              .version = "1.3.0",
              .author = "Tovik",
              .description = "Tovik LAN Messenger",
              .package_name = "tovik-lan-messenger",
          },
      .windows = {WindowSpec{
          .label = "main",
          .page = "index.html",
          .title = "Tovik LAN Messenger",
          .width = 1080,
          .height = 760,
          .min_width = 800,
          .min_height = 560,
      }},
      // The command channel is a script message handler and file assets are
      // never served, so the two endpoint hosts below answer nothing: they
      // only keep the policy's shape.
      .content_policy = {{
          {"default-src", {"'self'"}},
          {"connect-src", {"ipc:", "http://ipc.tovik.localhost"}},
          {"style-src", {"'self'", "'unsafe-inline'"}},
          {"img-src", {"'self'", "asset:", "http://asset.tovik.localhost", "data:"}},
      }},
      .dev_server_url = "http://127.0.0.1:1421/",
      .frontend_dist = "../dist",
      .bundle_icons = {"icons/icon.png", "icons/icon.icns", "icons/icon.ico"},
  };
  return config;
}

std::string app_url(std::string_view page) {
  std::string url(app_origin);
  url += '/';
  url += page;
  return url;
}

namespace {

struct Box {
  int left, top, right, bottom;  // inclusive
  bool contains(int x, int y) const { return x >= left && x <= right && y >= top && y <= bottom; }
};

// A speech bubble: a wide body with a small square tail below its left part.
constexpr Box bubble_body{105, 125, 410, 346};
constexpr Box bubble_tail{126, 347, 193, 406};

bool in_bubble(int x, int y) { return bubble_body.contains(x, y) || bubble_tail.contains(x, y); }

// A bubble pixel with a neighbour outside the bubble: drawn as its edge.
bool on_bubble_edge(int x, int y) {
  return !in_bubble(x - 1, y) || !in_bubble(x + 1, y) || !in_bubble(x, y - 1) || !in_bubble(x, y + 1);
}

}  // namespace

std::vector<std::uint8_t> window_icon_rgba() {
  constexpr std::uint8_t ground[3] = {48, 103, 230};
  constexpr std::uint8_t edge[3] = {24, 85, 227};
  constexpr std::uint8_t white[3] = {255, 255, 255};
  std::vector<std::uint8_t> pixels;
  pixels.reserve(std::size_t{window_icon_size} * window_icon_size * 4);
  for (int y = 0; y < window_icon_size; ++y) {
    for (int x = 0; x < window_icon_size; ++x) {
      const std::uint8_t* colour = !in_bubble(x, y) ? ground : on_bubble_edge(x, y) ? edge : white;
      pixels.insert(pixels.end(), colour, colour + 3);
      pixels.push_back(255);
    }
  }
  return pixels;
}

}  // namespace shell
