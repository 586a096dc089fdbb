// ctest-labels: threaded
// Chat between copies in one process, served on loopback (the suite runs
// inside a network namespace of its own): the order of one sender's
// messages, how long a stalled peer holds them, the bounds on what a peer
// may have stored here and the tracker of them in a crowd, the floor of free space below which nothing is, and
// a sender that gives its place away while its message is received.
#include "features/chat/chat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "dialled_deadline.hpp"
#include "features/chat/chat_detail.hpp"
#include "base/store.hpp"
#include "network/identity.hpp"
#include "scripted_server.hpp"
#include "storage/storage.hpp"
#include "two_copies.hpp"

namespace {

using namespace std::chrono_literals;

using test::Copy;
using test::eventually;
using test::free_port;

const std::string max_text(chat::max_message_bytes, 'x');

std::vector<model::Message> conversation(model::Runtime& rt, const std::string& peer) {
  return storage::messages(rt, peer, std::nullopt).value();
}

std::string status_of(model::Runtime& rt, const std::string& peer, const std::string& id) {
  for (const auto& m : conversation(rt, peer)) {
    if (m.messageId == id) return m.status;
  }
  return "";
}

// The error of a result, or a word that no refusal is.
template <class T>
std::string refusal(const model::Result<T>& r) {
  return r ? "(taken)" : r.error();
}

// Every message of a conversation, page by page.
std::size_t stored_count(model::Runtime& rt, const std::string& peer) {
  std::size_t stored = 0;
  for (std::optional<std::int64_t> before;;) {
    const auto page = storage::messages(rt, peer, before).value();
    if (page.empty()) return stored;
    stored += page.size();
    before = page.front().seq;
  }
}

std::vector<std::string> texts(const std::vector<model::Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.text);
  return out;
}

util::json::Sorted chat_request(const std::string& id, const std::string& text) {
  return util::json::Sorted{{"type", "chat"}, {"messageId", id}, {"text", text}};
}

// Enters `device_id` in the peers table, as its pairing does.
void store_peer(model::Runtime& rt, const std::string& device_id) {
  ASSERT_TRUE(store::upsert_peer(*rt.db.lock(), device_id, "peer", "10.0.0.1", 1, model::Bytes{1, 2, 3}).has_value());
}

std::int64_t stored_rows(model::Runtime& rt) {
  auto db = rt.db.lock();
  auto stmt = db->prepare("SELECT count(*) FROM messages").value();
  EXPECT_TRUE(stmt.step().value());
  return stmt.integer(0).value();
}

class Pair : public testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
  void SetUp() override {
    ASSERT_TRUE(network::start(a.rt).has_value());
    ASSERT_TRUE(network::start(b.rt).has_value());
    ASSERT_TRUE(network_client::request(*a.rt, b.as_peer(), util::json::Sorted{{"type", "ping"}}).has_value());
  }
  // Sends every text call after call, as the page does; their ids once each
  // has ended its delivery.
  std::vector<std::string> send_all(const std::vector<std::string>& bodies) {
    std::vector<std::string> ids;
    for (const auto& body : bodies) ids.push_back(chat::send(a.rt, b.id(), body).value());
    EXPECT_TRUE(eventually([&] { return a.rt->delivery_turns->open_lines() == 0; }));
    return ids;
  }
  Copy a{free_port()};
  Copy b{free_port()};
};

// Messages sent call after call go out one after another, so the receiver
// stores them in the order the sender lists them: deliveries whose first
// attempts raced would store them shuffled.
TEST_F(Pair, MessagesSentCallAfterCallAreStoredInSendOrder) {
  std::vector<std::string> bodies;
  for (int i = 1; i <= 30; ++i) bodies.push_back("message " + std::to_string(i));
  for (const auto& id : send_all(bodies)) EXPECT_EQ(status_of(*a.rt, b.id(), id), "delivered");
  EXPECT_EQ(texts(conversation(*b.rt, a.id())), bodies);
  EXPECT_EQ(texts(conversation(*a.rt, b.id())), bodies);
}

// A message waits, "pending", until the one before it has ended; one whose
// history was deleted meanwhile is not sent at all, and the line goes on
// with the next.
TEST_F(Pair, AQueuedMessageStaysPendingAndIsNotSentOnceItsHistoryIsDeleted) {
  auto ahead = std::make_optional(a.rt->delivery_turns->draw(b.id()));
  const auto queued = chat::send(a.rt, b.id(), "deleted before its turn").value();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(status_of(*a.rt, b.id(), queued), "pending");
  ASSERT_TRUE(storage::delete_history(*a.rt, b.id()).has_value());
  ahead.reset();
  const auto after = send_all({"sent after the deletion"});
  EXPECT_EQ(status_of(*a.rt, b.id(), after[0]), "delivered");
  EXPECT_EQ(texts(conversation(*b.rt, a.id())), std::vector<std::string>{"sent after the deletion"});
}

// A responder at the peer's address that trickles its answer to the
// identity probe holds each attempt for one connection's deadline: the
// message behind it stays "pending" while the one before has its three
// attempts, and leaves it within their bound of two deadlines each. An
// attempt that lasted as long as the trickle would hold every message
// queued behind it as long.
TEST(Delivery, AMessageBehindATricklingResponderWaitsOnlyForTheAttemptsBeforeIt) {
  std::signal(SIGPIPE, SIG_IGN);
  constexpr auto deadline = 1000ms;
  constexpr int attempts = 3;
  constexpr auto bound = attempts * 2 * deadline;
  const test::ShortDialledDeadline shortened(deadline);
  // Each connection trickles far longer than the bound allows the three.
  test::ScriptedServer trickler(std::vector(2 * attempts, test::trickle_probe_answer(250ms, 30s)));
  Copy a(free_port());
  model::Peer peer;
  peer.deviceId = model::id();
  peer.host = "127.0.0.1";
  peer.port = trickler.port();
  a.rt->peers.lock()->insert_or_assign(peer.deviceId, peer);

  const auto sent = std::chrono::steady_clock::now();
  const std::string first = chat::send(a.rt, peer.deviceId, "first").value();
  const std::string second = chat::send(a.rt, peer.deviceId, "second").value();
  ASSERT_TRUE(eventually([&] { return status_of(*a.rt, peer.deviceId, first) == "sending"; }));
  EXPECT_EQ(status_of(*a.rt, peer.deviceId, second), "pending");
  EXPECT_TRUE(eventually([&] { return status_of(*a.rt, peer.deviceId, second) != "pending"; }, bound + 3s))
      << "still pending after " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count()
      << " ms";
  EXPECT_EQ(status_of(*a.rt, peer.deviceId, first), "unconfirmed");
  EXPECT_TRUE(eventually([&] { return status_of(*a.rt, peer.deviceId, second) == "unconfirmed"; }, bound + 3s));
}

// The honest burst of twenty 64 KiB messages is stored whole; a flood after
// it is stored up to the minute's byte bound and refused as "busy" beyond,
// and a message stored already is still acknowledged, so that a flood
// cannot fill the receiver's disk.
TEST_F(Pair, AnHonestBurstIsStoredWholeAndAFloodOnlyUpToTheBound) {
  const std::vector<std::string> burst(20, max_text);
  for (const auto& id : send_all(burst)) EXPECT_EQ(status_of(*a.rt, b.id(), id), "delivered");

  constexpr std::size_t bound = chat::max_incoming_bytes_per_minute / chat::max_message_bytes;
  std::size_t acknowledged = 0;
  std::size_t busy = 0;
  for (std::size_t i = 0; i < bound + 20; ++i) {
    auto reply = network_client::request(*a.rt, b.as_peer(), chat_request(model::id(), max_text));
    if (reply) ++acknowledged;
    if (!reply && reply.error() == chat::busy_error) ++busy;
  }
  EXPECT_EQ(acknowledged, bound - burst.size());
  EXPECT_EQ(busy, 40u);
  EXPECT_EQ(stored_count(*b.rt, a.id()), bound);

  // The burst's first message again: stored already, so acknowledged.
  const auto first = conversation(*a.rt, b.id());
  auto again = network_client::request(*a.rt, b.as_peer(), chat_request(first.front().messageId, max_text));
  ASSERT_TRUE(again.has_value()) << again.error();
  // The sender's own message beyond the bound ends as one that can be sent again.
  const auto refused = chat::send(a.rt, b.id(), "one more").value();
  ASSERT_TRUE(eventually([&] { return status_of(*a.rt, b.id(), refused) == "unconfirmed"; }));
}

// ---- the bound, at the receiving side ------------------------------------------------------

constexpr model::Clock::time_point start{std::chrono::hours(1000)};

// Each case sends `count` messages of `bytes` at one instant, from the
// device and address that `sender(i)` names, and expects the last one and
// only it to be refused; then a sender that shares neither is still taken.
struct BoundCase {
  const char* name;
  std::size_t count;
  std::size_t bytes;
  std::pair<std::string, std::string> (*sender)(std::size_t i);
};

std::pair<std::string, std::string> one_device(std::size_t) { return {"device", "10.0.0.1"}; }
// One address registers several devices (ten): they share its bounds.
std::pair<std::string, std::string> ten_devices_of_one_address(std::size_t i) {
  return {"device " + std::to_string(i % 10), "10.0.0.1"};
}
// One device moves between ten addresses: its own bounds follow it.
std::pair<std::string, std::string> one_device_from_ten_addresses(std::size_t i) {
  return {"device", "10.0.0." + std::to_string(i % 10)};
}

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class Bound : public testing::TestWithParam<BoundCase> {};

TEST_P(Bound, RefusesTheFirstMessageBeyondItAndNoOtherSender) {
  const auto& c = GetParam();
  chat::Intake intake;
  for (std::size_t i = 0; i + 1 < c.count; ++i) {
    const auto [device, source] = c.sender(i);
    ASSERT_TRUE(intake.admit(device, source, c.bytes, start)) << "message " << i;
  }
  const auto [device, source] = c.sender(c.count - 1);
  EXPECT_FALSE(intake.admit(device, source, c.bytes, start));
  EXPECT_FALSE(intake.admit(device, source, 1, start + 30s));
  EXPECT_TRUE(intake.admit("another device", "10.0.0.99", c.bytes, start));
}

constexpr std::size_t messages = chat::max_incoming_messages_per_minute;
constexpr std::size_t big_ones = chat::max_incoming_bytes_per_minute / chat::max_message_bytes;
constexpr std::size_t big_ones_a_day = chat::max_incoming_bytes_per_day / chat::max_message_bytes;
constexpr std::size_t messages_a_day = chat::max_incoming_messages_per_day;

INSTANTIATE_TEST_SUITE_P(
    Senders, Bound,
    testing::Values(
        BoundCase{"MessagesOfOneDevice", messages + 1, 10, one_device},
        BoundCase{"BytesOfOneDevice", big_ones + 1, chat::max_message_bytes, one_device},
        BoundCase{"ManyDevicesFromOneAddress", messages + 1, 10, ten_devices_of_one_address},
        BoundCase{"ManyDevicesFromOneAddressInBytes", big_ones + 1, chat::max_message_bytes,
                  ten_devices_of_one_address},
        BoundCase{"OneDeviceFromManyAddresses", messages + 1, 10, one_device_from_ten_addresses}),
    [](const testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

// Any minute holds at most the bound, and a second's messages count until 61
// seconds have begun since: the window's edge gives no double allowance.
TEST(Bound, TheWindowsEdgeGivesNoSecondAllowance) {
  chat::Intake intake;
  const auto late_in_second = start + 900ms;
  for (std::size_t i = 0; i < messages; ++i) ASSERT_TRUE(intake.admit("device", "10.0.0.1", 10, late_in_second));
  EXPECT_FALSE(intake.admit("device", "10.0.0.1", 10, late_in_second + 59s));
  EXPECT_FALSE(intake.admit("device", "10.0.0.1", 10, start + 60s + 999ms));
  EXPECT_TRUE(intake.admit("device", "10.0.0.1", 10, start + 61s));
}

// A flood at twice the rate, for three minutes, is taken at the rate: no
// 60 seconds hold more than the bound, and the bound is used.
TEST(Bound, ASteadyFloodIsTakenAtTheNamedRate) {
  chat::Intake intake;
  std::vector<model::Clock::time_point> taken;
  constexpr std::size_t per_tenth = 2 * messages / 600;
  for (int tenth = 0; tenth < 1800; ++tenth) {
    for (std::size_t i = 0; i < per_tenth; ++i) {
      const auto now = start + tenth * 100ms;
      if (intake.admit("device", "10.0.0.1", 100, now)) taken.push_back(now);
    }
  }
  for (std::size_t first = 0, last = 0; last < taken.size(); ++last) {
    while (taken[last] - taken[first] >= 60s) ++first;
    ASSERT_LE(last - first + 1, messages) << "at " << last;
  }
  EXPECT_GE(taken.size(), 3 * messages * 60 / 61);
}

// ---- the tracker in a crowd ------------------------------------------------------------

// The n-th address of a crowd.
std::string address(std::size_t n) { return "198.18." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1); }

std::string numbered(const char* what, std::size_t n) { return what + (" " + std::to_string(n)); }

constexpr std::size_t tracked = chat::max_tracked_senders;
constexpr std::size_t rotation = 2000;

// Each row plays an attacker's strategy through the intake and asserts as it
// goes: a full tracker never refuses a sender within its own bounds, no
// crowd of addresses or devices begins a stored device's minute or day anew,
// and the entries kept stay within their bound.
struct Strategy {
  const char* name;
  void (*play)();
};

void PrintTo(const Strategy& s, std::ostream* os) { *os << s.name; }

void expect_bounded(chat::Intake& intake) {
  const auto [devices, sources] = intake.tracked();
  EXPECT_LE(devices, tracked);
  EXPECT_LE(sources, tracked);
}

void fresh_addresses_then_a_new_one() {
  chat::Intake intake;
  for (std::size_t i = 0; i < tracked; ++i) {
    ASSERT_TRUE(intake.admit(numbered("device", i % 8), address(i), 10, start + i * 50ms)) << i;
  }
  EXPECT_TRUE(intake.admit("a quiet device", "a new address", 10, start + 55s));
  EXPECT_TRUE(intake.admit("a quiet device", address(0), 10, start + 56s));
  expect_bounded(intake);
}

void senders_refused_since_they_stored() {
  chat::Intake intake;
  // One device at its minute's bound from every address the tracker keeps...
  for (std::size_t i = 0; i < messages; ++i) ASSERT_TRUE(intake.admit("flooder", address(i % tracked), 10, start)) << i;
  // ...refused from each of them up to the minute's last second.
  for (std::size_t i = 0; i < tracked; ++i) ASSERT_FALSE(intake.admit("flooder", address(i), 10, start + 60s)) << i;
  EXPECT_TRUE(intake.admit("a quiet device", "a new address", 10, start + 61s));
  EXPECT_TRUE(intake.admit("another quiet device", "another new address", 10, start + 61s));
}

// Ten devices share one address up to its minute's bound while another
// device at its own bound tries from more new addresses than the tracker
// keeps: a refusal costs nothing, so it must push no entry out, or such
// tries would begin the busy address's minute anew for free.
void refused_from_ever_new_addresses() {
  chat::Intake intake;
  for (std::size_t i = 0; i < messages; ++i) {
    ASSERT_TRUE(intake.admit(numbered("device", i % 10), "the busy address", 10, start));
    ASSERT_TRUE(intake.admit("flooder", "its address", 10, start));
  }
  for (std::size_t i = 0; i < tracked + 76; ++i) {
    ASSERT_FALSE(intake.admit("flooder", address(i), 10, start + 1s + i * 10ms)) << i;
  }
  EXPECT_FALSE(intake.admit("device 0", "the busy address", 10, start + 30s));
  EXPECT_EQ(intake.tracked(), std::make_pair(std::size_t{11}, std::size_t{2}));
}

// One device over `rotation` addresses in turn, a message each 10 ms: taken
// up to its minute's bound and no further, from whichever address.
void one_device_rotating_over_addresses() {
  chat::Intake intake;
  std::size_t taken = 0;
  while (taken <= messages && intake.admit("rotating", address(taken % rotation), 1, start + taken * 10ms)) ++taken;
  EXPECT_EQ(taken, messages);
  const auto refused_at = start + 45s;
  EXPECT_FALSE(intake.admit("rotating", address(rotation), 1, refused_at));
  EXPECT_FALSE(intake.admit("rotating", address(0), 1, refused_at));
  EXPECT_FALSE(intake.admit("rotating", address(taken % rotation), 1, refused_at));
  EXPECT_TRUE(intake.admit("a quiet device", "a new address", 1, refused_at));
  // Its first second leaves the window when the 61st begins since.
  EXPECT_FALSE(intake.admit("rotating", address(rotation + 1), 1, start + 60s + 999ms));
  EXPECT_TRUE(intake.admit("rotating", address(rotation + 1), 1, start + 61s));
  expect_bounded(intake);
}

// The same device fills its day with 64 KiB messages, the minute's bytes
// each minute, over `rotation` addresses; then, each half hour for the rest
// of the day, ten other stored devices chat from more new addresses than
// the tracker keeps (pushing each of its addresses out) while it tries new
// addresses and old ones.
void one_device_at_its_days_bound() {
  chat::Intake intake;
  const auto stored = [](const std::string& device) { return device == "rotating" || device.starts_with("other"); };
  std::size_t taken = 0;
  auto minute = start;
  for (; taken < big_ones_a_day; minute += 61s) {
    for (std::size_t k = 0; k < big_ones; ++k, ++taken) {
      ASSERT_TRUE(intake.admit("rotating", address(taken % rotation), chat::max_message_bytes, minute, stored))
          << taken;
    }
  }
  EXPECT_FALSE(intake.admit("rotating", address(taken % rotation), 1, minute, stored));
  std::size_t fresh = rotation;
  for (auto later = minute; later < start + 25h; later += 30min) {
    for (std::size_t k = 0; k < tracked + 76; ++k) {
      ASSERT_TRUE(intake.admit(numbered("other", k % 10), address(fresh++), 10, later, stored)) << (later - start) / 1min;
    }
    EXPECT_FALSE(intake.admit("rotating", address(fresh++), 1, later, stored)) << (later - start) / 1min << " min";
    EXPECT_FALSE(intake.admit("rotating", address(taken++ % rotation), 1, later, stored)) << (later - start) / 1min;
  }
  // Its day began in the thousandth hour, which leaves the day as the 25th
  // hour since begins.
  EXPECT_TRUE(intake.admit("rotating", address(fresh), 1, start + 25h, stored));
  expect_bounded(intake);
}

// A stored device at its minute's bound, then more new devices than the
// tracker keeps, one message each from an address of its own; the first
// of them give their places away in the peers table as the later ones are
// entered. The stored device keeps its entry, and stays refused.
void new_devices_past_a_stored_one() {
  chat::Intake intake;
  constexpr std::size_t newcomers = 1100;
  constexpr std::size_t gone = newcomers - (identity::max_stored_peers - 1);
  const auto stored = [](const std::string& device) {
    return device == "flooder" || std::stoul(device.substr(device.find(' ') + 1)) >= gone;
  };
  for (std::size_t i = 0; i < messages; ++i) ASSERT_TRUE(intake.admit("flooder", "its address", 10, start, stored));
  for (std::size_t i = 0; i < newcomers; ++i) {
    const auto now = start + i * 50ms;
    ASSERT_TRUE(intake.admit(numbered("newcomer", i), address(i), 10, now, stored)) << i;
    ASSERT_FALSE(intake.admit("flooder", address(rotation + i), 10, now, stored)) << i;
  }
  EXPECT_TRUE(intake.admit("flooder", "its address", 10, start + 61s, stored));
  expect_bounded(intake);
}

// A stored device refused at its minute's bound every second of that
// minute, from its address and from new ones, while a crowd of other
// addresses churns the tracker: taken once the minute has passed, not before.
void refused_every_second_until_the_minute_passes() {
  chat::Intake intake;
  for (std::size_t i = 0; i < messages; ++i) ASSERT_TRUE(intake.admit("flooder", "its address", 10, start));
  std::size_t crowd = 0;
  for (auto now = start + 1s; now < start + 61s; now += 1s) {
    for (std::size_t k = 0; k < 40; ++k) ASSERT_TRUE(intake.admit(numbered("device", k), address(crowd++), 10, now));
    EXPECT_FALSE(intake.admit("flooder", "its address", 10, now)) << (now - start) / 1s << " s";
    EXPECT_FALSE(intake.admit("flooder", address(crowd), 10, now)) << (now - start) / 1s << " s";
  }
  EXPECT_TRUE(intake.admit("flooder", "its address", 10, start + 61s));
  EXPECT_TRUE(intake.admit("flooder", address(crowd + 1), 10, start + 61s));
}

class Tracker : public testing::TestWithParam<Strategy> {};

TEST_P(Tracker, HoldsAgainst) { GetParam().play(); }

INSTANTIATE_TEST_SUITE_P(
    Strategies, Tracker,
    testing::Values(Strategy{"FreshAddressesThenANewOne", fresh_addresses_then_a_new_one},
                    Strategy{"SendersRefusedSinceTheyStored", senders_refused_since_they_stored},
                    Strategy{"RefusedFromEverNewAddresses", refused_from_ever_new_addresses},
                    Strategy{"OneDeviceRotatingOverAddresses", one_device_rotating_over_addresses},
                    Strategy{"OneDeviceAtItsDaysBound", one_device_at_its_days_bound},
                    Strategy{"NewDevicesPastAStoredOne", new_devices_past_a_stored_one},
                    Strategy{"RefusedEverySecondUntilTheMinutePasses", refused_every_second_until_the_minute_passes}),
    [](const testing::TestParamInfo<Strategy>& info) { return std::string(info.param.name); });

// ---- the day's bound -------------------------------------------------------------------

// Each case floods at the minute's bound, one minute after another, for 26
// hours, from the senders `sender(i)` names, in messages of `bytes`: the day
// takes all but the last of `count` (as in the minute's cases) and no span
// shorter than a day more; the flood's first hour leaves the day when the
// 25th hour since it began begins, and the flood is taken again; a sender
// that shares neither is taken throughout.
class DayBound : public testing::TestWithParam<BoundCase> {};

TEST_P(DayBound, HoldsAFloodAcrossTheDaysEdge) {
  const auto& c = GetParam();
  const std::size_t day = c.count - 1;
  chat::Intake intake;
  // Halfway through an hour, so the day's edge falls inside the hour its steps count by.
  const auto begun = start + 30min;
  std::vector<model::Clock::time_point> taken;
  for (auto minute = begun; minute < begun + 26h; minute += 61s) {
    for (;;) {
      const auto [device, source] = c.sender(taken.size());
      if (!intake.admit(device, source, c.bytes, minute)) break;
      taken.push_back(minute);
      ASSERT_LE(taken.size(), 3 * day) << "at " << (minute - begun) / 1min << " min";
    }
    ASSERT_TRUE(intake.admit("another device", "10.0.0.99", 1, minute)) << (minute - begun) / 1min << " min";
  }
  ASSERT_GT(taken.size(), day);
  EXPECT_EQ(std::ranges::count_if(taken, [&](auto t) { return t < begun + 24h; }), static_cast<std::ptrdiff_t>(day));
  EXPECT_GE(taken[day], begun + 24h + 29min);
  EXPECT_LT(taken[day], begun + 24h + 31min);
  for (std::size_t first = 0, last = 0; last < taken.size(); ++last) {
    while (taken[last] - taken[first] >= 24h) ++first;
    ASSERT_LE(last - first + 1, day) << "at " << last;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Senders, DayBound,
    testing::Values(
        BoundCase{"BytesOfOneDevice", big_ones_a_day + 1, chat::max_message_bytes, one_device},
        BoundCase{"MessagesOfOneDevice", messages_a_day + 1, 10, one_device},
        BoundCase{"ManyDevicesFromOneAddress", big_ones_a_day + 1, chat::max_message_bytes,
                  ten_devices_of_one_address},
        BoundCase{"ManyDevicesFromOneAddressInMessages", messages_a_day + 1, 10, ten_devices_of_one_address},
        BoundCase{"OneDeviceFromManyAddresses", big_ones_a_day + 1, chat::max_message_bytes,
                  one_device_from_ten_addresses}),
    [](const testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

// ---- the floor of free space -------------------------------------------------------------

// A probe that reports `free` bytes (or fails) and counts its readings.
struct Disk {
  std::int64_t free = 0;
  int readings = 0;
  std::string folder;
  chat::Intake::SpaceProbe probe() {
    return [this](const std::string& f) -> model::Result<std::uint64_t> {
      ++readings;
      folder = f;
      if (free < 0) return std::unexpected(std::string("no reading"));
      return static_cast<std::uint64_t>(free);
    };
  }
};

struct FloorCase {
  const char* name;
  std::int64_t free;
  bool room;
};

void PrintTo(const FloorCase& c, std::ostream* os) { *os << c.name; }

class Floor : public testing::TestWithParam<FloorCase> {};

// Room below the floor never; at it, above it, or without a reading, yes.
TEST_P(Floor, LeavesRoomOnlyAtOrAboveIt) {
  Disk disk;
  disk.free = GetParam().free;
  chat::Intake intake(disk.probe());
  EXPECT_EQ(intake.room("data", start), GetParam().room);
  EXPECT_EQ(disk.folder, "data");
}

constexpr auto shipped_floor = static_cast<std::int64_t>(chat::min_free_data_bytes);

INSTANTIATE_TEST_SUITE_P(
    Readings, Floor,
    testing::Values(FloorCase{"Empty", 0, false}, FloorCase{"OneByteBelow", shipped_floor - 1, false},
                    FloorCase{"AtTheFloor", shipped_floor, true}, FloorCase{"FarAbove", 100 * shipped_floor, true},
                    // Without a reading the store's own errors decide.
                    FloorCase{"NoReading", -1, true}),
    [](const testing::TestParamInfo<FloorCase>& info) { return std::string(info.param.name); });

// A flood costs one reading a second, and a freed disk is seen within one.
TEST(Floor, IsReadAtMostOnceASecond) {
  Disk disk;
  chat::Intake intake(disk.probe());
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(intake.room("data", start + i * 1ms));
  EXPECT_EQ(disk.readings, 1);
  disk.free = shipped_floor;
  EXPECT_FALSE(intake.room("data", start + 999ms));
  EXPECT_TRUE(intake.room("data", start + 1s));
  EXPECT_EQ(disk.readings, 2);
  disk.free = 0;
  EXPECT_TRUE(intake.room("data", start + 1999ms));
  EXPECT_FALSE(intake.room("data", start + 2s));
}

// The receiving side: beyond the bound nothing is stored and the reply is
// "busy", while a message stored already is acknowledged again and a
// conflicting text is still a conflict.
TEST(Receive, BeyondTheBoundNothingIsStoredButAStoredMessageIsAcknowledged) {
  Copy b(free_port());
  chat::Intake intake;
  const std::string sender = model::id();
  store_peer(*b.rt, sender);
  const auto receive = [&](const std::string& id, const std::string& text, const std::string& source = "10.0.0.1") {
    const auto data = util::json::parse(util::json::dump(chat_request(id, text))).value();
    return chat::receive(*b.rt, intake, sender, source, data);
  };
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < big_ones; ++i) {
    ids.push_back(model::id());
    ASSERT_TRUE(receive(ids.back(), max_text).has_value()) << i;
  }
  EXPECT_EQ(refusal(receive(model::id(), max_text)), chat::busy_error);
  EXPECT_EQ(refusal(receive(model::id(), "small", "10.0.0.2")), chat::busy_error);
  auto again = receive(ids.front(), max_text);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(util::json::dump(*again), util::json::dump(util::json::Sorted{{"ack", ids.front()}}));
  EXPECT_EQ(refusal(receive(ids.front(), "other")), storage::message_conflict_error);
  EXPECT_EQ(stored_count(*b.rt, sender), big_ones);
}

// A stored device at its minute's bound keeps its counts while more
// devices than the tracker keeps each send a message and are forgotten:
// the store, not the order they came in, tells whose entry gives way.
TEST(Receive, AStoredDeviceKeepsItsCountsWhileForgottenDevicesComeAndGo) {
  Copy b(free_port());
  chat::Intake intake(util::system::free_space, [] { return start; });
  const auto receive = [&](const std::string& device, const std::string& source, const std::string& text) {
    const auto data = util::json::parse(util::json::dump(chat_request(model::id(), text))).value();
    return chat::receive(*b.rt, intake, device, source, data);
  };
  const std::string flooder = model::id();
  store_peer(*b.rt, flooder);
  for (std::size_t i = 0; i < big_ones; ++i) ASSERT_TRUE(receive(flooder, "10.0.0.1", max_text).has_value()) << i;
  ASSERT_EQ(refusal(receive(flooder, "10.0.0.1", "x")), chat::busy_error);
  for (std::size_t i = 0; i < tracked + 76; ++i) {
    const std::string device = model::id();
    store_peer(*b.rt, device);
    ASSERT_TRUE(receive(device, address(i), "hello").has_value()) << i;
    ASSERT_TRUE(store::delete_peer(*b.rt->db.lock(), device).has_value());
  }
  EXPECT_EQ(refusal(receive(flooder, "10.0.0.2", "x")), chat::busy_error);
}

// Below the floor on the data folder's file system a new message is refused
// as "busy" and nothing is written; one stored already is acknowledged; once
// the space is there again (and read again, a second later) it is taken.
TEST(Receive, BelowTheFloorNothingIsStoredUntilSpaceIsFreed) {
  Copy b(free_port());
  Disk disk;
  chat::Intake intake(disk.probe());
  const std::string sender = model::id();
  store_peer(*b.rt, sender);
  const auto receive = [&](const std::string& id) {
    const auto data = util::json::parse(util::json::dump(chat_request(id, "hello"))).value();
    return chat::receive(*b.rt, intake, sender, "10.0.0.1", data);
  };
  disk.free = shipped_floor;
  const std::string before = model::id();
  ASSERT_TRUE(receive(before).has_value());
  std::this_thread::sleep_for(chat::free_space_check_period);
  disk.free = shipped_floor - 1;
  const std::string refused = model::id();
  EXPECT_EQ(refusal(receive(refused)), chat::busy_error);
  EXPECT_TRUE(receive(before).has_value());
  EXPECT_EQ(stored_rows(*b.rt), 1);
  EXPECT_EQ(disk.folder, b.rt->data_dir);
  disk.free = shipped_floor;
  std::this_thread::sleep_for(chat::free_space_check_period);
  EXPECT_TRUE(receive(refused).has_value());
  EXPECT_EQ(texts(conversation(*b.rt, sender)), (std::vector<std::string>{"hello", "hello"}));
}

// A device can give its place away (a newcomer entered in a full table)
// after its connection's trust check and before its message is written:
// then nothing is stored under its id, which the next device to take it
// would show, and the sender hears the refusal and ends "unconfirmed".
TEST(Receive, AMessageOfADeviceThatGaveItsPlaceAwayIsNotStored) {
  std::signal(SIGPIPE, SIG_IGN);
  Copy a(free_port());
  Copy b(free_port());
  network::RequestTable table;
  chat::register_requests(table);
  const auto served = table.requests.at("chat").reply;
  table.reply("chat", [served](model::Runtime& rt, const std::string& device_id, const util::json::Value& data,
                               util::Stream& stream) -> model::Result<util::json::Sorted> {
    EXPECT_TRUE(store::delete_peer(*rt.db.lock(), device_id).has_value());
    return served(rt, device_id, data, stream);
  });
  network::install(*b.rt, std::move(table));
  ASSERT_TRUE(network::start(a.rt).has_value());
  ASSERT_TRUE(network::start(b.rt).has_value());

  const auto reply = network_client::request(*a.rt, b.as_peer(), chat_request(model::id(), "hello"));
  EXPECT_EQ(refusal(reply), model::untrusted_peer_error);
  ASSERT_TRUE(a.rt->peer(b.id()).has_value());
  const auto sent = chat::send(a.rt, b.id(), "hello again").value();
  ASSERT_TRUE(eventually([&] { return status_of(*a.rt, b.id(), sent) == "unconfirmed"; }));
  EXPECT_EQ(stored_rows(*b.rt), 0);
}

}  // namespace
