#include "platform/http/quotas.h"

#include <algorithm>

#include "platform/http/server_conn.h"

namespace halvo::platform::http::detail {

using namespace std::chrono_literals;

namespace {

// A notice of one loss, bound and holder at most this often; the rest are counted meanwhile.
constexpr auto kNoticeEvery = 1min;
// How far a search for a connection to give way looks, so that a bound reached under a flood
// costs each newcomer a bounded search: connections of one peer or holder, oldest first, and
// peers or holders, most first.
constexpr int kScanConns = 1200;  // beyond the handlers that may run at once
constexpr int kScanOwners = 16;
// Connections one charge may shed to fit.
constexpr int kMaxShed = 64;

size_t trustIndex(Trust t) { return static_cast<size_t>(t); }

// The order in which waiting connections give way within one peer: those answered and closing,
// then idle ones, then those sending a header, then those sending a body. An answer in progress
// never gives way, nor does a connection a thread serves.
int evictionRank(Phase p) {
  switch (p) {
    case Phase::Linger:
      return 0;
    case Phase::New:
    case Phase::Idle:
      return 1;
    case Phase::Header:
      return 2;
    case Phase::Body:
      return 3;
    case Phase::Write:
      return 4;
  }
  return 4;
}

bool waiting(const Conn& c) {
  return (c.owner.load(std::memory_order_acquire) & Conn::kStateMask) == Conn::kArmed;
}

// The lists of a peer's and of a holder's connections, through the link `L` of each.
template <QuotaLink Quota::*L>
void listAppend(QuotaList& list, Quota& q) {
  (q.*L).prev = list.tail;
  (q.*L).next = nullptr;
  (list.tail != nullptr ? (list.tail->*L).next : list.head) = &q;
  list.tail = &q;
}

template <QuotaLink Quota::*L>
void listRemove(QuotaList& list, Quota& q) {
  QuotaLink& l = q.*L;
  (l.prev != nullptr ? (l.prev->*L).next : list.head) = l.next;
  (l.next != nullptr ? (l.next->*L).prev : list.tail) = l.prev;
  l.prev = l.next = nullptr;
}

// Moves `owner` from `before` to `after` in a set ordered by size, reusing its node: a peer's
// count changes with every connection it opens or closes.
template <class Set, class T>
void resize(Set& set, T* owner, size_t before, size_t after) {
  auto node = set.extract({before, owner});
  if (node.empty()) {
    set.insert({after, owner});
    return;
  }
  node.value().first = after;
  set.insert(std::move(node));
}

}  // namespace

struct Peer {
  std::string key;
  bool proxy = false;
  size_t count = 0;
  QuotaList conns;  // oldest first
};

struct Holder {
  std::string name;
  Trust trust = Trust::Stranger;
  size_t bytes = 0;
  size_t lent = 0;  // held by its shed connections until they give it back
  QuotaList conns;  // first charged first
  size_t held() const { return bytes - lent; }
};

std::string_view boundName(Bound b) {
  switch (b) {
    case Bound::ConnectionLimit:
      return "connection limit";
    case Bound::PeerShare:
      return "connections per address";
    case Bound::Memory:
      return "memory";
    case Bound::HolderShare:
      return "memory per holder";
    case Bound::Strangers:
      return "strangers' memory";
    case Bound::Members:
      return "members' memory";
  }
  return "";
}

std::string_view lossName(Loss l) {
  switch (l) {
    case Loss::Refused:
      return "refused";
    case Loss::Evicted:
      return "evicted";
    case Loss::Shed:
      return "shed";
  }
  return "";
}

Quotas::Quotas(Limits limits, std::function<bool(Conn&)> shed,
               std::function<void(const BoundNotice&)> tell)
    : limits_(limits), shed_(std::move(shed)), tell_(std::move(tell)) {}

Quotas::~Quotas() = default;

// ---- the connection table ----

void Quotas::setConnectionLimit(size_t limit, size_t perPeer) {
  connLimit_ = limit;
  perPeer_ = perPeer != 0 ? std::min(perPeer, limit) : std::max<size_t>(limit / 2, 1);
}

Conn* Quotas::join(Conn& c, std::string_view key, bool proxy, size_t live) {
  auto it = peers_.find(key);
  if (it == peers_.end()) {
    auto fresh = std::make_unique<Peer>();
    fresh->key = std::string(key);
    it = peers_.emplace(fresh->key, std::move(fresh)).first;
  }
  Peer& peer = *it->second;
  peer.proxy = proxy;
  resize(peersByCount_, &peer, peer.count, peer.count + 1);
  ++peer.count;
  Quota& q = c.quota;
  q.peer = &peer;
  listAppend<&Quota::byPeer>(peer.conns, q);

  // The connection of `p` that gives way best: the lowest rank, then the longest waiting.
  const auto victimIn = [&c](const Peer& p) -> Conn* {
    Conn* best = nullptr;
    int bestRank = 4;
    int64_t bestSince = 0;
    int seen = 0;
    for (Quota* o = p.conns.head; o != nullptr && seen < kScanConns; o = o->byPeer.next, ++seen) {
      Conn& other = *o->conn;
      if (&other == &c || !waiting(other)) continue;
      const int rank = evictionRank(other.phase.load(std::memory_order_relaxed));
      const int64_t since = other.since.load(std::memory_order_relaxed);
      if (rank < bestRank || (rank == bestRank && best != nullptr && since < bestSince)) {
        best = &other;
        bestRank = rank;
        bestSince = since;
      }
      if (bestRank <= 1) break;  // the oldest idle one: nothing gives way sooner but a closing one
    }
    return best;
  };

  if (!peer.proxy && peer.count > perPeer_) {
    if (Conn* v = victimIn(peer)) {
      note(Loss::Evicted, Bound::PeerShare, peer.key);
      return v;
    }
    note(Loss::Refused, Bound::PeerShare, peer.key);
    return &c;
  }
  if (live <= connLimit_) return nullptr;
  int owners = 0;
  for (const auto& [count, p] : peersByCount_) {
    // A peer holding fewer than the newcomer's never gives way for it.
    if (count < peer.count || ++owners > kScanOwners) break;
    if (Conn* v = victimIn(*p)) {
      note(Loss::Evicted, Bound::ConnectionLimit, p->key);
      return v;
    }
  }
  note(Loss::Refused, Bound::ConnectionLimit, peer.key);
  return &c;
}

void Quotas::leave(Conn& c) {
  Quota& q = c.quota;
  Peer* peer = q.peer;
  if (peer == nullptr) return;
  listRemove<&Quota::byPeer>(peer->conns, q);
  q.peer = nullptr;
  if (peer->count == 1) {
    peersByCount_.erase({1, peer});
    peers_.erase(peer->key);
    return;
  }
  resize(peersByCount_, peer, peer->count, peer->count - 1);
  --peer->count;
}

// ---- the memory ----

Holder& Quotas::holderFor(std::string_view name, Trust trust) {
  auto it = holders_.find(name);
  if (it == holders_.end()) {
    auto fresh = std::make_unique<Holder>();
    fresh->name = std::string(name);
    fresh->trust = trust;
    it = holders_.emplace(fresh->name, std::move(fresh)).first;
    holdersBySize_[trustIndex(trust)].insert({0, it->second.get()});
  }
  return *it->second;
}

void Quotas::link(Quota& q, Holder& h) {
  q.holder = &h;
  listAppend<&Quota::byHolder>(h.conns, q);
}

void Quotas::unlink(Quota& q) {
  listRemove<&Quota::byHolder>(q.holder->conns, q);
  q.holder = nullptr;
}

void Quotas::reorder(Holder& h, size_t before) {
  resize(holdersBySize_[trustIndex(h.trust)], &h, before, h.bytes);
}

void Quotas::dropIfEmpty(Holder* h) {
  if (h == nullptr || h->conns.head != nullptr) return;
  holdersBySize_[trustIndex(h->trust)].erase({h->bytes, h});
  holders_.erase(h->name);
}

bool Quotas::fits(const Quota& q, const Holder& h, size_t bytes, Bound& full) const {
  const size_t mine = q.holder == &h ? q.bytes : 0;
  if (h.held() - mine + bytes > limits_.holderShare) {
    full = Bound::HolderShare;
    return false;
  }
  const size_t t = trustIndex(h.trust);
  const size_t mineHere = q.holder != nullptr && q.holder->trust == h.trust ? q.bytes : 0;
  const Totals& part = byTrust_[t];
  const size_t cap = h.trust == Trust::Stranger ? limits_.memory / 4
                     : h.trust == Trust::Member ? limits_.memory / 2
                                                : limits_.memory;
  if (part.bytes - part.lent - mineHere + bytes > cap) {
    full = h.trust == Trust::Stranger ? Bound::Strangers : Bound::Members;
    return false;
  }
  if (all_.bytes - all_.lent - q.bytes + bytes > limits_.memory) {
    full = Bound::Memory;
    return false;
  }
  return true;
}

// Sheds the oldest waiting connection of `victim` still sending its request, other than
// `spare`'s: its bytes are lent to the newcomer until it gives them back, which it does as its
// wait ends (at once: it is woken for it).
bool Quotas::shedFrom(Holder& victim, const Quota& spare, Bound bound) {
  int seen = 0;
  for (Quota* o = victim.conns.head; o != nullptr && seen < kScanConns;
       o = o->byHolder.next, ++seen) {
    if (o == &spare || o->shed) continue;
    // What shed connections hold until their threads close them is lent to the newcomers: never
    // more than an eighth beyond the bound, so that a flood shedding faster than its connections
    // close cannot take the memory the bound was to keep.
    if (all_.lent + o->bytes > limits_.memory / 8) return false;
    Conn& c = *o->conn;
    const Phase phase = c.phase.load(std::memory_order_relaxed);
    if ((phase != Phase::Header && phase != Phase::Body) || !waiting(c) || !shed_(c)) continue;
    o->shed = true;
    victim.lent += o->bytes;
    byTrust_[trustIndex(victim.trust)].lent += o->bytes;
    all_.lent += o->bytes;
    note(Loss::Shed, bound, victim.name);
    return true;
  }
  return false;
}

bool Quotas::makeRoom(Quota& q, Holder& h, size_t bytes, Bound& full) {
  for (int shed = 0;; ++shed) {
    if (fits(q, h, bytes, full)) return true;
    if (shed == kMaxShed) return false;
    const size_t mine = q.holder == &h ? q.bytes : 0;
    const size_t newcomerHolds = h.held() - mine + bytes;
    bool made = false;
    if (full == Bound::HolderShare) {
      made = shedFrom(h, q, full);
    } else {
      // From the least trusted part the bound covers up to the newcomer's own: a lesser part
      // gives way whatever its holders hold; within the newcomer's own, only a holder holding at
      // least what the newcomer's would.
      const size_t from = full == Bound::Memory ? 0 : trustIndex(h.trust);
      for (size_t t = from; t <= trustIndex(h.trust) && !made; ++t) {
        int owners = 0;
        for (const auto& [size, holder] : holdersBySize_[t]) {
          if (++owners > kScanOwners) break;
          if (t == trustIndex(h.trust) && holder->held() < newcomerHolds && holder != &h) break;
          if (shedFrom(*holder, q, full)) {
            made = true;
            break;
          }
        }
      }
    }
    if (!made) return false;
  }
}

void Quotas::giveBack(Quota& q) {
  Holder* h = q.holder;
  if (h == nullptr) return;
  const size_t before = h->bytes;
  const size_t b = q.bytes;
  Totals& part = byTrust_[trustIndex(h->trust)];
  h->bytes -= b;
  part.bytes -= b;
  all_.bytes -= b;
  if (q.shed) {
    h->lent -= b;
    part.lent -= b;
    all_.lent -= b;
    q.shed = false;
  }
  q.bytes = 0;
  unlink(q);
  reorder(*h, before);
  dropIfEmpty(h);
}

bool Quotas::settle(Conn& c, std::string_view holder, Trust trust, size_t bytes, Admit admit) {
  Quota& q = c.quota;
  bool ok = true;
  {
    std::lock_guard lock(mu_);
    if (bytes == 0) {
      giveBack(q);
      return true;
    }
    const bool moving = q.holder == nullptr || q.holder->name != holder;
    Holder& h = moving ? holderFor(holder, trust) : *q.holder;
    if (admit != Admit::Always && (moving || bytes > q.bytes)) {
      Bound full = Bound::Memory;
      if (admit == Admit::Free ? !fits(q, h, bytes, full) : !makeRoom(q, h, bytes, full)) {
        // Free only asks: a door's body waits for its judge instead, and is not refused.
        if (admit == Admit::Check) note(Loss::Refused, full, h.name);
        ok = false;
      }
    }
    if (ok) {
      if (moving) {
        giveBack(q);
        link(q, h);
      }
      const size_t before = h.bytes;
      Totals& part = byTrust_[trustIndex(h.trust)];
      h.bytes = h.bytes - q.bytes + bytes;
      part.bytes = part.bytes - q.bytes + bytes;
      all_.bytes = all_.bytes - q.bytes + bytes;
      q.bytes = bytes;
      reorder(h, before);
    } else if (moving) {
      dropIfEmpty(&h);
    }
  }
  flush();
  return ok;
}

size_t Quotas::memoryUsed() const {
  std::lock_guard lock(mu_);
  return all_.bytes;
}

size_t Quotas::heldBy(std::string_view holder) const {
  std::lock_guard lock(mu_);
  auto it = holders_.find(holder);
  return it == holders_.end() ? 0 : it->second->bytes;
}

void Quotas::fill(ServerStats& s) const {
  {
    std::lock_guard lock(mu_);
    s.memoryLimit = limits_.memory;
    s.memoryUsed = all_.bytes;
    for (size_t t = 0; t < byTrust_.size(); ++t) s.memoryByTrust[t] = byTrust_[t].bytes;
  }
  std::lock_guard lock(noticeMu_);
  s.evicted = evicted_;
  s.shed = shedCount_;
  s.refused = refused_;
}

// ---- notices ----

void Quotas::note(Loss loss, Bound bound, std::string_view holder) {
  std::lock_guard lock(noticeMu_);
  switch (loss) {
    case Loss::Refused:
      ++refused_[static_cast<size_t>(bound)];
      break;
    case Loss::Evicted:
      ++evicted_;
      break;
    case Loss::Shed:
      ++shedCount_;
      break;
  }
  const auto now = Clock::now();
  Pending& p = notices_[{loss, bound, std::string(holder)}];
  ++p.count;
  if (p.last != Clock::time_point{} && now - p.last < kNoticeEvery) return;
  p.last = now;
  queue(loss, bound, std::string(holder), std::exchange(p.count, 0));
}

void Quotas::queue(Loss loss, Bound bound, std::string holder, uint64_t count) {
  queued_.push_back(
      {std::string(lossName(loss)), std::string(boundName(bound)), std::move(holder), count});
}

void Quotas::tellDue(Clock::time_point now) {
  {
    std::lock_guard lock(noticeMu_);
    if (now - lastSweep_ >= 1s) {
      lastSweep_ = now;
      for (auto it = notices_.begin(); it != notices_.end();) {
        Pending& p = it->second;
        if (now - p.last < kNoticeEvery) {
          ++it;
        } else if (p.count == 0) {
          it = notices_.erase(it);
        } else {
          const auto& [loss, bound, holder] = it->first;
          queue(loss, bound, holder, std::exchange(p.count, 0));
          p.last = now;
          ++it;
        }
      }
    }
  }
  flush();
}

void Quotas::flush() {
  std::vector<BoundNotice> told;
  {
    std::lock_guard lock(noticeMu_);
    if (queued_.empty()) return;
    told.swap(queued_);
  }
  if (!tell_) return;
  for (const BoundNotice& n : told) tell_(n);
}

}  // namespace halvo::platform::http::detail
