// Throttling of credential guessing at one door (device sign-in, installer sign-in, the admin,
// release and webhook tokens), by the client's address (Gateway::clientIP) and, where a user
// name is typed, by that name.
//
// An address with 10 failures within a minute is refused for the rest of its minute, whatever
// it tries. An IPv6 client counts as its /64, the network it is given, so that it cannot make
// itself new addresses. The addresses counted are the peers themselves, or what a trusted proxy
// names.
//
// A user name is guarded across addresses: failures for it from addresses that never signed in
// as it at this door are limited in total, to 30 within a minute, after which every such
// address is refused that name for the rest of the minute. An address that signed in as the
// name before is never refused by the name's count and its failures do not add to it, so a
// member's own television signs in while guessers anywhere are held off; and guessing at one
// name is bounded by 30 a minute however many addresses take part. What signed in where is
// kept in memory only (the last 4,096 pairs): after a restart an address is known again from
// its next sign-in.
//
// An attempt is counted as it begins, before its credential is checked (an Emby sign-in takes
// a while), so guesses sent side by side cannot pass the limits together; one that was never
// judged is given back (forgive), and so is one whose credential proves right (signedIn). The
// caller answers a refusal with 429 and Retry-After (setRetryAfter).
//
// Memory is bounded in bytes: every count is kept under a fixed-size key (throttle/keys.h),
// at most Options::maxKeys of each kind, and a key whose last attempt is given back goes at
// once; an 8,000-byte user name costs what a short one does.
//
// Logging: the moment an address or a user name reaches its limit is logged once, at WARN
// (`warning`, with "ip" or "username"). Refusals are tallied per address: the first within a
// minute keeps its WARN "request" line, so an attack shows at once; the others of that minute
// have theirs at DEBUG, and when the minute has ended one WARN line (`warning` with "ip",
// "refused", the count of the minute's refusals, and "over", first to last) says them all.
// Tallies still open when the throttle goes are logged then. Those lines, first refusals and
// tallies together, are bounded per door: at most Options::linesPerWindow within a minute. A
// flood from more addresses than that has the rest of the minute's refusals (their request
// lines at DEBUG) said in one WARN line when the minute ends (`warning` with "addresses", how
// many had no line of their own, and "refused", their refusals), so that a log grows by a
// bounded amount however many addresses knock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/logging.h"
#include "platform/core/context.h"
#include "platform/http/types.h"
#include "throttle/keys.h"
#include "throttle/refusals.h"
#include "throttle/throttle.h"

namespace halvo::api {

class CredentialThrottle {
 public:
  struct Options {
    int addressLimit = 10;
    // Failures for one user name within a window from addresses that never signed in as it.
    int nameLimit = 30;
    platform::Clock::duration window = std::chrono::minutes(1);
    // Keys of each kind at most: address counts, user name counts, refusal tallies.
    std::size_t maxKeys = 65536;
    // Refusal lines (first refusals and tallies) said one by one within a window, at most.
    std::size_t linesPerWindow = 100;
    // (user name, address) pairs that signed in, remembered at most.
    std::size_t maxSignedIn = 4096;
    // The steady clock when empty. With a clock of their own (tests) ended tallies are logged
    // by flushRefusals alone, not by a thread of the throttle's.
    std::function<platform::Clock::time_point()> now;
  };

  // What attempt() decided, and what it counted (for forgive and signedIn).
  class Attempt {
   public:
    // How much longer the client is refused; nothing when it goes on to check its credential.
    const std::optional<platform::Clock::duration>& refused() const { return refused_; }

   private:
    friend class CredentialThrottle;
    throttle::Key address_;
    std::optional<throttle::Key> name_;
    std::optional<throttle::Key> pair_;  // (user name, address), when a name was typed
    bool countedName_ = false;
    std::optional<platform::Clock::duration> refused_;
  };

  // `warning` is the WARN message of a key reaching its limit and of the refusal tallies ("too
  // many failed sign-ins"); `log` writes the tallies (the door's component).
  CredentialThrottle(std::string warning, logging::Logger log);
  CredentialThrottle(std::string warning, logging::Logger log, Options options);
  // Logs the tallies still open.
  ~CredentialThrottle();
  CredentialThrottle(const CredentialThrottle&) = delete;
  CredentialThrottle& operator=(const CredentialThrottle&) = delete;

  // An attempt of the client at `ip` (for `userName`, when one is given) about to check its
  // credential: refused, counting nothing (and the request's "request" line lowered to DEBUG
  // unless it is its address's first refusal in the minute), or counted as a failure now.
  // `log` is the request's logger.
  Attempt attempt(const platform::Context& ctx, std::string_view ip, std::string_view userName,
                  const logging::Logger& log);
  // Gives back an attempt that was never judged (Emby could not answer, the client went away).
  void forgive(const Attempt& attempt);
  // Gives back an attempt whose credential proved right, and remembers that its address signed
  // in as its user name.
  void signedIn(const Attempt& attempt);

  // Logs the tallies whose minute has ended (their own thread does it with the steady clock).
  void flushRefusals();
  // The keys held now, of every kind (tests, benchmarks).
  std::size_t keys() const;

 private:
  // Counts one refusal in the tally of `address` (its key `key`); lowers the request line unless it
  // is the first of the address's minute.
  void noteRefusal(const platform::Context& ctx, const throttle::Key& key,
                   const throttle::Address& address);
  // What is to be logged of the refusals, decided under the lock and written after it.
  struct Unsaid {
    long long addresses = 0;
    long long refused = 0;
  };
  struct Lines {
    std::optional<Unsaid> summary;  // of a window that has ended, said first
    std::vector<throttle::RefusalTally::Tally> tallies;
    std::optional<Unsaid> last;  // what no line said when the throttle goes
  };
  // Under refusalsMu_: ends the lines' window when it is over (its unsaid refusals to `out`).
  void rollLines(platform::Clock::time_point now, Lines& out);
  // Under refusalsMu_: whether one more line may be said in this window (counting it).
  bool takeLine(platform::Clock::time_point now, Lines& out);
  // Under refusalsMu_: which ended tallies get a line, the others added to the window's unsaid.
  void sortTallies(std::vector<throttle::RefusalTally::Tally>&& ended,
                   platform::Clock::time_point now, Lines& out);
  // When the unsaid refusals of this window are due to be said; nothing when there are none.
  std::optional<platform::Clock::time_point> unsaidDue() const;
  void logLines(const Lines& lines) const;
  void flushLoop(const std::stop_token& stop);
  platform::Clock::time_point now() const;

  std::string warning_;
  logging::Logger log_;
  Options opts_;
  throttle::Throttle addresses_;
  // Failures per user name from addresses that never signed in as it.
  throttle::Throttle names_;
  mutable std::mutex signedInMu_;
  throttle::RecentKeys signedIn_;

  mutable std::mutex refusalsMu_;
  std::condition_variable_any refusalsChanged_;
  throttle::RefusalTally refusals_;
  platform::Clock::time_point linesFrom_{};  // the lines' window began
  std::size_t lines_ = 0;                    // said within it
  Unsaid unsaid_;                            // refusals within it no line of their own said
  // Started with the first refusal; stopped before the tally goes.
  std::jthread flusher_;
};

// Sets Retry-After to the refusal's remaining seconds (rounded up, at least 1).
void setRetryAfter(platform::http::ResponseWriter& w, platform::Clock::duration refused);

}  // namespace halvo::api
