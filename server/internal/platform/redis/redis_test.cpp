#include "platform/redis/redis.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "testing/redis_fixture.h"
#include "testing/tcp_proxy.h"
#include "testing/test_pki.h"

namespace halvo::platform::redis {
namespace {

using namespace std::chrono_literals;
using testing::RedisFixture;

const Context& bg() {
  static const Context c = Context::background();
  return c;
}

// ---- URL forms --------------------------------------------------------------------------

TEST(RedisURL, AcceptedForms) {
  using N = Options::Network;
  struct Case {
    std::string url;
    N network;
    std::string host;
    uint16_t port;
    std::string path;
    bool tls;
    std::string user, password;
    int db;
  } cases[] = {
      {"redis://localhost:6379/0", N::kTcp, "localhost", 6379, "", false, "", "", 0},
      {"redis://", N::kTcp, "localhost", 6379, "", false, "", "", 0},
      {"redis://cache", N::kTcp, "cache", 6379, "", false, "", "", 0},
      {"redis://:s3cret@10.0.0.5/", N::kTcp, "10.0.0.5", 6379, "", false, "", "s3cret", 0},
      {"rediss://app:p%40ss%3Aw@cache.example.com:6380/3", N::kTcp, "cache.example.com", 6380, "",
       true, "app", "p@ss:w", 3},
      {"REDISS://[::1]:7000/2", N::kTcp, "::1", 7000, "", true, "", "", 2},
      {"redis://h/?db=4", N::kTcp, "h", 6379, "", false, "", "", 4},
      {"redis://h/1?db=5", N::kTcp, "h", 6379, "", false, "", "", 5},
      {"redis://h//7/", N::kTcp, "h", 6379, "", false, "", "", 7},
      {"unix:///run/redis/redis.sock", N::kUnix, "localhost", 6379, "/run/redis/redis.sock", false,
       "", "", 0},
      {"unix://:pw@/tmp/r.sock?db=2", N::kUnix, "localhost", 6379, "/tmp/r.sock", false, "", "pw",
       2},
      {"unix:/tmp/r%20s.sock", N::kUnix, "localhost", 6379, "/tmp/r s.sock", false, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto o = parseURL(c.url);
    ASSERT_TRUE(o.has_value()) << o.error().message();
    EXPECT_EQ(o->network, c.network);
    EXPECT_EQ(o->host, c.host);
    EXPECT_EQ(o->port, c.port);
    EXPECT_EQ(o->socketPath, c.path);
    EXPECT_EQ(o->tls, c.tls);
    EXPECT_EQ(o->username, c.user);
    EXPECT_EQ(o->password, c.password);
    EXPECT_EQ(o->db, c.db);
  }
}

TEST(RedisURL, RejectedFormsNameTheFaultButNeverThePassword) {
  struct Case {
    std::string url;
    std::string want;  // whole text, or a prefix when it ends with "*"
  } cases[] = {
      {"http://:hunter2@localhost:6379", "redis: invalid URL scheme: http"},
      {"localhost:6379", "redis: invalid URL scheme: localhost"},
      {"10.0.0.5:6379", "redis: invalid URL: no redis://, rediss:// or unix:// in front of it"},
      {"redis://:hunter2@h:6379/x", "redis: invalid database number: \"x\""},
      {"redis://:hunter2@h/-1", "redis: invalid database number: \"-1\""},
      {"redis://:hunter2@h/?db=one", "redis: invalid database number: \"one\""},
      {"redis://:hunter2@h/1/2", "redis: invalid URL path: /1/2"},
      {"redis://:hunter2@h:70000", "redis: invalid port: \"70000\""},
      {"redis://:hunter2@h:0", "redis: invalid port: \"0\""},
      {"redis://:hunter2@127.0.0.1:abc/0", "redis: invalid port: \"abc\""},
      {"redis://:hunter2@[::1]:12ab", "redis: invalid port: \"12ab\""},
      {"redis://:hunter2@h:-1/0?db=2", "redis: invalid port: \"-1\""},
      {"unix://:hunter2@", "redis: empty unix socket path"},
      {"redis://:hunter2@h?dial_timeout=5s&password=x",
       "redis: unexpected option: dial_timeout, password"},
      {"redis://:hunter2@[::1", "redis: invalid URL: *"},
      {"redis://:hunter 2@h", "redis: invalid URL: *"},
      {"", "redis: invalid URL: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto o = parseURL(c.url);
    ASSERT_FALSE(o.has_value());
    const std::string& got = o.error().message();
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(got.find("hunter"), std::string::npos) << got;
    // open() reports the same and builds nothing.
    auto client = Client::open(c.url);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().message(), got);
  }
}

// ---- against the real server ------------------------------------------------------------

class RedisServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!RedisFixture::available()) return;
    auto f = RedisFixture::claim();
    ASSERT_TRUE(f.has_value()) << f.error().message();
    fixture_ = std::move(*f);
  }
  static void TearDownTestSuite() { fixture_.reset(); }

  void SetUp() override {
    if (!fixture_) GTEST_SKIP() << "HALVO_TEST_REDIS_URL is not set";
    ASSERT_TRUE(fixture_->flush().has_value());
  }

  static std::unique_ptr<Client> client(int poolSize = 0,
                                        std::chrono::milliseconds readTimeout = 3000ms) {
    auto o = parseURL(fixture_->url());
    EXPECT_TRUE(o.has_value());
    o->poolSize = poolSize;
    o->readTimeout = readTimeout;
    auto c = Client::create(*o);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  static int64_t integer(Client& c, std::initializer_list<std::string_view> args) {
    auto r = c.command(bg(), args);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? r->integer : -100;
  }

  // Waits until the server's connection `id` is blocked in a command (test programs running
  // side by side block clients of their own, so the count of blocked clients will not do).
  static void awaitBlocked(int64_t id) {
    for (;;) {
      auto r = fixture_->client().command(bg(), {"CLIENT", "LIST", "ID", std::to_string(id)});
      ASSERT_TRUE(r.has_value()) << r.error().message();
      auto flags = r->str.find(" flags=");
      ASSERT_NE(flags, std::string::npos) << r->str;
      auto end = r->str.find(' ', flags + 7);
      if (r->str.substr(flags + 7, end - flags - 7).find('b') != std::string::npos) return;
      std::this_thread::sleep_for(2ms);
    }
  }

  static inline std::unique_ptr<RedisFixture> fixture_;
};

TEST_F(RedisServer, SetGetDeleteAndMiss) {
  auto c = client();
  std::string value("bin\0ary\r\n*1\r\n", 13);
  ASSERT_TRUE(c->set(bg(), "k1", value).has_value());
  ASSERT_TRUE(c->set(bg(), "k2", "two").has_value());
  auto got = c->get(bg(), "k1");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, value);

  auto miss = c->get(bg(), "absent");
  ASSERT_FALSE(miss.has_value());
  EXPECT_TRUE(miss.error().is(ErrNil));

  std::vector<std::string> keys = {"k1", "k2", "absent"};
  auto removed = c->del(bg(), keys);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 2);
  EXPECT_TRUE(c->get(bg(), "k2").error().is(ErrNil));
  auto none = c->del(bg(), std::span<const std::string>());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0);
  EXPECT_TRUE(c->ping(bg()).has_value());
}

TEST_F(RedisServer, ExpiryInSecondsOrMillisecondsOrNone) {
  auto c = client();
  ASSERT_TRUE(c->set(bg(), "ex", "v", Expiry::seconds(300)).has_value());
  ASSERT_TRUE(c->set(bg(), "px", "v", Expiry::milliseconds(1500)).has_value());
  ASSERT_TRUE(c->set(bg(), "none", "v").has_value());

  int64_t exTTL = integer(*c, {"TTL", "ex"});
  EXPECT_GT(exTTL, 290);
  EXPECT_LE(exTTL, 300);
  int64_t pxPTTL = integer(*c, {"PTTL", "px"});
  EXPECT_GT(pxPTTL, 0);
  EXPECT_LE(pxPTTL, 1500);
  EXPECT_LE(integer(*c, {"TTL", "px"}), 2);
  EXPECT_EQ(integer(*c, {"TTL", "none"}), -1);

  // Setting again without an expiry clears the old one, as SET does.
  ASSERT_TRUE(c->set(bg(), "ex", "v2").has_value());
  EXPECT_EQ(integer(*c, {"TTL", "ex"}), -1);
}

TEST_F(RedisServer, ScanWalksEveryMatchingKeyInPages) {
  auto c = client();
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(c->set(bg(), "u:abc:" + std::to_string(i), "x").has_value());
  }
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(c->set(bg(), "u:abcd:" + std::to_string(i), "x").has_value());
  }
  std::set<std::string> seen;
  uint64_t cursor = 0;
  int pages = 0;
  do {
    auto page = c->scan(bg(), cursor, "u:abc:*", 200);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    for (auto& k : page->keys) {
      EXPECT_TRUE(k.starts_with("u:abc:")) << k;
      seen.insert(k);
    }
    cursor = page->cursor;
    ASSERT_LT(++pages, 1000);
  } while (cursor != 0);
  EXPECT_EQ(seen.size(), 500u);
  EXPECT_GT(pages, 1);

  // Without MATCH and COUNT the walk sees everything.
  size_t all = 0;
  cursor = 0;
  do {
    auto page = c->scan(bg(), cursor, "", 0);
    ASSERT_TRUE(page.has_value());
    all += page->keys.size();
    cursor = page->cursor;
  } while (cursor != 0);
  EXPECT_GE(all, 540u);
}

TEST_F(RedisServer, ErrorReplyKeepsItsTextAndTheConnection) {
  auto c = client(1);
  ASSERT_EQ(integer(*c, {"RPUSH", "list", "a"}), 1);
  int64_t id = integer(*c, {"CLIENT", "ID"});
  auto got = c->get(bg(), "list");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "WRONGTYPE Operation against a key holding the wrong kind of value");
  ASSERT_NE(got.error().as<ReplyError>(), nullptr);
  auto bad = c->command(bg(), {"NOSUCHCOMMAND", "x"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("ERR unknown command")) << bad.error().message();
  EXPECT_EQ(integer(*c, {"CLIENT", "ID"}), id);  // an error reply is a clean exchange
}

TEST_F(RedisServer, LargeValuesRoundTrip) {
  auto c = client();
  std::string big(8 * 1024 * 1024, 'x');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
  ASSERT_TRUE(c->set(bg(), "big", big).has_value());
  auto got = c->get(bg(), "big");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(*got == big);
}

TEST_F(RedisServer, DatabaseFromPathOrQueryAndUnixSocket) {
  auto viaPath = client();
  ASSERT_TRUE(viaPath->set(bg(), "where", "here").has_value());
  auto info = viaPath->command(bg(), {"CLIENT", "INFO"});
  ASSERT_TRUE(info.has_value());
  EXPECT_NE(info->str.find(" db=" + std::to_string(fixture_->db()) + " "), std::string::npos);

  if (fixture_->socketURL().empty()) GTEST_SKIP() << "HALVO_TEST_REDIS_SOCKET is not set";
  auto viaSocket = Client::open(fixture_->socketURL());
  ASSERT_TRUE(viaSocket.has_value()) << viaSocket.error().message();
  auto got = (*viaSocket)->get(bg(), "where");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "here");
  auto sockInfo = (*viaSocket)->command(bg(), {"CLIENT", "INFO"});
  ASSERT_TRUE(sockInfo.has_value());
  EXPECT_NE(sockInfo->str.find("addr=/"), std::string::npos) << sockInfo->str;
}

TEST_F(RedisServer, FailedConnectionSetUpHidesThePassword) {
  auto o = parseURL(fixture_->url());
  ASSERT_TRUE(o.has_value());
  o->password = "hunter2";
  auto c = Client::create(*o);
  ASSERT_TRUE(c.has_value());
  auto p = (*c)->ping(bg());
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().message().starts_with("redis: PING: auth: ERR AUTH"))
      << p.error().message();
  EXPECT_EQ(p.error().message().find("hunter2"), std::string::npos);
  EXPECT_NE(p.error().as<ReplyError>(), nullptr);
  ASSERT_NE(p.error().as<SetupReplyError>(), nullptr);
  EXPECT_EQ(p.error().as<SetupReplyError>()->step, "auth");
}

// A database the server does not have is a refusal of the address, told apart from a reply to
// the command sent.
TEST_F(RedisServer, ADatabaseTheServerLacksIsARefusalOfTheAddress) {
  auto o = parseURL(fixture_->url());
  ASSERT_TRUE(o.has_value());
  o->db = 99;
  auto c = Client::create(*o);
  ASSERT_TRUE(c.has_value());
  auto p = (*c)->ping(bg());
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "redis: PING: select: ERR DB index is out of range");
  ASSERT_NE(p.error().as<SetupReplyError>(), nullptr);
  EXPECT_EQ(p.error().as<SetupReplyError>()->step, "select");
}

TEST_F(RedisServer, UnreachableServerFailsOnFirstCommandNotOnOpen) {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), len), 0);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(probe);  // a port that was free a moment ago and has no listener
  int port = ntohs(a.sin_port);

  auto c = Client::open("redis://:hunter2@127.0.0.1:" + std::to_string(port) + "/0");
  ASSERT_TRUE(c.has_value());
  auto p = (*c)->ping(bg());
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(),
            "redis: PING: dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused");

  auto u = Client::open("unix:///nonexistent/redis.sock");
  ASSERT_TRUE(u.has_value());
  auto g = (*u)->get(bg(), "k");
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message(),
            "redis: GET: dial unix /nonexistent/redis.sock: no such file or directory");
}

TEST_F(RedisServer, DeadlineDiscardsTheConnectionAndThePoolGoesOn) {
  auto c = client(1);
  ASSERT_TRUE(c->set(bg(), "k", "v").has_value());
  int64_t before = integer(*c, {"CLIENT", "ID"});

  auto scope = bg().withTimeout(100ms);
  auto r = c->command(scope.ctx(), {"BLPOP", "empty-list", "10"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "redis: BLPOP: context deadline exceeded");
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded));

  // Were the blocked connection reused, this GET would queue behind the BLPOP and then read
  // the BLPOP's late answer.
  auto got = c->get(bg(), "k");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "v");
  EXPECT_NE(integer(*c, {"CLIENT", "ID"}), before);
}

TEST_F(RedisServer, ClientReadLimitAlsoDiscardsTheConnection) {
  // Long enough for the quick commands around the BLPOP on a busy machine.
  auto c = client(1, 1000ms);
  int64_t before = integer(*c, {"CLIENT", "ID"});
  auto r = c->command(bg(), {"BLPOP", "empty-list", "10"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "redis: BLPOP: read: i/o timeout");
  EXPECT_TRUE(r.error().is(ErrTimeout));
  EXPECT_NE(integer(*c, {"CLIENT", "ID"}), before);
}

TEST_F(RedisServer, AServerThatStopsAnsweringIsGivenUpOnThenProbedOneCallAtATime) {
  auto relay = testing::TcpProxy::start("127.0.0.1", parseURL(fixture_->url())->port);
  ASSERT_TRUE(relay.has_value());
  auto o = parseURL(fixture_->url());
  o->port = (*relay)->port();
  o->readTimeout = 60000ms;  // only the call's own bound can end a wait
  o->callTimeout = 200ms;
  o->breakAfterTimeouts = 3;
  o->breakFor = 3000ms;
  auto c = Client::create(*o);
  ASSERT_TRUE(c.has_value());
  Client& client = **c;
  ASSERT_TRUE(client.set(bg(), "k", "v").has_value());

  const auto getInTime = [&] {
    auto call = std::async(std::launch::async, [&] { return client.get(bg(), "k"); });
    EXPECT_EQ(call.wait_for(30s), std::future_status::ready);
    return call.get();
  };
  (*relay)->freeze();
  for (int i = 0; i < 3; ++i) {
    auto r = getInTime();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrTimeout)) << r.error().message();
  }
  // Given up on: refused without a connection being tried.
  const int dialed = (*relay)->accepted();
  auto refused = client.get(bg(), "k");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(ErrBackingOff));
  EXPECT_EQ(refused.error().message(),
            "redis: GET: not tried: the server stopped answering, backing off");
  EXPECT_EQ((*relay)->accepted(), dialed);

  // After the pause one call at a time is let through: of four together, one waits its bound
  // and the others are refused at once.
  std::this_thread::sleep_for(o->breakFor);
  std::vector<std::future<Result<std::string>>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return client.get(bg(), "k"); }));
  int timedOut = 0, backedOff = 0;
  for (auto& f : calls) {
    auto r = f.get();
    ASSERT_FALSE(r.has_value());
    timedOut += r.error().is(ErrTimeout);
    backedOff += r.error().is(ErrBackingOff);
  }
  EXPECT_EQ(timedOut, 1);
  EXPECT_EQ(backedOff, 3);

  // Answering again: the next probe gets through and every call after it.
  (*relay)->restore();
  std::this_thread::sleep_for(o->breakFor);
  auto back = client.get(bg(), "k");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*client.get(bg(), "k"), "v");
}

TEST_F(RedisServer, GetWithTTLReadsBothInOneCall) {
  auto c = client();
  ASSERT_TRUE(c->set(bg(), "lives", "v", Expiry::seconds(100)).has_value());
  ASSERT_TRUE(c->set(bg(), "forever", "w").has_value());
  auto lives = c->getWithTTL(bg(), "lives");
  ASSERT_TRUE(lives.has_value()) << lives.error().message();
  EXPECT_EQ(lives->value, "v");
  ASSERT_TRUE(lives->ttl.has_value());
  EXPECT_GT(*lives->ttl, 90s);
  EXPECT_LE(*lives->ttl, 100s);
  auto forever = c->getWithTTL(bg(), "forever");
  ASSERT_TRUE(forever.has_value());
  EXPECT_EQ(forever->value, "w");
  EXPECT_FALSE(forever->ttl.has_value());
  auto missing = c->getWithTTL(bg(), "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrNil));
  ASSERT_TRUE(c->command(bg(), {"LPUSH", "list", "x"}).has_value());
  auto wrong = c->getWithTTL(bg(), "list");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message().substr(0, 9), "WRONGTYPE");
  // The connection stays in step: the reply of the PTTL after the failed GET was read too.
  EXPECT_EQ(*c->get(bg(), "forever"), "w");
}

TEST_F(RedisServer, CancellationStopsABlockedCallAndAPoolWait) {
  auto c = client(1, 60000ms);
  int64_t id = integer(*c, {"CLIENT", "ID"});  // the one pooled connection the BLPOP will use
  auto scope = bg().withCancel();
  std::thread canceller([&] {
    awaitBlocked(id);
    scope.cancel();
  });
  auto r = c->command(scope.ctx(), {"BLPOP", "empty-list", "30"});
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "redis: BLPOP: context canceled");
  EXPECT_TRUE(r.error().is(ErrCanceled));

  // With the only connection busy, a second call waits for it and ends with its context.
  id = integer(*c, {"CLIENT", "ID"});
  std::thread holder([&] { (void)c->command(bg(), {"BLPOP", "wake-up", "30"}); });
  awaitBlocked(id);
  auto waiter = bg().withTimeout(50ms);
  auto p = c->ping(waiter.ctx());
  (void)fixture_->client().command(bg(), {"RPUSH", "wake-up", "x"});
  holder.join();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "redis: PING: context deadline exceeded");
  EXPECT_TRUE(c->ping(bg()).has_value());

  // A context that has already ended sends nothing.
  auto ended = bg().withCancel();
  ended.cancel();
  EXPECT_TRUE(c->get(ended.ctx(), "k").error().is(ErrCanceled));
}

TEST_F(RedisServer, ManyThreadsShareASmallPool) {
  auto c = client(4);
  constexpr int kThreads = 16;
  constexpr int kRounds = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string key = "t" + std::to_string(t) + ":" + std::to_string(i % 10);
        std::string value = std::to_string(t * 100000 + i);
        if (!c->set(bg(), key, value, Expiry::seconds(60))) ++failures;
        auto got = c->get(bg(), key);
        if (!got || *got != value) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto clients = c->command(bg(), {"CLIENT", "LIST"});
  ASSERT_TRUE(clients.has_value());
}

TEST_F(RedisServer, AnIdleConnectionTheServerDroppedIsReplacedOnce) {
  auto c = client(1);  // one connection, so the next command reuses it
  ASSERT_TRUE(c->set(bg(), "k", "v").has_value());
  auto kill = [&]() -> int64_t {
    const int64_t id = integer(*c, {"CLIENT", "ID"});
    auto r = fixture_->client().command(bg(), {"CLIENT", "KILL", "ID", std::to_string(id)});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return id;
  };
  // The server drops the idle connection (as a restart or its idle time-out would): nothing
  // probes it before use, and a command safe to repeat goes out again on a new one.
  const int64_t first = kill();
  auto got = c->get(bg(), "k");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "v");
  EXPECT_NE(integer(*c, {"CLIENT", "ID"}), first);

  // A command that is not safe to repeat is never sent twice: it fails (it reached no server)
  // or, if it got out before the connection was found dead, ran once.
  kill();
  auto incr = c->command(bg(), {"INCR", "n"});
  auto n = fixture_->client().get(bg(), "n");
  if (incr) {
    EXPECT_EQ(incr->integer, 1);
    EXPECT_EQ(n.value_or(""), "1");
  } else {
    EXPECT_FALSE(n.has_value());
  }
  EXPECT_TRUE(c->ping(bg()).has_value());
}

TEST_F(RedisServer, ClosedClientRefusesCalls) {
  auto c = client();
  ASSERT_TRUE(c->ping(bg()).has_value());
  ASSERT_TRUE(c->close().has_value());
  auto p = c->ping(bg());
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().is(ErrClosed));
  EXPECT_TRUE(c->close().has_value());
}

// ---- a scripted stand-in server ----------------------------------------------------------

// Answers each command with whatever the script returns for it (raw RESP bytes), over plain
// TCP or TLS, and records the commands it received.
class StandInRedis {
 public:
  using Script = std::function<std::string(int conn, const std::vector<std::string>& cmd)>;

  explicit StandInRedis(Script script, SSL_CTX* tls = nullptr)
      : script_(std::move(script)), tls_(tls) {
    std::signal(SIGPIPE, SIG_IGN);
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(listen_, 16);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~StandInRedis() {
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
    ::close(listen_);
  }

  uint16_t port() const { return port_; }
  std::vector<std::vector<std::string>> commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }
  int connections() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(fds_.size());
  }

 private:
  void acceptLoop() {
    for (int n = 0;; ++n) {
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      conns_.emplace_back([this, fd, n] { serve(fd, n); });
    }
  }

  void serve(int fd, int n) {
    SSL* ssl = nullptr;
    if (tls_ != nullptr) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ::close(fd);
        return;
      }
    }
    RespReader reader;
    char buf[4096];
    for (bool open = true; open;) {
      int got =
          ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
      if (got <= 0) break;
      reader.feed(std::string_view(buf, static_cast<size_t>(got)));
      for (;;) {
        auto next = reader.next();
        if (!next || !*next) break;
        std::vector<std::string> cmd;
        for (auto& e : (*next)->elements) cmd.push_back(e.str);
        {
          std::lock_guard lock(mu_);
          commands_.push_back(cmd);
        }
        std::string out = script_(n, cmd);
        if (out.empty()) {
          open = false;
          break;
        }
        if (ssl) {
          SSL_write(ssl, out.data(), static_cast<int>(out.size()));
        } else {
          (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        }
      }
    }
    if (ssl) SSL_free(ssl);
    ::shutdown(fd, SHUT_RDWR);
  }

  Script script_;
  SSL_CTX* tls_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
  std::vector<std::vector<std::string>> commands_;
};

TEST(RedisStandIn, ProtocolErrorClosesTheConnection) {
  StandInRedis server([](int conn, const std::vector<std::string>&) {
    return conn == 0 ? std::string("?garbage\r\n") : std::string("+PONG\r\n");
  });
  auto c = Client::open("redis://127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(c.has_value());
  auto first = (*c)->ping(bg());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(),
            "redis: PING: protocol error: unexpected reply type byte 0x3f");
  EXPECT_TRUE((*c)->ping(bg()).has_value());
  EXPECT_EQ(server.connections(), 2);
}

TEST(RedisStandIn, ServerClosingMidReplyIsATransportError) {
  StandInRedis server([](int, const std::vector<std::string>&) { return std::string(); });
  auto c = Client::open("redis://127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(c.has_value());
  auto r = (*c)->get(bg(), "k");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "redis: GET: read: connection closed");
}

TEST(RedisStandIn, TlsVerifiesTheServerAndSendsAuthAndSelect) {
  testing::TestPKI pki;
  auto server = pki.serverContext();
  StandInRedis redis(
      [](int, const std::vector<std::string>& cmd) {
        return cmd[0] == "PING" ? std::string("+PONG\r\n") : std::string("+OK\r\n");
      },
      server.get());
  std::string port = std::to_string(redis.port());

  const char* saved = std::getenv("SSL_CERT_FILE");
  std::string savedValue = saved ? saved : "";
  ::setenv("SSL_CERT_FILE", pki.caFile.c_str(), 1);
  auto trusted = Client::open("rediss://app:hunter2@localhost:" + port + "/3");
  auto wrongName = Client::open("rediss://127.0.0.1:" + port);
  ::setenv("SSL_CERT_FILE", "/nonexistent", 1);
  auto untrusted = Client::open("rediss://localhost:" + port);
  if (saved) {
    ::setenv("SSL_CERT_FILE", savedValue.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  ASSERT_TRUE(trusted.has_value() && wrongName.has_value() && untrusted.has_value());

  auto ok = (*trusted)->ping(bg());
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  auto cmds = redis.commands();
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0], (std::vector<std::string>{"AUTH", "app", "hunter2"}));
  EXPECT_EQ(cmds[1], (std::vector<std::string>{"SELECT", "3"}));
  EXPECT_EQ(cmds[2], (std::vector<std::string>{"PING"}));
  ASSERT_TRUE((*trusted)->ping(bg()).has_value());
  EXPECT_EQ(redis.commands().size(), 4u);  // the pooled TLS connection was reused

  auto mismatch = (*wrongName)->ping(bg());
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_TRUE(mismatch.error().message().starts_with(
      "redis: PING: tls handshake with 127.0.0.1: certificate verify failed"))
      << mismatch.error().message();

  auto stranger = (*untrusted)->ping(bg());
  ASSERT_FALSE(stranger.has_value());
  EXPECT_TRUE(stranger.error().message().starts_with(
      "redis: PING: tls handshake with localhost: certificate verify failed"))
      << stranger.error().message();
}

}  // namespace
}  // namespace halvo::platform::redis
