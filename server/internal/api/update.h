// The app's announced identity (version, protocol) and the rules of the update gate: the retire
// floor of the update policy, the minimum raised to it, and when an app is to be retired.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "appupdate/policy.h"
#include "platform/http/types.h"

namespace halvo::api {

// The longest app version or protocol text kept: both are stored with the session and written
// into every log line of its requests.
inline constexpr std::size_t kMaxClientText = 64;

// The first X-Halvo-Version header, trimmed, made valid UTF-8 without control characters and
// cut to kMaxClientText bytes (boundedText); "" when absent. Behind authed the session's stored
// version stands in when the app sent none.
std::string clientVersion(const platform::http::Request& req);
// The first X-Halvo-Protocol header, read as clientVersion reads the version.
std::string clientProtocol(const platform::http::Request& req);
// clientProtocol read as a decimal integer (sign allowed); 0 when it is not one.
std::int64_t clientProtocolNumber(const platform::http::Request& req);

// Whether the app speaks this gateway's protocol, and the sentence shown on the television
// when it does not (empty when it does).
struct Compatibility {
  bool compatible = false;
  std::string message;
};
Compatibility compatibilityFor(const platform::http::Request& req);

// The retire floor: the trimmed retireBelowVersion, in force only when the policy is enabled,
// has a download URL, and the floor is not above the latest version; "" otherwise.
std::string destructiveUpdateFloor(const appupdate::Policy& policy);
// The policy with its minimum raised to the floor in force (when the minimum is blank or
// lower), so an app below the floor is always told "mandatory".
appupdate::Policy effectiveUpdatePolicy(appupdate::Policy policy);
// Whether an app at `appVersion` is to be retired: the decision is "mandatory" with a download
// URL, the floor is set, and the app is below it.
bool mustRetireForUpdate(const appupdate::Decision& decision, std::string_view appVersion,
                         std::string_view floor);

}  // namespace halvo::api
