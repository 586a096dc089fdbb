// ctest-labels: threaded
// The link speed check: its rules on one record, full checks between two
// copies in one process, and the stream against a scripted peer written on
// Python's own ssl module.
#include "features/speed/speed_detail.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include "asleep.hpp"
#include "byte_stream.hpp"
#include "failing_stream.hpp"
#include "identities.hpp"
#include "child_process.hpp"
#include "dialled_deadline.hpp"
#include "lib/lib.hpp"
#include "network/network_detail.hpp"
#include "pem_files.hpp"
#include "scripted_server.hpp"
#include "base/settings.hpp"
#include "two_copies.hpp"
#include "util/openssl.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace {

using namespace std::chrono_literals;
using check_record::Session;
using check_record::View;
using test::Copy;
using test::eventually;
using test::free_port;

// Both ids are well-formed UUIDs. check_id has to be, because ControlRefusals sends it in a real
// offer, and an offer whose id does not parse is refused before a record is made.
constexpr const char* check_id = "0b5f3c1e-8d2a-4c7b-9e61-2f4a8d3c7b10";
constexpr const char* peer_id = "6f1c8a64-0b55-4c5e-9b3a-4f1d2f0c9e11";

// Names that start with a dot are skipped, and a folder that cannot be opened counts as 0. For
// /proc/self/fd the count includes the descriptor opendir itself holds. A count taken before and
// one taken after both carry that extra one, so they still compare.
std::size_t entries_of(const char* folder) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(folder)) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// The threads of this process but the peer checks' reused ones, which stay
// once made.
std::size_t threads_but_peer_checks() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // A thread can end between readdir and this open. The name then stays empty and the thread
      // is still counted, so one reading may come out too high; the caller polls until the count
      // settles.
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name != network::check_thread_name) ++n;
    }
    ::closedir(d);
  }
  return n;
}

// ---- block target, metrics, texts -----------------------------------------------------------

TEST(BlockTarget, QuarterSecondAtTheReportedRateWithinBounds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The expected value is mbps × 1,000,000 / 8 / 4 bytes, held between 16384 and 1048576. So 1
  // gives 31250 and 8 gives 250000, while 0.4 would give 12500 and is raised to 16384, and 40
  // would give 1250000 and is cut to 1048576. The rows 0.52432 and 33.5544 land one byte inside
  // each bound. NaN, negatives and minus infinity take the lower bound.
  const std::vector<std::pair<double, std::uint64_t>> cases = {
      {1, 31250},         {0.4, 16384},     {0.52432, 16385}, {33.5544, 1048575}, {40, 1048576},
      {0, 16384},         {-0.0, 16384},    {-1, 16384},      {-inf, 16384},      {nan, 16384},
      {1e300, 1048576},   {inf, 1048576},   {8, 250000},
  };
  for (const auto& [mbps, bytes] : cases) EXPECT_EQ(speed::block_target(mbps), bytes) << mbps;
}

// The byte count travels as text and must fit an unsigned 64-bit number: 18446744073709551615
// passes and one more fails. An optional single plus is allowed, but no minus, space or fraction.
// The three floats must be finite and not negative, although -0.0 passes.
TEST(Metric, StoredReportRules) {
  const auto with = [](std::string bytes, double seconds, double current, double average) {
    return check_record::Metric{std::move(bytes), seconds, current, average, false};
  };
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    check_record::Metric m;
    bool ok;
  };
  const std::vector<Case> cases = {
      {with("12", 1, 1, 1), true},
      {with("+12", 1, 1, 1), true},
      {with("0", -0.0, 0, 0), true},
      {with("18446744073709551615", 1, 1, 1), true},
      {with("0007", 1, 1, 1), true},
      // At most 20 digits behind the sign, leading zeros counted.
      {with("00000000000000000007", 1, 1, 1), true},
      {with("+00018446744073709551615", 1, 1, 1), false},
      {with("+00000000000000000007", 1, 1, 1), true},
      {with("000000000000000000007", 1, 1, 1), false},
      {with("+000000000000000000007", 1, 1, 1), false},
      {with("+" + std::string(1 << 20, '0'), 1, 1, 1), false},
      {with("18446744073709551616", 1, 1, 1), false},
      {with("-1", 1, 1, 1), false},
      {with("", 1, 1, 1), false},
      {with("+", 1, 1, 1), false},
      {with("++1", 1, 1, 1), false},
      {with("1.5", 1, 1, 1), false},
      {with(" 1", 1, 1, 1), false},
      {with("1", 1, -0.001, 1), false},
      {with("1", 1, 1, inf), false},
      {with("1", std::nan(""), 1, 1), false},
  };
  for (const Case& c : cases) {
    const auto r = speed::validate(c.m);
    // The metric's text form labels a failing row, since the rows have no names of their own.
    EXPECT_EQ(r.has_value(), c.ok) << speed::to_text(c.m);
    if (!r) {
      EXPECT_EQ(r.error(), speed::bad_metric_error);
    }
  }
}

// Writing puts a decimal point on whole floats, so 40 becomes 40.0, while the byte count stays a
// string. Reading is looser about order, extra keys and integers, but not about types or missing
// fields.
TEST(Metric, JsonFormsBothWays) {
  const check_record::Metric m{"1250000", 0.25, 40, 40, true};
  EXPECT_EQ(speed::to_text(m), R"({"bytes":"1250000","seconds":0.25,"currentMbps":40.0,"averageMbps":40.0,"complete":true})");
  const auto read = [](std::string_view text) { return util::json::read_text(text, speed::read_metric); };
  EXPECT_EQ(read(speed::to_text(m)).value(), m);
  // Any key order, unknown keys ignored, integers for floats, and the array form.
  EXPECT_EQ(read(R"({"complete":true,"x":[1],"averageMbps":40,"currentMbps":40,"seconds":0.25,"bytes":"1250000"})").value(), m);
  EXPECT_EQ(read(R"(["1250000",0.25,40,40,true])").value(), m);
  // The three refusals are a missing "complete", a byte count given as a number, and a float given
  // as a string.
  EXPECT_FALSE(read(R"({"bytes":"1","seconds":1,"currentMbps":1,"averageMbps":1})").has_value());
  EXPECT_FALSE(read(R"({"bytes":1,"seconds":1,"currentMbps":1,"averageMbps":1,"complete":false})").has_value());
  EXPECT_FALSE(read(R"({"bytes":"1","seconds":"1","currentMbps":1,"averageMbps":1,"complete":false})").has_value());
}

// The stored text of a metric must come out unchanged: "+12" keeps its plus and -0.0 its sign.
// Optional fields without a value are written as null and not left out, so the reader finds the
// same keys in each state.
TEST(View, CompactTextInFieldOrder) {
  View v;
  v.checkId = check_id;
  v.peerId = peer_id;
  v.outgoing = true;
  v.status = "running";
  v.phase = "upload";
  v.upload = check_record::Metric{"+12", -0.0, 1.5, 2, false};
  v.localAddress = "127.0.0.1:40000";
  v.remoteAddress = "127.0.0.1:24250";
  v.timestamp = 1700000000;
  EXPECT_EQ(speed::to_text(v),
            std::string(R"({"checkId":")") + check_id + R"(","peerId":")" + peer_id +
                R"(","outgoing":true,"status":"running","phase":"upload",)"
                R"("upload":{"bytes":"+12","seconds":-0.0,"currentMbps":1.5,"averageMbps":2.0,"complete":false},)"
                R"("download":null,"latencyMs":null,"localAddress":"127.0.0.1:40000",)"
                R"("remoteAddress":"127.0.0.1:24250","timestamp":1700000000,"error":null})");
}

// The phase is matched by its exact spelling. "Upload" with a capital and the empty phase both
// fall back to the general label and do not fail.
TEST(FailureText, PhaseLabels) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"waiting", "承認状態の確認"},
      {"connecting", "測定接続の準備"},
      {"latency", "応答時間の測定"},
      {"uploadWarmup", "依頼元から相手への準備通信"},
      {"upload", "依頼元から相手への速度測定"},
      {"downloadWarmup", "相手から依頼元への準備通信"},
      {"download", "相手から依頼元への速度測定"},
      {"Upload", "速度チェック"},
      {"", "速度チェック"},
  };
  for (const auto& [phase, label] : cases) {
    EXPECT_EQ(speed::failure_text(phase, "E"), label + "で通信に失敗しました: E") << phase;
  }
}

// ---- the record's rules ---------------------------------------------------------------------

// One copy with no service: nothing but the record and the rules.
struct Device : testing::Test {
  // The service is not started on this copy, so no other thread changes the record between an
  // action and the look at its result.
  Copy copy{free_port()};
  model::Runtime& rt = *copy.rt;

  // Puts a record straight into the runtime, past the checks of reserve, so that a test can begin
  // in whichever state it needs. The old record is replaced, so a reference from an earlier seed
  // must not be used after the next one.
  Session& seed(std::string_view status, bool outgoing, model::Clock::time_point deadline) {
    auto s = std::make_shared<Session>();
    s->checkId = check_id;
    s->peerId = peer_id;
    s->outgoing = outgoing;
    s->status = status;
    // This phase decides the label in the failure texts: the "fail a run" row expects the wording
    // for uploadWarmup.
    s->phase = "uploadWarmup";
    s->timestamp = 1234;
    s->deadline = deadline;
    // A failed record needs an error here so that the row "peer cancels a failure" can show that
    // the cancel clears it.
    if (status == "failed") s->error = "old failure";
    // The reference is taken before the pointer is moved into the runtime, because s is empty
    // afterwards.
    Session& out = *s;
    *rt.speed.lock() = std::move(s);
    return out;
  }

  // The record as it stands, without the expiry test that every operation runs.
  Session& peek() { return **rt.speed.lock(); }
};

// One value for each operation that can meet a record. The variants with "other" use an id that
// matches neither the seeded check nor the seeded peer.
enum class Act {
  accept,
  reject,
  cancel,
  misspelled,
  other_id,
  status,
  status_by_other,
  peer_cancel,
  peer_cancel_by_other,
  snapshot,
  alive,
  fail,
  stop,
  forget,
  forget_other,
  gate,
};

// A row seeds a record in state "from", performs the act and then expects state "to". The reply
// and the stored error are checked apart, because an action may be refused and still change the
// record, as when a late accept turns an offer into an expired check.
struct Rule {
  const char* name;
  std::string_view from;
  bool outgoing;
  bool past_deadline;
  Act act;
  std::string_view to;
  std::string reply;  // the error text, the peer's reply word, or empty
  // The whole error field as it must stand afterwards; nullopt demands that there is none.
  std::optional<std::string> error;
};

std::string reply_text(const model::Status& s) { return s ? std::string() : s.error(); }

// Turns the different result types into one string so that the table can compare them: an error's
// text, the status word a peer would get back, or empty for success and for calls that return
// nothing.
std::string perform(model::Runtime& rt, Act act) {
  // Builds the message as the peer would send it. The sender's id is passed beside the body, so
  // the "by_other" acts send the right check id under the wrong sender and must be told
  // unknown_check.
  const auto control = [&](const char* type, const char* from) {
    const util::json::Document body =
        util::json::parse(std::string(R"({"checkId":")") + check_id + R"(","type":")" + type + R"("})").value();
    auto r = speed::control(rt, from, body);
    return r ? r->at("status").get<std::string>() : r.error();
  };
  switch (act) {
    case Act::accept: return reply_text(speed::decide(rt, check_id, "accepted"));
    case Act::reject: return reply_text(speed::decide(rt, check_id, "rejected"));
    case Act::cancel: return reply_text(speed::decide(rt, check_id, "canceled"));
    // The capital letter is the point: decisions are matched exactly, so this is refused as an
    // invalid operation and the offer stays open.
    case Act::misspelled: return reply_text(speed::decide(rt, check_id, "Accepted"));
    case Act::other_id: return reply_text(speed::decide(rt, "7a0e7c8e-2b3b-4f4e-8d44-8a0f9b1c2d3e", "canceled"));
    case Act::status: return control("speed_status", peer_id);
    case Act::status_by_other: return control("speed_status", "7a0e7c8e-2b3b-4f4e-8d44-8a0f9b1c2d3e");
    case Act::peer_cancel: return control("speed_cancel", peer_id);
    case Act::peer_cancel_by_other: return control("speed_cancel", "7a0e7c8e-2b3b-4f4e-8d44-8a0f9b1c2d3e");
    case Act::snapshot: return speed::snapshot(rt) ? "" : "none";
    case Act::alive: return reply_text(speed::alive(rt, check_id));
    case Act::fail: speed::fail(rt, check_id, "E"); return "";
    case Act::stop: speed::stop(rt); return "";
    case Act::forget: speed::forget_peer(rt, peer_id); return "";
    case Act::forget_other: speed::forget_peer(rt, "7a0e7c8e-2b3b-4f4e-8d44-8a0f9b1c2d3e"); return "";
    case Act::gate: {
      auto gate = check_record::file_gate(rt);
      return gate ? "" : gate.error();
    }
  }
  // Reached only for a value outside the enumeration. It matches no expected reply, so such a row
  // would fail.
  return "?";
}

TEST_F(Device, RulesOfStateActionAndTime) {
  const std::string ended(speed::ended_error);
  const std::string expired(check_record::expired_error);
  const std::string not_decidable(speed::not_decidable_error);
  // A passed deadline is applied before the action: a late accept leaves the check expired and
  // replies that it has ended. Stopping the service and forgetting the peer go the other way and
  // end even a late check as canceled, with their own texts. A peer's cancel also turns "failed"
  // into "canceled" and drops the error, but leaves "completed" alone.
  const std::vector<Rule> rules = {
      {"accept an offer", "offered", false, false, Act::accept, "accepted", "", std::nullopt},
      {"reject an offer", "offered", false, false, Act::reject, "rejected", "", std::nullopt},
      {"accept own offer", "offered", true, false, Act::accept, "offered", not_decidable, std::nullopt},
      {"accept twice", "accepted", false, false, Act::accept, "accepted", not_decidable, std::nullopt},
      {"reject a run", "running", false, false, Act::reject, "running", not_decidable, std::nullopt},
      {"misspelled decision", "offered", false, false, Act::misspelled, "offered", "不正な操作です", std::nullopt},
      {"decide another check", "offered", false, false, Act::other_id, "offered", "測定が見つかりません", std::nullopt},
      {"accept a completed check", "completed", false, false, Act::accept, "completed", ended, std::nullopt},
      {"accept after the deadline", "offered", false, true, Act::accept, "expired", ended, expired},
      {"cancel after the deadline", "offered", false, true, Act::cancel, "expired", ended, expired},
      {"cancel a run", "running", true, false, Act::cancel, "canceled", "", std::nullopt},
      {"cancel a final check", "rejected", false, false, Act::cancel, "rejected", ended, std::nullopt},
      {"peer polls", "offered", false, false, Act::status, "offered", "offered", std::nullopt},
      {"peer polls late", "offered", false, true, Act::status, "expired", "expired", expired},
      {"another peer polls", "offered", false, false, Act::status_by_other, "offered", "unknown_check", std::nullopt},
      {"peer cancels a failure", "failed", true, false, Act::peer_cancel, "canceled", "canceled", std::nullopt},
      {"peer cancels a completion", "completed", true, false, Act::peer_cancel, "completed", "completed",
       std::nullopt},
      {"peer cancels a run", "running", false, false, Act::peer_cancel, "canceled", "canceled", std::nullopt},
      {"peer cancels late", "running", true, true, Act::peer_cancel, "expired", "expired", expired},
      {"another peer cancels", "running", false, false, Act::peer_cancel_by_other, "running", "unknown_check",
       std::nullopt},
      {"snapshot late", "running", true, true, Act::snapshot, "expired", "", expired},
      {"snapshot in time", "running", true, false, Act::snapshot, "running", "", std::nullopt},
      {"alive", "running", true, false, Act::alive, "running", "", std::nullopt},
      {"alive when ended", "completed", true, false, Act::alive, "completed", ended, std::nullopt},
      {"alive late", "accepted", true, true, Act::alive, "expired", ended, expired},
      {"fail a run", "running", true, false, Act::fail, "failed", "",
       "依頼元から相手への準備通信で通信に失敗しました: E"},
      {"fail after a cancel", "canceled", true, false, Act::fail, "canceled", "", std::nullopt},
      {"fail late", "running", true, true, Act::fail, "expired", "", expired},
      {"stop an offer past its deadline", "offered", true, true, Act::stop, "canceled", "", "通信が停止されました"},
      {"stop a final check", "completed", true, false, Act::stop, "completed", "", std::nullopt},
      {"forget the peer", "running", false, false, Act::forget, "canceled", "", "相手の登録が解除されました"},
      {"forget the peer late", "accepted", false, true, Act::forget, "canceled", "", "相手の登録が解除されました"},
      {"forget another peer", "running", false, false, Act::forget_other, "running", "", std::nullopt},
      {"file gate during a check", "accepted", false, false, Act::gate, "accepted", std::string(check_record::file_gate_error),
       std::nullopt},
      {"file gate after the deadline", "accepted", false, true, Act::gate, "expired", "", expired},
      {"file gate after a rejection", "rejected", false, false, Act::gate, "rejected", "", std::nullopt},
  };
  for (const Rule& rule : rules) {
    SCOPED_TRACE(rule.name);
    const auto now = model::Clock::now();
    // Each row gets a fresh record, so rows do not depend on their order. The deadline lies either
    // one millisecond in the past or an hour ahead, so the time the test itself takes cannot move
    // a row across it.
    seed(rule.from, rule.outgoing, rule.past_deadline ? now - 1ms : now + 1h);
    EXPECT_EQ(perform(rt, rule.act), rule.reply);
    // Read past the expiry test on purpose. A snapshot would expire a late record itself and so
    // hide an action that forgot to.
    const Session& after = peek();
    EXPECT_EQ(after.status, rule.to);
    EXPECT_EQ(after.error, rule.error);
  }
  // None of it tells the windows.
  EXPECT_EQ(copy.sink->count.load(), 0);
}

TEST_F(Device, DecisionsSetTheirDeadlines) {
  const speed::Timing t = speed::timing();
  for (const char* decision : {"accepted", "rejected"}) {
    seed("offered", false, model::Clock::now() + 1h);
    // The exact moment inside decide is unknown, so it is bracketed: the new deadline must lie
    // between this reading plus the decision time and a later reading plus the same time.
    const auto before = model::Clock::now();
    ASSERT_TRUE(speed::decide(rt, check_id, decision).has_value());
    EXPECT_GE(peek().deadline, before + t.decision);
    EXPECT_LE(peek().deadline, model::Clock::now() + t.decision);
  }
}

// Refusals come in three kinds: the own device as target, an id that is no UUID, and a check that
// is already going on. None of them may leave a record or replace the one that is there.
TEST_F(Device, ReserveRefusals) {
  const std::string uuid = model::id();
  EXPECT_EQ(speed::reserve(rt, rt.identity.device_id, uuid, model::Direction::outgoing).error(), "別の端末を選んでください");
  // The own id in another spelling is still the own device.
  std::string upper = rt.identity.device_id;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and a plain char may be negative.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(speed::reserve(rt, upper, uuid, model::Direction::outgoing).error(), "別の端末を選んでください");
  EXPECT_EQ(speed::reserve(rt, peer_id, "not-a-uuid", model::Direction::incoming).error(), util::uuid::parse_error);
  EXPECT_FALSE(speed::snapshot(rt).has_value());

  // An open check blocks a new one whichever side asked for it, and whether the new one comes from
  // this device's user or as an offer from the peer.
  for (const bool outgoing : {false, true}) {
    seed("offered", outgoing, model::Clock::now() + 1h);
    EXPECT_EQ(speed::reserve(rt, peer_id, uuid, model::Direction::outgoing).error(), check_record::file_gate_error);
    const auto offer = speed::control(
        rt, peer_id, util::json::parse(R"({"type":"speed_offer","checkId":")" + uuid + "\"}").value());
    EXPECT_EQ(offer.error(), check_record::file_gate_error);
    // The refused attempts carried another id, so finding the seeded one shows that the record was
    // left in place.
    EXPECT_EQ(peek().checkId, check_id);
  }
}

TEST_F(Device, ReserveWaitsForTransfersInProgress) {
  struct Case {
    const char* status;
    bool outgoing;
    bool refused;
  };
  // A transfer that is preparing, accepted or transferring blocks a check in both directions. One
  // that is merely offered blocks it only when outgoing: an incoming offer the user has not
  // answered does not count as in progress. Ended transfers do not block.
  const std::vector<Case> cases = {
      {"preparing", true, true},    {"preparing", false, true},   {"accepted", true, true},
      {"accepted", false, true},    {"transferring", true, true}, {"transferring", false, true},
      {"offered", true, true},      {"offered", false, false},    {"completed", true, false},
      {"failed", false, false},     {"canceled", true, false},    {"interrupted", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.outgoing ? " outgoing" : " incoming"));
    {
      // The inner block lets go of the table before reserve is called, since reserve has to look
      // at the same transfers.
      auto transfers = rt.transfers.lock();
      transfers->clear();
      model::Pending p;
      p.transfer.transferId = model::id();
      p.transfer.peerId = peer_id;
      p.transfer.outgoing = c.outgoing;
      p.transfer.status = c.status;
      transfers->emplace(p.transfer.transferId, std::move(p));
    }
    // A case that is allowed leaves an offered record behind. Without this reset the next case
    // would be refused for the open check and not for its transfer.
    rt.speed.lock()->reset();
    const auto r = speed::reserve(rt, peer_id, model::id(), model::Direction::outgoing);
    EXPECT_EQ(!r.has_value(), c.refused);
    if (!r) {
      EXPECT_EQ(r.error(), "ファイル転送が終了してから測定してください");
    }
  }
}

// A final record may be replaced, and nothing of it may show through in the new one: its socket is
// closed, and its latency, error and addresses are gone.
TEST_F(Device, ReserveStartsAFreshRecordAndClosesTheOldOnesHandle) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // The far end stays with the test and closes itself. The near end is handed to the record below,
  // which then owns it.
  util::UniqueFd far(pair[1]);
  Session& old = seed("rejected", false, model::Clock::now() - 1h);
  old.socket.reset(pair[0]);
  old.latencyMs = 3;
  const std::string id = model::id();
  const auto before = model::now();
  ASSERT_TRUE(speed::reserve(rt, peer_id, id, model::Direction::incoming).has_value());
  char c;
  // A return of 0 means end of stream, so the near end was closed. Were it still open, the call
  // would return -1 at once, because MSG_DONTWAIT keeps it from blocking.
  EXPECT_EQ(::recv(far.get(), &c, 1, MSG_DONTWAIT), 0);
  const auto view = speed::snapshot(rt).value();
  EXPECT_EQ(view.checkId, id);
  EXPECT_EQ(view.peerId, peer_id);
  EXPECT_FALSE(view.outgoing);
  EXPECT_EQ(view.status, "offered");
  EXPECT_EQ(view.phase, "waiting");
  EXPECT_FALSE(view.latencyMs || view.upload || view.download || view.error);
  EXPECT_TRUE(view.localAddress.empty() && view.remoteAddress.empty());
  EXPECT_GE(view.timestamp, before);
  // The deadline was set a little before this line is reached, so the comparison allows one second
  // for the time in between.
  EXPECT_GE(peek().deadline, model::Clock::now() + speed::timing().offer - 1s);
}

// Phases of no length: the warm-up ends at once and the first data unit
// after it is followed by the final report.
speed::Timing immediate_phases() {
  speed::Timing t;
  t.warmup = 0ms;
  t.measure = 0ms;
  t.report = 0ms;
  return t;
}

// The bulk phases over a stream whose reads and writes fail in turn, one per
// run, until a run passes: each run ends with the failure it met. Zero
// durations make every run the same exchange: the warm-up ends at once and
// the one data unit after it is followed by the final report.
TEST_F(Device, TheBulkPhasesMeetEachReadAndWriteFailureInTurn) {
  speed::set_timing_for_tests(immediate_phases());
  // Runs the values through the real frame writer and joins the bytes, so the scripted input has
  // the wire form the code reads. The fold over && stops at the first value that cannot be
  // written.
  const auto frames = [](const auto&... values) {
    test::ByteStream out;
    const bool written = (protocol::write(out, values).has_value() && ...);
    EXPECT_TRUE(written);
    std::string joined;
    for (const std::string& w : out.writes()) joined += w;
    return joined;
  };
  // Four bytes with the highest first: 3 becomes 00 00 00 03. The same form carries a unit's
  // length and the two special values that end the warm-up and the phase.
  const auto header = [](std::uint32_t value) {
    return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                       static_cast<char>(value)};
  };
  const check_record::Metric report{"3", 0.5, 1.0, 1.0, true};
  struct Case {
    const char* name;
    bool outgoing;
    std::string input;  // what the other end sends
    std::function<model::Status(util::Stream&)> run;
  };
  // The requester sends, so it hears the answer to its warm-up and then the report. The responder
  // receives, so it hears the end of the warm-up, one unit of three bytes and the end marker.
  const Case cases[] = {
      {"requester sends", true, frames(util::json::Sorted(true), speed::to_ordered(report)),
       [&](util::Stream& s) { return speed::send(rt, check_id, s, speed::End::requester); }},
      {"responder receives", false, header(speed::warmup_end) + header(3) + "abc" + header(speed::end_marker),
       [&](util::Stream& s) { return speed::receive(rt, check_id, s, speed::End::responder); }},
  };
  // A limit for the case that no run passes; the loop would otherwise not end.
  constexpr std::size_t max_runs = 32;
  for (const Case& c : cases) {
    std::size_t passed_at = max_runs;
    // n picks which stream operation fails. Since it grows by one from 0, each read and write on
    // the way to the end fails in one run, and the first run in which nothing failed ends the
    // search.
    for (std::size_t n = 0; n < max_runs && passed_at == max_runs; ++n) {
      SCOPED_TRACE(std::string(c.name) + " failing at " + std::to_string(n));
      // A run that failed may have changed the record or its phase, so each run begins with a new
      // one and a fresh copy of the input.
      seed("running", c.outgoing, model::Clock::now() + 1h);
      test::ByteStream below(c.input);
      test::FailingStream stream(below, n);
      const model::Status result = c.run(stream);
      // No injected failure was met, so the exchange had fewer operations than n would need, and
      // now it must succeed.
      if (!stream.failed()) {
        EXPECT_TRUE(result.has_value()) << result.error();
        passed_at = n;
        continue;
      }
      ASSERT_FALSE(result.has_value());
      // The stream's own error has to come back unchanged and not be replaced by a later or more
      // general one.
      EXPECT_EQ(result.error(), test::injected_error);
    }
    EXPECT_LT(passed_at, max_runs) << c.name << ": no run passed";
  }
  // The timing belongs to no single runtime, so the default is put back for the tests that follow.
  speed::set_timing_for_tests({});
}

// A report whose float is a megabyte of text ends the phase with a short
// error, and the check keeps whatever a failure quotes cut to the peer-text
// bound.
TEST_F(Device, FailuresThatQuoteThePeerAreBounded) {
  speed::set_timing_for_tests(immediate_phases());
  const std::string head = R"({"bytes":"3","seconds":")";
  const std::string tail = R"(","currentMbps":1,"averageMbps":1,"complete":true})";
  // The sizes of head and tail are taken off, so the whole report is exactly 1048576 - 64 =
  // 1048512 bytes, nearly all of them in the one field that should be a float.
  const std::string report = head + std::string((1 << 20) - 64 - head.size() - tail.size(), 'E') + tail;

  seed("running", true, model::Clock::now() + 1h);
  test::ByteStream stream(test::frame("true") + test::frame(report));
  const model::Status sent = speed::send(rt, check_id, stream, speed::End::requester);
  ASSERT_FALSE(sent.has_value());
  // The quoted value is cut to 63 characters and an ellipsis, which keeps the full message under
  // 200 bytes despite the megabyte that came in.
  EXPECT_TRUE(sent.error().starts_with("invalid type: string \"" + std::string(63, 'E') + "…\", expected f64"))
      << sent.error().substr(0, 200);
  EXPECT_LE(sent.error().size(), 200u);
  speed::fail(rt, check_id, sent.error());
  EXPECT_EQ(peek().status, "failed");
  // The record was seeded in uploadWarmup, but the error names the upload: send had moved the
  // phase on before it read the report.
  EXPECT_EQ(peek().error, speed::failure_text("upload", sent.error()));

  seed("running", true, model::Clock::now() + 1h);
  const std::string long_error(1 << 20, 'E');
  speed::fail(rt, check_id, long_error);
  EXPECT_EQ(peek().error, util::utf8::bounded_peer_text(speed::failure_text("uploadWarmup", long_error)));
  // The bound counts characters, not bytes, so the text is decoded first. The Japanese label takes
  // three bytes a character in UTF-8, and a byte count would come out larger.
  EXPECT_EQ(util::utf8::decode(peek().error.value_or(""))->size(), util::utf8::max_peer_text_chars);
  speed::set_timing_for_tests({});
}

// The order of the checks shows in the answers: a missing or non-string check id is reported
// before the type is looked at, and an unknown type before the record is searched. The valid offer
// has to come last, because it creates a record.
TEST_F(Device, ControlRefusals) {
  const auto control = [&](std::string_view body) {
    auto r = speed::control(rt, peer_id, util::json::parse(body).value());
    return r ? util::json::dump(*r) : r.error();
  };
  EXPECT_EQ(control(R"({"type":"speed_status"})"), "check_id_missing");
  EXPECT_EQ(control(R"({"type":"nothing","checkId":5})"), "check_id_missing");
  EXPECT_EQ(control(std::string(R"({"type":"speed_status","checkId":")") + check_id + "\"}"), "unknown_check");
  EXPECT_EQ(control(std::string(R"({"type":"speed_run","checkId":")") + check_id + "\"}"), "unsupported_request");
  EXPECT_EQ(control(R"({"type":"speed_offer","checkId":"x"})"), util::uuid::parse_error);
  EXPECT_EQ(control(std::string(R"({"type":"speed_offer","checkId":")") + check_id + "\",\"extra\":1}"),
            R"({"supported":true})");
  // The accepted offer became an incoming check, held under the id of the peer that sent it.
  EXPECT_EQ(peek().outgoing, false);
  EXPECT_EQ(peek().peerId, peer_id);
}

// ---- two copies -------------------------------------------------------------------------------

// Short phases: a whole check takes about a second.
speed::Timing quick_timing() {
  speed::Timing t;
  // The limits have to leave ample room for the phases: two directions of 150 ms + 300 ms make 900
  // ms, against 8 s for the run. Tests that want a limit to strike change these values.
  t.offer = 4s;
  t.decision = 3s;
  t.run = 8s;
  t.poll = 20ms;
  t.warmup = 150ms;
  t.measure = 300ms;
  t.report = 50ms;
  t.receive_limit = 3s;
  return t;
}

// Runs a task at once on the posting thread, so the work a command posts is over when lib::call
// returns and a test can read the reply without waiting.
class InlinePool final : public lib::TaskPool {
 public:
  void post(std::function<void()> task) override { task(); }
};

class TwoCopies : public testing::Test {
 protected:
  // Several tests break a stream while the other side still writes. With SIGPIPE ignored such a
  // write returns an error; by default the signal would end the whole test process.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
  void SetUp() override {
    // Set before the services start, so that no thread of theirs sees the long default phases.
    speed::set_timing_for_tests(quick_timing());
    ASSERT_TRUE(network::start(a.rt).has_value());
    ASSERT_TRUE(network::start(b.rt).has_value());
    // The ping makes each side known to the other: a dials b by its address, and the next line
    // requires that b then has a as a peer. Without that, b would have no entry for the sender of
    // an offer.
    ASSERT_TRUE(network_client::request(*a.rt, b.as_peer(), util::json::Sorted{{"type", "ping"}}).has_value());
    ASSERT_TRUE(b.rt->peer(a.id()).has_value());
  }
  void TearDown() override {
    speed::set_timing_for_tests({});
    // One test shortens the tick; putting it back here also covers a test that ended early.
    network::set_supervisor_tick_for_tests(network::default_supervisor_tick);
  }

  // A snapshot applies the deadline, so looking at a check through view, status or active can
  // itself turn it to expired. A test about who expires a record must read the record directly.
  static std::optional<View> view(Copy& c) { return speed::snapshot(*c.rt); }
  static std::string status(Copy& c) {
    auto v = view(c);
    return v ? v->status : "";
  }
  // Also false when there is no record yet. Waiting for "not active" therefore means something
  // only after the check is known to exist on that copy.
  static bool active(Copy& c) {
    const std::string s = status(c);
    return s == "offered" || s == "accepted" || s == "running";
  }
  static bool has_speed_connection(Copy& c) {
    auto connections = c.rt->connections.lock();
    // Connections of checks are registered under "speed:" followed by the check id, so the prefix
    // tells them from the other entries.
    return std::ranges::any_of(*connections, [](const auto& e) { return e.first.starts_with("speed:"); });
  }

  // Starts a check on a and lets b's user accept it; its id.
  std::string start_accepted() {
    auto id = speed::start(a.rt, b.id());
    EXPECT_TRUE(id.has_value()) << id.error();
    // A failed EXPECT does not leave the function, so this keeps the id from being read when the
    // start was refused.
    if (!id) return "";
    EXPECT_TRUE(eventually([&] {
      auto v = view(b);
      // The id is compared as well as the state, because b may still hold the record of an earlier
      // check when a test runs several.
      return v && v->checkId == *id && v->status == "offered";
    }));
    EXPECT_TRUE(speed::decide(*b.rt, *id, "accepted").has_value());
    return *id;
  }

  // Whether c's check is seen running in `phase`; one that ends first is not.
  bool reaches_phase(Copy& c, std::string_view phase) {
    bool reached = false;
    (void)eventually(
        [&] {
          auto v = view(c);
          reached = v && v->status == "running" && v->phase == phase;
          // Stops waiting as soon as the check has ended, so a missed phase fails quickly and not
          // after 30 s. The 1 ms poll matters because some tests use phases of only tens of
          // milliseconds.
          return reached || !active(c);
        },
        30s, 1ms);
    return reached;
  }

  Copy a{free_port()};
  Copy b{free_port()};
};

TEST_F(TwoCopies, FullCheckEndsCompletedWithIdenticalResultsOnBothDevices) {
  const std::string id = start_accepted();
  ASSERT_TRUE(eventually([&] { return !active(a) && !active(b); }));
  const View on_a = view(a).value();
  const View on_b = view(b).value();
  EXPECT_EQ(on_a.status, "completed") << on_a.error.value_or("");
  EXPECT_EQ(on_b.status, "completed") << on_b.error.value_or("");
  EXPECT_EQ(on_a.checkId, id);
  EXPECT_TRUE(on_a.outgoing);
  EXPECT_FALSE(on_b.outgoing);
  EXPECT_EQ(on_a.peerId, b.id());
  EXPECT_EQ(on_b.peerId, a.id());
  EXPECT_EQ(on_a.phase, "download");
  EXPECT_EQ(on_b.phase, "download");
  ASSERT_TRUE(on_a.upload && on_a.download && on_a.latencyMs);
  // Each direction is measured on one side and reported to the other, so both records must hold
  // the very same numbers and not two similar measurements.
  EXPECT_EQ(on_a.upload, on_b.upload);
  EXPECT_EQ(on_a.download, on_b.download);
  EXPECT_EQ(on_a.latencyMs, on_b.latencyMs);
  EXPECT_FALSE(on_a.error || on_b.error);
  for (const check_record::Metric* m : {&*on_a.upload, &*on_a.download}) {
    EXPECT_TRUE(m->complete);
    EXPECT_GT(std::stoull(m->bytes), 0u);
    // 0.3 s is the measuring time of quick_timing; a shorter value would mean that the phase ended
    // early.
    EXPECT_GE(m->seconds, 0.3);
    // Not an empty final interval: the last report covers a full one.
    EXPECT_GT(m->currentMbps, 0);
    EXPECT_GT(m->averageMbps, 0);
  }
  EXPECT_GE(*on_a.latencyMs, 0);
  // The two sides name the ends of one connection, so one side's local address is the other's
  // remote one. b was dialled, which is why its own end carries its listening port.
  EXPECT_EQ(on_a.localAddress, on_b.remoteAddress);
  EXPECT_EQ(on_a.remoteAddress, on_b.localAddress);
  EXPECT_EQ(on_b.localAddress, "127.0.0.1:" + std::to_string(b.as_peer().port));
  // The record ends before the run's thread lets go of the registry entry.
  EXPECT_TRUE(eventually([&] { return !has_speed_connection(a) && !has_speed_connection(b); }));
  // The finished record stays for display but must not hold on to the socket.
  EXPECT_FALSE(a.rt->speed.lock()->get()->socket.valid());
  EXPECT_FALSE(b.rt->speed.lock()->get()->socket.valid());
}

TEST_F(TwoCopies, RejectionEndsTheRequesterRejectedWithoutAnError) {
  auto id = speed::start(a.rt, b.id());
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(eventually([&] { return status(b) == "offered"; }));
  ASSERT_TRUE(speed::decide(*b.rt, *id, "rejected").has_value());
  ASSERT_TRUE(eventually([&] { return !active(a); }));
  EXPECT_EQ(status(a), "rejected");
  // A rejection is an answer and not a failure, so the requester's record ends without an error
  // text.
  EXPECT_FALSE(view(a)->error.has_value());
  EXPECT_EQ(status(b), "rejected");
  // A second check after a final one is reserved anew.
  EXPECT_TRUE(speed::start(a.rt, b.id()).has_value());
}

TEST_F(TwoCopies, AnUndecidedOfferExpiresOnBothSidesByTheSupervisorsTick) {
  auto t = quick_timing();
  t.offer = 1500ms;
  speed::set_timing_for_tests(t);
  // Ticks ten times as often: the expiry's lateness is then the machine's, not the period's.
  network::set_supervisor_tick_for_tests(network::default_supervisor_tick / 10);
  auto id = speed::start(a.rt, b.id());
  ASSERT_TRUE(id.has_value());
  const auto started = model::Clock::now();
  // Only the service's own tick reads b's record: peek without the expiry test.
  const auto peek_b = [&] {
    // Calling view here would expire the record on reading and so pass even if the supervisor did
    // nothing.
    auto held = b.rt->speed.lock();
    return *held ? (*held)->status : std::string();
  };
  ASSERT_TRUE(eventually([&] { return peek_b() == "offered"; }));
  ASSERT_TRUE(eventually([&] { return peek_b() == "expired"; }));
  // The clock starts when a has made its request, so this allows 1500 ms for the offer itself and
  // as much again for its way to b and the tick: 3 s in all.
  EXPECT_LT(model::Clock::now() - started, t.offer + 1500ms);
  EXPECT_EQ(view(b)->error, "測定の待機・実行期限が切れました");
  ASSERT_TRUE(eventually([&] { return !active(a); }));
  EXPECT_EQ(status(a), "expired");
}

TEST_F(TwoCopies, ARunPastItsDeadlineExpiresAndTheStreamBreaks) {
  auto t = quick_timing();
  t.warmup = 1s;
  t.measure = 3s;
  // The run limit of 700 ms is shorter than the warm-up of 1 s, so the deadline falls in the first
  // phase while data is flowing.
  t.run = 700ms;
  speed::set_timing_for_tests(t);
  start_accepted();
  ASSERT_TRUE(reaches_phase(b, "uploadWarmup"));
  const auto attached = model::Clock::now();
  ASSERT_TRUE(eventually([&] { return !active(a) && !active(b); }));
  // At most 700 ms + 1500 ms = 2.2 s. One direction alone would take 4 s, so a check that ignored
  // its deadline cannot pass.
  EXPECT_LT(model::Clock::now() - attached, t.run + 1500ms);
  const View on_a = view(a).value();
  const View on_b = view(b).value();
  // The first to expire shuts its stream; the other expires or fails on the break.
  EXPECT_TRUE(on_a.status == "expired" || on_b.status == "expired") << on_a.status << " " << on_b.status;
  for (const View& v : {on_a, on_b}) EXPECT_TRUE(v.status == "expired" || v.status == "failed") << v.status;
  EXPECT_TRUE(eventually([&] { return !has_speed_connection(a) && !has_speed_connection(b); }));
}

// The measurement goes on past the deadline of the connection that carries
// it: only the requests around it end within theirs.
TEST_F(TwoCopies, TheMeasurementOutlastsTheDeadlineOfItsConnection) {
  // One direction takes 300 ms + 1500 ms = 1.8 s, already more than the connection's shortened
  // deadline of 1.5 s, and both take 3.6 s. The run's own limit of 8 s is not touched, so the
  // check has to complete.
  auto t = quick_timing();
  t.warmup = 300ms;
  t.measure = 1500ms;
  speed::set_timing_for_tests(t);
  // Less than one direction's warm-up and measurement, let alone the run.
  const test::ShortDialledDeadline shortened(1500ms);
  start_accepted();
  ASSERT_TRUE(eventually([&] { return !active(a) && !active(b); }));
  for (Copy* c : {&a, &b}) {
    const View v = view(*c).value();
    EXPECT_EQ(v.status, "completed") << v.error.value_or("");
  }
}

TEST_F(TwoCopies, CancelFromEitherSideDuringEachPhase) {
  auto t = quick_timing();
  // Longer than in quick_timing, so that the phase is still the same when the cancel arrives after
  // it was seen.
  t.warmup = 500ms;
  t.measure = 800ms;
  speed::set_timing_for_tests(t);
  for (const char* phase : {"waiting", "uploadWarmup", "upload", "downloadWarmup", "download"}) {
    for (const bool by_requester : {true, false}) {
      SCOPED_TRACE(std::string(phase) + (by_requester ? " by the requester" : " by the responder"));
      std::string id;
      if (std::string_view(phase) == "waiting") {
        auto started = speed::start(a.rt, b.id());
        ASSERT_TRUE(started.has_value());
        id = *started;
        // The offer must have reached b first. Without this wait b might have no record to cancel,
        // or still show the one from the round before.
        ASSERT_TRUE(eventually([&] { return view(b) && view(b)->checkId == id; }));
      } else {
        id = start_accepted();
        // The canceling side's own record is watched, because its phase is compared after the
        // cancel. The two sides do not change phase at the same instant.
        ASSERT_TRUE(reaches_phase(by_requester ? a : b, phase));
      }
      Copy& canceler = by_requester ? a : b;
      Copy& other = by_requester ? b : a;
      const auto t0 = model::Clock::now();
      ASSERT_TRUE(speed::cancel(canceler.rt, id).has_value());
      const View mine = view(canceler).value();
      EXPECT_EQ(mine.status, "canceled");
      EXPECT_FALSE(mine.error.has_value());
      EXPECT_EQ(mine.phase, phase);
      // Two waits, because the other side may first end as "failed" when its stream breaks and
      // become "canceled" only when the notice comes. The one-second bound applies to the first of
      // these.
      ASSERT_TRUE(eventually([&] { return !active(other); }));
      EXPECT_LT(model::Clock::now() - t0, 1s);
      // The notice turns a failure on the broken stream into the cancel it was.
      EXPECT_TRUE(eventually([&] { return status(other) == "canceled" && !view(other)->error; }))
          << status(other) << " " << view(other)->error.value_or("");
      EXPECT_EQ(status(canceler), "canceled");
      // The connections are waited for as well, so that the next round does not start beside the
      // remains of this one.
      EXPECT_TRUE(eventually([&] { return !has_speed_connection(a) && !has_speed_connection(b); }));
      EXPECT_EQ(speed::cancel(canceler.rt, id).error(), "測定は終了しています");
    }
  }
}

TEST_F(TwoCopies, StoppingTheServiceCancelsTheCheckAndBreaksThePeersStream) {
  auto t = quick_timing();
  t.warmup = 500ms;
  t.measure = 2s;
  speed::set_timing_for_tests(t);
  start_accepted();
  // The receiver names the phase as it answers the end of the warm-up, the
  // sender once it has read that answer: a stop in between fails the sender
  // in its warm-up.
  ASSERT_TRUE(reaches_phase(b, "upload"));
  ASSERT_TRUE(reaches_phase(a, "upload"));
  const auto t0 = model::Clock::now();
  // By the time stop returns, the record is already canceled, so b is checked without waiting. a
  // gets no cancel notice here and sees a broken stream, which is why it ends as failed.
  network::stop(*b.rt);
  EXPECT_EQ(status(b), "canceled");
  EXPECT_EQ(view(b)->error, "通信が停止されました");
  ASSERT_TRUE(eventually([&] { return !active(a); }));
  EXPECT_LT(model::Clock::now() - t0, 1s);
  EXPECT_EQ(status(a), "failed");
  // Just the beginning is compared, since the rest comes from whichever read or write met the
  // break.
  EXPECT_TRUE(view(a)->error->starts_with("依頼元から相手への速度測定で通信に失敗しました: ")) << *view(a)->error;
}

TEST_F(TwoCopies, AnInterfaceThatGoesAwayBreaksTheMeasurement) {
  auto t = quick_timing();
  t.warmup = 500ms;
  t.measure = 2s;
  speed::set_timing_for_tests(t);
  start_accepted();
  ASSERT_TRUE(reaches_phase(b, "download"));
  const auto t0 = model::Clock::now();
  // Both copies talk over lo, so disabling it on b and reconciling cuts the connection in use.
  // Nobody canceled, so both sides must report a failure.
  b.rt->settings.lock()->disabledInterfaces = {"lo"};
  (void)network::reconcile(b.rt);
  ASSERT_TRUE(eventually([&] { return !active(a) && !active(b); }));
  EXPECT_LT(model::Clock::now() - t0, 1s);
  EXPECT_EQ(status(b), "failed");
  EXPECT_TRUE(view(b)->error->starts_with("相手から依頼元への速度測定で通信に失敗しました: ")) << *view(b)->error;
  EXPECT_EQ(status(a), "failed");
}

TEST_F(TwoCopies, ForgettingThePeerEndsItsCheck) {
  auto t = quick_timing();
  t.measure = 2s;
  speed::set_timing_for_tests(t);
  start_accepted();
  ASSERT_TRUE(reaches_phase(a, "upload"));
  InlinePool pool;
  std::optional<lib::Reply> reply;
  // The inline pool has run the command when the call returns, so reply is already filled in on
  // the next line.
  lib::call(a.rt, pool, "forget_peer", R"({"peerId":")" + b.id() + "\"}", [&](lib::Reply r) { reply = r; });
  ASSERT_TRUE(reply && reply->has_value());
  EXPECT_EQ(status(a), "canceled");
  EXPECT_EQ(view(a)->error, "相手の登録が解除されました");
  // Only the end of b's check is required, not how it ends: b may see the broken stream or be told
  // of the cancel.
  EXPECT_TRUE(eventually([&] { return !active(b); }, 2s));
}

TEST_F(TwoCopies, ChecksAndTransfersExcludeEachOther) {
  // Puts just an entry into the table; no file is sent. The check's rules look at the status and
  // direction, so that is enough.
  const auto add_transfer = [](Copy& c, const char* status, bool outgoing) {
    model::Pending p;
    p.transfer.transferId = model::id();
    p.transfer.peerId = "x";
    p.transfer.status = status;
    p.transfer.outgoing = outgoing;
    c.rt->transfers.lock()->emplace(p.transfer.transferId, std::move(p));
  };
  // A local transfer in progress: refused at once.
  add_transfer(a, "transferring", false);
  EXPECT_EQ(speed::start(a.rt, b.id()).error(), "ファイル転送が終了してから測定してください");
  a.rt->transfers.lock()->clear();
  // One on the peer: its refusal of the offer is the check's failure.
  add_transfer(b, "accepted", false);
  auto id = speed::start(a.rt, b.id());
  // The start itself succeeds because b's refusal comes back later, over the network. It then
  // appears as a failure in the waiting phase with b's own text behind the label.
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(eventually([&] { return !active(a); }));
  EXPECT_EQ(status(a), "failed");
  EXPECT_EQ(view(a)->error, "承認状態の確認で通信に失敗しました: ファイル転送が終了してから測定してください");
  // An offer that is refused must not leave a record on the refusing side.
  EXPECT_FALSE(view(b).has_value());
  b.rt->transfers.lock()->clear();
  // A running check closes the gate that file transfers take, on both devices.
  // Long phases, so that the check is still running while the gates are tried.
  auto t = quick_timing();
  t.warmup = 2s;
  speed::set_timing_for_tests(t);
  start_accepted();
  ASSERT_TRUE(eventually([&] { return status(a) == "running"; }, 30s, 1ms));
  // The gate closes on both devices, so neither the requester nor the responder can begin a
  // transfer that would disturb the measurement.
  EXPECT_EQ(check_record::file_gate(*a.rt).error(), "速度チェックが終了してからファイル転送を開始してください");
  EXPECT_EQ(check_record::file_gate(*b.rt).error(), "速度チェックが終了してからファイル転送を開始してください");
  // A second check, either way, meets the same refusal.
  EXPECT_EQ(speed::start(a.rt, b.id()).error(), "速度チェックが終了してからファイル転送を開始してください");
  EXPECT_EQ(speed::start(b.rt, a.id()).error(), "速度チェックが終了してからファイル転送を開始してください");
  ASSERT_TRUE(eventually([&] { return !active(a) && !active(b); }));
  EXPECT_TRUE(check_record::file_gate(*a.rt).has_value());
}

TEST_F(TwoCopies, CommandsPassArgumentsAndResultsThrough) {
  InlinePool pool;
  const auto call = [&](Copy& c, std::string_view name, std::string args) {
    std::optional<lib::Reply> reply;
    EXPECT_TRUE(lib::call(c.rt, pool, name, args, [&](lib::Reply r) { reply = std::move(r); }));
    // value() throws if no reply came, so a command that does not answer in the inline pool ends
    // the test here.
    return reply.value();
  };
  EXPECT_EQ(call(a, "speed_snapshot", "").value(), "null");
  EXPECT_EQ(call(a, "start_speed_check", R"({"peerId":"nobody"})").error(), "端末が見つかりません");
  EXPECT_EQ(call(a, "start_speed_check", "{}").error(),
            "invalid args `peerId` for command `start_speed_check`: missing field");
  // The word is checked before the id: "x" names no check, yet the misspelled decision is what
  // gets reported. With a valid word, the next line gets the missing check.
  EXPECT_EQ(call(a, "decide_speed_check", R"({"checkId":"x","decision":"Accepted"})").error(), "不正な操作です");
  EXPECT_EQ(call(a, "decide_speed_check", R"({"checkId":"x","decision":"canceled"})").error(), "測定が見つかりません");
  const auto started = call(a, "start_speed_check", R"({"peerId":")" + b.id() + "\"}");
  ASSERT_TRUE(started.has_value()) << started.error();
  // The reply is JSON text, so the id arrives in quotes and is parsed to take them off.
  const std::string id(util::json::parse(*started)->text());
  EXPECT_TRUE(util::uuid::parse(id).has_value());
  const std::string shown = call(a, "speed_snapshot", "").value();
  // Just the leading fields are compared, because status and phase may already have moved on.
  EXPECT_TRUE(shown.starts_with(R"({"checkId":")" + id + R"(","peerId":")" + b.id() + R"(","outgoing":true,)")) << shown;
  ASSERT_TRUE(eventually([&] { return status(b) == "offered"; }));
  EXPECT_EQ(call(b, "decide_speed_check", R"({"checkId":")" + id + R"(","decision":"rejected"})").value(), "null");
  ASSERT_TRUE(eventually([&] { return status(a) == "rejected"; }));
  EXPECT_EQ(call(a, "decide_speed_check", R"({"checkId":")" + id + R"(","decision":"canceled"})").error(),
            "測定は終了しています");
}

TEST_F(TwoCopies, DescriptorsAndThreadsReturnToTheirCountsAfterTwentyChecks) {
  auto t = quick_timing();
  t.warmup = 40ms;
  t.measure = 80ms;
  t.report = 20ms;
  speed::set_timing_for_tests(t);
  // Counted at quiet moments: the supervisors' peer checks and the set-up's
  // ping hold a worker slot while their threads and sockets live.
  ASSERT_TRUE(eventually([&] { return a.rt->workers.load() == 0 && b.rt->workers.load() == 0; }));
  // Both counts are taken after the services have settled, so what they hold for good is part of
  // the baseline and only what the checks leave behind can raise it.
  const std::size_t fds = entries_of("/proc/self/fd");
  const std::size_t threads = threads_but_peer_checks();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const std::string id = start_accepted();
    // The rounds go in fives: 0 to 2 run to the end, 3 is canceled by b in the upload, 4 by a in
    // the second warm-up. Twenty rounds give twelve complete checks and eight broken ones, so the
    // clean-up after both kinds is counted.
    if (i % 5 == 3) {
      // A phase of 80 ms can pass unseen, so a check that has already ended is accepted too; the
      // cancel's result is ignored for the same reason.
      ASSERT_TRUE(reaches_phase(b, "upload") || !active(b));
      (void)speed::cancel(b.rt, id);
    } else if (i % 5 == 4) {
      ASSERT_TRUE(reaches_phase(a, "downloadWarmup") || !active(a));
      (void)speed::cancel(a.rt, id);
    }
    ASSERT_TRUE(eventually([&] { return !active(a) && !active(b); }));
    if (i % 5 < 3) {
      EXPECT_EQ(status(a), "completed") << view(a)->error.value_or("");
      EXPECT_EQ(status(b), "completed") << view(b)->error.value_or("");
    }
  }
  // Polled, because the threads of a run let go of their sockets after the record has ended. Fewer
  // than before is fine; a leak of even one per check would leave twenty too many.
  EXPECT_TRUE(eventually([&] { return entries_of("/proc/self/fd") <= fds; }))
      << entries_of("/proc/self/fd") << " descriptors, " << fds << " before";
  EXPECT_TRUE(eventually([&] { return threads_but_peer_checks() <= threads; }))
      << threads_but_peer_checks() << " threads, " << threads << " before";
  EXPECT_TRUE(eventually([&] { return !has_speed_connection(a) && !has_speed_connection(b); }));
}

// ---- against the scripted peer ------------------------------------------------------------------

// What the scripted peer printed at its end.
struct Summary {
  util::json::Document root;
  // Looks up one key, or a key within an object when b is given. A missing key and a value that is
  // no object both give nullopt.
  std::optional<util::json::Value> at(std::string_view a, std::string_view b = {}) const {
    auto v = root.find(a);
    if (v && !b.empty()) v = v->is_object() ? v->find(b) : std::nullopt;
    return v;
  }
  double number(std::string_view a, std::string_view b) const {
    const auto v = at(a, b);
    // -1 stands for a missing or unreadable number. It fails the lower bounds but would pass an
    // upper one, so an upper bound needs a lower one beside it.
    return v ? util::json::read_double(*v).value_or(-1) : -1;
  }
  std::optional<check_record::Metric> metric(std::string_view direction) const {
    const auto v = at(direction, "final");
    if (!v) return std::nullopt;
    // Read with the application's own reader, so the comparison with the record is made on equal
    // types and keeps the byte count as text.
    auto m = speed::read_metric(*v);
    return m ? std::optional(*m) : std::nullopt;
  }
  std::string violations() const {
    std::string out;
    // Joined into one string so that a comparison with "" prints what was violated. A summary
    // without the key also gives "".
    if (const auto v = root.find("violations")) {
      for (const auto& item : v->items()) out += std::string(item.text()) + "; ";
    }
    return out;
  }
  std::optional<std::string> broken() const {
    const auto v = root.find("broken");
    if (!v || v->is_null()) return std::nullopt;
    return std::string(v->text());
  }
};

class ScriptedPeer : public testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
  void SetUp() override {
    pem_.write(python_);
    // A fatal failure inside write returns from write alone, so it has to be asked for here before
    // the service is started.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(network::start(m.rt).has_value());
  }
  void TearDown() override { speed::set_timing_for_tests({}); }

  std::vector<std::string> python(const std::string& mode, const std::string& script,
                                  std::vector<std::string> extra = {}) const {
    // The certificate, key and device id all come from the same identity, so the script appears
    // under the id that the tests enter as its peer.
    std::vector<std::string> args = {"python3",
                                     TLM_SOURCE_DIR "/tests/interop/speed_peer.py",
                                     mode,
                                     "--cert",
                                     pem_.certificate(),
                                     "--key",
                                     pem_.private_key(),
                                     "--device-id",
                                     python_.device_id,
                                     "--script",
                                     script};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  static Summary summary_of(const std::string& output) {
    std::string last = output;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    // The summary is the last line of the output; lines before it are dropped. From "x\n{...}\n"
    // the newline at the end goes first and then all up to the last one left, which leaves
    // "{...}".
    if (const auto nl = last.rfind('\n'); nl != std::string::npos) last = last.substr(nl + 1);
    auto parsed = util::json::parse(last);
    EXPECT_TRUE(parsed.has_value()) << output;
    return Summary{parsed ? std::move(*parsed) : util::json::Document()};
  }

  std::optional<View> view() { return speed::snapshot(*m.rt); }
  bool active() {
    auto v = view();
    return v && (v->status == "offered" || v->status == "accepted" || v->status == "running");
  }

  // The messenger requests a check of the scripted responder; its summary.
  Summary run_as_requester(const std::string& script, std::vector<std::string> extra = {}) {
    test::Child child(python("responder", script, std::move(extra)));
    const std::string port_line = child.read_line();
    EXPECT_FALSE(port_line.empty());
    // Without a port there is nothing to dial, and std::stoi would throw on the empty line.
    if (port_line.empty()) return {};
    model::Peer peer;
    peer.deviceId = python_.device_id;
    peer.host = "127.0.0.1";
    peer.port = static_cast<std::uint16_t>(std::stoi(port_line));
    // The peer is entered by hand with the port the script printed, so the test needs no
    // discovery.
    m.rt->peers.lock()->insert_or_assign(peer.deviceId, peer);
    auto id = speed::start(m.rt, peer.deviceId);
    EXPECT_TRUE(id.has_value()) << id.error();
    // 30 s is ample for the real phases: twice 1 s + 5 s, so about 13 s with the rest.
    EXPECT_TRUE(eventually([&] { return !active(); }, 30s));
    auto [status, output] = child.wait();
    EXPECT_EQ(status, 0) << output;
    return summary_of(output);
  }

  // The scripted requester offers a check to the messenger, whose user accepts; its summary.
  Summary run_as_responder(const std::string& script, std::vector<std::string> extra = {}) {
    // The requester has to know where to dial, so the messenger's port is added to the script's
    // arguments.
    extra.insert(extra.end(), {"--port", std::to_string(m.as_peer().port)});
    test::Child child(python("requester", script, std::move(extra)));
    // The line is the signal to go on: the offer is looked up right after it without polling.
    EXPECT_EQ(child.read_line(), "offered");
    auto v = view();
    EXPECT_TRUE(v && v->status == "offered" && !v->outgoing && v->peerId == python_.device_id);
    if (v) {
      EXPECT_TRUE(speed::decide(*m.rt, v->checkId, "accepted").has_value());
    }
    EXPECT_TRUE(eventually([&] { return !active(); }, 30s));
    auto [status, output] = child.wait();
    EXPECT_EQ(status, 0) << output;
    return summary_of(output);
  }

  const model::Identity python_ = test::make_identity();
  test::PemFiles pem_;
  Copy m{free_port()};
};

// Real phase lengths: one check of about 13 s in each role.
TEST_F(ScriptedPeer, RequesterKeepsTheBlockSizesAndPhaseLengthsAndStoresReportsAsTheyCame) {
  const Summary peer = run_as_requester("odd-metrics");
  const View v = view().value();
  EXPECT_EQ(v.status, "completed") << v.error.value_or("");
  EXPECT_EQ(peer.broken(), std::nullopt) << (peer.at("brokenBy") ? peer.at("brokenBy")->text() : "");
  EXPECT_EQ(peer.violations(), "");
  // Phase lengths are kept on the sender's clock and seen here at the
  // receiver, so each may read short by the transit of one unit.
  EXPECT_GE(peer.number("upload", "warmupSeconds"), 0.98);
  // The bounds are 1 s and 5 s less 20 ms for that transit, and the upper one leaves half a second
  // before the phase counts as too long.
  EXPECT_GE(peer.number("upload", "measureSeconds"), 4.98);
  EXPECT_LT(peer.number("upload", "measureSeconds"), 5.5);
  // The responder's reports, "+000…" counts included, are what the record holds.
  ASSERT_TRUE(peer.metric("upload") && v.upload);
  // The whole metric must match, leading zeros included. Turning the count into a number and back
  // would lose them.
  EXPECT_EQ(*v.upload, *peer.metric("upload"));
  EXPECT_TRUE(v.upload->bytes.starts_with("+000"));
  // The download is this side's own measurement, as the responder received it.
  ASSERT_TRUE(peer.metric("download") && v.download);
  EXPECT_EQ(*v.download, *peer.metric("download"));
  EXPECT_TRUE(v.download->complete);
  EXPECT_GE(v.download->seconds, 5.0);
  ASSERT_TRUE(v.latencyMs.has_value());
  EXPECT_EQ(*v.latencyMs, peer.number("latencyMs", ""));
}

TEST_F(ScriptedPeer, ResponderKeepsTheBlockSizesAndPhaseLengthsAndReportsWhatTheRequesterStores) {
  const Summary peer = run_as_responder("honest");
  const View v = view().value();
  EXPECT_EQ(v.status, "completed") << v.error.value_or("");
  EXPECT_EQ(peer.broken(), std::nullopt);
  EXPECT_EQ(peer.violations(), "");
  EXPECT_GE(peer.number("download", "warmupSeconds"), 0.98);
  EXPECT_GE(peer.number("download", "measureSeconds"), 4.98);
  EXPECT_LT(peer.number("download", "measureSeconds"), 5.5);
  ASSERT_TRUE(peer.metric("upload") && v.upload);
  // The roles are swapped here: the messenger receives the upload and measures it, while the
  // download's numbers are reported by the script. Either way both sides must end with the same
  // values.
  EXPECT_EQ(*v.upload, *peer.metric("upload"));
  ASSERT_TRUE(peer.metric("download") && v.download);
  EXPECT_EQ(*v.download, *peer.metric("download"));
  EXPECT_EQ(v.latencyMs, peer.number("latencyMs", ""));
}

TEST_F(ScriptedPeer, RequesterFailureTexts) {
  speed::set_timing_for_tests(quick_timing());
  struct Case {
    const char* script;
    std::string error;
  };
  // The label shows where each script departs from the protocol. Both report errors fall in the
  // upload, because that is where the responder measures and the messenger has to check what it is
  // told.
  const std::vector<Case> cases = {
      {"unsupported", "承認状態の確認で通信に失敗しました: 相手のアプリは速度チェックに未対応です。更新してください"},
      {"wrong-echo", "応答時間の測定で通信に失敗しました: 応答時間の測定に失敗しました"},
      {"bad-report", "依頼元から相手への速度測定で通信に失敗しました: 測定結果が不正です"},
      {"incomplete-final", "依頼元から相手への速度測定で通信に失敗しました: 測定が完了しませんでした"},
  };
  // The script is given 0.15 s and 0.3 s, the same phase lengths as quick_timing, so that both
  // ends agree.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    (void)run_as_requester(c.script, {"--warmup", "0.15", "--measure", "0.3"});
    const View v = view().value();
    EXPECT_EQ(v.status, "failed");
    EXPECT_EQ(v.error, c.error);
    // A failed check must also leave the registry, or its entry would stay after its stream is
    // gone.
    EXPECT_EQ(m.rt->connections.lock()->count("speed:" + v.checkId), 0u);
  }
}

TEST_F(ScriptedPeer, ResponderFailureTexts) {
  speed::set_timing_for_tests(quick_timing());
  struct Case {
    const char* script;
    std::string error;
    const char* broken;  // where the scripted requester saw the stream end
  };
  // As responder the messenger is told the latency and the download's reports, so the faults sit
  // there. With "bad-latency" it fails in the latency phase, while the script notices the break
  // one phase later, in its upload.
  const std::vector<Case> cases = {
      {"wrong-echo", "応答時間の測定で通信に失敗しました: 不正な測定要求です", "latency"},
      {"bad-latency", "応答時間の測定で通信に失敗しました: 不正な応答時間です", "upload"},
      {"bad-report", "相手から依頼元への速度測定で通信に失敗しました: 測定結果が不正です", "download"},
      {"incomplete-final", "相手から依頼元への速度測定で通信に失敗しました: 測定が完了しませんでした", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const Summary peer = run_as_responder(c.script, {"--warmup", "0.15", "--measure", "0.3"});
    const View v = view().value();
    EXPECT_EQ(v.status, "failed");
    EXPECT_EQ(v.error, c.error);
    // Attached by then: the stream is shut down and no error frame follows.
    EXPECT_EQ(peer.broken(), std::string(c.broken));
  }
}

}  // namespace
