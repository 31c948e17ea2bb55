/*
 * Keeps refusal counts in a list ordered by when each interval began, with an index by key and a
 * census per network beside it. An entry joins all of this in note() and leaves through take(),
 * whether its interval ended, the bound pushed it out or everything is flushed. As intervals share
 * one length, the front of the list is the next to end.
 */
#include "throttle/refusals.h"

#include <algorithm>

namespace halvo::throttle {

RefusalTally::RefusalTally(Options options) : opts_(options), census_(options.perNetwork) {
  // With zero, note() would take the front of an empty list.
  opts_.maxKeys = std::max<std::size_t>(opts_.maxKeys, 1);
}

void RefusalTally::take(Tallies::iterator it, std::vector<Tally>& out) {
  census_.remove(it->network);
  // The key is read from the entry, so the entry itself is erased last.
  byKey_.erase(it->key);
  out.push_back(std::move(it->tally));
  tallies_.erase(it);
}

std::optional<Key> RefusalTally::note(const Client& client, bool own, Clock::time_point now,
                                      std::vector<Tally>& ended) {
  auto it = byKey_.find(client.key());
  if (it != byKey_.end() && now >= it->second->tally.first + opts_.interval) {
    take(it->second, ended);
    it = byKey_.end();
  }
  // An address without a tally of its own, of a network holding its share: the network's.
  const bool network = it == byKey_.end() && !own && census_.full(client.network());
  const Key& key = network ? *client.network() : client.key();
  if (network) {
    it = byKey_.find(key);
    if (it != byKey_.end() && now >= it->second->tally.first + opts_.interval) {
      take(it->second, ended);
      it = byKey_.end();
    }
  }
  if (it != byKey_.end()) {
    Tally& t = it->second->tally;
    ++t.refused;
    t.last = now;
    return std::nullopt;
  }
  if (tallies_.size() >= opts_.maxKeys) take(tallies_.begin(), ended);
  // A network's own tally uses up none of the share its addresses are counted against.
  const std::optional<Key> census = network ? std::nullopt : client.network();
  const Address shown = network ? *client.address().network() : client.address();
  tallies_.push_back(Entry{key, Tally{shown, 1, now, now}, census});
  census_.add(census);
  byKey_.emplace(key, std::prev(tallies_.end()));
  return key;
}

void RefusalTally::firstUnsaid(const Key& key) {
  if (auto it = byKey_.find(key); it != byKey_.end()) it->second->tally.firstSaid = false;
}

std::vector<RefusalTally::Tally> RefusalTally::takeEnded(Clock::time_point now) {
  std::vector<Tally> out;
  // With a one-minute interval, a tally opened at 10s goes at exactly 70s; the first one still
  // open ends the scan.
  while (!tallies_.empty() && tallies_.front().tally.first + opts_.interval <= now) {
    take(tallies_.begin(), out);
  }
  return out;
}

std::vector<RefusalTally::Tally> RefusalTally::takeAll() {
  std::vector<Tally> out;
  while (!tallies_.empty()) take(tallies_.begin(), out);
  return out;
}

std::optional<Clock::time_point> RefusalTally::nextEnd() const {
  if (tallies_.empty()) return std::nullopt;
  return tallies_.front().tally.first + opts_.interval;
}

}  // namespace halvo::throttle
