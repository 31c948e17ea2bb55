// Inside the server engine: what connections may take of it, in one place. What a connection
// may keep follows whom it serves, not what it is doing: the caller is a stranger until a door
// lets its request in (and again after a request no door let in), and one credential is one
// holder of every resource, however many addresses and devices it comes from.
//
//   - The connection table. What gives way for a newcomer is decided by standing, never by who
//     holds most: a caller can multiply its addresses, its /64 networks or its device ids, so none
//     of those is an owner whose size says anything. Waiting connections give way lowest standing
//     first, oldest first within a standing: those answered and closing; then every stranger's,
//     whatever it is doing (new, a header or a body coming, an answer going out, idle after its
//     answer); then the idle connections of members and trusted callers. A request a door let in
//     and its answer going out, and a connection a thread serves, never give way. Above the
//     table's limit the lowest standing anywhere in the table gives way; a peer (an IPv4 address,
//     an IPv6 /64) beyond its share, or its network (an IPv4 /24, an IPv6 /48) beyond its own,
//     gives way from its own connections the same way; a credential beyond its share (an eighth
//     of the table) from its own, and the members together beyond half the table from the
//     members'. A newcomer is refused only when nothing that may give way waits where room must
//     be made. A trusted proxy speaks for many clients: it counts under no peer or network, and
//     the client a request through it names counts as a direct client would.
//   - The handler slots, where the server has doors: one holder (a stranger's address, a
//     credential) runs at most an eighth of them, the strangers on routes without a door at most
//     a quarter, the members at most half, so a quarter is always left for the trusted. A request
//     on a door's route runs as its address's until its door names its caller.
//   - The memory connections hold beyond their free share (ServerOptions::maxGatherMemory): what
//     a request holds while it comes, and what an answer holds while its client does not take
//     it. Each holder takes at most its share; the strangers (callers no door has let in, one
//     holder per peer) at most a quarter, the members (one holder per member whatever its
//     devices) at most half, so a quarter is always left for the trusted (the admin token,
//     console sessions, Radarr's and the publisher's tokens). When a charge would pass a bound, a
//     waiting connection still sending its request or holding an unread answer is shed to make
//     room, oldest first, from the holder holding the most (what it holds itself, not what its
//     shed connections still lend) within that bound and no more trusted than the newcomer (the
//     newcomer's own holder included); only when none can be shed is the newcomer refused.
//
// What gives way is chosen here and closed at once by the engine (flush), not left for a thread:
// the process never holds more connections than the table's limit. It counts what it refuses,
// evicts and sheds (and the uploads abandoned), and tells of it at most once a minute for each
// loss and bound, with the count since the last notice and the few holders that lost most: what
// it keeps for that is bounded however many holders lose.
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
// The same for an address as 16 bytes (IPv4 in its IPv4-mapped form).
PeerNames peerNames(const std::array<uint8_t, 16>& ip);
// A holder's name as a notice says it: a peer's or a network's ("address 192.0.2.7", "network
// 2001:db8::/64", "network 192.0.2.0/24", "network 2001:db8:1::/48"), or a credential's as given.
std::string ownerText(std::string_view name);

// How soon a waiting connection gives way to a newcomer in the table, lowest first. Kept: never
// (a request a door let in, its answer going out; and any connection while a thread serves it).
// The engine decides a connection's standing from its caller and what it waits for, in one place
// (server_conn.cpp); the quotas only order by it.
enum class Standing : uint8_t { Closing, Stranger, Idle, Kept };
inline constexpr size_t kStandings = 3;  // those that give way

// Whether a charge may grow past what the bounds allow: Check refuses (after shedding what it
// can), Always counts memory already held (or going), Free refuses whatever would draw more on
// the bounds at all, shedding nothing.
enum class Admit : uint8_t { Check, Always, Free };

// Whom a connection counts under in the table, beside the table itself: its peer (an address),
// its network, the credential its caller was let in with, and that credential's part (the
// members', whose connections together hold at most half the table).
enum class OwnerKind : uint8_t { Peer, Network, Credential, Part };
inline constexpr size_t kOwnerKinds = 4;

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

// A peer, a network, a credential or the members' part, as the table counts it.
struct Owner {
  std::string name;
  OwnerKind kind = OwnerKind::Peer;
  Trust trust = Trust::Stranger;  // a credential's
  size_t count = 0;               // connections counted under it
  bool forgetting = false;        // in Quotas::empty_
  std::array<QuotaList, kStandings> waiting;
  // A peer's network, found once: a network counts every connection of its peers, so it holds
  // none, and is forgotten, only in the sweep that forgets them too.
  Owner* network = nullptr;
  // Handlers running under it (a stranger's address, a credential), changed without the table's
  // lock: a connection counted under it keeps it alive while its handler runs.
  std::atomic<size_t> running{0};
};

// Where a running request's handler slot is counted, and how a request enters its slot: on a
// route without a door (a stranger's for sure), on a door's route before the door has judged it
// (its address's until then), or let in on its header already (its credential's).
enum class Entry : uint8_t { Public, Door, LetIn };
struct Slot {
  Owner* at = nullptr;
  bool stranger = false;  // counted in the strangers' part (a route without a door)
  bool member = false;    // counted in the members' part
};

// A connection's place in the quotas, written by Quotas alone: its place in the table under the
// table's lock, its holder's list and its charge under the memory lock. `bytes`, `slot` and the
// owners are read without a lock only by the thread that owns the connection, which alone
// changes them (through Quotas).
struct Quota {
  Conn* conn = nullptr;
  // The table's. While `listed`, it is in the lists of its standing (the table's and each of its
  // owners') for the wait `ticket` names (the engine's; see Quotas::Choice).
  std::array<Owner*, kOwnerKinds> owners{};
  Standing standing = Standing::Stranger;
  bool listed = false;
  uint64_t ticket = 0;
  int64_t since = 0;                          // when the wait it was listed for began
  std::array<QuotaLink, 1 + kOwnerKinds> in;  // the table's list, then each owner's
  Slot slot;
  // The memory's.
  Holder* holder = nullptr;
  QuotaLink byHolder;
  size_t bytes = 0;
  bool shed = false;  // shed: its bytes are lent to others until it gives them back

  Owner* peer() const { return owners[0]; }
  Owner* credential() const { return owners[static_cast<size_t>(OwnerKind::Credential)]; }
};

// What a notice tells of: a newcomer refused, a waiting connection evicted for the table, one
// shed for the memory, or an upload whose client stopped sending it.
enum class Loss : uint8_t { Refused, Evicted, Shed, Abandoned };
inline constexpr size_t kLosses = 4;
std::string_view lossName(Loss l);

// The bounds a notice names (and ServerStats::refused counts, in this order).
enum class Bound : uint8_t {
  ConnectionLimit,     // the connection table's limit
  PeerShare,           // a peer's share of it
  NetworkShare,        // a network's share of it
  Memory,              // the shared memory
  HolderShare,         // a holder's share of it
  Strangers,           // the strangers' part of it
  Members,             // the members' part of it
  HeaderSize,          // a header's bytes or fields (431)
  TargetLength,        // a request target's bytes (414)
  UploadSlots,         // a door's upload slots (503)
  BodyLength,          // a body past what an upload's route reads, refused on its length (413)
  CredentialShare,     // a credential's share of the connection table
  MembersConnections,  // the members' part of the connection table
  HolderHandlers,      // a holder's share of the handler slots
  StrangersHandlers,   // the strangers' part of them
  MembersHandlers,     // the members' part of them
};
inline constexpr size_t kBounds = 16;
static_assert(kBounds == std::tuple_size_v<decltype(ServerStats::refused)>);
std::string_view boundName(Bound b);

class Quotas {
 public:
  struct Limits {
    size_t memory = kDefaultMaxGatherMemory;
    size_t holderShare = kDefaultMaxHolderMemory;
  };
  // What the engine says of a connection listed for the wait `ticket` names, when the quotas
  // would have it give way: it still waits so, and is now the quotas' to close (Taken); it no
  // longer waits so (Stale: a thread took it, or it ended; forgotten until it is listed again);
  // or its owner is arming it for that wait this moment (Busy: passed over, kept).
  enum class Choice : uint8_t { Taken, Stale, Busy };
  // How a connection chosen here is to be ended (Hooks::close): evicted for the table, shed for
  // the memory (a request still coming is told 503), or a newcomer refused.
  enum class Ending : uint8_t { Evicted, Shed, Refused };
  struct Hooks {
    // The table's choice of `c`, listed for the wait `ticket` names (see Choice). Called under
    // the quotas' locks; must not block.
    std::function<Choice(Conn&, uint64_t ticket)> choose;
    // The memory's choice of `c` (a charge of its counts in a bound that is full): true when it
    // is now the quotas' to close, because it waits still sending its request or with an answer
    // its client does not take. Called under the quotas' locks; must not block.
    std::function<bool(Conn&)> shed;
    // Ends a connection chosen above, told from flush, holding no lock of the quotas.
    std::function<void(Conn&, Ending)> close;
    // Told each notice, holding no lock of the quotas.
    std::function<void(const BoundNotice&)> tell;
  };
  Quotas(Limits limits, Hooks hooks);
  ~Quotas();
  Quotas(const Quotas&) = delete;
  Quotas& operator=(const Quotas&) = delete;

  // ---- the connection table ----

  // The table's limit, and each peer's share of it (0: half the limit); a network's share is
  // half the table, or the peer's share when that is more; a credential's an eighth; the
  // members' half.
  void setConnectionLimit(size_t limit, size_t perPeer);
  size_t connectionLimit() const { return connLimit_; }
  // Counts the newcomer `c` (armed with `ticket`, waiting since `since`) under its peer and
  // network (none for a trusted proxy), as a stranger's, with `live` connections open, the
  // newcomer included; has what must give way for it chosen (see the top of this file). False
  // when nothing could: the newcomer itself is chosen, to be closed by flush, and the engine
  // must not register it.
  bool join(Conn& c, const PeerNames& names, bool proxy, size_t live, uint64_t ticket,
            int64_t since);
  // The request `c` serves names its client (a trusted proxy's X-Forwarded-For): the connection
  // counts under that client's peer and network from now on, as a direct client's would, or
  // under none (`names` null: the proxy speaks for itself). False when that peer or network is
  // beyond its share and nothing of its own can give way: `c` then counts under none. Called by
  // the thread that owns `c`.
  bool rename(Conn& c, const PeerNames* names);
  // `c`'s owner is about to arm it with `ticket` to wait as `standing`, waiting since `since`:
  // from then on it gives way as such (never, Kept). A wait listed again with its standing and
  // its beginning unchanged keeps its place. Called by its owner.
  void waits(Conn& c, Standing standing, uint64_t ticket, int64_t since);
  // The door of the request `c` serves let its caller in with `credential`: the connection
  // counts under it (and its part) in the table, and its running handler's slot moves there
  // from its address's. False when that credential, or the members, are beyond their share of
  // the table and nothing of their own can give way, or beyond their share of the handler slots:
  // nothing changed, and the door answers 503. Called by the thread that owns `c`.
  bool claim(Conn& c, std::string_view credential, Trust trust);
  // The request `c` served ended without a door letting it in: it no longer counts under a
  // credential. Called by the thread that owns `c`.
  void forget(Conn& c);
  // The connection closed. Called by the thread that closes it.
  void leave(Conn& c);
  // Forgets owners that no longer hold a connection (kept until now, so that one address opening
  // and closing connections costs no allocation).
  void sweep();

  // ---- the handler slots ----

  // Whether handler slots are shared by standing at all (a server whose doors name callers),
  // and how many there are.
  void setHandlerSlots(size_t slots, bool shared);
  // A handler of `c`'s request is to run, entering as `entry` says: false, counting nothing,
  // when its holder or its part has no slot left (the global limit is the engine's).
  bool enterHandler(Conn& c, Entry entry);
  void leaveHandler(Conn& c);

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
  // what flush does).
  void tellDue(Clock::time_point now);
  // Closes what was chosen to give way and tells the notices waiting to be told: call it holding
  // no lock (settle calls it itself; whoever calls join, rename or claim calls it after).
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

  Owner& ownerFor(std::string_view name, OwnerKind kind);
  void count(Quota& q, OwnerKind kind, Owner* o);
  void uncount(Quota& q, OwnerKind kind);
  // `q` no longer counts under its peer and network (and credential): it gave way, or it closed.
  void release(Quota& q);
  void list(Quota& q);
  void unlist(Quota& q);
  // The connection of `o`'s lists (the table's when null) that gives way first, chosen; null
  // when none can. Skips `spare`, and forgets entries that no longer wait as they were listed.
  Conn* evictFrom(Owner* o, const Quota& spare, Bound bound);
  // Has room made under `o` (of `kind`), beyond `share`: its own give way; false when nothing
  // could.
  bool makeTableRoom(Owner* o, size_t share, const Quota& spare, Bound bound);
  void choose(Conn& c, Ending how);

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
  const Hooks hooks_;

  // The table's.
  mutable std::mutex tableMu_;  // inside the memory lock, when both are taken
  size_t connLimit_ = 0;
  size_t perPeer_ = 0;
  size_t perNetwork_ = 0;
  size_t perCredential_ = 0;
  size_t membersPart_ = 0;
  ByName<Owner> owners_;       // peers, networks and credentials
  std::vector<Owner*> empty_;  // holding no connection since the last sweep
  std::array<QuotaList, kStandings> waiting_;
  Owner members_;  // the members' part

  // The handler slots'.
  bool sharedSlots_ = false;
  size_t slotsPerHolder_ = 0;
  size_t strangersSlots_ = 0;
  size_t membersSlots_ = 0;
  std::atomic<size_t> strangersRunning_{0};
  std::atomic<size_t> membersRunning_{0};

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

  // What was chosen to give way, closed by flush (its own lock: taken inside the others).
  std::mutex chosenMu_;
  std::vector<std::pair<Conn*, Ending>> chosen_;
  std::atomic<bool> anyChosen_{false};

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
