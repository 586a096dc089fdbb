/*
 * Works out the per-user folders from an injected environment lookup, creates them privately and
 * picks a chooser's starting folder. Path building goes from an absolute XDG value, or else the
 * home folder plus a fallback, to the bundle id appended at the end; it touches no folder on disk.
 * Creation is a separate step that the caller runs on the resulting path. The chooser's lookup
 * reuses the same home and base rules, but turns failures into a plainer starting folder instead
 * of an error.
 */
#include "shell/folders.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "util/fd.hpp"

namespace shell {

namespace {

constexpr mode_t private_folder_mode = 0700;

// Unset, empty and relative values all come out as none, so callers have a single case to fall
// back on.
std::optional<std::string> absolute(std::optional<std::string> value) {
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return value;
}

model::Result<std::string> home(const Environment& env) {
  if (auto from_env = absolute(env("HOME"))) return *from_env;
  // The account database, for a session started without HOME.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A return of 0 with a null result means that the user has no entry, so both are checked. The
  // entry's strings live in the local buffer, hence the copy on return.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    return std::string(found->pw_dir);
  }
  return util::failure(no_home_error);
}

model::Result<std::string> base_folder(const Environment& env, std::string_view variable, std::string_view fallback) {
  if (auto from_env = absolute(env(variable))) return *from_env;
  const auto home_dir = TRY(home(env));
  // The fallback must be relative, since joining an absolute path would discard the home folder.
  return (std::filesystem::path(home_dir) / fallback).string();
}

model::Result<std::string> app_folder(const Environment& env, std::string_view variable, std::string_view fallback,
                                      std::string_view bundle_id) {
  const auto base = TRY(base_folder(env, variable, fallback));
  return (std::filesystem::path(base) / bundle_id).string();
}

// Through a descriptor of the folder itself, so the mode lands on the folder
// that was checked to be one, not on whatever the path names a moment later.
model::Status make_existing_folder_private(const std::string& path) {
  // O_DIRECTORY makes the open fail on anything but a folder, so a plain file at this path gives
  // an error and keeps its mode.
  const util::UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(model::err(errno));
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) return std::unexpected(model::err(errno));
  // The mask takes in the setuid, setgid and sticky bits too, so 02700 does not count as private
  // and goes on to fchmod.
  if ((info.st_mode & 07777) == private_folder_mode) return {};
  if (::fchmod(folder.get(), private_folder_mode) != 0) return std::unexpected(model::err(errno));
  return {};
}

// Blanks as the user-dirs lookup skips them around the name and the '='.
std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

bool take_prefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// One line's folder when it names the download folder.
std::optional<std::string> download_folder_of_line(std::string_view line, std::string_view home) {
  line = skip_blanks(line);
  if (!take_prefix(line, "XDG_DOWNLOAD_DIR")) return std::nullopt;
  line = skip_blanks(line);
  if (!take_prefix(line, "=")) return std::nullopt;
  line = skip_blanks(line);
  if (!take_prefix(line, "\"")) return std::nullopt;
  std::string folder;
  if (take_prefix(line, "$HOME/")) {
    folder = std::string(home) + "/";
  } else if (!line.starts_with('/')) {
    // Neither $HOME/ nor an absolute path: the line is ignored, and so is a bare "$HOME" without
    // its slash.
    return std::nullopt;
  }
  for (size_t i = 0; i < line.size() && line[i] != '"'; ++i) {
    // Skipping the backslash takes the next character literally, so an escaped quote does not end
    // the path. A backslash that ends the line is kept.
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    folder += line[i];
  }
  return folder;
}

// None means that the file could not be opened; an empty file gives an empty string.
std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool is_folder(const std::string& path) {
  // With an error code the check does not throw on a file system error; it answers false.
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The view need not end in a null byte, which getenv requires, so the name is copied first.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

model::Result<std::string> config_folder(std::string_view bundle_id, const Environment& env) {
  return app_folder(env, "XDG_CONFIG_HOME", ".config", bundle_id);
}

model::Result<std::string> data_folder(std::string_view bundle_id, const Environment& env) {
  return app_folder(env, "XDG_DATA_HOME", ".local/share", bundle_id);
}

model::Status create_private_folder(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path folder(path);
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  // Trying mkdir first leaves no gap between a check and the creation, and the folder is never
  // wider than 0700. Only EEXIST leads on to the existing folder's mode.
  if (::mkdir(path.c_str(), private_folder_mode) == 0) return {};
  if (errno != EEXIST) return std::unexpected(model::err(errno));
  return make_existing_folder_private(path);
}

std::optional<std::string> user_dirs_download_folder(std::string_view user_dirs, std::string_view home) {
  std::optional<std::string> found;
  size_t start = 0;
  // The <= lets a last line without a newline through: "a\nb" has size 3, gives lines at 0 and 2,
  // then start becomes 4 and the loop ends. Later matches replace earlier ones.
  while (start <= user_dirs.size()) {
    size_t end = user_dirs.find('\n', start);
    if (end == std::string_view::npos) end = user_dirs.size();
    if (auto folder = download_folder_of_line(user_dirs.substr(start, end - start), home)) found = std::move(folder);
    start = end + 1;
  }
  return found;
}

std::optional<std::string> chooser_start_folder(const DialogOptions& options, const Environment& env) {
  const auto home_dir = home(env);
  if (!home_dir) return std::nullopt;
  if (!options.directory) return *home_dir;
  const auto config_base = base_folder(env, "XDG_CONFIG_HOME", ".config");
  if (!config_base) return *home_dir;
  const auto user_dirs = read_text_file((std::filesystem::path(*config_base) / "user-dirs.dirs").string());
  if (!user_dirs) return *home_dir;
  auto download = user_dirs_download_folder(*user_dirs, *home_dir);
  if (download && is_folder(*download)) return download;
  return *home_dir;
}

}  // namespace shell
