#include "cache/cache.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "testing/eventually.h"
#include "testing/redis_fixture.h"
#include "testing/tcp_proxy.h"

namespace halvo::cache {
namespace {

using namespace std::chrono_literals;
using platform::redis::Expiry;
using ::testing::StartsWith;

const Context kBg = Context::background();

TEST(CacheKeys, AreJoinedExactly) {
  EXPECT_EQ(SessionKey("ab12"), "sess:ab12");
  EXPECT_EQ(UserKey("u1", "home"), "u:u1:home");
  EXPECT_EQ(UserKey("u1", "item:v5:1"), "u:u1:item:v5:1");
  EXPECT_EQ(RecommendationsKey("u1"), "r:u1:rows:v3");
  EXPECT_EQ(InstallerSignOutKey("0a1b"), "installer:signout:0a1b:v1");
}

TEST(CacheExpiry, WholeSecondsAsExOtherwiseMillisecondsAndNoneWhenNotPositive) {
  struct Case {
    platform::Duration lifetime;
    Expiry::Unit unit;
    int64_t amount;
  };
  const Case cases[] = {
      {5min, Expiry::Unit::kSeconds, 300},
      {1s, Expiry::Unit::kSeconds, 1},
      {1500ms, Expiry::Unit::kMilliseconds, 1500},
      {999ms, Expiry::Unit::kMilliseconds, 999},
      {1000500us, Expiry::Unit::kMilliseconds, 1000},
      {300us, Expiry::Unit::kMilliseconds, 1},
      {0s, Expiry::Unit::kNone, 0},
      {-5s, Expiry::Unit::kNone, 0},
  };
  for (const Case& c : cases) {
    Expiry e = expiryFor(c.lifetime);
    EXPECT_EQ(e.unit, c.unit) << c.lifetime.count();
    EXPECT_EQ(e.amount, c.amount) << c.lifetime.count();
  }
}

TEST(CacheOpen, UrlsParseWithoutConnecting) {
  for (const char* url : {"redis://127.0.0.1:1/0", "rediss://user:pw@cache.example:6380/2",
                          "unix:///run/redis/redis.sock?db=3", "redis://localhost"}) {
    auto c = Cache::Open(url);
    EXPECT_TRUE(c.has_value()) << url << ": " << c.error().message();
  }
  for (const char* url :
       {"http://localhost:6379", "redis://host:99999", "redis://h/x/y", "unix://", "::not a url"}) {
    auto c = Cache::Open(url);
    ASSERT_FALSE(c.has_value()) << url;
    EXPECT_THAT(c.error().message(), StartsWith("cache: parse url: ")) << url;
  }
  // Nothing listens there: opening succeeds and the first command fails.
  auto c = Cache::Open("redis://:Sekr3t@127.0.0.1:1/0");
  ASSERT_TRUE(c.has_value());
  auto st = c->Ping(kBg);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), ::testing::Not(::testing::HasSubstr("Sekr3t")));
}

// A Redis database of the test's own.
class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::RedisFixture::available()) GTEST_SKIP() << "HALVO_TEST_REDIS_URL is not set";
    auto fx = testing::RedisFixture::claim();
    ASSERT_TRUE(fx.has_value()) << fx.error().message();
    fixture = std::move(*fx);
  }
  std::unique_ptr<testing::RedisFixture> fixture;
};

// Every test of the wrapper runs twice: reading Redis each time, and with copies kept in
// memory, which must not change what any call gives.
class CacheTest : public RedisTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto c = Cache::Open(fixture->url(), options());
    ASSERT_TRUE(c.has_value()) << c.error().message();
    cache.emplace(std::move(*c));
  }
  // Generous time limits: a busy machine must not turn a slow answer into a failed test.
  Options options() const {
    return {.localBytes = GetParam() ? kDefaultLocalBytes : 0, .callTimeout = 5s};
  }
  void TearDown() override {
    if (cache) (void)cache->Close();
  }
  platform::redis::Client& redis() { return fixture->client(); }
  void put(const std::string& key) { ASSERT_TRUE(redis().set(kBg, key, "x").has_value()); }
  std::set<std::string> keys() {
    std::set<std::string> out;
    uint64_t cursor = 0;
    do {
      auto page = redis().scan(kBg, cursor, "", 1000);
      EXPECT_TRUE(page.has_value());
      if (!page) break;
      out.insert(page->keys.begin(), page->keys.end());
      cursor = page->cursor;
    } while (cursor != 0);
    return out;
  }
  int64_t ttlMs(std::string_view key) {
    auto r = redis().command(kBg, {"PTTL", key});
    EXPECT_TRUE(r.has_value());
    return r ? r->integer : 0;
  }

  std::optional<Cache> cache;
};

TEST_P(CacheTest, GetSetAndMiss) {
  auto miss = cache->Get(kBg, "sess:none");
  ASSERT_FALSE(miss.has_value());
  EXPECT_TRUE(miss.error().is(ErrMiss));
  EXPECT_EQ(miss.error().message(), "cache: miss");

  const std::string value("{\"a\":1}\0\xff", 9);
  ASSERT_TRUE(cache->Set(kBg, "k", value, 5min).has_value());
  EXPECT_EQ(*cache->Get(kBg, "k"), value);
  ASSERT_TRUE(redis().set(kBg, "l", "x").has_value());
  ASSERT_TRUE(redis().command(kBg, {"LPUSH", "list", "x"}).has_value());
  auto wrong = cache->Get(kBg, "list");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_FALSE(wrong.error().is(ErrMiss));
  EXPECT_THAT(wrong.error().message(), StartsWith("WRONGTYPE"));
}

TEST_P(CacheTest, LifetimesReachRedis) {
  ASSERT_TRUE(cache->Set(kBg, "five-minutes", "v", 5min).has_value());
  ASSERT_TRUE(cache->Set(kBg, "short", "v", 1500ms).has_value());
  ASSERT_TRUE(cache->Set(kBg, "forever", "v", 0s).has_value());
  ASSERT_TRUE(cache->Set(kBg, "also-forever", "v", -1s).has_value());
  EXPECT_GT(ttlMs("five-minutes"), 299'000);
  EXPECT_LE(ttlMs("five-minutes"), 300'000);
  EXPECT_GT(ttlMs("short"), 0);
  EXPECT_LE(ttlMs("short"), 1500);
  EXPECT_EQ(ttlMs("forever"), -1);
  EXPECT_EQ(ttlMs("also-forever"), -1);
}

TEST_P(CacheTest, DeleteTakesAnyNumberOfKeys) {
  put("a");
  put("b");
  put("c");
  ASSERT_TRUE(cache->Delete(kBg, {"a", "b", "missing"}).has_value());
  EXPECT_EQ(keys(), std::set<std::string>{"c"});
  EXPECT_TRUE(cache->Delete(kBg, {}).has_value());
  // With no keys nothing is sent, so even a closed client answers.
  ASSERT_TRUE(cache->Close().has_value());
  EXPECT_TRUE(cache->Delete(kBg, {}).has_value());
  EXPECT_FALSE(cache->Delete(kBg, {"c"}).has_value());
}

TEST_P(CacheTest, InvalidateUserClearsOnlyThatUsersPages) {
  for (const char* k : {"u:abc:home", "u:abc:item:v5:1", "u:abcd:home", "r:abc:rows:v3", "sess:abc",
                        "u:ab:home", "xu:abc:home"}) {
    put(k);
  }
  ASSERT_TRUE(cache->InvalidateUser(kBg, "abc").has_value());
  EXPECT_EQ(keys(), (std::set<std::string>{"u:abcd:home", "r:abc:rows:v3", "sess:abc", "u:ab:home",
                                           "xu:abc:home"}));
}

TEST_P(CacheTest, InvalidateUserWalksEveryPageAndTreatsGlobCharactersLiterally) {
  // 500 pages of one user (several SCAN rounds of 200) beside pages of users whose ids a
  // glob would confuse with it.
  const std::string user = "a*";
  for (int i = 0; i < 500; ++i) put(UserKey(user, fmt::format("item:v5:{}", i)));
  const std::set<std::string> others = {UserKey("ab", "home"),
                                        UserKey("a", "home"),
                                        UserKey("a?", "home"),
                                        UserKey("[a]", "home"),
                                        UserKey("a\\*", "home"),
                                        UserKey("abc*", "home"),
                                        "u:a*home"};
  for (const auto& k : others) put(k);

  ASSERT_TRUE(cache->InvalidateUser(kBg, user).has_value());
  EXPECT_EQ(keys(), others);

  for (const char* id : {"*", "?", "[a]", "a\\*"}) {
    ASSERT_TRUE(cache->InvalidateUser(kBg, id).has_value()) << id;
  }
  EXPECT_EQ(keys(),
            (std::set<std::string>{UserKey("ab", "home"), UserKey("a", "home"),
                                   UserKey("a?", "home"), UserKey("abc*", "home"), "u:a*home"}));
}

TEST_P(CacheTest, ScanFindsOneFamilyOfKeysWithTheTimeEachHasLeft) {
  ASSERT_TRUE(cache->Set(kBg, "fam:a:v1", "x", 5min).has_value());
  ASSERT_TRUE(cache->Set(kBg, "fam:b:v1", "x", 0s).has_value());
  // Beside it: another version, another family, and names a glob would take for the family.
  for (const char* k : {"fam:c:v2", "family:d:v1", "fam*:e:v1", "fam:f:v1x"}) put(k);
  for (int i = 0; i < 450; ++i) put(fmt::format("u:{}:home", i));  // several SCAN rounds

  auto found = cache->Scan(kBg, "fam:", ":v1");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].key, "fam:a:v1");
  ASSERT_TRUE((*found)[0].left.has_value());
  EXPECT_GT(*(*found)[0].left, 299s);
  EXPECT_LE(*(*found)[0].left, 300s);
  EXPECT_EQ((*found)[1].key, "fam:b:v1");
  EXPECT_FALSE((*found)[1].left.has_value());

  auto literal = cache->Scan(kBg, "fam*:", ":v1");
  ASSERT_TRUE(literal.has_value());
  ASSERT_EQ(literal->size(), 1u);
  EXPECT_EQ((*literal)[0].key, "fam*:e:v1");
  ASSERT_TRUE(cache->Close().has_value());
  EXPECT_FALSE(cache->Scan(kBg, "fam:", ":v1").has_value());
}

TEST_P(CacheTest, UnixSocketUrlsWork) {
  if (fixture->socketURL().empty()) GTEST_SKIP() << "HALVO_TEST_REDIS_SOCKET is not set";
  auto c = Cache::Open(fixture->socketURL(), options());
  ASSERT_TRUE(c.has_value()) << c.error().message();
  ASSERT_TRUE(c->Ping(kBg).has_value());
  ASSERT_TRUE(c->Set(kBg, "via-socket", "v", 0s).has_value());
  EXPECT_EQ(*cache->Get(kBg, "via-socket"), "v");
  (void)c->Close();
}

INSTANTIATE_TEST_SUITE_P(Copies, CacheTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InMemory" : "RedisOnly"; });

using testing::eventually;

uint16_t portOf(const std::string& url) {
  auto o = platform::redis::parseURL(url);
  EXPECT_TRUE(o.has_value()) << url;
  return o ? o->port : 0;
}

// Two gateway processes' caches on one Redis database.
class LocalCopies : public RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    a = open(fixture->url());
    b = open(fixture->url());
  }
  void TearDown() override {
    for (auto* c : {&a, &b})
      if (*c) (void)(*c)->Close();
  }
  static std::optional<Cache> open(const std::string& url) {
    auto c = Cache::Open(url, {.localBytes = kDefaultLocalBytes, .callTimeout = 5s});
    EXPECT_TRUE(c.has_value());
    if (!c) return std::nullopt;
    EXPECT_TRUE(eventually([&] { return c->localCurrent(); }));
    return std::move(*c);
  }
  static std::string get(Cache& c, std::string_view key) {
    auto v = c.Get(kBg, key);
    if (!v) return v.error().is(ErrMiss) ? "(miss)" : v.error().message();
    return *v;
  }
  // Reads `key` through `c` until one read is answered from memory (another test program
  // flushing its own database makes every process drop its copies now and then).
  static void warm(Cache& c, std::string_view key) {
    ASSERT_TRUE(eventually([&] {
      const uint64_t hits = c.localStats().hits;
      (void)c.Get(kBg, key);
      return c.localStats().hits > hits;
    }));
  }

  std::optional<Cache> a, b;
};

TEST_F(LocalCopies, AChangeByAnotherProcessReplacesTheCopyAndOwnWritesAreReadAtOnce) {
  ASSERT_TRUE(a->Set(kBg, "sess:x", "one", 5min).has_value());
  warm(*b, "sess:x");
  EXPECT_EQ(get(*b, "sess:x"), "one");

  // A changes the key: B drops its copy when Redis says so, and reads the new value after.
  const uint64_t dropped = b->localStats().invalidations;
  ASSERT_TRUE(a->Set(kBg, "sess:x", "two", 5min).has_value());
  ASSERT_TRUE(eventually([&] { return b->localStats().invalidations > dropped; }));
  EXPECT_EQ(get(*b, "sess:x"), "two");

  // Deleted, expired, and a user's pages cleared: the same.
  warm(*b, "sess:x");
  ASSERT_TRUE(a->Delete(kBg, {"sess:x"}).has_value());
  EXPECT_TRUE(eventually([&] { return get(*b, "sess:x") == "(miss)"; }));
  ASSERT_TRUE(a->Set(kBg, "u:7:home", "page", 300ms).has_value());
  warm(*b, "u:7:home");
  EXPECT_TRUE(eventually([&] { return get(*b, "u:7:home") == "(miss)"; }));
  ASSERT_TRUE(a->Set(kBg, "u:7:home", "page", 5min).has_value());
  warm(*b, "u:7:home");
  ASSERT_TRUE(a->InvalidateUser(kBg, "7").has_value());
  EXPECT_TRUE(eventually([&] { return get(*b, "u:7:home") == "(miss)"; }));

  // A process reads its own writes whether or not the announcement has arrived yet.
  for (int i = 0; i < 200; ++i) {
    const std::string v = std::to_string(i);
    ASSERT_TRUE(b->Set(kBg, "sess:x", v, 5min).has_value());
    ASSERT_EQ(get(*b, "sess:x"), v);
    ASSERT_EQ(get(*b, "sess:x"), v);
  }
  ASSERT_TRUE(b->Delete(kBg, {"sess:x"}).has_value());
  EXPECT_EQ(get(*b, "sess:x"), "(miss)");

  // Other keys are never kept.
  ASSERT_TRUE(a->Set(kBg, "r:7:rows:v3", "rows", 5min).has_value());
  const uint64_t misses = b->localStats().misses, hits = b->localStats().hits;
  EXPECT_EQ(get(*b, "r:7:rows:v3"), "rows");
  EXPECT_EQ(get(*b, "r:7:rows:v3"), "rows");
  EXPECT_EQ(b->localStats().hits, hits);
  EXPECT_EQ(b->localStats().misses, misses);
}

TEST_F(LocalCopies, CopiesAreDroppedAndUnusedWhileTheInvalidationConnectionIsDown) {
  // B reaches Redis through a relay the test can cut: its commands and its invalidation
  // connection alike.
  auto relay = testing::TcpProxy::start("127.0.0.1", portOf(fixture->url()));
  ASSERT_TRUE(relay.has_value());
  (void)b->Close();
  b = open(fmt::format("redis://127.0.0.1:{}/{}", (*relay)->port(), fixture->db()));
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(a->Set(kBg, "sess:y", "one", 5min).has_value());
  warm(*b, "sess:y");

  (*relay)->cut();
  ASSERT_TRUE(eventually([&] { return !b->localCurrent(); }));
  // The copies go on the listener's thread just after it stops vouching for them.
  EXPECT_TRUE(eventually([&] { return b->localStats().flushes >= 1u; }));
  // The change B cannot hear of; its copy must not answer for it, now or once back.
  ASSERT_TRUE(a->Set(kBg, "sess:y", "two", 5min).has_value());
  EXPECT_NE(get(*b, "sess:y"), "one");
  (*relay)->restore();
  ASSERT_TRUE(eventually([&] { return b->localCurrent(); }));
  EXPECT_EQ(get(*b, "sess:y"), "two");
  EXPECT_GE(b->invalidationConnections(), 2u);

  // Frozen rather than cut: the copies stop being served once the heartbeat is late, and are
  // dropped when the connection is given up on.
  warm(*b, "sess:y");
  (*relay)->freeze();
  ASSERT_TRUE(eventually([&] { return !b->localCurrent(); }));
  ASSERT_TRUE(a->Set(kBg, "sess:y", "three", 5min).has_value());
  EXPECT_NE(get(*b, "sess:y"), "two");  // Redis, frozen: an error, never the copy
  (*relay)->restore();
  ASSERT_TRUE(eventually([&] { return b->localCurrent(); }));
  EXPECT_EQ(get(*b, "sess:y"), "three");
}

}  // namespace
}  // namespace halvo::cache
