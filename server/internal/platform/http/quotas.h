// Inside the server engine: what connections may take of it, in one place. Two rules:
//
//   - The connection table. What gives way for a newcomer is decided by standing, never by who
//     holds most: a caller can multiply its addresses, its /64 networks or its device ids, so none
//     of those is an owner whose size says anything. Waiting connections give way lowest standing
//     first, oldest first within a standing: those answered and closing, then those no door has
//     judged (new, a header coming, a stranger's body), then idle keep-alive connections. A
//     request a door has let in, an answer going out and a connection a thread serves never give
//     way. Above the table's limit the lowest standing anywhere in the table gives way; a peer
//     (an IPv4 address, an IPv6 /64) beyond its share, or its network (an IPv4 /24, an IPv6 /48)
//     beyond its own, gives way from its own connections the same way, so that one address or
//     one network holds no more than its share of what no one can take. A newcomer is refused
//     only when nothing of a newcomer's standing or lower waits where it must give way. A
//     trusted proxy speaks for many clients: it counts under no peer or network.
//   - The memory connections hold beyond their free share (ServerOptions::maxGatherMemory). Each
//     holder takes at most its share; the strangers (callers no door has judged, one holder per
//     peer) at most a quarter, the members (the televisions' sessions, one holder per member
//     whatever its devices) at most half, so a quarter is always left for the trusted (the admin
//     token, console sessions, Radarr's and the publisher's tokens). When a charge would pass a
//     bound, a waiting connection still sending its request is shed (answered 503 and closed) to
//     make room, oldest first, from the holder holding the most (what it holds itself, not what
//     its shed connections still lend) within that bound and no more trusted than the newcomer
//     (the newcomer's own holder included); only when none can be shed is the newcomer refused.
//     What shed connections hold until their threads close them is lent to the newcomers, never
//     more than an eighth of the memory beyond it.
//
// It counts what it refuses, evicts and sheds (and the uploads abandoned), and tells of it at
// most once a minute for each loss and bound, with the count since the last notice and the few
// holders that lost most: what it keeps for that is bounded however many holders lose.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/context.h"
#include "platform/http/server.h"
#include "platform/http/types.h"

namespace halvo::platform::http::detail {

struct Conn;
struct Owner;
struct Holder;

// A peer's or a network's name as the quotas key it: its kind and bytes as platform::
// ClientAddress gives them (the gateway's one rule of who a client is, which the credential
// throttles count by too) behind a NUL, which no credential's name begins with; made without
// formatting any text. `ownerText` says it for a notice.
struct OwnerName {
  std::array<char, 18> bytes{};
  uint8_t len = 0;  // of the bytes that tell one apart (ten at most but for a link-local one)
  std::string_view view() const { return {bytes.data(), len}; }
};
// Whom a connection from `peer` counts under: its address (an IPv4 address, an IPv6 /64, ...)
// and its network (an IPv4 /24, an IPv6 /48, ...; see platform::ClientAddress). `ip` is the
// address as 16 bytes, an IPv4 one in its IPv4-mapped form (for the trusted-proxy check).
struct PeerNames {
  OwnerName address;
  OwnerName network;
  std::array<uint8_t, 16> ip{};
};
PeerNames peerNames(const sockaddr_storage& peer);
// A holder's name as a notice says it: a peer's or a network's ("address 192.0.2.7", "network
// 2001:db8::/64", "network 192.0.2.0/24", "network 2001:db8:1::/48"), or a credential's as given.
std::string ownerText(std::string_view name);

// How soon a waiting connection gives way to a newcomer in the table, lowest first. Kept: never
// (a request a door let in, an answer going out; and any connection while a thread serves it).
enum class Standing : uint8_t { Closing, Unjudged, Idle, Kept };
inline constexpr size_t kStandings = 3;  // those that give way

// Whether a charge may grow past what the bounds allow: Check refuses (after shedding what it
// can), Always counts memory already held (or going), Free refuses whatever would draw more on
// the bounds at all, shedding nothing.
enum class Admit : uint8_t { Check, Always, Free };

struct Quota;
// A connection's place in one list of connections, oldest first (in the table's lists, by when
// its wait began).
struct QuotaLink {
  Quota* prev = nullptr;
  Quota* next = nullptr;
};
struct QuotaList {
  Quota* head = nullptr;
  Quota* tail = nullptr;
};

// A connection's place in the quotas, written by Quotas alone: its place in the table under the
// table's lock, its holder's list and its charge under the memory lock. `bytes` is read without
// the lock only by the thread that owns the connection, which alone changes it.
struct Quota {
  Conn* conn = nullptr;
  // The table's. While `listed`, it is in the lists of its standing (the table's, its peer's and
  // its network's) as of the owner word's generation `listedGen`: the wait it was listed for.
  Owner* peer = nullptr;
  Owner* network = nullptr;
  Standing standing = Standing::Unjudged;
  bool listed = false;
  uint64_t listedGen = 0;
  int64_t listedSince = 0;  // when the wait it was listed for began
  QuotaLink inTable;
  QuotaLink inPeer;
  QuotaLink inNetwork;
  // The memory's.
  Holder* holder = nullptr;
  QuotaLink byHolder;
  size_t bytes = 0;
  bool shed = false;  // shed: its bytes are lent to others until it gives them back
};

// What a notice tells of: a newcomer refused, a waiting connection evicted for the table, one
// shed for the memory, or an upload whose client stopped sending it.
enum class Loss : uint8_t { Refused, Evicted, Shed, Abandoned };
inline constexpr size_t kLosses = 4;
std::string_view lossName(Loss l);

// The bounds a notice names (and ServerStats::refused counts, in this order).
enum class Bound : uint8_t {
  ConnectionLimit,  // the connection table's limit
  PeerShare,        // a peer's share of the table
  NetworkShare,     // a network's share of it
  Memory,           // the shared memory
  HolderShare,      // a holder's share of it
  Strangers,        // the strangers' part
  Members,          // the members' part
  HeaderSize,       // a header's bytes or fields (431)
  TargetLength,     // a request target's bytes (414)
  UploadSlots,      // a door's upload slots (503)
  BodyLength,       // a body past what an upload's route reads, refused on its length (413)
};
inline constexpr size_t kBounds = 11;
static_assert(kBounds == std::tuple_size_v<decltype(ServerStats::refused)>);
std::string_view boundName(Bound b);

class Quotas {
 public:
  struct Limits {
    size_t memory = kDefaultMaxGatherMemory;
    size_t holderShare = kDefaultMaxHolderMemory;
  };
  // `evict` ends the wait of a connection that gives way in the table, if its owner word is
  // still `word` (false otherwise); it is called inside join, under the engine's table lock.
  // `shed` ends the wait of a connection that gives way to another's memory (false when it could
  // not: it was no longer waiting); it takes the engine's table lock, which is taken inside the
  // memory lock and never the other way round. `tell` is given each notice, never under a lock
  // of the quotas.
  Quotas(Limits limits, std::function<bool(Conn&, uint64_t word)> evict,
         std::function<bool(Conn&)> shed, std::function<void(const BoundNotice&)> tell);
  ~Quotas();
  Quotas(const Quotas&) = delete;
  Quotas& operator=(const Quotas&) = delete;

  // ---- the connection table ----

  // The table's limit, and each peer's share of it (0: half the limit); a network's share is
  // half the table, or the peer's share when that is more.
  void setConnectionLimit(size_t limit, size_t perPeer);
  size_t connectionLimit() const { return connLimit_; }
  // Counts the newcomer `c` (armed) under its peer and network (none for a trusted proxy), as
  // one no door has judged, with `live` connections open, the newcomer included; has what must
  // give way for it evicted (see the top of this file), the newcomer itself when nothing can.
  // Called under the engine's table lock.
  void join(Conn& c, const PeerNames& names, bool proxy, size_t live);
  // `c`'s owner is about to arm it with generation `gen` (the owner word's, armed) to wait as
  // `standing`, waiting since `since`: from then on it gives way as such (never, Kept). Called
  // by its owner.
  void waits(Conn& c, Standing standing, uint64_t gen, int64_t since);
  // The connection closed. Called under the engine's table lock.
  void leave(Conn& c);
  // Forgets peers and networks that no longer hold a connection (kept until now, so that one
  // address opening and closing connections costs no allocation).
  void sweep();

  // ---- the memory beyond the free share ----

  // Makes `c`'s charge `bytes`, counted under `holder` of standing `trust` (moved there when it
  // was counted under another). With Admit::Check, a charge that would pass a bound sheds what
  // it can; false, changing nothing, when that is not enough. Giving back never fails.
  bool settle(Conn& c, std::string_view holder, Trust trust, size_t bytes, Admit admit);

  // ---- what it saw ----

  // A loss the engine saw itself (a header or target too long, no upload slot left, an upload's
  // body past its route's limit or abandoned), counted and told as the others are.
  void lost(Loss loss, Bound bound, std::string_view holder);
  // Notices held back by the minute's limit whose minute has passed, told now (and the rest of
  // what flush tells).
  void tellDue(Clock::time_point now);
  // Tells the notices waiting to be told: call it holding no lock (settle calls it itself).
  void flush();
  // The memory figures and the counts (the connection figures are the engine's).
  void fill(ServerStats& s) const;
  size_t memoryUsed() const;
  size_t heldBy(std::string_view holder) const;

 private:
  // Looks a peer or a holder up by a view of its name, without copying it. Names are short (a
  // peer's is at most ten bytes): a multiply-and-shift over eight bytes at a time costs a few
  // instructions where the standard string hash costs sixty, and a connection's opening looks
  // up two of them.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept;
  };
  template <class T>
  using ByName = std::unordered_map<std::string, std::unique_ptr<T>, NameHash, std::equal_to<>>;
  // Holders by what they hold, most first.
  using BySize = std::set<std::pair<size_t, Holder*>, std::greater<>>;

  Owner& ownerFor(std::string_view name);
  void drop(Owner* o);
  // `q` no longer counts under its peer and network (it gave way, or it closed).
  void release(Quota& q);
  void list(Quota& q);
  void unlist(Quota& q);
  // The connection of `lists` (through link `L`) that gives way first, evicted; null when none
  // can. Skips `spare`, and forgets entries that no longer wait as they were listed.
  template <QuotaLink Quota::*L>
  Conn* evictFrom(std::array<QuotaList, kStandings>& lists, const Quota& spare);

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
  // Counts a loss, and queues its notice unless one of its kind was told less than a minute ago.
  void note(Loss loss, Bound bound, std::string_view holder);

  const Limits limits_;
  const std::function<bool(Conn&, uint64_t)> evict_;
  const std::function<bool(Conn&)> shed_;
  const std::function<void(const BoundNotice&)> tell_;

  // The table's.
  mutable std::mutex tableMu_;  // inside the engine's table lock, when both are taken
  size_t connLimit_ = 0;
  size_t perPeer_ = 0;
  size_t perNetwork_ = 0;
  ByName<Owner> owners_;       // peers and networks
  std::vector<Owner*> empty_;  // holding no connection since the last sweep
  std::array<QuotaList, kStandings> waiting_;

  // The memory's.
  mutable std::mutex mu_;
  struct Totals {
    size_t bytes = 0;
    size_t lent = 0;  // held by shed connections, about to be given back
  };
  Totals all_;
  std::array<Totals, 3> byTrust_{};
  ByName<Holder> holders_;
  std::array<BySize, 3> holdersBySize_;  // for each standing

  // The notices' (own lock: taken from either side).
  mutable std::mutex noticeMu_;
  // What one loss and bound lost since its last notice: the count, and the holders that lost
  // most, kept the space-saving way (a holder not among them takes the place of the one counted
  // least, and its count, as what it may have lost before, with it), so that the few that lost
  // most are found in bounded room however many lose. A notice says what each surely lost.
  static constexpr size_t kTopKept = 8;
  struct Top {
    std::string name;
    uint64_t count = 0;
    uint64_t inherited = 0;  // of count, what may be another's
    uint64_t surely() const { return count - inherited; }
  };
  struct Tally {
    Clock::time_point last;  // when it was last told
    uint64_t count = 0;      // since
    std::array<Top, kTopKept> top;
    size_t topUsed = 0;
  };
  std::array<Tally, kLosses * kBounds> tallies_;
  std::vector<BoundNotice> queued_;     // to be told
  std::atomic<bool> anyQueued_{false};  // flush looks here first: nearly always nothing is
  Clock::time_point lastSweep_;
  std::array<uint64_t, kBounds> refused_{};
  uint64_t evicted_ = 0;
  uint64_t shedCount_ = 0;
  uint64_t abandoned_ = 0;

  void tallyInto(Tally& t, std::string_view holder);
  void queue(Loss loss, Bound bound, Tally& t, Clock::time_point now);
};

}  // namespace halvo::platform::http::detail
