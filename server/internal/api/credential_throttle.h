// Throttling of credential guessing at one door (device sign-in, installer sign-in, the admin
// token): failed attempts counted per client address (throttleClientIP) and, where a user name
// is typed, per user name. After 10 failures of a key within a minute the door refuses that key
// for the rest of the minute; the caller answers 429 with Retry-After (setRetryAfter). The
// moment a key reaches the limit is logged once, at WARN, so a guesser cannot flood the log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "logging/logging.h"
#include "platform/core/context.h"
#include "platform/http/types.h"
#include "throttle/throttle.h"

namespace halvo::api {

class CredentialThrottle {
 public:
  // `warning` is the WARN message logged when a key reaches the limit ("too many failed
  // sign-ins").
  explicit CredentialThrottle(std::string warning, throttle::Throttle::Options options = {});

  // How much longer the request's address, or the user name when one is given, is refused;
  // nothing while both may try.
  std::optional<platform::Clock::duration> refusedFor(const platform::http::Request& req,
                                                      std::string_view userName = {});
  // Counts one failed attempt of the request's address and of the user name when given.
  void failed(const platform::http::Request& req, std::string_view userName,
              const logging::Logger& log);

 private:
  std::string warning_;
  throttle::Throttle throttle_;
};

// Sets Retry-After to the refusal's remaining seconds (rounded up, at least 1).
void setRetryAfter(platform::http::ResponseWriter& w, platform::Clock::duration refused);

}  // namespace halvo::api
