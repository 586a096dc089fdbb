#include "base/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>

#include "util/fd.hpp"
#include "util/system.hpp"
#include "util/x509.hpp"

namespace settings {

using model::Settings;
using util::json::Field;
using util::json::into;
using util::json::Ordered;
using util::json::Value;

namespace {

// ---- files ----------------------------------------------------------------------

constexpr mode_t settings_file_mode = 0666;  // reduced by the process's umask
constexpr mode_t identity_file_mode = 0600;  // the file holds the private key

std::unexpected<std::string> system_error(int errno_value) { return std::unexpected(model::err(errno_value)); }

std::string join(const std::string& folder, std::string_view name) {
  return (std::filesystem::path(folder) / std::string(name)).string();
}

// The whole file, or nothing when there is no file at `path`.
Result<std::optional<std::string>> read_existing_file(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return system_error(errno);
  }
  std::string out;
  std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

// A failure to read or parse one of the two files names the file with its
// full path: the owner is to mend it by hand, and an empty settings.json and
// an empty identity.json would otherwise say the same.
template <class T>
Result<T> of_file(const std::string& path, Result<T> result) {
  if (result) return result;
  return std::unexpected(path + std::string(unreadable_file_text) + result.error());
}

// A file this process created under a temporary name. Removed when dropped,
// unless it was renamed away, so that every failure path cleans up.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!path_.empty()) (void)::unlink(path_.c_str());
  }

  [[nodiscard]] const std::string& path() const { return path_; }
  // The name no longer exists (it was renamed); nothing to remove.
  void renamed() { path_.clear(); }

 private:
  std::string path_;
};

// A new file ".<stem>-<uuid>.tmp" in `folder` holding `text`, flushed to the
// storage device and closed. Only a file this call created is ever removed.
Result<TempFile> write_temp_file(const std::string& folder, std::string_view stem, std::string_view text,
                                 mode_t mode) {
  std::string path = join(folder, "." + std::string(stem) + "-" + model::id() + ".tmp");
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return system_error(errno);
  TempFile temp(std::move(path));
  TRY(util::system::write_all(fd.get(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  if (::fsync(fd.get()) != 0) return system_error(errno);
  // Linux releases the descriptor even when close reports EINTR, and the data is already synced.
  if (::close(fd.release()) != 0 && errno != EINTR) return system_error(errno);
  return temp;
}

// Gives `temp` the name `target` only if nothing exists there, in one step.
Status publish_without_replacing(TempFile& temp, const std::string& target) {
  if (::renameat2(AT_FDCWD, temp.path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    temp.renamed();
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) return system_error(errno);
  // The file system cannot refuse to replace during a rename; a new hard link
  // fails in the same way when the target exists. The temporary name is then
  // dropped by the guard.
  if (::link(temp.path().c_str(), target.c_str()) != 0) return system_error(errno);
  return {};
}

// Makes a new directory entry durable.
Status sync_folder(const std::string& folder) {
  util::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return system_error(errno);
  // Some file systems cannot sync a directory and say so with EINVAL; there is nothing more to do on them.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return system_error(errno);
  return {};
}

// ---- records ----------------------------------------------------------------------

// displayName and port are required; the array form may stop after port.
constexpr std::size_t settings_min_array = 4;

util::json::Status read_presence_field(const Value& v, Settings& s) {
  s.presence = TRY(model::read_presence(v));
  return {};
}

constexpr std::array<Field<Settings>, 5> settings_fields{{
    {"displayName", into<util::json::read_string, &Settings::displayName>},
    {"presence", read_presence_field, false},
    {"address", into<util::json::read_string, &Settings::address>, false},
    {"port", into<util::json::read_integer<std::uint16_t>, &Settings::port>},
    {"disabledInterfaces", into<util::json::read_strings, &Settings::disabledInterfaces>, false},
}};

constexpr std::array<Field<model::Identity>, 3> identity_fields{{
    {"device_id", into<util::json::read_string, &model::Identity::device_id>},
    {"certificate", into<util::json::read_bytes, &model::Identity::certificate>},
    {"key", into<util::json::read_bytes, &model::Identity::key>},
}};

// ---- the device certificate ---------------------------------------------------------

constexpr std::string_view identity_common_name = "Tovik LAN Messenger device";
constexpr std::chrono::sys_days identity_not_before = std::chrono::year(1975) / std::chrono::January / 1;
constexpr std::chrono::sys_days identity_not_after = std::chrono::year(4096) / std::chrono::January / 1;

Result<model::Identity> make_identity() {
  auto made = TRY(util::x509::make_self_signed({
      .common_name = std::string(identity_common_name),
      .dns_name = std::string(identity_server_name),
      .not_before = identity_not_before,
      .not_after = identity_not_after,
  }));
  return model::Identity{model::id(), std::move(made.certificate), std::move(made.key)};
}

}  // namespace

// ---- Settings -------------------------------------------------------------------

Result<Settings> read_settings(const Value& v) {
  return util::json::read_record(v, "Settings", settings_fields, Settings{}, settings_min_array);
}

Result<Settings> read_settings_text(std::string_view text) {
  return util::json::read_text(text, [](const Value& v) { return read_settings(v); });
}

Ordered to_ordered(const Settings& s) {
  Ordered o = Ordered::object();
  o["displayName"] = s.displayName;
  o["presence"] = model::presence_word(s.presence);
  o["address"] = s.address;
  o["port"] = s.port;
  o["disabledInterfaces"] = s.disabledInterfaces;
  return o;
}

util::json::Sorted to_value(const Settings& s) { return util::json::Sorted(to_ordered(s)); }

std::string settings_text(const Settings& s) { return util::json::dump_pretty(to_ordered(s)); }

Result<Settings> load_settings(const std::string& config_dir) {
  const std::string path = join(config_dir, settings_file_name);
  const auto text = TRY(of_file(path, read_existing_file(path)));
  if (!text) return Settings{};
  return of_file(path, read_settings_text(*text));
}

Status write_settings_file(const std::string& config_dir, const Settings& s) {
  auto temp = TRY(write_temp_file(config_dir, "settings", settings_text(s), settings_file_mode));
  if (::rename(temp.path().c_str(), join(config_dir, settings_file_name).c_str()) != 0) return system_error(errno);
  temp.renamed();
  return {};
}

Status persist(model::Runtime& rt, const Settings& s) { return write_settings_file(rt.config_dir, s); }

void set_interface(Settings& s, std::string_view name, bool enabled) {
  std::erase(s.disabledInterfaces, name);
  if (!enabled) s.disabledInterfaces.emplace_back(name);
}

// ---- Identity -------------------------------------------------------------------

Result<model::Identity> read_identity(const Value& v) {
  return util::json::read_record(v, "Identity", identity_fields);
}

Result<model::Identity> read_identity_text(std::string_view text) {
  return util::json::read_text(text, [](const Value& v) { return read_identity(v); });
}

std::string identity_text(const model::Identity& identity) {
  Ordered o = Ordered::object();
  o["device_id"] = identity.device_id;
  o["certificate"] = util::json::bytes_value<Ordered>(identity.certificate);
  o["key"] = util::json::bytes_value<Ordered>(identity.key);
  return util::json::dump(o);
}

Result<model::Identity> load_or_create_identity(const std::string& config_dir) {
  const std::string path = join(config_dir, identity_file_name);
  const auto text = TRY(of_file(path, read_existing_file(path)));
  if (text) return of_file(path, read_identity_text(*text));

  auto identity = TRY(make_identity());
  auto temp = TRY(write_temp_file(config_dir, "identity", identity_text(identity), identity_file_mode));
  TRY(publish_without_replacing(temp, path));
  TRY(sync_folder(config_dir));
  return identity;
}

}  // namespace settings
