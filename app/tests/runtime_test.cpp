// ctest-labels: threaded
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "fake_sink.hpp"
#include "base/model.hpp"
#include "storage/storage.hpp"
#include "temp_dir.hpp"

namespace {

class RuntimeTest : public testing::Test {
 protected:
  void SetUp() override {
    auto rt = storage::open((dir_ / "config").string(), (dir_ / "data").string());
    ASSERT_TRUE(rt.has_value()) << rt.error();
    rt_ = std::move(*rt);
  }

  void add_transfer(const std::string& id) {
    model::Pending entry;
    entry.transfer.transferId = id;
    entry.transfer.status = "transferring";
    rt_->transfers.lock()->emplace(id, std::move(entry));
  }

  std::optional<model::Transfer> stored(const std::string& id) {
    auto db = rt_->db.lock();
    auto stmt = db->prepare("SELECT json FROM transfers WHERE id=?1");
    stmt->bind(1, id);
    if (!stmt->step().value()) return std::nullopt;
    return model::read_transfer(stmt->text(0).value()).value();
  }

  test::TempDir dir_;
  std::unique_ptr<model::Runtime> rt_;
};

TEST_F(RuntimeTest, ChangedWithoutSinkDoesNothingAndWithSinkEmitsOnce) {
  rt_->changed();
  auto sink = test::attach_sink(*rt_);
  rt_->changed();
  EXPECT_EQ(sink->count.load(), 1);
}

TEST_F(RuntimeTest, PeerAndTrustName) {
  EXPECT_EQ(rt_->peer("nobody").error(), "端末が見つかりません");
  // Known only in memory (a discovered device): no pinned certificate.
  model::Peer discovered;
  discovered.deviceId = "d";
  rt_->peers.lock()->emplace("d", discovered);
  EXPECT_TRUE(rt_->peer("d").has_value());
  EXPECT_EQ(rt_->trust("d").error(), "端末との接続準備が完了していません");
  {
    auto db = rt_->db.lock();
    ASSERT_TRUE(db->exec("INSERT INTO peers(id,name,host,port,certificate) VALUES('d','n','h',1,x'0102')").has_value());
  }
  EXPECT_EQ(rt_->trust("d").value(), (model::Bytes{1, 2}));
}

TEST_F(RuntimeTest, UpdateTransferStoresTheChangedRecordAndEmits) {
  auto sink = test::attach_sink(*rt_);
  add_transfer("t");
  rt_->update_transfer("t", [](model::Pending& p) { p.transfer.bytes = "42"; });
  ASSERT_TRUE(stored("t").has_value());
  EXPECT_EQ(stored("t")->bytes, "42");
  EXPECT_EQ(sink->count.load(), 1);

  // An unknown id stores nothing and still emits.
  rt_->update_transfer("missing", [](model::Pending& p) { p.transfer.bytes = "1"; });
  EXPECT_FALSE(stored("missing").has_value());
  EXPECT_EQ(sink->count.load(), 2);
}

// Concurrent changes of one transfer are stored in the order they were made:
// one written after the transfers lock is released could be stored before an
// earlier one and leave a stale record (say "transferring" over "canceled")
// in the table.
TEST_F(RuntimeTest, StoredRecordFollowsTheLastChangeUnderConcurrency) {
  add_transfer("t");
  constexpr int threads = 8;
  constexpr int changes = 200;
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      for (int j = 0; j < changes; ++j) {
        rt_->update_transfer("t", [](model::Pending& p) {
          p.transfer.bytes = std::to_string(std::stoull(p.transfer.bytes) + 1);
        });
      }
    });
  }
  for (auto& t : pool) t.join();
  EXPECT_EQ(rt_->transfers.lock()->at("t").transfer.bytes, std::to_string(threads * changes));
  EXPECT_EQ(stored("t")->bytes, std::to_string(threads * changes));
}

// A transfer removed (row deleted, entry dropped under db then transfers) must
// not be written back by a change that was already on its way.
TEST_F(RuntimeTest, RemovedTransferIsNeverWrittenBack) {
  add_transfer("t");
  rt_->update_transfer("t", [](model::Pending& p) { p.transfer.status = "completed"; });
  {
    auto db = rt_->db.lock();
    auto del = db->prepare("DELETE FROM transfers WHERE id=?1");
    del->bind(1, std::string_view("t"));
    ASSERT_TRUE(del->run().has_value());
    rt_->transfers.lock()->erase("t");
  }
  rt_->update_transfer("t", [](model::Pending& p) { p.transfer.status = "transferring"; });
  EXPECT_FALSE(stored("t").has_value());
}

// A change that must not be shown unless it is kept: applied to the entry
// only once its record is stored; a refused write leaves the entry as it was.
TEST_F(RuntimeTest, AChangeOnceStoredIsShownOnlyAfterTheStoreTookIt) {
  auto sink = test::attach_sink(*rt_);
  add_transfer("t");
  const auto complete = [](model::Pending& p) {
    if (p.transfer.status != "transferring") return false;
    p.transfer.status = "completed";
    return true;
  };
  ASSERT_TRUE(rt_->db.lock()->exec("PRAGMA query_only=1").has_value());
  EXPECT_EQ(rt_->update_transfer_once_stored("t", complete).error(), "attempt to write a readonly database");
  EXPECT_EQ(rt_->transfers.lock()->at("t").transfer.status, "transferring");
  ASSERT_TRUE(rt_->db.lock()->exec("PRAGMA query_only=0").has_value());
  EXPECT_FALSE(stored("t").has_value());

  EXPECT_EQ(rt_->update_transfer_once_stored("t", complete), true);
  EXPECT_EQ(rt_->transfers.lock()->at("t").transfer.status, "completed");
  EXPECT_EQ(stored("t")->status, "completed");
  // Nothing left to change: nothing stored, nothing applied.
  EXPECT_EQ(rt_->update_transfer_once_stored("t", complete), false);
  EXPECT_EQ(rt_->update_transfer_once_stored("missing", complete), false);
  EXPECT_FALSE(stored("missing").has_value());
  EXPECT_EQ(sink->count.load(), 4);
}

TEST(LockOrder, TakingAnEarlierMutexWhileHoldingALaterOneAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  util::Guarded<int> db(model::rank_db, "db");
  util::Guarded<int> transfers(model::rank_transfers, "transfers");
  {
    auto a = db.lock();
    auto b = transfers.lock();  // db before transfers: allowed
  }
  EXPECT_DEATH(
      {
        auto b = transfers.lock();
        auto a = db.lock();
      },
      "lock order violated: taking db");
}

TEST(Helpers, IdIsALowerCaseVersion4Uuid) {
  // 8-4-4-4-12 lower-case hex digits, version 4, RFC 4122 variant.
  const auto is_uuid_v4 = [](const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen != (s[i] == '-')) return false;
      if (!hyphen && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
    }
    return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = model::id();
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Helpers, NowIsUnixSeconds) {
  const auto t = model::now();
  EXPECT_GT(t, 1'700'000'000u);
  EXPECT_EQ(model::err(ENOENT), "No such file or directory");
}

}  // namespace
