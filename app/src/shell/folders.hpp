#pragma once
// Where the application keeps its files on Linux: the XDG base directories.
// The configuration folder holds identity.json (the private key) and
// settings.json; the data folder holds app.lock and the message store.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/model.hpp"

namespace shell {

// Reads one environment variable; none when it is unset.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
Environment process_environment();

inline constexpr std::string_view no_home_error = "ホームフォルダが見つかりません";

// $XDG_CONFIG_HOME/<bundle id>, by default ~/.config/<bundle id>. A relative
// XDG value is ignored, as the base-directory rules ask.
model::Result<std::string> config_folder(std::string_view bundle_id, const Environment& env);
// $XDG_DATA_HOME/<bundle id>, by default ~/.local/share/<bundle id>.
model::Result<std::string> data_folder(std::string_view bundle_id, const Environment& env);

// Creates the folder and its missing parents; the folder itself with mode
// 0700, since what it holds (the private key, the chat history) is this
// user's alone. An existing folder is brought to 0700: one made by an earlier
// build with the default mode would let every account read the history.
model::Status create_private_folder(const std::string& path);

}  // namespace shell
