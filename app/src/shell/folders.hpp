#pragma once
// Where the application keeps its files on Linux: the XDG base directories.
// The configuration folder holds identity.json (the private key) and
// settings.json; the data folder holds app.lock and the message store.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/model.hpp"
#include "shell/platform.hpp"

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

// The download folder that a user-dirs file (user-dirs.dirs) names, read the
// way xdg-user-dirs' own lookup reads it: the last line of the form
// XDG_DOWNLOAD_DIR="$HOME/path" or XDG_DOWNLOAD_DIR="/path", with backslash
// escapes; none when no such line is there.
std::optional<std::string> user_dirs_download_folder(std::string_view user_dirs, std::string_view home);

// Where a native chooser opens: a folder is chosen to receive files into, so
// that chooser opens on the download folder of $XDG_CONFIG_HOME/user-dirs.dirs;
// a file chooser opens on the home folder, and so does a folder chooser when
// no download folder is named or it does not exist. None without a home folder.
std::optional<std::string> chooser_start_folder(const DialogOptions& options, const Environment& env);

}  // namespace shell
