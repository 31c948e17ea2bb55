#include "throttle/proven.h"

#include <algorithm>

namespace halvo::throttle {

Proven::Proven(Options options) : opts_(options) {
  opts_.capacity = std::max<std::size_t>(opts_.capacity, 1);
}

void Proven::place(Entries::iterator it, bool stored) {
  Entries& from = it->stored ? stored_ : unstored_;
  Entries& to = stored ? stored_ : unstored_;
  to.splice(to.end(), from, it);
  it->stored = stored;
  // The entry placed is the last: capacity is at least one, so it stays.
  while (to.size() > opts_.capacity) {
    byKey_.erase(to.front().key);
    to.pop_front();
  }
}

Proven::Write Proven::prove(const Key& address, Clock::time_point now) {
  Entries::iterator it;
  if (auto found = byKey_.find(address); found != byKey_.end()) {
    it = found->second;
    place(it, it->stored);
  } else {
    unstored_.push_back({.key = address});
    it = std::prev(unstored_.end());
    byKey_.emplace(address, it);
    place(it, false);
  }
  Entry& e = *it;
  if (e.stored) {
    if (e.storedAt >= now - opts_.refreshAfter) return Write::kNone;
    e.storedAt = now;
    return Write::kRefresh;
  }
  if (now >= newUntil_) {
    newUntil_ = now + opts_.window;
    newLeft_ = opts_.newPerWindow;
  }
  if (newLeft_ == 0) return Write::kNone;
  --newLeft_;
  e.storedAt = now;
  // A row new to the store pushes out its least recently proven: so here.
  place(it, true);
  return Write::kAdd;
}

void Proven::load(const std::vector<Stored>& stored, Clock::time_point now) {
  // Going from the most recent, each new one goes in front of those already taken: the oldest
  // ends up first, and the first to go.
  for (const Stored& s : stored) {
    // Any age past refreshAfter is as due as another.
    const auto age =
        std::clamp(s.age, Clock::duration::zero(), opts_.refreshAfter + Clock::duration(1));
    const Clock::time_point at = now - age;
    if (auto it = byKey_.find(s.key); it != byKey_.end()) {
      Entry& e = *it->second;
      if (e.stored) {
        // Another gateway may have written it since: its proof is as recent as the newer one.
        e.storedAt = std::max(e.storedAt, at);
      } else {
        // Proven here past the bound, and written by another gateway: the store holds it now,
        // and has dropped its least recently proven for it.
        e.storedAt = at;
        place(it->second, true);
      }
      continue;
    }
    if (stored_.size() >= opts_.capacity) continue;
    stored_.push_front({.key = s.key, .stored = true, .storedAt = at});
    byKey_.emplace(s.key, stored_.begin());
  }
}

void Proven::unkept(const Key& address, Write write) {
  auto it = byKey_.find(address);
  if (it == byKey_.end()) return;
  Entry& e = *it->second;
  if (write == Write::kAdd) {
    if (e.stored) place(it->second, false);
  } else if (write == Write::kRefresh) {
    // The store still holds the older proof: written again at the next proof, outside the
    // bound of new rows.
    e.storedAt = Clock::time_point::min();
  }
}

std::optional<Key> provenKey(std::string_view text) {
  std::string_view ip = text;
  if (ip.ends_with("/64")) ip.remove_suffix(3);
  const Address a = Address::of(ip);
  if (!a.known() || a.text() != text) return std::nullopt;
  return a.key();
}

}  // namespace halvo::throttle
