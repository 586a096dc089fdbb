// Where the application's files go: the XDG base directories, their
// defaults under the home folder, the account database when HOME is not
// usable, the private folders the key and the history live in, and the
// folder each native chooser opens on.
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

// The expected paths in the first table spell this name out literally, so changing it here alone
// makes that test fail.
constexpr std::string_view bundle = "com.example.app";

// The values move into the returned function, which therefore owns them and doesn't depend on the
// caller's map. A name that is missing gives nullopt, while a name mapped to "" gives an empty
// string; the tables need that difference to tell an unset variable from an empty one.
shell::Environment environment(std::map<std::string, std::string, std::less<>> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    // The maps use std::less<>, so a string_view can be looked up without building a std::string
    // first.
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// Asks the account database directly and ignores HOME, which gives the expected folder for the
// cases where HOME can't be used. The result is copied into a string because getpwuid may reuse
// its storage on a later call. A missing entry or folder gives "".
std::string account_home() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

// Keeps the permission bits together with set-user-ID, set-group-ID and sticky, so a folder with
// an extra special bit doesn't compare equal to 0700. A path that can't be read gives 0, which
// matches none of the modes expected here.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Sets the process umask for one test, so that a folder made without an
// explicit mode shows it.
class Umask {
 public:
  // umask returns the mask it replaces, so one call both sets the new mask and saves the old one.
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  // Runs also when a failed ASSERT_ leaves the test early. The mask belongs to the whole process,
  // so without this it would carry over into later tests.
  ~Umask() { ::umask(saved_); }
  // A copy would put the saved mask back a second time, at the end of its own lifetime.
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t saved_;
};

TEST(Folders, XdgValuesWhenAbsoluteElseTheHomeDefaults) {
  const std::string db_home = account_home();
  // The last three cases are built on this folder. If it were empty they would expect paths such
  // as "/.config/com.example.app", so the test stops here instead.
  ASSERT_FALSE(db_home.empty());
  struct Case {
    std::string_view what;
    std::map<std::string, std::string, std::less<>> env;
    std::string config;
    std::string data;
  };
  // The two variables are judged separately: in "one of each" the data folder comes from
  // XDG_DATA_HOME while the config folder falls back to HOME. A value counts only with a leading
  // slash, so "x/cfg" and "./data" with HOME=/h give the folders under /h. HOME itself is held to
  // the same rule before the account database is used.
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
    // Must come before the values are dereferenced below. A failure ends the whole test, so later
    // cases don't run.
    ASSERT_TRUE(config.has_value()) << config.error();
    ASSERT_TRUE(data.has_value()) << data.error();
    EXPECT_EQ(*config, c.config);
    EXPECT_EQ(*data, c.data);
  }
}

TEST(Folders, PrivateFolderIsMadeWithItsParents) {
  // Under this mask a folder made with the usual 0777 would come out as 0755, which the check for
  // 0700 catches.
  const Umask usual(022);
  const test::TempDir dir;
  // Neither "a" nor "b" exists yet, so the call has to make two parents before the folder itself.
  const std::filesystem::path folder = dir / "a" / "b" / "com.example.app";
  ASSERT_TRUE(shell::create_private_folder(folder.string()).has_value());
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  // A file where a parent should be, and a file where the folder should be.
  test::write_file(dir / "file", "x");
  EXPECT_FALSE(shell::create_private_folder((dir / "file" / "com.example.app").string()).has_value());
  EXPECT_FALSE(shell::create_private_folder((dir / "file").string()).has_value());
  // A call that changed the mode before noticing that the path is a regular file would leave 0700
  // here.
  EXPECT_EQ(mode_of(dir / "file"), 0644u) << "a file in the folder's place was changed";
}

// A folder left by an earlier run, whatever its mode, is this user's alone
// afterwards, with everything in it kept.
TEST(Folders, ExistingFolderIsMadePrivateAndKeepsItsFiles) {
  const Umask usual(022);
  // Covers modes that are too open as well as 0700, which is already right and must stay so. The
  // trace prints the mode in decimal, so 0755 appears as 493.
  for (const unsigned mode : {0755u, 0777u, 0750u, 0711u, 0700u}) {
    SCOPED_TRACE(mode);
    const test::TempDir dir;
    const std::filesystem::path folder = dir / "com.example.app";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // mkdir's mode is cut by the umask, which would turn 0777 into 0755; chmod isn't, so the
    // folder starts with exactly the mode under test.
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    test::write_file(folder / "messenger.sqlite3", "store");
    ASSERT_TRUE(shell::create_private_folder(folder.string()).has_value());
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(test::read_file(folder / "messenger.sqlite3"), "store");
  }
}

// Lines of a user-dirs file as xdg-user-dirs writes them and as people edit them.
TEST(Folders, DownloadFolderIsReadFromUserDirsLines) {
  struct Case {
    std::string_view what;
    std::string_view text;
    std::optional<std::string> folder;
  };
  // With "/h" as home, the escape case holds the file text $HOME/a \"b\" \$c and must give /h/a
  // "b" $c, so an escaped dollar sign stays a plain character. "$HOME/" keeps its trailing slash
  // and gives "/h/". nullopt means that no line named a usable folder.
  const Case cases[] = {
      {"as xdg-user-dirs-update writes it",
       "# This file is written by xdg-user-dirs-update\n"
       "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n",
       "/h/Downloads"},
      {"a translated name", "XDG_DOWNLOAD_DIR=\"$HOME/ダウンロード\"\n", "/h/ダウンロード"},
      {"an absolute path", "XDG_DOWNLOAD_DIR=\"/srv/incoming\"", "/srv/incoming"},
      {"blanks around the name and the '='", "  \tXDG_DOWNLOAD_DIR =\t\"$HOME/dl\"\n", "/h/dl"},
      {"a comment after the value", "XDG_DOWNLOAD_DIR=\"$HOME/dl\"  # kept here\n", "/h/dl"},
      {"escapes in the value", "XDG_DOWNLOAD_DIR=\"$HOME/a \\\"b\\\" \\$c\"\n", "/h/a \"b\" $c"},
      {"the last line wins", "XDG_DOWNLOAD_DIR=\"$HOME/first\"\nXDG_DOWNLOAD_DIR=\"$HOME/second\"\n", "/h/second"},
      {"a later line that is not a folder does not undo one", "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\nXDG_DOWNLOAD_DIR=dl\n",
       "/h/dl"},
      {"the home folder itself (the way to turn the folder off)", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/h/"},
      {"commented out", "# XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n", std::nullopt},
      {"without quotes", "XDG_DOWNLOAD_DIR=$HOME/dl\n", std::nullopt},
      {"relative", "XDG_DOWNLOAD_DIR=\"dl\"\n", std::nullopt},
      {"$HOME without a slash", "XDG_DOWNLOAD_DIR=\"$HOMEdl\"\n", std::nullopt},
      {"another variable", "XDG_DOWNLOADS_DIR=\"$HOME/dl\"\nXDG_DOCUMENTS_DIR=\"$HOME/docs\"\n", std::nullopt},
      {"a prefixed name", "MY_XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shell::user_dirs_download_folder(c.text, "/h"), c.folder);
  }
}

// A folder chooser opens on the download folder when the user-dirs file
// names one that exists, on the home folder otherwise; a file chooser always
// on the home folder.
TEST(Folders, ChooserOpensOnTheDownloadFolderOrTheHomeFolder) {
  const test::TempDir dir;
  const std::string home = (dir / "home").string();
  const std::string downloads = home + "/ダウンロード";
  std::filesystem::create_directories(downloads);
  std::filesystem::create_directories(dir / "xdg");
  std::filesystem::create_directories(dir / "elsewhere");
  const std::string xdg = (dir / "xdg").string();
  const std::string elsewhere = (dir / "elsewhere").string();
  std::filesystem::create_directories(home + "/.config");
  // This file names a different folder from the one under ~/.config, so the result shows which of
  // the two was read.
  test::write_file(dir / "xdg" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + elsewhere + "\"\n");
  test::write_file(dir / "home" / "not-a-folder", "x");

  struct Case {
    std::string_view what;
    std::map<std::string, std::string, std::less<>> env;
    std::string file_in_config;  // <home>/.config/user-dirs.dirs
    std::optional<std::string> folder;
  };
  const std::string home_line = "XDG_DOWNLOAD_DIR=\"$HOME/ダウンロード\"\n";
  // In "no file" the usable line still stands under ~/.config, yet the home folder is expected: an
  // absolute XDG_CONFIG_HOME replaces ~/.config even when nothing is there.
  const Case cases[] = {
      {"the file under ~/.config", {{"HOME", home}}, home_line, downloads},
      {"the file under XDG_CONFIG_HOME", {{"HOME", home}, {"XDG_CONFIG_HOME", xdg}}, home_line, elsewhere},
      {"a relative XDG_CONFIG_HOME is ignored", {{"HOME", home}, {"XDG_CONFIG_HOME", "xdg"}}, home_line, downloads},
      {"no file", {{"HOME", home}, {"XDG_CONFIG_HOME", (dir / "none").string()}}, home_line, home},
      {"a folder that does not exist", {{"HOME", home}}, "XDG_DOWNLOAD_DIR=\"$HOME/gone\"\n", home},
      {"a file, not a folder", {{"HOME", home}}, "XDG_DOWNLOAD_DIR=\"$HOME/not-a-folder\"\n", home},
      {"no download line", {{"HOME", home}}, "XDG_MUSIC_DIR=\"$HOME/ダウンロード\"\n", home},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rewritten for each case, because the cases share one home folder and a line from the
    // previous case would otherwise decide the result.
    test::write_file(home + "/.config/user-dirs.dirs", c.file_in_config);
    const shell::Environment env = environment(c.env);
    EXPECT_EQ(shell::chooser_start_folder({.multiple = false, .directory = true}, env), c.folder);
    EXPECT_EQ(shell::chooser_start_folder({.multiple = true, .directory = false}, env), home)
        << "a file chooser opens on the home folder";
  }
}

}  // namespace
