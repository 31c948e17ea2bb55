#include "api/credential_throttle.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "api/gateway.h"
#include "api/logcontext.h"
#include "api/respond.h"
#include "platform/core/crypto.h"
#include "platform/core/text.h"
#include "store/store.h"

namespace halvo::api {
namespace {

using platform::Clock;

using Room = throttle::Throttle::Room;

throttle::Throttle::Options countOptions(const CredentialThrottle::Options& o, int limit) {
  return {.limit = limit,
          .window = o.window,
          .maxKeys = o.maxKeys,
          .reserveKeys = o.reserveKeys,
          .perNetwork = o.perNetwork,
          .now = o.now};
}

}  // namespace

CredentialThrottle::CredentialThrottle(std::string door, std::string warning, logging::Logger log)
    : CredentialThrottle(std::move(door), std::move(warning), std::move(log), Options{}) {}

CredentialThrottle::CredentialThrottle(std::string door, std::string warning, logging::Logger log,
                                       Options options)
    : door_(std::move(door)),
      warning_(std::move(warning)),
      log_(std::move(log)),
      opts_(std::move(options)),
      addresses_(countOptions(opts_, opts_.addressLimit)),
      ownNames_(countOptions(opts_, opts_.nameLimit)),
      names_(opts_.strangers != nullptr ? opts_.strangers->names_ : ownNames_),
      devices_(countOptions(opts_, opts_.deviceLimit)),
      unjudged_(countOptions(opts_, opts_.unjudgedLimit)),
      proven_([&] {
        throttle::Proven::Options o = opts_.proven;
        o.capacity = opts_.reserveKeys;
        return o;
      }()),
      familiar_(opts_.familiar),
      refusals_(
          {.interval = opts_.window, .maxKeys = opts_.maxKeys, .perNetwork = opts_.perNetwork}) {
  const Proofs& proofs = opts_.proofs;
  if (proofs.writer == nullptr || !proofs.write) return;
  // Proofs are rare (the operator's, Radarr's, the publisher's): the lane holds as many as the
  // door keeps, and a flood of wrong credentials never reaches it.
  const std::size_t rows = std::max<std::size_t>(opts_.reserveKeys, 1);
  provenLane_ = std::make_unique<Bookkeeping::Lane<ProvenRow>>(
      *proofs.writer,
      Bookkeeping::LaneOptions{.kind = "proven_sources_" + door_,
                               .rows = rows,
                               .bytes = rows * (sizeof(ProvenRow) + 64)},
      [this](const platform::Context& ctx, std::vector<ProvenRow>& batch) {
        return writeProven(ctx, batch);
      },
      [](const ProvenRow& r) { return sizeof(ProvenRow) + heapBytes(r.address); });
}

StrangerCount::StrangerCount(const CredentialThrottle::Options& options)
    : names_(countOptions(options, options.nameLimit)) {}

CredentialThrottle::~CredentialThrottle() {
  if (flusher_.joinable()) {
    flusher_.request_stop();
    flusher_.join();
  }
  Lines lines;
  {
    std::lock_guard lock(refusalsMu_);
    const auto at = now();
    sortTallies(refusals_.takeAll(), at, lines);
    if (unsaid_.addresses > 0) lines.last = std::exchange(unsaid_, {});
    sayFull(at, lines, true);
  }
  logLines(lines);
}

Clock::time_point CredentialThrottle::now() const { return opts_.now ? opts_.now() : Clock::now(); }

bool CredentialThrottle::proven(const throttle::Key& address) const {
  std::lock_guard lock(provenMu_);
  return proven_.holds(address);
}

CredentialThrottle::Attempt CredentialThrottle::attempt(const platform::Context& ctx,
                                                        std::string_view ip,
                                                        std::string_view userName,
                                                        std::string_view deviceId,
                                                        const logging::Logger& log) {
  constexpr auto zero = Clock::duration::zero();
  Attempt a;
  a.client_ = throttle::Client::of(ip);
  const throttle::Client& client = a.client_;
  const auto refuse = [&](Clock::duration d, bool full = false) {
    a.refused_ = d;
    noteRefusal(ctx, client, a.own_, full);
    return a;
  };
  const std::string_view name = platform::trimSpace(userName);
  // Each count is checked and taken in one step: its limit holds however many attempts arrive
  // at once.
  if (name.empty()) {
    // A token door: room is kept for the addresses that proved its token.
    if (proven(client.key())) {
      a.room_ = Room::kReserved;
      a.own_ = true;
    }
    const auto t = addresses_.take(client, a.room_, a.own_);
    if (t.refused > zero) return refuse(t.refused, t.full);
    a.address_ = t.key;
    a.addressWindow_ = t.window;
    if (t.reached) sayReached(log, client, t);
    return a;
  }
  // An address at its own limit is refused whoever it claims to be: nothing more is asked. (One
  // counted as its network is not refused yet: it may be a source its name knows.)
  if (const auto d = addresses_.refusedFor(client.key()); d > zero) return refuse(d);
  a.name_ = throttle::nameKey(name);
  if (client.address().known()) a.source_.address = client.key();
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
  // A known device id keeps its room, but is no secret: sent from elsewhere, its address counts
  // within its network's share, as any other does.
  a.room_ = known.address || known.device ? Room::kReserved : Room::kShared;
  a.own_ = known.address;
  const auto t = addresses_.take(client, a.room_, a.own_);
  if (t.refused > zero) return refuse(t.refused, t.full);
  a.address_ = t.key;
  a.addressWindow_ = t.window;
  // Takes back what was counted so far, for an attempt a later count refuses. A limit reached
  // by what is given back is not reached yet: said when it is.
  const auto giveBack = [&](const throttle::Throttle::Taken& counted) {
    addresses_.forgive(*a.address_, t.window, t.reached);
    if (a.countedName_) names_.forgive(*a.name_, counted.window, counted.reached);
    if (a.pair_) devices_.forgive(*a.pair_, counted.window, counted.reached);
  };
  throttle::Throttle::Taken counted;
  if (!known.address) {
    throttle::Throttle& count = pair ? devices_ : names_;
    // A known device id has room kept as its address has. A stranger's name has none, a
    // member's no more than a made-up one: room kept for the names that signed in would let a
    // flood that fills the table tell them apart (judged against refused).
    const Room room = pair ? Room::kReserved : Room::kShared;
    counted = count.take(pair ? *pair : *a.name_, room);
    if (counted.refused > zero) {
      // Others filled the count since the check above (or its table is full).
      giveBack(counted);
      return refuse(counted.refused, counted.full);
    }
    a.pair_ = pair;
    a.countedName_ = !pair;
    a.countWindow_ = counted.window;
  }
  if (opts_.unjudgedLimit > 0) {
    // Room is kept here for an address the name knows alone: a known device id is no secret,
    // and attempts that are never judged (a client that hangs up before Emby answers) are not
    // bounded by its count, so sent from as many networks, it would spend the room kept.
    const auto u = unjudged_.take(client, a.own_ ? Room::kReserved : Room::kShared, a.own_);
    if (u.refused > zero) {
      giveBack(counted);
      return refuse(u.refused, u.full);
    }
    a.unjudged_ = u.key;
    a.unjudgedWindow_ = u.window;
  }
  if (t.reached) sayReached(log, client, t);
  if (counted.reached) {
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
  if (attempt.address_) addresses_.forgive(*attempt.address_, attempt.addressWindow_);
  if (attempt.countedName_) names_.forgive(*attempt.name_, attempt.countWindow_);
  if (attempt.pair_) devices_.forgive(*attempt.pair_, attempt.countWindow_);
}

void CredentialThrottle::judgedWrong(const Attempt& attempt) {
  if (attempt.refused_) return;
  if (attempt.unjudged_) unjudged_.forgive(*attempt.unjudged_, attempt.unjudgedWindow_);
}

void CredentialThrottle::signedIn(const Attempt& attempt) {
  if (attempt.refused_) return;
  forgive(attempt);
  judgedWrong(attempt);
  if (!attempt.name_) {
    proved(attempt.client_);
    return;
  }
  std::lock_guard lock(familiarMu_);
  familiar_.signedIn(*attempt.name_, attempt.source_, now());
}

CredentialThrottle::TokenJudgement CredentialThrottle::judgeToken(
    const platform::Context& ctx, std::string_view ip, const std::function<bool()>& right,
    const std::function<logging::Logger()>& requestLog) {
  const throttle::Client client = throttle::Client::of(ip);
  // Room is kept for the addresses that proved the door's token.
  const bool own = proven(client.key());
  bool isRight = false;
  const auto t = addresses_.takeIf(client, own ? Room::kReserved : Room::kShared, own, [&] {
    isRight = right();
    return !isRight;
  });
  if (t.refused > Clock::duration::zero()) {
    noteRefusal(ctx, client, own, t.full);
    return {.refused = t.refused};
  }
  if (isRight) {
    proved(client);
    return {.right = true};
  }
  if (t.reached) sayReached(requestLog(), client, t);
  return {};
}

void CredentialThrottle::sayReached(const logging::Logger& log, const throttle::Client& client,
                                    const throttle::Throttle::Taken& taken) const {
  // Under the key it was counted as.
  log.warn(warning_,
           {{"ip", taken.network ? client.address().network()->text() : client.address().text()}});
}

void CredentialThrottle::proved(std::string_view ip) { proved(throttle::Client::of(ip)); }

void CredentialThrottle::proved(const throttle::Client& client) {
  // An address nobody could name is no client's own.
  if (!client.address().known()) return;
  using Write = throttle::Proven::Write;
  Write write = Write::kNone;
  {
    std::lock_guard lock(provenMu_);
    write = proven_.prove(client.key(), now());
  }
  if (write == Write::kNone || !provenLane_) return;
  ProvenRow row{.key = client.key(), .address = client.address().text(), .write = write};
  if (!provenLane_->push(row)) unkept({row});
}

platform::Status CredentialThrottle::writeProven(const platform::Context& ctx,
                                                 std::vector<ProvenRow>& rows) {
  std::vector<std::string> addresses;
  addresses.reserve(rows.size());
  for (const ProvenRow& r : rows) addresses.push_back(r.address);
  auto st = opts_.proofs.write(ctx, door_, addresses, static_cast<int>(opts_.reserveKeys));
  if (!st) unkept(rows);
  return st;
}

void CredentialThrottle::unkept(const std::vector<ProvenRow>& rows) {
  std::lock_guard lock(provenMu_);
  for (const ProvenRow& r : rows) proven_.unkept(r.key, r.write);
}

platform::Status CredentialThrottle::loadProven(const platform::Context& ctx) {
  if (!opts_.proofs.read) return platform::Ok();
  auto stored = opts_.proofs.read(ctx, door_, static_cast<int>(opts_.reserveKeys));
  if (!stored) return platform::Fail(stored.error());
  std::vector<throttle::Proven::Stored> keys;
  keys.reserve(stored->size());
  // A row in any other form names no client this door counts.
  for (const store::ProvenSource& s : *stored) {
    if (const auto k = throttle::provenKey(s.Address)) keys.push_back({*k, s.Age});
  }
  std::lock_guard lock(provenMu_);
  proven_.load(keys, now());
  return platform::Ok();
}

void CredentialThrottle::unheard(const platform::Context& ctx, std::string_view ip) {
  noteRefusal(ctx, throttle::Client::of(ip), false, false);
}

void CredentialThrottle::noteRefusal(const platform::Context& ctx, const throttle::Client& client,
                                     bool own, bool full) {
  std::vector<throttle::RefusalTally::Tally> ended;
  Lines lines;
  bool said = false;
  {
    std::lock_guard lock(refusalsMu_);
    const auto at = now();
    const bool wasIdle = refusals_.size() == 0 && unsaid_.addresses == 0;
    if (const auto opened = refusals_.note(client, own, at, ended)) {
      said = takeLine(at, lines);
      if (!said) refusals_.firstUnsaid(*opened);
    }
    sortTallies(std::move(ended), at, lines);
    bool wake = wasIdle;
    if (full) {
      const bool began = fullUnsaid_++ == 0;
      sayFull(at, lines);
      // A count left for later may be due before the flusher means to wake.
      if (began && fullUnsaid_ > 0) wake = fullBegan_ = true;
    }
    if (!opts_.now && !flusher_.joinable()) {
      flusher_ = std::jthread([this](const std::stop_token& stop) { flushLoop(stop); });
    } else if (wake) {
      refusalsChanged_.notify_all();
    }
  }
  if (!said) {
    if (RequestIdentity* id = identityOf(ctx)) id->tallied = true;
  }
  logLines(lines);
}

void CredentialThrottle::sayFull(Clock::time_point at, Lines& out, bool always) {
  if (fullUnsaid_ == 0 || (!always && at < fullSayAt_)) return;
  out.full = std::exchange(fullUnsaid_, 0);
  fullSayAt_ = at + opts_.window;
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
  if (lines.full) log_.warn("throttle table full", {{"door", door_}, {"refused", *lines.full}});
}

void CredentialThrottle::flushRefusals() {
  Lines lines;
  {
    std::lock_guard lock(refusalsMu_);
    const auto at = now();
    sortTallies(refusals_.takeEnded(at), at, lines);
    sayFull(at, lines);
  }
  logLines(lines);
}

void CredentialThrottle::flushLoop(const std::stop_token& stop) {
  std::unique_lock lock(refusalsMu_);
  while (!stop.stop_requested()) {
    fullBegan_ = false;
    auto next = refusals_.nextEnd();
    for (const auto due :
         {unsaidDue(), fullUnsaid_ > 0 ? std::optional(fullSayAt_) : std::nullopt}) {
      if (due && (!next || *due < *next)) next = due;
    }
    if (!next) {
      refusalsChanged_.wait(lock, stop, [&] { return refusals_.size() > 0 || fullUnsaid_ > 0; });
      continue;
    }
    // Tallies open in time order: none added meanwhile ends before this one. A full table's
    // refusals, once they begin again, may be due sooner.
    refusalsChanged_.wait_until(lock, stop, *next, [&] { return fullBegan_; });
    const auto at = Clock::now();
    Lines lines;
    sortTallies(refusals_.takeEnded(at), at, lines);
    sayFull(at, lines);
    lock.unlock();
    logLines(lines);
    lock.lock();
  }
}

CredentialThrottle::Sizes CredentialThrottle::sizes() const {
  Sizes s{.addresses = addresses_.size(),
          .names = names_.size(),
          .devices = devices_.size(),
          .unjudged = unjudged_.size()};
  {
    std::lock_guard lock(provenMu_);
    s.proven = proven_.size();
  }
  {
    std::lock_guard lock(familiarMu_);
    s.familiar = familiar_.names() + familiar_.keys();
  }
  std::lock_guard lock(refusalsMu_);
  s.refusals = refusals_.size();
  return s;
}

std::size_t CredentialThrottle::keys() const {
  const Sizes s = sizes();
  return s.addresses + s.names + s.devices + s.unjudged + s.refusals + s.proven + s.familiar;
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

CredentialThrottle::Options signInDoorOptions(const Gateway& gateway, store::Store* store,
                                              StrangerCount& strangers) {
  CredentialThrottle::Options o{.records = signInRecordsOf(gateway, store),
                                .strangers = &strangers};
  if (gateway.doorKeys() > 0) o.maxKeys = gateway.doorKeys();
  return o;
}

CredentialThrottle::Options tokenDoorOptions(Gateway& gateway, store::Store* store) {
  CredentialThrottle::Options o;
  if (gateway.doorKeys() > 0) o.maxKeys = gateway.doorKeys();
  if (store == nullptr) return o;
  o.proofs = {
      .read = [&gateway, store](
                  const platform::Context& ctx, std::string_view door,
                  int limit) { return store->ProvenSources(gateway.storeCall(ctx), door, limit); },
      .write = [store](const platform::Context& ctx, std::string_view door,
                       std::span<const std::string> addresses,
                       int keep) { return store->KeepProvenSources(ctx, door, addresses, keep); },
      .writer = &gateway.bookkeeping(),
  };
  return o;
}

void setRetryAfter(platform::http::ResponseWriter& w, platform::Clock::duration refused) {
  w.header().set("Retry-After", std::to_string(throttle::retryAfterSeconds(refused)));
}

bool tokenLetsIn(CredentialThrottle& tokens, const Gateway& gateway,
                 platform::http::ResponseWriter& w, const platform::http::Request& req,
                 std::string_view presented, std::string_view configured,
                 std::string_view wrongToken) {
  const std::string ip = gateway.clientIP(req);
  const auto judged = tokens.judgeToken(
      req.ctx(), ip, [&] { return platform::constantTimeEqual(presented, configured); },
      [&] { return gateway.loggerFor(req.ctx()); });
  if (judged.refused) {
    setRetryAfter(w, *judged.refused);
    writeError(w, 429, "too many attempts");
    return false;
  }
  if (!judged.right) writeError(w, 401, wrongToken);
  return judged.right;
}

}  // namespace halvo::api
