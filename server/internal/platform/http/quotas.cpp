#include "platform/http/quotas.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "platform/core/ipnet.h"
#include "platform/http/server_conn.h"

namespace halvo::platform::http::detail {

using namespace std::chrono_literals;

namespace {

// A notice of one loss and bound at most this often; the rest are counted meanwhile.
constexpr auto kNoticeEvery = 1min;
// The holders a notice names, of those that lost most.
constexpr size_t kTopTold = 3;
// How far a search for a connection to shed looks, so that a bound reached under a flood costs
// each newcomer a bounded search: connections of one holder, oldest first, and holders, most
// first.
constexpr int kScanConns = 1200;  // beyond the handlers that may run at once
constexpr int kScanOwners = 16;
// Connections one charge may shed to fit.
constexpr int kMaxShed = 64;

size_t trustIndex(Trust t) { return static_cast<size_t>(t); }
size_t kindIndex(OwnerKind k) { return static_cast<size_t>(k); }

// A holder's list of connections, through their byHolder links.
void listAppend(QuotaList& list, Quota& q) {
  q.byHolder.prev = list.tail;
  q.byHolder.next = nullptr;
  (list.tail != nullptr ? list.tail->byHolder.next : list.head) = &q;
  list.tail = &q;
}

void listRemove(QuotaList& list, Quota& q) {
  QuotaLink& l = q.byHolder;
  (l.prev != nullptr ? l.prev->byHolder.next : list.head) = l.next;
  (l.next != nullptr ? l.next->byHolder.prev : list.tail) = l.prev;
  l.prev = l.next = nullptr;
}

// The table's lists, through link `i` of each connection (0: the table's, 1 + an owner kind:
// that owner's). Places `q` by when its wait began (`since`), oldest first. Nearly always it
// began last and goes at the end; a thread that answered a moment earlier may arm its connection
// a moment later than another's, and that one goes before.
void listInsert(QuotaList& list, Quota& q, size_t i) {
  Quota* after = list.tail;
  while (after != nullptr && after->since > q.since) after = after->in[i].prev;
  Quota* before = after != nullptr ? after->in[i].next : list.head;
  q.in[i].prev = after;
  q.in[i].next = before;
  (after != nullptr ? after->in[i].next : list.head) = &q;
  (before != nullptr ? before->in[i].prev : list.tail) = &q;
}

void listRemove(QuotaList& list, Quota& q, size_t i) {
  QuotaLink& l = q.in[i];
  (l.prev != nullptr ? l.prev->in[i].next : list.head) = l.next;
  (l.next != nullptr ? l.next->in[i].prev : list.tail) = l.prev;
  l.prev = l.next = nullptr;
}

// Moves `owner` from `before` to `after` in a set ordered by size, reusing its node.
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

// Where the bytes that tell one address of a kind from another lie in its 16 (the rest are the
// same for all of that kind), by ClientAddress::Kind: a name holds only those, short enough to be
// kept in place by a string and hashed in a word or two.
struct Telling {
  uint8_t at;
  uint8_t len;
};
constexpr Telling kTelling[] = {
    {0, 0},   // kUnknown
    {12, 4},  // kIPv4
    {0, 8},   // kIPv6Net
    {12, 3},  // kIPv4Slash24
    {0, 6},   // kIPv6Slash48
    {0, 16},  // kLinkLocal
    {0, 8},   // kLinkLocalSlash64
};
static_assert(std::size(kTelling) ==
              static_cast<size_t>(ClientAddress::Kind::kLinkLocalSlash64) + 1);

Telling telling(ClientAddress::Kind kind) { return kTelling[static_cast<size_t>(kind)]; }

void name(OwnerName& n, const ClientAddress& a) {
  const Telling t = telling(a.kind());
  // Copied whole from where the telling bytes begin (one fixed-size copy); `len` keeps them.
  std::array<uint8_t, 28> padded{};
  std::memcpy(padded.data(), a.bytes().data(), 16);
  n.bytes[0] = '\0';
  n.bytes[1] = static_cast<char>(a.kind());
  std::memcpy(&n.bytes[2], padded.data() + t.at, 16);
  n.len = static_cast<uint8_t>(2 + t.len);
}

}  // namespace

struct Holder {
  std::string name;
  Trust trust = Trust::Stranger;
  size_t bytes = 0;
  size_t lent = 0;  // held by its shed connections until they give it back
  QuotaList conns;  // first charged first
  size_t held() const { return bytes - lent; }
};

PeerNames peerNames(const sockaddr_storage& peer) {
  PeerNames n;
  if (peer.ss_family == AF_INET) {
    n.ip[10] = n.ip[11] = 0xff;
    std::memcpy(&n.ip[12], &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, 4);
  } else if (peer.ss_family == AF_INET6) {
    std::memcpy(n.ip.data(), reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr.s6_addr, 16);
  } else {
    name(n.address, ClientAddress());
    name(n.network, ClientAddress());
    return n;
  }
  const ClientAddress a = ClientAddress::of(n.ip);
  name(n.address, a);
  name(n.network, a.network().value_or(a));
  return n;
}

PeerNames peerNames(const std::array<uint8_t, 16>& ip) {
  PeerNames n;
  n.ip = ip;
  const ClientAddress a = ClientAddress::of(n.ip);
  name(n.address, a);
  name(n.network, a.network().value_or(a));
  return n;
}

std::string ownerText(std::string_view name) {
  if (name.size() < 2 || name[0] != '\0' || static_cast<uint8_t>(name[1]) >= std::size(kTelling))
    return std::string(name);
  const auto kind = static_cast<ClientAddress::Kind>(name[1]);
  const Telling t = telling(kind);
  std::array<uint8_t, 16> bytes{};
  if (t.at == 12) bytes[10] = bytes[11] = 0xff;  // IPv4, as IPv4-mapped
  std::memcpy(bytes.data() + t.at, name.data() + 2, std::min<size_t>(t.len, name.size() - 2));
  const std::string text = ClientAddress(kind, bytes).text();
  return (text.find('/') != std::string::npos ? "network " : "address ") + text;
}

std::string_view boundName(Bound b) {
  switch (b) {
    case Bound::ConnectionLimit:
      return "connection limit";
    case Bound::PeerShare:
      return "connections per address";
    case Bound::NetworkShare:
      return "connections per network";
    case Bound::Memory:
      return "memory";
    case Bound::HolderShare:
      return "memory per holder";
    case Bound::Strangers:
      return "strangers' memory";
    case Bound::Members:
      return "members' memory";
    case Bound::HeaderSize:
      return "header size";
    case Bound::TargetLength:
      return "request target length";
    case Bound::UploadSlots:
      return "upload slots";
    case Bound::BodyLength:
      return "body length";
    case Bound::CredentialShare:
      return "connections per credential";
    case Bound::MembersConnections:
      return "members' connections";
    case Bound::HolderHandlers:
      return "handlers per holder";
    case Bound::StrangersHandlers:
      return "strangers' handlers";
    case Bound::MembersHandlers:
      return "members' handlers";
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
    case Loss::Abandoned:
      return "abandoned";
  }
  return "";
}

size_t Quotas::NameHash::operator()(std::string_view s) const noexcept {
  uint64_t h = s.size();
  while (!s.empty()) {
    uint64_t word = 0;
    const size_t n = std::min<size_t>(s.size(), 8);
    std::memcpy(&word, s.data(), n);
    h = (h ^ word) * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
    s.remove_prefix(n);
  }
  return static_cast<size_t>(h);
}

Quotas::Quotas(Limits limits, Hooks hooks) : limits_(limits), hooks_(std::move(hooks)) {
  members_.name = "members";
  members_.kind = OwnerKind::Part;
  members_.trust = Trust::Member;
}

Quotas::~Quotas() = default;

// ---- the connection table ----

void Quotas::setConnectionLimit(size_t limit, size_t perPeer) {
  std::lock_guard lock(tableMu_);
  connLimit_ = limit;
  perPeer_ = perPeer != 0 ? std::min(perPeer, limit) : std::max<size_t>(limit / 2, 1);
  perNetwork_ = std::max(perPeer_, std::max<size_t>(limit / 2, 1));
  perCredential_ = std::max<size_t>(limit / 8, 1);
  membersPart_ = std::max<size_t>(limit / 2, 1);
}

Owner& Quotas::ownerFor(std::string_view name, OwnerKind kind) {
  auto it = owners_.find(name);
  if (it == owners_.end()) {
    auto fresh = std::make_unique<Owner>();
    fresh->name = std::string(name);
    fresh->kind = kind;
    it = owners_.emplace(fresh->name, std::move(fresh)).first;
  }
  return *it->second;
}

void Quotas::count(Quota& q, OwnerKind kind, Owner* o) {
  q.owners[kindIndex(kind)] = o;
  ++o->count;
}

// One connection fewer; an owner left with none is forgotten at the next sweep, unless it has
// one again by then (the members' part is never forgotten).
void Quotas::uncount(Quota& q, OwnerKind kind) {
  Owner*& o = q.owners[kindIndex(kind)];
  if (o == nullptr) return;
  if (--o->count == 0 && !o->forgetting && o != &members_) {
    o->forgetting = true;
    empty_.push_back(o);
  }
  o = nullptr;
}

void Quotas::release(Quota& q) {
  for (size_t k = 0; k < kOwnerKinds; ++k) uncount(q, static_cast<OwnerKind>(k));
}

void Quotas::list(Quota& q) {
  const auto s = static_cast<size_t>(q.standing);
  listInsert(waiting_[s], q, 0);
  for (size_t k = 0; k < kOwnerKinds; ++k)
    if (q.owners[k] != nullptr) listInsert(q.owners[k]->waiting[s], q, 1 + k);
  q.listed = true;
}

void Quotas::unlist(Quota& q) {
  const auto s = static_cast<size_t>(q.standing);
  listRemove(waiting_[s], q, 0);
  for (size_t k = 0; k < kOwnerKinds; ++k)
    if (q.owners[k] != nullptr) listRemove(q.owners[k]->waiting[s], q, 1 + k);
  q.listed = false;
}

void Quotas::choose(Conn& c, Ending how) {
  std::lock_guard lock(chosenMu_);
  chosen_.emplace_back(&c, how);
  anyChosen_.store(true, std::memory_order_release);
}

// Entries are listed by the owner that arms a connection, and left as they are when a thread
// takes it: one that no longer waits as it was listed is forgotten the first time a search
// meets it (its owner lists it again when it waits again), so each is passed over once.
Conn* Quotas::evictFrom(Owner* o, const Quota& spare, Bound bound) {
  auto& lists = o != nullptr ? o->waiting : waiting_;
  const size_t i = o != nullptr ? 1 + kindIndex(o->kind) : 0;
  for (QuotaList& l : lists) {
    for (Quota* x = l.head; x != nullptr;) {
      Quota* next = x->in[i].next;
      if (x != &spare) {
        switch (hooks_.choose(*x->conn, x->ticket)) {
          case Choice::Busy:
            break;
          case Choice::Stale:
            unlist(*x);
            break;
          case Choice::Taken: {
            // Told under whom it counted: its credential's, else its address's.
            const Owner* cred = x->credential();
            note(Loss::Evicted, bound,
                 cred != nullptr ? std::string_view(cred->name) : x->conn->names.address.view());
            unlist(*x);
            // Closed in a moment: the next newcomer must not count it too.
            release(*x);
            choose(*x->conn, Ending::Evicted);
            return x->conn;
          }
        }
      }
      x = next;
    }
  }
  return nullptr;
}

bool Quotas::makeTableRoom(Owner* o, size_t share, const Quota& spare, Bound bound) {
  return o->count <= share || evictFrom(o, spare, bound) != nullptr;
}

bool Quotas::join(Conn& c, const PeerNames& names, bool proxy, size_t live, uint64_t ticket,
                  int64_t since) {
  Quota& q = c.quota;
  std::lock_guard lock(tableMu_);
  if (!proxy) {
    Owner& peer = ownerFor(names.address.view(), OwnerKind::Peer);
    count(q, OwnerKind::Peer, &peer);
    if (peer.network == nullptr) peer.network = &ownerFor(names.network.view(), OwnerKind::Network);
    count(q, OwnerKind::Network, peer.network);
  }
  q.standing = Standing::Stranger;
  q.ticket = ticket;
  q.since = since;
  list(q);

  // Where it must make room.
  Owner* peer = q.owners[kindIndex(OwnerKind::Peer)];
  Owner* network = q.owners[kindIndex(OwnerKind::Network)];
  Bound bound = Bound::ConnectionLimit;
  bool made = true;
  if (peer != nullptr && peer->count > perPeer_) {
    bound = Bound::PeerShare;
    made = evictFrom(peer, q, bound) != nullptr;
  } else if (network != nullptr && network->count > perNetwork_) {
    bound = Bound::NetworkShare;
    made = evictFrom(network, q, bound) != nullptr;
  } else if (live > connLimit_) {
    made = evictFrom(nullptr, q, bound) != nullptr;
  }
  if (made) return true;
  note(Loss::Refused, bound, names.address.view());
  unlist(q);
  release(q);
  if (hooks_.choose(c, ticket) == Choice::Taken) choose(c, Ending::Refused);
  return false;
}

bool Quotas::rename(Conn& c, const PeerNames* names) {
  Quota& q = c.quota;
  std::lock_guard lock(tableMu_);
  if (q.listed) unlist(q);
  uncount(q, OwnerKind::Peer);
  uncount(q, OwnerKind::Network);
  if (names == nullptr) return true;
  Owner& peer = ownerFor(names->address.view(), OwnerKind::Peer);
  count(q, OwnerKind::Peer, &peer);
  if (peer.network == nullptr) peer.network = &ownerFor(names->network.view(), OwnerKind::Network);
  count(q, OwnerKind::Network, peer.network);
  Bound bound = Bound::PeerShare;
  if (makeTableRoom(&peer, perPeer_, q, bound)) {
    bound = Bound::NetworkShare;
    if (makeTableRoom(peer.network, perNetwork_, q, bound)) return true;
  }
  note(Loss::Refused, bound, names->address.view());
  uncount(q, OwnerKind::Peer);
  uncount(q, OwnerKind::Network);
  return false;
}

void Quotas::waits(Conn& c, Standing standing, uint64_t ticket, int64_t since) {
  Quota& q = c.quota;
  std::lock_guard lock(tableMu_);
  q.ticket = ticket;
  // A wait that goes on keeps its place: a header or a body coming in pieces is as old as its
  // first piece (else a byte now and then would keep a stranger young), and so is a wait woken
  // for nothing.
  if (q.listed && q.standing == standing && q.since == since) return;
  if (q.listed) unlist(q);
  q.standing = standing;
  q.since = since;
  if (standing != Standing::Kept) list(q);
}

bool Quotas::claim(Conn& c, std::string_view credential, Trust trust) {
  Quota& q = c.quota;
  Owner* cred = q.credential();
  bool joined = false;
  // Nearly always the connection counts under that credential already (the television's next
  // request): only the handler's slot moves, without the table's lock.
  if (cred == nullptr || cred->name != credential) {
    std::lock_guard lock(tableMu_);
    if (q.listed) unlist(q);
    uncount(q, OwnerKind::Part);
    uncount(q, OwnerKind::Credential);
    cred = &ownerFor(credential, OwnerKind::Credential);
    cred->trust = trust;
    count(q, OwnerKind::Credential, cred);
    if (trust == Trust::Member) count(q, OwnerKind::Part, &members_);
    joined = true;
    Bound bound = Bound::CredentialShare;
    bool made = makeTableRoom(cred, perCredential_, q, bound);
    if (made && trust == Trust::Member) {
      bound = Bound::MembersConnections;
      made = makeTableRoom(&members_, membersPart_, q, bound);
    }
    if (!made) {
      note(Loss::Refused, bound, credential);
      uncount(q, OwnerKind::Part);
      uncount(q, OwnerKind::Credential);
      return false;
    }
  }
  const auto undo = [&] {
    if (!joined) return;
    std::lock_guard lock(tableMu_);
    uncount(q, OwnerKind::Part);
    uncount(q, OwnerKind::Credential);
  };
  if (!sharedSlots_ || q.slot.at == cred) return true;
  // The running handler's slot moves from its address to the credential.
  Bound bound = Bound::HolderHandlers;
  bool fits = cred->running.fetch_add(1, std::memory_order_relaxed) < slotsPerHolder_;
  const bool member = trust == Trust::Member;
  if (fits && member && membersRunning_.fetch_add(1, std::memory_order_relaxed) >= membersSlots_) {
    membersRunning_.fetch_sub(1, std::memory_order_relaxed);
    bound = Bound::MembersHandlers;
    fits = false;
  }
  if (!fits) {
    cred->running.fetch_sub(1, std::memory_order_relaxed);
    note(Loss::Refused, bound, credential);
    undo();
    return false;
  }
  if (q.slot.at != nullptr) q.slot.at->running.fetch_sub(1, std::memory_order_relaxed);
  if (q.slot.stranger) strangersRunning_.fetch_sub(1, std::memory_order_relaxed);
  if (q.slot.member) membersRunning_.fetch_sub(1, std::memory_order_relaxed);
  q.slot = {.at = cred, .stranger = false, .member = member};
  return true;
}

void Quotas::forget(Conn& c) {
  Quota& q = c.quota;
  if (q.credential() == nullptr) return;
  std::lock_guard lock(tableMu_);
  if (q.listed) unlist(q);
  uncount(q, OwnerKind::Part);
  uncount(q, OwnerKind::Credential);
}

void Quotas::leave(Conn& c) {
  Quota& q = c.quota;
  std::lock_guard lock(tableMu_);
  if (q.listed) unlist(q);
  release(q);
}

void Quotas::sweep() {
  std::lock_guard lock(tableMu_);
  for (Owner* o : empty_) {
    o->forgetting = false;
    if (o->count == 0) owners_.erase(owners_.find(o->name));
  }
  empty_.clear();
}

// ---- the handler slots ----

void Quotas::setHandlerSlots(size_t slots, bool shared) {
  sharedSlots_ = shared;
  slotsPerHolder_ = std::max<size_t>(slots / 8, 1);
  strangersSlots_ = std::max<size_t>(slots / 4, 1);
  membersSlots_ = std::max<size_t>(slots / 2, 1);
}

bool Quotas::enterHandler(Conn& c, Entry entry) {
  if (!sharedSlots_) return true;
  Quota& q = c.quota;
  Slot slot;
  slot.at = entry == Entry::LetIn ? q.credential() : q.peer();
  slot.stranger = entry == Entry::Public;
  slot.member = entry == Entry::LetIn && slot.at != nullptr && slot.at->trust == Trust::Member;
  Bound bound = Bound::HolderHandlers;
  bool fits = slot.at == nullptr ||
              slot.at->running.fetch_add(1, std::memory_order_relaxed) < slotsPerHolder_;
  size_t parts = 0;  // of the parts below, how many were counted
  if (fits && slot.stranger) {
    ++parts;
    if (strangersRunning_.fetch_add(1, std::memory_order_relaxed) >= strangersSlots_) {
      bound = Bound::StrangersHandlers;
      fits = false;
    }
  }
  if (fits && slot.member) {
    ++parts;
    if (membersRunning_.fetch_add(1, std::memory_order_relaxed) >= membersSlots_) {
      bound = Bound::MembersHandlers;
      fits = false;
    }
  }
  if (fits) {
    q.slot = slot;
    return true;
  }
  if (slot.at != nullptr) slot.at->running.fetch_sub(1, std::memory_order_relaxed);
  if (parts > 0) (slot.stranger ? strangersRunning_ : membersRunning_).fetch_sub(1);
  note(Loss::Refused, bound,
       slot.at != nullptr && slot.at->kind == OwnerKind::Credential
           ? std::string_view(slot.at->name)
           : c.names.address.view());
  flush();
  return false;
}

void Quotas::leaveHandler(Conn& c) {
  Slot& slot = c.quota.slot;
  if (slot.at != nullptr) slot.at->running.fetch_sub(1, std::memory_order_relaxed);
  if (slot.stranger) strangersRunning_.fetch_sub(1, std::memory_order_relaxed);
  if (slot.member) membersRunning_.fetch_sub(1, std::memory_order_relaxed);
  slot = {};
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
  listAppend(h.conns, q);
}

void Quotas::unlink(Quota& q) {
  listRemove(q.holder->conns, q);
  q.holder = nullptr;
}

// Holders are ordered by what they hold themselves: what their shed connections still lend is
// about to go, and a holder whose every connection is being shed must not stand in the way.
void Quotas::reorder(Holder& h, size_t heldBefore) {
  resize(holdersBySize_[trustIndex(h.trust)], &h, heldBefore, h.held());
}

void Quotas::dropIfEmpty(Holder* h) {
  if (h == nullptr || h->conns.head != nullptr) return;
  holdersBySize_[trustIndex(h->trust)].erase({h->held(), h});
  holders_.erase(holders_.find(h->name));
}

bool Quotas::fits(const Quota& q, const Holder& h, size_t bytes, Bound& full) const {
  const size_t mine = q.holder == &h ? q.bytes : 0;
  if (h.held() - mine + bytes > limits_.holderShare) {
    full = Bound::HolderShare;
    return false;
  }
  // The trusted have no part of their own: what the others leave is theirs.
  if (h.trust != Trust::Trusted) {
    const size_t t = trustIndex(h.trust);
    const size_t mineHere = q.holder != nullptr && q.holder->trust == h.trust ? q.bytes : 0;
    const Totals& part = byTrust_[t];
    const size_t cap = h.trust == Trust::Stranger ? limits_.memory / 4 : limits_.memory / 2;
    if (part.bytes - part.lent - mineHere + bytes > cap) {
      full = h.trust == Trust::Stranger ? Bound::Strangers : Bound::Members;
      return false;
    }
  }
  if (all_.bytes - all_.lent - q.bytes + bytes > limits_.memory) {
    full = Bound::Memory;
    return false;
  }
  return true;
}

// Sheds the oldest waiting connection of `victim` still sending its request or holding an answer
// its client does not take, other than `spare`'s: its bytes are lent to the newcomer until it
// gives them back, which it does as it closes (at once: flush closes it).
bool Quotas::shedFrom(Holder& victim, const Quota& spare, Bound bound) {
  int seen = 0;
  for (Quota* o = victim.conns.head; o != nullptr && seen < kScanConns;
       o = o->byHolder.next, ++seen) {
    if (o == &spare || o->shed) continue;
    // What shed connections hold until they are closed is lent to the newcomers: never more than
    // an eighth beyond the bound, so that a flood shedding faster than its connections close
    // cannot take the memory the bound was to keep.
    if (all_.lent + o->bytes > limits_.memory / 8) return false;
    Conn& c = *o->conn;
    if (!hooks_.shed(c)) continue;
    const size_t before = victim.held();
    o->shed = true;
    victim.lent += o->bytes;
    byTrust_[trustIndex(victim.trust)].lent += o->bytes;
    all_.lent += o->bytes;
    reorder(victim, before);
    note(Loss::Shed, bound, victim.name);
    {
      // It leaves the table now: closed in a moment, it must not be counted by the next newcomer.
      std::lock_guard lock(tableMu_);
      if (o->listed) unlist(*o);
      release(*o);
    }
    choose(c, Ending::Shed);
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
      // least what the newcomer's would. A shed reorders the holders: the search starts again.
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
  const size_t before = h->held();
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
      const size_t before = h.held();
      Totals& part = byTrust_[trustIndex(h.trust)];
      h.bytes = h.bytes - q.bytes + bytes;
      part.bytes = part.bytes - q.bytes + bytes;
      all_.bytes = all_.bytes - q.bytes + bytes;
      if (q.shed) {
        // A shed connection's bytes are all lent until it gives them back.
        h.lent = h.lent - q.bytes + bytes;
        part.lent = part.lent - q.bytes + bytes;
        all_.lent = all_.lent - q.bytes + bytes;
      }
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
  s.abandonedUploads = abandoned_;
}

// ---- notices ----

void Quotas::lost(Loss loss, Bound bound, std::string_view holder) {
  note(loss, bound, holder);
  flush();
}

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
    case Loss::Abandoned:
      ++abandoned_;
      break;
  }
  Tally& t = tallies_[static_cast<size_t>(loss) * kBounds + static_cast<size_t>(bound)];
  ++t.count;
  tallyInto(t, holder);
  const auto now = Clock::now();
  if (t.last != Clock::time_point{} && now - t.last < kNoticeEvery) return;
  queue(loss, bound, t, now);
}

void Quotas::tallyInto(Tally& t, std::string_view holder) {
  for (size_t i = 0; i < t.topUsed; ++i) {
    if (t.top[i].name == holder) {
      ++t.top[i].count;
      return;
    }
  }
  if (t.topUsed < t.top.size()) {
    Top& fresh = t.top[t.topUsed++];
    fresh.name.assign(holder);
    fresh.count = 1;
    fresh.inherited = 0;
    return;
  }
  auto least = std::min_element(t.top.begin(), t.top.end(),
                                [](const Top& a, const Top& b) { return a.count < b.count; });
  least->name.assign(holder);
  least->inherited = least->count;
  ++least->count;
}

// Queues what `t` counted since its last notice, with the holders that lost most, and starts it
// again.
void Quotas::queue(Loss loss, Bound bound, Tally& t, Clock::time_point now) {
  std::sort(t.top.begin(), t.top.begin() + static_cast<std::ptrdiff_t>(t.topUsed),
            [](const Top& a, const Top& b) { return a.surely() > b.surely(); });
  std::string holders;
  for (size_t i = 0; i < std::min(t.topUsed, kTopTold); ++i) {
    if (i > 0) holders += ", ";
    holders += ownerText(t.top[i].name);
    holders += " (" + std::to_string(t.top[i].surely()) + ")";
  }
  queued_.push_back({std::string(lossName(loss)), std::string(boundName(bound)), std::move(holders),
                     std::exchange(t.count, 0)});
  anyQueued_.store(true, std::memory_order_release);
  t.topUsed = 0;
  t.last = now;
}

void Quotas::tellDue(Clock::time_point now) {
  {
    std::lock_guard lock(noticeMu_);
    if (now - lastSweep_ >= 1s) {
      lastSweep_ = now;
      for (size_t i = 0; i < tallies_.size(); ++i) {
        Tally& t = tallies_[i];
        if (t.count == 0 || now - t.last < kNoticeEvery) continue;
        queue(static_cast<Loss>(i / kBounds), static_cast<Bound>(i % kBounds), t, now);
      }
    }
  }
  flush();
}

void Quotas::flush() {
  if (anyChosen_.load(std::memory_order_acquire)) {
    std::vector<std::pair<Conn*, Ending>> chosen;
    {
      std::lock_guard lock(chosenMu_);
      anyChosen_.store(false, std::memory_order_relaxed);
      chosen.swap(chosen_);
    }
    for (const auto& [c, how] : chosen) hooks_.close(*c, how);
  }
  if (!anyQueued_.load(std::memory_order_acquire)) return;
  std::vector<BoundNotice> told;
  {
    std::lock_guard lock(noticeMu_);
    anyQueued_.store(false, std::memory_order_relaxed);
    if (queued_.empty()) return;
    told.swap(queued_);
  }
  if (!hooks_.tell) return;
  for (const BoundNotice& n : told) hooks_.tell(n);
}

}  // namespace halvo::platform::http::detail
