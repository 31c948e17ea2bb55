// Inside the server engine: what connections may take of it, in one place. Two rules:
//
//   - The connection table. A peer (an IPv4 address, an IPv6 /64 network, or a trusted proxy,
//     which speaks for many clients and has no share of its own) holds at most a share of the
//     table. A connection beyond the peer's share, or beyond the table's limit, makes a waiting
//     connection give way: one of the peer holding the most (of the newcomer's own peer when it
//     is over its share), never one running a request, and never a connection of a peer that
//     holds fewer than the newcomer's; when none can, the newcomer itself is closed.
//   - The memory connections hold beyond their free share (ServerOptions::maxGatherMemory). Each
//     holder takes at most its share; the strangers (callers no door has judged, one holder per
//     peer) at most a quarter, the members (the televisions' sessions, one holder per member
//     whatever its devices) at most half, so a quarter is always left for the trusted (the admin
//     token, console sessions, Radarr's and the publisher's tokens). When a charge would pass a
//     bound, a waiting connection still sending its request is shed (answered 503 and closed) to
//     make room, oldest first, from the holder holding the most within that bound and no more
//     trusted than the newcomer (the newcomer's own holder included); only when none can be shed
//     is the newcomer refused. What shed connections hold until their threads close them is lent
//     to the newcomers, never more than an eighth of the memory beyond it.
//
// It counts what it refuses, evicts and sheds, and tells of it at most once a minute per bound
// and holder, with the count since the last notice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/context.h"
#include "platform/http/server.h"
#include "platform/http/types.h"

namespace halvo::platform::http::detail {

struct Conn;
struct Peer;
struct Holder;

// Whether a charge may grow past what the bounds allow: Check refuses (after shedding what it
// can), Always counts memory already held (or going), Free refuses whatever would draw more on
// the bounds at all, shedding nothing.
enum class Admit : uint8_t { Check, Always, Free };

struct Quota;
// A connection's place in one list of its peer's or its holder's connections, oldest first.
struct QuotaLink {
  Quota* prev = nullptr;
  Quota* next = nullptr;
};
struct QuotaList {
  Quota* head = nullptr;
  Quota* tail = nullptr;
};

// A connection's place in the quotas, written by Quotas alone: its peer's list under the table
// lock, its holder's list and its charge under the memory lock. `bytes` is read without the
// lock only by the thread that owns the connection, which alone changes it.
struct Quota {
  Conn* conn = nullptr;
  Peer* peer = nullptr;
  QuotaLink byPeer;
  Holder* holder = nullptr;
  QuotaLink byHolder;
  size_t bytes = 0;
  bool shed = false;  // shed: its bytes are lent to others until it gives them back
};

// The bounds a notice names.
// What a notice tells of: a newcomer refused, a waiting connection evicted for the table, or one
// shed for the memory.
enum class Loss : uint8_t { Refused, Evicted, Shed };
std::string_view lossName(Loss l);

enum class Bound : uint8_t {
  ConnectionLimit,  // the connection table's limit
  PeerShare,        // a peer's share of the table
  Memory,           // the shared memory
  HolderShare,      // a holder's share of it
  Strangers,        // the strangers' part
  Members,          // the members' part
};
inline constexpr size_t kBounds = 6;
std::string_view boundName(Bound b);

class Quotas {
 public:
  struct Limits {
    size_t memory = kDefaultMaxGatherMemory;
    size_t holderShare = kDefaultMaxHolderMemory;
  };
  // `shed` ends the wait of a connection that gives way to another's memory (false when it
  // could not: it was no longer waiting); it takes the engine's table lock, which is taken
  // inside the memory lock and never the other way round. `tell` is given each notice, never
  // under a lock of the quotas.
  Quotas(Limits limits, std::function<bool(Conn&)> shed,
         std::function<void(const BoundNotice&)> tell);
  ~Quotas();
  Quotas(const Quotas&) = delete;
  Quotas& operator=(const Quotas&) = delete;

  // ---- the connection table, under the engine's table lock ----

  // The table's limit, and each peer's share of it (0: half the limit).
  void setConnectionLimit(size_t limit, size_t perPeer);
  size_t connectionLimit() const { return connLimit_; }
  // Counts `c` under its peer (`key`, and whether the peer is a trusted proxy). With `live`
  // connections open, the newcomer included: the connection that gives way, null when none
  // must, the newcomer itself when none can (see the top of this file). The engine ends its
  // wait (Expiry::Evicted).
  Conn* join(Conn& c, std::string_view key, bool proxy, size_t live);
  // The connection closed.
  void leave(Conn& c);

  // ---- the memory beyond the free share ----

  // Makes `c`'s charge `bytes`, counted under `holder` of standing `trust` (moved there when it
  // was counted under another). With Admit::Check, a charge that would pass a bound sheds what
  // it can; false, changing nothing, when that is not enough. Giving back never fails.
  bool settle(Conn& c, std::string_view holder, Trust trust, size_t bytes, Admit admit);

  // ---- what it saw ----

  // Notices held back by the minute's limit whose minute has passed, told now (and the rest of
  // what flush tells).
  void tellDue(Clock::time_point now);
  // Tells the notices waiting to be told: call it holding no lock (settle calls it itself).
  void flush();
  // The memory figures (the connection figures are the engine's).
  void fill(ServerStats& s) const;
  size_t memoryUsed() const;
  size_t heldBy(std::string_view holder) const;

 private:
  // Looks a peer or a holder up by a view of its name, without copying it.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  template <class T>
  using ByName = std::unordered_map<std::string, std::unique_ptr<T>, NameHash, std::equal_to<>>;
  // Peers or holders by what they hold, most first.
  template <class T>
  using BySize = std::set<std::pair<size_t, T*>, std::greater<>>;

  void link(Quota& q, Holder& h);
  void unlink(Quota& q);
  void giveBack(Quota& q);
  Holder& holderFor(std::string_view name, Trust trust);
  void dropIfEmpty(Holder* h);
  void reorder(Holder& h, size_t before);
  // Whether `q` may hold `bytes` under `h`; else the bound it would pass.
  bool fits(const Quota& q, const Holder& h, size_t bytes, Bound& full) const;
  // Sheds waiting connections until `q` may hold `bytes` under `h`, or nothing more can go.
  bool makeRoom(Quota& q, Holder& h, size_t bytes, Bound& full);
  bool shedFrom(Holder& victim, const Quota& spare, Bound bound);
  // Counts a loss, and queues its notice unless one was told less than a minute ago.
  void note(Loss loss, Bound bound, std::string_view holder);
  void queue(Loss loss, Bound bound, std::string holder, uint64_t count);

  const Limits limits_;
  const std::function<bool(Conn&)> shed_;
  const std::function<void(const BoundNotice&)> tell_;

  // The table's (under the engine's table lock).
  size_t connLimit_ = 0;
  size_t perPeer_ = 0;
  ByName<Peer> peers_;
  BySize<Peer> peersByCount_;

  // The memory's.
  mutable std::mutex mu_;
  struct Totals {
    size_t bytes = 0;
    size_t lent = 0;  // held by shed connections, about to be given back
  };
  Totals all_;
  std::array<Totals, 3> byTrust_{};
  ByName<Holder> holders_;
  std::array<BySize<Holder>, 3> holdersBySize_;  // for each standing

  // The notices' (own lock: taken from either side).
  mutable std::mutex noticeMu_;
  struct Pending {
    Clock::time_point last;
    uint64_t count = 0;  // since the last notice
  };
  std::map<std::tuple<Loss, Bound, std::string>, Pending> notices_;
  std::vector<BoundNotice> queued_;  // to be told
  Clock::time_point lastSweep_;
  std::array<uint64_t, kBounds> refused_{};
  uint64_t evicted_ = 0;
  uint64_t shedCount_ = 0;
};

}  // namespace halvo::platform::http::detail
