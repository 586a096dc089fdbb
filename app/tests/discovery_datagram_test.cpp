// ctest-labels: threaded
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "asleep.hpp"
#include "base/store.hpp"
#include "network/discovery.hpp"
#include "eventually.hpp"
#include "fake_sink.hpp"
#include "features/transfer/transfer.hpp"
#include "network/identity.hpp"
#include "storage/storage.hpp"
#include "temp_dir.hpp"
#include "util/ipv4.hpp"

namespace {

using discovery::Packet;
using model::Peer;
using model::Presence;
using namespace std::chrono_literals;

std::uint32_t ip(const char* text) { return util::ipv4::parse(text).value(); }

constexpr std::string_view own_id = "0f8e2d4c-1b3a-4c5d-9e6f-7a8b9c0d1e2f";
constexpr std::string_view other_id = "3d6f0a9e-8b7c-4d2e-a1f0-123456789abc";

std::string json_string(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string upper_case(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// ---- reading datagrams -------------------------------------------------------------

// The members of a datagram as raw JSON texts, so that a case can break any
// one of them in any way.
struct Members {
  std::string app = json_string("tovik-lan-messenger");
  std::string version = "1";
  std::string kind = json_string("discover");
  std::string deviceId = json_string(other_id);
  std::string displayName = json_string("Desk");
  std::optional<std::string> presence = json_string("away");
  std::string port = "24250";
  std::string extra;    // further members, each starting with a comma
  std::string after;    // text after the object

  [[nodiscard]] std::string text() const {
    std::string s = "{\"app\":" + app + ",\"version\":" + version + ",\"kind\":" + kind +
                    ",\"deviceId\":" + deviceId + ",\"displayName\":" + displayName;
    if (presence) s += ",\"presence\":" + *presence;
    return s + ",\"port\":" + port + extra + "}" + after;
  }
};

template <class Change>
std::string datagram(Change change) {
  Members m;
  change(m);
  return m.text();
}

std::string valid_datagram() {
  return datagram([](Members&) {});
}

// A valid datagram padded with an unknown member to exactly `total` bytes.
std::string padded_to(std::size_t total) {
  const std::string frame = datagram([](Members& m) { m.extra = ",\"pad\":\"\""; });
  return datagram([&](Members& m) { m.extra = ",\"pad\":\"" + std::string(total - frame.size(), 'x') + "\""; });
}

Packet valid_packet() {
  return Packet{.app = "tovik-lan-messenger",
                .version = 1,
                .kind = "discover",
                .deviceId = std::string(other_id),
                .displayName = "Desk",
                .presence = Presence::away,
                .port = 24250};
}

template <class Change>
Packet packet(Change change) {
  Packet p = valid_packet();
  change(p);
  return p;
}

struct DatagramCase {
  const char* name;
  std::string datagram;
  std::optional<Packet> expected;  // none: dropped
};

std::vector<DatagramCase> datagram_cases() {
  const std::optional<Packet> valid = valid_packet();
  const std::optional<Packet> dropped;
  std::string three_byte_name;
  for (int i = 0; i < 86; ++i) three_byte_name += "端";  // 258 bytes
  return {
      {"valid object", valid_datagram(), valid},
      {"1200 bytes", padded_to(1200), valid},
      {"1201 bytes", padded_to(1201), dropped},
      {"keys in another order",
       R"({"port":24250,"presence":"away","displayName":"Desk","deviceId":")" + std::string(other_id) +
           R"(","kind":"discover","version":1,"app":"tovik-lan-messenger"})",
       valid},
      {"white space around", " \n" + valid_datagram() + " \t\r\n", valid},
      {"array form of seven",
       R"(["tovik-lan-messenger",1,"discover",")" + std::string(other_id) + R"(","Desk","away",24250])", valid},
      {"array form without presence",
       R"(["tovik-lan-messenger",1,"discover",")" + std::string(other_id) + R"(","Desk",24250])", dropped},
      {"announce", datagram([](Members& m) { m.kind = json_string("announce"); }),
       packet([](Packet& p) { p.kind = "announce"; })},
      {"extra key ignored", datagram([](Members& m) { m.extra = R"(,"x":{"y":[1,null]})"; }), valid},
      {"text after the object", datagram([](Members& m) { m.after = "x"; }), dropped},
      {"second value after the object", datagram([](Members& m) { m.after = "{}"; }), dropped},
      {"repeated key", datagram([](Members& m) { m.extra = R"(,"port":24250)"; }), dropped},
      {"not JSON", "discover", dropped},
      {"empty", "", dropped},
      {"app in other case", datagram([](Members& m) { m.app = json_string("Tovik-LAN-Messenger"); }), dropped},
      {"other app", datagram([](Members& m) { m.app = json_string("tovik-lan-messenger2"); }), dropped},
      {"version 2", datagram([](Members& m) { m.version = "2"; }), dropped},
      {"version beyond 8 bits", datagram([](Members& m) { m.version = "257"; }), dropped},
      {"version as text", datagram([](Members& m) { m.version = json_string("1"); }), dropped},
      {"version with fraction", datagram([](Members& m) { m.version = "1.0"; }), dropped},
      {"kind Discover", datagram([](Members& m) { m.kind = json_string("Discover"); }), dropped},
      {"kind unknown", datagram([](Members& m) { m.kind = json_string("ping"); }), dropped},
      {"port 0", datagram([](Members& m) { m.port = "0"; }), dropped},
      {"port beyond 16 bits", datagram([](Members& m) { m.port = "65536"; }), dropped},
      {"port 65535", datagram([](Members& m) { m.port = "65535"; }), packet([](Packet& p) { p.port = 65535; })},
      {"port missing", R"({"app":"tovik-lan-messenger","version":1,"kind":"discover","deviceId":")" +
                           std::string(other_id) + R"(","displayName":"Desk"})",
       dropped},
      {"device id not a UUID", datagram([](Members& m) { m.deviceId = json_string("desk-pc"); }), dropped},
      {"device id as a number", datagram([](Members& m) { m.deviceId = "42"; }), dropped},
      {"other device in upper case and braces",
       datagram([](Members& m) { m.deviceId = json_string("{3D6F0A9E-8B7C-4D2E-A1F0-123456789ABC}"); }),
       packet([](Packet& p) { p.deviceId = "{3D6F0A9E-8B7C-4D2E-A1F0-123456789ABC}"; })},
      {"own id", datagram([](Members& m) { m.deviceId = json_string(own_id); }), dropped},
      {"own id in upper case",
       datagram([](Members& m) { m.deviceId = json_string("0F8E2D4C-1B3A-4C5D-9E6F-7A8B9C0D1E2F"); }), dropped},
      {"own id in braces",
       datagram([](Members& m) { m.deviceId = json_string("{0f8e2d4c-1b3a-4c5d-9e6f-7a8b9c0d1e2f}"); }), dropped},
      {"own id without hyphens",
       datagram([](Members& m) { m.deviceId = json_string("0f8e2d4c1b3a4c5d9e6f7a8b9c0d1e2f"); }), dropped},
      {"own id as URN",
       datagram([](Members& m) { m.deviceId = json_string("URN:UUID:0f8e2d4c-1b3a-4c5d-9e6f-7a8b9c0d1e2f"); }),
       dropped},
      {"presence missing", datagram([](Members& m) { m.presence.reset(); }),
       packet([](Packet& p) { p.presence = Presence::online; })},
      {"presence null", datagram([](Members& m) { m.presence = "null"; }), dropped},
      {"presence capitalised", datagram([](Members& m) { m.presence = json_string("Away"); }), dropped},
      {"presence unknown word", datagram([](Members& m) { m.presence = json_string("offline"); }), dropped},
      {"name of 256 bytes", datagram([](Members& m) { m.displayName = json_string(std::string(256, 'n')); }),
       packet([](Packet& p) { p.displayName = std::string(256, 'n'); })},
      {"name of 257 bytes", datagram([](Members& m) { m.displayName = json_string(std::string(257, 'n')); }), dropped},
      {"name of 86 three-byte characters", datagram([&](Members& m) { m.displayName = json_string(three_byte_name); }),
       dropped},
      // A datagram only labels an unverified device; its name is not held to
      // the rules of a verified one.
      {"blank name with a control character", datagram([](Members& m) { m.displayName = R"(" \u0001 ")"; }),
       packet([](Packet& p) { p.displayName = " \x01 "; })},
      {"empty name", datagram([](Members& m) { m.displayName = json_string(""); }),
       packet([](Packet& p) { p.displayName = ""; })},
      {"name not a string", datagram([](Members& m) { m.displayName = "null"; }), dropped},
  };
}

TEST(DiscoveryDatagram, ReaderTable) {
  for (const DatagramCase& c : datagram_cases()) {
    SCOPED_TRACE(c.name);
    const auto got = discovery::accept_datagram(c.datagram, own_id);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    }
  }
}

TEST(DiscoveryDatagram, WriterKeepsKeyOrderAndReadsBack) {
  const Packet p = packet([](Packet& p) { p.displayName = "端末\"A\""; });
  const std::string text = discovery::to_text(p);
  EXPECT_EQ(text, R"({"app":"tovik-lan-messenger","version":1,"kind":"discover","deviceId":")" + std::string(other_id) +
                      R"(","displayName":"端末\"A\"","presence":"away","port":24250})");
  EXPECT_EQ(discovery::read_packet(text).value(), p);
  // A name that is not UTF-8 is written replaced, never thrown on.
  const std::string bad = discovery::to_text(packet([](Packet& p) { p.displayName = "\xff"; }));
  EXPECT_EQ(discovery::read_packet(bad).value().displayName, "\xEF\xBF\xBD");
}

// ---- reply interface and rate limit -------------------------------------------------

TEST(DiscoveryReplyInterface, FirstLiveSubnetHoldingTheSource) {
  const std::vector<interface::Interface> live = {
      {"bad", "not-an-address", "10.255.255.255", "255.0.0.0"},
      {"en0", "192.168.1.5", "192.168.1.255", "255.255.255.0"},
      {"en1", "192.168.1.9", "192.168.1.255", "255.255.0.0"},
      {"bad-mask", "10.0.0.1", "10.255.255.255", ""},
  };
  struct Case {
    const char* source;
    const char* reply_name;  // null: dropped
  } cases[] = {
      {"192.168.1.77", "en0"},  // both subnets hold it: the first in list order
      {"192.168.7.1", "en1"},
      {"10.0.0.2", nullptr},  // only entries whose address or netmask does not parse
      {"172.16.0.1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const interface::Interface* got = discovery::reply_interface(live, ip(c.source));
    if (c.reply_name == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->name, c.reply_name);
    }
  }
  EXPECT_EQ(discovery::reply_interface({}, ip("192.168.1.77")), nullptr);
}

TEST(DiscoveryRateLimiter, Table) {
  struct Step {
    const char* source;
    std::chrono::milliseconds at;
    bool passes;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"half a second apart: dropped; a second after the first: passes",
       {{"10.0.0.1", 0ms, true}, {"10.0.0.1", 500ms, false}, {"10.0.0.1", 1000ms, true}}},
      {"a dropped datagram does not restart the interval",
       {{"10.0.0.1", 0ms, true}, {"10.0.0.1", 999ms, false}, {"10.0.0.1", 1000ms, true}, {"10.0.0.1", 1999ms, false}}},
      {"a new address passes at once", {{"10.0.0.1", 0ms, true}, {"10.0.0.2", 1ms, true}, {"10.0.0.3", 1ms, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    discovery::RateLimiter rate;
    const auto start = model::Clock::now();
    for (const Step& s : c.steps) {
      EXPECT_EQ(rate.admit(ip(s.source), start + s.at), s.passes) << s.source << " at " << s.at.count() << " ms";
    }
  }
}

// A full map lets a new address in only in place of one whose datagram
// passed at least an interval ago, so that no address passes more often
// than once a second, however many addresses a flood forges.
TEST(DiscoveryRateLimiter, FullMapGivesWayOnlyToAnAddressHeardAnIntervalAgo) {
  discovery::RateLimiter rate;
  const auto start = model::Clock::now();
  const std::uint32_t first = ip("10.0.0.0");
  for (std::uint32_t i = 0; i < discovery::max_rate_addresses; ++i) {
    ASSERT_TRUE(rate.admit(first + i, start + i * 100us));
  }
  const std::uint32_t newcomer = first + discovery::max_rate_addresses;
  // Every tracked address passed within the interval: dropped.
  EXPECT_FALSE(rate.admit(newcomer, start + 999ms));
  EXPECT_EQ(rate.size(), discovery::max_rate_addresses);
  // The first address passed a second ago: the newcomer takes its place.
  EXPECT_TRUE(rate.admit(newcomer, start + 1000ms));
  EXPECT_EQ(rate.size(), discovery::max_rate_addresses);
  EXPECT_FALSE(rate.admit(newcomer, start + 1500ms));
  // The address pushed out passes again only as a newcomer, a second after
  // its last datagram, in place of the next one heard least lately.
  const auto later = start + 1000ms + 150us;
  EXPECT_TRUE(rate.admit(first, later));
  EXPECT_FALSE(rate.admit(first + discovery::max_rate_addresses + 1, later));
  EXPECT_EQ(rate.size(), discovery::max_rate_addresses);
  rate.clear();
  EXPECT_EQ(rate.size(), 0u);
  EXPECT_TRUE(rate.admit(newcomer, start + 1600ms));
}

// ---- peer update and verification decision ------------------------------------------

constexpr std::uint64_t now_s = 1'700'000'000;

Peer stored_peer(bool trusted, const char* host, std::uint16_t port, std::uint64_t last_seen) {
  return Peer{.deviceId = std::string(other_id),
              .displayName = "Old",
              .presence = Presence::busy,
              .host = host,
              .port = port,
              .trusted = trusted,
              .latencyMs = 3.5,
              .lastSeen = last_seen,
              .unread = 4};
}

template <class Change>
Peer changed(Peer p, Change change) {
  change(p);
  return p;
}

Peer with_endpoint(Peer p, const char* host, std::uint16_t port) {
  p.host = host;
  p.port = port;
  return p;
}

TEST(DiscoveryPeerUpdate, RecordAfterAndVerificationTable) {
  // Every case: a datagram named "New", presence away, port 24250.
  const Packet from_peer = valid_packet();
  auto with = [&](auto change) {
    Packet p = from_peer;
    change(p);
    return p;
  };
  const Peer fresh_trusted = stored_peer(true, "192.168.1.5", 24250, now_s - 10);
  const Peer fresh_untrusted = stored_peer(false, "192.168.1.5", 24250, now_s - 10);
  const Peer same_as_datagram =
      changed(fresh_trusted, [](Peer& p) { p.displayName = "Desk"; p.presence = Presence::away; });
  struct Case {
    const char* name;
    std::optional<Peer> stored;
    Packet datagram;
    const char* source;
    Peer after;
    std::optional<Peer> candidate;
  } cases[] = {
      {"new device: entered untrusted, seen now",
       std::nullopt,
       from_peer,
       "192.168.1.5",
       Peer{.deviceId = std::string(other_id),
            .displayName = "Desk",
            .presence = Presence::away,
            .host = "192.168.1.5",
            .port = 24250,
            .trusted = false,
            .latencyMs = std::nullopt,
            .lastSeen = now_s,
            .unread = 0},
       std::nullopt /* filled below: equals after */},
      {"untrusted at its endpoint: takes name and presence, keeps latency",
       fresh_untrusted,
       from_peer,
       "192.168.1.5",
       changed(fresh_untrusted, [](Peer& p) { p.displayName = "Desk"; p.presence = Presence::away; p.lastSeen = now_s; }),
       std::nullopt},
      {"untrusted fresh private seen at another private address: endpoint and lastSeen stay",
       fresh_untrusted,
       from_peer,
       "10.0.0.7",
       changed(fresh_untrusted, [](Peer& p) { p.displayName = "Desk"; p.presence = Presence::away; }),
       std::nullopt},
      {"untrusted stale: moves, latency cleared",
       changed(fresh_untrusted, [](Peer& p) { p.lastSeen = now_s - 90; }),
       from_peer,
       "10.0.0.7",
       changed(fresh_untrusted, [](Peer& p) {
         p.displayName = "Desk"; p.presence = Presence::away; p.host = "10.0.0.7"; p.lastSeen = now_s;
         p.latencyMs.reset();
       }),
       std::nullopt},
      {"untrusted same address, other port: moves, latency cleared",
       fresh_untrusted,
       with([](Packet& p) { p.port = 24251; }),
       "192.168.1.5",
       changed(fresh_untrusted, [](Peer& p) {
         p.displayName = "Desk"; p.presence = Presence::away; p.port = 24251; p.lastSeen = now_s; p.latencyMs.reset();
       }),
       std::nullopt},
      {"trusted, nothing changed: only lastSeen, no verification",
       changed(same_as_datagram, [](Peer& p) { p.lastSeen = now_s - 50; }),
       from_peer,
       "192.168.1.5",
       changed(same_as_datagram, [](Peer& p) { p.lastSeen = now_s; }),
       std::nullopt},
      {"trusted, other name and presence: lastSeen only, verified",
       fresh_trusted,
       from_peer,
       "192.168.1.5",
       changed(fresh_trusted, [](Peer& p) { p.lastSeen = now_s; }),
       changed(fresh_trusted, [](Peer& p) { p.lastSeen = now_s; })},
      {"trusted, other port: not refreshed, verified",
       same_as_datagram,
       with([](Packet& p) { p.port = 24251; }),
       "192.168.1.5",
       same_as_datagram,
       with_endpoint(same_as_datagram, "192.168.1.5", 24251)},
      {"trusted fresh private, another private address: untouched, not verified",
       same_as_datagram,
       from_peer,
       "10.0.0.7",
       same_as_datagram,
       std::nullopt},
      {"trusted fresh link-local, a private address: untouched, verified",
       with_endpoint(same_as_datagram, "169.254.3.4", 24250),
       from_peer,
       "192.168.1.7",
       with_endpoint(same_as_datagram, "169.254.3.4", 24250),
       with_endpoint(same_as_datagram, "192.168.1.7", 24250)},
      {"trusted stale, another address: untouched, verified",
       changed(same_as_datagram, [](Peer& p) { p.lastSeen = now_s - 90; }),
       from_peer,
       "10.0.0.7",
       changed(same_as_datagram, [](Peer& p) { p.lastSeen = now_s - 90; }),
       changed(same_as_datagram, [](Peer& p) { p.lastSeen = now_s - 90; p.host = "10.0.0.7"; })},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An untrusted sender is never verified by its datagram: its checks pair it.
    std::map<std::string, Peer> peers;
    if (c.stored) peers.emplace(c.stored->deviceId, *c.stored);
    discovery::update_peer(peers, c.datagram, ip(c.source), now_s);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(model::to_text(peers.begin()->second), model::to_text(c.after));
    const auto candidate = discovery::verification_candidate(peers, c.datagram, ip(c.source), now_s);
    ASSERT_EQ(candidate.has_value(), c.candidate.has_value());
    if (candidate) {
      EXPECT_EQ(model::to_text(*candidate), model::to_text(*c.candidate));
    }
  }
}

std::map<std::string, Peer> thousand_peers() {
  std::map<std::string, Peer> peers;
  for (int i = 0; i < identity::max_stored_peers; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    Peer peer;
    peer.deviceId = id;
    peer.host = "10.0.0.1";
    peer.port = 1;
    peers.emplace(id, peer);
  }
  return peers;
}

TEST(DiscoveryPeerUpdate, AtTheBoundOfUntrustedOnesNoNewDeviceIsEnteredByItself) {
  auto peers = thousand_peers();
  discovery::update_peer(peers, valid_packet(), ip("10.0.0.9"), now_s);
  EXPECT_EQ(peers.size(), 1000u);
  EXPECT_FALSE(peers.contains(std::string(other_id)));

  const std::string known = peers.begin()->first;
  const Packet from_known = packet([&](Packet& p) { p.deviceId = known; });
  discovery::update_peer(peers, from_known, ip("10.0.0.9"), now_s);
  EXPECT_EQ(peers.at(known).displayName, "Desk");
  EXPECT_EQ(peers.at(known).lastSeen, now_s);
}

// ---- with a runtime ------------------------------------------------------------------------

class DiscoveryRuntime : public testing::Test {
 protected:
  void SetUp() override {
    auto rt = storage::open((dir_ / "config").string(), (dir_ / "data").string());
    ASSERT_TRUE(rt.has_value()) << rt.error();
    rt_ = std::shared_ptr<model::Runtime>(std::move(*rt));
    sink_ = test::attach_sink(*rt_);
  }

  // Verification threads hold the runtime; let them end before the folders go.
  void TearDown() override {
    if (rt_) {
      EXPECT_TRUE(workers_drain_to(0));
    }
  }

  bool workers_drain_to(std::size_t count) {
    return test::eventually([&] { return rt_->workers.load() == count; });
  }

  void store_trusted(const Peer& peer) {
    {
      auto db = rt_->db.lock();
      auto stmt = db->prepare("INSERT INTO peers(id,name,host,port,certificate) VALUES(?1,?2,?3,?4,x'01')").value();
      stmt.bind(1, peer.deviceId).bind(2, peer.displayName).bind(3, peer.host).bind(4, std::int64_t{peer.port});
      ASSERT_TRUE(stmt.run().has_value());
    }
    rt_->peers.lock()->insert_or_assign(peer.deviceId, peer);
  }

  std::string stored_row(const std::string& id) {
    auto db = rt_->db.lock();
    auto stmt = db->prepare("SELECT host||':'||port||' '||name FROM peers WHERE id=?1").value();
    stmt.bind(1, id);
    if (!stmt.step().value()) return "none";
    return stmt.text(0).value();
  }

  test::TempDir dir_;
  std::shared_ptr<model::Runtime> rt_;
  std::shared_ptr<test::CountingSink> sink_;
};

TEST_F(DiscoveryRuntime, VerificationTicketHoldsAnOutgoingSlotAndTheDeviceId) {
  {
    auto first = discovery::VerificationTicket::take(*rt_, "a");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(rt_->workers.load(), 1u);
    // One verification per device at a time; the refused attempt keeps no slot.
    EXPECT_FALSE(discovery::VerificationTicket::take(*rt_, "a").has_value());
    EXPECT_EQ(rt_->workers.load(), 1u);
    EXPECT_TRUE(discovery::VerificationTicket::take(*rt_, "b").has_value());
    EXPECT_EQ(rt_->workers.load(), 1u);
  }
  EXPECT_EQ(rt_->workers.load(), 0u);
  EXPECT_TRUE(discovery::VerificationTicket::take(*rt_, "a").has_value());

  // Outgoing work stops at half the shared count, leaving the rest to inbound
  // connections.
  rt_->workers = network_client::max_outgoing_workers - 1;
  {
    auto last = discovery::VerificationTicket::take(*rt_, "a");
    ASSERT_TRUE(last.has_value());
    EXPECT_FALSE(discovery::VerificationTicket::take(*rt_, "b").has_value());
    EXPECT_EQ(rt_->workers.load(), network_client::max_outgoing_workers);
  }
  EXPECT_EQ(rt_->workers.load(), network_client::max_outgoing_workers - 1);
  // The claim on "a" was not left behind by the refused "b".
  EXPECT_TRUE(discovery::VerificationTicket::take(*rt_, "b").has_value());
  rt_->workers = 0;
}

TEST(DiscoveryPingReply, NameAndPresenceTable) {
  struct Case {
    const char* name;
    std::string reply;
    std::string display_name;
    Presence presence;
  } cases[] = {
      {"usable name, presence", R"({"ok":true,"displayName":" New ","presence":"away"})", " New ", Presence::away},
      {"name of 256 bytes", R"({"displayName":")" + std::string(256, 'n') + R"("})", std::string(256, 'n'),
       Presence::online},
      {"name of 257 bytes", R"({"displayName":")" + std::string(257, 'n') + R"("})", "Old", Presence::online},
      {"empty name", R"({"displayName":""})", "Old", Presence::online},
      {"blank by Unicode white space", R"({"displayName":"\u3000\u00a0 "})", "Old", Presence::online},
      {"C0 control", R"({"displayName":"a\tb"})", "Old", Presence::online},
      {"C1 control", R"({"displayName":"a\u0085b"})", "Old", Presence::online},
      {"DEL", R"({"displayName":"a\u007fb"})", "Old", Presence::online},
      {"name not a string", R"({"displayName":7,"presence":"busy"})", "Old", Presence::busy},
      {"presence unreadable", R"({"displayName":"New","presence":"Busy"})", "New", Presence::online},
      {"presence null", R"({"presence":null})", "Old", Presence::online},
      {"reply not an object", R"([1,2])", "Old", Presence::online},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer candidate = stored_peer(true, "10.0.0.7", 24250, 0);
    discovery::take_ping_reply(candidate, util::json::parse(c.reply).value());
    EXPECT_EQ(candidate.displayName, c.display_name);
    EXPECT_EQ(candidate.presence, c.presence);
  }
}

TEST_F(DiscoveryRuntime, StoreVerifiedMovesOnlyATrustedStoredPeerThatWouldMove) {
  const std::uint64_t now = model::now();
  const Peer stale = stored_peer(true, "192.168.1.5", 24250, now - 100);
  const Peer candidate = changed(stale, [](Peer& p) {
    p.host = "10.0.0.7"; p.port = 24251; p.displayName = "New"; p.presence = Presence::away;
  });

  store_trusted(stale);
  discovery::store_verified(*rt_, candidate, ip("10.0.0.7"));
  EXPECT_EQ(stored_row(stale.deviceId), "10.0.0.7:24251 New");
  const Peer after = rt_->peer(stale.deviceId).value();
  EXPECT_EQ(after.host, "10.0.0.7");
  EXPECT_EQ(after.port, 24251);
  EXPECT_EQ(after.displayName, "New");
  EXPECT_EQ(after.presence, Presence::away);
  EXPECT_GE(after.lastSeen, now);

  // A fresh private endpoint is not displaced by another private address.
  const Peer fresh = changed(stale, [&](Peer& p) { p.deviceId = "fresh"; p.lastSeen = model::now(); });
  store_trusted(fresh);
  discovery::store_verified(*rt_, changed(candidate, [](Peer& p) { p.deviceId = "fresh"; }), ip("10.0.0.7"));
  EXPECT_EQ(stored_row("fresh"), "192.168.1.5:24250 Old");
  EXPECT_EQ(rt_->peer("fresh").value().host, "192.168.1.5");

  // Trusted in memory but no stored row: the store did not change, so memory does not either.
  const Peer unstored = changed(stale, [](Peer& p) { p.deviceId = "unstored"; });
  rt_->peers.lock()->emplace("unstored", unstored);
  discovery::store_verified(*rt_, changed(candidate, [](Peer& p) { p.deviceId = "unstored"; }), ip("10.0.0.7"));
  EXPECT_EQ(rt_->peer("unstored").value().host, "192.168.1.5");

  // Untrusted: only the connection's own registration may store it.
  const Peer untrusted = changed(stale, [](Peer& p) { p.deviceId = "untrusted"; p.trusted = false; });
  rt_->peers.lock()->emplace("untrusted", untrusted);
  discovery::store_verified(*rt_, changed(candidate, [](Peer& p) { p.deviceId = "untrusted"; }), ip("10.0.0.7"));
  EXPECT_EQ(rt_->peer("untrusted").value().host, "192.168.1.5");
  EXPECT_EQ(stored_row("untrusted"), "none");
}

TEST_F(DiscoveryRuntime, HandleDatagramDropsWithoutTouchingStateOrRate) {
  *rt_->interfaces.lock() = {{"lo", "127.0.0.1", "127.255.255.255", "255.0.0.0"}};
  discovery::DatagramMemory rate;
  const auto t0 = model::Clock::now();
  const std::string announce = datagram([](Members& m) { m.kind = json_string("announce"); });
  const std::string own = datagram([&](Members& m) {
    m.kind = json_string("announce");
    m.deviceId = json_string(rt_->identity.device_id);
  });
  // Outside every live subnet, and the copy's own broadcast heard back.
  discovery::handle_datagram(rt_, announce, ip("10.0.0.7"), rate, t0);
  discovery::handle_datagram(rt_, own, ip("127.0.0.1"), rate, t0);
  EXPECT_EQ(sink_->count.load(), 0);
  EXPECT_EQ(rate.rate.size(), 0u);
  EXPECT_TRUE(rt_->peers.lock()->empty());

  // Suppress the verification: its ping is not what this test is about.
  rt_->workers = network_client::max_outgoing_workers;
  discovery::handle_datagram(rt_, announce, ip("127.0.0.2"), rate, t0);
  EXPECT_EQ(sink_->count.load(), 1);
  EXPECT_EQ(rt_->peer(std::string(other_id)).value().host, "127.0.0.2");
  // The verification was refused and its slot given back.
  EXPECT_EQ(rt_->workers.load(), network_client::max_outgoing_workers);
  // Rate-limited: no second event.
  discovery::handle_datagram(rt_, announce, ip("127.0.0.2"), rate, t0 + 500ms);
  EXPECT_EQ(sink_->count.load(), 1);

  rt_->interfaces.lock()->clear();
  discovery::handle_datagram(rt_, announce, ip("127.0.0.3"), rate, t0 + 2s);
  EXPECT_EQ(sink_->count.load(), 1);
  rt_->workers = 0;
}

// A datagram may spell a listed device's id another way: it is that device,
// never a second entry, and a trusted one keeps the rules of its entry.
TEST_F(DiscoveryRuntime, HandleDatagramTakesTheListedSpellingOfTheDevice) {
  *rt_->interfaces.lock() = {{"lo", "127.0.0.1", "127.255.255.255", "255.0.0.0"}};
  // Suppress the verifications: their pings are not what this test is about.
  rt_->workers = network_client::max_outgoing_workers;
  const std::string trusted_id = "3d6f0a9e-8b7c-4d2e-a1f0-123456789abc";
  const std::string untrusted_id = "6f1c8a64-0b55-4c5e-9b3a-4f1d2f0c9e11";
  store_trusted(changed(stored_peer(true, "127.0.0.2", 24250, 0), [&](Peer& p) { p.deviceId = trusted_id; }));
  rt_->peers.lock()->emplace(untrusted_id, changed(stored_peer(false, "127.0.0.3", 24250, 0),
                                                   [&](Peer& p) { p.deviceId = untrusted_id; }));
  discovery::DatagramMemory rate;
  const auto t0 = model::Clock::now();
  const auto respelled = [](const std::string& id) { return json_string("{" + upper_case(id) + "}"); };

  // From the trusted device's own endpoint: its lastSeen only, under its spelling.
  discovery::handle_datagram(rt_, datagram([&](Members& m) { m.deviceId = respelled(trusted_id); }), ip("127.0.0.2"),
                             rate, t0);
  // From elsewhere: a trusted entry does not move on an unauthenticated word.
  discovery::handle_datagram(rt_, datagram([&](Members& m) { m.deviceId = json_string(upper_case(trusted_id)); }),
                             ip("127.0.0.4"), rate, t0);
  // The untrusted entry takes the datagram's name, as it would in its own spelling.
  discovery::handle_datagram(rt_, datagram([&](Members& m) { m.deviceId = respelled(untrusted_id); }), ip("127.0.0.3"),
                             rate, t0);
  {
    const auto peers = rt_->peers.lock();
    ASSERT_EQ(peers->size(), 2u);
    const Peer& trusted = peers->at(trusted_id);
    EXPECT_EQ(trusted.deviceId, trusted_id);
    EXPECT_EQ(trusted.displayName, "Old");
    EXPECT_EQ(trusted.host, "127.0.0.2");
    EXPECT_GE(trusted.lastSeen, model::now() - 5);
    const Peer& untrusted = peers->at(untrusted_id);
    EXPECT_EQ(untrusted.deviceId, untrusted_id);
    EXPECT_EQ(untrusted.displayName, "Desk");
    EXPECT_FALSE(untrusted.trusted);
  }
  EXPECT_EQ(stored_row(trusted_id), "127.0.0.2:24250 Old");
  rt_->workers = 0;
}

// ---- the peer map's give-way -------------------------------------------------------------

std::string numbered_id(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
  return id;
}

// A distinct source on loopback for every datagram, so that the rate limit
// passes them all.
std::uint32_t numbered_source(int i) { return ip("127.1.0.0") + static_cast<std::uint32_t>(i); }

// What a case's untrusted device has in the store or in memory: the peer's
// own message or offer, which keeps nothing, or the user's message, a
// transfer the user accepted, a stored transfer, which keep it.
enum class History { none, incoming_message, outgoing_message, offer_not_accepted, accepted_transfer, stored_transfer };

struct GiveWayCase {
  const char* name;
  int stored = 0;       // trusted devices, listed before any datagram
  int unheard = 0;      // untrusted devices listed before the loop heard any
  int heard = 0;        // untrusted devices then heard, in the order of their numbers
  std::vector<std::pair<int, History>> history{};  // by device number (stored first, then unheard, then heard)
  std::vector<int> heard_again{};                   // heard once more afterwards, in this order
  std::optional<History> all{};                     // what every untrusted device has
  bool enters = true;
  std::optional<int> leaves{};
};

class DiscoveryGiveWay : public DiscoveryRuntime {
 protected:
  void SetUp() override {
    DiscoveryRuntime::SetUp();
    if (testing::Test::HasFatalFailure()) return;
    *rt_->interfaces.lock() = {{"lo", "127.0.0.1", "127.255.255.255", "255.0.0.0"}};
    // As start-up does: the keep rule asks the transfer feature what is under way.
    transfer::register_holders(*rt_);
  }

  void hear(discovery::DatagramMemory& memory, const std::string& id, int source) {
    const std::string announce = datagram([&](Members& m) {
      m.kind = json_string("announce");
      m.deviceId = json_string(id);
      m.displayName = json_string("Alice");
    });
    discovery::handle_datagram(rt_, announce, numbered_source(source), memory, model::Clock::now());
  }

  void add_message(const std::string& peer, bool outgoing) {
    auto db = rt_->db.lock();
    auto stmt = db->prepare("INSERT INTO messages(id,peer,outgoing,text,time,status) VALUES(?1,?2,?3,'hi',1,?4)").value();
    stmt.bind(1, model::id()).bind(2, peer).bind(3, std::int64_t{outgoing ? 1 : 0});
    stmt.bind(4, std::string(outgoing ? "unconfirmed" : "delivered"));
    ASSERT_TRUE(stmt.run().has_value());
  }

  void give_history(const std::string& peer, History history) {
    switch (history) {
      case History::none:
        return;
      case History::incoming_message:
        return add_message(peer, false);
      case History::outgoing_message:
        return add_message(peer, true);
      case History::offer_not_accepted:
      case History::accepted_transfer: {
        model::Pending pending;
        pending.transfer.transferId = model::id();
        pending.transfer.peerId = peer;
        pending.transfer.status = std::string(model::transfer_offered);
        if (history == History::accepted_transfer) {
          pending.transfer.status = std::string(model::transfer_transferring);
          pending.destination = "/tmp/received";
        }
        rt_->transfers.lock()->emplace(pending.transfer.transferId, std::move(pending));
        return;
      }
      case History::stored_transfer: {
        auto db = rt_->db.lock();
        ASSERT_TRUE(store::put_transfer(*db, model::id(), R"({"peerId":")" + peer + R"("})", 1).has_value());
        return;
      }
    }
  }

  // Lists the case's devices, hears the new one, and tells what happened.
  void run(const GiveWayCase& c) {
    SCOPED_TRACE(c.name);
    rt_->peers.lock()->clear();
    rt_->transfers.lock()->clear();
    {
      auto db = rt_->db.lock();
      ASSERT_TRUE(db->exec("DELETE FROM messages; DELETE FROM transfers;").has_value());
    }
    discovery::DatagramMemory memory;
    int n = 0;
    for (int i = 0; i < c.stored; ++i, ++n) {
      Peer peer = stored_peer(true, "10.0.0.1", 1, 0);
      peer.deviceId = numbered_id(n);
      rt_->peers.lock()->emplace(peer.deviceId, peer);
    }
    for (int i = 0; i < c.unheard; ++i, ++n) {
      Peer peer = stored_peer(false, "10.0.0.1", 1, now_s);
      peer.deviceId = numbered_id(n);
      rt_->peers.lock()->emplace(peer.deviceId, peer);
    }
    const int first_heard = n;
    for (int i = 0; i < c.heard; ++i, ++n) hear(memory, numbered_id(n), n);
    int source = n;
    for (const int again : c.heard_again) hear(memory, numbered_id(again), ++source);
    // `lastSeen` is not the order: the device heard least lately looks the freshest.
    if (c.heard > 0) rt_->peers.lock()->at(numbered_id(first_heard)).lastSeen = model::now() + 3600;
    for (const auto& [i, history] : c.history) give_history(numbered_id(i), history);
    if (c.all) {
      for (int i = c.stored; i < n; ++i) give_history(numbered_id(i), *c.all);
    }
    const std::size_t before = rt_->peers.lock()->size();

    const std::string newcomer = model::id();
    hear(memory, newcomer, ++source);

    const auto peers = *rt_->peers.lock();
    EXPECT_EQ(peers.contains(newcomer), c.enters);
    std::vector<int> gone;
    for (int i = 0; i < n; ++i) {
      if (!peers.contains(numbered_id(i))) gone.push_back(i);
    }
    EXPECT_EQ(gone, c.leaves ? std::vector<int>{*c.leaves} : std::vector<int>{});
    EXPECT_EQ(peers.size(), before + (c.enters ? 1 : 0) - gone.size());
    for (int i = 0; i < c.stored; ++i) EXPECT_TRUE(peers.at(numbered_id(i)).trusted);
  }
};

TEST_F(DiscoveryGiveWay, Table) {
  const GiveWayCase cases[] = {
      {.name = "below the bound: enters, none goes", .heard = 999},
      {.name = "full of untrusted: the one heard least lately goes, whatever its lastSeen",
       .heard = 1000,
       .leaves = 0},
      {.name = "heard again: counts from its latest datagram", .heard = 1000, .heard_again = {0, 2}, .leaves = 1},
      {.name = "one not heard since the loop started goes first", .unheard = 1, .heard = 999, .leaves = 0},
      {.name = "full of stored: the device enters and none goes", .stored = 1000},
      {.name = "stored ones do not count against the bound", .stored = 1000, .heard = 999},
      {.name = "a mix at the bound: an untrusted one goes, never a stored one",
       .stored = 500,
       .heard = 1000,
       .leaves = 500},
      {.name = "what the user did stays: a forgotten device written to, one with a transfer accepted, one stored",
       .heard = 1000,
       .history = {{0, History::outgoing_message}, {1, History::accepted_transfer}, {2, History::stored_transfer}},
       .leaves = 3},
      {.name = "what a peer does by itself keeps nothing: its messages, its offer not accepted",
       .heard = 1000,
       .history = {{0, History::incoming_message}, {1, History::offer_not_accepted}},
       .leaves = 0},
      {.name = "every untrusted one chatted: the one heard least lately goes all the same",
       .stored = 10,
       .heard = 1000,
       .all = History::incoming_message,
       .leaves = 10},
      {.name = "every untrusted one was written to: the device is not entered",
       .stored = 10,
       .heard = 1000,
       .all = History::outgoing_message,
       .enters = false},
  };
  for (const GiveWayCase& c : cases) run(c);
  EXPECT_EQ(rt_->workers.load(), 0u);  // no datagram of an untrusted device dials it
}

// ---- sockets (run inside a network namespace with only loopback up) -----------------------

util::UniqueFd udp_socket(const char* address, std::uint16_t port = 0) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip(address));
  sa.sin_port = htons(port);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  const timeval tv{.tv_sec = 3, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::uint16_t port_of(const util::UniqueFd& fd) {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &length);
  return ntohs(sa.sin_port);
}

void send_to(const util::UniqueFd& fd, const std::string& text, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(ip("127.0.0.1"));
  to.sin_port = htons(port);
  ASSERT_EQ(::sendto(fd.get(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(text.size()));
}

// The next datagram on `fd` (waiting at most its 3 s time-out), or none.
std::optional<std::string> receive(const util::UniqueFd& fd, int flags = 0) {
  char buffer[2048];
  const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, flags);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// A receive loop that is stopped and joined however the test ends.
class RunningLoop {
 public:
  RunningLoop(const model::RuntimeRef& rt, util::UniqueFd socket) {
    // A sanitizer's runtime starts a helper thread of its own along with the
    // process's first thread: that one must not pass for the loop's.
    std::thread([] {}).join();
    const std::set<pid_t> before = test::thread_ids();
    thread_ = discovery::launch(rt, std::move(socket), stop_);
    const std::set<pid_t> after = test::thread_ids();
    std::vector<pid_t> started;
    std::ranges::set_difference(after, before, std::back_inserter(started));
    if (started.size() == 1) {
      tid_ = started.front();
    } else {
      ADD_FAILURE() << started.size() << " threads started with the loop";
    }
  }
  ~RunningLoop() { stop_and_join(); }
  RunningLoop(const RunningLoop&) = delete;
  RunningLoop& operator=(const RunningLoop&) = delete;

  void stop_and_join() {
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
  }

  // Whether the loop waits in the kernel: for a datagram once its socket's
  // queue is empty, or in its pause after an error.
  [[nodiscard]] bool waiting() const { return tid_ != 0 && test::asleep(tid_); }

 private:
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
  pid_t tid_ = 0;
};

class DiscoverySockets : public DiscoveryRuntime {
 protected:
  void SetUp() override {
    DiscoveryRuntime::SetUp();
    if (testing::Test::HasFatalFailure()) return;
    *rt_->interfaces.lock() = {{"lo", "127.0.0.1", "127.255.255.255", "255.0.0.0"}};
  }
};

TEST_F(DiscoverySockets, LoopAnswersADiscoverAtItsNamedPortAndListsThePeer) {
  // The loop's socket as the service binds it; the own port, so that the
  // loop's first announcement comes back to it and must be dropped.
  util::UniqueFd loop_socket = udp_socket("0.0.0.0");
  const std::uint16_t service_port = port_of(loop_socket);
  rt_->settings.lock()->port = service_port;
  // The peer sends from one socket and names another as its service port.
  const util::UniqueFd sender = udp_socket("127.0.0.1");
  const util::UniqueFd peer_service = udp_socket("127.0.0.1");

  RunningLoop loop(rt_, std::move(loop_socket));
  // The loop announces before its first receive: once it waits on an empty
  // queue, it has read its own announcement, which therefore came first.
  ASSERT_TRUE(test::eventually([&] { return loop.waiting(); }));
  send_to(sender, datagram([&](Members& m) { m.port = std::to_string(port_of(peer_service)); }), service_port);

  const auto answer = receive(peer_service);
  ASSERT_TRUE(answer.has_value());
  const Packet got = discovery::read_packet(*answer).value();
  EXPECT_EQ(got.kind, "announce");
  EXPECT_EQ(got.deviceId, rt_->identity.device_id);
  EXPECT_EQ(got.port, service_port);
  EXPECT_FALSE(receive(sender, MSG_DONTWAIT).has_value());  // never the source port

  ASSERT_TRUE(test::eventually([&] { return sink_->count.load() > 0; }));
  {
    const auto peers = rt_->peers.lock();
    ASSERT_EQ(peers->size(), 1u);  // the own broadcast was not listed
    const Peer& peer = peers->at(std::string(other_id));
    EXPECT_EQ(peer.host, "127.0.0.1");
    EXPECT_EQ(peer.port, port_of(peer_service));
    EXPECT_FALSE(peer.trusted);
  }

  const auto asked = std::chrono::steady_clock::now();
  loop.stop_and_join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  // The loop closed its socket: the port is free again.
  util::UniqueFd rebound(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(service_port);
  EXPECT_EQ(::bind(rebound.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
}

// CPU time of the whole process.
std::chrono::microseconds process_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto part = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return part(usage.ru_utime) + part(usage.ru_stime);
}

// A receive error other than the timeout does not end the iteration at
// once: an error that lasts would keep a core busy for as long as the loop
// runs.
TEST_F(DiscoverySockets, ALastingReceiveErrorDoesNotSpin) {
  // A stream socket that is not connected fails every receive at once (ENOTCONN).
  util::UniqueFd broken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  char byte = 0;
  ASSERT_LT(::recv(broken.get(), &byte, 1, MSG_DONTWAIT), 0);
  ASSERT_EQ(errno, ENOTCONN);
  rt_->interfaces.lock()->clear();
  RunningLoop loop(rt_, std::move(broken));
  // Measured from its first pause on: a loop that spins never gets there.
  EXPECT_TRUE(test::eventually([&] { return loop.waiting(); }, 5s)) << "the loop never paused after an error";
  const auto before = process_cpu();
  // The interval the CPU time is measured over, not a wait for anything.
  std::this_thread::sleep_for(1s);
  const auto used = process_cpu() - before;
  EXPECT_LT(used, 200ms) << "the loop used " << used.count() / 1000 << " ms of CPU in one second";
  const auto asked = std::chrono::steady_clock::now();
  loop.stop_and_join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
}

TEST_F(DiscoverySockets, WithAThousandUntrustedPeersANewDeviceIsAnsweredAndTakesAPlace) {
  *rt_->peers.lock() = thousand_peers();
  const util::UniqueFd peer_service = udp_socket("127.0.0.1");
  discovery::DatagramMemory rate;
  const std::string discover = datagram([&](Members& m) { m.port = std::to_string(port_of(peer_service)); });
  discovery::handle_datagram(rt_, discover, ip("127.0.0.1"), rate, model::Clock::now());
  const auto answer = receive(peer_service);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(discovery::read_packet(*answer).value().kind, "announce");
  EXPECT_EQ(sink_->count.load(), 1);
  EXPECT_EQ(rt_->peers.lock()->size(), 1000u);
  EXPECT_TRUE(rt_->peers.lock()->contains(std::string(other_id)));
  EXPECT_EQ(rt_->workers.load(), 0u);  // left to the checks
}

TEST_F(DiscoverySockets, AnnounceSendsFromEveryLiveInterfaceAndFailsWithNone) {
  const util::UniqueFd service = udp_socket("0.0.0.0");
  rt_->settings.lock()->port = port_of(service);
  *rt_->interfaces.lock() = {
      {"lo", "127.0.0.1", "127.0.0.1", "255.0.0.0"},
      {"broken", "127.0.0.1", "not-an-address", "255.0.0.0"},
  };
  ASSERT_TRUE(discovery::announce(*rt_).has_value());
  const Packet got = discovery::read_packet(receive(service).value()).value();
  EXPECT_EQ(got, (Packet{.app = "tovik-lan-messenger",
                         .version = 1,
                         .kind = "discover",
                         .deviceId = rt_->identity.device_id,
                         .displayName = "このPC",
                         .presence = Presence::online,
                         .port = port_of(service)}));

  // An address of no local interface cannot be bound: nothing went out.
  *rt_->interfaces.lock() = {{"gone", "192.0.2.1", "192.0.2.255", "255.255.255.0"}};
  EXPECT_EQ(discovery::announce(*rt_).error(), "端末検索の送信に失敗しました");
  rt_->interfaces.lock()->clear();
  EXPECT_EQ(discovery::announce(*rt_).error(), "待ち受け中のインターフェースがありません");
}

}  // namespace
