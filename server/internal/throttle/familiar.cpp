#include "throttle/familiar.h"

#include <algorithm>

namespace halvo::throttle {
namespace {

bool holds(const std::vector<Key>& keys, const Key& k) {
  return std::find(keys.begin(), keys.end(), k) != keys.end();
}

bool holds(const std::vector<Key>& stored, const auto& pending, const Key& k) {
  return holds(stored, k) ||
         std::any_of(pending.begin(), pending.end(), [&](const auto& p) { return p.key == k; });
}

}  // namespace

Familiarity::Familiarity(Options options) : opts_(options) {
  opts_.maxNames = std::max<std::size_t>(opts_.maxNames, 1);
  opts_.perName = std::max<std::size_t>(opts_.perName, 1);
}

Familiarity::Entry& Familiarity::use(const Key& name) {
  if (auto it = byName_.find(name); it != byName_.end()) {
    entries_.splice(entries_.end(), entries_, it->second);
    return *it->second;
  }
  entries_.push_back(Entry{.name = name});
  byName_.emplace(name, std::prev(entries_.end()));
  return entries_.back();
}

void Familiarity::evict(const Entry& keep) {
  while ((entries_.size() > opts_.maxNames || keys_ > opts_.maxKeys) &&
         &entries_.front() != &keep) {
    keys_ -= entries_.front().keys();
    byName_.erase(entries_.front().name);
    entries_.pop_front();
  }
}

Familiarity::Check Familiarity::check(const Key& name, const Source& source,
                                      Clock::time_point now) {
  auto it = byName_.find(name);
  if (it == byName_.end()) {
    // No member's name: nothing signed in as it, and the store need not be asked. Else one
    // caller reads, as for an entry, while the others go on knowing nothing.
    const bool load = now >= storeRetryAt_ && (!membersWhole_ || members_.contains(name)) &&
                      reading_.insert(name).second;
    return {.known = {}, .load = load};
  }
  entries_.splice(entries_.end(), entries_, it->second);
  Entry& e = *it->second;
  Check c{.known = knownIn(e, source)};
  const bool due = !e.loaded || now - e.loadedAt >= opts_.fresh;
  if (due && !e.loading && now >= storeRetryAt_) {
    e.loading = true;
    c.load = true;
  }
  return c;
}

Familiarity::Known Familiarity::knownIn(const Entry& e, const Source& source) {
  return {.address = source.address && holds(e.addresses, e.pendingAddresses, *source.address),
          .device = source.device && holds(e.devices, e.pendingDevices, *source.device)};
}

Familiarity::Known Familiarity::known(const Key& name, const Source& source) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? Known{} : knownIn(*it->second, source);
}

void Familiarity::loaded(const Key& name, const std::vector<Key>& addresses,
                         const std::vector<Key>& devices, Clock::time_point now) {
  reading_.erase(name);
  Entry& e = use(name);
  keys_ -= e.keys();
  const auto fill = [&](std::vector<Key>& stored, std::vector<Pending>& pending,
                        const std::vector<Key>& found) {
    // A sign-in seen here stays known beside what the store says until the store has it, or
    // until it has waited long enough that its record is not coming.
    std::erase_if(pending, [&](const Pending& p) {
      return now - p.at >= opts_.pending || holds(found, p.key);
    });
    stored.clear();
    for (const Key& k : found) {
      if (stored.size() + pending.size() >= opts_.perName) break;
      if (!holds(stored, k)) stored.push_back(k);
    }
  };
  fill(e.addresses, e.pendingAddresses, addresses);
  fill(e.devices, e.pendingDevices, devices);
  e.loaded = true;
  e.loading = false;
  e.loadedAt = now;
  keys_ += e.keys();
  evict(e);
}

void Familiarity::pause(Clock::time_point now) {
  storeRetryAt_ = std::max(storeRetryAt_, now + opts_.retry);
}

void Familiarity::failed(const Key& name, Clock::time_point now) {
  reading_.erase(name);
  if (auto it = byName_.find(name); it != byName_.end()) it->second->loading = false;
  // Whatever kept this read from an answer keeps every other read from one too: asking for
  // the next name would only make its sign-in wait as long.
  pause(now);
}

void Familiarity::abandoned(const Key& name) {
  reading_.erase(name);
  if (auto it = byName_.find(name); it != byName_.end()) it->second->loading = false;
}

void Familiarity::signedIn(const Key& name, const Source& source, Clock::time_point now) {
  if (members_.size() < opts_.maxMembers) {
    members_.insert(name);
  } else if (!members_.contains(name)) {
    membersWhole_ = false;
  }
  Entry& e = use(name);
  keys_ -= e.keys();
  const auto add = [&](std::vector<Key>& stored, std::vector<Pending>& pending, const Key& k) {
    if (holds(stored, k)) return;  // the store has it already
    std::erase_if(pending, [&](const Pending& p) { return p.key == k; });
    pending.push_back({k, now});
    if (pending.size() > opts_.perName) pending.erase(pending.begin());
    while (!stored.empty() && stored.size() + pending.size() > opts_.perName) stored.pop_back();
  };
  if (source.address) add(e.addresses, e.pendingAddresses, *source.address);
  if (source.device) add(e.devices, e.pendingDevices, *source.device);
  keys_ += e.keys();
  evict(e);
}

bool Familiarity::membersDue(Clock::time_point now) {
  const bool due = !membersLoaded_ || now - membersLoadedAt_ >= opts_.fresh;
  if (!due || membersLoading_ || now < storeRetryAt_) return false;
  membersLoading_ = true;
  return true;
}

void Familiarity::membersLoaded(const std::vector<Key>& names, bool whole, Clock::time_point now) {
  // The names signed in here since the read began stay: the store may not have them yet.
  std::unordered_set<Key, KeyHash> listed(names.begin(), names.end());
  for (const Entry& e : entries_) {
    if (!e.pendingAddresses.empty() || !e.pendingDevices.empty()) listed.insert(e.name);
  }
  whole = whole && listed.size() <= opts_.maxMembers;
  if (listed.size() > opts_.maxMembers) listed.clear();
  members_ = std::move(listed);
  membersWhole_ = whole;
  membersLoaded_ = true;
  membersLoading_ = false;
  membersLoadedAt_ = now;
}

void Familiarity::membersFailed(Clock::time_point now) {
  membersLoading_ = false;
  pause(now);
}

void Familiarity::membersAbandoned() { membersLoading_ = false; }

}  // namespace halvo::throttle
