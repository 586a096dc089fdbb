#pragma once
// The two files of the configuration folder: settings.json and identity.json.
//
// Both are read once at start-up. identity.json is written once, when it does
// not exist, and never replaced: it is assembled under a temporary name and
// published with a no-replace rename, so a crash or a failed write leaves no
// half identity behind (which would end every later start). settings.json is
// rewritten whole by `persist` through a temporary file and a rename, so a
// reader sees the old file or the new one. Nothing here takes a lock; the
// caller of `persist` holds the runtime's settings mutex across the call.
#include <string>
#include <string_view>

#include "base/model.hpp"

namespace settings {

using model::Result;
using model::Status;

// The DNS name in every device certificate, which every TLS client names as
// the server it connects to.
inline constexpr std::string_view identity_server_name = "tovik-lan-messenger";

inline constexpr std::string_view settings_file_name = "settings.json";
inline constexpr std::string_view identity_file_name = "identity.json";
// Between the full path of a file that does not read and the reason:
// "/home/u/.config/…/settings.jsonを読み込めませんでした: …".
inline constexpr std::string_view unreadable_file_text = "を読み込めませんでした: ";

// ---- Settings -------------------------------------------------------------------

// An object in any key order, or the array of 4 or 5 values in field order.
Result<model::Settings> read_settings(const util::json::Value& v);
Result<model::Settings> read_settings_text(std::string_view text);

// Field order; compact when dumped (the reply of "set_display_name").
util::json::Ordered to_ordered(const model::Settings& s);
// Keys in ascending byte order once written (inside the snapshot).
util::json::Sorted to_value(const model::Settings& s);
// The exact contents of settings.json: two-space indentation, no final line feed.
std::string settings_text(const model::Settings& s);

// The settings of settings.json, or the defaults when the file does not exist.
// Writes nothing. A file that does not read or parse fails with its path
// and unreadable_file_text before the reason.
Result<model::Settings> load_settings(const std::string& config_dir);

// Writes `s` to settings.json in `config_dir` atomically: the old file stays
// intact on every failure, and no temporary file is left behind.
Status write_settings_file(const std::string& config_dir, const model::Settings& s);

// write_settings_file in the runtime's configuration folder. Takes no lock:
// the caller holds rt.settings for the whole call.
Status persist(model::Runtime& rt, const model::Settings& s);

// Enables or disables one interface name in `s.disabledInterfaces`: every equal
// entry is removed, and a disabled name is appended once at the end.
void set_interface(model::Settings& s, std::string_view name, bool enabled);

// ---- Identity -------------------------------------------------------------------

Result<model::Identity> read_identity(const util::json::Value& v);
Result<model::Identity> read_identity_text(std::string_view text);
// Compact, keys "device_id", "certificate", "key".
std::string identity_text(const model::Identity& identity);

// The identity of identity.json, or a new one (new device id, new certificate
// and key) written there when the file does not exist. A file that exists but
// does not read is an error, told as load_settings tells it; it is never
// replaced.
Result<model::Identity> load_or_create_identity(const std::string& config_dir);

}  // namespace settings
