// The in-process ZIP packer, checked against the tools that read archives:
// unzip, zipinfo and Python's zipfile.
#include "util/zip.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shell.hpp"
#include "temp_dir.hpp"
#include "util/fd.hpp"

namespace {

namespace fs = std::filesystem;

using test::Outcome;
using test::run;

// The single quotes stop the shell from splitting or expanding the path. They hold only while the
// path itself contains no single quote.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// zipinfo's lines, name -> "permissions host": the first, third and last fields.
std::map<std::string, std::string> listed_modes(const std::string& zipinfo) {
  std::map<std::string, std::string> out;
  std::istringstream lines(zipinfo);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    // Splitting at whitespace means that a name with a space would be reduced to its last word, so
    // the entries looked up here must have none.
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    // An entry line has at least nine fields and starts with a ten-character mode such as
    // -rwxr-xr-x. The heading and totals lines fail one of these checks and are dropped.
    if (f.size() < 9 || f[0].size() != 10) continue;
    out[f.back()] = f[0] + " " + f[2];
  }
  return out;
}

// lstat reports on a link itself instead of its target. If it fails, the test is marked as failed
// but goes on, and the zeroed st makes the result 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

// A bundle with what real ones hold: an executable, nested folders, an empty
// folder, links to a folder and to a file, a dangling link, a non-ASCII name
// and a setuid file whose bit must not travel.
class Bundle : public testing::Test {
 protected:
  // Runs before each test of the fixture, so a test may change the tree without affecting another.
  // The tree has twelve entries, counting the root folder, and the listing tests depend on that
  // number and on these names.
  void SetUp() override {
    const fs::path c = root / "Contents";
    fs::create_directories(c / "MacOS");
    fs::create_directories(c / "Resources" / "empty");
    test::write_file(c / "Info.plist", "<plist/>");
    // A real script, so that the extraction test can run it and check what it prints.
    test::write_file(c / "MacOS" / "viewer", "#!/bin/sh\necho hi\n");
    ::chmod((c / "MacOS" / "viewer").c_str(), 0755);
    test::write_file(c / "Resources" / "資料.txt", std::string(100000, 'x'));
    test::write_file(c / "Resources" / "helper", "suid");
    ::chmod((c / "Resources" / "helper").c_str(), 04755);
    // The target is relative and resolves from the folder holding the link, so it still works once
    // the tree is unpacked elsewhere.
    fs::create_directory_symlink("MacOS", c / "Current");
    fs::create_symlink("../Info.plist", c / "Resources" / "info-link");
    fs::create_symlink("/nonexistent/target", c / "dangling");
  }

  util::UniqueFd open_root() const { return util::UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

  // The descriptor is owned by the local fd and stays open until pack_folder has returned. The
  // folder's name is passed separately and becomes the first part of each entry name.
  std::expected<void, std::string> pack(const fs::path& archive) {
    auto fd = open_root();
    return util::zip::pack_folder(fd.get(), "Viewer.app", archive.string(), cancel);
  }

  // Must be declared before root, whose initializer uses it, since members are initialized in
  // order of declaration.
  test::TempDir dir;
  fs::path root = dir / "Viewer.app";
  std::atomic<bool> cancel{false};
};

TEST_F(Bundle, ArchiveIsAcceptedByUnzipAndZipinfo) {
  const fs::path archive = dir / "out.zip";
  ASSERT_TRUE(pack(archive).has_value());
  const Outcome tested = run("unzip -t " + quoted(archive));
  EXPECT_EQ(tested.status, 0) << tested.output;
  EXPECT_NE(tested.output.find("No errors detected"), std::string::npos) << tested.output;

  const Outcome info = run("zipinfo " + quoted(archive));
  ASSERT_EQ(info.status, 0) << info.output;
  // Made by Unix, with the modes of the tree and no setuid bit.
  const auto modes = listed_modes(info.output);
  // at() throws when the name is absent, so a missing entry fails the test as well as a wrong
  // mode.
  EXPECT_EQ(modes.at("Viewer.app/"), "drwxr-xr-x unx");
  EXPECT_EQ(modes.at("Viewer.app/Contents/MacOS/viewer"), "-rwxr-xr-x unx");
  // The file on disk has mode 04755. Had the setuid bit been packed, the listing would show
  // -rwsr-xr-x.
  EXPECT_EQ(modes.at("Viewer.app/Contents/Resources/helper"), "-rwxr-xr-x unx");
  EXPECT_EQ(modes.at("Viewer.app/Contents/Info.plist"), "-rw-r--r-- unx");
  EXPECT_EQ(modes.at("Viewer.app/Contents/Current"), "lrwxrwxrwx unx");
  // Five folders, four files and three links. The count catches extra entries that the lookups
  // above would miss.
  EXPECT_EQ(modes.size(), 12u);
}

TEST_F(Bundle, PythonListsTheEntriesInNameOrderWithTheFolderFirst) {
  const fs::path archive = dir / "out.zip";
  ASSERT_TRUE(pack(archive).has_value());
  // testzip returns the name of the first damaged entry, or None. A failed assert ends Python with
  // a nonzero status, which the check below reports together with the output.
  const Outcome listed = run("python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                         "assert z.testzip() is None; print(\"\\n\".join(z.namelist()))' " +
                         quoted(archive));
  ASSERT_EQ(listed.status, 0) << listed.output;
  // Names sort by byte value, so Resources comes before dangling (R is 0x52, d is 0x64) and the
  // non-ASCII name follows info-link. A folder ends in a slash and comes directly before its
  // contents.
  const std::string expected =
      "Viewer.app/\n"
      "Viewer.app/Contents/\n"
      "Viewer.app/Contents/Current\n"
      "Viewer.app/Contents/Info.plist\n"
      "Viewer.app/Contents/MacOS/\n"
      "Viewer.app/Contents/MacOS/viewer\n"
      "Viewer.app/Contents/Resources/\n"
      "Viewer.app/Contents/Resources/empty/\n"
      "Viewer.app/Contents/Resources/helper\n"
      "Viewer.app/Contents/Resources/info-link\n"
      "Viewer.app/Contents/Resources/資料.txt\n"
      "Viewer.app/Contents/dangling\n";
  EXPECT_EQ(listed.output, expected);
}

TEST_F(Bundle, ExtractionGivesBackTheTreeWithLinksAndModes) {
  const fs::path archive = dir / "out.zip";
  ASSERT_TRUE(pack(archive).has_value());
  const fs::path out = dir / "extracted";
  fs::create_directory(out);
  const Outcome extracted = run("unzip -q " + quoted(archive) + " -d " + quoted(out));
  ASSERT_EQ(extracted.status, 0) << extracted.output;

  const fs::path c = out / "Viewer.app" / "Contents";
  EXPECT_EQ(test::read_file(c / "MacOS" / "viewer"), "#!/bin/sh\necho hi\n");
  // The mask removes the file type but keeps the setuid, setgid and sticky bits, so a helper
  // restored as 04755 would not pass the next check.
  EXPECT_EQ(mode_of(c / "MacOS" / "viewer") & 07777, 0755u);
  EXPECT_EQ(mode_of(c / "Resources" / "helper") & 07777, 0755u);
  EXPECT_EQ(test::read_file(c / "Resources" / "資料.txt"), std::string(100000, 'x'));
  EXPECT_TRUE(fs::is_directory(c / "Resources" / "empty"));
  // Fatal, because read_symlink throws when the path is not a link.
  ASSERT_TRUE(fs::is_symlink(c / "Current"));
  EXPECT_EQ(fs::read_symlink(c / "Current"), "MacOS");
  EXPECT_EQ(fs::read_symlink(c / "Resources" / "info-link"), "../Info.plist");
  EXPECT_EQ(fs::read_symlink(c / "dangling"), "/nonexistent/target");
  // Reaches the script through the Current link, which shows that the unpacked link leads to the
  // unpacked MacOS folder.
  EXPECT_EQ(run("sh " + quoted(c / "Current" / "viewer")).output, "hi\n");
}

TEST_F(Bundle, TheSameTreeGivesTheSameBytes) {
  ASSERT_TRUE(pack(dir / "one.zip").has_value());
  ASSERT_TRUE(pack(dir / "two.zip").has_value());
  // The tree does not change between the two calls, so nothing that differs from one run to the
  // next, such as the archive's own name, may enter the bytes.
  EXPECT_EQ(test::read_file(dir / "one.zip"), test::read_file(dir / "two.zip"));
}

TEST_F(Bundle, LinksAreNeverFollowed) {
  // A link to a folder outside the bundle must carry only its target text.
  const fs::path outside = dir / "outside";
  fs::create_directory(outside);
  test::write_file(outside / "secret.txt", "secret");
  fs::create_directory_symlink(outside, root / "Contents" / "escape");
  const fs::path archive = dir / "out.zip";
  ASSERT_TRUE(pack(archive).has_value());
  const Outcome listed = run("zipinfo -1 " + quoted(archive));
  ASSERT_EQ(listed.status, 0) << listed.output;
  // Following the link would add an entry such as Viewer.app/Contents/escape/secret.txt, and this
  // search would find it.
  EXPECT_EQ(listed.output.find("secret"), std::string::npos) << listed.output;
  // The newline directly after the name matters: an entry stored as a folder would be listed as
  // escape/ and would not match.
  EXPECT_NE(listed.output.find("Viewer.app/Contents/escape\n"), std::string::npos) << listed.output;
}

TEST_F(Bundle, SpecialFilesFailThePackingAndNameTheEntry) {
  // A plain open of a FIFO for reading blocks until a writer appears, so a packer that treated it
  // as a file would hang here.
  ASSERT_EQ(::mkfifo((root / "Contents" / "pipe").c_str(), 0644), 0);
  const fs::path archive = dir / "out.zip";
  auto packed = pack(archive);
  ASSERT_FALSE(packed.has_value());
  EXPECT_NE(packed.error().find("Viewer.app/Contents/pipe"), std::string::npos) << packed.error();
  // A failed packing must leave no partial archive at the destination.
  EXPECT_FALSE(fs::exists(archive));
}

TEST_F(Bundle, UnreadableFileFailsWithTheSystemReason) {
  // Permission bits do not stop root from reading, so mode 0 would cause no failure there.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  ::chmod((root / "Contents" / "Info.plist").c_str(), 0);
  auto packed = pack(dir / "out.zip");
  ASSERT_FALSE(packed.has_value());
  EXPECT_NE(packed.error().find("Info.plist"), std::string::npos) << packed.error();
}

TEST_F(Bundle, CancelStopsThePacking) {
  // Set before packing begins, so the outcome does not depend on timing.
  cancel.store(true);
  auto packed = pack(dir / "out.zip");
  ASSERT_FALSE(packed.has_value());
  // The whole error must equal the constant, which lets a caller tell a cancellation from a real
  // failure by comparison.
  EXPECT_EQ(packed.error(), util::zip::canceled_reason);
}

TEST_F(Bundle, AnExistingArchiveIsNotReplaced) {
  test::write_file(dir / "out.zip", "keep");
  EXPECT_FALSE(pack(dir / "out.zip").has_value());
  // Refusing is not enough: opening the file with truncation before failing would already have
  // lost its four bytes.
  EXPECT_EQ(test::read_file(dir / "out.zip"), "keep");
}

TEST(ZipCounts, MoreThan65535EntriesUseZip64) {
  test::TempDir dir;
  const fs::path root = dir / "Many.app";
  fs::create_directory(root);
  // With the root folder this makes 65601 entries, more than the 16-bit count in the classic end
  // record can hold.
  constexpr int files = 65600;
  for (int i = 0; i < files; ++i) {
    // Each descriptor closes at the end of its pass; keeping all of them open would run into the
    // process's limit.
    util::UniqueFd fd(::open((root / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());
  }
  util::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::atomic<bool> cancel{false};
  const fs::path archive = dir / "many.zip";
  auto packed = util::zip::pack_folder(fd.get(), "Many.app", archive.string(), cancel);
  ASSERT_TRUE(packed.has_value()) << packed.error();
  const Outcome counted = run("python3 -c 'import sys,zipfile; print(len(zipfile.ZipFile(sys.argv[1]).namelist()))' " +
                          quoted(archive));
  ASSERT_EQ(counted.status, 0) << counted.output;
  // The added one is the root folder's own entry, and print supplies the newline, so the expected
  // text is 65601 and a line end.
  EXPECT_EQ(counted.output, std::to_string(files + 1) + "\n");
  EXPECT_EQ(run("unzip -tq " + quoted(archive)).status, 0);
}

}  // namespace
