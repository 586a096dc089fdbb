/*
 * Checks that IPv4 text is read strictly and that formatting an address gives back the text it was
 * parsed from.
 */
#include "util/ipv4.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Ipv4, ParseAcceptsOnlyStrictDottedDecimal) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> address;
  };
  const Case cases[] = {
      {"0.0.0.0", 0},
      {"255.255.255.255", 0xFFFFFFFF},
      {"192.168.1.20", 0xC0A80114},
      {"10.0.0.10", 0x0A00000A},
      {"256.0.0.1", std::nullopt},
      {"1.2.3.04", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"1.2.3.0000", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.", std::nullopt},
      {".1.2.3", std::nullopt},
      {"1..2.3", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"1.2.3.-4", std::nullopt},
      {"0x1.2.3.4", std::nullopt},
      {"16909060", std::nullopt},
      {"", std::nullopt},
      {"host.local", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(util::ipv4::parse(c.text), c.address);
  }
}

TEST(Ipv4, FormatRoundTrips) {
  // Holds only because the parser refuses leading zeros, which leaves one spelling per address.
  for (const char* text : {"0.0.0.0", "255.255.255.255", "10.0.0.9", "172.31.255.1", "1.20.100.200"}) {
    EXPECT_EQ(util::ipv4::format(util::ipv4::parse(text).value()), text);
  }
}

}  // namespace
