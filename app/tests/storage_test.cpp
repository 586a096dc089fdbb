#include "storage/storage.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/store.hpp"
#include "fake_sink.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct Folders {
  test::TempDir root;
  std::string config = (root / "config").string();
  std::string data = (root / "data").string();
};

std::unique_ptr<model::Runtime> open_ok(const Folders& f) {
  auto rt = storage::open(f.config, f.data);
  EXPECT_TRUE(rt.has_value()) << rt.error();
  return rt ? std::move(*rt) : nullptr;
}

// Runs SQL on the folders' database while no runtime is open.
void run_sql(const Folders& f, const std::string& sql) {
  auto db = util::sqlite::Db::open(f.data + "/messenger.sqlite3");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->exec(sql).has_value()) << db->error();
}

std::string transfer_json(const std::string& id, const std::string& status) {
  model::Transfer t;
  t.transferId = id;
  t.peerId = "peer";
  t.status = status;
  return model::to_text(t);
}

model::Message outgoing(std::string id, std::string peer, std::string text) {
  return model::Message{std::move(id), std::move(peer), true, std::move(text), 100, "pending", 0};
}

TEST(StorageOpen, FirstStartCreatesFilesButNoSettings) {
  Folders f;
  auto rt = open_ok(f);
  ASSERT_TRUE(rt);
  EXPECT_TRUE(fs::exists(f.data + "/app.lock"));
  EXPECT_TRUE(fs::exists(f.config + "/identity.json"));
  EXPECT_TRUE(fs::exists(f.data + "/messenger.sqlite3"));
  EXPECT_FALSE(fs::exists(f.config + "/settings.json"));
  EXPECT_EQ(*rt->settings.lock(), model::Settings{});
  EXPECT_EQ(rt->identity.device_id.size(), 36u);
  EXPECT_FALSE(rt->running.load());
  EXPECT_TRUE(rt->peers.lock()->empty());

  auto db = rt->db.lock();
  auto stmt = db->prepare(
      "SELECT count(*) FROM sqlite_master WHERE name IN ('peers','transfers','messages','messages_peer_seq')");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->integer(0).value(), 4);
}

TEST(StorageOpen, RestartRestoresStateAndMarksUnfinishedWork) {
  Folders f;
  std::string device_id;
  {
    auto rt = open_ok(f);
    ASSERT_TRUE(rt);
    device_id = rt->identity.device_id;
  }
  run_sql(f,
          "INSERT INTO peers(id,name,host,port,certificate) VALUES('p1','Alice','10.0.0.2',24250,x'01');"
          "INSERT INTO messages(id,peer,outgoing,text,time,status) VALUES"
          " ('m1','p1',1,'a',1,'pending'),('m2','p1',1,'b',1,'sending'),('m3','p1',0,'c',1,'pending'),"
          " ('m4','p1',1,'d',1,'delivered');"
          "INSERT INTO transfers(id,json) VALUES('t1','" + transfer_json("t1", "transferring") + "'),"
          " ('t2','" + transfer_json("t2", "completed") + "'),"
          " ('row-a','" + transfer_json("same", "failed") + "'),"
          " ('row-b','" + transfer_json("same", "canceled") + "');");

  auto rt = open_ok(f);
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->identity.device_id, device_id);

  auto peer = rt->peer("p1");
  ASSERT_TRUE(peer.has_value());
  EXPECT_TRUE(peer->trusted);
  EXPECT_EQ(peer->presence, model::Presence::online);
  EXPECT_EQ(peer->lastSeen, 0u);
  EXPECT_FALSE(peer->latencyMs.has_value());
  EXPECT_EQ(peer->port, 24250);

  {
    auto transfers = rt->transfers.lock();
    ASSERT_EQ(transfers->size(), 3u);
    EXPECT_EQ(transfers->at("t1").transfer.status, "interrupted");
    EXPECT_TRUE(transfers->at("t1").cancel->load());
    EXPECT_FALSE(transfers->at("t1").token.has_value());
    EXPECT_LE(transfers->at("t1").deadline, model::Clock::now());
    EXPECT_EQ(transfers->at("t2").transfer.status, "completed");
    // Keyed by the record's own id; the later row wins.
    EXPECT_EQ(transfers->at("same").transfer.status, "canceled");
  }
  {
    // The stored row keeps its status; only memory says "interrupted".
    auto db = rt->db.lock();
    auto stmt = db->prepare("SELECT json FROM transfers WHERE id='t1'");
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(model::read_transfer(stmt->text(0).value())->status, "transferring");
  }

  auto page = storage::messages(*rt, "p1", std::nullopt);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->size(), 4u);
  EXPECT_EQ((*page)[0].status, "unconfirmed");
  EXPECT_EQ((*page)[1].status, "unconfirmed");
  EXPECT_EQ((*page)[2].status, "pending");  // incoming: untouched
  EXPECT_EQ((*page)[3].status, "delivered");
}

TEST(StorageOpen, LoadsAtMost500Transfers) {
  Folders f;
  { ASSERT_TRUE(open_ok(f)); }
  std::string sql = "BEGIN;";
  for (int i = 0; i < 501; ++i) {
    const std::string id = "t" + std::to_string(i);
    sql += "INSERT INTO transfers(id,json) VALUES('" + id + "','" + transfer_json(id, "completed") + "');";
  }
  run_sql(f, sql + "COMMIT;");
  auto rt = open_ok(f);
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->transfers.lock()->size(), 500u);
  auto db = rt->db.lock();
  auto stmt = db->prepare("SELECT count(*) FROM transfers");
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->integer(0).value(), 501);
}

// The newest rows are loaded, and their entries keep the rows' order: the
// first written row is the one left out, and a later row lists before it.
TEST(StorageOpen, LoadsTheNewestTransfersInTheOrderOfTheirRows) {
  Folders f;
  { ASSERT_TRUE(open_ok(f)); }
  std::string sql = "BEGIN;";
  for (int i = 0; i < 501; ++i) {
    // Ids that sort in the rows' order, which is the opposite of the list's.
    const std::string id = "t" + std::to_string(1000 + i);
    sql += "INSERT INTO transfers(id,json) VALUES('" + id + "','" + transfer_json(id, "completed") + "');";
  }
  run_sql(f, sql + "COMMIT;");
  auto rt = open_ok(f);
  ASSERT_TRUE(rt);
  auto transfers = rt->transfers.lock();
  EXPECT_FALSE(transfers->contains("t1000"));
  std::vector<std::string> listed;
  for (const model::Pending* p : model::newest_first(*transfers)) listed.push_back(p->transfer.transferId);
  ASSERT_EQ(listed.size(), 500u);
  EXPECT_EQ(listed.front(), "t1500");
  EXPECT_EQ(listed[1], "t1499");
  EXPECT_EQ(listed.back(), "t1001");
}

// What an earlier build ran for every change of a transfer: its table had
// no creation stamps, and a row's place was that of its first write.
std::string earlier_build_write(const std::string& id) {
  return "INSERT INTO transfers(id,json) VALUES('" + id + "','" + transfer_json(id, "completed") +
         "') ON CONFLICT(id) DO UPDATE SET json=excluded.json;";
}

std::vector<std::string> listed(model::Runtime& rt) {
  std::vector<std::string> ids;
  for (const model::Pending* p : model::newest_first(*rt.transfers.lock())) ids.push_back(p->transfer.transferId);
  return ids;
}

// A store of an earlier build opens with its rows in the order of their
// first writes, older than every entry made since; a row that such a build
// adds later (the user went back to it for a while) lists as the newest.
TEST(StorageOpen, AStoreOfAnEarlierBuildKeepsItsOrder) {
  Folders f;
  fs::create_directories(f.data);
  run_sql(f, "CREATE TABLE transfers(id TEXT PRIMARY KEY,json TEXT NOT NULL);" + earlier_build_write("old1") +
                 earlier_build_write("old2") + earlier_build_write("old1"));
  {
    auto rt = open_ok(f);
    ASSERT_TRUE(rt);
    EXPECT_EQ(listed(*rt), (std::vector<std::string>{"old2", "old1"}));
    model::Pending made;
    made.transfer = model::read_transfer(transfer_json("new", "completed")).value();
    rt->transfers.lock()->emplace("new", std::move(made));
    rt->update_transfer("new", [](model::Pending&) {});
    rt->update_transfer("old1", [](model::Pending&) {});
    EXPECT_EQ(listed(*rt), (std::vector<std::string>{"new", "old2", "old1"}));
  }
  run_sql(f, earlier_build_write("again") + earlier_build_write("old1"));
  auto rt = open_ok(f);
  ASSERT_TRUE(rt);
  EXPECT_EQ(listed(*rt), (std::vector<std::string>{"again", "new", "old2", "old1"}));
}

// Reads one integer of the folders' database; none for a NULL.
std::optional<std::int64_t> number(model::Runtime& rt, const std::string& sql) {
  auto db = rt.db.lock();
  auto stmt = db->prepare(sql);
  EXPECT_TRUE(stmt.has_value());
  if (!stmt || !stmt->step().value_or(false)) return std::nullopt;
  auto value = stmt->integer(0);
  return value ? std::optional(*value) : std::nullopt;
}

// A store of an earlier build gains the stored instants and the column of
// the user's pairing by address: its peers row and its record carry none,
// and so count as stored long (and its device as never paired by address),
// while that build's own writes (which name their columns) go on working. A
// new row is stored from its entry, and neither a rename nor a move of its
// endpoint touches that; a device that gives its place away carries it in
// its record, and coming back under that record it takes back the time it
// had been stored, not the time it was away.
TEST(StorageOpen, AStoreOfAnEarlierBuildGainsTheStoredInstants) {
  Folders f;
  fs::create_directories(f.data);
  const std::string old_id = "0b5e3c1e-7a52-4f3c-9e4f-2f0d8f7c1a10";
  run_sql(f,
          "CREATE TABLE peers(id TEXT PRIMARY KEY,name TEXT NOT NULL,host TEXT NOT NULL,port INTEGER NOT "
          "NULL,certificate BLOB NOT NULL);"
          "INSERT INTO peers(id,name,host,port,certificate) VALUES('" + old_id + "','old','10.0.0.1',1,x'01');"
          "CREATE TABLE given_away(uuid TEXT PRIMARY KEY,fingerprint TEXT NOT NULL,host TEXT NOT NULL);"
          "INSERT OR REPLACE INTO given_away(uuid,fingerprint,host) VALUES('00000000000000000000000000000001','f',"
          "'10.0.0.1');");
  auto rt = open_ok(f);
  ASSERT_TRUE(rt);
  EXPECT_EQ(number(*rt, "SELECT count(*) FROM peers WHERE pinned IS NULL"), 1);
  EXPECT_EQ(number(*rt, "SELECT count(*) FROM given_away WHERE pinned IS NULL AND left_at IS NULL"), 1);
  // Nor does the earlier build's device carry the user's pairing by address;
  // marked, it keeps the first pairing's instant.
  EXPECT_EQ(number(*rt, "SELECT count(*) FROM peers WHERE paired_by_user IS NULL"), 1);
  EXPECT_FALSE(store::kept_by_user(*rt->db.lock(), old_id).value());
  ASSERT_TRUE(store::mark_paired_by_user(*rt->db.lock(), old_id, 7).has_value());
  ASSERT_TRUE(store::mark_paired_by_user(*rt->db.lock(), old_id, 9).has_value());
  EXPECT_EQ(number(*rt, "SELECT paired_by_user FROM peers WHERE id='" + old_id + "'"), 7);
  EXPECT_TRUE(store::kept_by_user(*rt->db.lock(), old_id).value());

  const std::string id = "5d1f6a3b-8c2e-4b7a-9f10-3e4d5c6b7a89";
  const store::RecordBound at_entry{.most_records = 10, .settled_age = 86400, .now = 1'000'000};
  {
    auto db = rt->db.lock();
    ASSERT_TRUE(store::enter_peer(*db, std::nullopt, id, "n", "10.0.0.2", 1, {2}, at_entry).value());
    ASSERT_TRUE(store::upsert_peer(*db, id, "renamed", "10.0.0.3", 2, {2}).has_value());
    ASSERT_EQ(store::move_peer(*db, id, "10.0.0.4", 3, "moved").value(), 1);
  }
  EXPECT_EQ(number(*rt, "SELECT pinned FROM peers WHERE id='" + id + "'"), 1'000'000);
  {
    // Stored 500 s, then it gives its place away and is away for a day.
    auto db = rt->db.lock();
    store::RecordBound later = at_entry;
    later.now += 500;
    ASSERT_TRUE(store::enter_peer(*db, id, "5d1f6a3b-0000-4000-8000-000000000000", "m", "10.0.0.5", 1, {3}, later)
                    .value());
  }
  EXPECT_EQ(number(*rt, "SELECT pinned FROM given_away WHERE uuid='5d1f6a3b8c2e4b7a9f103e4d5c6b7a89'"), 1'000'000);
  EXPECT_EQ(number(*rt, "SELECT left_at FROM given_away WHERE uuid='5d1f6a3b8c2e4b7a9f103e4d5c6b7a89'"), 1'000'500);
  {
    auto db = rt->db.lock();
    store::RecordBound back = at_entry;
    back.now += 500 + 86400;
    ASSERT_TRUE(store::enter_peer(*db, std::nullopt, id, "n", "10.0.0.2", 1, {2}, back).value());
  }
  EXPECT_EQ(number(*rt, "SELECT pinned FROM peers WHERE id='" + id + "'"), 1'000'000 + 86400);
  EXPECT_EQ(number(*rt, "SELECT count(*) FROM given_away WHERE uuid='5d1f6a3b8c2e4b7a9f103e4d5c6b7a89'"), 0);

  // The earlier build's own writes, on the store as this build left it.
  {
    auto db = rt->db.lock();
    ASSERT_TRUE(db->exec("INSERT INTO peers(id,name,host,port,certificate) VALUES('x','n','h',1,x'02') ON "
                         "CONFLICT(id) DO UPDATE SET name=excluded.name,host=excluded.host,port=excluded.port;"
                         "INSERT OR REPLACE INTO given_away(uuid,fingerprint,host) VALUES('00000000000000000000000000000002',"
                         "'f','h');"
                         "DELETE FROM given_away WHERE rowid=(SELECT rowid FROM given_away WHERE host=(SELECT host FROM "
                         "given_away GROUP BY host ORDER BY count(*) DESC,max(rowid) DESC LIMIT 1) ORDER BY rowid LIMIT 1)")
                    .has_value());
  }
  rt.reset();
  rt = open_ok(f);
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->peers.lock()->size(), 4u);
}

// What keeps a place, as the store reads it: only what the user wrote or
// sent or accepted, or the user's pairing by address. A transfer record that
// names no peer (one an earlier build wrote without it) keeps nobody, and
// must not make every device's absence from the records unknown, which
// would keep every place of a full table.
TEST(StorageOpen, OnlyTheUsersOwnActsKeepAPlace) {
  Folders f;
  auto rt = open_ok(f);
  ASSERT_TRUE(rt);
  {
    auto db = rt->db.lock();
    ASSERT_TRUE(db->exec("INSERT INTO peers(id,name,host,port,certificate,pinned) VALUES"
                         "('wrote-to','n','h',1,x'01',1),('wrote-only','n','h',1,x'02',2),"
                         "('sent-files','n','h',1,x'03',3),('added','n','h',1,x'04',4),('nothing','n','h',1,x'05',5);"
                         "INSERT INTO messages(id,peer,outgoing,text,time,status) VALUES"
                         "('m1','wrote-to',1,'hi',1,'delivered'),('m2','wrote-only',0,'hi',1,'delivered');"
                         "INSERT INTO transfers(id,json) VALUES('t1','{\"peerId\":\"sent-files\"}'),('t2','{}');"
                         "UPDATE peers SET paired_by_user=9 WHERE id='added'")
                    .has_value())
        << db->error();
  }
  auto db = rt->db.lock();
  const std::vector<std::pair<std::string, bool>> cases{
      {"wrote-to", true}, {"wrote-only", false}, {"sent-files", true}, {"added", true}, {"nothing", false}};
  for (const auto& [id, kept] : cases) EXPECT_EQ(store::kept_by_user(*db, id).value(), kept) << id;
  const auto rows = store::unkept_peers(*db, 100);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  std::vector<std::string> unkept;
  for (const auto& peer : *rows) unkept.push_back(peer.id);
  // Stored the shortest time first.
  EXPECT_EQ(unkept, (std::vector<std::string>{"nothing", "wrote-only"}));
}

struct DamagedCase {
  const char* name;
  const char* sql;          // applied to the database after a first start
  const char* config_file;  // written into the config folder
  const char* contents;
  const char* error;        // expected substring of the start-up error
};

class StorageOpenDamaged : public testing::TestWithParam<DamagedCase> {};

TEST_P(StorageOpenDamaged, StartUpEndsWithTheReadersError) {
  const DamagedCase& c = GetParam();
  Folders f;
  { ASSERT_TRUE(open_ok(f)); }
  if (*c.sql) run_sql(f, c.sql);
  if (*c.config_file) test::write_file(fs::path(f.config) / c.config_file, c.contents);
  auto rt = storage::open(f.config, f.data);
  ASSERT_FALSE(rt.has_value());
  EXPECT_NE(rt.error().find(c.error), std::string::npos) << rt.error();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StorageOpenDamaged,
    testing::Values(
        DamagedCase{"transfer_json", "INSERT INTO transfers(id,json) VALUES('t','{\"transferId\":');", "", "", "EOF"},
        DamagedCase{"transfer_missing_saved",
                    "INSERT INTO transfers(id,json) VALUES('t','{\"transferId\":\"t\",\"peerId\":\"p\",\"outgoing\":true,"
                    "\"files\":[],\"status\":\"failed\",\"bytes\":\"0\",\"total\":\"0\"}');",
                    "", "", "missing field `saved`"},
        DamagedCase{"transfer_not_text", "INSERT INTO transfers(id,json) VALUES('t',x'7b7d');", "", "", "text"},
        DamagedCase{"peer_port", "INSERT INTO peers(id,name,host,port,certificate) VALUES('p','n','h',70000,x'00');", "", "", "70000"},
        DamagedCase{"peer_name_not_text", "INSERT INTO peers(id,name,host,port,certificate) VALUES('p',x'41','h',1,x'00');", "", "", "text"},
        DamagedCase{"identity", "", "identity.json", "{\"device_id\":\"x\"}", "missing field `certificate`"},
        DamagedCase{"settings", "", "settings.json", "{\"displayName\":\"x\"}", "missing field `port`"},
        DamagedCase{"settings_trailing", "", "settings.json", "{\"displayName\":\"x\",\"port\":1} x", "trailing"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StorageOpen, SecondCopyIsRefusedWhileTheFirstHoldsTheLock) {
  Folders f;
  { ASSERT_TRUE(open_ok(f)); }
  const std::string identity_before = test::read_file(f.config + "/identity.json");

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto rt = storage::open(f.config, f.data);
    const char status = rt ? 'y' : 'n';
    (void)!write(ready[1], &status, 1);
    pause();
    _exit(0);
  }
  char status = 0;
  ASSERT_EQ(read(ready[0], &status, 1), 1);
  ASSERT_EQ(status, 'y');

  auto second = storage::open(f.config, f.data);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "すでにアプリが起動しています");
  EXPECT_EQ(test::read_file(f.config + "/identity.json"), identity_before);

  // With the first copy gone the lock is free again.
  EXPECT_TRUE(storage::open(f.config, f.data).has_value());
}

TEST(StorageOpen, LockFileIsNotInheritedByChildren) {
  Folders f;
  auto rt = open_ok(f);
  ASSERT_TRUE(rt);
  const int flags = fcntl(rt->lock.get(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

// ---- message store ----------------------------------------------------------------

class MessageStore : public testing::Test {
 protected:
  void SetUp() override {
    rt_ = open_ok(folders_);
    ASSERT_TRUE(rt_);
  }
  std::vector<std::int64_t> seqs(std::optional<std::int64_t> before) {
    auto page = storage::messages(*rt_, "p", before);
    EXPECT_TRUE(page.has_value());
    std::vector<std::int64_t> out;
    for (const auto& m : *page) out.push_back(m.seq);
    return out;
  }
  Folders folders_;
  std::unique_ptr<model::Runtime> rt_;
};

TEST_F(MessageStore, SavesEachMessageExactlyOnce) {
  model::Message incoming{"m", "p", false, "hello", 5, "delivered", 0};
  EXPECT_EQ(storage::save_message(*rt_, incoming).value(), true);
  {
    auto db = rt_->db.lock();
    ASSERT_TRUE(db->exec("UPDATE messages SET unread=0").has_value());
  }
  // The same message again: not stored twice, the stored row untouched (still read).
  incoming.timestamp = 9;
  EXPECT_EQ(storage::save_message(*rt_, incoming).value(), false);
  auto page = storage::messages(*rt_, "p", std::nullopt).value();
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].timestamp, 5u);
  {
    auto db = rt_->db.lock();
    auto stmt = db->prepare("SELECT unread FROM messages");
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(stmt->integer(0).value(), 0);
  }

  // Another text under the same id is a conflict and stores nothing.
  incoming.text = "changed";
  auto conflict = storage::save_message(*rt_, incoming);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error(), "message_conflict");

  // The same id in the other direction, or from another peer, is a new row.
  EXPECT_EQ(storage::save_message(*rt_, outgoing("m", "p", "x")).value(), true);
  EXPECT_EQ(storage::save_message(*rt_, model::Message{"m", "q", false, "hello", 1, "delivered", 0}).value(), true);
  EXPECT_EQ(storage::messages(*rt_, "p", std::nullopt)->size(), 2u);
}

TEST_F(MessageStore, TextIsStoredExactlyAsGiven) {
  const std::string text = "  spaced\ttext \xE3\x80\x80";
  ASSERT_TRUE(storage::save_message(*rt_, outgoing("m", "p", text)).has_value());
  EXPECT_EQ(storage::messages(*rt_, "p", std::nullopt)->at(0).text, text);
}

TEST_F(MessageStore, PagesRunOldestFirstAndSurviveDeletedRows) {
  for (int i = 1; i <= 120; ++i) {
    ASSERT_TRUE(storage::save_message(*rt_, outgoing("m" + std::to_string(i), "p", "t")).has_value());
    // Another conversation interleaved, so seq values of "p" are not contiguous in the table.
    if (i % 10 == 0) {
      ASSERT_TRUE(storage::save_message(*rt_, outgoing("o" + std::to_string(i), "q", "t")).has_value());
    }
  }
  const auto all = [&] {
    std::vector<std::int64_t> out;
    for (std::optional<std::int64_t> before;;) {
      auto page = seqs(before);
      if (page.empty()) break;
      EXPECT_TRUE(std::is_sorted(page.begin(), page.end()));
      out.insert(out.begin(), page.begin(), page.end());
      before = page.front();
    }
    return out;
  };
  auto first = seqs(std::nullopt);
  ASSERT_EQ(first.size(), 50u);
  const auto everything = all();
  ASSERT_EQ(everything.size(), 120u);
  EXPECT_EQ(first.back(), everything.back());
  EXPECT_TRUE(seqs(everything.front()).empty());
  EXPECT_TRUE(seqs(0).empty());
  EXPECT_TRUE(seqs(-5).empty());

  // Delete a band of rows in the middle: paging still yields every remaining row once.
  {
    auto db = rt_->db.lock();
    ASSERT_TRUE(db->exec("DELETE FROM messages WHERE peer='p' AND seq % 3 = 0").has_value());
  }
  const auto remaining = all();
  EXPECT_EQ(remaining.size(), 120u - static_cast<std::size_t>(std::count_if(
                                        everything.begin(), everything.end(), [](auto s) { return s % 3 == 0; })));
  EXPECT_EQ(std::adjacent_find(remaining.begin(), remaining.end()), remaining.end());
  // Forward from before the first message, the pages give the same rows in the same order.
  std::vector<std::int64_t> forward;
  for (std::int64_t after = 0;;) {
    auto page = storage::messages(*rt_, "p", std::nullopt, after).value();
    if (page.empty()) break;
    ASSERT_GT(page.front().seq, after) << "a page that does not start after the message given";
    for (const auto& m : page) forward.push_back(m.seq);
    after = page.back().seq;
  }
  EXPECT_EQ(forward, remaining);

  // A history deleted whole still never reuses a seq.
  {
    auto db = rt_->db.lock();
    ASSERT_TRUE(db->exec("DELETE FROM messages WHERE peer='p'").has_value());
  }
  ASSERT_TRUE(storage::save_message(*rt_, outgoing("new", "p", "t")).has_value());
  EXPECT_GT(seqs(std::nullopt).at(0), everything.back());
}

TEST_F(MessageStore, StatusChangesOnlyOutgoingRowsAndAlwaysEmits) {
  auto sink = test::attach_sink(*rt_);
  ASSERT_TRUE(storage::save_message(*rt_, outgoing("out", "p", "a")));
  ASSERT_TRUE(storage::save_message(*rt_, model::Message{"in", "p", false, "b", 1, "delivered", 0}));
  storage::status(*rt_, "p", "out", "delivered");
  storage::status(*rt_, "p", "in", "unconfirmed");
  storage::status(*rt_, "p", "unknown", "unconfirmed");
  auto page = storage::messages(*rt_, "p", std::nullopt).value();
  EXPECT_EQ(page[0].status, "delivered");
  EXPECT_EQ(page[1].status, "delivered");
  EXPECT_EQ(sink->count.load(), 3);
}

}  // namespace
