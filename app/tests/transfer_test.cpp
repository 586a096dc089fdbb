// ctest-labels: threaded
// File transfer: the naming and number rules, the consent operations on one
// runtime, and whole transfers between two copies in one process over
// loopback (the suite runs inside a network namespace of its own).
#include "features/transfer/transfer_detail.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <variant>
#include <thread>


#include "byte_stream.hpp"
#include "failing_stream.hpp"
#include "shell.hpp"
#include "base/store.hpp"
#include "base/protocol.hpp"
#include "scripted_server.hpp"
#include "thread_cpu.hpp"
#include "two_copies.hpp"
#include "network/identity.hpp"
#include "lib/lib.hpp"
#include "util/decimal.hpp"
#include "util/hex.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the sanitizer builds move a gibibyte slowly.
template <class Predicate>
bool eventually(Predicate&& done) {
  return test::eventually(std::forward<Predicate>(done), std::chrono::seconds(60), std::chrono::milliseconds(5));
}
using model::FileSpec;
using model::Pending;
using util::json::Sorted;
using util::json::Value;

const std::string empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// ---- names ------------------------------------------------------------------------------

struct NameCase {
  const char* label;
  std::string name;
  bool ok;
};

class ValidName : public testing::TestWithParam<NameCase> {};

TEST_P(ValidName, Rules) {
  const auto r = transfer::valid_name(GetParam().name);
  EXPECT_EQ(r.has_value(), GetParam().ok) << GetParam().name;
  if (!r) {
    EXPECT_EQ(r.error(), transfer::bad_name_error);
  }
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Names, ValidName,
    testing::Values(NameCase{"plain", "report.pdf", true}, NameCase{"japanese", "ファイル.txt", true},
                    NameCase{"dot_first", ".profile", true}, NameCase{"com0", "COM0", true},
                    NameCase{"lpt10", "LPT10.txt", true}, NameCase{"com10", "COM10", true},
                    NameCase{"con_prefix", "con_file.txt", true}, NameCase{"nbsp_inside", "a\u00A0b", true},
                    NameCase{"nbsp_last", "a\u00A0", true}, NameCase{"max_bytes", repeat("あ", 85), true},
                    NameCase{"over_max_bytes", repeat("あ", 85) + "x", false},
                    NameCase{"max_ascii", std::string(255, 'a'), true}, NameCase{"empty", "", false},
                    NameCase{"dot", ".", false}, NameCase{"dot_dot", "..", false},
                    NameCase{"trailing_dot", "name.", false}, NameCase{"trailing_space", "name ", false},
                    NameCase{"con", "con.txt", false}, NameCase{"nul", "Nul", false},
                    NameCase{"com1", "com1.tar.gz", false}, NameCase{"lpt9", "LPT9", false},
                    NameCase{"aux", "aux", false}, NameCase{"prn", "PRN.x", false}, NameCase{"tab", "a\tb", false},
                    NameCase{"c1_next_line", "a\u0085b", false}, NameCase{"del", "a\x7f", false},
                    NameCase{"nul_byte", std::string("a\0b", 3), false}, NameCase{"slash", "a/b", false},
                    NameCase{"backslash", "a\\b", false}, NameCase{"colon", "a:b", false},
                    NameCase{"less", "a<b", false}, NameCase{"greater", "a>b", false}, NameCase{"pipe", "a|b", false},
                    NameCase{"question", "a?b", false}, NameCase{"star", "a*b", false},
                    NameCase{"quote", "a\"b", false}, NameCase{"invalid_utf8", "\xff\xfe.txt", false},
                    NameCase{"truncated_utf8", "\xe3\x81", false}),
    [](const auto& info) { return std::string(info.param.label); });

// What lands on disk reads in the order the card showed it: each explicit
// bidirectional control becomes "_", every other character stays.
TEST(PublishedName, BidiControlsBecomeUnderscoresAndEverythingElseStays) {
  struct Case {
    const char* label;
    std::string offered;
    std::string published;
  };
  const Case cases[] = {
      {"plain", "report.pdf", "report.pdf"},
      {"a right-to-left override hiding .html", "請求書\u202Efdp.html", "請求書_fdp.html"},
      {"LRE", "a\u202Ab", "a_b"},
      {"RLE", "a\u202Bb", "a_b"},
      {"PDF", "a\u202Cb", "a_b"},
      {"LRO", "a\u202Db", "a_b"},
      {"LRI", "a\u2066b", "a_b"},
      {"RLI", "a\u2067b", "a_b"},
      {"FSI", "a\u2068b", "a_b"},
      {"PDI", "a\u2069b", "a_b"},
      {"several in a row", "\u2067\u202E\u2069x\u202C", "___x_"},
      // Marks cannot reverse a name; neighbours of the two ranges are no controls.
      {"LRM and RLM", "a\u200Eb\u200F.txt", "a\u200Eb\u200F.txt"},
      {"ALM", "a\u061Cb", "a\u061Cb"},
      {"the neighbours of the ranges", "\u2029\u202F\u2065\u206A", "\u2029\u202F\u2065\u206A"},
      {"a byte outside any sequence is left for the name check", "\xFF\u202E", "\xFF_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(transfer::published_name(c.offered), c.published);
    if (transfer::valid_name(c.offered)) {
      EXPECT_TRUE(transfer::valid_name(c.published).has_value());
    }
  }
}

TEST(LastComponent, TrailingSeparatorsAndDotsAreIgnored) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"X.app/", "X.app"},         {"/home/u/X.app//", "X.app"}, {"/a/b/.", "b"},      {"a/./", "a"},
      {"dir//file.txt", "file.txt"}, {"file", "file"},            {"/", std::nullopt}, {".", std::nullopt},
      {"./", std::nullopt},        {"a/..", std::nullopt},        {"a/../", std::nullopt},
      {"/tmp/\xff", std::nullopt}, {"", std::nullopt}};
  for (const auto& [path, expected] : cases) EXPECT_EQ(transfer::last_component(path), expected) << path;
}

TEST(Bundles, AppExtensionInAnyCaseAfterTheFirstCharacter) {
  for (const char* yes : {"X.app", "Photos.APP", "a.b.App", "..app"}) EXPECT_TRUE(transfer::is_bundle_name(yes)) << yes;
  for (const char* no : {".app", "Photos", "Photos.zip", "a.apps", "X.app.zip", "app"}) {
    EXPECT_FALSE(transfer::is_bundle_name(no)) << no;
  }
}

TEST(CollisionNames, KeepTheLastExtensionAndFitIn255Bytes) {
  EXPECT_EQ(transfer::collision_name("report.pdf", 1), "report (1).pdf");
  EXPECT_EQ(transfer::collision_name("report.pdf", 9999), "report (9999).pdf");
  EXPECT_EQ(transfer::collision_name("backup.tar.gz", 1), "backup.tar (1).gz");
  EXPECT_EQ(transfer::collision_name("README", 2), "README (2)");
  EXPECT_EQ(transfer::collision_name(".profile", 1), ".profile (1)");

  // The stem gives way, on a character boundary, to keep the name saveable.
  const std::string long_name = repeat("あ", 83) + ".txt";  // 253 bytes
  const auto shortened = transfer::collision_name(long_name, 12);
  ASSERT_TRUE(shortened.has_value());
  EXPECT_EQ(*shortened, repeat("あ", 82) + " (12).txt");
  EXPECT_LE(shortened->size(), 255u);
  EXPECT_TRUE(transfer::valid_name(*shortened).has_value());
  // An extension that leaves no room for any stem.
  EXPECT_EQ(transfer::collision_name("a." + std::string(250, 'x'), 1), std::nullopt);
}

// ---- numbers and digests ---------------------------------------------------------------------

TEST(Decimal, StrictUnsignedText) {
  const std::vector<std::pair<std::string, std::variant<std::uint64_t, std::string_view>>> cases{
      {"0", std::uint64_t{0}},
      {"+5", std::uint64_t{5}},
      {"00012", std::uint64_t{12}},
      {"+00000000000000000001", std::uint64_t{1}},
      {"000000000000000000001", util::decimal::too_large_error},
      {"+" + std::string(1 << 20, '0'), util::decimal::too_large_error},
      {"18446744073709551615", std::uint64_t{UINT64_MAX}},
      {"18446744073709551616", util::decimal::too_large_error},
      {"99999999999999999999x", util::decimal::invalid_digit_error},
      {"", util::decimal::empty_error},
      {"+", util::decimal::invalid_digit_error},
      {"++1", util::decimal::invalid_digit_error},
      {"-1", util::decimal::invalid_digit_error},
      {" 5", util::decimal::invalid_digit_error},
      {"5 ", util::decimal::invalid_digit_error},
      {"1e3", util::decimal::invalid_digit_error},
      {"0x10", util::decimal::invalid_digit_error},
      {"\xef\xbc\x95", util::decimal::invalid_digit_error},  // a full-width digit
  };
  for (const auto& [text, expected] : cases) {
    const auto r = util::decimal::parse_u64(text);
    if (std::holds_alternative<std::uint64_t>(expected)) {
      ASSERT_TRUE(r.has_value()) << text;
      EXPECT_EQ(*r, std::get<std::uint64_t>(expected)) << text;
    } else {
      ASSERT_FALSE(r.has_value()) << text;
      EXPECT_EQ(r.error(), std::get<std::string_view>(expected)) << text;
    }
  }
}

TEST(LowerHex, TwoDigitsPerByteWithLeadingZeros) {
  const std::array<std::uint8_t, 3> bytes{0x00, 0x0f, 0xa0};
  EXPECT_EQ(util::lower_hex(bytes), "000fa0");
  EXPECT_EQ(util::lower_hex({}), "");
}

FileSpec spec(std::string name, std::string size, std::string sha = empty_sha) {
  return FileSpec{model::id(), std::move(name), std::move(size), std::move(sha)};
}

TEST(Total, ValidatesEachFileInOrder) {
  struct Case {
    const char* what;
    std::vector<FileSpec> files;
    std::optional<std::uint64_t> sum;
    std::string error;
  };
  FileSpec twin = spec("b", "1");
  std::vector<FileSpec> hundred(100, spec("a", "2"));
  for (auto& f : hundred) f.fileId = model::id();
  std::vector<FileSpec> too_many = hundred;
  too_many.push_back(spec("z", "1"));
  const std::vector<Case> cases{
      {"sizes add up", {spec("a", "+5"), spec("b", "1099511627776")}, 1099511627781, ""},
      {"100 files", hundred, 200, ""},
      {"upper-case digest", {spec("a", "1", repeat("AB", 32))}, 1, ""},
      {"no files", {}, std::nullopt, std::string(transfer::file_count_error)},
      {"101 files", too_many, std::nullopt, std::string(transfer::file_count_error)},
      {"over 1 TiB", {spec("a", "1099511627777")}, std::nullopt, std::string(transfer::file_size_error)},
      {"bad name first", {spec("con.txt", "x")}, std::nullopt, std::string(transfer::bad_name_error)},
      {"bad id", {FileSpec{"nope", "a", "1", empty_sha}}, std::nullopt, std::string(util::uuid::parse_error)},
      {"repeated id", {twin, twin}, std::nullopt, std::string(transfer::bad_file_info_error)},
      {"63 digits", {spec("a", "1", std::string(63, 'a'))}, std::nullopt, std::string(transfer::bad_file_info_error)},
      {"65 digits", {spec("a", "1", std::string(65, 'a'))}, std::nullopt, std::string(transfer::bad_file_info_error)},
      {"not hex", {spec("a", "1", std::string(63, 'a') + "g")}, std::nullopt,
       std::string(transfer::bad_file_info_error)},
      {"empty size", {spec("a", "")}, std::nullopt, std::string(util::decimal::empty_error)},
      {"negative size", {spec("a", "-1")}, std::nullopt, std::string(util::decimal::invalid_digit_error)},
      {"spaced size", {spec("a", " 1")}, std::nullopt, std::string(util::decimal::invalid_digit_error)},
      // Kept as sent, a padded size would grow the store and every snapshot.
      {"size padded with zeros", {spec("a", std::string(1 << 20, '0') + "1")}, std::nullopt,
       std::string(util::decimal::too_large_error)},
  };
  for (const Case& c : cases) {
    const auto r = transfer::total(c.files);
    if (c.sum) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error();
      EXPECT_EQ(*r, *c.sum) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
}

class HashFile : public testing::Test {
 protected:
  util::UniqueFd open(const std::string& contents) {
    test::write_file(dir / "f", contents);
    return util::UniqueFd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  }
  test::TempDir dir;
  std::atomic<bool> cancel{false};
};

TEST_F(HashFile, HashesExactlyTheGivenSizeAndRewinds) {
  auto fd = open("abcdef");
  // Bytes that arrived after the size was read are not part of the digest.
  auto digest = transfer::hash(fd.get(), 3, cancel);
  ASSERT_TRUE(digest.has_value()) << digest.error();
  EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");  // "abc"
  char first = 0;
  ASSERT_EQ(::read(fd.get(), &first, 1), 1);
  EXPECT_EQ(first, 'a');
  EXPECT_EQ(transfer::hash(fd.get(), 0, cancel).value(), empty_sha);
}

TEST_F(HashFile, AShorterFileOrACancelEndsTheHash) {
  auto fd = open("abc");
  EXPECT_EQ(transfer::hash(fd.get(), 4, cancel).error(), transfer::size_changed_error);
  cancel.store(true);
  EXPECT_EQ(transfer::hash(fd.get(), 3, cancel).error(), transfer::canceled_error);
}

// ---- the table operations on one runtime -------------------------------------------------------

std::optional<Pending> entry_of(model::Runtime& rt, const std::string& id) {
  auto map = rt.transfers.lock();
  const auto it = map->find(id);
  if (it == map->end()) return std::nullopt;
  return it->second;
}

std::string status_of(model::Runtime& rt, const std::string& id) {
  const auto e = entry_of(rt, id);
  return e ? e->transfer.status : "";
}

std::optional<model::Transfer> stored(model::Runtime& rt, const std::string& id) {
  auto db = rt.db.lock();
  auto stmt = db->prepare("SELECT json FROM transfers WHERE id=?1");
  stmt->bind(1, id);
  if (!stmt->step().value()) return std::nullopt;
  return model::read_transfer(stmt->text(0).value()).value();
}

// Makes the store refuse, with `refusal`, every record of the transfer whose
// status is one of `statuses` (quoted SQL texts, "'completed','failed'"), as
// a disk that fills at that instant would: triggers on this connection alone.
void refuse_records(model::Runtime& rt, const std::string& id, const std::string& statuses,
                    const std::string& refusal) {
  const std::string when = "WHEN json_extract(NEW.json,'$.transferId')='" + id +
                           "' AND json_extract(NEW.json,'$.status') IN (" + statuses + ")";
  const std::string raise = " BEGIN SELECT RAISE(ABORT,'" + refusal + "'); END;";
  ASSERT_TRUE(rt.db.lock()
                  ->exec("CREATE TEMP TRIGGER refuse_insert BEFORE INSERT ON transfers " + when + raise +
                         " CREATE TEMP TRIGGER refuse_update BEFORE UPDATE ON transfers " + when + raise)
                  .has_value());
}

void allow_records(model::Runtime& rt) {
  ASSERT_TRUE(rt.db.lock()->exec("DROP TRIGGER refuse_insert; DROP TRIGGER refuse_update;").has_value());
}

// A store that refuses some of a transfer's final records, and the text it refuses them with.
struct RefusedRecords {
  std::string refused;  // the statuses whose records the store refuses
  std::string stored;   // what the stored record says afterwards
};
const std::string full_disk_refusal = "database or disk is full";

util::json::Document parsed(const Sorted& v) { return util::json::parse(util::json::dump(v)).value(); }

util::json::Document offer_body(const std::string& id, const std::vector<FileSpec>& files) {
  Sorted list = Sorted::array();
  for (const FileSpec& f : files) list.push_back(model::to_value(f));
  return parsed(Sorted{{"files", list}, {"transferId", id}, {"type", "offer"}});
}

// Stores a new device on `rt`, as pairing leaves it; its id.
std::string stored_device(model::Runtime& rt) {
  const std::string id = model::id();
  const store::Bytes certificate(id.begin(), id.end());
  EXPECT_TRUE(store::upsert_peer(*rt.db.lock(), id, "peer", "192.0.2.1", 24250, certificate).has_value());
  return id;
}

util::json::Document id_body(const std::string& id) { return parsed(Sorted{{"transferId", id}}); }

// Runs the commands that go to the pool on the caller's thread.
struct InlinePool : lib::TaskPool {
  void post(std::function<void()> task) override { task(); }
};

class Table : public testing::Test {
 protected:
  void TearDown() override { transfer::set_windows_for_test(transfer::Windows{}); }

  // Puts an entry straight into the table.
  std::string put(const std::string& peer, bool outgoing, const std::string& status, std::string total = "1") {
    auto entry = transfer::pending(peer, {spec("a.txt", total)},
                                   outgoing ? model::Direction::outgoing : model::Direction::incoming, model::id()).value();
    entry.transfer.status = status;
    const std::string id = entry.transfer.transferId;
    copy.rt->transfers.lock()->emplace(id, std::move(entry));
    return id;
  }

  // Only a stored device's offers are taken.
  std::string paired() { return stored_device(rt); }

  // A file that the call takes and the preparation refuses at once, for its
  // size: the user's own send then ends "failed" without the network.
  std::string oversized_file() {
    const fs::path path = copy.dir / "大きすぎ.bin";
    test::sparse_file(path, transfer::max_file_size + 1);
    return path.string();
  }

  test::Copy copy{test::free_port()};
  model::Runtime& rt = *copy.rt;
  const std::string peer = paired();
  // Where the peer's offers come from.
  const std::string source = "192.0.2.1";
};

TEST_F(Table, AnIncomingOfferIsCheckedInOrder) {
  EXPECT_EQ(transfer::receive_offer(rt, peer, source, parsed(Sorted{{"files", Sorted::array()}})).error(),
            "transfer_id_missing");
  EXPECT_EQ(transfer::receive_offer(rt, peer, source, offer_body("not-a-uuid", {spec("a", "1")})).error(),
            util::uuid::parse_error);
  EXPECT_TRUE(transfer::receive_offer(rt, peer, source, id_body(model::id())).error().starts_with("missing field `files`"));
  EXPECT_FALSE(transfer::receive_offer(rt, peer, source, parsed(Sorted{{"transferId", model::id()}, {"files", {1}}})));

  // A repeated id is refused only after the file list has passed.
  const std::string id = model::id();
  ASSERT_TRUE(transfer::receive_offer(rt, peer, source, offer_body(id, {spec("a", "1", repeat("AB", 32))})).has_value());
  EXPECT_EQ(transfer::receive_offer(rt, peer, source, offer_body(id, {spec("con", "1")})).error(), transfer::bad_name_error);
  EXPECT_EQ(transfer::receive_offer(rt, peer, source, offer_body(id, {spec("a", "1")})).error(), "duplicate_transfer");

  const auto e = entry_of(rt, id).value();
  EXPECT_EQ(e.transfer.status, "offered");
  EXPECT_FALSE(e.transfer.outgoing);
  // Read in lower case, as the receiver compares it once the file has arrived.
  EXPECT_EQ(e.transfer.files[0].sha256, repeat("ab", 32));
  EXPECT_FALSE(stored(rt, id).has_value());
}

TEST_F(Table, APeerHoldsAtMostTenOpenEntries) {
  for (int i = 0; i < 9; ++i) put(peer, i % 2 == 0, i % 3 == 0 ? "accepted" : "offered");
  put(peer, false, "completed");
  put(model::id(), false, "offered");
  ASSERT_TRUE(transfer::receive_offer(rt, peer, source, offer_body(model::id(), {spec("a", "1")})).has_value());
  EXPECT_EQ(transfer::receive_offer(rt, peer, source, offer_body(model::id(), {spec("a", "1")})).error(),
            transfer::offers_busy_error);
}

// Pairing takes any id a machine makes up, so the open offers from one
// address share the bound of ten, however many ids they come under.
TEST_F(Table, OneAddressHoldsAtMostTenOpenOffersUnderAnyIds) {
  std::size_t registered = 0;
  for (int made_up = 0; made_up < 3; ++made_up) {
    const std::string id = paired();
    for (int i = 0; i < 10; ++i) {
      auto reply = transfer::receive_offer(rt, id, source, offer_body(model::id(), {spec("a", "1")}));
      if (reply) {
        ++registered;
      } else {
        EXPECT_EQ(reply.error(), transfer::offers_busy_error);
      }
    }
  }
  EXPECT_EQ(registered, 10u);
  EXPECT_EQ(rt.transfers.lock()->size(), 10u);
  EXPECT_TRUE(transfer::receive_offer(rt, paired(), "192.0.2.2", offer_body(model::id(), {spec("a", "1")})));
}

// An entry counts once, whether by its peer or by its address, so two copies
// on one machine share the ten between them; a finished entry does not count,
// and the device's own offer counts only against the id it went to.
TEST_F(Table, AnOfferCountsTheEntriesOfItsPeerAndOfItsAddressOnce) {
  const std::string same_machine = paired();
  // What an offer from `id` gets: "offered" or the refusal.
  const auto offer_from = [&](const std::string& id) -> std::string {
    auto reply = transfer::receive_offer(rt, id, source, offer_body(model::id(), {spec("a", "1")}));
    return reply ? "offered" : reply.error();
  };
  for (int i = 0; i < 5; ++i) ASSERT_EQ(offer_from(peer), "offered");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(offer_from(same_machine), "offered");
  put(same_machine, true, "offered");
  put(peer, false, "completed");
  // The ninth open offer from the address.
  EXPECT_EQ(offer_from(peer), "offered");
  EXPECT_EQ(offer_from(same_machine), transfer::offers_busy_error);
  // The tenth.
  EXPECT_EQ(offer_from(peer), "offered");
  EXPECT_EQ(offer_from(peer), transfer::offers_busy_error);
  EXPECT_TRUE(transfer::receive_offer(rt, paired(), "192.0.2.2", offer_body(model::id(), {spec("a", "1")})));
}

TEST_F(Table, FiveHundredEntriesRefuseOffersBothWays) {
  for (int i = 0; i < 499; ++i) put(model::id(), false, "completed");
  test::Copy other{test::free_port()};
  rt.peers.lock()->emplace(other.id(), other.as_peer());
  ASSERT_TRUE(transfer::receive_offer(rt, peer, source, offer_body(model::id(), {spec("a", "1")})).has_value());
  EXPECT_EQ(transfer::receive_offer(rt, peer, source, offer_body(model::id(), {spec("a", "1")})).error(),
            transfer::busy_error);
  EXPECT_EQ(transfer::offer(copy.rt, other.id(), {oversized_file()}).error(), transfer::entries_full_error);
}

// A paired peer that offers and cancels in a loop from one address: each
// canceled offer is finished, so the bound of ten open offers does not count
// it. The oldest such entry gives way, so that the loop cannot fill the table
// and refuse the user's own sends and every other peer's offers; the user's
// entries stay whatever comes. The user's own history fills the table but for
// the room that peers' offers may hold, so that the loop fills it.
TEST_F(Table, AnOfferCancelLoopNeverKeepsANewEntryOut) {
  test::Copy other{test::free_port()};
  rt.peers.lock()->emplace(other.id(), other.as_peer());
  const std::string own = put(other.id(), true, "completed");
  const std::string received = put(model::id(), false, "completed");
  // Whether the peer's next offer was taken; it is canceled at once.
  const auto offer_and_cancel = [&] {
    const std::string id = model::id();
    if (!transfer::receive_offer(rt, peer, source, offer_body(id, {spec("a", "1")}))) return std::string();
    EXPECT_TRUE(transfer::receive_cancel(rt, peer, id_body(id)).has_value());
    return id;
  };
  while (rt.transfers.lock()->size() < transfer::max_entries - transfer::max_offer_entries) {
    put(other.id(), true, "completed");
  }
  std::vector<std::string> canceled;
  while (rt.transfers.lock()->size() < transfer::max_entries) canceled.push_back(offer_and_cancel());
  ASSERT_EQ(status_of(rt, canceled.front()), "canceled");

  const auto sent = transfer::offer(copy.rt, other.id(), {oversized_file()});
  ASSERT_TRUE(sent.has_value()) << sent.error();
  const auto offered =
      transfer::receive_offer(rt, paired(), "192.0.2.2", offer_body(model::id(), {spec("a", "1")}));
  EXPECT_TRUE(offered.has_value()) << offered.error();
  // The loop goes on, and keeps taking only the room its own canceled offers leave.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(offer_and_cancel().empty());

  EXPECT_EQ(rt.transfers.lock()->size(), transfer::max_entries);
  EXPECT_TRUE(entry_of(rt, *sent).has_value());
  EXPECT_TRUE(entry_of(rt, own).has_value());
  EXPECT_TRUE(entry_of(rt, received).has_value());
  // The oldest gave way first.
  for (std::size_t i = 0; i < 22; ++i) EXPECT_FALSE(entry_of(rt, canceled[i]).has_value()) << i;
  EXPECT_TRUE(entry_of(rt, canceled[22]).has_value());
  ASSERT_TRUE(eventually([&] { return status_of(rt, *sent) == "failed"; }));
}

// Which entry gives way in a full table: only an incoming one that ended
// before its user accepted it and of which nothing was stored.
TEST_F(Table, OnlyAnOfferThatEndedUnacceptedAndUnstoredGivesWay) {
  const fs::path inbox = copy.dir / "inbox";
  fs::create_directory(inbox);
  const auto offered = [&] {
    const std::string id = model::id();
    EXPECT_TRUE(transfer::receive_offer(rt, peer, source, offer_body(id, {spec("a", "1")})).has_value());
    return id;
  };
  const auto accepted = [&] {
    const std::string id = offered();
    EXPECT_TRUE(transfer::accept(rt, id, inbox.string()).has_value());
    return id;
  };
  const auto expired = [&](transfer::Windows windows, const std::function<std::string()>& make) {
    transfer::set_windows_for_test(windows);
    const std::string id = make();
    (void)transfer::listing(rt);
    transfer::set_windows_for_test(transfer::Windows{});
    EXPECT_EQ(status_of(rt, id), "expired");
    return id;
  };
  struct Case {
    const char* what;
    std::function<std::string()> make;
    bool gives_way;
  };
  const Case cases[] = {
      {"canceled by its peer", [&] {
         const std::string id = offered();
         EXPECT_TRUE(transfer::receive_cancel(rt, peer, id_body(id)).has_value());
         return id;
       }, true},
      {"rejected by the user", [&] {
         const std::string id = offered();
         EXPECT_TRUE(transfer::reject(rt, id).has_value());
         return id;
       }, true},
      {"expired unanswered", [&] { return expired({.consent = -1ms}, offered); }, true},
      {"canceled by the service's stop", [&] {
         const std::string id = offered();
         transfer::cancel_active(rt);
         return id;
       }, true},
      {"canceled by the user, and stored", [&] {
         const std::string id = offered();
         transfer::cancel(copy.rt, id);
         EXPECT_EQ(stored(rt, id)->status, "canceled");
         return id;
       }, false},
      {"canceled by its peer after acceptance", [&] {
         const std::string id = accepted();
         EXPECT_TRUE(transfer::receive_cancel(rt, peer, id_body(id)).has_value());
         return id;
       }, false},
      {"expired after acceptance", [&] { return expired({.acceptance = -1ms}, accepted); }, false},
      {"still offered", offered, false},
      {"the user's own, canceled", [&] { return put(peer, true, "canceled"); }, false},
      {"received and failed", [&] { return put(peer, false, "failed"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rt.transfers.lock()->clear();
    const std::string id = c.make();
    ASSERT_EQ(status_of(rt, id).empty(), false);
    while (rt.transfers.lock()->size() < transfer::max_entries) put(model::id(), false, "completed");
    const auto newcomer =
        transfer::receive_offer(rt, paired(), "192.0.2.2", offer_body(model::id(), {spec("a", "1")}));
    EXPECT_EQ(newcomer.has_value(), c.gives_way) << (newcomer ? "taken" : newcomer.error());
    if (!newcomer) {
      EXPECT_EQ(newcomer.error(), transfer::busy_error);
    }
    EXPECT_EQ(entry_of(rt, id).has_value(), !c.gives_way);
    EXPECT_EQ(rt.transfers.lock()->size(), transfer::max_entries);
  }
}

// ---- the room that peers' offers hold ----

// A file list of `count` files, each with a name of 255 bytes.
std::vector<FileSpec> long_named_files(std::size_t count) {
  std::vector<FileSpec> files;
  for (std::size_t i = 0; i < count; ++i) files.push_back(spec(repeat("資", 85), "1"));
  return files;
}

// How large the answer of the page's "snapshot" command is and how much
// processor time the cheapest of a few calls takes. The call runs inline on
// this thread, so its thread's processor time is its cost, whatever else
// the machine is doing; a wall clock would judge the machine's load.
struct SnapshotFigures {
  std::size_t bytes = 0;
  std::chrono::milliseconds fastest{};
};

SnapshotFigures measure_snapshot(const model::RuntimeRef& rt) {
  InlinePool pool;
  SnapshotFigures figures{0, std::chrono::milliseconds::max()};
  for (int i = 0; i < 3; ++i) {
    lib::Reply reply = std::unexpected(std::string("no answer"));
    const auto start = test::thread_cpu();
    lib::call(rt, pool, "snapshot", "", [&](lib::Reply r) { reply = std::move(r); });
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(test::thread_cpu() - start);
    EXPECT_TRUE(reply.has_value()) << reply.error();
    figures.bytes = reply.value_or("").size();
    figures.fastest = std::min(figures.fastest, took);
  }
  std::cout << "[ snapshot ] " << figures.bytes << " bytes, cheapest call " << figures.fastest.count() << " ms of processor time\n";
  return figures;
}

// What the snapshot may take at the bound of peers' offers: a few megabytes,
// and a call well within what a poll of the page allows. The sanitizers slow
// the call several times over; there only the size is judged.
void expect_small(const SnapshotFigures& figures) {
  EXPECT_LE(figures.bytes, 8u << 20);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(figures.fastest, 200ms);
#endif
}

// Fifty paired machines, each with ten offers of a hundred long-named files,
// cannot fill the table: peers' offers hold at most the bound of files
// between them, and a machine that holds more of them than a newcomer would
// gives way, so the fifty end with an equal share each, another peer's small
// offer still gets in, the user's own send is taken though nothing has
// finished, and the snapshot stays small.
TEST_F(Table, OffersFromFiftyAddressesLeaveTheUserRoomAndTheSnapshotSmall) {
  test::Copy other{test::free_port()};
  rt.peers.lock()->emplace(other.id(), other.as_peer());
  std::map<std::string, std::string> address_of;  // by transfer id
  for (int machine = 1; machine <= 50; ++machine) {
    const std::string identity = paired();
    const std::string address = "192.0.2." + std::to_string(machine);
    for (int i = 0; i < 10; ++i) {
      const std::string id = model::id();
      auto reply = transfer::receive_offer(rt, identity, address, offer_body(id, long_named_files(100)));
      if (reply) {
        address_of[id] = address;
      } else {
        EXPECT_EQ(reply.error(), transfer::offers_busy_error);
      }
    }
  }
  std::map<std::string, std::size_t> open_by_address;
  for (const auto& [id, entry] : *rt.transfers.lock()) {
    if (entry.transfer.status == "offered") ++open_by_address[address_of.at(id)];
  }
  EXPECT_EQ(open_by_address.size(), 50u);
  for (const auto& [address, open] : open_by_address) EXPECT_EQ(open, 1u) << address;
  const std::string small = model::id();
  EXPECT_TRUE(transfer::receive_offer(rt, paired(), "192.0.2.200", offer_body(small, {spec("a", "1")})));
  EXPECT_EQ(status_of(rt, small), "offered");

  const auto sent = transfer::offer(copy.rt, other.id(), {oversized_file()});
  EXPECT_TRUE(sent.has_value()) << sent.error();
  expect_small(measure_snapshot(copy.rt));
  if (sent) {
    ASSERT_TRUE(eventually([&] { return status_of(rt, *sent) == "failed"; }));
  }
}

// The bound counts every incoming offer not taken up, accepted ones among
// them, to the entry and to the file. One that ended unaccepted gives way to
// a new offer that would pass it; failing that, with every machine holding
// one offer, the oldest offer of a machine that holds more than the new one
// brings expires for it, and one that brings as much is refused and costs
// no one an entry.
TEST_F(Table, PeersOffersHoldAtMostTwoHundredFiftyEntriesAndFiveThousandFiles) {
  const fs::path inbox = copy.dir / "inbox";
  fs::create_directory(inbox);
  int machines = 0;
  // An offer of `files` files from a machine of its own: its id, or nothing when refused.
  const auto offer = [&](std::size_t files) -> std::optional<std::string> {
    ++machines;
    const std::string id = model::id();
    const std::string address = "198.51." + std::to_string(machines / 256) + "." + std::to_string(machines % 256);
    auto reply = transfer::receive_offer(rt, paired(), address, offer_body(id, long_named_files(files)));
    if (!reply) {
      EXPECT_EQ(reply.error(), transfer::offers_busy_error);
      return std::nullopt;
    }
    return id;
  };
  const auto peer_of = [&](const std::string& id) { return entry_of(rt, id)->transfer.peerId; };
  struct Case {
    const char* what;
    std::vector<std::size_t> before;  // the file counts of the offers taken first
    std::function<void(const std::vector<std::string>&)> then;  // what becomes of them
    std::size_t next;                 // the file count of the next offer
    bool taken;
    std::size_t dropped;              // how many of the first gave way to it
    std::size_t expired;              // how many of the first after those expired for it
  };
  const auto none = [](const std::vector<std::string>&) {};
  const auto cancel_first = [&](const std::vector<std::string>& ids) {
    ASSERT_TRUE(transfer::receive_cancel(rt, peer_of(ids[0]), id_body(ids[0])).has_value());
  };
  const auto accept_two = [&](const std::vector<std::string>& ids) {
    for (std::size_t i : {0u, 1u}) ASSERT_TRUE(transfer::accept(rt, ids[i], inbox.string()).has_value());
  };
  const auto cancel_all = [&](const std::vector<std::string>& ids) {
    for (const std::string& id : ids) ASSERT_TRUE(transfer::receive_cancel(rt, peer_of(id), id_body(id)).has_value());
  };
  std::vector<std::size_t> fifty_full(50, 100);
  std::vector<std::size_t> one_short = fifty_full;
  one_short.back() = 99;
  const Case cases[] = {
      {"the 250th entry", std::vector<std::size_t>(249, 1), none, 1, true, 0, 0},
      {"the 251st entry", std::vector<std::size_t>(250, 1), none, 1, false, 0, 0},
      {"the 251st after two were accepted", std::vector<std::size_t>(250, 1), accept_two, 1, false, 0, 0},
      {"the 251st after one was canceled", std::vector<std::size_t>(250, 1), cancel_first, 1, true, 1, 0},
      {"the 5,000th file", one_short, none, 1, true, 0, 0},
      {"the 5,001st file", fifty_full, none, 1, true, 0, 1},
      {"the 5,001st file in an offer of two", one_short, none, 2, true, 0, 1},
      {"the 5,001st file in an offer of a hundred", one_short, none, 100, false, 0, 0},
      {"a hundred files after all were canceled", fifty_full, cancel_all, 100, true, 1, 0},
      {"a hundred files after one was canceled", one_short, cancel_first, 100, true, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rt.transfers.lock()->clear();
    std::vector<std::string> first;
    for (std::size_t files : c.before) first.push_back(offer(files).value_or(""));
    ASSERT_EQ(std::count(first.begin(), first.end(), ""), 0);
    c.then(first);
    const std::size_t held = rt.transfers.lock()->size();
    EXPECT_EQ(offer(c.next).has_value(), c.taken);
    EXPECT_EQ(rt.transfers.lock()->size(), held + (c.taken ? 1 : 0) - c.dropped);
    // The oldest gave way first.
    for (std::size_t i = 0; i < c.dropped; ++i) EXPECT_FALSE(entry_of(rt, first[i]).has_value()) << i;
    for (std::size_t i = c.dropped; i < c.dropped + c.expired; ++i) EXPECT_EQ(status_of(rt, first[i]), "expired") << i;
    if (first.size() > c.dropped + c.expired) {
      const std::string next = status_of(rt, first[c.dropped + c.expired]);
      EXPECT_FALSE(next.empty());
      EXPECT_NE(next, "expired");
    }
  }
}

// Five machines, each with its ten offers of a hundred files, hold the whole
// bound of files, yet keep no other peer's offer out until theirs expire: a
// newcomer that holds less takes the place of the oldest offer of the
// machine that holds the most, and what the five renew cannot take it back.
TEST_F(Table, FiveAddressesAtTheirMaximumKeepNoOtherPeerOut) {
  struct Machine {
    std::string identity;
    std::string address;
  };
  std::vector<Machine> hostile;
  for (int i = 1; i <= 5; ++i) hostile.push_back({paired(), "203.0.113." + std::to_string(i)});
  // Each hostile machine offers until it is refused; how many were taken.
  const auto renew = [&](const std::vector<Machine>& machines, std::size_t files) {
    std::size_t taken = 0;
    for (const Machine& m : machines) {
      for (;;) {
        const auto body = offer_body(model::id(), long_named_files(files));
        auto reply = transfer::receive_offer(rt, m.identity, m.address, body);
        if (!reply) {
          EXPECT_EQ(reply.error(), transfer::offers_busy_error);
          break;
        }
        ++taken;
      }
    }
    return taken;
  };
  // Each hostile machine cancels every offer it holds open.
  const auto cancel_all = [&] {
    std::vector<std::pair<std::string, std::string>> open;  // peer, transfer id
    for (const auto& [id, entry] : *rt.transfers.lock()) {
      const model::Transfer& t = entry.transfer;
      if (t.status == "offered" && t.peerId != peer) open.emplace_back(t.peerId, id);
    }
    for (const auto& [identity, id] : open) {
      EXPECT_TRUE(transfer::receive_cancel(rt, identity, id_body(id)).has_value());
    }
  };
  ASSERT_EQ(renew(hostile, 100), 50u);

  // The honest peer offers one file after another; its user rejects each it
  // is shown, while every hostile machine renews what it holds.
  constexpr int honest_offers = 22;
  int refused = 0;
  for (int i = 0; i < honest_offers; ++i) {
    const std::string id = model::id();
    auto reply = transfer::receive_offer(rt, peer, source, offer_body(id, {spec("notes.txt", "1")}));
    if (reply) {
      EXPECT_TRUE(transfer::reject(rt, id).has_value());
    } else {
      ++refused;
      EXPECT_EQ(reply.error(), transfer::offers_busy_error);
    }
    cancel_all();
    renew(hostile, 100);
  }
  std::cout << "[ honest peer ] " << refused << " of " << honest_offers << " offers refused\n";
  EXPECT_EQ(refused, 0);

  // The last one stays, whatever the five and twenty fresh machines renew.
  const std::string kept = model::id();
  ASSERT_TRUE(transfer::receive_offer(rt, peer, source, offer_body(kept, {spec("notes.txt", "1")})).has_value());
  std::vector<Machine> fresh;
  for (int i = 1; i <= 20; ++i) fresh.push_back({paired(), "198.18.0." + std::to_string(i)});
  for (int round = 0; round < 3; ++round) {
    cancel_all();
    renew(hostile, 100);
    renew(fresh, 1);
    renew(hostile, 1);
  }
  const auto listed = transfer::listing(rt);
  const auto shown = std::find_if(listed.begin(), listed.end(), [&](const auto& t) { return t.transferId == kept; });
  ASSERT_NE(shown, listed.end());
  EXPECT_EQ(shown->status, "offered");
}

// Who gives way to an offer that would pass the bound of offers not taken
// up: the machine that holds the most, counted in entries when the entry
// bound is passed and in files otherwise, its oldest offer not yet accepted
// first, as long as it holds more than the newcomer's machine would with the
// new offer; those expire. A refusal changes nothing.
TEST_F(Table, TheMachineThatHoldsTheMostGivesWayToOneThatHoldsLess) {
  const fs::path inbox = copy.dir / "inbox";
  fs::create_directory(inbox);
  // `machines` machines, each with `offers` offers of `files` files, the first `accepted` of them accepted.
  struct Holders {
    std::size_t machines;
    std::size_t offers;
    std::size_t files;
    std::size_t accepted = 0;
  };
  // The first `count` offers of machine `machine` of holders `holders`.
  struct Expired {
    std::size_t holders;
    std::size_t machine;
    std::size_t count;
  };
  constexpr std::size_t own_machine = SIZE_MAX;
  struct Case {
    const char* what;
    std::vector<Holders> held;  // offered in this order
    std::size_t newcomer;       // the holders whose first machine offers next, or a machine of its own
    std::size_t files;          // in the new offer
    bool taken;
    std::vector<Expired> expired;
  };
  const Case cases[] = {
      {"equal shares of files", {{50, 1, 100}}, own_machine, 100, false, {}},
      {"equal shares of entries", {{250, 1, 1}}, own_machine, 1, false, {}},
      {"a smaller share, from the oldest of the largest", {{5, 10, 100}}, own_machine, 1, true, {{0, 0, 1}}},
      {"the entry bound counts entries, not files", {{24, 10, 1}, {1, 9, 100}, {1, 1, 1}}, own_machine, 1, true,
       {{0, 0, 1}}},
      {"the file bound counts files, not entries", {{1, 10, 1}, {5, 10, 99}, {1, 1, 40}}, own_machine, 1, true,
       {{1, 0, 1}}},
      {"accepted offers never give way", {{1, 2, 100, 2}, {48, 1, 100}}, own_machine, 1, true, {{1, 0, 1}}},
      {"the newcomer's share counts its open offers", {{1, 9, 100}, {4, 10, 100}, {1, 1, 100}}, 0, 100, false, {}},
      {"the newcomer's share with a small offer", {{1, 9, 100}, {4, 10, 100}, {1, 1, 100}}, 0, 1, true, {{1, 0, 1}}},
      {"as many as it takes", {{1, 10, 30}, {47, 1, 100}}, own_machine, 100, true, {{0, 0, 4}}},
      {"never down to the newcomer's share", {{1, 10, 15}, {48, 1, 100}, {1, 1, 50}}, own_machine, 100, false, {}},
      {"the largest share is counted again after each", {{1, 10, 50}, {9, 10, 49}, {1, 1, 90}}, own_machine, 100,
       true, {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}}},
  };
  struct Machine {
    std::string identity;
    std::string address;
    std::vector<std::string> offers;  // oldest first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rt.transfers.lock()->clear();
    std::vector<std::vector<Machine>> machines(c.held.size());
    for (std::size_t h = 0; h < c.held.size(); ++h) {
      for (std::size_t m = 0; m < c.held[h].machines; ++m) {
        const std::string address =
            "10." + std::to_string(h) + "." + std::to_string(m / 256) + "." + std::to_string(m % 256);
        Machine& made = machines[h].emplace_back(Machine{paired(), address, {}});
        for (std::size_t o = 0; o < c.held[h].offers; ++o) {
          const std::string id = model::id();
          const auto body = offer_body(id, long_named_files(c.held[h].files));
          ASSERT_TRUE(transfer::receive_offer(rt, made.identity, made.address, body));
          made.offers.push_back(id);
        }
        for (std::size_t o = 0; o < c.held[h].accepted; ++o) {
          ASSERT_TRUE(transfer::accept(rt, made.offers[o], inbox.string()));
        }
      }
    }
    const std::size_t held = rt.transfers.lock()->size();
    const Machine newcomer = c.newcomer == own_machine ? Machine{paired(), "10.99.0.1", {}} : machines[c.newcomer][0];
    const auto body = offer_body(model::id(), long_named_files(c.files));
    const auto reply = transfer::receive_offer(rt, newcomer.identity, newcomer.address, body);
    EXPECT_EQ(reply.has_value(), c.taken);
    if (!reply) {
      EXPECT_EQ(reply.error(), transfer::offers_busy_error);
    }
    EXPECT_EQ(rt.transfers.lock()->size(), held + (c.taken ? 1 : 0));
    for (std::size_t h = 0; h < c.held.size(); ++h) {
      for (std::size_t m = 0; m < machines[h].size(); ++m) {
        std::size_t expired = 0;
        for (const Expired& e : c.expired) {
          if (e.holders == h && e.machine == m) expired = e.count;
        }
        const std::vector<std::string>& offers = machines[h][m].offers;
        for (std::size_t o = 0; o < offers.size(); ++o) {
          const std::size_t accepted = c.held[h].accepted;
          const char* expected = o < accepted ? "accepted" : o < accepted + expired ? "expired" : "offered";
          EXPECT_EQ(status_of(rt, offers[o]), expected) << h << "/" << m << "/" << o;
        }
      }
    }
  }
}

// Offers whose time ran out expire as a new offer is counted, against the
// bound of offers not taken up and against its peer's ten alike, not only
// when something lists them (a snapshot, the offering peer's poll): a copy
// nobody looks at would otherwise refuse new offers for room that no one
// holds any more.
TEST_F(Table, OffersPastTheirWindowLeaveTheirRoomWithoutAListing) {
  const auto run_out = [&] {
    for (auto& [id, entry] : *rt.transfers.lock()) entry.deadline = model::Clock::now() - 1ms;
  };
  struct Case {
    const char* what;
    std::size_t machines;  // each with one offer of a hundred files, or the peer's own ten offers when 0
  };
  const Case cases[] = {{"the bound of offers not taken up", 50}, {"the peer's ten", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rt.transfers.lock()->clear();
    std::vector<std::string> first;
    const auto offer_from = [&](const std::string& identity, const std::string& address) {
      const std::string id = model::id();
      const auto reply = transfer::receive_offer(rt, identity, address, offer_body(id, long_named_files(100)));
      return reply ? id : reply.error();
    };
    for (std::size_t m = 0; m < c.machines; ++m) {
      first.push_back(offer_from(paired(), "10.0.0." + std::to_string(m + 1)));
    }
    for (int i = 0; c.machines == 0 && i < 10; ++i) first.push_back(offer_from(peer, source));
    const std::string next_identity = c.machines == 0 ? peer : paired();
    const std::string next_address = c.machines == 0 ? source : "10.0.1.1";
    ASSERT_EQ(offer_from(next_identity, next_address), transfer::offers_busy_error);
    run_out();
    const std::string next = offer_from(next_identity, next_address);
    EXPECT_EQ(status_of(rt, next), "offered") << next;
    // Expired, or gone where the new offer needed the room of an ended one.
    for (const std::string& id : first) {
      const std::string status = status_of(rt, id);
      EXPECT_TRUE(status == "expired" || status.empty()) << status;
    }
  }
}

// Fifty machines that offer a hundred long-named files and cancel each at
// once, in a loop: their canceled offers share the room of open offers and
// the oldest give way, rather than stay until the table is full, so the
// snapshot stays small, another peer's offer and the user's send are taken,
// and the user's entries stay.
TEST_F(Table, AnOfferCancelLoopFromFiftyAddressesKeepsTheSnapshotSmall) {
  test::Copy other{test::free_port()};
  rt.peers.lock()->emplace(other.id(), other.as_peer());
  const std::string own = put(other.id(), true, "completed");
  std::vector<std::string> identities;
  for (int machine = 0; machine < 50; ++machine) identities.push_back(paired());
  for (int round = 0; round < 10; ++round) {
    for (int machine = 0; machine < 50; ++machine) {
      const std::string id = model::id();
      const std::string address = "192.0.2." + std::to_string(machine + 1);
      const std::string& identity = identities[static_cast<std::size_t>(machine)];
      ASSERT_TRUE(transfer::receive_offer(rt, identity, address, offer_body(id, long_named_files(100))).has_value());
      ASSERT_TRUE(transfer::receive_cancel(rt, identity, id_body(id)).has_value());
    }
  }
  std::size_t received_files = 0;
  for (const auto& [id, entry] : *rt.transfers.lock()) {
    if (!entry.transfer.outgoing) received_files += entry.transfer.files.size();
  }
  EXPECT_EQ(received_files, transfer::max_offer_files);
  expect_small(measure_snapshot(copy.rt));

  EXPECT_TRUE(transfer::receive_offer(rt, paired(), "192.0.2.200", offer_body(model::id(), long_named_files(100))));
  const auto sent = transfer::offer(copy.rt, other.id(), {oversized_file()});
  EXPECT_TRUE(sent.has_value()) << sent.error();
  EXPECT_TRUE(entry_of(rt, own).has_value());
  if (sent) {
    ASSERT_TRUE(eventually([&] { return status_of(rt, *sent) == "failed"; }));
  }
}

TEST_F(Table, OfferRefusalsComeInOrder) {
  test::Copy other{test::free_port()};
  EXPECT_EQ(transfer::offer(copy.rt, copy.id(), {}).error(), transfer::own_device_error);
  EXPECT_EQ(transfer::offer(copy.rt, other.id(), {}).error(), transfer::file_count_error);
  EXPECT_EQ(transfer::offer(copy.rt, other.id(), std::vector<std::string>(101, "/x")).error(),
            transfer::file_count_error);
  EXPECT_EQ(transfer::offer(copy.rt, other.id(), {"/x"}).error(), model::unknown_peer_error);
  rt.peers.lock()->emplace(other.id(), other.as_peer());
  put(other.id(), true, "preparing");
  put(other.id(), true, "transferring");
  put(other.id(), true, "completed");
  put(other.id(), false, "transferring");
  // What the path is comes before the sends in progress.
  EXPECT_EQ(transfer::offer(copy.rt, other.id(), {"/x"}).error(), transfer::file_error("x", model::err(ENOENT)));
  EXPECT_EQ(transfer::offer(copy.rt, other.id(), {oversized_file()}).error(), transfer::send_limit_error);
}

// A send that ended while preparing one of its files names that file, so
// that with several files attached the user can tell which one it was: its
// text quotes the name the user attached, or the path when it has no name to
// show, cut when it is too long to leave the reason in sight. (A name the
// receiver would refuse, a missing path, a folder or a link never gets this
// far: the offer itself refuses it.)
TEST_F(Table, APreparationFailureNamesTheFileItEndedOn) {
  test::Copy other{test::free_port()};
  rt.peers.lock()->emplace(other.id(), other.as_peer());
  const fs::path folder = copy.dir / "attached";
  fs::create_directory(folder);
  test::write_file(folder / "first.txt", "x");
  // Too long for the system, under a last part that is no UTF-8: shown by its path.
  const std::string overlong = (folder / (repeat("長", 400) + "/\xff")).string();
  struct Case {
    std::string attached;
    std::string error_start;
    std::string error_end;
  };
  const Case cases[] = {
      {oversized_file(), "「大きすぎ.bin」: " + std::string(transfer::file_size_error), ""},
      {overlong, "「" + folder.string() + "/長長", "…」: " + model::err(ENAMETOOLONG)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attached.substr(0, 80));
    const auto id = transfer::offer(copy.rt, other.id(), {(folder / "first.txt").string(), c.attached});
    ASSERT_TRUE(id.has_value()) << id.error();
    ASSERT_TRUE(eventually([&] { return status_of(rt, *id) == "failed"; })) << status_of(rt, *id);
    const std::string error = stored(rt, *id)->error.value_or("");
    EXPECT_TRUE(error.starts_with(c.error_start) && error.ends_with(c.error_end)) << error;
    const auto listed = transfer::listing(rt);
    const auto shown = std::find_if(listed.begin(), listed.end(), [&](const auto& t) { return t.transferId == *id; });
    ASSERT_NE(shown, listed.end());
    EXPECT_EQ(shown->error, error);
    EXPECT_LE(util::utf8::decode(error)->size(), util::utf8::max_peer_text_chars);
  }
}

TEST_F(Table, QueryAnswersOnlyTheOfferingPeer) {
  const std::string id = put(peer, false, "offered");
  const std::string outgoing = put(peer, true, "offered");
  EXPECT_EQ(transfer::query(rt, peer, parsed(Sorted{{"transferId", 5}})).error(), "transfer_id_missing");
  EXPECT_EQ(transfer::query(rt, peer, id_body(model::id())).error(), "unknown_transfer");
  EXPECT_EQ(transfer::query(rt, model::id(), id_body(id)).error(), "forbidden");
  EXPECT_EQ(transfer::query(rt, peer, id_body(outgoing)).error(), "forbidden");
  const Sorted reply = transfer::query(rt, peer, id_body(id)).value();
  EXPECT_EQ(util::json::dump(reply), R"({"error":null,"saved":[],"status":"offered","token":null})");
}

TEST_F(Table, ConsentAndAcceptanceWindowsExpireWhenRead) {
  // Windows that closed before they opened: every deadline has passed when it is read.
  transfer::set_windows_for_test({.consent = -1ms, .acceptance = -1ms, .poll = 10ms});
  const std::string waiting = put(peer, false, "offered");
  const Sorted reply = transfer::query(rt, peer, id_body(waiting)).value();
  EXPECT_EQ(reply["status"], "expired");
  EXPECT_TRUE(reply["token"].is_null());
  EXPECT_FALSE(stored(rt, waiting).has_value());

  transfer::set_windows_for_test({.consent = 60s, .acceptance = -1ms, .poll = 10ms});
  const std::string accepted = put(peer, false, "offered");
  ASSERT_TRUE(transfer::accept(rt, accepted, copy.dir.str()).has_value());
  EXPECT_EQ(transfer::query(rt, peer, id_body(accepted)).value()["status"], "expired");
  EXPECT_FALSE(entry_of(rt, accepted)->token.has_value());
}

TEST_F(Table, AcceptanceChecksInOrder) {
  const std::string id = put(peer, false, "offered");
  test::write_file(copy.dir / "plain", "x");
  EXPECT_EQ(transfer::accept(rt, id, "").error(), model::err(ENOENT));
  EXPECT_EQ(transfer::accept(rt, id, (copy.dir / "missing").string()).error(), model::err(ENOENT));
  EXPECT_EQ(transfer::accept(rt, id, (copy.dir / "plain").string()).error(), transfer::not_folder_error);
  EXPECT_EQ(transfer::accept(rt, model::id(), copy.dir.str()).error(), transfer::unknown_entry_error);
  for (const char* status : {"accepted", "expired", "rejected"}) {
    EXPECT_EQ(transfer::accept(rt, put(peer, false, status), copy.dir.str()).error(), transfer::not_acceptable_error)
        << status;
  }
  EXPECT_EQ(transfer::accept(rt, put(peer, true, "offered"), copy.dir.str()).error(), transfer::not_acceptable_error);
  EXPECT_EQ(transfer::accept(rt, put(peer, false, "offered", "1099511627776"), copy.dir.str()).error(),
            transfer::no_space_error);

  // Through a link and a "..": the destination kept is the canonical folder.
  fs::create_directory(copy.dir / "real");
  fs::create_directory_symlink(copy.dir / "real", copy.dir / "link");
  ASSERT_TRUE(transfer::accept(rt, id, (copy.dir / "link" / ".." / "link").string()).has_value());
  const Pending e = entry_of(rt, id).value();
  EXPECT_EQ(e.transfer.status, "accepted");
  EXPECT_EQ(e.destination, fs::canonical(copy.dir / "real").string());
  ASSERT_TRUE(e.token.has_value());
  EXPECT_EQ(e.token->size(), 64u);
  EXPECT_EQ(e.token->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(stored(rt, id).has_value());

  // Two incoming transfers under way refuse any acceptance, even of an unknown id.
  put(peer, false, "transferring");
  EXPECT_EQ(transfer::accept(rt, model::id(), copy.dir.str()).error(), transfer::receive_limit_error);
}

TEST_F(Table, RejectionStaysInMemory) {
  EXPECT_EQ(transfer::reject(rt, model::id()).error(), transfer::unknown_entry_error);
  EXPECT_EQ(transfer::reject(rt, put(peer, true, "offered")).error(), transfer::not_rejectable_error);
  EXPECT_EQ(transfer::reject(rt, put(peer, false, "accepted")).error(), transfer::not_rejectable_error);
  transfer::set_windows_for_test({.consent = -1ms});
  const std::string late = put(peer, false, "offered");
  ASSERT_TRUE(transfer::reject(rt, late).has_value());
  EXPECT_EQ(status_of(rt, late), "rejected");
  EXPECT_FALSE(stored(rt, late).has_value());
}

TEST_F(Table, CancelStoresAnActiveEntryAndLeavesAFinishedOneAlone) {
  const int before = copy.sink->count.load();
  transfer::cancel(copy.rt, model::id());
  EXPECT_EQ(copy.sink->count.load(), before + 1);

  const std::string active = put(peer, false, "accepted");
  copy.rt->transfers.lock()->at(active).token = "t";
  transfer::cancel(copy.rt, active);
  const Pending canceled = entry_of(rt, active).value();
  EXPECT_EQ(canceled.transfer.status, "canceled");
  EXPECT_FALSE(canceled.token.has_value());
  EXPECT_TRUE(canceled.cancel->load());
  EXPECT_EQ(stored(rt, active)->status, "canceled");

  // A click just after completion: the delivered file stays "completed".
  const std::string done = put(peer, false, "completed");
  transfer::cancel(copy.rt, done);
  const Pending kept = entry_of(rt, done).value();
  EXPECT_EQ(kept.transfer.status, "completed");
  EXPECT_TRUE(kept.cancel->load());
  EXPECT_FALSE(stored(rt, done).has_value());
  EXPECT_EQ(copy.sink->count.load(), before + 3);
}

// The peer's notice can arrive while the sender's poll is on the way back
// with the peer's "canceled", or while the stream breaks as the peer lets go:
// the run then ends with what it saw last, and the entry must still read as
// the cancel it was.
TEST_F(Table, ACanceledEntryEndsWithTheCancelsTextWhateverItsRunSawLast) {
  struct Case {
    bool outgoing;
    std::string status;
    std::string ended_with;
  };
  const Case cases[] = {
      {true, "offered", std::string(transfer::declined_error)},
      {true, "transferring", "Connection reset by peer"},
      {false, "transferring", "Unexpected end of stream"},
  };
  for (const Case& c : cases) {
    const std::string id = put(peer, c.outgoing, c.status);
    ASSERT_TRUE(transfer::receive_cancel(rt, peer, id_body(id)).has_value());
    transfer::record_failure(rt, id, c.ended_with);
    const Pending ended = entry_of(rt, id).value();
    EXPECT_EQ(ended.transfer.status, "canceled") << c.status;
    EXPECT_EQ(ended.transfer.error, transfer::canceled_error) << c.status;
  }
  // Without a cancel, the run's own text stays.
  const std::string declined = put(peer, true, "offered");
  transfer::record_failure(rt, declined, std::string(transfer::declined_error));
  EXPECT_EQ(entry_of(rt, declined)->transfer.status, "failed");
  EXPECT_EQ(entry_of(rt, declined)->transfer.error, transfer::declined_error);
}

// Whatever a run's text quotes, the entry keeps it cut to the peer-text bound.
TEST_F(Table, ARunsLongTextIsKeptCutToThePeerTextBound) {
  const std::string id = put(peer, true, "offered");
  const std::string text = repeat("拒", 1 << 18);
  transfer::record_failure(rt, id, text);
  EXPECT_EQ(entry_of(rt, id)->transfer.error, util::utf8::bounded_peer_text(text));
  EXPECT_EQ(entry_of(rt, id)->transfer.error, repeat("拒", util::utf8::max_peer_text_chars - 1) + "…");
}

TEST_F(Table, RemovalDeletesFinishedEntriesAndStopsTheirThreads) {
  const std::string active = put(peer, false, "accepted");
  EXPECT_EQ(transfer::remove(rt, active).error(), transfer::active_removal_error);
  const std::string done = put(peer, true, "canceled");
  rt.update_transfer(done, [](Pending&) {});
  const auto flag = entry_of(rt, done)->cancel;
  ASSERT_TRUE(transfer::remove(rt, done).has_value());
  EXPECT_FALSE(entry_of(rt, done).has_value());
  EXPECT_FALSE(stored(rt, done).has_value());
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(transfer::remove(rt, model::id()).has_value());
}

TEST_F(Table, ClearingIsAllOrNothing) {
  transfer::set_windows_for_test({.consent = 0ms});
  const std::string late_offer = put(peer, false, "offered");
  const std::string running = put(peer, true, "transferring");
  std::vector<std::string> finished;
  for (const char* status : {"completed", "failed", "canceled", "rejected", "expired", "unconfirmed", "interrupted"}) {
    finished.push_back(put(peer, false, status));
    rt.update_transfer(finished.back(), [](Pending&) {});
  }
  const auto flag = entry_of(rt, finished[0])->cancel;

  // A delete that fails drops nothing, in memory or in the store.
  ASSERT_TRUE(rt.db.lock()->exec("CREATE TRIGGER no_delete BEFORE DELETE ON transfers WHEN old.id='" + finished[3] +
                                 "' BEGIN SELECT RAISE(ABORT, 'refused'); END").has_value());
  EXPECT_FALSE(transfer::clear_finished(rt).has_value());
  for (const std::string& id : finished) {
    EXPECT_TRUE(entry_of(rt, id).has_value());
    EXPECT_TRUE(stored(rt, id).has_value());
  }
  EXPECT_FALSE(flag->load());

  ASSERT_TRUE(rt.db.lock()->exec("DROP TRIGGER no_delete").has_value());
  const int before = copy.sink->count.load();
  ASSERT_TRUE(transfer::clear_finished(rt).has_value());
  EXPECT_EQ(copy.sink->count.load(), before);
  for (const std::string& id : finished) {
    EXPECT_FALSE(entry_of(rt, id).has_value());
    EXPECT_FALSE(stored(rt, id).has_value());
  }
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(entry_of(rt, late_offer).has_value());
  EXPECT_TRUE(entry_of(rt, running).has_value());
}

// ---- whole transfers between two copies ----------------------------------------------------------

// Holds one copy's database lock on a thread of its own, which freezes that
// copy's transfer at its next stored change while the other side goes on.
class Stall {
 public:
  explicit Stall(model::Runtime& rt) {
    thread_ = std::thread([&] {
      auto db = rt.db.lock();
      held_.store(true);
      held_.notify_one();
      release_.wait(false);
    });
    held_.wait(false);
  }
  ~Stall() { release(); }
  void release() {
    release_.store(true);
    release_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
  std::thread thread_;
};

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string random_bytes(std::size_t n) {
  std::mt19937_64 gen(n);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

class Pair : public testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
  void SetUp() override {
    transfer::set_windows_for_test({.poll = 20ms});
    ASSERT_TRUE(network::start(a.rt).has_value());
    ASSERT_TRUE(network::start(b.rt).has_value());
    // Pairs both ways: each now knows and trusts the other.
    ASSERT_TRUE(network_client::request(*a.rt, b.as_peer(), Sorted{{"type", "ping"}}).has_value());
    fs::create_directory(inbox);
  }
  void TearDown() override { transfer::set_windows_for_test(transfer::Windows{}); }

  std::string send(const std::vector<std::string>& paths) {
    auto id = transfer::offer(a.rt, b.id(), paths);
    EXPECT_TRUE(id.has_value()) << id.error();
    return id.value_or("");
  }
  // Offers and waits until the receiver holds the offer.
  std::string offered(const std::vector<std::string>& paths) {
    const std::string id = send(paths);
    EXPECT_TRUE(eventually([&] { return status_of(*b.rt, id) == "offered"; })) << status_of(*a.rt, id);
    return id;
  }
  bool both(const std::string& id, const std::string& on_a, const std::string& on_b) {
    return eventually([&] { return status_of(*a.rt, id) == on_a && status_of(*b.rt, id) == on_b; });
  }
  bool finished(const std::string& id) {
    return eventually([&] {
      return model::is_finished_transfer(status_of(*a.rt, id)) && model::is_finished_transfer(status_of(*b.rt, id));
    });
  }
  std::string trace(const std::string& id) {
    const auto ea = entry_of(*a.rt, id);
    const auto eb = entry_of(*b.rt, id);
    return "a: " + (ea ? model::to_text(ea->transfer) : "none") + "\nb: " + (eb ? model::to_text(eb->transfer) : "none");
  }
  fs::path source(const std::string& name, const std::string& contents) {
    const fs::path p = a.dir / name;
    test::write_file(p, contents);
    return p;
  }

  test::Copy a{test::free_port()};
  test::Copy b{test::free_port()};
  fs::path inbox = b.dir / "inbox";
};

TEST_F(Pair, OneFileArrivesVerifiedAndBothSidesStoreCompleted) {
  const std::string contents = random_bytes(3 * transfer::piece_bytes + 17);
  const std::string id = offered({source("photo.jpg", contents).string()});
  EXPECT_EQ(status_of(*a.rt, id), "offered");
  ASSERT_TRUE(transfer::accept(*b.rt, id, inbox.string()).has_value());
  ASSERT_TRUE(both(id, "completed", "completed")) << trace(id);

  EXPECT_EQ(test::read_file(inbox / "photo.jpg"), contents);
  EXPECT_EQ(names_in(inbox), std::vector<std::string>{"photo.jpg"});
  struct stat st {};
  ASSERT_EQ(::stat((inbox / "photo.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  for (model::Runtime* rt : {a.rt.get(), b.rt.get()}) {
    const auto record = stored(*rt, id);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->status, "completed");
    EXPECT_EQ(record->bytes, std::to_string(contents.size()));
    EXPECT_EQ(record->total, std::to_string(contents.size()));
  }
  EXPECT_EQ(stored(*b.rt, id)->saved, std::vector<std::string>{(fs::canonical(inbox) / "photo.jpg").string()});
  EXPECT_EQ(stored(*a.rt, id)->files[0].name, "photo.jpg");
}

TEST_F(Pair, SeveralFilesWithAnEmptyOneAndACollision) {
  test::write_file(inbox / "a.txt", "old");
  const std::string id =
      offered({source("a.txt", "new").string(), source("empty", "").string(), source("b.bin", "0123456789").string()});
  ASSERT_TRUE(transfer::accept(*b.rt, id, inbox.string()).has_value());
  ASSERT_TRUE(both(id, "completed", "completed")) << trace(id);

  EXPECT_EQ(test::read_file(inbox / "a.txt"), "old");
  EXPECT_EQ(fs::hard_link_count(inbox / "a.txt"), 1u);
  EXPECT_EQ(test::read_file(inbox / "a (1).txt"), "new");
  EXPECT_EQ(test::read_file(inbox / "empty"), "");
  EXPECT_EQ(names_in(inbox), (std::vector<std::string>{"a (1).txt", "a.txt", "b.bin", "empty"}));
  const auto record = stored(*b.rt, id).value();
  const std::string folder = fs::canonical(inbox).string();
  EXPECT_EQ(record.saved, (std::vector<std::string>{folder + "/a (1).txt", folder + "/empty", folder + "/b.bin"}));
  EXPECT_EQ(record.bytes, "13");
  EXPECT_EQ(entry_of(*a.rt, id)->transfer.files[1].sha256, empty_sha);
}

// The offer, the card and the store keep the name as sent; the folder and
// `saved` have it with its direction override as "_".
TEST_F(Pair, ANameWithADirectionOverrideIsPublishedWithAnUnderscore) {
  const std::string name = "請求書\u202Efdp.html";
  const std::string id = offered({source(name, "<html></html>").string()});
  EXPECT_EQ(entry_of(*b.rt, id)->transfer.files[0].name, name);
  ASSERT_TRUE(transfer::accept(*b.rt, id, inbox.string()).has_value());
  ASSERT_TRUE(both(id, "completed", "completed")) << trace(id);
  EXPECT_EQ(names_in(inbox), std::vector<std::string>{"請求書_fdp.html"});
  const auto record = stored(*b.rt, id).value();
  EXPECT_EQ(record.saved, std::vector<std::string>{(fs::canonical(inbox) / "請求書_fdp.html").string()});
  EXPECT_EQ(record.files[0].name, name);
}

TEST_F(Pair, AHundredFiles) {
  std::vector<std::string> paths;
  for (int i = 0; i < 100; ++i) paths.push_back(source("f" + std::to_string(i), std::string(i * 100, 'x')).string());
  const std::string id = offered(paths);
  ASSERT_TRUE(transfer::accept(*b.rt, id, inbox.string()).has_value());
  ASSERT_TRUE(both(id, "completed", "completed")) << trace(id);
  EXPECT_EQ(names_in(inbox).size(), 100u);
  EXPECT_EQ(test::read_file(inbox / "f99"), std::string(9900, 'x'));
  EXPECT_EQ(stored(*b.rt, id)->saved.size(), 100u);
}

using test::Outcome;
using test::run;

TEST_F(Pair, ABundleTravelsAsAZipWithItsLinksAndModes) {
  // The archive goes to a temporary folder of this test's own.
  const fs::path temp = a.dir / "tmp";
  fs::create_directory(temp);
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved_tmpdir = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", temp.c_str(), 1);

  const fs::path bundle = a.dir / "Tool.app";
  fs::create_directories(bundle / "Contents" / "MacOS");
  test::write_file(bundle / "Contents" / "MacOS" / "tool", "#!/bin/sh\necho tool\n");
  ::chmod((bundle / "Contents" / "MacOS" / "tool").c_str(), 0755);
  fs::create_symlink("MacOS/tool", bundle / "Contents" / "run");
  const std::string id = offered({bundle.string() + "/"});
  const auto offered_files = entry_of(*b.rt, id)->transfer.files;
  ASSERT_EQ(offered_files.size(), 1u);
  EXPECT_EQ(offered_files[0].name, "Tool.app.zip");
  ASSERT_TRUE(transfer::accept(*b.rt, id, inbox.string()).has_value());
  ASSERT_TRUE(both(id, "completed", "completed")) << trace(id);
  EXPECT_TRUE(fs::is_empty(temp));
  if (old_tmpdir) {
    ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }

  const fs::path zip = inbox / "Tool.app.zip";
  EXPECT_EQ(run("unzip -tq '" + zip.string() + "'").status, 0);
  const Outcome extracted = run("cd '" + inbox.string() + "' && unzip -q Tool.app.zip && sh Tool.app/Contents/run");
  EXPECT_EQ(extracted.output, "tool\n");
  EXPECT_EQ(fs::read_symlink(inbox / "Tool.app" / "Contents" / "run"), "MacOS/tool");
  EXPECT_EQ(fs::status(inbox / "Tool.app" / "Contents" / "MacOS" / "tool").permissions() & fs::perms::all,
            fs::perms(0755));
}

// The offer refuses what it can tell of a path before it is sent (below);
// the preparation looks again, for the path may name something else by
// then, and it alone finds a path without a name.
TEST_F(Pair, PathsThatAreNotFilesFailThePreparation) {
  fs::create_directory(a.dir / "Photos");
  fs::create_symlink(a.dir / "Photos", a.dir / "Link.app");
  test::write_file(a.dir / "real.txt", "x");
  fs::create_symlink(a.dir / "real.txt", a.dir / "link.txt");
  const std::vector<std::pair<std::string, std::string>> rechecked{
      {(a.dir / "Photos").string(), transfer::unsendable_error("Photos")},
      {(a.dir / "Link.app").string(), transfer::unsendable_error("Link.app")},
      {(a.dir / "link.txt").string(), transfer::unsendable_error("link.txt")},
      {(a.dir / "missing").string(), transfer::file_error("missing", model::err(ENOENT))},
  };
  for (const auto& [path, error] : rechecked) {
    const std::string id = model::id();
    auto entry = transfer::pending(b.id(), {spec("準備中", "0")}, model::Direction::outgoing, id).value();
    entry.transfer.status = "preparing";
    a.rt->transfers.lock()->emplace(id, std::move(entry));
    const auto sent = transfer::send_files(*a.rt, b.id(), id, {(a.dir / "real.txt").string(), path});
    ASSERT_FALSE(sent.has_value()) << path;
    EXPECT_EQ(sent.error(), error) << path;
    EXPECT_EQ(status_of(*a.rt, id), "preparing") << path;
    EXPECT_FALSE(entry_of(*b.rt, id).has_value()) << path;
    // Its failure is for the sender thread to record; it would count as a send in progress.
    a.rt->transfers.lock()->erase(id);
  }
  const std::vector<std::pair<std::string, std::string>> nameless{
      {"/", transfer::file_error("/", transfer::bad_path_name_error)},
      {(a.dir / "Photos" / "..").string(),
       transfer::file_error((a.dir / "Photos" / "..").string(), transfer::bad_path_name_error)},
  };
  for (const auto& [path, error] : nameless) {
    const std::string id = send({path});
    ASSERT_TRUE(eventually([&] { return status_of(*a.rt, id) == "failed"; })) << path;
    EXPECT_EQ(entry_of(*a.rt, id)->transfer.error, error) << path;
    EXPECT_FALSE(entry_of(*b.rt, id).has_value());
  }
}

// Three files attached, the middle one under a name the receiver refuses,
// or one that preparation would refuse for what it is (a plain folder, a
// link, a device's pipe) or for being gone: "offer_files" itself refuses,
// with that item's text, before any entry is made, and the user sends the
// rest. A send taken only to fail while preparing would never offer the two
// good files, on a card that speaks of one file. A name that only a
// bundle's archive would make too long refuses a folder, not a file.
TEST_F(Pair, ANameTheReceiverWouldRefuseRefusesTheWholeOffer) {
  InlinePool pool;
  const auto offer_files = [&](const std::vector<std::string>& paths) {
    lib::Reply reply = std::unexpected(std::string("no answer"));
    Sorted list = Sorted::array();
    for (const std::string& p : paths) list.push_back(p);
    lib::call(a.rt, pool, "offer_files", util::json::dump(Sorted{{"peerId", b.id()}, {"paths", list}}),
              [&](lib::Reply r) { reply = std::move(r); });
    return reply;
  };
  const std::string refused(transfer::bad_name_error);
  const std::string long_bundle = std::string(248, 'b') + ".app";
  const std::string overlong = repeat("長", 400);
  enum class Made { file, folder, link_to_file, link_to_folder, pipe, nothing };
  struct Case {
    std::string attached;
    Made made;
    std::string refusal;
  };
  const Case cases[] = {
      {"本当?.txt", Made::file, "「本当?.txt」: 安全に保存できないファイル名です"},
      {"議事録: 第1回.txt", Made::file, "「議事録: 第1回.txt」: " + refused},
      {"見積*最新.xlsx", Made::file, "「見積*最新.xlsx」: " + refused},
      {"aux.txt", Made::file, "「aux.txt」: " + refused},
      {"終わり.", Made::file, "「終わり.」: " + refused},
      {long_bundle, Made::folder, "「" + long_bundle + "」: " + refused},
      // Refused by its name before anything looks for it.
      {"con.txt", Made::nothing, "「con.txt」: " + refused},
      {overlong, Made::nothing, "「" + repeat("長", transfer::max_shown_name_chars - 1) + "…」: " + refused},
      // Refused for what it is, or for being gone, with the preparation's text.
      {"photos", Made::folder, transfer::unsendable_error("photos")},
      {"photos.zip", Made::folder, transfer::unsendable_error("photos.zip")},
      {"写真へ.txt", Made::link_to_file, transfer::unsendable_error("写真へ.txt")},
      {"Viewer.app", Made::link_to_folder, transfer::unsendable_error("Viewer.app")},
      {"pipe.txt", Made::pipe, transfer::unsendable_error("pipe.txt")},
      {"消える.txt", Made::nothing, transfer::file_error("消える.txt", model::err(ENOENT))},
  };
  const fs::path good_one = source("一つ目.txt", "1");
  const fs::path good_two = source("三つ目.txt", "3");
  fs::create_directory(a.dir / "folder");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attached.substr(0, 40));
    const fs::path attached = a.dir / c.attached;
    if (c.made == Made::file) test::write_file(attached, "x");
    if (c.made == Made::folder) fs::create_directory(attached);
    if (c.made == Made::link_to_file) fs::create_symlink(good_one, attached);
    if (c.made == Made::link_to_folder) fs::create_symlink(a.dir / "folder", attached);
    if (c.made == Made::pipe) {
      ASSERT_EQ(::mkfifo(attached.c_str(), 0600), 0);
    }
    const auto reply = offer_files({good_one.string(), attached.string(), good_two.string()});
    EXPECT_EQ(reply ? "taken as " + *reply : reply.error(), c.refusal);
  }
  // A path the system cannot take, as the preparation tells it.
  const std::string with_nul = (a.dir / std::string("a\0b", 3) / "x.txt").string();
  EXPECT_EQ(offer_files({good_one.string(), with_nul, good_two.string()}).error(),
            transfer::file_error("x.txt", model::err(EINVAL)));
  // The first refused item is the one told.
  test::write_file(a.dir / "b*.txt", "x");
  EXPECT_EQ(
      offer_files({good_one.string(), (a.dir / "本当?.txt").string(), (a.dir / "b*.txt").string()}).error(),
      "「本当?.txt」: " + refused);
  EXPECT_EQ(offer_files({good_one.string(), (a.dir / "消える.txt").string(), (a.dir / "b*.txt").string(),
                         (a.dir / "photos").string()})
                .error(),
            transfer::file_error("消える.txt", model::err(ENOENT)));
  EXPECT_EQ(offer_files({(a.dir / "photos").string(), (a.dir / "b*.txt").string()}).error(),
            transfer::unsendable_error("photos"));
  EXPECT_TRUE(transfer::listing(*a.rt).empty());

  // A file of the bundle's name is sent as it is, a folder of it in any
  // case is packed, and the rest goes once the refused items are left out.
  const fs::path plain_app = source(std::string(250, 'p') + ".app", "not a folder");
  fs::create_directories(a.dir / "Photos.APP" / "Contents");
  test::write_file(a.dir / "Photos.APP" / "Contents" / "Info.plist", "<plist/>");
  const auto sent =
      offer_files({good_one.string(), plain_app.string(), (a.dir / "Photos.APP").string(), good_two.string()});
  ASSERT_TRUE(sent.has_value()) << sent.error();
  const std::string id(util::json::parse(*sent).value().text());
  ASSERT_TRUE(eventually([&] { return status_of(*b.rt, id) == "offered"; })) << trace(id);
  const Pending received = entry_of(*b.rt, id).value();
  std::vector<std::string> names;
  for (const FileSpec& f : received.transfer.files) names.push_back(f.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"一つ目.txt", plain_app.filename().string(), "Photos.APP.zip", "三つ目.txt"}));
  // Nothing of the refused calls reached the peer or stayed here.
  EXPECT_EQ(transfer::listing(*a.rt).size(), 1u);
  EXPECT_EQ(transfer::listing(*b.rt).size(), 1u);
  // The run ends, and its archive goes with it.
  transfer::cancel(a.rt, id);
  EXPECT_TRUE(finished(id)) << trace(id);
}

// A peer's refusal is stored and shown cut to its bound, however long it is.
TEST_F(Pair, APeersLongRefusalIsKeptCutToItsBound) {
  std::string refusal;
  for (int i = 0; i < 5000; ++i) refusal += "拒";
  test::Copy refusing{test::free_port()};
  network::RequestTable table;
  table.reply("offer", [&](model::Runtime&, const std::string&, const Value&, util::Stream&) -> util::Result<Sorted> {
    return std::unexpected(refusal);
  });
  network::install(*refusing.rt, std::move(table));
  ASSERT_TRUE(network::start(refusing.rt).has_value());
  ASSERT_TRUE(network_client::request(*a.rt, refusing.as_peer(), Sorted{{"type", "ping"}}).has_value());

  const std::string id = transfer::offer(a.rt, refusing.id(), {source("a.txt", "x").string()}).value();
  ASSERT_TRUE(eventually([&] { return status_of(*a.rt, id) == "failed"; })) << trace(id);
  std::string bounded;
  for (int i = 0; i < 999; ++i) bounded += "拒";
  bounded += "…";
  EXPECT_EQ(entry_of(*a.rt, id)->transfer.error, bounded);
  EXPECT_EQ(stored(*a.rt, id)->error, bounded);
}

// A device whose probe answer holds a name of 14,000 digits, a number: the
// send fails with a short text, in the table and in the store.
TEST_F(Pair, AWrongTypedNameInTheProbeAnswerFailsTheSendWithAShortText) {
  test::Copy hostile{test::free_port()};
  test::ScriptedServer server(
      {test::answer_probe_with(test::numeric_name_answer(identity::public_identity(*hostile.rt), 14000))});
  model::Peer peer = hostile.as_peer();
  peer.port = server.port();
  a.rt->peers.lock()->insert_or_assign(peer.deviceId, peer);

  const std::string id = transfer::offer(a.rt, peer.deviceId, {source("a.txt", "x").string()}).value();
  ASSERT_TRUE(eventually([&] { return status_of(*a.rt, id) == "failed"; })) << trace(id).substr(0, 2000);
  const std::string error = entry_of(*a.rt, id)->transfer.error.value_or("");
  EXPECT_TRUE(error.starts_with("invalid type: integer `" + std::string(63, '9') + "…`, expected a string"))
      << error.substr(0, 200);
  EXPECT_LE(error.size(), 200u);
  EXPECT_EQ(stored(*a.rt, id)->error, error);
}

// An offer is bound to the address its connection came from; the device's
// own offers carry none.
TEST_F(Pair, AnOfferKeepsTheAddressItCameFrom) {
  const std::string id = offered({source("a.txt", "x").string()});
  EXPECT_EQ(entry_of(*b.rt, id)->source_address, "127.0.0.1");
  EXPECT_EQ(entry_of(*a.rt, id)->source_address, "");
}

// Over the network: five machines hold the whole bound of files; a colleague's
// offer of one file is taken, shown and received, and the oldest offer of
// the first machine expires for it, as its own sender's next poll reads.
TEST_F(Pair, AnOfferIsTakenWhileFiveMachinesHoldTheirMaximum) {
  std::vector<std::pair<std::string, std::string>> oldest;  // identity, transfer id
  for (int i = 1; i <= 5; ++i) {
    const std::string identity = stored_device(*b.rt);
    for (int o = 0; o < 10; ++o) {
      const std::string id = model::id();
      ASSERT_TRUE(transfer::receive_offer(*b.rt, identity, "203.0.113." + std::to_string(i),
                                          offer_body(id, long_named_files(100))));
      if (o == 0) oldest.emplace_back(identity, id);
    }
  }
  const std::string id = offered({source("minutes.txt", "agreed").string()});
  const auto listed = transfer::listing(*b.rt);
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const auto& t) { return t.transferId == id; }));
  EXPECT_EQ(transfer::query(*b.rt, oldest[0].first, id_body(oldest[0].second)).value()["status"], "expired");
  EXPECT_EQ(transfer::query(*b.rt, oldest[1].first, id_body(oldest[1].second)).value()["status"], "offered");
  ASSERT_TRUE(transfer::accept(*b.rt, id, inbox.string()).has_value());
  ASSERT_TRUE(both(id, "completed", "completed")) << trace(id);
}

// The sender's user reads why an offer was refused: the receiver holds too
// many offers waiting from that machine, to be sent again later (not its own
// finished transfers to clear).
TEST_F(Pair, AnOfferPastTheMachinesTenIsRefusedToTryAgainLater) {
  for (int o = 0; o < 10; ++o) {
    const auto body = offer_body(model::id(), {spec("a", "1")});
    ASSERT_TRUE(transfer::receive_offer(*b.rt, stored_device(*b.rt), "127.0.0.1", body));
  }
  const std::string id = send({source("minutes.txt", "agreed").string()});
  ASSERT_TRUE(eventually([&] { return status_of(*a.rt, id) == "failed"; })) << trace(id);
  EXPECT_EQ(entry_of(*a.rt, id)->transfer.error, transfer::offers_busy_error);
  EXPECT_FALSE(entry_of(*b.rt, id).has_value());
}

// In a full peers table a device can give its place away between the
// request server's trust check and the offer's insert. The offer is then
// refused as from a device that is not stored: taken under an id with no
// row, it would show under whichever device took that id next.
TEST_F(Pair, AnOfferFromADeviceThatGaveItsPlaceAwayMeanwhileIsRefused) {
  network::stop(*b.rt);
  network::RequestTable table = *b.rt->requests;
  const network::Reply take_offer = table.requests.at("offer").reply;
  table.reply("offer", [take_offer](model::Runtime& rt, const std::string& device_id, const util::json::Value& data,
                                    util::Stream& stream) {
    {
      // As a new device is entered in the place of one nobody has written to.
      auto db = rt.db.lock();
      auto peers = rt.peers.lock();
      const std::string newcomer = model::id();
      EXPECT_TRUE(store::enter_peer(*db, device_id, newcomer, "newcomer", "127.0.0.9", 24250,
                                    store::Bytes(newcomer.begin(), newcomer.end()),
                                    {.most_records = identity::max_given_away_records})
                      .value());
      peers->erase(device_id);
    }
    return take_offer(rt, device_id, data, stream);
  });
  network::install(*b.rt, std::move(table));
  ASSERT_TRUE(network::start(b.rt).has_value());

  const std::string id = send({source("report.pdf", "x").string()});
  ASSERT_TRUE(eventually([&] { return status_of(*a.rt, id) == "failed"; })) << trace(id);
  EXPECT_EQ(entry_of(*a.rt, id)->transfer.error, model::untrusted_peer_error);
  EXPECT_TRUE(b.rt->transfers.lock()->empty());
}

TEST_F(Pair, RejectionEndsTheSenderAndIsNeverStored) {
  const std::string id = offered({source("a.txt", "x").string()});
  ASSERT_TRUE(transfer::reject(*b.rt, id).has_value());
  ASSERT_TRUE(both(id, "failed", "rejected")) << trace(id);
  EXPECT_EQ(entry_of(*a.rt, id)->transfer.error, transfer::declined_error);
  EXPECT_FALSE(stored(*b.rt, id).has_value());
  EXPECT_EQ(stored(*a.rt, id)->status, "failed");
}

TEST_F(Pair, AnOfferNobodyAnswersExpires) {
  transfer::set_windows_for_test({.consent = 300ms, .poll = 20ms});
  const std::string id = offered({source("a.txt", "x").string()});
  ASSERT_TRUE(eventually([&] { return status_of(*a.rt, id) == "failed"; })) << trace(id);
  // The sender gives up at its own deadline, or at a poll that found the offer expired.
  const std::string error = entry_of(*a.rt, id)->transfer.error.value();
  EXPECT_TRUE(error == transfer::declined_error || error == transfer::consent_timeout_error) << error;
  // Without a poll, the page's next snapshot finds it.
  ASSERT_TRUE(lib::snapshot(*b.rt).has_value());
  EXPECT_EQ(status_of(*b.rt, id), "expired");
  EXPECT_FALSE(stored(*b.rt, id).has_value());
  EXPECT_EQ(transfer::accept(*b.rt, id, inbox.string()).error(), transfer::not_acceptable_error);
}

TEST_F(Pair, AnAcceptanceNotTakenUpInTimeExpires) {
  transfer::set_windows_for_test({.acceptance = 0ms, .poll = 20ms});
  const std::string id = offered({source("a.txt", "x").string()});
  ASSERT_TRUE(transfer::accept(*b.rt, id, inbox.string()).has_value());
  ASSERT_TRUE(both(id, "failed", "expired")) << trace(id);
  EXPECT_TRUE(fs::is_empty(inbox));
}

TEST_F(Pair, CancelWhilePreparingNeverReachesThePeer) {
  test::sparse_file(a.dir / "big", std::uintmax_t{1} << 30);
  const std::string id = send({(a.dir / "big").string()});
  transfer::cancel(a.rt, id);
  ASSERT_TRUE(eventually([&] { return entry_of(*a.rt, id)->transfer.error.has_value(); })) << trace(id);
  EXPECT_EQ(status_of(*a.rt, id), "canceled");
  EXPECT_EQ(entry_of(*a.rt, id)->transfer.error, transfer::canceled_error);
  EXPECT_EQ(stored(*a.rt, id)->status, "canceled");
  // The sender thread records its error last, after every request it made
  // was answered: an offer that went out is in the peer's table by now.
  EXPECT_FALSE(entry_of(*b.rt, id).has_value());
}

TEST_F(Pair, CancelDuringTheConsentWaitReachesTheOtherSide) {
  const std::string by_sender = offered({source("a.txt", "x").string()});
  transfer::cancel(a.rt, by_sender);
  ASSERT_TRUE(both(by_sender, "canceled", "canceled")) << trace(by_sender);
  // The peer's notice changes memory only.
  EXPECT_FALSE(stored(*b.rt, by_sender).has_value());

  const std::string by_receiver = offered({source("b.txt", "x").string()});
  transfer::cancel(b.rt, by_receiver);
  EXPECT_EQ(stored(*b.rt, by_receiver)->status, "canceled");
  // The sender hears of it from the notice or from its next poll, whichever comes first.
  ASSERT_TRUE(eventually([&] { return entry_of(*a.rt, by_receiver)->transfer.error.has_value(); }));
  const model::Transfer sender = entry_of(*a.rt, by_receiver)->transfer;
  if (sender.status == "canceled") {
    EXPECT_EQ(sender.error, transfer::canceled_error);
  } else {
    EXPECT_EQ(sender.status, "failed");
    EXPECT_EQ(sender.error, transfer::declined_error);
  }
}

TEST_F(Pair, SenderCancelMidStreamPublishesNothing) {
  test::sparse_file(a.dir / "big", std::uintmax_t{1} << 30);
  const std::string id = offered({(a.dir / "big").string()});
  ASSERT_TRUE(transfer::accept(*b.rt, id, inbox.string()).has_value());
  ASSERT_TRUE(eventually([&] { return status_of(*a.rt, id) == "transferring"; })) << trace(id);
  {
    // The receiver stops at its first stored progress; the sender fills the
    // socket and waits in its write.
    Stall receiver(*b.rt);
    transfer::cancel(a.rt, id);
    EXPECT_EQ(stored(*a.rt, id)->status, "canceled");
  }
  ASSERT_TRUE(finished(id)) << trace(id);
  ASSERT_TRUE(eventually([&] { return entry_of(*a.rt, id)->transfer.error.has_value(); }));
  EXPECT_EQ(status_of(*a.rt, id), "canceled");
  EXPECT_EQ(entry_of(*a.rt, id)->transfer.error, transfer::canceled_error);
  // The receiver learns of the cancel from its broken stream, a moment after
  // the sender has finished, and only then drops its partial file.
  EXPECT_TRUE(eventually([&] { return fs::is_empty(inbox); }));
}

TEST_F(Pair, ADigestMismatchPublishesNothing) {
  const fs::path path = source("a.txt", "original");
  const std::string id = offered({path.string()});
  // Changed after it was hashed, inside the offered size.
  test::write_file(path, "ORIGINAL");
  ASSERT_TRUE(transfer::accept(*b.rt, id, inbox.string()).has_value());
  ASSERT_TRUE(both(id, "unconfirmed", "failed")) << trace(id);
  EXPECT_EQ(entry_of(*b.rt, id)->transfer.error, transfer::digest_mismatch_error);
  EXPECT_EQ(entry_of(*a.rt, id)->transfer.error, transfer::digest_mismatch_error);
  EXPECT_TRUE(fs::is_empty(inbox));
}

TEST_F(Pair, AFileThatShrankFailsTheSender) {
  const fs::path path = source("a.txt", std::string(1000, 'x'));
  const std::string id = offered({path.string()});
  fs::resize_file(path, 10);
  ASSERT_TRUE(transfer::accept(*b.rt, id, inbox.string()).has_value());
  ASSERT_TRUE(both(id, "unconfirmed", "failed")) << trace(id);
  EXPECT_EQ(entry_of(*a.rt, id)->transfer.error, transfer::size_changed_error);
  EXPECT_TRUE(fs::is_empty(inbox));
}

// The sender's completion goes through the store as the receiver's does: a
// store that refuses its record (a full disk at that instant) must not leave
// "completed" in the page while a restart finds "transferring". The run ends
// as any failure while streaming does ("unconfirmed", the store's text),
// stored when the store takes that record.
TEST_F(Pair, ASendersCompletionTheStoreRefusesIsNeverShown) {
  const RefusedRecords cases[] = {
      {"'completed'", "unconfirmed"},
      {"'completed','unconfirmed'", "transferring"},
  };
  for (const RefusedRecords& c : cases) {
    SCOPED_TRACE(c.refused);
    const std::string id = offered({source("a.txt", "the only file").string()});
    refuse_records(*a.rt, id, c.refused, full_disk_refusal);
    ASSERT_TRUE(transfer::accept(*b.rt, id, inbox.string()).has_value());
    ASSERT_TRUE(both(id, "unconfirmed", "completed")) << trace(id);
    EXPECT_EQ(entry_of(*a.rt, id)->transfer.error, full_disk_refusal);
    EXPECT_EQ(stored(*a.rt, id).value().status, c.stored);
    allow_records(*a.rt);
    EXPECT_EQ(stored(*b.rt, id).value().status, "completed");
    fs::remove(inbox / "a.txt");
  }
}

TEST_F(Pair, CancelAfterCompletionKeepsCompletedOnBothSides) {
  const std::string id = offered({source("a.txt", "x").string()});
  ASSERT_TRUE(transfer::accept(*b.rt, id, inbox.string()).has_value());
  ASSERT_TRUE(both(id, "completed", "completed")) << trace(id);
  transfer::cancel(b.rt, id);
  transfer::cancel(a.rt, id);
  // A notice sent anyway (by an older copy) leaves the entry alone too.
  ASSERT_TRUE(
      network_client::request(*a.rt, b.as_peer(), Sorted{{"transferId", id}, {"type", "cancel"}}).has_value());
  EXPECT_EQ(status_of(*a.rt, id), "completed");
  EXPECT_EQ(status_of(*b.rt, id), "completed");
  EXPECT_EQ(stored(*b.rt, id)->status, "completed");
}

// ---- the receiver against a sender driven by hand ------------------------------------------------

std::string sha256_hex(const std::string& data) {
  return util::sha256_hex({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}).value();
}

// The receiver over a stream whose reads and writes fail in turn, one per
// run, until a run passes: each run ends with the failure it met, leaves no
// partial file behind, and keeps (and lists as saved) exactly the files it
// published before the failure.
TEST_F(Table, TheReceiverMeetsEachReadAndWriteFailureInTurn) {
  const std::vector<std::pair<std::string, std::string>> files = {{"first.txt", "one"}, {"second.txt", "two!"}};
  // The receiver checks the pin of its peer before each file.
  ASSERT_TRUE(store::upsert_peer(*rt.db.lock(), peer, "Peer", "127.0.0.1", 1, model::Bytes{1, 2, 3}).has_value());
  constexpr std::size_t max_runs = 64;
  std::size_t passed_at = max_runs;
  bool failed_after_the_first = false;
  for (std::size_t n = 0; n < max_runs && passed_at == max_runs; ++n) {
    SCOPED_TRACE("failing at " + std::to_string(n));
    test::TempDir dest;
    std::vector<FileSpec> specs;
    test::ByteStream frames;
    std::string input;
    for (const auto& [name, data] : files) {
      specs.push_back(FileSpec{model::id(), name, std::to_string(data.size()), sha256_hex(data)});
      ASSERT_TRUE(protocol::write(frames, Sorted{{"fileId", specs.back().fileId}}).has_value());
      for (const std::string& w : frames.writes()) input += w;
      frames = test::ByteStream();
      input += data;
    }
    auto entry = transfer::pending(peer, specs, model::Direction::incoming, model::id()).value();
    const std::string id = entry.transfer.transferId;
    copy.rt->transfers.lock()->emplace(id, std::move(entry));
    ASSERT_TRUE(transfer::accept(rt, id, dest.str()).has_value());
    const Sorted request{{"token", entry_of(rt, id)->token.value()}, {"transferId", id}, {"type", "file"}};

    test::ByteStream below(input);
    test::FailingStream stream(below, n);
    const model::Status result = transfer::receive(rt, peer, parsed(request), stream);
    const std::vector<std::string> saved = entry_of(rt, id)->transfer.saved;
    std::vector<std::string> published;
    for (const std::string& name : names_in(dest.path())) {
      EXPECT_FALSE(name.starts_with(".tlm-")) << "partial file " << name;
      published.push_back(name);
    }
    std::vector<std::string> saved_names;
    for (const std::string& path : saved) saved_names.push_back(fs::path(path).filename().string());
    std::sort(saved_names.begin(), saved_names.end());
    EXPECT_EQ(published, saved_names);
    if (!stream.failed()) {
      EXPECT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(published, (std::vector<std::string>{"first.txt", "second.txt"}));
      passed_at = n;
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), test::injected_error);
    failed_after_the_first = failed_after_the_first || published == std::vector<std::string>{"first.txt"};
    EXPECT_EQ(status_of(rt, id), "failed");
    EXPECT_EQ(entry_of(rt, id)->transfer.error, test::injected_error);
  }
  EXPECT_LT(passed_at, max_runs) << "no run passed";
  EXPECT_TRUE(failed_after_the_first) << "no run failed between the two files";
}

// The test plays the sending device, frame by frame, so that it can stop,
// cut or misbehave at any point of the stream.
class ByHand : public Pair {
 protected:
  // Offers the files as device a and has b accept them into the inbox.
  void offer_and_accept(const std::vector<std::pair<std::string, std::string>>& files) {
    Sorted list = Sorted::array();
    for (const auto& [name, data] : files) {
      specs.push_back(FileSpec{model::id(), name, std::to_string(data.size()), sha256_hex(data)});
      contents.push_back(data);
      list.push_back(model::to_value(specs.back()));
    }
    auto reply = network_client::request(*a.rt, b.as_peer(), Sorted{{"files", list}, {"transferId", id}, {"type", "offer"}});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    ASSERT_TRUE(transfer::accept(*b.rt, id, inbox.string()).has_value());
    token = entry_of(*b.rt, id)->token.value();
  }
  Sorted file_request(const std::string& presented) const {
    return Sorted{{"token", presented}, {"transferId", id}, {"type", "file"}};
  }
  // Opens the stream and reads the ready record.
  void open() {
    auto connected = identity::connect(*a.rt, b.as_peer());
    ASSERT_TRUE(connected.has_value()) << connected.error();
    stream.emplace(std::move(*connected));
    const Sorted envelope{{"data", file_request(token)}, {"deviceId", a.id()}, {"version", 1}};
    ASSERT_TRUE(protocol::write(*stream, envelope).has_value());
    auto ready = protocol::read(*stream);
    ASSERT_TRUE(ready.has_value()) << ready.error();
    ASSERT_EQ(util::json::dump(Sorted(ready->find("ready")->boolean())), "true");
  }
  void header(const std::string& file_id) {
    ASSERT_TRUE(protocol::write(*stream, Sorted{{"fileId", file_id}}).has_value());
  }
  void bytes(std::string_view data) {
    auto written = stream->write_all(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    ASSERT_TRUE(written.has_value()) << written.error();
  }
  std::string reply_error() {
    auto reply = protocol::read(*stream);
    if (!reply) return "read: " + reply.error();
    const auto error = reply->find("error");
    return error && error->is_string() ? std::string(error->text()) : "no error in the reply";
  }
  bool failed_with(std::string_view error) {
    return eventually([&] {
      const auto e = entry_of(*b.rt, id);
      return e && model::is_finished_transfer(e->transfer.status) && e->transfer.error == error;
    });
  }

  std::string id = model::id();
  std::string token;
  std::vector<FileSpec> specs;
  std::vector<std::string> contents;
  std::optional<util::tls::TlsStream> stream;
};

TEST_F(ByHand, TheStreamIsAdmittedOnceAndOnlyWithItsToken) {
  offer_and_accept({{"a.txt", "x"}});
  const auto request = [&](const Sorted& data) { return network_client::request(*a.rt, b.as_peer(), data); };
  EXPECT_EQ(request(Sorted{{"type", "file"}}).error(), "transfer_id_missing");
  EXPECT_EQ(request(Sorted{{"type", "file"}, {"transferId", model::id()}}).error(), "unknown_transfer");
  EXPECT_EQ(request(file_request(std::string(64, '0'))).error(), transfer::invalid_admission_error);
  EXPECT_EQ(request(Sorted{{"transferId", id}, {"type", "file"}}).error(), transfer::invalid_admission_error);
  EXPECT_EQ(status_of(*b.rt, id), "accepted");
  EXPECT_EQ(entry_of(*b.rt, id)->token, token);

  open();
  EXPECT_EQ(status_of(*b.rt, id), "transferring");
  EXPECT_FALSE(entry_of(*b.rt, id)->token.has_value());
  EXPECT_EQ(request(file_request(token)).error(), transfer::invalid_admission_error);
  header(specs[0].fileId);
  bytes(contents[0]);
  const auto ack = protocol::read(*stream).value();
  EXPECT_EQ(ack.find("fileId")->text(), specs[0].fileId);
  const auto final_ack = protocol::read(*stream).value();
  EXPECT_TRUE(final_ack.find("ok")->boolean());
  EXPECT_EQ(status_of(*b.rt, id), "completed");
  EXPECT_EQ(test::read_file(inbox / "a.txt"), "x");
}

TEST_F(ByHand, AHeaderForAnotherFileIsRefused) {
  offer_and_accept({{"a.txt", "x"}, {"b.txt", "y"}});
  open();
  header(specs[1].fileId);
  EXPECT_EQ(reply_error(), transfer::bad_file_id_error);
  EXPECT_TRUE(failed_with(transfer::bad_file_id_error));
  EXPECT_EQ(status_of(*b.rt, id), "failed");
}

TEST_F(ByHand, ReceiverCancelMidFileRemovesThePartialFile) {
  const std::string data = random_bytes(6 * transfer::piece_bytes);
  offer_and_accept({{"big.bin", data}});
  open();
  header(specs[0].fileId);
  bytes(std::string_view(data).substr(0, 2 * transfer::piece_bytes + 100));
  ASSERT_TRUE(eventually([&] {
    return std::ranges::any_of(names_in(inbox), [](const std::string& n) { return n.starts_with(".tlm-"); });
  }));
  transfer::cancel(b.rt, id);
  EXPECT_EQ(stored(*b.rt, id)->status, "canceled");
  // The receiver stops before its next piece: it may be waiting for the rest
  // of this one, or already have refused it (and reset the connection, since
  // the bytes in flight are never read).
  const std::string_view rest = std::string_view(data).substr(2 * transfer::piece_bytes + 100, transfer::piece_bytes);
  (void)stream->write_all(std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()));
  EXPECT_TRUE(failed_with(transfer::canceled_error));
  EXPECT_EQ(status_of(*b.rt, id), "canceled");
  EXPECT_TRUE(fs::is_empty(inbox));
}

TEST_F(ByHand, ACutStreamFailsTheReceiverAndLeavesNoPartialFile) {
  const std::string data = random_bytes(4 * transfer::piece_bytes);
  offer_and_accept({{"first.txt", "done"}, {"big.bin", data}});
  open();
  header(specs[0].fileId);
  bytes(contents[0]);
  EXPECT_EQ(protocol::read(*stream).value().find("fileId")->text(), specs[0].fileId);
  header(specs[1].fileId);
  bytes(std::string_view(data).substr(0, transfer::piece_bytes + 5));
  ::shutdown(stream->fd(), SHUT_RDWR);
  ASSERT_TRUE(eventually([&] { return status_of(*b.rt, id) == "failed"; }));
  // What was acknowledged stays; the file in flight is gone without a trace.
  EXPECT_EQ(names_in(inbox), std::vector<std::string>{"first.txt"});
  EXPECT_EQ(entry_of(*b.rt, id)->transfer.saved.size(), 1u);
  EXPECT_EQ(stored(*b.rt, id)->status, "failed");
}

TEST_F(ByHand, WrongContentIsNeverPublished) {
  offer_and_accept({{"a.txt", "right"}});
  open();
  header(specs[0].fileId);
  bytes("wrong");
  EXPECT_EQ(reply_error(), transfer::digest_mismatch_error);
  EXPECT_TRUE(failed_with(transfer::digest_mismatch_error));
  EXPECT_TRUE(fs::is_empty(inbox));
}

TEST_F(ByHand, AFolderSwappedAfterAdmissionIsNoLongerTheDestination) {
  offer_and_accept({{"a.txt", "x"}});
  open();
  // Same path, another folder: the one held open was accepted, not the name.
  fs::rename(inbox, b.dir / "moved");
  fs::create_directory(inbox);
  header(specs[0].fileId);
  EXPECT_EQ(reply_error(), transfer::destination_changed_error);
  EXPECT_TRUE(fs::is_empty(inbox));
  EXPECT_TRUE(fs::is_empty(b.dir / "moved"));
}

TEST_F(ByHand, AFolderReplacedByALinkIsNoLongerTheDestination) {
  offer_and_accept({{"a.txt", "x"}});
  open();
  fs::rename(inbox, b.dir / "moved");
  fs::create_directory_symlink(b.dir / "moved", inbox);
  header(specs[0].fileId);
  EXPECT_EQ(reply_error(), transfer::destination_changed_error);
  EXPECT_TRUE(fs::is_empty(b.dir / "moved"));
}

TEST_F(ByHand, NamesTakenMeanwhileAreNeverOverwritten) {
  offer_and_accept({{"report.pdf", "new"}});
  test::write_file(inbox / "report.pdf", "mine");
  test::write_file(inbox / "report (1).pdf", "mine too");
  open();
  header(specs[0].fileId);
  bytes(contents[0]);
  EXPECT_TRUE(protocol::read(*stream).value().find("ok")->boolean());
  EXPECT_EQ(test::read_file(inbox / "report.pdf"), "mine");
  EXPECT_EQ(test::read_file(inbox / "report (1).pdf"), "mine too");
  EXPECT_EQ(test::read_file(inbox / "report (2).pdf"), "new");
}

// The published names in a destination, without partial files.
std::vector<std::string> published_in(const fs::path& folder) {
  std::vector<std::string> out = names_in(folder);
  std::erase_if(out, [](const std::string& n) { return n.starts_with(".tlm-"); });
  return out;
}

std::vector<std::string> file_names(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) out.push_back(fs::path(p).filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The sender holds an acknowledgement only once the file is in the store: a
// receiver that dies at that instant restarts with it in `saved` and `bytes`.
// The files follow each other without a pause, as a run of small files does,
// so a change stored even a little after its acknowledgement is missed here.
TEST_F(ByHand, AnAcknowledgedFileIsAlreadyStored) {
  offer_and_accept({{"a.txt", "first"}, {"b.txt", "second"}, {"c.txt", "third"}});
  open();
  std::uint64_t sent = 0;
  std::vector<std::string> acknowledged;
  for (std::size_t i = 0; i < 2; ++i) {
    header(specs[i].fileId);
    bytes(contents[i]);
    sent += contents[i].size();
    const auto ack = protocol::read(*stream).value();
    ASSERT_EQ(ack.find("fileId")->text(), specs[i].fileId);
    acknowledged.push_back(specs[i].name);
    const auto record = stored(*b.rt, id);
    ASSERT_TRUE(record.has_value()) << "file " << i;
    EXPECT_EQ(file_names(record->saved), acknowledged) << "file " << i;
    EXPECT_EQ(record->bytes, std::to_string(sent)) << "file " << i;
    const model::Transfer shown = entry_of(*b.rt, id)->transfer;
    EXPECT_EQ(file_names(shown.saved), acknowledged) << "file " << i;
    EXPECT_EQ(shown.bytes, std::to_string(sent)) << "file " << i;
    // The folder holds no acknowledged file that the entry does not list.
    EXPECT_EQ(published_in(inbox), acknowledged) << "file " << i;
  }
  // The stream ends right after the second acknowledgement.
  ::shutdown(stream->fd(), SHUT_RDWR);
  ASSERT_TRUE(eventually([&] { return status_of(*b.rt, id) == "failed"; }));
  const auto record = stored(*b.rt, id).value();
  EXPECT_EQ(record.status, "failed");
  EXPECT_EQ(file_names(record.saved), acknowledged);
  EXPECT_EQ(record.bytes, std::to_string(sent));
  EXPECT_EQ(names_in(inbox), acknowledged);
}

// A store that refuses writes (a full disk): the published file's record
// cannot be kept, so the file is not acknowledged and the stream ends with
// the store's text; what was acknowledged before is stored.
TEST_F(ByHand, AFileWhoseRecordCannotBeStoredIsNotAcknowledged) {
  offer_and_accept({{"a.txt", "first"}, {"b.txt", "second"}});
  open();
  header(specs[0].fileId);
  bytes(contents[0]);
  ASSERT_EQ(protocol::read(*stream).value().find("fileId")->text(), specs[0].fileId);
  ASSERT_TRUE(b.rt->db.lock()->exec("PRAGMA query_only=1").has_value());
  header(specs[1].fileId);
  bytes(contents[1]);
  const std::string refusal = "attempt to write a readonly database";
  EXPECT_EQ(reply_error(), refusal);
  EXPECT_TRUE(failed_with(refusal));
  ASSERT_TRUE(b.rt->db.lock()->exec("PRAGMA query_only=0").has_value());
  EXPECT_EQ(file_names(stored(*b.rt, id)->saved), std::vector<std::string>{"a.txt"});
  // Published before its record was refused, and left as a kill would leave it.
  EXPECT_EQ(test::read_file(inbox / "b.txt"), "second");
}

// The store refuses the completion's record (a full disk at that instant):
// the entry must not show "completed" with the store's text while a restart
// would find "transferring". It ends "failed" with the store's text, stored
// when the store takes that record and otherwise left "transferring" (which
// reads "interrupted" after a restart); the sender hears the store's text.
TEST_F(ByHand, ACompletionTheStoreRefusesEndsFailed) {
  const RefusedRecords cases[] = {
      {"'completed'", "failed"},
      {"'completed','failed'", "transferring"},
  };
  for (const RefusedRecords& c : cases) {
    SCOPED_TRACE(c.refused);
    id = model::id();
    specs.clear();
    contents.clear();
    offer_and_accept({{"a.txt", "the only file"}});
    const auto fresh = (inbox / "a.txt").string();
    open();
    // The published file's record (still "transferring") is taken; only the
    // final statuses are refused.
    refuse_records(*b.rt, id, c.refused, full_disk_refusal);
    header(specs[0].fileId);
    bytes(contents[0]);
    ASSERT_EQ(protocol::read(*stream).value().find("fileId")->text(), specs[0].fileId);
    EXPECT_EQ(reply_error(), full_disk_refusal);
    EXPECT_TRUE(failed_with(full_disk_refusal));
    const model::Transfer shown = entry_of(*b.rt, id)->transfer;
    EXPECT_EQ(shown.status, "failed");
    EXPECT_EQ(shown.saved, std::vector<std::string>{(fs::canonical(inbox) / "a.txt").string()});
    const auto record = stored(*b.rt, id).value();
    EXPECT_EQ(record.status, c.stored);
    EXPECT_EQ(record.saved, shown.saved);
    allow_records(*b.rt);
    // The file stays published, as a kill at that instant would leave it.
    EXPECT_EQ(test::read_file(fresh), "the only file");
    fs::remove(fresh);
    stream.reset();
  }
}

// A tmpfs for this test process alone: a mount namespace of its own, whose
// mounts do not reach the machine's, with a small file system on a fresh
// folder; both go away with the process. It must be made before any thread
// runs, since a namespace entered later would hold the calling thread alone
// (ctest runs every test case in a process of its own). `reason` says why
// there is none.
class PrivateTmpfs {
 protected:
  explicit PrivateTmpfs(const char* size) { reason = mount_tmpfs(size); }
  ~PrivateTmpfs() {
    if (reason.empty()) (void)::umount2(mount_point.path().c_str(), MNT_DETACH);
  }
  PrivateTmpfs(const PrivateTmpfs&) = delete;
  PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

  test::TempDir mount_point;
  std::string reason;

 private:
  std::string mount_tmpfs(const char* size) {
    std::error_code ec;
    const auto threads = std::distance(fs::directory_iterator("/proc/self/task", ec), fs::directory_iterator{});
    if (ec) return "no thread list: " + ec.message();
    if (threads != 1) return std::to_string(threads) + " threads run already";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("mounts stay shared: ") + std::strerror(errno);
    }
    const std::string options = std::string("size=") + size + ",mode=0755";
    if (::mount("tlm-test", mount_point.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
      return std::string("no tmpfs: ") + std::strerror(errno);
    }
    return {};
  }
};

// Two accepted offers of 5 MB, each of which fits the free space alone,
// stream at once into a file system of 8 MiB: the writes of one run out of
// space on the receiver's writer thread while its connection's thread hands
// over the next chunk. (Files of 4 MiB or less are written on the
// connection's thread, so the files are larger than that.)
class SmallDisk : public PrivateTmpfs, public Pair {
 protected:
  SmallDisk() : PrivateTmpfs("8m") {}
  void SetUp() override {
    if (!reason.empty()) GTEST_SKIP() << "no private tmpfs: " << reason;
    Pair::SetUp();
  }
};

TEST_F(SmallDisk, TwoStreamsRunOutOfSpaceAndLeaveNoPartialFile) {
  constexpr std::size_t size = 5 * 1000 * 1000;
  struct Incoming {
    std::string id = model::id();
    FileSpec spec;
    std::string data;
    std::optional<util::tls::TlsStream> stream;
  };
  std::array<Incoming, 2> incoming;
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    Incoming& in = incoming[i];
    in.data = random_bytes(size + i);
    in.data.resize(size);
    in.spec = FileSpec{model::id(), "f" + std::to_string(i) + ".bin", std::to_string(size), sha256_hex(in.data)};
    Sorted files = Sorted::array();
    files.push_back(model::to_value(in.spec));
    const Sorted offer{{"files", files}, {"transferId", in.id}, {"type", "offer"}};
    ASSERT_TRUE(network_client::request(*a.rt, b.as_peer(), offer).has_value());
    ASSERT_TRUE(transfer::accept(*b.rt, in.id, mount_point.str()).has_value());
  }
  for (Incoming& in : incoming) {
    auto connected = identity::connect(*a.rt, b.as_peer());
    ASSERT_TRUE(connected.has_value()) << connected.error();
    in.stream.emplace(std::move(*connected));
    const Sorted request{{"token", entry_of(*b.rt, in.id)->token.value()}, {"transferId", in.id}, {"type", "file"}};
    ASSERT_TRUE(protocol::write(*in.stream, Sorted{{"data", request}, {"deviceId", a.id()}, {"version", 1}}).has_value());
    ASSERT_TRUE(protocol::read(*in.stream).has_value());
    ASSERT_TRUE(protocol::write(*in.stream, Sorted{{"fileId", in.spec.fileId}}).has_value());
  }
  // Half of each, then the rest of each: both files are open at once. A
  // stream that has failed refuses the rest of its bytes.
  for (std::size_t from : {std::size_t{0}, size / 2}) {
    for (Incoming& in : incoming) {
      const std::string_view half = std::string_view(in.data).substr(from, size / 2);
      (void)in.stream->write_all(std::span(reinterpret_cast<const std::uint8_t*>(half.data()), half.size()));
    }
  }
  for (const Incoming& in : incoming) {
    ASSERT_TRUE(eventually([&] { return model::is_finished_transfer(status_of(*b.rt, in.id)); })) << in.spec.name;
  }

  std::size_t out_of_space = 0;
  std::vector<std::string> kept;
  for (const Incoming& in : incoming) {
    const model::Transfer t = entry_of(*b.rt, in.id)->transfer;
    if (t.status == "completed") {
      EXPECT_EQ(t.saved, std::vector<std::string>{(mount_point.path() / in.spec.name).string()});
      EXPECT_EQ(test::read_file(mount_point / in.spec.name), in.data);
      kept.push_back(in.spec.name);
      continue;
    }
    EXPECT_EQ(t.status, "failed") << in.spec.name;
    EXPECT_TRUE(t.saved.empty()) << in.spec.name;
    ASSERT_TRUE(t.error.has_value()) << in.spec.name;
    if (*t.error == model::err(ENOSPC)) ++out_of_space;
  }
  EXPECT_GE(out_of_space, 1u);
  // The failed file is gone without a trace, partial file and all.
  EXPECT_EQ(names_in(mount_point.path()), kept);
}

TEST_F(Pair, TheCommandsReachTheTransfers) {
  const fs::path path = source("c.txt", "via commands");
  InlinePool pool;
  const auto call = [&](const model::RuntimeRef& rt, std::string_view name, const Sorted& args) {
    lib::Reply reply = std::unexpected(std::string("no answer"));
    lib::call(rt, pool, name, util::json::dump(args), [&](lib::Reply r) { reply = std::move(r); });
    return reply;
  };
  const auto offered_id = call(a.rt, "offer_files", Sorted{{"peerId", b.id()}, {"paths", {path.string()}}});
  ASSERT_TRUE(offered_id.has_value()) << offered_id.error();
  const std::string id(util::json::parse(*offered_id).value().text());
  ASSERT_TRUE(eventually([&] { return status_of(*b.rt, id) == "offered"; }));
  EXPECT_EQ(call(b.rt, "accept_transfer", Sorted{{"transferId", id}, {"directory", inbox.string()}}).value(), "null");
  ASSERT_TRUE(both(id, "completed", "completed")) << trace(id);
  EXPECT_EQ(call(b.rt, "reject_transfer", Sorted{{"transferId", id}}).error(), transfer::not_rejectable_error);
  EXPECT_EQ(call(b.rt, "cancel_transfer", Sorted{{"transferId", id}}).value(), "null");
  EXPECT_EQ(call(b.rt, "remove_transfer", Sorted{{"transferId", id}}).value(), "null");
  EXPECT_FALSE(entry_of(*b.rt, id).has_value());
  EXPECT_EQ(call(a.rt, "clear_finished_transfers", Sorted::object()).value(), "null");
  EXPECT_FALSE(entry_of(*a.rt, id).has_value());
  EXPECT_FALSE(stored(*a.rt, id).has_value());
}

}  // namespace
