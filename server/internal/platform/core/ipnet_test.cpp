/*
 * Checks lists of networks from both sides: which addresses an accepted list contains, and which
 * lists are refused with what text. Addresses are given as strings, so each lookup also goes
 * through the address parser. The cases centre on the edges: the first address past a range, IPv4
 * written as IPv6, zones and prefix lengths at their limits.
 */
#include "platform/core/ipnet.h"

#include <gtest/gtest.h>

namespace halvo::platform {
namespace {

TEST(IPNetworks, ListsMatchTheirAddressesAndRanges) {
  auto nets = IPNetworks::parse(" 10.0.0.0/8 ,192.168.1.7, fd00::/8, 2001:db8::1, 172.16.5.9/12, "
                                "::ffff:198.51.100.0/120");
  ASSERT_TRUE(nets.has_value()) << nets.error().message();
  struct Case {
    const char* ip;
    bool in;
  };
  const Case cases[] = {
      {"10.0.0.1", true},          {"10.255.255.255", true},
      {"11.0.0.1", false},         {"192.168.1.7", true},
      {"192.168.1.8", false},      {"172.31.0.1", true},  // host bits of an entry are ignored
      {"172.32.0.1", false},       {"fd12::5", true},
      {"fe80::1%eth0", false},     {"2001:db8::1", true},
      {"2001:db8::2", false},      {"::ffff:10.1.2.3", true},  // a mapped address is its IPv4
      {"198.51.100.200", true},    {"198.51.101.1", false},
      {"fd00::1%eth0", true},      {"not an address", false},
      {"", false},                 {"::a00:1", false},  // an IPv4-compatible one is not
  };
  // The address is printed on failure, since the line number is the same for every case.
  for (const auto& c : cases) EXPECT_EQ(nets->contains(c.ip), c.in) << c.ip;

  const auto loop = IPNetworks::loopback();
  for (const char* ip : {"127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(loop.contains(ip)) << ip;
  for (const char* ip : {"128.0.0.1", "::2", "10.0.0.1"}) EXPECT_FALSE(loop.contains(ip)) << ip;

  // The spaces show that the word is trimmed before it is compared.
  auto none = IPNetworks::parse(" none ");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(none->contains("127.0.0.1"));

  // A mapped range counts over the whole IPv6 form: /104 is the IPv4 /8, /96 every IPv4 address.
  auto mapped = IPNetworks::parse("::ffff:10.0.0.0/104");
  ASSERT_TRUE(mapped.has_value()) << mapped.error().message();
  for (const char* ip : {"10.0.0.1", "10.255.0.9", "::ffff:10.1.2.3"})
    EXPECT_TRUE(mapped->contains(ip)) << ip;
  for (const char* ip : {"11.0.0.1", "192.0.2.1", "::1", "::a00:1", "2001:db8::1"})
    EXPECT_FALSE(mapped->contains(ip)) << ip;
  // /96 is the shortest prefix a mapped entry may have: it fixes just the mapped part and leaves
  // all 32 IPv4 bits open.
  auto everyIPv4 = IPNetworks::parse("::ffff:0.0.0.0/96");
  ASSERT_TRUE(everyIPv4.has_value());
  EXPECT_TRUE(everyIPv4->contains("203.0.113.9"));
  EXPECT_FALSE(everyIPv4->contains("2001:db8::9"));

  auto all = IPNetworks::parse("0.0.0.0/0, ::/0");
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->contains("203.0.113.9"));
  EXPECT_TRUE(all->contains("2001:db8::9"));
}

TEST(IPNetworks, RefusesWhatIsNotAnAddressOrRange) {
  struct Case {
    const char* list;
    const char* error;
  };
  // The quoted text is the trimmed entry at fault, not the list, so a trailing comma reports an
  // empty entry. The /95 case is one bit short of the limit and comes second in its list, which
  // shows that a good first entry does not save the rest.
  const Case cases[] = {
      {"10.0.0.300", R"("10.0.0.300" is not an IP address or CIDR range)"},
      {"10.0.0.1,,10.0.0.2", R"("" is not an IP address or CIDR range)"},
      {"10.0.0.1,", R"("" is not an IP address or CIDR range)"},
      {"", R"("" is not an IP address or CIDR range)"},
      {"10.0.0.0/33", R"("10.0.0.0/33" is not an IP address or CIDR range)"},
      {"10.0.0.0/", R"("10.0.0.0/" is not an IP address or CIDR range)"},
      {"10.0.0.0/-1", R"("10.0.0.0/-1" is not an IP address or CIDR range)"},
      {"10.0.0.0/+8", R"("10.0.0.0/+8" is not an IP address or CIDR range)"},
      {"::/129", R"("::/129" is not an IP address or CIDR range)"},
      {"fe80::1%eth0", R"("fe80::1%eth0" is not an IP address or CIDR range)"},
      {"proxy.local", R"("proxy.local" is not an IP address or CIDR range)"},
      {"10.0.0.1 10.0.0.2", R"("10.0.0.1 10.0.0.2" is not an IP address or CIDR range)"},
      {"none, 10.0.0.1", R"("none" is not an IP address or CIDR range)"},
      // Read over 128 bits these would trust every IPv4 client (::/8 holds them all).
      {"::ffff:10.0.0.0/8",
       R"("::ffff:10.0.0.0/8" is an IPv4-mapped range shorter than /96; write an IPv4 range in IPv4 form)"},
      {"10.0.0.1, ::FFFF:0a00:0/95",
       R"("::FFFF:0a00:0/95" is an IPv4-mapped range shorter than /96; write an IPv4 range in IPv4 form)"},
  };
  for (const auto& c : cases) {
    auto got = IPNetworks::parse(c.list);
    // ASSERT, because reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(got.has_value()) << c.list;
    EXPECT_EQ(got.error().message(), c.error) << c.list;
  }
}

}  // namespace
}  // namespace halvo::platform
