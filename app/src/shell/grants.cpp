/*
 * Answers whether a window may call an operation, from tables fixed at compile time. A call is
 * checked against the shared defaults and the extras of the window's own grant. The spans handed
 * out view static arrays, so they stay valid for the whole run.
 */
#include "shell/grants.hpp"

#include <algorithm>
#include <array>

#include "util/utf8.hpp"

namespace shell {

namespace {

constexpr std::array defaults{
    op::app_name,     op::app_version,  op::app_identifier,    op::event_listen,
    op::event_unlisten, op::window_label, op::window_title, op::window_inner_size,
};

constexpr std::array main_extra{op::dialog_open};
constexpr std::array settings_extra{op::window_close};

constexpr std::array grants{
    WindowGrant{"main", main_extra},
    WindowGrant{"settings", settings_extra},
};

bool listed(std::span<const std::string_view> keys, std::string_view key) { return std::ranges::find(keys, key) != keys.end(); }

}  // namespace

std::span<const std::string_view> default_operations() { return defaults; }

std::span<const WindowGrant> window_grants() { return grants; }

// True if some window may call the key, which tells an unknown operation from one refused to this
// window: "dialog:open" is an operation, yet allowed("settings", "dialog:open") is false.
bool is_operation(std::string_view key) {
  return listed(defaults, key) || std::ranges::any_of(grants, [&](const WindowGrant& g) { return listed(g.extra, key); });
}

bool allowed(std::string_view window_label, std::string_view key) {
  const auto grant = std::ranges::find(grants, window_label, &WindowGrant::label);
  // A label without a grant gets nothing, not even the defaults.
  if (grant == grants.end()) return false;
  return listed(defaults, key) || listed(grant->extra, key);
}

std::string not_allowed_text(std::string_view key, std::string_view window_label) {
  return "`" + util::utf8::sanitize(key) + "` is not allowed in window `" + util::utf8::sanitize(window_label) + "`";
}

std::string unknown_operation_text(std::string_view key) {
  return "operation `" + util::utf8::sanitize(key) + "` not found";
}

}  // namespace shell
