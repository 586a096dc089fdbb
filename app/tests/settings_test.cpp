/*
 * Checks that settings and identities survive reading, writing and partial failure, and that a
 * generated certificate works in practice. Text readers and writers are tested first on strings,
 * then through real files in a fresh temporary folder, where the folder's listing shows whether
 * anything was left behind. Two scoped guards change process-wide state, the umask and the file
 * size limit, and put it back on scope exit. The certificate tests parse a created identity with
 * OpenSSL, then run client and server over a socket pair, the server on its own thread, and
 * compare what each side reports.
 */
#include "base/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"
#include "util/openssl.hpp"
#include "util/x509.hpp"

namespace {

namespace fs = std::filesystem;
namespace ossl = util::openssl;
using model::Presence;
using model::Settings;
using ::testing::HasSubstr;

// ---- fixtures -------------------------------------------------------------------

std::set<std::string> entries(const fs::path& folder) {
  // Bare names without "." and "..", but with hidden files. Comparing the whole set therefore also
  // catches a leftover temporary whose name starts with a dot.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type bits and keeps the permission, set-id and sticky bits, so the result compares directly
// with 0640 or 0600.
mode_t file_mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Sets the process umask for one scope. umask() returns the previous mask as it sets the new one,
// and that value is what the destructor restores. The mask is shared by all threads, so no other
// thread should create files meanwhile.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// Makes every write past `bytes` into a file fail with EFBIG, the way a full
// disk fails a write part-way. Root is bound by this limit too.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored before the limit is lowered: its default action would end the test process
  // instead of letting the write return EFBIG.
  explicit FileSizeLimit(rlim_t bytes) : saved_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Lowering the soft limit alone leaves the hard limit in place, so the destructor can raise
    // the soft limit again without privileges.
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undoes the constructor in reverse order, so the signal's old handling comes back only once the
  // limit is lifted.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_handler_);
  }

 private:
  rlimit saved_{};
  void (*saved_handler_)(int);
};

// Every field differs from the default Settings, so a field that is dropped on writing or reading
// shows up as a mismatch. The non-ASCII names also exercise raw UTF-8.
Settings sample_settings() {
  return Settings{"太郎のPC", Presence::busy, "192.168.1.5", 1, {"eth0", "無線LAN"}};
}

// ---- reading Settings -------------------------------------------------------------

struct ReadCase {
  const char* name;
  const char* text;
  // Doubles as the switch of the table: a value means the text must parse to exactly this, nullopt
  // means it must be refused.
  std::optional<Settings> expected;
  const char* error_part = "";
};

// Both accepted shapes are covered: an object with keys in any order, and an array whose items
// follow the order displayName, presence, address, port, disabledInterfaces. In the array only the
// last item may be left out, so four or five items pass while three or six fail.
TEST(SettingsRead, TableOfCases) {
  // Also states what left-out optional keys turn into: presence online, no address and an empty
  // interface list.
  const Settings minimal{"n", Presence::online, "", 1234, {}};
  const ReadCase cases[] = {
      {"only the required keys", R"({"displayName":"n","port":1234})", minimal},
      {"keys in any order", R"({"disabledInterfaces":["a"],"port":7,"address":"h","presence":"away","displayName":"d"})",
       Settings{"d", Presence::away, "h", 7, {"a"}}},
      {"unknown key ignored", R"({"displayName":"n","theme":{"x":[1]},"port":1234})", minimal},
      {"trailing white space", "{\"displayName\":\"n\",\"port\":1234} \n\t", minimal},
      {"port bounds low", R"({"displayName":"n","port":0})", Settings{"n", Presence::online, "", 0, {}}},
      {"port bounds high", R"({"displayName":"n","port":65535})", Settings{"n", Presence::online, "", 65535, {}}},
      {"array of four", R"(["n","busy","",1234])", Settings{"n", Presence::busy, "", 1234, {}}},
      {"array of five", R"(["n","away","h",9,["x","y"]])", Settings{"n", Presence::away, "h", 9, {"x", "y"}}},
      {"missing port", R"({"displayName":"n"})", std::nullopt, "missing field `port`"},
      {"missing displayName", R"({"port":1})", std::nullopt, "missing field `displayName`"},
      {"presence null", R"({"displayName":"n","presence":null,"port":1})", std::nullopt, "invalid type: null"},
      {"address null", R"({"displayName":"n","address":null,"port":1})", std::nullopt, "invalid type: null"},
      {"disabledInterfaces null", R"({"displayName":"n","port":1,"disabledInterfaces":null})", std::nullopt,
       "invalid type: null"},
      {"repeated key", R"({"displayName":"n","port":1,"port":1})", std::nullopt, "duplicate field `port`"},
      {"port too large", R"({"displayName":"n","port":70000})", std::nullopt, "70000"},
      {"port negative", R"({"displayName":"n","port":-1})", std::nullopt, "-1"},
      {"port fractional", R"({"displayName":"n","port":1.5})", std::nullopt, "1.5"},
      {"port as text", R"({"displayName":"n","port":"1"})", std::nullopt, "invalid type"},
      {"capitalised presence", R"({"displayName":"n","presence":"Busy","port":1})", std::nullopt, "Busy"},
      {"array of three", R"(["n","busy",""])", std::nullopt, "invalid length 3"},
      {"array of six", R"(["n","busy","",1,[],1])", std::nullopt, "invalid length 6"},
      {"not a record", R"("n")", std::nullopt, "invalid type"},
      {"trailing characters", R"({"displayName":"n","port":1}x)", std::nullopt, ""},
      {"two values", R"({"displayName":"n","port":1} {})", std::nullopt, ""},
  };
  // An ASSERT ends the whole test at the first row that fails it, so later rows are not run then.
  // The trace adds the row's name to the failure.
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = settings::read_settings_text(c.text);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error(), HasSubstr(c.error_part));
      // Checked in addition to the fragment, so that every refusal carries some text for the user.
      EXPECT_FALSE(got.error().empty());
    }
  }
}

// The line feed after the first member puts 70000 on the second line, so the expected number also
// shows that lines are counted from 1.
TEST(SettingsRead, ErrorNamesThePosition) {
  const auto got = settings::read_settings_text("{\"displayName\":\"n\",\n\"port\":70000}");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error(), HasSubstr("line 2"));
}

// ---- the settings.json form -------------------------------------------------------

TEST(SettingsText, DefaultsAreSevenLinesWithoutFinalLineFeed) {
  // Pins the exact bytes, default values included. A change of a default or of the layout has to
  // be made here as well.
  EXPECT_EQ(settings::settings_text(Settings{}),
            "{\n"
            "  \"displayName\": \"このPC\",\n"
            "  \"presence\": \"online\",\n"
            "  \"address\": \"\",\n"
            "  \"port\": 24250,\n"
            "  \"disabledInterfaces\": []\n"
            "}");
}

TEST(SettingsText, ListItemsByFourAndRawNonAscii) {
  Settings s = sample_settings();
  s.displayName = "太郎\"の\"PC";
  EXPECT_EQ(settings::settings_text(s),
            "{\n"
            "  \"displayName\": \"太郎\\\"の\\\"PC\",\n"
            "  \"presence\": \"busy\",\n"
            "  \"address\": \"192.168.1.5\",\n"
            "  \"port\": 1,\n"
            "  \"disabledInterfaces\": [\n"
            "    \"eth0\",\n"
            "    \"無線LAN\"\n"
            "  ]\n"
            "}");
  // Reading the text back shows that the escapes undo to the same name, which comparing the
  // written text alone would not.
  const auto back = settings::read_settings_text(settings::settings_text(s));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, s);
}

// The two conversions differ in key order: to_ordered keeps the order of the settings file,
// to_value gives keys sorted by bytes, so "disabledInterfaces" comes before "displayName" because
// 'a' sorts before 'p'.
TEST(SettingsText, CompactAndSortedShapes) {
  const Settings s = sample_settings();
  EXPECT_EQ(util::json::dump(settings::to_ordered(s)),
            R"({"displayName":"太郎のPC","presence":"busy","address":"192.168.1.5","port":1,)"
            R"("disabledInterfaces":["eth0","無線LAN"]})");
  EXPECT_EQ(util::json::dump(settings::to_value(s)),
            R"({"address":"192.168.1.5","disabledInterfaces":["eth0","無線LAN"],"displayName":"太郎のPC",)"
            R"("port":1,"presence":"busy"})");
}

// ---- set_interface ----------------------------------------------------------------

TEST(SetInterface, TableOfCases) {
  using List = std::vector<std::string>;
  struct Case {
    const char* name;
    List before;
    const char* interface;
    bool enabled;
    List after;
  };
  // The second row shows the rule behind disabling: every copy of the name goes and one is
  // appended. {"b","a","b"} first becomes {"a"} and then {"a","b"}, so the list ends with a single
  // copy and the other names keep their order.
  const Case cases[] = {
      {"disable appends", {"a"}, "b", false, {"a", "b"}},
      {"disable again moves to the end once", {"b", "a", "b"}, "b", false, {"a", "b"}},
      {"enable removes every copy", {"b", "a", "b", "c"}, "b", true, {"a", "c"}},
      {"enable an unlisted name changes nothing", {"a", "c"}, "b", true, {"a", "c"}},
      {"compared byte for byte", {"eth0"}, "ETH0", true, {"eth0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.disabledInterfaces = c.before;
    settings::set_interface(s, c.interface, c.enabled);
    EXPECT_EQ(s.disabledInterfaces, c.after);
  }
}

// ---- settings.json on disk --------------------------------------------------------

TEST(SettingsFile, MissingFileGivesDefaultsAndWritesNothing) {
  // The empty listing at the end matters as much as the defaults: loading must not create
  // settings.json as a side effect.
  test::TempDir dir;
  const auto got = settings::load_settings(dir.str());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, Settings{});
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(SettingsFile, PresentFileIsReadOrItsErrorReturned) {
  test::TempDir dir;
  test::write_file(dir / "settings.json", R"(["n","busy","",1234])");
  const auto got = settings::load_settings(dir.str());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, (Settings{"n", Presence::busy, "", 1234, {}}));

  // A null presence is valid JSON but not a valid setting. The expected message is the path prefix
  // plus the reader's own error, so the reader's wording can change without touching this test.
  const std::string broken = R"({"displayName":"n","presence":null,"port":1})";
  test::write_file(dir / "settings.json", broken);
  // The owner mends the file by hand: the text says which one, by its full path.
  const std::string told = (dir / "settings.json").string() + "を読み込めませんでした: ";
  const auto failed = settings::load_settings(dir.str());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), told + settings::read_settings_text(broken).error());

  fs::remove(dir / "settings.json");
  // A folder under the file's name fails to read with EISDIR even for root, which removing the
  // read permission would not achieve. It drives the branch where the system, not the parser,
  // supplies the reason.
  fs::create_directory(dir / "settings.json");
  const auto unreadable = settings::load_settings(dir.str());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(), told + model::err(EISDIR));
}

TEST(SettingsFile, WriteReplacesTheFileWholeAndLeavesNoTemporary) {
  test::TempDir dir;
  // With this mask a file requested as 0666 ends up as 0640, the mode checked below. A temporary
  // created with a tighter fixed mode and then renamed would not match.
  ScopedUmask mask(027);
  // The old content is far longer than the new text, so overwriting in place without truncating
  // would leave a tail of 'x' and fail the comparison.
  test::write_file(dir / "settings.json", std::string(4096, 'x'));
  const Settings s = sample_settings();
  const auto r = settings::write_settings_file(dir.str(), s);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(test::read_file(dir / "settings.json"), settings::settings_text(s));
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"settings.json"});
  EXPECT_EQ(file_mode(dir / "settings.json"), 0640u);
  const auto back = settings::load_settings(dir.str());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, s);
}

// A file cannot be renamed over a folder, which yields EISDIR at the last step, when the new
// content has already been written under another name. The listing then shows that this temporary
// was removed, and the file inside the folder that the target was not touched.
TEST(SettingsFile, FailedRenameKeepsOldStateAndNoTemporary) {
  test::TempDir dir;
  fs::create_directory(dir / "settings.json");
  test::write_file(dir / "settings.json" / "inside", "kept");
  const auto r = settings::write_settings_file(dir.str(), sample_settings());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), model::err(EISDIR));
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"settings.json"});
  EXPECT_EQ(test::read_file(dir / "settings.json" / "inside"), "kept");
}

TEST(SettingsFile, FailedWriteKeepsOldFileAndNoTemporary) {
  test::TempDir dir;
  const std::string old_text = settings::settings_text(Settings{});
  test::write_file(dir / "settings.json", old_text);
  // Declared outside the inner block so that the result outlives the limit. The checks run after
  // the limit is lifted, since it would also cut short any test output redirected to a file.
  std::expected<void, std::string> r;
  {
    // Eight bytes are fewer than the settings text needs, so the write starts and then fails
    // part-way with EFBIG, before the old file can be replaced.
    FileSizeLimit limit(8);
    r = settings::write_settings_file(dir.str(), sample_settings());
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), model::err(EFBIG));
  EXPECT_EQ(test::read_file(dir / "settings.json"), old_text);
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"settings.json"});
}

// The writer reports ENOENT and does not create the folder, as the still empty parent shows.
TEST(SettingsFile, MissingFolderIsAnError) {
  test::TempDir dir;
  const auto r = settings::write_settings_file((dir / "absent").string(), Settings{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), model::err(ENOENT));
  EXPECT_TRUE(entries(dir.path()).empty());
}

// ---- identity.json ----------------------------------------------------------------

std::string number_list(const model::Bytes& bytes) {
  // Builds the same form that identity.json uses for byte lists, without spaces: the bytes 1, 2,
  // 255 give "1,2,255".
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ',';
    // std::to_string takes the byte as an int and so yields its decimal digits, where appending b
    // itself would add a raw character.
    out += std::to_string(b);
  }
  return out;
}

// Lower-case hyphenated, version 4, RFC 4122 variant.
bool is_uuid_v4(std::string_view id) {
  // In the pattern 'x' stands for any lower-case hex digit and 'V' for the variant digit; every
  // other character, the hyphens and the '4', must match itself. The variant's top two bits are
  // 10, which leaves the digits 8, 9, a and b.
  constexpr std::string_view pattern = "xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx";
  // Equal lengths are needed before the loop, which indexes the pattern with positions of the id.
  if (id.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    const bool fits = pattern[i] == 'x'   ? hex
                      : pattern[i] == 'V' ? (c == '8' || c == '9' || c == 'a' || c == 'b')
                                          : c == pattern[i];
    if (!fits) return false;
  }
  return true;
}

TEST(IdentityFile, CreatedOnceCompactWithMode0600AndReadBackEqual) {
  test::TempDir dir;
  // With an empty umask nothing is masked off, so a result of 0600 must come from the mode
  // requested for the file and not from the environment.
  ScopedUmask mask(0);
  const auto made = settings::load_or_create_identity(dir.str());
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_TRUE(is_uuid_v4(made->device_id)) << made->device_id;
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"identity.json"});
  EXPECT_EQ(file_mode(dir / "identity.json"), 0600u);
  // Compares the whole file byte for byte: no white space, fields in this order, and certificate
  // and key as lists of decimal numbers.
  EXPECT_EQ(test::read_file(dir / "identity.json"), R"({"device_id":")" + made->device_id +
                                                        R"(","certificate":[)" + number_list(made->certificate) +
                                                        R"(],"key":[)" + number_list(made->key) + "]}");

  // The second call finds the file and must return the stored identity. A new one would differ in
  // id and key.
  const auto again = settings::load_or_create_identity(dir.str());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->device_id, made->device_id);
  EXPECT_EQ(again->certificate, made->certificate);
  EXPECT_EQ(again->key, made->key);
}

// The identity reader follows the same shape rules as the settings reader: array or object, keys
// in any order, unknown keys ignored, repeated or missing ones refused. It checks shape only, so
// "id" passes although it is no UUID, and [1,2] although it is no certificate.
TEST(IdentityFile, ReaderRules) {
  const auto array = settings::read_identity_text(R"(["id",[1,2],[3]])");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->device_id, "id");
  EXPECT_EQ(array->certificate, (model::Bytes{1, 2}));
  EXPECT_EQ(array->key, (model::Bytes{3}));
  const auto any_order = settings::read_identity_text(R"({"key":[],"x":1,"certificate":[],"device_id":""})");
  EXPECT_TRUE(any_order.has_value());
  EXPECT_THAT(settings::read_identity_text(R"(["id",[1]])").error(), HasSubstr("invalid length 2"));
  EXPECT_THAT(settings::read_identity_text(R"({"device_id":"i","certificate":[]})").error(),
              HasSubstr("missing field `key`"));
  EXPECT_THAT(settings::read_identity_text(R"({"device_id":"i","key":[],"certificate":[],"key":[]})").error(),
              HasSubstr("duplicate field `key`"));
}

// A damaged identity is reported under its full path, never repaired or
// replaced by a new one.
TEST(IdentityFile, CorruptFileFailsWithTheReadersErrorAndStaysUntouched) {
  // These fail at different depths: incomplete JSON, a number that does not fit a byte (256, one
  // above the largest), a missing field, and a complete object followed by more text.
  const char* texts[] = {
      "",
      "{",
      R"({"device_id":"x","certificate":[1],"key":[256]})",
      R"({"device_id":"x","certificate":[1]})",
      R"({"device_id":"x","certificate":[1],"key":[]} trailing)",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // A new folder for each text keeps the listing check below independent of earlier rows.
    test::TempDir dir;
    test::write_file(dir / "identity.json", text);
    const auto got = settings::load_or_create_identity(dir.str());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(),
              (dir / "identity.json").string() + "を読み込めませんでした: " + settings::read_identity_text(text).error());
    EXPECT_EQ(test::read_file(dir / "identity.json"), text);
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"identity.json"});
  }
  // Unreadable as a file: the system's reason, under the same path.
  test::TempDir dir;
  fs::create_directory(dir / "identity.json");
  EXPECT_EQ(settings::load_or_create_identity(dir.str()).error(),
            (dir / "identity.json").string() + "を読み込めませんでした: " + model::err(EISDIR));
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"identity.json"});
}

// Publication never replaces what appeared at the name, here a dangling
// symbolic link: creating through it would write wherever it points.
TEST(IdentityFile, ExistingNameAtPublicationIsRefused) {
  test::TempDir dir;
  // The link's target does not exist, so opening the name for reading finds no file and the load
  // turns to creating an identity. The name itself is taken all the same, and publishing must then
  // stop with EEXIST.
  fs::create_symlink(dir / "elsewhere", dir / "identity.json");
  const auto got = settings::load_or_create_identity(dir.str());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), model::err(EEXIST));
  EXPECT_TRUE(fs::is_symlink(dir / "identity.json"));
  // Only the link remains, so neither its target nor a temporary was left in the folder.
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"identity.json"});
}

// A write that fails part-way (a full disk) must not leave a truncated
// identity.json, which would end every later start with a JSON error.
TEST(IdentityFile, FailedWriteLeavesNoHalfIdentity) {
  test::TempDir dir;
  std::expected<model::Identity, std::string> got;
  {
    // The text up to the opening bracket of the certificate list is already 67 bytes: 14 before
    // the id, 36 for the id and 17 after it. A limit of 64 therefore cuts the write off whatever
    // the certificate's size.
    FileSizeLimit limit(64);
    got = settings::load_or_create_identity(dir.str());
  }
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), model::err(EFBIG));
  EXPECT_TRUE(entries(dir.path()).empty());

  // Runs in the same folder with the limit lifted: the failed attempt must leave nothing that
  // blocks the next one.
  const auto retry = settings::load_or_create_identity(dir.str());
  ASSERT_TRUE(retry.has_value()) << retry.error();
}

TEST(IdentityFile, StaleTemporaryFromACrashDoesNotDisturbCreation) {
  test::TempDir dir;
  // Imitates the leftover of an earlier run that stopped mid-write. Creation must neither read it,
  // nor fail because of it, nor remove it, which is why the final listing contains both names.
  const std::string stale = ".identity-" + model::id() + ".tmp";
  test::write_file(dir / stale, R"({"device_id":"half)");
  const auto made = settings::load_or_create_identity(dir.str());
  ASSERT_TRUE(made.has_value()) << made.error();
  const auto back = settings::read_identity_text(test::read_file(dir / "identity.json"));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->device_id, made->device_id);
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"identity.json", stale}));
}

// ---- the certificate ----------------------------------------------------------------

struct Party {
  // Empty when new_party failed, so tests assert on it before using a Party.
  ossl::Cert cert;
  ossl::Pkey key;
};

// Creates an identity and parses both of its halves into OpenSSL objects. ASSERT macros only work
// in functions returning void, so failures are recorded with EXPECT and an empty Party is returned
// for the caller to check.
Party new_party() {
  test::TempDir dir;
  auto identity = settings::load_or_create_identity(dir.str());
  EXPECT_TRUE(identity.has_value()) << identity.error();
  if (!identity) return {};
  auto cert = util::x509::parse_certificate(identity->certificate);
  auto key = util::x509::parse_private_key(identity->key);
  EXPECT_TRUE(cert.has_value()) << cert.error();
  EXPECT_TRUE(key.has_value()) << key.error();
  if (!cert || !key) return {};
  return Party{std::move(*cert), std::move(*key)};
}

// The result is in UTC with tm's own offsets: years count from 1900 and months from 0.
std::tm utc_time(const ASN1_TIME* t) {
  std::tm out{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &out), 1);
  return out;
}

TEST(IdentityCertificate, FieldsAsSpecified) {
  test::TempDir dir;
  const auto identity = settings::load_or_create_identity(dir.str());
  ASSERT_TRUE(identity.has_value()) << identity.error();
  const auto cert = util::x509::parse_certificate(identity->certificate);
  ASSERT_TRUE(cert.has_value()) << cert.error();
  X509* x = cert->get();

  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  EVP_PKEY* public_key = X509_get0_pubkey(x);
  ASSERT_NE(public_key, nullptr);
  char group[64] = {};
  ASSERT_EQ(EVP_PKEY_get_group_name(public_key, group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");
  // Equal subject and issuer names alone would not prove a self-signed certificate; checking the
  // signature against the certificate's own public key does.
  EXPECT_EQ(X509_verify(x, public_key), 1) << "not signed by its own key";
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);

  const std::tm from = utc_time(X509_get0_notBefore(x));
  const std::tm until = utc_time(X509_get0_notAfter(x));
  // The month stays zero-based here, so 1 January 1975 reads {1975, 0, 1, 0, 0, 0}.
  EXPECT_EQ(std::vector<int>({from.tm_year + 1900, from.tm_mon, from.tm_mday, from.tm_hour, from.tm_min, from.tm_sec}),
            std::vector<int>({1975, 0, 1, 0, 0, 0}));
  EXPECT_EQ(
      std::vector<int>({until.tm_year + 1900, until.tm_mon, until.tm_mday, until.tm_hour, until.tm_min, until.tm_sec}),
      std::vector<int>({4096, 0, 1, 0, 0, 0}));

  const X509_NAME* subject = X509_get_subject_name(x);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 0))), NID_commonName);

  // X509_get_ext_d2i returns a decoded copy that the caller owns, hence the owning wrapper. It
  // returns null when the extension is absent or occurs more than once, so the check below covers
  // both.
  ossl::GeneralNames names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)));
  ASSERT_TRUE(names);
  ASSERT_EQ(sk_GENERAL_NAME_num(names.get()), 1);
  int type = 0;
  // A get0 call: the string still belongs to `names` and must not be freed or outlive it.
  const auto* dns = static_cast<const ASN1_IA5STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names.get(), 0), &type));
  EXPECT_EQ(type, GEN_DNS);
  // Compared by stored length rather than as a C string, so a NUL byte inside the name could not
  // hide extra characters after it.
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                             static_cast<std::size_t>(ASN1_STRING_length(dns))),
            settings::identity_server_name);
  // A negative index means the extension is absent. The same kind of certificate is presented by
  // clients and servers in the handshake tests below, so it must not be tied to one role.
  EXPECT_LT(X509_get_ext_by_NID(x, NID_ext_key_usage, -1), 0) << "an extended key usage restricts the roles";

  // PKCS#8 PrivateKeyInfo, not the SEC1 ECPrivateKey form, and the certificate's own key.
  const unsigned char* cursor = identity->key.data();
  // The decoder moves `cursor` past what it consumed. Finding it at the end of the buffer shows
  // that the key holds one structure and no bytes after it.
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(identity->key.size()));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(cursor, identity->key.data() + identity->key.size());
  PKCS8_PRIV_KEY_INFO_free(info);
  const auto key = util::x509::parse_private_key(identity->key);
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(X509_check_private_key(x, key->get()), 1);
}

TEST(IdentityCertificate, EveryIdentityHasItsOwnKey) {
  const Party a = new_party();
  const Party b = new_party();
  ASSERT_TRUE(a.cert && b.cert);
  // EVP_PKEY_eq returns 1 for equal keys, and 0 or a negative value otherwise, so anything but 1
  // counts as different.
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(a.cert.get()), X509_get0_pubkey(b.cert.get())), 1);
  // Issuer and serial number together identify a certificate, and these share their issuer name,
  // which leaves the serial to tell them apart.
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a.cert.get()), X509_get0_serialNumber(b.cert.get())), 0);
}

// DER carries its own length, so a decoder alone would stop before an appended byte and succeed.
// The parsers must also compare the consumed length with the input's, and must refuse empty input.
TEST(IdentityCertificate, ParsersRefuseTrailingBytes) {
  test::TempDir dir;
  auto identity = settings::load_or_create_identity(dir.str());
  ASSERT_TRUE(identity.has_value()) << identity.error();
  identity->certificate.push_back(0);
  identity->key.push_back(0);
  EXPECT_FALSE(util::x509::parse_certificate(identity->certificate).has_value());
  EXPECT_FALSE(util::x509::parse_private_key(identity->key).has_value());
  EXPECT_FALSE(util::x509::parse_certificate({}).has_value());
}

// ---- the certificate in a real TLS 1.3 handshake ------------------------------------------

// Each side presents its own certificate and trusts exactly one certificate,
// verified by the library with the client naming the fixed server name.
ossl::SslCtx tls_context(bool server, const Party& self, X509* trusted) {
  ossl::SslCtx ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  EXPECT_TRUE(ctx);
  EXPECT_EQ(SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION), 1);
  // The context takes its own references to the certificate and key, so the Party stays usable and
  // can serve several handshakes.
  EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), self.cert.get()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), self.key.get()), 1);
  EXPECT_EQ(SSL_CTX_check_private_key(ctx.get()), 1);
  ossl::Store store(X509_STORE_new());
  EXPECT_EQ(X509_STORE_add_cert(store.get(), trusted), 1);
  // The set1 form adds a reference, which lets the local `store` release its own at the end of the
  // function.
  EXPECT_EQ(SSL_CTX_set1_verify_cert_store(ctx.get(), store.get()), 1);
  // The second flag makes a server refuse a client that sends no certificate; without it such a
  // client would be accepted. On a client the flag has no effect.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return ctx;
}

struct SideResult {
  bool ok = false;
  // Filled in only on failure, and holds this side's check of the peer. It stays X509_V_OK when
  // the other side was the one to refuse, in which case the reason is in `error`.
  long verify = X509_V_OK;
  std::string error;
};

void set_timeout(int fd) {
  // Ten seconds in each direction. If one side stalls, the other's blocking call fails instead of
  // hanging the test in join().
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// The server sends one byte after its handshake, so that a client whose own
// handshake completed (TLS 1.3 finishes the client first) still learns that
// the server refused its certificate.
SideResult run_server(SSL_CTX* ctx, int fd) {
  // OpenSSL keeps its error queue per thread. Leftovers from earlier calls would otherwise end up
  // in the error text of this handshake.
  ossl::clear_ssl_errors();
  SideResult r;
  ossl::Ssl ssl(SSL_new(ctx));
  // SSL_set_fd does not take over the descriptor; the caller's UniqueFd closes it after both sides
  // are done.
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) == 1 && SSL_write(ssl.get(), "x", 1) == 1) {
    r.ok = true;
    char ignored = 0;
    (void)SSL_read(ssl.get(), &ignored, 1);  // until the client closes
  } else {
    r.verify = SSL_get_verify_result(ssl.get());
    r.error = ossl::ssl_error_text();
  }
  ::shutdown(fd, SHUT_RDWR);
  return r;
}

SideResult run_client(SSL_CTX* ctx, int fd, const std::string& host, X509* expected_peer) {
  ossl::clear_ssl_errors();
  SideResult r;
  ossl::Ssl ssl(SSL_new(ctx));
  SSL_set_fd(ssl.get(), fd);
  SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  // Makes the name part of certificate verification. The SNI name set just above only tells the
  // server which host is wanted and checks nothing.
  EXPECT_EQ(SSL_set1_host(ssl.get(), host.c_str()), 1);
  char byte = 0;
  // A successful SSL_connect is not enough in TLS 1.3: the server may still reject the client's
  // certificate, and that shows up as a failed read. Success therefore requires the server's byte.
  if (SSL_connect(ssl.get()) == 1 && SSL_read(ssl.get(), &byte, 1) == 1 && byte == 'x') {
    r.ok = true;
    EXPECT_EQ(SSL_version(ssl.get()), TLS1_3_VERSION);
    EXPECT_EQ(SSL_get_verify_result(ssl.get()), X509_V_OK);
    // The get1 call returns a reference that must be released, which the wrapper does.
    ossl::Cert peer(SSL_get1_peer_certificate(ssl.get()));
    EXPECT_TRUE(peer && X509_cmp(peer.get(), expected_peer) == 0);
  } else {
    r.verify = SSL_get_verify_result(ssl.get());
    r.error = ossl::ssl_error_text();
  }
  ::shutdown(fd, SHUT_RDWR);
  return r;
}

struct Handshake {
  SideResult server;
  SideResult client;
};

Handshake handshake(const Party& server, X509* server_trusts, const Party& client, X509* client_trusts,
                    const std::string& host) {
  // Writing to a socket whose other end is already shut down would raise SIGPIPE and end the
  // process. Ignored, it becomes an ordinary write error. The setting stays in force after this
  // function.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Declared before the contexts and the thread, so the descriptors stay open until the thread has
  // been joined.
  util::UniqueFd server_fd(fds[0]);
  util::UniqueFd client_fd(fds[1]);
  set_timeout(server_fd.get());
  set_timeout(client_fd.get());
  const auto server_ctx = tls_context(true, server, server_trusts);
  const auto client_ctx = tls_context(false, client, client_trusts);
  Handshake out;
  // Both sides block on each other, so they need separate threads. Each thread writes its own
  // member of `out`, and `out` is returned only after the join, so no lock is needed.
  std::thread server_side([&] { out.server = run_server(server_ctx.get(), server_fd.get()); });
  out.client = run_client(client_ctx.get(), client_fd.get(), host, server.cert.get());
  server_side.join();
  return out;
}

TEST(IdentityCertificate, MutualTls13HandshakeTrustingOnlyThePeer) {
  const Party server = new_party();
  const Party client = new_party();
  const Party stranger = new_party();
  ASSERT_TRUE(server.cert && client.cert && stranger.cert);
  const std::string name(settings::identity_server_name);

  struct Case {
    const char* name;
    // The certificate pointers are borrowed from the three parties above, which outlive the table.
    X509* server_trusts;
    X509* client_trusts;
    std::string host;
    bool succeeds;
    long client_verify;
    long server_verify;
  };
  // With a wrong host name the client's trust check passes but the name check fails, so it stops
  // before sending its certificate and the server has nothing to reject: X509_V_OK there. When the
  // server trusts a stranger, the client has verified the server successfully and fails only while
  // waiting for the byte.
  const Case cases[] = {
      {"each trusts the other", client.cert.get(), server.cert.get(), name, true, X509_V_OK, X509_V_OK},
      {"wrong host name", client.cert.get(), server.cert.get(), "other-host", false, X509_V_ERR_HOSTNAME_MISMATCH,
       X509_V_OK},
      // Same subject as the server's certificate, different key.
      {"client trusts a stranger", client.cert.get(), stranger.cert.get(), name, false, -1, X509_V_OK},
      {"server trusts a stranger", stranger.cert.get(), server.cert.get(), name, false, X509_V_OK, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Contexts and sockets are new for each case, so no session can be resumed and skip the
    // certificate checks.
    const Handshake h = handshake(server, c.server_trusts, client, c.client_trusts, c.host);
    EXPECT_EQ(h.client.ok, c.succeeds) << h.client.error;
    EXPECT_EQ(h.server.ok, c.succeeds) << h.server.error;
    // -1: any verification failure.
    if (c.client_verify >= 0) EXPECT_EQ(h.client.verify, c.client_verify) << h.client.error;
    else EXPECT_NE(h.client.verify, X509_V_OK);
    if (c.server_verify >= 0) EXPECT_EQ(h.server.verify, c.server_verify) << h.server.error;
    else EXPECT_NE(h.server.verify, X509_V_OK);
  }
}

}  // namespace
