#include "api/credential_throttle.h"

#include <string>
#include <vector>

#include "api/logcontext.h"
#include "platform/core/text.h"

namespace halvo::api {
namespace {

using platform::Clock;

throttle::Throttle::Options countOptions(const CredentialThrottle::Options& o, int limit) {
  return {.limit = limit, .window = o.window, .maxKeys = o.maxKeys, .now = o.now};
}

}  // namespace

CredentialThrottle::CredentialThrottle(std::string warning, logging::Logger log)
    : CredentialThrottle(std::move(warning), std::move(log), Options{}) {}

CredentialThrottle::CredentialThrottle(std::string warning, logging::Logger log, Options options)
    : warning_(std::move(warning)),
      log_(std::move(log)),
      opts_(std::move(options)),
      addresses_(countOptions(opts_, opts_.addressLimit)),
      names_(countOptions(opts_, opts_.nameLimit)),
      signedIn_(opts_.maxSignedIn),
      refusals_({.interval = opts_.window, .maxKeys = opts_.maxKeys}) {}

CredentialThrottle::~CredentialThrottle() {
  if (flusher_.joinable()) {
    flusher_.request_stop();
    flusher_.join();
  }
  std::vector<throttle::RefusalTally::Tally> rest;
  {
    std::lock_guard lock(refusalsMu_);
    rest = refusals_.takeAll();
  }
  logTallies(rest);
}

Clock::time_point CredentialThrottle::now() const { return opts_.now ? opts_.now() : Clock::now(); }

CredentialThrottle::Attempt CredentialThrottle::attempt(const platform::Context& ctx,
                                                        std::string_view ip,
                                                        std::string_view userName,
                                                        const logging::Logger& log) {
  Attempt a;
  const auto address = throttle::Address::of(ip);
  a.address_ = address.key();
  const std::string_view name = platform::trimSpace(userName);
  // Whether the name's count applies: not to an address that signed in as it before.
  bool stranger = false;
  if (!name.empty()) {
    a.name_ = throttle::nameKey(name);
    std::lock_guard lock(signedInMu_);
    stranger = !signedIn_.contains(throttle::pairKey(*a.name_, a.address_));
  }
  const auto refuse = [&](Clock::duration d) {
    a.refused_ = d;
    noteRefusal(ctx, a.address_, address);
    return a;
  };
  if (stranger) {
    if (const auto d = names_.refusedFor(*a.name_); d > Clock::duration::zero()) return refuse(d);
  }
  // Each count is checked and taken in one step: its limit holds however many attempts arrive
  // at once.
  bool reached = false;
  if (const auto d = addresses_.take(a.address_, &reached); d > Clock::duration::zero()) {
    return refuse(d);
  }
  if (reached) log.warn(warning_, {{"ip", address.text()}});
  if (stranger) {
    bool nameReached = false;
    if (const auto d = names_.take(*a.name_, &nameReached); d > Clock::duration::zero()) {
      // Other addresses filled the name's count since the check above.
      addresses_.forgive(a.address_);
      return refuse(d);
    }
    a.countedName_ = true;
    if (nameReached) log.warn(warning_, {{"username", name}});
  }
  return a;
}

void CredentialThrottle::forgive(const Attempt& attempt) {
  if (attempt.refused_) return;  // nothing was counted
  addresses_.forgive(attempt.address_);
  if (attempt.countedName_) names_.forgive(*attempt.name_);
}

void CredentialThrottle::signedIn(const Attempt& attempt) {
  forgive(attempt);
  if (attempt.refused_ || !attempt.name_) return;
  std::lock_guard lock(signedInMu_);
  signedIn_.add(throttle::pairKey(*attempt.name_, attempt.address_));
}

void CredentialThrottle::noteRefusal(const platform::Context& ctx, const throttle::Key& key,
                                     const throttle::Address& address) {
  std::vector<throttle::RefusalTally::Tally> ended;
  bool first = false;
  {
    std::lock_guard lock(refusalsMu_);
    const bool wasIdle = refusals_.size() == 0;
    first = refusals_.note(key, address, now(), ended);
    if (!opts_.now && !flusher_.joinable()) {
      flusher_ = std::jthread([this](const std::stop_token& stop) { flushLoop(stop); });
    } else if (wasIdle) {
      refusalsChanged_.notify_all();
    }
  }
  if (!first) {
    if (RequestIdentity* id = identityOf(ctx)) id->tallied = true;
  }
  logTallies(ended);
}

void CredentialThrottle::logTallies(
    const std::vector<throttle::RefusalTally::Tally>& tallies) const {
  for (const auto& t : tallies) {
    // A lone refusal was said by its own request line.
    if (t.refused < 2) continue;
    const std::string ip = t.address.text();
    log_.warn(warning_, {{"ip", ip}, {"refused", t.refused}, {"over", t.last - t.first}});
  }
}

void CredentialThrottle::flushRefusals() {
  std::vector<throttle::RefusalTally::Tally> ended;
  {
    std::lock_guard lock(refusalsMu_);
    ended = refusals_.takeEnded(now());
  }
  logTallies(ended);
}

void CredentialThrottle::flushLoop(const std::stop_token& stop) {
  std::unique_lock lock(refusalsMu_);
  while (!stop.stop_requested()) {
    const auto next = refusals_.nextEnd();
    if (!next) {
      refusalsChanged_.wait(lock, stop, [&] { return refusals_.size() > 0; });
      continue;
    }
    // Tallies open in time order: none added meanwhile ends before this one.
    refusalsChanged_.wait_until(lock, stop, *next, [] { return false; });
    auto ended = refusals_.takeEnded(Clock::now());
    lock.unlock();
    logTallies(ended);
    lock.lock();
  }
}

std::size_t CredentialThrottle::keys() const {
  std::size_t n = addresses_.size() + names_.size();
  {
    std::lock_guard lock(signedInMu_);
    n += signedIn_.size();
  }
  std::lock_guard lock(refusalsMu_);
  return n + refusals_.size();
}

void setRetryAfter(platform::http::ResponseWriter& w, platform::Clock::duration refused) {
  w.header().set("Retry-After", std::to_string(throttle::retryAfterSeconds(refused)));
}

}  // namespace halvo::api
