// Shared by the tests of the admin router, the console and the installer: a gateway configured
// with an admin token and a release publish token, a clock the test moves, and cookies made the
// way the gateway makes them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "api/install/installer.h"
#include "platform/core/crypto.h"
#include "platform/core/timeutil.h"
#include "platform/http/types.h"

namespace halvo::api::testing {

inline constexpr std::string_view kAdminToken = "s3cret-admin";
inline constexpr std::string_view kPublishToken = "publish-t0ken";
inline constexpr std::string_view kPlain404 = "404 page not found\n";
inline constexpr std::int64_t kTestNow = 1'750'000'000;

// A `halvo_installer` value signed with the publish token's key, ending `secondsLeft` after
// kTestNow.
inline std::string sessionCookie(std::int64_t secondsLeft, std::string_view token = kPublishToken) {
  return install::sessionCookieValue(install::installerKey(token), kTestNow + secondsLeft,
                                     std::string(16, '\x5a'));
}

// The value of the admin cookie for kAdminToken under kPublishToken, bound to the installer
// session whose cookie value is `session`.
inline std::string adminCookie(std::string_view session) {
  std::string data(kAdminToken);
  data.push_back('\0');
  data.append(session);
  return platform::base64UrlEncode(
      install::installerMAC(install::installerKey(kPublishToken), install::kPurposeAdmin, data));
}

// The Set-Cookie lines of an answer for one cookie name.
inline std::vector<std::string> setCookies(const platform::http::Header& h, std::string_view name) {
  std::vector<std::string> out;
  for (auto v : h.values("Set-Cookie")) {
    if (v.starts_with(std::string(name) + "=")) out.emplace_back(v);
  }
  return out;
}

}  // namespace halvo::api::testing
