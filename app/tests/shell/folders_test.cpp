// Where the application's files go: the XDG base directories, their
// defaults under the home folder, the account database when HOME is not
// usable, and the private folders the key and the history live in.
#include "shell/folders.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "temp_dir.hpp"

namespace {

constexpr std::string_view bundle = "com.example.app";

shell::Environment environment(std::map<std::string, std::string, std::less<>> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

std::string account_home() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Sets the process umask for one test, so that a folder made without an
// explicit mode shows it.
class Umask {
 public:
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t saved_;
};

TEST(Folders, XdgValuesWhenAbsoluteElseTheHomeDefaults) {
  const std::string db_home = account_home();
  ASSERT_FALSE(db_home.empty());
  struct Case {
    std::string_view what;
    std::map<std::string, std::string, std::less<>> env;
    std::string config;
    std::string data;
  };
  const Case cases[] = {
      {"both set", {{"XDG_CONFIG_HOME", "/x/cfg"}, {"XDG_DATA_HOME", "/x/data"}, {"HOME", "/h"}},
       "/x/cfg/com.example.app", "/x/data/com.example.app"},
      {"set without HOME", {{"XDG_CONFIG_HOME", "/x/cfg"}, {"XDG_DATA_HOME", "/x/data"}},
       "/x/cfg/com.example.app", "/x/data/com.example.app"},
      {"relative values are ignored",
       {{"XDG_CONFIG_HOME", "x/cfg"}, {"XDG_DATA_HOME", "./data"}, {"HOME", "/h"}},
       "/h/.config/com.example.app", "/h/.local/share/com.example.app"},
      {"empty values are ignored", {{"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
       "/h/.config/com.example.app", "/h/.local/share/com.example.app"},
      {"unset", {{"HOME", "/h"}}, "/h/.config/com.example.app", "/h/.local/share/com.example.app"},
      {"one of each", {{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}}, "/h/.config/com.example.app",
       "/d/com.example.app"},
      {"HOME unset", {}, db_home + "/.config/com.example.app", db_home + "/.local/share/com.example.app"},
      {"HOME relative", {{"HOME", "h"}}, db_home + "/.config/com.example.app",
       db_home + "/.local/share/com.example.app"},
      {"HOME empty", {{"HOME", ""}}, db_home + "/.config/com.example.app",
       db_home + "/.local/share/com.example.app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const shell::Environment env = environment(c.env);
    const auto config = shell::config_folder(bundle, env);
    const auto data = shell::data_folder(bundle, env);
    ASSERT_TRUE(config.has_value()) << config.error();
    ASSERT_TRUE(data.has_value()) << data.error();
    EXPECT_EQ(*config, c.config);
    EXPECT_EQ(*data, c.data);
  }
}

TEST(Folders, PrivateFolderIsMadeWithItsParents) {
  const Umask usual(022);
  const test::TempDir dir;
  const std::filesystem::path folder = dir / "a" / "b" / "com.example.app";
  ASSERT_TRUE(shell::create_private_folder(folder.string()).has_value());
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  // A file where a parent should be, and a file where the folder should be.
  test::write_file(dir / "file", "x");
  EXPECT_FALSE(shell::create_private_folder((dir / "file" / "com.example.app").string()).has_value());
  EXPECT_FALSE(shell::create_private_folder((dir / "file").string()).has_value());
  EXPECT_EQ(mode_of(dir / "file"), 0644u) << "a file in the folder's place was changed";
}

// A folder left by an earlier run, whatever its mode, is this user's alone
// afterwards, with everything in it kept.
TEST(Folders, ExistingFolderIsMadePrivateAndKeepsItsFiles) {
  const Umask usual(022);
  for (const unsigned mode : {0755u, 0777u, 0750u, 0711u, 0700u}) {
    SCOPED_TRACE(mode);
    const test::TempDir dir;
    const std::filesystem::path folder = dir / "com.example.app";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    test::write_file(folder / "messenger.sqlite3", "store");
    ASSERT_TRUE(shell::create_private_folder(folder.string()).has_value());
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(test::read_file(folder / "messenger.sqlite3"), "store");
  }
}

}  // namespace
