#include "api/credential_throttle.h"

#include <string>

#include "api/logcontext.h"
#include "platform/core/text.h"

namespace halvo::api {
namespace {

std::string addressKey(const platform::http::Request& req) { return "ip " + throttleClientIP(req); }

// User names are matched by Emby without regard to case: so are their keys.
std::string userKey(std::string_view userName) {
  return "user " + platform::toLower(platform::trimSpace(userName));
}

}  // namespace

CredentialThrottle::CredentialThrottle(std::string warning, throttle::Throttle::Options options)
    : warning_(std::move(warning)), throttle_(std::move(options)) {}

std::optional<platform::Clock::duration> CredentialThrottle::refusedFor(
    const platform::http::Request& req, std::string_view userName) {
  auto refused = throttle_.refusedFor(addressKey(req));
  if (!platform::trimSpace(userName).empty()) {
    refused = std::max(refused, throttle_.refusedFor(userKey(userName)));
  }
  if (refused <= platform::Clock::duration::zero()) return std::nullopt;
  return refused;
}

void CredentialThrottle::failed(const platform::http::Request& req, std::string_view userName,
                                const logging::Logger& log) {
  const std::string ip = throttleClientIP(req);
  if (throttle_.fail("ip " + ip)) log.warn(warning_, {{"ip", ip}});
  if (!platform::trimSpace(userName).empty() && throttle_.fail(userKey(userName))) {
    log.warn(warning_, {{"username", std::string(platform::trimSpace(userName))}, {"ip", ip}});
  }
}

void setRetryAfter(platform::http::ResponseWriter& w, platform::Clock::duration refused) {
  w.header().set("Retry-After", std::to_string(throttle::retryAfterSeconds(refused)));
}

}  // namespace halvo::api
