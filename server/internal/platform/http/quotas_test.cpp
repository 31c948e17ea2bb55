#include "platform/http/quotas.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <mutex>
#include <semaphore>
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

// The quotas with a memory of 400 bytes and holders' shares of 120: the strangers may hold 100,
// the members 200. Connections they shed are recorded (and no longer wait).
struct QuotasUnderTest {
  std::vector<Conn*> shed;
  std::vector<BoundNotice> told;
  detail::Quotas q{{.memory = 400, .holderShare = 120},
                   [this](Conn& c) {
                     shed.push_back(&c);
                     c.owner.store(Conn::kExpired);
                     return true;
                   },
                   [this](const BoundNotice& n) { told.push_back(n); }};
  bool settle(Conn& c, std::string_view holder, Trust trust, size_t bytes,
              Admit admit = Admit::Check) {
    return q.settle(c, holder, trust, bytes, admit);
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

  // Its share is full: the holder's own oldest waiting connection still sending gives way (not
  // the one running, nor the one taking its answer).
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
  // Nothing of its own left to shed but what runs or writes: refused.
  auto fresh3 = conn(Phase::Header);
  EXPECT_FALSE(t.settle(*fresh3, "address 9", Trust::Stranger, 30));
  EXPECT_EQ(t.shed.size(), 2u);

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

// The connection table: a peer beyond its share makes its own waiting connection give way
// (the idle before the busy); above the table's limit the peer holding the most gives way,
// never one holding fewer than the newcomer's; a trusted proxy has no share; when nothing can
// give way the newcomer is refused.
TEST(Quotas, TheConnectionTableGivesWayFromThePeerHoldingTheMost) {
  QuotasUnderTest t;
  t.q.setConnectionLimit(6, 3);
  std::vector<std::unique_ptr<Conn>> all;
  size_t live = 0;
  const auto join = [&](std::string_view peer, Phase phase, bool proxy = false) {
    all.push_back(conn(phase));
    Conn* c = all.back().get();
    c->owner.store(Conn::kArmed);
    Conn* v = t.q.join(*c, peer, proxy, ++live);
    if (v != nullptr) {
      v->owner.store(Conn::kExpired);  // the engine ends its wait, then closes it
      t.q.leave(*v);
      --live;
    }
    return std::pair{c, v};
  };
  auto [a1, none1] = join("address A", Phase::Body);
  auto [a2, none2] = join("address A", Phase::Idle);
  auto [a3, none3] = join("address A", Phase::New);
  EXPECT_EQ(none1, nullptr);
  EXPECT_EQ(none3, nullptr);
  auto [a4, v4] = join("address A", Phase::New);
  EXPECT_EQ(v4, a2);  // beyond its share: its own, the idle before the body
  EXPECT_EQ(join("address B", Phase::Idle).second, nullptr);
  EXPECT_EQ(join("address C", Phase::Idle).second, nullptr);
  auto [p1, vp1] = join("address P", Phase::Idle, true);
  EXPECT_EQ(vp1, nullptr);
  auto [p2, vp2] = join("address P", Phase::Idle, true);
  EXPECT_EQ(vp2, a3);  // above the limit: the peer holding the most
  auto [p3, vp3] = join("address P", Phase::Idle, true);
  EXPECT_EQ(vp3, p1);  // the proxy, beyond any share, holds the most now: its own oldest
  // Only peers holding fewer than the newcomer's, or nothing that waits: the newcomer goes.
  for (auto& k : all) k->owner.store(Conn::kOwned);
  auto [d1, vd1] = join("address D", Phase::New);
  EXPECT_EQ(vd1, d1);
  ServerStats s;
  t.q.fill(s);
  EXPECT_EQ(s.evicted, 3u);
  EXPECT_EQ(s.refused[static_cast<size_t>(detail::Bound::ConnectionLimit)], 1u);
}

// Each loss of a bound and holder is told at once, then at most once a minute with the count
// since the last notice.
TEST(Quotas, RefusalsAreToldOnceAMinuteWithTheirCount) {
  QuotasUnderTest t;
  auto running = conn(Phase::Body, false), refused = conn(Phase::Body);
  ASSERT_TRUE(t.settle(*running, "member bob", Trust::Member, 120));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(t.settle(*refused, "member bob", Trust::Member, 1));
  ASSERT_EQ(t.told.size(), 1u);
  EXPECT_EQ(t.told[0].what, "refused");
  EXPECT_EQ(t.told[0].bound, "memory per holder");
  EXPECT_EQ(t.told[0].holder, "member bob");
  EXPECT_EQ(t.told[0].count, 1u);
  t.q.tellDue(Clock::now());
  EXPECT_EQ(t.told.size(), 1u);
  t.q.tellDue(Clock::now() + 61s);
  ASSERT_EQ(t.told.size(), 2u);
  EXPECT_EQ(t.told[1].count, 4u);
  t.q.tellDue(Clock::now() + 130s);
  EXPECT_EQ(t.told.size(), 2u);  // nothing new to tell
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
      r.setMemoryHolder(fmt::format("member {}", name), Trust::Member);
    } else if (path == "/admin") {
      r.setMemoryHolder("admin token", Trust::Trusted);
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
    r.setMemoryHolder("admin token", Trust::Trusted);
    return true;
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

// The connection table, from several peers (loopback addresses): a peer beyond its share makes
// its own oldest waiting connection give way; above the limit the peer holding the most does,
// and a newcomer of a peer holding few is never the one to go.
TEST_F(ServerFixture, APeerHoldsAShareOfTheTableAndTheLargestGivesWay) {
  ServerOptions opts;
  opts.maxConnections = 6;
  opts.maxConnectionsPerPeer = 3;
  start(opts);
  const auto idle = [&](const char* from) {
    auto c = std::make_unique<Client>(addr_, from);
    c->send(get("/"));
    EXPECT_TRUE(c->read());
    return c;
  };
  auto a1 = idle("127.0.0.2");
  auto a2 = idle("127.0.0.2");
  auto a3 = idle("127.0.0.2");
  ASSERT_TRUE(waitUntil([&] { return detail::idleConnections(*server_) == 3; }));
  auto a4 = idle("127.0.0.2");  // beyond its share: its own oldest goes
  EXPECT_TRUE(a1->seesClose());
  auto b1 = idle("127.0.0.3");
  auto b2 = idle("127.0.0.3");
  auto c1 = idle("127.0.0.4");
  ASSERT_TRUE(waitUntil([&] { return detail::idleConnections(*server_) == 6; }));
  auto d1 = idle("127.0.0.5");  // above the limit: the peer holding the most gives way
  EXPECT_TRUE(a2->seesClose());
  for (Client* k : {b1.get(), b2.get(), c1.get(), d1.get()}) {
    k->send(get("/again"));
    EXPECT_TRUE(k->read());
  }
  EXPECT_EQ(server_->stats().evicted, 2u);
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
