#pragma once
// The application's compiled-in configuration: who it is, the one window that
// opens by itself, the page's content security policy and the own origin the
// page is served from. Nothing here is read from disk or changes at run time.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
};

struct ProductMetadata {
  std::string_view name;
  std::string_view version;
  std::string_view author;
  std::string_view description;
  std::string_view package_name;
};

struct WindowSpec {
  std::string_view label;
  std::string_view page;  // relative to the own origin
  std::string_view title;
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  bool resizable = true;
  bool file_drops = true;
};

// One directive of a content security policy: its name and its sources, in order.
struct Directive {
  std::string_view name;
  std::vector<std::string_view> sources;
};

struct ContentPolicy {
  std::vector<Directive> directives;
  // "name source source; name source ..." in directive order.
  std::string text() const;
};

struct ProductConfig {
  std::string_view product_name;
  std::string_view version;
  SemanticVersion semantic_version;
  // Names the configuration and data folders.
  std::string_view bundle_id;
  ProductMetadata metadata;
  std::vector<WindowSpec> windows;
  ContentPolicy content_policy;
  // Where the page comes from in a development build that asks for it.
  std::string_view dev_server_url;
  std::string_view frontend_dist;
  std::vector<std::string_view> bundle_icons;
};

// The scheme and origin of the embedded page. The scheme is registered as a
// secure context, so the page may use the asynchronous clipboard.
inline constexpr std::string_view app_scheme = "tovik";
inline constexpr std::string_view app_origin = "tovik://localhost";
// The development server's origin, allowed only in a development build.
inline constexpr std::string_view dev_server_origin = "http://127.0.0.1:1421";

// The one configuration, built on first use.
const ProductConfig& product_config();

// The address of a page of the own origin ("index.html?view=settings").
std::string app_url(std::string_view page);

// The default window icon: 512 × 512 pixels, 8-bit RGBA, rows from the top.
inline constexpr int window_icon_size = 512;
std::vector<std::uint8_t> window_icon_rgba();

}  // namespace shell
