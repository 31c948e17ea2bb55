#include "cache/cache.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "testing/redis_fixture.h"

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

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::RedisFixture::available()) GTEST_SKIP() << "HALVO_TEST_REDIS_URL is not set";
    auto fx = testing::RedisFixture::claim();
    ASSERT_TRUE(fx.has_value()) << fx.error().message();
    fixture = std::move(*fx);
    auto c = Cache::Open(fixture->url());
    ASSERT_TRUE(c.has_value()) << c.error().message();
    cache.emplace(std::move(*c));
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

  std::unique_ptr<testing::RedisFixture> fixture;
  std::optional<Cache> cache;
};

TEST_F(CacheTest, GetSetAndMiss) {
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

TEST_F(CacheTest, LifetimesReachRedis) {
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

TEST_F(CacheTest, DeleteTakesAnyNumberOfKeys) {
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

TEST_F(CacheTest, InvalidateUserClearsOnlyThatUsersPages) {
  for (const char* k : {"u:abc:home", "u:abc:item:v5:1", "u:abcd:home", "r:abc:rows:v3", "sess:abc",
                        "u:ab:home", "xu:abc:home"}) {
    put(k);
  }
  ASSERT_TRUE(cache->InvalidateUser(kBg, "abc").has_value());
  EXPECT_EQ(keys(), (std::set<std::string>{"u:abcd:home", "r:abc:rows:v3", "sess:abc", "u:ab:home",
                                           "xu:abc:home"}));
}

TEST_F(CacheTest, InvalidateUserWalksEveryPageAndTreatsGlobCharactersLiterally) {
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

TEST_F(CacheTest, UnixSocketUrlsWork) {
  if (fixture->socketURL().empty()) GTEST_SKIP() << "HALVO_TEST_REDIS_SOCKET is not set";
  auto c = Cache::Open(fixture->socketURL());
  ASSERT_TRUE(c.has_value()) << c.error().message();
  ASSERT_TRUE(c->Ping(kBg).has_value());
  ASSERT_TRUE(c->Set(kBg, "via-socket", "v", 0s).has_value());
  EXPECT_EQ(*cache->Get(kBg, "via-socket"), "v");
  (void)c->Close();
}

}  // namespace
}  // namespace halvo::cache
