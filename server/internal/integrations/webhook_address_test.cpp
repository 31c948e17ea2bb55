// Which webhook addresses pass, as tables.
#include "integrations/webhook_address.h"

#include <gtest/gtest.h>

namespace halvo::integrations {
namespace {

TEST(WebhookAddress, TypedAddresses) {
  struct Case {
    const char* url;
    bool valid;
  } cases[] = {
      {"https://discord.com/api/webhooks/1/abc", true},
      {"HTTPS://discord.com/api/webhooks/1/abc", true},
      {"  https://discord.com/x  ", true},
      {"https://203.0.113.9.nip.io/x", true},  // a name: resolved at delivery, not here
      {"https://user:pw@discord.com:443/x", true},
      {"https://discord.com@127.0.0.1/x", false},
      {"https://%6c%6fcalhost/x", false},
      {"https://8.8.8.8/x", true},
      {"https://[2606:4700::1111]/x", true},
      {"http://discord.com/api/webhooks/1/abc", false},
      {"https:///path", false},
      {"https:host", false},
      {"discord.com/api/webhooks", false},
      {"", false},
      {"ftp://discord.com/x", false},
      {"https://localhost/x", false},
      {"https://LOCALHOST./x", false},
      {"https://api.localhost/x", false},
      {"https://127.0.0.1/x", false},
      {"https://127.8.9.10:8443/x", false},
      {"https://10.1.2.3/x", false},
      {"https://172.16.0.1/x", false},
      {"https://172.31.255.255/x", false},
      {"https://192.168.1.1/x", false},
      {"https://169.254.169.254/latest/meta-data", false},
      {"https://100.64.0.1/x", false},
      {"https://0.0.0.0/x", false},
      {"https://[::1]/x", false},
      {"https://[fe80::1]/x", false},
      {"https://[fd00::1]/x", false},
      {"https://[::ffff:127.0.0.1]/x", false},
      {"https://[::ffff:10.0.0.1]/x", false},
  };
  for (const Case& c : cases) {
    auto st = validateWebhookURL(c.url);
    EXPECT_EQ(st.has_value(), c.valid) << c.url;
    // Every refusal must carry the one fixed message, compared whole, so an error text that
    // repeated part of the address would fail here.
    if (!st) {
      EXPECT_EQ(st.error().message(), kBadWebhookMessage) << c.url;
    }
  }
}

TEST(WebhookAddress, PublicRanges) {
  struct Case {
    const char* ip;
    bool isPublic;
  } cases[] = {
      {"8.8.8.8", true},
      {"172.15.255.255", true},
      {"172.32.0.0", true},
      {"100.128.0.1", true},
      {"2606:4700::1111", true},
      {"::ffff:8.8.8.8", true},
      {"127.0.0.1", false},
      {"10.0.0.1", false},
      {"192.168.0.1", false},
      {"169.254.1.1", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"192.0.2.1", false},
      {"::", false},
      {"::1", false},
      {"fc00::1", false},
      {"fe80::1", false},
      {"ff02::1", false},
      {"2001:db8::1", false},
      {"64:ff9b::a00:1", false},
      {"not an address", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPublicAddress(c.ip), c.isPublic) << c.ip;
}

}  // namespace
}  // namespace halvo::integrations
