#include "platform/http/quotas.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <latch>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http/server_conn.h"
#include "platform/http/server_test_support.h"

namespace halvo::platform::http {
namespace {

using detail::Admit;
using detail::Conn;
using detail::Phase;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A connection as the quotas see it: waiting (armed) in `phase`, or served by a thread.
std::unique_ptr<Conn> conn(Phase phase, bool waiting = true) {
  auto c = std::make_unique<Conn>();
  c->phase.store(phase);
  c->owner.store(waiting ? Conn::kArmed : Conn::kOwned);
  return c;
}

// A peer's names as a socket would give them, from its address's text.
detail::PeerNames namesOf(const char* ip) {
  sockaddr_storage ss{};
  if (std::strchr(ip, ':') != nullptr) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip, &a->sin6_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a->sin_addr);
  }
  return detail::peerNames(ss);
}

// The quotas with a memory of 400 bytes and holders' shares of 120: the strangers may hold 100,
// the members 200. What they choose to give way is taken as the engine takes it (armed for the
// wait it was listed for; for the memory, still sending its request or holding an answer) and
// recorded: shed for the memory, or closed for the table (evicted, or a newcomer refused).
struct QuotasUnderTest {
  using Choice = detail::Quotas::Choice;
  using Ending = detail::Quotas::Ending;
  std::vector<Conn*> shed;
  std::vector<Conn*> evicted;
  std::vector<BoundNotice> told;
  static bool takeIfArmed(Conn& c) {
    uint64_t w = c.owner.load();
    return (w & Conn::kStateMask) == Conn::kArmed &&
           c.owner.compare_exchange_strong(w, (w & ~Conn::kStateMask) | Conn::kOwned);
  }
  detail::Quotas q{
      {.memory = 400, .holderShare = 120},
      {.choose =
           [](Conn& c, uint64_t ticket) {
             const uint64_t w = c.owner.load();
             if ((w >> 2) < ticket) return Choice::Busy;
             if ((w >> 2) != ticket) return Choice::Stale;
             return takeIfArmed(c) ? Choice::Taken : Choice::Stale;
           },
       .shed =
           [](Conn& c) {
             const Phase p = c.phase.load();
             return (p == Phase::Header || p == Phase::Body || p == Phase::Write) && takeIfArmed(c);
           },
       .close = [this](Conn& c,
                       Ending how) { (how == Ending::Shed ? shed : evicted).push_back(&c); },
       .tell = [this](const BoundNotice& n) { told.push_back(n); }}};
  bool settle(Conn& c, std::string_view holder, Trust trust, size_t bytes,
              Admit admit = Admit::Check) {
    return q.settle(c, holder, trust, bytes, admit);
  }

  // The connection table as the engine drives it: connections accepted from an address, armed
  // to wait as a standing, or taken by a thread that serves them.
  std::vector<std::unique_ptr<Conn>> conns;
  size_t live = 0;
  int64_t clock = 0;  // when each wait begins
  Conn* accept(const char* ip, bool proxy = false) {
    conns.push_back(conn(Phase::New));
    Conn* c = conns.back().get();
    c->owner.store(1u << 2 | Conn::kArmed);
    c->since.store(++clock);
    const size_t before = evicted.size();
    q.join(*c, namesOf(ip), proxy, ++live, 1, clock);
    q.flush();  // as the engine does, holding no lock
    live -= evicted.size() - before;
    return c;
  }
  // Waiting since `since` (the moment the test says: a new wait, or one woken for nothing).
  void wait(Conn& c, detail::Standing standing, int64_t since = 0) {
    const uint64_t gen = (c.owner.load() >> 2) + 1;
    q.waits(c, standing, gen, since != 0 ? since : ++clock);
    c.owner.store(gen << 2 | Conn::kArmed);
  }

  void take(Conn& c) { c.owner.store((c.owner.load() & ~Conn::kStateMask) | Conn::kOwned); }
  // The engine closes what gave way.
  void closeEvicted() {
    for (Conn* c : evicted) q.leave(*c);
  }
};

// The bounds, with nothing to shed (every connection runs): a holder's share, the strangers'
// quarter, the members' half, the whole; a charge moved to a credential; all of it given back.
TEST(Quotas, MemoryStaysWithinEachHoldersShareAndEachStandingsPart) {
  QuotasUnderTest t;
  auto a = conn(Phase::Body, false), b = conn(Phase::Body, false), c = conn(Phase::Body, false),
       d = conn(Phase::Body, false), e = conn(Phase::Body, false);
  EXPECT_TRUE(t.settle(*a, "address 1", Trust::Stranger, 80));
  EXPECT_FALSE(t.settle(*b, "address 2", Trust::Stranger, 30));  // the strangers' quarter
  EXPECT_TRUE(t.settle(*b, "member bob", Trust::Member, 110));
  EXPECT_FALSE(t.settle(*c, "member bob", Trust::Member, 11));    // bob's share, whatever device
  EXPECT_FALSE(t.settle(*c, "member alice", Trust::Member, 91));  // the members' half
  EXPECT_TRUE(t.settle(*c, "member alice", Trust::Member, 90));
  EXPECT_TRUE(t.settle(*d, "admin token", Trust::Trusted, 120));
  EXPECT_FALSE(t.settle(*e, "radarr token", Trust::Trusted, 11));  // the whole
  EXPECT_EQ(t.q.memoryUsed(), 400u);
  EXPECT_TRUE(t.shed.empty());

  // Let in by a door: moved to its credential whatever its share says, memory already held.
  EXPECT_TRUE(t.settle(*a, "radarr token", Trust::Trusted, 80, Admit::Always));
  EXPECT_EQ(t.q.heldBy("address 1"), 0u);
  EXPECT_EQ(t.q.heldBy("radarr token"), 80u);
  ServerStats s;
  t.q.fill(s);
  EXPECT_THAT(s.memoryByTrust, ElementsAre(0u, 200u, 200u));
  EXPECT_EQ(s.refused[static_cast<size_t>(detail::Bound::Strangers)], 1u);
  EXPECT_EQ(s.refused[static_cast<size_t>(detail::Bound::HolderShare)], 1u);
  EXPECT_EQ(s.refused[static_cast<size_t>(detail::Bound::Members)], 1u);
  EXPECT_EQ(s.refused[static_cast<size_t>(detail::Bound::Memory)], 1u);

  for (Conn* k : {a.get(), b.get(), c.get(), d.get(), e.get()})
    EXPECT_TRUE(t.settle(*k, "anyone", Trust::Stranger, 0));
  EXPECT_EQ(t.q.memoryUsed(), 0u);
  EXPECT_EQ(t.q.heldBy("radarr token"), 0u);
  EXPECT_TRUE(t.settle(*e, "address 3", Trust::Stranger, 100));  // the quarter whole again
}

// A charge that would pass a bound sheds waiting connections still sending their requests, oldest
// first, from the holder holding the most within the bound and no more trusted than the
// newcomer; what they hold is the newcomer's from then on, and theirs to give back.
TEST(Quotas, AFullBoundShedsTheLargestHoldersWaitingConnections) {
  QuotasUnderTest t;
  auto old1 = conn(Phase::Header), old2 = conn(Phase::Body), running = conn(Phase::Body, false);
  auto writing = conn(Phase::Write);
  ASSERT_TRUE(t.settle(*running, "address 9", Trust::Stranger, 20));
  ASSERT_TRUE(t.settle(*old1, "address 9", Trust::Stranger, 30));
  ASSERT_TRUE(t.settle(*old2, "address 9", Trust::Stranger, 30));
  ASSERT_TRUE(t.settle(*writing, "address 9", Trust::Stranger, 20));

  // Its share is full: the holder's own oldest waiting connection still sending (or holding an
  // answer its client does not take) gives way, never the one running.
  auto fresh = conn(Phase::Header, false);
  EXPECT_TRUE(t.settle(*fresh, "address 9", Trust::Stranger, 25));
  EXPECT_THAT(t.shed, ElementsAre(old1.get()));
  EXPECT_TRUE(t.settle(*old1, "address 9", Trust::Stranger, 0));  // it gives back as it closes
  EXPECT_EQ(t.q.memoryUsed(), 95u);
  auto another = conn(Phase::Header);
  EXPECT_TRUE(t.settle(*another, "address 8", Trust::Stranger, 5));
  auto fresh2 = conn(Phase::Header, false);
  EXPECT_TRUE(t.settle(*fresh2, "address 9", Trust::Stranger, 30));
  EXPECT_THAT(t.shed, ElementsAre(old1.get(), old2.get()));
  EXPECT_TRUE(t.settle(*old2, "address 9", Trust::Stranger, 0));
  // Then its unread answer; with nothing of its own left but what runs, and the strangers' part
  // still full, refused.
  auto fresh3 = conn(Phase::Header);
  EXPECT_FALSE(t.settle(*fresh3, "address 9", Trust::Stranger, 30));
  EXPECT_THAT(t.shed, ElementsAre(old1.get(), old2.get(), writing.get()));
  EXPECT_TRUE(t.settle(*writing, "address 9", Trust::Stranger, 0));

  // A member sheds no stranger for the members' half, but a member holding more gives way to
  // one who holds less; a smaller holder never gives way to a larger one.
  t.shed.clear();
  auto bob1 = conn(Phase::Body), bob2 = conn(Phase::Body), bob3 = conn(Phase::Body);
  auto alice1 = conn(Phase::Body);
  for (Conn* b : {bob1.get(), bob2.get(), bob3.get()})
    ASSERT_TRUE(t.settle(*b, "member bob", Trust::Member, 40));
  ASSERT_TRUE(t.settle(*alice1, "member alice", Trust::Member, 70));
  auto carol = conn(Phase::Body);
  EXPECT_TRUE(t.settle(*carol, "member carol", Trust::Member, 20));
  EXPECT_THAT(t.shed, ElementsAre(bob1.get()));
  EXPECT_TRUE(t.settle(*bob1, "member bob", Trust::Member, 0));
  auto alice2 = conn(Phase::Body);
  EXPECT_FALSE(t.settle(*alice2, "member alice", Trust::Member, 40));  // bob holds less now

  // The whole is full: a trusted newcomer sheds the strangers first, then the members.
  t.shed.clear();
  auto admin = conn(Phase::Body, false);
  ASSERT_TRUE(t.settle(*admin, "admin token", Trust::Trusted, 120));
  auto radarr = conn(Phase::Body);
  EXPECT_TRUE(t.settle(*radarr, "radarr token", Trust::Trusted, 50));
  EXPECT_THAT(t.shed, ElementsAre(another.get(), bob2.get()));
  // What the shed still hold until they close is lent no further than an eighth of the memory
  // (50 here): a newcomer that would need more is refused until they have given it back.
  auto release = conn(Phase::Body);
  EXPECT_FALSE(t.settle(*release, "release token", Trust::Trusted, 40));
  EXPECT_TRUE(t.settle(*another, "address 8", Trust::Stranger, 0));
  EXPECT_TRUE(t.settle(*bob2, "member bob", Trust::Member, 0));
  EXPECT_TRUE(t.settle(*release, "release token", Trust::Trusted, 40));
  EXPECT_THAT(t.shed, ElementsAre(another.get(), bob2.get(), bob3.get()));
  // A stranger sheds no member or trusted connection for the whole.
  t.shed.clear();
  auto stranger = conn(Phase::Header);
  EXPECT_FALSE(t.settle(*stranger, "address 7", Trust::Stranger, 90));
  EXPECT_TRUE(t.shed.empty());
}

// Holders are ordered by what they hold themselves: one whose connections are being shed (what
// they hold is only lent until they close) stands in no one's way, so each newcomer finds the
// next holder to shed; and a trusted newcomer that finds the whole full is refused for the
// whole, the trusted having no part of their own.
TEST(Quotas, SheddingPassesOverWhatIsAlreadyBeingShed) {
  QuotasUnderTest t;
  // The strangers' part (100) full: one holder with two connections, eight with one.
  auto big1 = conn(Phase::Header), big2 = conn(Phase::Header);
  ASSERT_TRUE(t.settle(*big1, "address big", Trust::Stranger, 10));
  ASSERT_TRUE(t.settle(*big2, "address big", Trust::Stranger, 10));
  std::vector<std::unique_ptr<Conn>> small;
  for (int i = 0; i < 8; ++i) {
    small.push_back(conn(Phase::Header));
    ASSERT_TRUE(t.settle(*small.back(), fmt::format("address {}", i), Trust::Stranger, 10));
  }
  std::vector<std::unique_ptr<Conn>> fresh;
  for (int i = 0; i < 3; ++i) {
    fresh.push_back(conn(Phase::Header, false));
    EXPECT_TRUE(t.settle(*fresh.back(), fmt::format("address new{}", i), Trust::Stranger, 10)) << i;
  }
  ASSERT_EQ(t.shed.size(), 3u);
  EXPECT_EQ(t.shed[0], big1.get());  // the holder holding the most, its oldest
  EXPECT_EQ(std::set<Conn*>(t.shed.begin(), t.shed.end()).size(), 3u);

  QuotasUnderTest u;
  std::vector<std::unique_ptr<Conn>> trusted;
  for (const char* who : {"admin token", "radarr token", "release token"}) {
    trusted.push_back(conn(Phase::Body, false));
    ASSERT_TRUE(u.settle(*trusted.back(), who, Trust::Trusted, 120));
  }
  auto console = conn(Phase::Body, false);
  EXPECT_FALSE(u.settle(*console, "console session", Trust::Trusted, 41));
  ServerStats st;
  u.q.fill(st);
  EXPECT_EQ(st.refused[static_cast<size_t>(detail::Bound::Memory)], 1u);
  EXPECT_EQ(st.refused[static_cast<size_t>(detail::Bound::Members)], 0u);
}

// Above the table's limit, a waiting connection gives way by standing, never by who holds most:
// one answered and closing first, then every stranger's whatever it is doing (new, a header or a
// body coming, an answer its client does not read, idle after a public request), oldest first
// wherever they come from, then the idle connections of callers a door let in; never a body a door
// let in, an answer going out to such a caller, nor one a thread serves. When nothing else waits,
// the newcomer is refused.
TEST(Quotas, TheTableGivesWayByStandingOldestFirst) {
  using detail::Standing;
  QuotasUnderTest t;
  t.q.setConnectionLimit(11, 11);
  Conn* tv1 = t.accept("192.0.2.10");
  t.wait(*tv1, Standing::Idle);        // a member's, after its answer
  Conn* s1 = t.accept("203.0.113.1");  // new: no byte yet
  Conn* tv2 = t.accept("192.0.2.10");
  t.wait(*tv2, Standing::Idle);
  Conn* s2 = t.accept("198.51.100.2");
  t.wait(*s2, Standing::Stranger);  // a header coming
  Conn* unread = t.accept("198.51.100.3");
  t.wait(*unread, Standing::Stranger);  // a public answer its client does not read
  Conn* member = t.accept("192.0.2.10");
  t.wait(*member, Standing::Kept);  // a body its door let in
  Conn* answering = t.accept("192.0.2.10");
  t.wait(*answering, Standing::Kept);  // a member's answer its client has not taken yet
  Conn* running = t.accept("203.0.113.9");
  t.take(*running);
  Conn* closing = t.accept("203.0.113.9");
  t.wait(*closing, Standing::Closing);
  Conn* s3 = t.accept("203.0.113.3");
  t.wait(*s3, Standing::Stranger);  // a sign-in's body
  Conn* healthz = t.accept("203.0.113.4");
  t.wait(*healthz, Standing::Stranger);  // idle after a public request
  ASSERT_TRUE(t.evicted.empty());

  // Each newcomer is served at once (a thread takes it), as a rightful client's request is.
  std::vector<Conn*> newcomers;
  for (int i = 0; i < 9; ++i) {
    newcomers.push_back(t.accept(fmt::format("198.51.100.{}", 10 + i).c_str()));
    if (t.evicted.back() != newcomers.back()) t.take(*newcomers.back());
  }
  EXPECT_THAT(t.evicted, ElementsAre(closing, s1, s2, unread, s3, healthz, tv1, tv2, newcomers[8]));
  ServerStats s;
  t.q.fill(s);
  EXPECT_EQ(s.evicted, 8u);
  EXPECT_EQ(s.refused[static_cast<size_t>(detail::Bound::ConnectionLimit)], 1u);

  // A header or a body coming in pieces is as old as its first piece; an idle connection's wait
  // begins anew after each request.
  QuotasUnderTest u;
  u.q.setConnectionLimit(4, 4);
  Conn* early = u.accept("203.0.113.20");
  u.wait(*early, Standing::Stranger);
  const int64_t earlySince = u.clock;
  Conn* late = u.accept("203.0.113.21");
  u.wait(*late, Standing::Stranger);
  u.take(*early);
  u.wait(*early, Standing::Stranger, earlySince);  // another piece of its header
  Conn* idleOld = u.accept("192.0.2.11");
  u.wait(*idleOld, Standing::Idle);
  Conn* idleNew = u.accept("192.0.2.11");
  u.wait(*idleNew, Standing::Idle);
  const int64_t idleNewSince = u.clock;
  u.take(*idleOld);
  u.wait(*idleOld, Standing::Idle);  // served another request
  u.take(*idleNew);
  u.wait(*idleNew, Standing::Idle, idleNewSince);  // woken for nothing
  for (int i = 0; i < 4; ++i) u.take(*u.accept("198.51.100.30"));
  EXPECT_THAT(u.evicted, ElementsAre(early, late, idleNew, idleOld));

  // Oldest by when the wait began: a connection answered first but armed after another (its
  // thread was slower to hand it back) still goes first.
  QuotasUnderTest w;
  w.q.setConnectionLimit(2, 2);
  Conn* first = w.accept("192.0.2.12");
  Conn* second = w.accept("192.0.2.12");
  w.take(*first);
  w.take(*second);
  w.wait(*second, Standing::Idle, 20);
  w.wait(*first, Standing::Idle, 10);
  w.take(*w.accept("198.51.100.31"));
  EXPECT_THAT(w.evicted, ElementsAre(first));
}

// A peer (an address, an IPv6 /64) beyond its share, or its network (an IPv4 /24, an IPv6 /48)
// beyond its own, gives way from its own connections only, by standing as the table does, even
// where another's waited longer; a trusted proxy counts under neither.
TEST(Quotas, APeerOrANetworkBeyondItsShareGivesWayFromItsOwn) {
  using detail::Standing;
  QuotasUnderTest t;
  t.q.setConnectionLimit(100, 3);          // a network may hold 50
  Conn* older = t.accept("198.51.100.1");  // another peer's, waiting longest
  Conn* a1 = t.accept("192.0.2.1");
  t.wait(*a1, Standing::Idle);
  Conn* a2 = t.accept("192.0.2.1");
  Conn* a3 = t.accept("192.0.2.1");
  t.wait(*a3, Standing::Kept);
  Conn* a4 = t.accept("192.0.2.1");  // beyond its share: its own that no door has judged first
  t.take(*a4);
  Conn* a5 = t.accept("192.0.2.1");  // then its idle one
  t.take(*a5);
  Conn* a6 = t.accept("192.0.2.1");  // nothing of its own can go: the newcomer
  EXPECT_THAT(t.evicted, ElementsAre(a2, a1, a6));
  EXPECT_EQ(std::count(t.evicted.begin(), t.evicted.end(), older), 0);
  ServerStats s;
  t.q.fill(s);
  EXPECT_EQ(s.refused[static_cast<size_t>(detail::Bound::PeerShare)], 1u);

  // Sixty /64s of one /48, one connection each, then a sixty-first: the /48 is one owner.
  QuotasUnderTest v6;
  v6.q.setConnectionLimit(120, 3);  // a network may hold 60
  Conn* elsewhere = v6.accept("2001:db8:2::1");
  std::vector<Conn*> net;
  for (int i = 0; i < 61; ++i)
    net.push_back(v6.accept(fmt::format("2001:db8:1:{:x}::1", i + 1).c_str()));
  EXPECT_THAT(v6.evicted, ElementsAre(net[0]));
  EXPECT_EQ(std::count(v6.evicted.begin(), v6.evicted.end(), elsewhere), 0);
  // An IPv4 /24 likewise; a trusted proxy in it counts under neither.
  QuotasUnderTest v4;
  v4.q.setConnectionLimit(120, 3);
  std::vector<Conn*> lan;
  for (int i = 0; i < 60; ++i) lan.push_back(v4.accept(fmt::format("192.0.2.{}", i + 1).c_str()));
  for (int i = 0; i < 5; ++i) v4.accept("192.0.2.200", true);
  EXPECT_TRUE(v4.evicted.empty());
  v4.accept("192.0.2.61");
  EXPECT_THAT(v4.evicted, ElementsAre(lan[0]));
  v4.q.fill(s);
  EXPECT_EQ(s.evicted, 1u);
}

// A connection's standing is its caller's, in every phase: a stranger's gives way whatever it is
// doing; a caller a door let in keeps its request and its answer, and its idle connection gives
// way only after every stranger's.
TEST(Quotas, AConnectionsStandingIsItsCallersInEveryPhase) {
  using detail::Standing;
  const struct {
    Phase phase;
    Standing stranger;  // no door let its request in
    Standing letIn;     // a door let it in
  } cases[] = {
      {Phase::New, Standing::Stranger, Standing::Stranger},
      {Phase::Header, Standing::Stranger, Standing::Stranger},  // judged only once it is in
      {Phase::Body, Standing::Stranger, Standing::Kept},
      {Phase::Write, Standing::Stranger, Standing::Kept},
      {Phase::Idle, Standing::Stranger, Standing::Idle},
      {Phase::Linger, Standing::Closing, Standing::Closing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.phase));
    EXPECT_EQ(detail::standingOf(c.phase, false), c.stranger);
    EXPECT_EQ(detail::standingOf(c.phase, true), c.letIn);
  }
}

// One credential is one holder of the table however many addresses it comes from: beyond its
// eighth its own connection of the lowest standing gives way (never its request or its answer),
// else its door is told no; the members together hold at most half, the trusted outside that
// part; a request no door let in leaves its connection a stranger's again.
TEST(Quotas, ACredentialHoldsItsShareOfTheTableFromAnyAddress) {
  using detail::Standing;
  QuotasUnderTest t;
  t.q.setConnectionLimit(16, 16);  // a credential 2, the members 8
  const auto served = [&](const char* ip) {
    Conn* c = t.accept(ip);
    t.take(*c);  // a thread reads its request; its door names the caller
    return c;
  };
  Conn* a1 = served("192.0.2.1");
  ASSERT_TRUE(t.q.claim(*a1, "member alice", Trust::Member));
  t.wait(*a1, Standing::Idle);
  Conn* a2 = served("198.51.100.2");
  ASSERT_TRUE(t.q.claim(*a2, "member alice", Trust::Member));
  t.wait(*a2, Standing::Kept);  // her answer going out
  Conn* a3 = served("203.0.113.3");
  EXPECT_TRUE(t.q.claim(*a3, "member alice", Trust::Member));
  t.q.flush();
  EXPECT_THAT(t.evicted, ElementsAre(a1));  // her own idle one
  Conn* a4 = served("203.0.113.4");
  EXPECT_FALSE(t.q.claim(*a4, "member alice", Trust::Member));  // nothing of hers can go
  EXPECT_TRUE(t.q.claim(*a4, "member bob", Trust::Member));
  t.q.forget(*a3);  // its next request was let in by no door
  Conn* a5 = served("203.0.113.5");
  EXPECT_TRUE(t.q.claim(*a5, "member alice", Trust::Member));
  ServerStats s;
  t.q.fill(s);
  EXPECT_EQ(s.refused[static_cast<size_t>(detail::Bound::CredentialShare)], 1u);

  // The members' half: a member's newcomer makes the members' oldest idle connection give way,
  // whoever's; the trusted count outside it.
  QuotasUnderTest u;
  u.q.setConnectionLimit(16, 16);
  std::vector<Conn*> members;
  for (int i = 0; i < 8; ++i) {
    members.push_back(u.accept(fmt::format("192.0.2.{}", 10 + i).c_str()));
    u.take(*members.back());
    ASSERT_TRUE(u.q.claim(*members.back(), fmt::format("member m{}", i), Trust::Member));
    u.wait(*members.back(), Standing::Idle);
  }
  for (int i = 0; i < 4; ++i) {
    Conn* op = u.accept("192.0.2.100");
    u.take(*op);
    ASSERT_TRUE(u.q.claim(*op, fmt::format("token {}", i), Trust::Trusted));
  }
  EXPECT_TRUE(u.evicted.empty());
  Conn* late = u.accept("192.0.2.50");
  u.take(*late);
  EXPECT_TRUE(u.q.claim(*late, "member m9", Trust::Member));
  u.q.flush();
  EXPECT_THAT(u.evicted, ElementsAre(members[0]));
}

// Where doors name callers, one holder runs at most an eighth of the handlers, the strangers on
// routes without a door at most a quarter, the members at most half: a quarter is left for the
// trusted. A request on a door's route runs as its address's until its door names its caller.
TEST(Quotas, HandlerSlotsAreSharedByStanding) {
  QuotasUnderTest t;
  t.q.setConnectionLimit(1000, 1000);
  t.q.setHandlerSlots(16, true);  // a holder 2, the strangers 4, the members 8
  const auto running = [&](const char* ip, detail::Entry entry) -> Conn* {
    Conn* c = t.accept(ip);
    t.take(*c);
    return t.q.enterHandler(*c, entry) ? c : nullptr;
  };
  using detail::Entry;
  // One address: two at once, on any route.
  ASSERT_TRUE(running("192.0.2.1", Entry::Public));
  ASSERT_TRUE(running("192.0.2.1", Entry::Door));
  EXPECT_FALSE(running("192.0.2.1", Entry::Public));
  EXPECT_FALSE(running("192.0.2.1", Entry::Door));
  // The strangers' quarter on routes without a door, however many addresses.
  for (const char* ip : {"192.0.2.2", "192.0.2.3", "192.0.2.4"})
    EXPECT_TRUE(running(ip, Entry::Public)) << ip;
  EXPECT_FALSE(running("192.0.2.5", Entry::Public));
  EXPECT_TRUE(running("192.0.2.5", Entry::Door));  // a door's route is judged first

  // Named by its door: its slot moves to its credential, whose eighth holds wherever it comes
  // from; the members' half; the trusted beyond it.
  std::vector<Conn*> bob;
  for (const char* ip : {"198.51.100.1", "198.51.100.2", "198.51.100.3"}) {
    Conn* c = running(ip, Entry::Door);
    ASSERT_TRUE(c);
    bob.push_back(c);
  }
  EXPECT_TRUE(t.q.claim(*bob[0], "member bob", Trust::Member));
  EXPECT_TRUE(t.q.claim(*bob[1], "member bob", Trust::Member));
  EXPECT_FALSE(t.q.claim(*bob[2], "member bob", Trust::Member));
  t.q.leaveHandler(*bob[0]);
  EXPECT_TRUE(t.q.claim(*bob[2], "member bob", Trust::Member));
  for (int i = 0; i < 7; ++i) {
    Conn* c = running(fmt::format("203.0.113.{}", i + 1).c_str(), Entry::Door);
    ASSERT_TRUE(c);
    EXPECT_EQ(t.q.claim(*c, fmt::format("member m{}", i), Trust::Member), i < 6) << i;
  }
  Conn* op = running("203.0.113.100", Entry::Door);
  ASSERT_TRUE(op);
  EXPECT_TRUE(t.q.claim(*op, "admin token", Trust::Trusted));
  // Let in on its header: it enters as its credential's.
  Conn* again = t.accept("203.0.113.101");
  t.take(*again);
  ASSERT_TRUE(t.q.enterHandler(*again, Entry::Door));
  ASSERT_TRUE(t.q.claim(*again, "admin token", Trust::Trusted));
  t.q.leaveHandler(*again);  // the judge returns; its body comes
  Conn* op2 = running("203.0.113.102", Entry::Door);
  ASSERT_TRUE(op2);
  ASSERT_TRUE(t.q.claim(*op2, "admin token", Trust::Trusted));
  EXPECT_FALSE(t.q.enterHandler(*again, Entry::LetIn));  // the token runs two already
  t.q.leaveHandler(*op2);
  EXPECT_TRUE(t.q.enterHandler(*again, Entry::LetIn));
  ServerStats s;
  t.q.fill(s);
  EXPECT_EQ(s.refused[static_cast<size_t>(detail::Bound::HolderHandlers)], 4u);
  EXPECT_EQ(s.refused[static_cast<size_t>(detail::Bound::StrangersHandlers)], 1u);
  EXPECT_EQ(s.refused[static_cast<size_t>(detail::Bound::MembersHandlers)], 1u);

  // A server without doors shares nothing out.
  QuotasUnderTest u;
  u.q.setConnectionLimit(1000, 1000);
  u.q.setHandlerSlots(16, false);
  for (int i = 0; i < 20; ++i) {
    Conn* c = u.accept("192.0.2.1");
    u.take(*c);
    EXPECT_TRUE(u.q.enterHandler(*c, Entry::Public)) << i;
  }
}

// Behind a trusted proxy, the client a request names holds the shares a direct client holds; the
// proxy speaking for itself counts under none.
TEST(Quotas, AClientAProxyNamesHoldsADirectClientsShare) {
  using detail::Standing;
  QuotasUnderTest t;
  t.q.setConnectionLimit(100, 3);
  const detail::PeerNames client = namesOf("198.51.100.7");
  std::vector<Conn*> named;
  for (int i = 0; i < 4; ++i) {
    Conn* c = t.accept("10.0.0.1", true);
    t.take(*c);
    EXPECT_TRUE(t.q.rename(*c, &client));
    t.q.flush();
    t.wait(*c, Standing::Stranger);
    named.push_back(c);
  }
  EXPECT_THAT(t.evicted, ElementsAre(named[0]));
  // Its oldest gave way for the fourth; the proxy's own requests are counted under no one.
  for (int i = 0; i < 5; ++i) {
    Conn* c = t.accept("10.0.0.1", true);
    t.take(*c);
    EXPECT_TRUE(t.q.rename(*c, nullptr));
  }
  EXPECT_EQ(t.evicted.size(), 1u);
  // Named while every one of its own is busy: refused.
  for (Conn* c : {named[1], named[2], named[3]}) t.take(*c);
  Conn* more = t.accept("10.0.0.1", true);
  t.take(*more);
  EXPECT_FALSE(t.q.rename(*more, &client));
  ServerStats s;
  t.q.fill(s);
  EXPECT_EQ(s.refused[static_cast<size_t>(detail::Bound::PeerShare)], 1u);
}

// A flood's losses are told once a minute for each loss and bound, however many holders lose:
// at once the first time, then with the count since and the few that lost most.
TEST(Quotas, LossesAreToldOnceAMinuteByKindNamingTheHoldersThatLostMost) {
  QuotasUnderTest t;
  t.q.setConnectionLimit(4, 4);
  std::vector<Conn*> kept;
  for (int i = 0; i < 4; ++i) {
    kept.push_back(t.accept(fmt::format("10.0.{}.1", i).c_str()));
    t.take(*kept.back());
  }
  // 2,000 addresses refused once each, and one of them 50 times more.
  for (int i = 0; i < 2000; ++i) t.accept(fmt::format("10.1.{}.{}", i / 250, i % 250).c_str());
  for (int i = 0; i < 50; ++i) t.accept("10.1.0.7");
  ASSERT_EQ(t.told.size(), 1u);
  EXPECT_EQ(t.told[0].what, "refused");
  EXPECT_EQ(t.told[0].bound, "connection limit");
  EXPECT_EQ(t.told[0].holders, "address 10.1.0.0 (1)");
  EXPECT_EQ(t.told[0].count, 1u);
  t.q.tellDue(Clock::now());
  EXPECT_EQ(t.told.size(), 1u);
  t.q.tellDue(Clock::now() + 61s);
  ASSERT_EQ(t.told.size(), 2u);
  EXPECT_EQ(t.told[1].count, 2049u);
  EXPECT_THAT(t.told[1].holders, ::testing::StartsWith("address 10.1.0.7 ("));
  t.q.tellDue(Clock::now() + 130s);
  EXPECT_EQ(t.told.size(), 2u);  // nothing new to tell

  // Each kind on its own: a holder's memory refused beside it is told at once.
  auto running = conn(Phase::Body, false), refused = conn(Phase::Body);
  ASSERT_TRUE(t.settle(*running, "member bob", Trust::Member, 120));
  EXPECT_FALSE(t.settle(*refused, "member bob", Trust::Member, 1));
  ASSERT_EQ(t.told.size(), 3u);
  EXPECT_EQ(t.told[2].bound, "memory per holder");
  EXPECT_EQ(t.told[2].holders, "member bob (1)");
}

// Names are the socket's bytes, counted by the gateway's one rule of who a client is; a notice
// says them as text.
TEST(Quotas, PeerNamesSayTheAddressAndTheNetwork) {
  const struct {
    const char* ip;
    const char* address;
    const char* network;
  } cases[] = {
      {"192.0.2.7", "address 192.0.2.7", "network 192.0.2.0/24"},
      {"::ffff:192.0.2.7", "address 192.0.2.7", "network 192.0.2.0/24"},
      {"2001:db8:1:2:3:4:5:6", "network 2001:db8:1:2::/64", "network 2001:db8:1::/48"},
      // As the throttles count them: a NAT64 address is the IPv4 client it carries, a
      // link-local one is its host alone.
      {"64:ff9b::c000:207", "address 192.0.2.7", "network 192.0.2.0/24"},
      {"fe80::1:2", "address fe80::1:2", "network fe80::/64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    const detail::PeerNames n = namesOf(c.ip);
    EXPECT_EQ(detail::ownerText(n.address.view()), c.address);
    EXPECT_EQ(detail::ownerText(n.network.view()), c.network);
  }
  EXPECT_EQ(detail::ownerText("member bob"), "member bob");
  EXPECT_NE(namesOf("192.0.2.7").address.view(), namesOf("192.0.2.8").address.view());
  EXPECT_EQ(namesOf("192.0.2.7").network.view(), namesOf("192.0.2.8").network.view());
  EXPECT_EQ(namesOf("64:ff9b::c000:207").address.view(), namesOf("192.0.2.7").address.view());
  EXPECT_NE(namesOf("fe80::1").address.view(), namesOf("fe80::2").address.view());
}

// ---- over a real engine ----

// What connections hold beyond their free share: a member is one holder whatever device its
// request came from, so bob's second large body is refused while his first is read, and alice's
// and the operator's find room; a body within the free share is always served; a door's body
// that came with its header is judged first and counts as its credential's.
TEST_F(ServerFixture, AMemberIsOneHolderAndTheTrustedFindRoom) {
  std::counting_semaphore<8> holding(0);
  std::latch release(1);
  handler_ = [&](ResponseWriter& w, Request& r) {
    if (r.path() == "/member/bob/tv-1") {
      holding.release();
      release.wait();
    }
    auto body = r.readAllBody(1 << 20);
    (void)w.write(body ? fmt::format("{} bytes", body->size()) : body.error().message());
  };
  ServerOptions opts;
  opts.maxGatherMemory = 256 << 10;  // members 128 KiB, strangers 64 KiB
  opts.maxHolderMemory = 48 << 10;
  opts.planBody = [](Request&) { return BodyPlan{.limit = 1 << 20, .judge = true}; };
  // "/member/<name>/<device>": a television's session; "/admin": the operator's token.
  opts.judgeHeader = [](ResponseWriter&, Request& r) {
    const std::string_view path = r.path();
    if (path.starts_with("/member/")) {
      const auto name = path.substr(8, path.find('/', 8) - 8);
      EXPECT_TRUE(r.setMemoryHolder(fmt::format("member {}", name), Trust::Member));
    } else if (path == "/admin") {
      EXPECT_TRUE(r.setMemoryHolder("admin token", Trust::Trusted));
    }
    return true;
  };
  start(opts);
  // The header first, the body after it: judged on the header, counted as its credential's.
  const auto send = [](Client& c, std::string_view path, size_t size) {
    c.send(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", path, size));
    c.send(std::string(size, 'x'));
  };
  constexpr size_t kLarge = 48 << 10;  // about 32 KiB beyond the free share

  Client bob1(addr_);
  send(bob1, "/member/bob/tv-1", kLarge);
  ASSERT_TRUE(holding.try_acquire_for(10s));
  Client bob2(addr_);
  send(bob2, "/member/bob/tv-2", kLarge);
  auto r = bob2.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(r->header.get("Retry-After"), "1");
  EXPECT_TRUE(bob2.seesClose());

  for (const char* path : {"/member/alice/tv-1", "/admin"}) {
    SCOPED_TRACE(path);
    Client other(addr_);
    send(other, path, kLarge);
    r = other.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, fmt::format("{} bytes", kLarge));
  }
  Client small(addr_);
  send(small, "/member/bob/tv-3", 8000);
  r = small.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "8000 bytes") << r->statusLine;

  release.count_down();
  EXPECT_EQ(bob1.read()->body, fmt::format("{} bytes", kLarge));
  EXPECT_TRUE(waitUntil([&] { return server_->stats().memoryUsed == 0; }));
  const ServerStats s = server_->stats();
  EXPECT_EQ(s.refused[static_cast<size_t>(detail::Bound::HolderShare)], 1u);
}

// A door's body that came whole with its header draws nothing on the shared memory before the
// door has judged its caller: with the strangers' part full to the byte of headers that never
// end, the operator's body is judged first and counted as the admin token's, so no stranger gives
// way for it.
TEST_F(ServerFixture, ADoorsBodyThatCameWithItsHeaderIsJudgedBeforeItDraws) {
  const std::string never = "GET / HTTP/1.1\r\nHost: x\r\nX-Never: " + std::string(20000, 's');
  const auto strangerFrom = [&](const char* from) {
    auto c = std::make_unique<Client>(addr_, from);
    c->send(never);
    return c;
  };
  // What one such header holds beyond its free share, so that the strangers' part (a quarter of
  // the memory) can be made exactly three of them.
  start();
  auto first = strangerFrom("127.0.0.2");
  ASSERT_TRUE(waitUntil([&] { return server_->stats().memoryUsed > 0; }));
  const size_t each = server_->stats().memoryUsed;
  first.reset();
  TearDown();

  handler_ = [](ResponseWriter& w, Request& r) {
    auto body = r.readAllBody(1 << 20);
    (void)w.write(body ? fmt::format("{} bytes", body->size()) : body.error().message());
  };
  ServerOptions opts;
  opts.maxGatherMemory = 4 * 3 * each;
  opts.maxHolderMemory = 48 << 10;
  opts.planBody = [](Request&) { return BodyPlan{.limit = 1 << 20, .judge = true}; };
  opts.judgeHeader = [](ResponseWriter&, Request& r) {
    return r.setMemoryHolder("admin token", Trust::Trusted);
  };
  start(opts);
  std::vector<std::unique_ptr<Client>> strangers;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
    strangers.push_back(strangerFrom(from));
  ASSERT_TRUE(waitUntil([&] { return server_->stats().memoryByTrust[0] == 3 * each; }))
      << server_->stats().memoryByTrust[0] << " of " << 3 * each;

  Client admin(addr_);
  admin.send(fmt::format("POST /admin HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}",
                         40 << 10, std::string(40 << 10, 'a')));
  auto r = admin.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, fmt::format("{} bytes", 40 << 10)) << r->statusLine;
  const ServerStats s = server_->stats();
  EXPECT_EQ(s.shed, 0u);
  EXPECT_EQ(s.memoryByTrust[0], 3 * each);
}

// Behind a trusted proxy every caller no door has judged is one peer: while strangers' headers
// that never end hold more than the strangers' part (so that some of them have given way
// already), a member's long header (a household's cookies) that comes in two pieces is served,
// making the oldest of them give way when it needs their room.
TEST_F(ServerFixture, ALongHeaderThroughTheProxyIsServedWhileStrangersNeverEnd) {
  ServerOptions opts;
  opts.trustedProxies = IPNetworks::loopback();
  opts.maxGatherMemory = 1 << 20;  // strangers 256 KiB
  opts.maxHolderMemory = 256 << 10;
  start(opts);
  // Each holds well beyond its free share: together they pass the strangers' part. Each comes
  // once the one before is counted and those that gave way have let go of what they held (lent
  // to the others until then, and only so far): they hold, they do not churn.
  std::vector<std::unique_ptr<Client>> strangers;
  for (int i = 0; i < 24; ++i) {
    const ServerStats before = server_->stats();
    strangers.push_back(std::make_unique<Client>(addr_));
    strangers.back()->send("GET / HTTP/1.1\r\nHost: x\r\nX-Never: " + std::string(24 << 10, 's'));
    ASSERT_TRUE(waitUntil([&] {
      const ServerStats s = server_->stats();
      return (s.shed > before.shed || s.memoryByTrust[0] > before.memoryByTrust[0]) &&
             s.memoryByTrust[0] <= (256u << 10);
    }));
  }
  ASSERT_GT(server_->stats().shed, 0u);
  // The oldest gave way first, told so: it may try again in a second.
  auto shed = strangers[0]->read();
  ASSERT_TRUE(shed);
  EXPECT_EQ(shed->statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(shed->header.get("Retry-After"), "1");
  EXPECT_TRUE(strangers[0]->seesClose());

  Client member(addr_);
  const std::string cookie = "Cookie: " + std::string(18 << 10, 'c') + "\r\n";
  member.send("GET /member HTTP/1.1\r\nHost: x\r\n" + cookie.substr(0, 17 << 10));
  std::this_thread::sleep_for(20ms);  // most often parked with its first piece meanwhile
  member.send(cookie.substr(17 << 10) + "\r\n");
  auto r = member.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
}

// Whatever way a request ends, what its connection held is given back: the bound's use is 0
// again after each of these (each holds well beyond its free share on the way).
TEST_F(ServerFixture, EveryPathGivesItsMemoryBack) {
  std::latch released(1);
  handler_ = [&released](ResponseWriter& w, Request& r) {
    if (r.path() == "/hold") released.wait();
    auto body = r.readAllBody(1 << 20);
    if (r.path() == "/throw") throw std::runtime_error("boom");
    (void)w.write(body ? fmt::format("{} bytes", body->size()) : body.error().message());
  };
  ServerOptions opts;
  opts.readHeaderTimeout = 300ms;
  opts.bodyTimeout = 300ms;
  // Room for a body that came whole with its header while it still sits in the input buffer
  // (as on a single busy core); the 503 case takes more.
  opts.maxHolderMemory = 128 << 10;
  opts.planBody = [](Request& r) {
    if (r.path() == "/refused") return BodyPlan{.limit = 1000, .overLimit = OverLimit::Refused};
    return BodyPlan{.limit = 1 << 20};
  };
  start(opts);
  const std::string big(40 << 10, 'b');
  const auto post = [](std::string_view path, std::string_view body, size_t declared = 0) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", path,
                       declared != 0 ? declared : body.size(), body);
  };
  const std::string longHeader = "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + big.substr(0, 24 << 10);
  struct Case {
    const char* name;
    std::string send;
    bool hangUp;                   // the client goes before an answer
    std::string_view status = {};  // the first answer's, where the path is the answer
  };
  const Case cases[] = {
      {"reset mid-header", longHeader, true},
      {"reset mid-body", post("/", big, 2 * big.size()), true},
      {"reset mid-chunk line",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n{}\r\n", big.size(), big) + "10;" + std::string(3000, 'e'),
       true},
      {"a header that stops coming", longHeader, false},
      {"a body that stops coming", post("/", big, 2 * big.size()), false},
      {"413", post("/refused", big), false, "413"},
      {"431", "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(40 << 10, 'h') + "\r\n\r\n",
       false, "431"},
      {"503: more than a holder may take", post("/", std::string(200 << 10, 'm')), false, "503"},
      {"a handler that throws", post("/throw", big), false, "500"},
      {"keep-alive",
       post("/", big) + "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
           std::to_string(big.size()) + "\r\n\r\n" + big,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(addr_);
    client.send(c.send);
    if (c.hangUp) {
      ASSERT_TRUE(waitUntil([&] { return server_->stats().memoryUsed > 0; }));
      client.close();
    } else {
      auto first = client.read();
      if (!c.status.empty()) {
        ASSERT_TRUE(first);
        EXPECT_EQ(first->statusLine.substr(9, 3), c.status);
      }
      while (first && client.read()) {
      }
    }
    EXPECT_TRUE(waitUntil([&] { return server_->stats().memoryUsed == 0; }))
        << server_->stats().memoryUsed;
  }
  // A shutdown while a handler holds what was gathered for it: given back once it returns.
  Client running(addr_);
  running.send(post("/hold", big));
  ASSERT_TRUE(waitUntil([&] { return server_->stats().memoryUsed > 0; }));
  server_->close();
  released.count_down();
  EXPECT_TRUE(waitUntil([&] { return server_->stats().memoryUsed == 0; }));
}

// Every copy a request keeps counts: a sign-in with a long query that declares a body and sends
// none holds its target's texts, its parsed query and the room for its body, well past its free
// share, and is charged for it.
TEST_F(ServerFixture, TheCopiesARequestKeepsAreCounted) {
  ServerOptions opts;
  opts.planBody = [](Request&) { return BodyPlan{.limit = 8192}; };
  start(opts);
  Client client(addr_);
  client.send(
      fmt::format("POST /v1/auth/login?q={} HTTP/1.1\r\nHost: x\r\nContent-Length: 8192\r\n\r\n{{",
                  std::string(8000, 'q')));
  // Its query kept raw and parsed (16,000 bytes), the room for its body and what the connection
  // itself costs.
  EXPECT_TRUE(waitUntil([&] { return server_->stats().memoryUsed > 4096; }))
      << server_->stats().memoryUsed;
}

// The connection table over a real engine, from loopback addresses: above its limit the
// strangers' connections give way first, oldest first, whatever they do (a header coming, idle
// after a public request), then the idle connections of callers a door let in (a household's
// televisions among them), and never a body a door let in.
TEST_F(ServerFixture, TheTableGivesWayToNewcomersByStanding) {
  // "/tv/<name>": a television of member <name>, "/op/<n>": the operator's token <n>, each named
  // by the handler's door as the gateway's are; anything else is public.
  handler_ = [](ResponseWriter& w, Request& r) {
    const std::string_view path = r.path();
    const auto who = path.substr(std::min(path.size(), size_t{4}));
    if (path.starts_with("/tv/") &&
        !r.setMemoryHolder(fmt::format("member {}", who.substr(0, who.find('/'))), Trust::Member))
      return refuseBusy(w);
    if (path.starts_with("/op/") &&
        !r.setMemoryHolder(fmt::format("token {}", who.substr(0, who.find('/'))), Trust::Trusted))
      return refuseBusy(w);
    auto body = r.readAllBody(1 << 20);
    (void)w.write(body ? fmt::format("{} bytes", body->size()) : body.error().message());
  };
  ServerOptions opts;
  opts.maxConnections = 16;  // a credential may hold 2, the members 8
  opts.maxConnectionsPerPeer = 16;
  opts.planBody = [](Request&) { return BodyPlan{.limit = 1 << 20, .judge = true}; };
  opts.judgeHeader = [](ResponseWriter&, Request& r) {
    return r.setMemoryHolder("member bob", Trust::Member);
  };
  start(opts);
  const auto idle = [&](const char* from, const std::string& path) {
    auto c = std::make_unique<Client>(addr_, from);
    c->send(get(path));
    EXPECT_TRUE(c->read());
    return c;
  };
  auto tv1 = idle("127.0.0.2", "/tv/ann");
  auto tv2 = idle("127.0.0.2", "/tv/bea");
  ASSERT_TRUE(waitUntil([&] { return detail::idleConnections(*server_) == 2; }));
  Client member(addr_, "127.0.0.2");  // its door let it in; its body comes slowly
  member.send("POST /member HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
              std::string(10, 'm'));
  ASSERT_TRUE(waitUntil([&] { return detail::waitingConnections(*server_, Phase::Body) == 1; }));
  Client header(addr_, "127.0.1.1");  // a stranger's header coming
  header.send("GET / HTTP/1.1\r\nHost: x\r\n");
  ASSERT_TRUE(waitUntil([&] { return detail::waitingConnections(*server_, Phase::Header) == 1; }));
  auto healthz = idle("127.0.2.1", "/healthz");  // a stranger's, idle after a public request
  std::vector<std::unique_ptr<Client>> ops;      // the last eleven: nothing gives way
  for (int i = 0; i < 11; ++i) ops.push_back(idle("127.0.0.1", fmt::format("/op/{}", i)));
  ASSERT_TRUE(waitUntil([&] { return detail::idleConnections(*server_) == 14; }));
  ASSERT_EQ(server_->stats().evicted, 0u);

  // Newcomers: first the strangers give way, oldest first, the idle one among them; then, with no
  // stranger's left, the idle ones of those a door let in, oldest first.
  auto n1 = idle("127.0.3.1", "/tv/cat");
  EXPECT_TRUE(header.seesClose());
  auto n2 = idle("127.0.3.2", "/tv/dan");
  EXPECT_TRUE(healthz->seesClose());
  ASSERT_TRUE(waitUntil([&] { return detail::idleConnections(*server_) == 15; }));
  auto n3 = idle("127.0.3.3", "/tv/eve");
  EXPECT_TRUE(tv1->seesClose());
  const std::pair<Client*, std::string> again[] = {{tv2.get(), "/tv/bea"},
                                                   {ops[0].get(), "/op/0"},
                                                   {n1.get(), "/tv/cat"},
                                                   {n2.get(), "/tv/dan"},
                                                   {n3.get(), "/tv/eve"}};
  for (const auto& [k, path] : again) {
    k->send(get(path));
    EXPECT_TRUE(k->read()) << path;
  }
  member.send(std::string(990, 'm'));
  auto r = member.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "1000 bytes");
  EXPECT_EQ(server_->stats().evicted, 3u);
}

// A stranger's answer its client does not read gives way like any stranger's connection: two
// addresses in two networks each holding four of a table of eight with a page they never read
// leave room for a member's newcomer.
TEST_F(ServerFixture, AStrangersUnreadAnswerGivesWayToANewcomer) {
  auto page = std::make_shared<const std::string>(16 << 20, 'p');  // more than the kernel takes
  handler_ = [&page](ResponseWriter& w, Request& r) {
    if (r.path() == "/tv" && !r.setMemoryHolder("member bob", Trust::Member)) return refuseBusy(w);
    if (r.path() == "/install") {
      (void)w.writeShared(page);
      return;
    }
    (void)w.write("ok");
  };
  ServerOptions opts;
  opts.maxConnections = 8;
  opts.judgeHeader = [](ResponseWriter&, Request&) { return true; };  // doors name callers
  start(opts);
  std::vector<std::unique_ptr<Client>> readers;
  for (const char* from : {"127.0.1.1", "127.0.2.1"}) {
    for (int i = 0; i < 4; ++i) {
      readers.push_back(std::make_unique<Client>(addr_, from));
      readers.back()->send(get("/install"));  // and never reads
    }
  }
  ASSERT_TRUE(waitUntil([&] { return detail::waitingConnections(*server_, Phase::Write) == 8; }));

  Client tv(addr_, "127.0.3.1");
  tv.send(get("/tv"));
  auto r = tv.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(server_->stats().evicted, 1u);
  EXPECT_LE(server_->stats().connections, 8u);
}

// One member's token from many addresses holds one member's share: of the table (beyond it her
// own idle connection gives way, else her door answers 503 with Retry-After) and of the handler
// slots, while the operator is served.
TEST_F(ServerFixture, OneMembersTokenHoldsOneMembersShareFromAnyAddress) {
  std::counting_semaphore<64> running(0);
  std::latch release(1);
  // "/<who>": a request of member <who> (the operator's token for "op"); "/<who>/slow" waits.
  handler_ = [&](ResponseWriter& w, Request& r) {
    const std::string_view path = r.path();
    const auto who = path.substr(1, path.find('/', 1) - 1);
    const bool named = who == "op"
                           ? r.setMemoryHolder("admin token", Trust::Trusted)
                           : r.setMemoryHolder(fmt::format("member {}", who), Trust::Member);
    if (!named) return refuseBusy(w);
    if (path.ends_with("/slow")) {
      running.release();
      release.wait();
    }
    (void)w.write("ok");
  };
  ServerOptions opts;
  opts.maxConnections = 16;  // a credential 2
  opts.maxHandlerThreads = 64;
  opts.judgeHeader = [](ResponseWriter&, Request&) { return true; };
  start(opts);
  const auto served = [&](const char* from, std::string_view path) {
    auto c = std::make_unique<Client>(addr_, from);
    c->send(get(path));
    auto r = c->read();
    EXPECT_TRUE(r && r->status == 200) << path;
    return c;
  };
  auto a1 = served("127.0.4.1", "/alice");
  auto a2 = served("127.0.4.2", "/alice");
  ASSERT_TRUE(waitUntil([&] { return detail::idleConnections(*server_) == 2; }));
  auto a3 = served("127.0.4.3", "/alice");  // her own oldest idle one gives way
  EXPECT_TRUE(a1->seesClose());
  a2->send(get("/alice/slow"));
  a3->send(get("/alice/slow"));
  ASSERT_TRUE(running.try_acquire_for(10s));
  ASSERT_TRUE(running.try_acquire_for(10s));
  Client a4(addr_, "127.0.4.4");  // nothing of hers can give way: her door says no
  a4.send(get("/alice"));
  auto r = a4.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(r->header.get("Retry-After"), "1");
  served("127.0.0.1", "/op");
  ServerStats s = server_->stats();
  EXPECT_EQ(s.refused[static_cast<size_t>(detail::Bound::CredentialShare)], 1u);
  release.count_down();
  EXPECT_TRUE(a2->read());
  EXPECT_TRUE(a3->read());
  TearDown();

  // The handler slots: with 16 of them, bob runs two at once from any address, the rest of his
  // are refused, and the operator runs beside him.
  std::latch release2(1);
  handler_ = [&](ResponseWriter& w, Request& r) {
    const bool op = r.path().starts_with("/op");
    if (!(op ? r.setMemoryHolder("admin token", Trust::Trusted)
             : r.setMemoryHolder("member bob", Trust::Member)))
      return refuseBusy(w);
    running.release();
    if (!op) release2.wait();
    (void)w.write("ok");
  };
  opts.maxConnections = 1024;
  opts.maxHandlerThreads = 16;  // a holder 2
  start(opts);
  std::vector<std::unique_ptr<Client>> bob;
  for (int i = 0; i < 2; ++i) {
    bob.push_back(std::make_unique<Client>(addr_, fmt::format("127.0.5.{}", i + 1).c_str()));
    bob.back()->send(get("/bob"));
    ASSERT_TRUE(running.try_acquire_for(10s));
  }
  Client third(addr_, "127.0.5.3");
  third.send(get("/bob"));
  r = third.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  served("127.0.0.1", "/op");
  s = server_->stats();
  EXPECT_EQ(s.refused[static_cast<size_t>(detail::Bound::HolderHandlers)], 1u);
  release2.count_down();
  for (auto& b : bob) EXPECT_TRUE(b->read());
}

// What an answer holds while its client does not take it counts under its caller: one member's
// unread pages beyond her share of the memory make her own oldest give way (its connection ends
// unfinished), so the process holds no more than the bound however many she leaves unread.
TEST_F(ServerFixture, AnUnreadAnswerCountsUnderItsCaller) {
  static constexpr size_t kPage = 8 << 20;
  handler_ = [](ResponseWriter& w, Request& r) {
    if (!r.setMemoryHolder("member bob", Trust::Member)) return refuseBusy(w);
    (void)w.writeShared(std::make_shared<const std::string>(kPage, 'x'));  // made for it alone
  };
  ServerOptions opts;
  opts.maxGatherMemory = 160 << 20;  // what the shed still hold may be lent up to 20 MiB
  opts.maxHolderMemory = 20 << 20;
  opts.judgeHeader = [](ResponseWriter&, Request&) { return true; };
  start(opts);
  std::vector<std::unique_ptr<Client>> unread;
  for (int i = 0; i < 4; ++i) {
    unread.push_back(std::make_unique<Client>(addr_, fmt::format("127.0.6.{}", i + 1).c_str()));
    unread.back()->send(get("/page"));  // and never reads
    ASSERT_TRUE(waitUntil([&] {
      const ServerStats s = server_->stats();
      return detail::waitingConnections(*server_, Phase::Write) + s.shed == unread.size();
    }));
    EXPECT_LE(server_->stats().memoryByTrust[1], opts.maxHolderMemory);
  }
  const ServerStats s = server_->stats();
  EXPECT_GE(s.shed, 1u);
  EXPECT_GT(s.memoryByTrust[1], 0u);
  // The first gave way: its answer ends before its length does.
  auto first = unread[0]->read();
  EXPECT_FALSE(first && first->body.size() == kPage);
}

// Behind a trusted proxy, the client its requests name holds a direct client's share of the
// table: beyond it, that client's own oldest connection gives way; others it forwards are not
// touched.
TEST_F(ServerFixture, AClientNamedByATrustedProxyHoldsADirectClientsShare) {
  ServerOptions opts;
  opts.trustedProxies = *IPNetworks::parse("127.0.0.1");
  opts.maxConnections = 100;
  opts.maxConnectionsPerPeer = 3;
  start(opts);
  const auto through = [&](std::string_view client) {
    auto c = std::make_unique<Client>(addr_, "127.0.0.1");
    c->send(get("/", fmt::format("X-Forwarded-For: {}\r\n", client)));
    EXPECT_TRUE(c->read());
    return c;
  };
  auto other = through("198.51.100.9");
  std::vector<std::unique_ptr<Client>> named;
  for (int i = 0; i < 3; ++i) named.push_back(through("198.51.100.7"));
  ASSERT_TRUE(waitUntil([&] { return detail::idleConnections(*server_) == 4; }));
  auto more = through("198.51.100.7");
  EXPECT_TRUE(named[0]->seesClose());
  other->send(get("/"));
  EXPECT_TRUE(other->read());
  EXPECT_EQ(server_->stats().evicted, 1u);
}

// A body must keep coming at a minimum average rate once its first moments have passed: one
// trickling a byte now and then, never stalled long enough for the stall limit, is answered 408
// and closed; one that keeps the rate is served.
TEST_F(ServerFixture, ABodyTricklingBelowTheMinimumRateIsClosed) {
  handler_ = [](ResponseWriter& w, Request& r) {
    auto body = r.readAllBody(1 << 20);
    (void)w.write(body ? fmt::format("{} bytes", body->size()) : body.error().message());
  };
  ServerOptions opts;
  opts.minBodyRate = 1000;
  opts.minBodyRateGrace = 200ms;
  opts.planBody = [](Request&) { return BodyPlan{.limit = 1 << 20}; };
  start(opts);
  Client trickling(addr_);
  trickling.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                 std::string(100, 't'));
  std::optional<Reply> r;
  std::thread drip([&] {
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(50ms);
      if (::send(trickling.fd(), "t", 1, MSG_NOSIGNAL) != 1) return;
    }
  });
  r = trickling.read();
  drip.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 408 Request Timeout");

  Client steady(addr_);
  steady.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" +
              std::string(1000, 's'));
  std::this_thread::sleep_for(100ms);
  steady.send(std::string(1000, 's'));
  EXPECT_EQ(steady.read()->body, "2000 bytes");
}

}  // namespace
}  // namespace halvo::platform::http
