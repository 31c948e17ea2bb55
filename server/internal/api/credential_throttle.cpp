#include "api/credential_throttle.h"

#include <string>
#include <utility>
#include <vector>

#include "api/gateway.h"
#include "api/logcontext.h"
#include "api/respond.h"
#include "platform/core/text.h"
#include "store/store.h"

namespace halvo::api {
namespace {

using platform::Clock;

throttle::Throttle::Options countOptions(const CredentialThrottle::Options& o, int limit,
                                         std::size_t reserve = 0) {
  return {.limit = limit,
          .window = o.window,
          .maxKeys = o.maxKeys,
          .reserveKeys = reserve,
          .now = o.now};
}

}  // namespace

CredentialThrottle::CredentialThrottle(std::string warning, logging::Logger log)
    : CredentialThrottle(std::move(warning), std::move(log), Options{}) {}

CredentialThrottle::CredentialThrottle(std::string warning, logging::Logger log, Options options)
    : warning_(std::move(warning)),
      log_(std::move(log)),
      opts_(std::move(options)),
      addresses_(countOptions(opts_, opts_.addressLimit, opts_.reserveKeys)),
      names_(countOptions(opts_, opts_.nameLimit)),
      devices_(countOptions(opts_, opts_.deviceLimit)),
      familiar_(opts_.familiar),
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
                                                        std::string_view deviceId,
                                                        const logging::Logger& log) {
  using Room = throttle::Throttle::Room;
  constexpr auto zero = Clock::duration::zero();
  Attempt a;
  const auto address = throttle::Address::of(ip);
  a.address_ = address.key();
  const auto refuse = [&](Clock::duration d) {
    a.refused_ = d;
    noteRefusal(ctx, a.address_, address);
    return a;
  };
  const std::string_view name = platform::trimSpace(userName);
  // Each count is checked and taken in one step: its limit holds however many attempts arrive
  // at once.
  bool reached = false;
  if (name.empty()) {
    if (const auto d = addresses_.take(a.address_, &reached); d > zero) return refuse(d);
    if (reached) log.warn(warning_, {{"ip", address.text()}});
    return a;
  }
  // An address at its limit is refused whoever it claims to be: nothing more is asked.
  if (const auto d = addresses_.refusedFor(a.address_); d > zero) return refuse(d);
  a.name_ = throttle::nameKey(name);
  if (address.known()) a.source_.address = a.address_;
  if (!deviceId.empty()) a.source_.device = throttle::deviceKey(deviceId);
  const auto known = familiar(ctx, name, *a.name_, a.source_, log);
  // A known address answers for itself alone; a known device id elsewhere, with everyone who
  // sends it, per (name, device id); a stranger, with every stranger, per name.
  std::optional<throttle::Key> pair;
  if (!known.address && known.device) {
    pair = throttle::pairKey(*a.name_, *a.source_.device);
    if (const auto d = devices_.refusedFor(*pair); d > zero) return refuse(d);
  } else if (!known.address) {
    if (const auto d = names_.refusedFor(*a.name_); d > zero) return refuse(d);
  }
  const Room room = known.address || known.device ? Room::kReserved : Room::kShared;
  if (const auto d = addresses_.take(a.address_, &reached, room); d > zero) return refuse(d);
  bool countReached = false;
  if (!known.address) {
    throttle::Throttle& count = pair ? devices_ : names_;
    if (const auto d = count.take(pair ? *pair : *a.name_, &countReached); d > zero) {
      // Others filled the count since the check above (or its table is full). The address's
      // failure is given back, so a limit it reached is not reached yet: said when it is.
      addresses_.forgive(a.address_);
      return refuse(d);
    }
    a.pair_ = pair;
    a.countedName_ = !pair;
  }
  if (reached) log.warn(warning_, {{"ip", address.text()}});
  if (countReached) {
    const std::string shown = boundedText(name, kMaxUserNameBytes);
    if (pair) {
      log.warn(warning_,
               {{"username", shown}, {"device_id", boundedText(deviceId, kMaxUserNameBytes)}});
    } else {
      log.warn(warning_, {{"username", shown}});
    }
  }
  return a;
}

throttle::Familiarity::Known CredentialThrottle::familiar(
    const platform::Context& ctx, std::string_view name, const throttle::Key& key,
    const throttle::Familiarity::Source& source, const logging::Logger& log) {
  const Records& records = opts_.records;
  // Without a store, what signed in here is all there is to know.
  if (!records.sources) {
    std::lock_guard lock(familiarMu_);
    return familiar_.known(key, source);
  }
  // What a failed read does: what was known stays, and the store is asked again after a pause
  // (or at once when the reader went away, which says nothing of the store).
  const auto failed = [&](const platform::Error& err, auto&& pause, auto&& abandon) {
    bool say = false;
    {
      std::lock_guard lock(familiarMu_);
      const auto at = now();
      if (ctx.done()) {
        abandon();
      } else {
        pause(at);
        // A store that does not answer would otherwise cost a line per attempt.
        say = at >= lookupWarnAfter_;
        if (say) lookupWarnAfter_ = at + opts_.window;
      }
    }
    log.log(say ? logging::Level::kWarn : logging::Level::kDebug, "sign-in sources lookup failed",
            {{"error", err}});
  };
  if (records.names) {
    bool due = false;
    {
      std::lock_guard lock(familiarMu_);
      due = familiar_.membersDue(now());
    }
    if (due) {
      const auto limit = opts_.familiar.maxMembers;
      if (auto names = records.names(ctx, static_cast<int>(limit) + 1); !names) {
        failed(
            names.error(), [&](Clock::time_point at) { familiar_.membersFailed(at); },
            [&] { familiar_.membersAbandoned(); });
      } else {
        std::vector<throttle::Key> keys;
        keys.reserve(names->size());
        for (const std::string& n : *names) keys.push_back(throttle::nameKey(n));
        std::lock_guard lock(familiarMu_);
        familiar_.membersLoaded(keys, names->size() <= limit, now());
      }
    }
  }
  throttle::Familiarity::Check c;
  {
    std::lock_guard lock(familiarMu_);
    c = familiar_.check(key, source, now());
  }
  if (!c.load) return c.known;
  auto found = records.sources(ctx, name, static_cast<int>(opts_.familiar.perName));
  if (!found) {
    failed(
        found.error(), [&](Clock::time_point at) { familiar_.failed(key, at); },
        [&] { familiar_.abandoned(key); });
    return c.known;
  }
  std::vector<throttle::Key> addresses;
  std::vector<throttle::Key> devices;
  for (const std::string& text : found->Addresses) {
    // An address the records could not name ("unknown") is no client's own.
    if (const auto a = throttle::Address::of(text); a.known()) addresses.push_back(a.key());
  }
  for (const std::string& id : found->DeviceIDs) devices.push_back(throttle::deviceKey(id));
  std::lock_guard lock(familiarMu_);
  familiar_.loaded(key, addresses, devices, now());
  return familiar_.known(key, source);
}

void CredentialThrottle::forgive(const Attempt& attempt) {
  if (attempt.refused_) return;  // nothing was counted
  addresses_.forgive(attempt.address_);
  if (attempt.countedName_) names_.forgive(*attempt.name_);
  if (attempt.pair_) devices_.forgive(*attempt.pair_);
}

void CredentialThrottle::signedIn(const Attempt& attempt) {
  forgive(attempt);
  if (attempt.refused_ || !attempt.name_) return;
  std::lock_guard lock(familiarMu_);
  familiar_.signedIn(*attempt.name_, attempt.source_, now());
}

void CredentialThrottle::unheard(const platform::Context& ctx, std::string_view ip) {
  const auto address = throttle::Address::of(ip);
  noteRefusal(ctx, address.key(), address);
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
  std::size_t n = addresses_.size() + names_.size() + devices_.size();
  {
    std::lock_guard lock(familiarMu_);
    n += familiar_.names() + familiar_.keys();
  }
  std::lock_guard lock(refusalsMu_);
  return n + refusals_.size();
}

CredentialThrottle::Records signInRecordsOf(const Gateway& gateway, store::Store* store) {
  if (store == nullptr) return {};
  return {
      .sources =
          [&gateway, store](const platform::Context& ctx, std::string_view userName, int limit) {
            return store->SignInSources(gateway.storeCall(ctx), userName, limit);
          },
      .names = [&gateway, store](
                   const platform::Context& ctx,
                   int limit) { return store->SignInNames(gateway.storeCall(ctx), limit); },
  };
}

void setRetryAfter(platform::http::ResponseWriter& w, platform::Clock::duration refused) {
  w.header().set("Retry-After", std::to_string(throttle::retryAfterSeconds(refused)));
}

}  // namespace halvo::api
