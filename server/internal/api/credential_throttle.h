// Throttling of credential guessing at one door (device sign-in, installer sign-in, the admin,
// release and webhook tokens), by the client's address (Gateway::clientIP) and, where a user
// name is typed, by that name.
//
// An address with 10 failures within a minute is refused for the rest of its minute, whatever
// it tries. A user name with 10 failures within a minute, from anywhere, is refused for the
// rest of that minute only to the addresses that failed for it: a member's own television,
// which has not guessed, still signs in with the right password while a guesser elsewhere is
// held off. Guessing at one user name is so bounded by 10 a minute per address and, across
// addresses, by the user's 10 and one more per further address; the addresses counted are the
// peers themselves, or what a trusted proxy names, so a client cannot mint new ones.
//
// An attempt is counted as it begins, before its credential is checked (an Emby sign-in takes
// a while), so guesses sent side by side cannot pass the limit together; one whose credential
// proves right, or that was never judged, is given back. The caller answers a refusal with 429
// and Retry-After (setRetryAfter). The moment an address or a user name reaches the limit is
// logged once, at WARN, so a guesser cannot flood the log.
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
  // sign-ins"). `options` applies to the address and user name counts.
  explicit CredentialThrottle(std::string warning, throttle::Throttle::Options options = {});

  // How much longer the client at `ip` is refused (for `userName`, when one is given);
  // nothing while it may try.
  std::optional<platform::Clock::duration> refusedFor(std::string_view ip,
                                                      std::string_view userName = {});
  // An attempt of the client at `ip` (for `userName`, when one is given) about to check its
  // credential: refused as refusedFor says, counting nothing; otherwise counted as a failure
  // now, and nothing is returned.
  std::optional<platform::Clock::duration> attempt(std::string_view ip, std::string_view userName,
                                                   const logging::Logger& log);
  // Gives back an attempt whose credential proved right, or that was never judged (Emby could
  // not answer, the client went away).
  void forgive(std::string_view ip, std::string_view userName = {});

 private:
  std::string warning_;
  throttle::Throttle addresses_;
  throttle::Throttle userNames_;
  // (user name, address) pairs with a failure in their minute: limit 1.
  throttle::Throttle failedFor_;
};

// Sets Retry-After to the refusal's remaining seconds (rounded up, at least 1).
void setRetryAfter(platform::http::ResponseWriter& w, platform::Clock::duration refused);

}  // namespace halvo::api
