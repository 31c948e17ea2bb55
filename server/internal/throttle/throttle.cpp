#include "throttle/throttle.h"

#include <algorithm>

namespace halvo::throttle {

bool NetworkCensus::full(const std::optional<Key>& network) const {
  if (!network) return false;
  const auto it = counts_.find(*network);
  return it != counts_.end() && it->second >= perNetwork_;
}

void NetworkCensus::add(const std::optional<Key>& network) {
  if (network) ++counts_[*network];
}

void NetworkCensus::remove(const std::optional<Key>& network) {
  if (!network) return;
  const auto it = counts_.find(*network);
  if (it != counts_.end() && --it->second == 0) counts_.erase(it);
}

Throttle::Throttle(Options options) : opts_(std::move(options)), census_(opts_.perNetwork) {
  if (!opts_.now) opts_.now = [] { return Clock::now(); };
  opts_.maxKeys = std::max<std::size_t>(opts_.maxKeys, 1);
}

void Throttle::eraseLocked(Windows::iterator it) {
  census_.remove(it->network);
  byKey_.erase(it->key);
  windows_.erase(it);
}

void Throttle::dropEndedLocked(Clock::time_point now) {
  while (!windows_.empty() && windows_.front().start + opts_.window <= now) {
    eraseLocked(windows_.begin());
  }
}

Clock::duration Throttle::refusedFor(const Key& key) {
  const auto now = opts_.now();
  std::lock_guard lock(mu_);
  dropEndedLocked(now);
  auto it = byKey_.find(key);
  if (it == byKey_.end() || it->second->failures < opts_.limit) return Clock::duration::zero();
  return it->second->start + opts_.window - now;
}

Throttle::Taken Throttle::take(const Key& key, Room room) {
  return take(key, nullptr, room, false);
}

Throttle::Taken Throttle::take(const Client& client, Room room, bool own) {
  return take(client.key(), &client, room, own);
}

Throttle::Windows::iterator Throttle::judgeLocked(const Key& key, const Client* client, Room room,
                                                  bool own, Clock::time_point now, Taken& t) {
  dropEndedLocked(now);
  auto it = byKey_.find(key);
  // An address with a window of its own keeps it; a new one of a network holding its share
  // counts as that network. (Its network's key is asked for only here.)
  const bool network =
      it == byKey_.end() && client != nullptr && !own && census_.full(client->network());
  t = Taken{.key = network ? *client->network() : key, .network = network};
  if (network) it = byKey_.find(t.key);
  if (it == byKey_.end()) {
    const std::size_t bound =
        room == Room::kReserved ? opts_.maxKeys + opts_.reserveKeys : opts_.maxKeys;
    if (windows_.size() >= bound) {
      // Every window held is live (the ended ones went above): none is given up for this key.
      // Room comes when the oldest one ends.
      t.refused = std::max<Clock::duration>(windows_.front().start + opts_.window - now,
                                            Clock::duration(1));
      t.full = true;
    }
    return windows_.end();
  }
  if (it->second->failures >= opts_.limit) t.refused = it->second->start + opts_.window - now;
  return it->second;
}

Throttle::Taken Throttle::take(const Key& key, const Client* client, Room room, bool own,
                               const std::function<bool()>* wrong) {
  const auto now = opts_.now();
  std::lock_guard lock(mu_);
  Taken t;
  auto it = judgeLocked(key, client, room, own, now, t);
  if (t.refused > Clock::duration::zero()) return t;
  if (wrong != nullptr && !(*wrong)()) return t;
  if (it == windows_.end()) {
    // A network's own window is no address of it: only its addresses' count in its census.
    std::optional<Key> census;
    if (!t.network && client != nullptr) census = client->network();
    windows_.push_back(Window{t.key, now, ++serials_, 0, census});
    census_.add(census);
    it = std::prev(windows_.end());
    byKey_.emplace(t.key, it);
  }
  Window& w = *it;
  t.window = w.serial;
  t.counted = true;
  t.reached = ++w.failures >= opts_.limit && !w.reached;
  w.reached = w.reached || t.reached;
  return t;
}

Throttle::Taken Throttle::takeIf(const Client& client, Room room, bool own,
                                 const std::function<bool()>& wrong) {
  return take(client.key(), &client, room, own, &wrong);
}

void Throttle::forgive(const Key& key, std::uint64_t window, bool unsaid) {
  const auto now = opts_.now();
  std::lock_guard lock(mu_);
  dropEndedLocked(now);
  auto it = byKey_.find(key);
  // Another window is a later one (the attempt's own ended while it was checked): taking one
  // of its failures would let attempts under way across a window's end buy the next window
  // room past its limit.
  if (it == byKey_.end() || it->second->serial != window) return;
  Window& w = *it->second;
  if (unsaid) w.reached = false;
  if (--w.failures <= 0 && !w.reached) eraseLocked(it->second);
}

std::size_t Throttle::size() const {
  std::lock_guard lock(mu_);
  return windows_.size();
}

std::size_t Throttle::networks() const {
  std::lock_guard lock(mu_);
  return census_.size();
}

long long retryAfterSeconds(Clock::duration d) {
  return std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(d).count());
}

}  // namespace halvo::throttle
