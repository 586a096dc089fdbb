/*
 * Checks, mostly with tables of cases, how IPv4 addresses enumerated on a machine become a sorted
 * interface list and how one address is picked from it. Hand-built entries go through
 * usable_interfaces, while one test asks the running system through interfaces. The rank of an
 * address then decides which interface is preferred and whether a newly seen address replaces the
 * one stored for a peer. The last tests follow that choice into the peer record that describes
 * this device, with its fallbacks when no live interface gives an address.
 */
#include "base/interface_list.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

#include "util/ipv4.hpp"

namespace {

using interface_list::EnumeratedAddress;
using interface::Interface;

// value() throws when the strict parser refuses the text, so a typo in a table ends the test
// instead of comparing against some other address.
std::uint32_t ip(const char* text) { return util::ipv4::parse(text).value(); }

// ---- interface list --------------------------------------------------------------

EnumeratedAddress broadcasting(const char* name, const char* address, const char* broadcast,
                               const char* netmask = "255.255.255.0") {
  // The flags include IFF_BROADCAST, which is what lets the expected rows carry the broadcast
  // field through unchanged.
  return {.name = name,
          .flags = IFF_UP | IFF_BROADCAST,
          .address = ip(address),
          .netmask = ip(netmask),
          .broadcast_field = ip(broadcast)};
}

// Leaves the broadcast field empty, so an expected row built from this repeats the address as its
// broadcast, with the netmask 255.0.0.0.
EnumeratedAddress plain(const char* name, const char* address, unsigned flags = IFF_UP) {
  return {.name = name, .flags = flags, .address = ip(address), .netmask = ip("255.0.0.0"), .broadcast_field = {}};
}

// Lets a row leave out what the system did not report. An empty address stands for an entry that
// is not IPv4, an empty netmask or broadcast for a missing field.
EnumeratedAddress entry(const char* name, unsigned flags, std::optional<std::uint32_t> address,
                        std::optional<std::uint32_t> netmask = {}, std::optional<std::uint32_t> broadcast = {}) {
  return {.name = name, .flags = flags, .address = address, .netmask = netmask, .broadcast_field = broadcast};
}

struct ListCase {
  const char* name;
  std::vector<EnumeratedAddress> entries;
  // Compared element by element, so a row fixes the order of the result as well as its content.
  std::vector<Interface> expected;
};

std::vector<ListCase> list_cases() {
  return {
      {"broadcast address as reported",
       {broadcasting("en0", "192.168.1.5", "192.168.1.255")},
       {{"en0", "192.168.1.5", "192.168.1.255", "255.255.255.0"}}},
      {"no broadcast reported: the address itself",
       {entry("en0", IFF_UP | IFF_BROADCAST, ip("10.0.0.2"), ip("255.0.0.0"))},
       {{"en0", "10.0.0.2", "10.0.0.2", "255.0.0.0"}}},
      // The field holds the far end of the link there, never a broadcast address.
      {"point-to-point: the remote address is not the broadcast",
       {entry("tun0", IFF_UP | IFF_POINTOPOINT, ip("10.8.0.6"), ip("255.255.255.255"), ip("10.8.0.5"))},
       {{"tun0", "10.8.0.6", "10.8.0.6", "255.255.255.255"}}},
      // Code that admits peers from an interface's subnet must never see a wider one.
      {"no netmask reported: the address alone",
       {entry("x0", IFF_UP, ip("10.0.0.2"))},
       {{"x0", "10.0.0.2", "10.0.0.2", "255.255.255.255"}}},
      {"non-IPv4, any-address and multicast are dropped",
       {entry("en0", IFF_UP, std::nullopt),
        plain("en0", "0.0.0.0"),
        plain("en0", "224.0.0.1"),
        plain("en0", "239.255.255.255"),
        plain("en0", "223.255.255.255"),
        plain("en0", "240.0.0.1"),
        plain("en0", "255.255.255.255")},
       {{"en0", "223.255.255.255", "223.255.255.255", "255.0.0.0"},
        {"en0", "240.0.0.1", "240.0.0.1", "255.0.0.0"},
        {"en0", "255.255.255.255", "255.255.255.255", "255.0.0.0"}}},
      {"no flag or state filters the list",
       {plain("lo", "127.0.0.1", IFF_UP | IFF_LOOPBACK), plain("eth9", "169.254.7.7", 0)},
       {{"eth9", "169.254.7.7", "169.254.7.7", "255.0.0.0"}, {"lo", "127.0.0.1", "127.0.0.1", "255.0.0.0"}}},
      {"two addresses of one interface sort by text",
       {plain("en0", "10.0.0.9"), plain("en0", "10.0.0.10")},
       {{"en0", "10.0.0.10", "10.0.0.10", "255.0.0.0"}, {"en0", "10.0.0.9", "10.0.0.9", "255.0.0.0"}}},
      {"names sort bytewise",
       {plain("en2", "10.0.0.1"), plain("en10", "10.0.0.1"), plain("en", "10.0.0.1"), plain("Wi", "10.0.0.1")},
       {{"Wi", "10.0.0.1", "10.0.0.1", "255.0.0.0"},
        {"en", "10.0.0.1", "10.0.0.1", "255.0.0.0"},
        {"en10", "10.0.0.1", "10.0.0.1", "255.0.0.0"},
        {"en2", "10.0.0.1", "10.0.0.1", "255.0.0.0"}}},
      {"a repeated name and address is kept once, the first",
       {broadcasting("en0", "192.168.1.5", "192.168.1.255"), plain("en1", "10.0.0.1"),
        broadcasting("en0", "192.168.1.5", "192.168.1.5", "255.255.255.255")},
       {{"en0", "192.168.1.5", "192.168.1.255", "255.255.255.0"}, {"en1", "10.0.0.1", "10.0.0.1", "255.0.0.0"}}},
      {"the same address on two interfaces stays twice",
       {plain("en1", "10.0.0.1"), plain("en0", "10.0.0.1")},
       {{"en0", "10.0.0.1", "10.0.0.1", "255.0.0.0"}, {"en1", "10.0.0.1", "10.0.0.1", "255.0.0.0"}}},
      {"empty enumeration", {}, {}},
  };
}

TEST(DiscoveryInterfaces, UsableInterfacesTable) {
  for (const ListCase& c : list_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(interface_list::usable_interfaces(c.entries), c.expected);
  }
}

// Runs in the test namespace, where loopback is up.
TEST(DiscoveryInterfaces, SystemListIsUsableSortedAndHasLoopback) {
  const auto list = interface_list::interfaces();
  // Stops here on failure, since the lines below dereference the result.
  ASSERT_TRUE(list.has_value()) << list.error();
  // The loopback entry repeats its address as the broadcast, as any entry without a broadcast
  // address does.
  EXPECT_NE(std::ranges::find(*list, Interface{"lo", "127.0.0.1", "127.0.0.1", "255.0.0.0"}), list->end());
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Interface& e = (*list)[i];
    ASSERT_TRUE(util::ipv4::parse(e.address).has_value()) << e.address;
    EXPECT_LT(interface_list::address_rank(*util::ipv4::parse(e.address)), 4u) << e.address;
    if (i > 0) {
      // Strictly less, not less or equal, so this proves the order and also that no pair of name
      // and address occurs twice. The addresses compare as text here.
      EXPECT_LT(std::tie((*list)[i - 1].name, (*list)[i - 1].address), std::tie(e.name, e.address));
    }
  }
}

// ---- address rank and preferred interface -------------------------------------

TEST(DiscoveryRank, Table) {
  struct Case {
    const char* address;
    unsigned rank;
  };
  const Case cases[] = {
      {"10.0.0.0", 0},        {"10.255.255.255", 0}, {"172.16.0.0", 0},      {"172.31.255.255", 0},
      {"192.168.0.1", 0},     {"172.15.255.255", 1}, {"172.32.0.0", 1},      {"192.169.0.1", 1},
      {"100.64.0.1", 1},      {"0.0.0.1", 1},        {"255.255.255.254", 1}, {"240.0.0.1", 1},
      {"169.253.0.1", 1},     {"11.0.0.0", 1},       {"169.254.0.1", 2},     {"169.254.255.255", 2},
      {"127.5.5.5", 3},       {"127.0.0.1", 3},      {"0.0.0.0", 4},         {"255.255.255.255", 4},
      {"224.0.0.0", 4},       {"239.255.255.255", 4}, {"223.255.255.255", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(interface_list::address_rank(ip(c.address)), c.rank);
  }
}

TEST(DiscoveryPreferredInterface, Table) {
  struct Case {
    const char* name;
    std::vector<Interface> list;
    int expected;  // index into list, -1 for none
  };
  // The address doubles as the broadcast, which plays no part in the choice made here.
  const auto at = [](const char* name, const char* address, const char* netmask = "255.255.255.0") {
    return Interface{name, address, address, netmask};
  };
  const Case cases[] = {
      {"rank beats name", {at("en0", "203.0.113.5"), at("en1", "192.168.1.20")}, 1},
      {"name beats address", {at("en0", "192.168.1.5"), at("bridge100", "192.168.2.1")}, 1},
      {"address compared as a number", {at("en0", "10.0.0.10"), at("en0", "10.0.0.9")}, 1},
      {"public beats link-local", {at("en0", "169.254.1.1"), at("en1", "8.8.8.8")}, 1},
      {"link-local beats loopback", {at("lo", "127.0.0.1"), at("lo0", "169.254.1.1")}, 1},
      {"loopback alone", {at("lo", "127.0.0.1", "255.0.0.0")}, 0},
      {"unparsable entries are skipped", {at("a", "010.0.0.1"), at("b", "203.0.113.1"), at("c", "")}, 1},
      {"the first of equal entries", {at("en0", "10.0.0.1", "255.0.0.0"), at("en0", "10.0.0.1")}, 0},
      {"nothing parsable", {at("en0", "10.0.0"), at("en1", "host")}, -1},
      {"empty list", {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Interface* best = interface_list::preferred_interface(c.list);
    if (c.expected < 0) {
      EXPECT_EQ(best, nullptr);
    } else {
      // Compares pointers, not values: this tells equal entries apart and shows that the result
      // points into the caller's list, so it must not be used after that list is gone.
      EXPECT_EQ(best, &c.list[static_cast<std::size_t>(c.expected)]);
    }
  }
}

// ---- endpoint preference ----------------------------------------------------------

TEST(DiscoveryPreferEndpoint, Table) {
  // A fixed time in seconds, passed in by the caller, keeps the age rows exact and independent of
  // the clock.
  constexpr std::uint64_t now = 1'700'000'000;
  struct Case {
    const char* name;
    const char* host;
    std::uint64_t last_seen;
    const char* address;
    bool expected;
  };
  // A stored host that does not parse, the same address, or an age of 90 seconds or more lets the
  // new address in whatever its rank. Otherwise it must rank strictly better: link-local (2)
  // yields to private (0), but two private addresses keep the stored one. The future row matters
  // because now minus a later last_seen would wrap to a huge unsigned age and look stale.
  const Case cases[] = {
      {"stored host empty", "", now, "203.0.113.9", true},
      {"stored host is a name", "peer.local", now, "203.0.113.9", true},
      {"stored host not strict dotted decimal", "192.168.001.7", now, "203.0.113.9", true},
      {"same address while fresh", "203.0.113.9", now, "203.0.113.9", true},
      {"never seen", "192.168.1.7", 0, "203.0.113.9", true},
      {"age 89 s is fresh", "192.168.1.7", now - 89, "203.0.113.9", false},
      {"age 90 s is stale", "192.168.1.7", now - 90, "203.0.113.9", true},
      {"seen in the future counts as fresh", "192.168.1.7", now + 3600, "203.0.113.9", false},
      {"link-local yields to private", "169.254.3.4", now, "192.168.1.7", true},
      {"private keeps against link-local", "192.168.1.7", now, "169.254.3.4", false},
      {"two private addresses", "192.168.1.7", now, "10.0.0.7", false},
      {"public yields to private", "203.0.113.9", now, "10.0.0.7", true},
      {"loopback yields to link-local", "127.0.0.1", now, "169.254.3.4", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Peer peer;
    peer.host = c.host;
    peer.lastSeen = c.last_seen;
    EXPECT_EQ(interface_list::prefer_endpoint(peer, ip(c.address), now), c.expected);
  }
}

// ---- own peer record ---------------------------------------------------------------

TEST(DiscoverySelfHost, Table) {
  using List = model::Result<std::vector<Interface>>;
  struct Case {
    const char* name;
    std::vector<Interface> live;
    List enumerated;
    std::string settings_address;
    std::string expected;
    // Whether the fallback enumeration must have run for this row.
    bool enumerates;
  };
  const Interface en0{"en0", "192.168.1.5", "192.168.1.255", "255.255.255.0"};
  const Interface lo{"lo", "127.0.0.1", "127.0.0.1", "255.0.0.0"};
  const Interface public_en1{"en1", "203.0.113.4", "203.0.113.4", "255.255.255.0"};
  const Interface unparsable{"en2", "192.168.1", "192.168.1", "255.255.255.0"};
  // The rows walk down the fallbacks: the preferred live interface, then the preferred enumerated
  // one, then the settings address, then 127.0.0.1. A live list whose entries do not parse counts
  // as having none, and a failed enumeration is not an error, it just moves on to the next step.
  const Case cases[] = {
      {"preferred live interface", {public_en1, en0}, std::vector{lo}, "10.9.9.9", "192.168.1.5", false},
      {"no live interface: preferred of all", {}, std::vector{lo, public_en1}, "10.9.9.9", "203.0.113.4", true},
      {"live list without an address", {unparsable}, std::vector{lo}, "", "127.0.0.1", true},
      {"failing enumeration: settings address", {}, std::unexpected("boom"), "10.9.9.9", "10.9.9.9", true},
      {"nothing at all", {}, std::unexpected("boom"), "", "127.0.0.1", true},
      {"empty enumeration, empty settings", {}, std::vector<Interface>{}, "", "127.0.0.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool enumerated = false;
    // Records the call, so the test can see that a usable live interface spares the enumeration.
    const auto enumerate = [&] {
      enumerated = true;
      return c.enumerated;
    };
    EXPECT_EQ(interface_list::self_host(c.live, enumerate, c.settings_address), c.expected);
    EXPECT_EQ(enumerated, c.enumerates);
  }
}

TEST(DiscoverySelfPeer, DescribesThisDeviceFromSettingsAndLiveList) {
  model::Settings settings;
  settings.displayName = "端末A";
  settings.presence = model::Presence::busy;
  settings.port = 24251;
  // The descriptor, database and remaining arguments are empty, as the record is built from the
  // identity, the settings and the live list.
  model::Runtime runtime(model::Identity{.device_id = "own-device", .certificate = {}, .key = {}}, settings,
                         util::UniqueFd{},
                         util::sqlite::Db{}, {}, {}, "", "");
  *runtime.interfaces.lock() = {{"en0", "192.168.1.5", "192.168.1.255", "255.255.255.0"}};

  // self_peer stamps the record from the clock, so the test brackets it between two readings. Both
  // bounds are inclusive because all three may fall on the same tick.
  const std::uint64_t before = model::now();
  const model::Peer self = interface_list::self_peer(runtime);
  EXPECT_EQ(self.deviceId, "own-device");
  EXPECT_EQ(self.displayName, "端末A");
  EXPECT_EQ(self.presence, model::Presence::busy);
  EXPECT_EQ(self.host, "192.168.1.5");
  EXPECT_EQ(self.port, 24251);
  EXPECT_TRUE(self.trusted);
  EXPECT_FALSE(self.latencyMs.has_value());
  EXPECT_GE(self.lastSeen, before);
  EXPECT_LE(self.lastSeen, model::now());
  EXPECT_EQ(self.unread, 0u);
}

}  // namespace
