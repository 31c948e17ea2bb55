// What the throttles count by: an IPv4 address (also as NAT64 carries it), an IPv6 client's /64
// whatever its host half or zone, a link-local host as itself, and user names without regard to
// case, each as a fixed-size key.
#include "throttle/keys.h"

#include <gtest/gtest.h>

#include <string>

namespace halvo::throttle {
namespace {

TEST(Address, IPv6ClientsCountAsTheirSlash64) {
  struct Case {
    const char* ip;
    const char* text;
    const char* network;  // "" for none
  };
  const Case cases[] = {
      {"203.0.113.5", "203.0.113.5", "203.0.113.0/24"},
      {"::ffff:203.0.113.5", "203.0.113.5", "203.0.113.0/24"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64", "2001:db8:1::/48"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64", "2001:db8:1::/48"},
      {"2001:db8:ffff:ffff::1", "2001:db8:ffff:ffff::/64", "2001:db8:ffff::/48"},
      // A link-local address is one host of its link, whatever its zone; the link is the
      // network.
      {"fe80::1%7", "fe80::1", "fe80::/64"},
      {"fe80::2%eth0", "fe80::2", "fe80::/64"},
      {"febf:0:0:5::a", "febf:0:0:5::a", "febf:0:0:5::/64"},
      {"fec0::1", "fec0::/64", "fec0::/48"},
      // NAT64 carries its IPv4 client.
      {"64:ff9b::cb00:7105", "203.0.113.5", "203.0.113.0/24"},
      {"64:ff9b::203.0.113.6", "203.0.113.6", "203.0.113.0/24"},
      {"64:ff9b:0:1::cb00:7105", "64:ff9b:0:1::/64", "64:ff9b::/48"},
      {"::1", "::/64", "::/48"},
      {"unknown", "unknown", ""},
      {"", "unknown", ""},
  };
  for (const auto& c : cases) {
    const Address a = Address::of(c.ip);
    EXPECT_EQ(a.text(), c.text) << c.ip;
    const auto net = a.network();
    EXPECT_EQ(net ? net->text() : "", c.network) << c.ip;
    // A network is no client address: its key is its own, and it has no network of its own.
    if (net) {
      EXPECT_NE(net->key(), a.key()) << c.ip;
      EXPECT_FALSE(net->network().has_value()) << c.ip;
      EXPECT_EQ(Client::of(c.ip).network(), net->key()) << c.ip;
    } else {
      EXPECT_FALSE(Client::of(c.ip).network().has_value()) << c.ip;
    }
  }
  EXPECT_NE(Address::of("203.0.113.0").key(), Address::of("203.0.113.5").network()->key());

  // One key per client network: host halves and zones make no new ones.
  const Key net = Address::of("2001:db8:1:2::1").key();
  for (const char* ip :
       {"2001:db8:1:2::2", "2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::1%9"})
    EXPECT_EQ(Address::of(ip).key(), net) << ip;
  EXPECT_EQ(Address::of("fe80::1%1").key(), Address::of("fe80::1%2").key());
  EXPECT_NE(Address::of("fe80::1%1").key(), Address::of("fe80::2%1").key());
  EXPECT_EQ(Address::of("64:ff9b::cb00:7105").key(), Address::of("203.0.113.5").key());
  EXPECT_NE(Address::of("64:ff9b::cb00:7105").key(), Address::of("64:ff9b::cb00:7106").key());
  EXPECT_NE(Address::of("2001:db8:1:3::1").key(), net);
  // An IPv4 address is itself, in either form, and never an IPv6 network.
  EXPECT_EQ(Address::of("::ffff:203.0.113.5").key(), Address::of("203.0.113.5").key());
  EXPECT_NE(Address::of("203.0.113.5").key(), Address::of("203.0.113.6").key());
  EXPECT_NE(Address::of("::cb00:7105").key(), Address::of("203.0.113.5").key());
  EXPECT_NE(Address::of("unknown").key(), Address::of("::").key());
}

TEST(NameKey, CaseAndSurroundingSpaceMakeNoNewName) {
  EXPECT_EQ(nameKey(" Alice "), nameKey("alice"));
  EXPECT_EQ(nameKey("ÉLODIE"), nameKey("élodie"));
  EXPECT_NE(nameKey("alice"), nameKey("alicf"));
  EXPECT_NE(nameKey(std::string(8000, 'a')), nameKey(std::string(7999, 'a')));
  // Kinds of keys never meet: a name spelling an address is not that address.
  EXPECT_NE(nameKey("203.0.113.5"), Address::of("203.0.113.5").key());
  EXPECT_NE(deviceKey("203.0.113.5"), Address::of("203.0.113.5").key());
  EXPECT_NE(deviceKey("alice"), nameKey("alice"));
  // A device id is taken as sent: case and spaces make another device.
  EXPECT_NE(deviceKey("Lounge"), deviceKey("lounge"));
  EXPECT_NE(deviceKey("lounge "), deviceKey("lounge"));
  const Key pair = pairKey(nameKey("alice"), deviceKey("lounge"));
  EXPECT_EQ(pair, pairKey(nameKey("ALICE"), deviceKey("lounge")));
  EXPECT_NE(pair, pairKey(nameKey("bob"), deviceKey("lounge")));
  EXPECT_NE(pair, pairKey(nameKey("alice"), deviceKey("den")));
}

TEST(Address, UnknownIsNoClientsOwn) {
  EXPECT_FALSE(Address::of("unknown").known());
  EXPECT_FALSE(Address::of("").known());
  EXPECT_TRUE(Address::of("203.0.113.5").known());
  EXPECT_TRUE(Address::of("2001:db8::1").known());
}

}  // namespace
}  // namespace halvo::throttle
