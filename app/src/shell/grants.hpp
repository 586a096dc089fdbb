#pragma once
// Which of the shell's own page-side operations a window may call.
//
// Operations are named "group:name". A window's grant is found by the label
// of the window that sent the call, never by anything the page says, so a
// page cannot borrow another window's rights. The program's own commands are
// not operations: every window of the own origin may call all of them.
#include <span>
#include <string>
#include <string_view>

namespace shell {

// The operations the shell implements.
namespace op {
inline constexpr std::string_view app_name = "app:name";
inline constexpr std::string_view app_version = "app:version";
inline constexpr std::string_view app_identifier = "app:identifier";
inline constexpr std::string_view event_listen = "event:listen";
inline constexpr std::string_view event_unlisten = "event:unlisten";
inline constexpr std::string_view window_label = "window:label";
inline constexpr std::string_view window_title = "window:title";
inline constexpr std::string_view window_inner_size = "window:inner-size";
inline constexpr std::string_view dialog_open = "dialog:open";
inline constexpr std::string_view window_close = "window:close";
}  // namespace op

// The queries and event listening that every window of the program has.
std::span<const std::string_view> default_operations();

struct WindowGrant {
  std::string_view label;
  // Beyond the default set.
  std::span<const std::string_view> extra;
};

// "main" may also open the file dialog; "settings" may also close itself.
std::span<const WindowGrant> window_grants();

[[nodiscard]] bool is_operation(std::string_view key);
[[nodiscard]] bool allowed(std::string_view window_label, std::string_view key);

// The refusal of an operation that the calling window's grant does not list.
std::string not_allowed_text(std::string_view key, std::string_view window_label);
std::string unknown_operation_text(std::string_view key);

}  // namespace shell
