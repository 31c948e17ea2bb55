#include "api/credential_throttle.h"

#include <string>
#include <utility>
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
  Lines lines;
  {
    std::lock_guard lock(refusalsMu_);
    sortTallies(refusals_.takeAll(), now(), lines);
    if (unsaid_.addresses > 0) lines.last = std::exchange(unsaid_, {});
  }
  logLines(lines);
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
    a.pair_ = throttle::pairKey(*a.name_, a.address_);
    std::lock_guard lock(signedInMu_);
    stranger = !signedIn_.contains(*a.pair_);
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
  if (attempt.refused_ || !attempt.pair_) return;
  std::lock_guard lock(signedInMu_);
  signedIn_.add(*attempt.pair_);
}

void CredentialThrottle::noteRefusal(const platform::Context& ctx, const throttle::Key& key,
                                     const throttle::Address& address) {
  std::vector<throttle::RefusalTally::Tally> ended;
  Lines lines;
  bool said = false;
  {
    std::lock_guard lock(refusalsMu_);
    const auto at = now();
    const bool wasIdle = refusals_.size() == 0 && unsaid_.addresses == 0;
    if (refusals_.note(key, address, at, ended)) {
      said = takeLine(at, lines);
      if (!said) refusals_.firstUnsaid(key);
    }
    sortTallies(std::move(ended), at, lines);
    if (!opts_.now && !flusher_.joinable()) {
      flusher_ = std::jthread([this](const std::stop_token& stop) { flushLoop(stop); });
    } else if (wasIdle) {
      refusalsChanged_.notify_all();
    }
  }
  if (!said) {
    if (RequestIdentity* id = identityOf(ctx)) id->tallied = true;
  }
  logLines(lines);
}

void CredentialThrottle::rollLines(Clock::time_point at, Lines& out) {
  if (at < linesFrom_ + opts_.window) return;
  if (unsaid_.addresses > 0) out.summary = std::exchange(unsaid_, {});
  linesFrom_ = at;
  lines_ = 0;
}

bool CredentialThrottle::takeLine(Clock::time_point at, Lines& out) {
  rollLines(at, out);
  if (lines_ >= opts_.linesPerWindow) return false;
  ++lines_;
  return true;
}

void CredentialThrottle::sortTallies(std::vector<throttle::RefusalTally::Tally>&& ended,
                                     Clock::time_point at, Lines& out) {
  rollLines(at, out);
  for (auto& t : ended) {
    // A lone refusal was said by its own request line.
    if (t.refused < 2 && t.firstSaid) continue;
    if (takeLine(at, out)) {
      out.tallies.push_back(std::move(t));
    } else {
      ++unsaid_.addresses;
      unsaid_.refused += t.refused;
    }
  }
}

std::optional<Clock::time_point> CredentialThrottle::unsaidDue() const {
  if (unsaid_.addresses == 0) return std::nullopt;
  return linesFrom_ + opts_.window;
}

void CredentialThrottle::logLines(const Lines& lines) const {
  const auto sayUnsaid = [&](const Unsaid& u) {
    log_.warn(warning_, {{"addresses", u.addresses}, {"refused", u.refused}});
  };
  if (lines.summary) sayUnsaid(*lines.summary);
  for (const auto& t : lines.tallies) {
    const std::string ip = t.address.text();
    log_.warn(warning_, {{"ip", ip}, {"refused", t.refused}, {"over", t.last - t.first}});
  }
  if (lines.last) sayUnsaid(*lines.last);
}

void CredentialThrottle::flushRefusals() {
  Lines lines;
  {
    std::lock_guard lock(refusalsMu_);
    const auto at = now();
    sortTallies(refusals_.takeEnded(at), at, lines);
  }
  logLines(lines);
}

void CredentialThrottle::flushLoop(const std::stop_token& stop) {
  std::unique_lock lock(refusalsMu_);
  while (!stop.stop_requested()) {
    auto next = refusals_.nextEnd();
    if (const auto due = unsaidDue(); due && (!next || *due < *next)) next = due;
    if (!next) {
      refusalsChanged_.wait(lock, stop, [&] { return refusals_.size() > 0; });
      continue;
    }
    // Tallies open in time order: none added meanwhile ends before this one.
    refusalsChanged_.wait_until(lock, stop, *next, [] { return false; });
    const auto at = Clock::now();
    Lines lines;
    sortTallies(refusals_.takeEnded(at), at, lines);
    lock.unlock();
    logLines(lines);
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
