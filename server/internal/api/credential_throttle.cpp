#include "api/credential_throttle.h"

#include <algorithm>
#include <string>

#include "platform/core/text.h"

namespace halvo::api {
namespace {

// User names are matched by Emby without regard to case: so are their keys.
std::string userKey(std::string_view userName) {
  return platform::toLower(platform::trimSpace(userName));
}

// The NUL cannot occur in an address, so a pair's key cannot be made to look like another's.
std::string pairKey(std::string_view user, std::string_view ip) {
  std::string key(user);
  key.push_back('\0');
  key.append(ip);
  return key;
}

throttle::Throttle::Options firstFailure(throttle::Throttle::Options options) {
  options.limit = 1;
  return options;
}

}  // namespace

CredentialThrottle::CredentialThrottle(std::string warning, throttle::Throttle::Options options)
    : warning_(std::move(warning)),
      addresses_(options),
      userNames_(options),
      failedFor_(firstFailure(std::move(options))) {}

std::optional<platform::Clock::duration> CredentialThrottle::refusedFor(std::string_view ip,
                                                                        std::string_view userName) {
  auto refused = addresses_.refusedFor(ip);
  if (const std::string user = userKey(userName); !user.empty()) {
    // A user name under attack holds off only the addresses that failed for it, each as long
    // as both its own failure and the name's count are remembered.
    if (const auto forUser = userNames_.refusedFor(user); forUser > platform::Clock::duration::zero()) {
      refused = std::max(refused, std::min(forUser, failedFor_.refusedFor(pairKey(user, ip))));
    }
  }
  if (refused <= platform::Clock::duration::zero()) return std::nullopt;
  return refused;
}

std::optional<platform::Clock::duration> CredentialThrottle::attempt(std::string_view ip,
                                                                     std::string_view userName,
                                                                     const logging::Logger& log) {
  const std::string user = userKey(userName);
  if (!user.empty()) {
    if (auto refused = refusedFor(ip, userName)) return refused;
  }
  // The address is checked and counted in one step: its limit holds however many attempts it
  // sends at once.
  bool reached = false;
  if (const auto refused = addresses_.take(ip, &reached);
      refused > platform::Clock::duration::zero()) {
    return refused;
  }
  if (reached) log.warn(warning_, {{"ip", ip}});
  if (user.empty()) return std::nullopt;
  failedFor_.fail(pairKey(user, ip));
  if (userNames_.fail(user)) {
    log.warn(warning_, {{"username", std::string(platform::trimSpace(userName))}, {"ip", ip}});
  }
  return std::nullopt;
}

void CredentialThrottle::forgive(std::string_view ip, std::string_view userName) {
  addresses_.forgive(ip);
  if (const std::string user = userKey(userName); !user.empty()) {
    failedFor_.forgive(pairKey(user, ip));
    userNames_.forgive(user);
  }
}

void setRetryAfter(platform::http::ResponseWriter& w, platform::Clock::duration refused) {
  w.header().set("Retry-After", std::to_string(throttle::retryAfterSeconds(refused)));
}

}  // namespace halvo::api
