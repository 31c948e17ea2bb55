// Gateway sessions: the bearer token, the lookup through Redis and PostgreSQL, the session
// layer's answers, the client identity it records and the required-update sign-out.
#include "api/sessions.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <vector>

#include "api/logcontext.h"
#include "api/test_support.h"
#include "api/update.h"
#include "platform/json/json.h"
#include "testing/eventually.h"
#include "testing/tcp_proxy.h"

namespace halvo::api {
namespace {

using halvo::testing::eventually;
using platform::http::Request;
using platform::http::ResponseWriter;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::makeRequest;
using ::testing::Not;
using testing::serve;
using ::testing::StartsWith;

TEST(BearerToken, FirstSourceThatApplies) {
  struct Case {
    const char* name;
    testing::Headers headers;
    const char* query;
    const char* want;
  };
  const Case cases[] = {
      {"authorization", {{"Authorization", "Bearer  abc "}}, "", "abc"},
      {"authorization wins", {{"Authorization", "Bearer a"}, {"X-Halvo-Token", "b"}}, "t=c", "a"},
      {"blank bearer hides the rest",
       {{"Authorization", "Bearer    "}, {"X-Halvo-Token", "b"}},
       "t=c",
       ""},
      {"lower-case scheme passed over",
       {{"Authorization", "bearer a"}, {"X-Halvo-Token", "b"}},
       "",
       "b"},
      {"other scheme passed over", {{"Authorization", "Basic eA=="}}, "t=c", "c"},
      {"header", {{"X-Halvo-Token", " b "}}, "t=c", "b"},
      {"blank header hides the query", {{"X-Halvo-Token", "   "}}, "t=c", ""},
      {"query", {}, "t=+c+&t=d", "c"},
      {"none", {}, "x=1", ""},
  };
  for (const auto& c : cases) {
    Request r = makeRequest("GET", std::string("/v1/home?") + c.query, c.headers);
    EXPECT_EQ(bearerToken(r), c.want) << c.name;
  }
}

TEST(Tokens, NewTokensAre43URLSafeCharacters) {
  const std::string a = newToken();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(a, newToken());
  EXPECT_EQ(hashToken("abc").size(), 32u);
}

TEST(Capabilities, TrimmedLowerCasedUniqueSorted) {
  EXPECT_THAT(parseCapabilities("Foo, foo ,BAR,,"), ElementsAre("bar", "foo"));
  EXPECT_THAT(parseCapabilities(""), IsEmpty());
  EXPECT_THAT(parseCapabilities(std::string(65, 'a') + "," + std::string(64, 'b')),
              ElementsAre(std::string(64, 'b')));
}

TEST(Capabilities, HostileHeadersAreBounded) {
  // 110,000 distinct items: the first kMaxCapabilities distinct ones are kept, sorted; reading
  // stops there (this took seconds of CPU when every item was compared with every kept one).
  std::string many;
  for (int i = 0; i < 110'000; ++i) many += fmt::format("cap{},", i);
  std::vector<std::string> firstOnes;
  for (std::size_t i = 0; i < kMaxCapabilities; ++i) firstOnes.push_back(fmt::format("cap{}", i));
  std::sort(firstOnes.begin(), firstOnes.end());
  EXPECT_EQ(parseCapabilities(many), firstOnes);

  struct Case {
    std::string header;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"hevc,hevc,HEVC, hevc ", {"hevc"}},  // duplicates do not count towards the cap
      {std::string("hevc,\xff\xfe,av1"), {"av1", "hevc"}},  // invalid UTF-8
      {std::string("hevc,a\0b,av1", 12), {"av1", "hevc"}},  // a NUL
      {"hevc,a\x01b,av1", {"av1", "hevc"}},                 // a control character
      {"h\u00e9vc", {"h\u00e9vc"}},                         // text that is fine stays
  };
  for (const Case& c : cases) EXPECT_EQ(parseCapabilities(c.header), c.kept) << c.header;
}

TEST(RecentTouches, OncePerLifetimeForEachSession) {
  RecentTouches t;
  const auto now = platform::Clock::now();
  const auto life = std::chrono::minutes(5);
  EXPECT_TRUE(t.due("a", now, life));
  EXPECT_FALSE(t.due("a", now + std::chrono::minutes(4), life));
  EXPECT_TRUE(t.due("b", now + std::chrono::minutes(4), life));
  EXPECT_TRUE(t.due("a", now + life, life));
  EXPECT_FALSE(t.due("a", now + life + std::chrono::seconds(1), life));
  // Full: the marks past their lifetime go first, and a session forgotten is only touched again.
  for (std::size_t i = 0; i < RecentTouches::kMaxRemembered; ++i)
    EXPECT_TRUE(t.due(fmt::format("s{}", i), now + std::chrono::minutes(20), life));
  EXPECT_FALSE(t.due("s1", now + std::chrono::minutes(21), life));
}

class Sessions : public testing::ApiTest {
 protected:
  // An authenticated handler that keeps what it was given.
  platform::http::Handler capturing() {
    return gateway->authed([this](ResponseWriter& w, Request& r, store::Session s) {
      got = s;
      gotVersionHeader = std::string(r.header().get("X-Halvo-Version"));
      w.WriteHeader(204);
    });
  }
  std::optional<std::string> copyOf(std::string_view token) {
    auto v = redisClient().get(ctx, sessionKey(token));
    if (!v) return std::nullopt;
    return *v;
  }
  void setPolicy(std::string_view retireBelow) {
    appupdate::Policy p;
    p.Enabled = true;
    p.LatestVersion = "2.0";
    p.MinimumVersion = "1.0";
    p.RetireBelowVersion = std::string(retireBelow);
    p.DownloadURL = "https://example.test/halvo.apk";
    gateway->updatePolicy().set(p);
  }

  // `h` behind the request-logging layer, as routes are served.
  platform::http::Handler withLoggingOf(platform::http::Handler h) {
    return gateway->withLogging(std::move(h));
  }

  std::optional<store::Session> got;
  std::string gotVersionHeader;
};

TEST_F(Sessions, FirstLookupLoadsFromTheStoreAndTheSecondFromRedis) {
  signIn("tok-1");
  exec("UPDATE sessions SET last_seen_at = now() - interval '1 hour'");
  const auto before = scalar<platform::Time>("SELECT last_seen_at FROM sessions");
  const auto h = capturing();

  auto rec = serve(h, "GET", "/v1/home", {{"Authorization", "Bearer tok-1"}});
  EXPECT_EQ(rec.code(), 204);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->EmbyToken, "emby-token-1");
  EXPECT_THAT(got->ClientCapabilities, ElementsAre("hevc", "trickplay"));
  EXPECT_EQ(got->LastSeenAt, before);  // as loaded, before the touch
  EXPECT_GT(scalar<platform::Time>("SELECT last_seen_at FROM sessions"), before);

  // The copy: the Emby token sealed, written for the default lifetime since the configured one
  // is not positive.
  auto copy = copyOf("tok-1");
  ASSERT_TRUE(copy.has_value());
  auto doc = platform::json::parse(*copy);
  ASSERT_TRUE(doc.has_value());
  std::vector<std::string> members;
  for (const auto& m : doc->root().members()) members.emplace_back(m.key);
  EXPECT_THAT(members, ElementsAre("u", "t", "n", "s", "d", "dn", "v", "p", "c"));
  EXPECT_THAT(*copy, HasSubstr(R"("c":["hevc","trickplay"])"));
  EXPECT_THAT(std::string(*doc->root().find("t")->asString()), StartsWith("enc:v1:"));
  EXPECT_THAT(*copy, Not(HasSubstr("emby-token-1")));
  auto ttl = redisClient().command(ctx, {"TTL", sessionKey("tok-1")});
  ASSERT_TRUE(ttl.has_value());
  EXPECT_GT(ttl->integer, 0);
  EXPECT_LE(ttl->integer, 300);

  // The row is gone, but the copy still serves, with the capabilities but no last-seen time.
  exec("DELETE FROM sessions");
  got.reset();
  rec = serve(h, "GET", "/v1/home", {{"X-Halvo-Token", "tok-1"}});
  EXPECT_EQ(rec.code(), 204);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->EmbyToken, "emby-token-1");
  EXPECT_EQ(got->Username, "alice");
  EXPECT_EQ(got->DeviceName, "Lounge");
  EXPECT_EQ(got->TokenHash, platform::sha256("tok-1"));
  EXPECT_THAT(got->ClientCapabilities, ElementsAre("hevc", "trickplay"));
  EXPECT_EQ(got->LastSeenAt, platform::Time());
}

TEST_F(Sessions, ATelevisionRepeatingItsIdentityWritesNothing) {
  signIn("tok-1");
  exec("CREATE TABLE session_updates (n int)");
  exec(
      "CREATE FUNCTION count_session_update() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN INSERT INTO session_updates VALUES (1); RETURN NEW; END $$");
  exec(
      "CREATE TRIGGER count_session_updates AFTER UPDATE ON sessions "
      "FOR EACH ROW EXECUTE FUNCTION count_session_update()");
  const auto updates = [&] { return scalar<std::int64_t>("SELECT count(*) FROM session_updates"); };
  const auto h = capturing();
  const auto asTelevision = [&](std::string_view capabilities) {
    return serve(h, "GET", "/v1/home",
                 {{"Authorization", "Bearer tok-1"},
                  {"X-Halvo-Version", "1.3.0"},
                  {"X-Halvo-Protocol", "1"},
                  {"X-Halvo-Capabilities", capabilities}})
        .code();
  };
  ASSERT_EQ(asTelevision("trickplay,HEVC,av1"), 204);
  const std::int64_t first = updates();  // the touch and the new identity
  EXPECT_GE(first, 1);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(asTelevision("trickplay,HEVC,av1"), 204);
  EXPECT_EQ(updates(), first);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(got->ClientCapabilities, ElementsAre("av1", "hevc", "trickplay"));

  // A change is still written, once.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(asTelevision("trickplay,hevc"), 204);
  EXPECT_EQ(updates(), first + 1);
  EXPECT_EQ(scalar<std::string>("SELECT array_to_string(client_capabilities, ',') FROM sessions"),
            "hevc,trickplay");
}

TEST_F(Sessions, ConfiguredLifetimeIsUsedWhenPositive) {
  cfg.SessionTTL = std::chrono::seconds(42);
  rebuild();
  signIn("tok-1");
  serve(capturing(), "GET", "/v1/home", {{"Authorization", "Bearer tok-1"}});
  auto ttl = redisClient().command(ctx, {"TTL", sessionKey("tok-1")});
  ASSERT_TRUE(ttl.has_value());
  EXPECT_GT(ttl->integer, 30);
  EXPECT_LE(ttl->integer, 42);
}

TEST_F(Sessions, MissingUnknownAndFailedLookups) {
  signIn("tok-1");
  const auto h = capturing();
  auto rec = serve(h, "GET", "/v1/home");
  EXPECT_EQ(rec.code(), 401);
  EXPECT_EQ(rec.body(), "{\"error\":\"missing token\"}\n");
  rec = serve(h, "GET", "/v1/home", {{"Authorization", "Bearer    "}, {"X-Halvo-Token", "tok-1"}});
  EXPECT_EQ(rec.body(), "{\"error\":\"missing token\"}\n");
  rec = serve(h, "GET", "/v1/home", {{"Authorization", "Bearer nope"}});
  EXPECT_EQ(rec.code(), 401);
  EXPECT_EQ(rec.body(), "{\"error\":\"invalid token\"}\n");
  EXPECT_FALSE(got.has_value());

  // A client that has gone is no failure of the gateway's: 499 and no ERROR line.
  Request req = makeRequest("GET", "/v1/home", {{"Authorization", "Bearer tok-1"}});
  auto cancelled = ctx.withCancel();
  cancelled.cancel();
  req.setContext(cancelled);
  platform::http::ResponseRecorder gone;
  h(gone, req);
  EXPECT_EQ(gone.code(), 499);
  EXPECT_EQ(gone.body(), "{\"error\":\"the request was abandoned\"}\n");
  EXPECT_THAT(log.lines(), Not(Contains(StartsWith("ERROR"))));

  // A store that cannot answer in time is the gateway's own failure.
  auto expired = ctx.withTimeout(std::chrono::seconds(0));
  req.setContext(expired);
  platform::http::ResponseRecorder failed;
  h(failed, req);
  EXPECT_EQ(failed.code(), 500);
  EXPECT_EQ(failed.body(), "{\"error\":\"session lookup failed\"}\n");
  EXPECT_THAT(log.lines(),
              Contains(AllOf(StartsWith("ERROR session lookup failed"), HasSubstr("error="))));
}

TEST_F(Sessions, CopiesThatDoNotReadFallBackToTheStore) {
  signIn("tok-1");
  const auto h = capturing();
  for (const char* bad :
       {"not json", "null", "[1]", R"({"u":7})", R"({"u":"x","t":"enc:v1:AAAA"})"}) {
    ASSERT_TRUE(redisClient().set(ctx, sessionKey("tok-1"), bad).has_value());
    got.reset();
    EXPECT_EQ(serve(h, "GET", "/v1/home", {{"Authorization", "Bearer tok-1"}}).code(), 204) << bad;
    ASSERT_TRUE(got.has_value()) << bad;
    EXPECT_EQ(got->EmbyUserID, "u-1") << bad;
    EXPECT_THAT(*copyOf("tok-1"), StartsWith(R"({"u":"u-1","t":"enc:v1:)")) << bad;
  }

  // A copy written before sealing holds the token in clear, and serves as it is.
  ASSERT_TRUE(redisClient()
                  .set(ctx, sessionKey("tok-2"),
                       R"({"u":"u-2","t":"clear-token","n":"bob","s":"s","d":"d2","x":1})")
                  .has_value());
  got.reset();
  EXPECT_EQ(serve(h, "GET", "/v1/home", {{"Authorization", "Bearer tok-2"}}).code(), 204);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->EmbyToken, "clear-token");
  EXPECT_EQ(got->Username, "bob");
  EXPECT_EQ(got->DeviceName, "");
}

// Sessions after the gateway started again under another secrets key.
class RekeyedSessions : public Sessions {
 protected:
  void TearDown() override {
    Sessions::TearDown();
    for (const auto& s : stores) s->Close();
  }
  Deps deps() override {
    Deps d = Sessions::deps();
    if (rekeyed != nullptr) d.Store = rekeyed;
    d.Now = [this] { return clock; };
    return d;
  }
  // Starts the gateway again on the same database and Redis, under `secretsKey`. The stores
  // of earlier starts stay open until the test ends: the gateway built on one (and whatever
  // it still has to write) goes only inside rebuild().
  void restartWith(std::string_view secretsKey) {
    auto s = store::Store::Open(ctx, databaseUrl(), secretsKey);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    stores.push_back(std::make_unique<store::Store>(std::move(*s)));
    rekeyed = stores.back().get();
    rebuild();
    warnIfStoredCredentialsUnreadable(ctx, *rekeyed, log.logger());
  }
  std::size_t linesStarting(std::string_view start) {
    std::size_t n = 0;
    for (const auto& l : log.lines()) n += l.starts_with(start);
    return n;
  }
  std::size_t keyWarnings() {
    return linesStarting("WARN  stored credentials cannot be opened with the secrets key");
  }
  platform::http::ResponseRecorder session(std::string_view token) {
    const std::string auth = "Bearer " + std::string(token);
    return serve(routes(), "GET", "/v1/auth/session", {{"Authorization", auth}});
  }
  std::int64_t rowsOf(std::string_view token) {
    return scalar<std::int64_t>("SELECT count(*) FROM sessions WHERE token_hash = $1",
                                {platform::pg::Param::bytea(platform::sha256(token))});
  }

  platform::Time clock = platform::Time::unix(1'800'000'000);
  std::vector<std::unique_ptr<store::Store>> stores;
  store::Store* rekeyed = nullptr;  // the last of them
};

TEST_F(RekeyedSessions, UnderANewKeyEverySignInIsRefusedButKeptAndTheStartSaysSo) {
  signIn("tok-1");
  store::Session bedroom = sessionFor("tok-2");
  bedroom.EmbyUserID = "u-2";
  bedroom.DeviceID = "dev-2";
  bedroom.DeviceName = "Bedroom";
  signIn(bedroom);
  ASSERT_EQ(session("tok-1").code(), 200);  // its Redis copy sealed under the key of the time
  const std::optional<std::string> copy = copyOf("tok-1");
  ASSERT_TRUE(copy.has_value());

  // The same key again: nothing to say.
  restartWith(store::testing::kTestSecretsKey);
  EXPECT_EQ(keyWarnings(), 0u);
  EXPECT_EQ(session("tok-1").code(), 200);

  // A new key: said once at start, naming the setting and both causes.
  restartWith("a key the operator made anew");
  EXPECT_EQ(keyWarnings(), 1u);
  EXPECT_THAT(
      log.lines(),
      Contains(AllOf(StartsWith("WARN  stored credentials cannot be opened with the secrets key"),
                     HasSubstr("setting=HALVO_SECRETS_KEY"),
                     HasSubstr("the secrets key changed, or another gateway with another key "
                               "shares this database"),
                     HasSubstr("message authentication failed"))));
  // Each television is told to sign in again, with or without a copy in Redis; its sign-in
  // stays, in the store and in Redis, for a gateway holding the key it was sealed under.
  for (int i = 0; i < 3; ++i) {
    for (const char* token : {"tok-1", "tok-2"}) {
      auto rec = session(token);
      EXPECT_EQ(rec.code(), 401) << token;
      EXPECT_EQ(rec.body(), "{\"error\":\"invalid token\"}\n") << token;
      EXPECT_EQ(rowsOf(token), 1) << token;
    }
  }
  EXPECT_EQ(copyOf("tok-1"), copy);
  EXPECT_FALSE(copyOf("tok-2").has_value());
  // Said at once, then once a minute at most with the count; of the refusals' request lines,
  // only the one beside it stays at WARN.
  const char* kRefused = "WARN  stored session cannot be opened with the secrets key";
  EXPECT_EQ(linesStarting(kRefused), 1u);
  EXPECT_THAT(log.lines(), Contains(AllOf(StartsWith(kRefused), HasSubstr("refused=1"),
                                          HasSubstr("setting=HALVO_SECRETS_KEY"))));
  EXPECT_EQ(linesStarting("WARN  request"), 1u);
  clock = clock.add(std::chrono::minutes(1));
  EXPECT_EQ(session("tok-1").code(), 401);
  EXPECT_EQ(session("tok-2").code(), 401);
  EXPECT_EQ(linesStarting(kRefused), 2u);
  EXPECT_THAT(log.lines(), Contains(AllOf(StartsWith(kRefused), HasSubstr("refused=6"))));
  EXPECT_EQ(linesStarting("WARN  request"), 2u);
  EXPECT_THAT(log.lines(), Not(Contains(StartsWith("ERROR"))));

  // The key they were sealed under back: every television is in again.
  restartWith(store::testing::kTestSecretsKey);
  EXPECT_EQ(session("tok-1").code(), 200);
  EXPECT_EQ(session("tok-2").code(), 200);

  // Signing in again under the new key replaces that device's row, which then opens; the
  // start is quiet once the newest sign-in opens.
  restartWith("a key the operator made anew");
  EXPECT_EQ(keyWarnings(), 2u);
  ASSERT_TRUE(rekeyed->CreateSession(ctx, sessionFor("tok-3")).has_value());
  auto back = session("tok-3");
  EXPECT_EQ(back.code(), 200) << back.body();
  EXPECT_EQ(rowsOf("tok-1"), 0);
  restartWith("a key the operator made anew");
  EXPECT_EQ(keyWarnings(), 2u);
}

// Two gateways on one database and one Redis, each holding its own secrets key (a test
// instance pointed at the household's database, say): what one cannot open, it leaves alone.
class TwoKeys : public testing::EmbyApiTest {
 protected:
  void SetUp() override {
    EmbyApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto s = store::Store::Open(ctx, databaseUrl(), "the other gateway's key");
    ASSERT_TRUE(s.has_value()) << s.error().message();
    otherStore.emplace(std::move(*s));
    other = testing::wholeApi(cfg, Deps{.Emby = embyClient.get(),
                                        .Store = &*otherStore,
                                        .Cache = &*cache,
                                        .Log = otherLog.logger()});
    otherRoutes = other->handler();
  }
  void TearDown() override {
    other.reset();
    if (otherStore) otherStore->Close();
    EmbyApiTest::TearDown();
  }
  static platform::http::ResponseRecorder session(const platform::http::Handler& h,
                                                  std::string_view token) {
    const std::string auth = "Bearer " + std::string(token);
    return serve(h, "GET", "/v1/auth/session", {{"Authorization", auth}});
  }

  halvo::testing::LogCapture otherLog;
  std::optional<store::Store> otherStore;
  std::unique_ptr<testing::WholeApi> other;
  platform::http::Handler otherRoutes;
};

TEST_F(TwoKeys, ACallThroughTheOtherGatewaySignsNobodyOut) {
  auto in = serve(routes(), "POST", "/v1/auth/login",
                  {{"X-Halvo-Version", "1.4.0"}, {"X-Halvo-Protocol", "1"}},
                  R"({"username":"alice","password":"alice-password","deviceId":"tv-1",)"
                  R"("deviceName":"Lounge"})");
  ASSERT_EQ(in.code(), 200) << in.body();
  auto doc = platform::json::parse(in.body());
  ASSERT_TRUE(doc.has_value());
  const std::string token(*doc->root().find("token")->asString());
  ASSERT_EQ(session(routes(), token).code(), 200);
  const auto key = sessionKey(token);
  const auto copy = redisClient().get(ctx, key);
  ASSERT_TRUE(copy.has_value());

  // Through the other gateway: refused, again and again, with one line saying why.
  for (int i = 0; i < 5; ++i) {
    auto rec = session(otherRoutes, token);
    EXPECT_EQ(rec.code(), 401);
    EXPECT_EQ(rec.body(), "{\"error\":\"invalid token\"}\n");
  }
  std::size_t said = 0;
  for (const auto& l : otherLog.lines())
    said += l.starts_with("WARN  stored session cannot be opened with the secrets key");
  EXPECT_EQ(said, 1u);

  // Her television is still signed in through hers: the row and the shared copy as they were,
  // and served from the store alone as well.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM sessions"), 1);
  const auto copyAfter = redisClient().get(ctx, key);
  ASSERT_TRUE(copyAfter.has_value());
  EXPECT_EQ(*copyAfter, *copy);
  EXPECT_EQ(session(routes(), token).code(), 200);
  ASSERT_TRUE(redisClient().command(ctx, {"DEL", key}).has_value());
  auto fromStore = session(routes(), token);
  EXPECT_EQ(fromStore.code(), 200) << fromStore.body();
}

TEST_F(Sessions, AnnouncedClientIdentityIsRecorded) {
  signIn("tok-1");
  const auto h = capturing();
  auto rec = serve(h, "GET", "/v1/home",
                   {{"Authorization", "Bearer tok-1"},
                    {"X-Halvo-Version", " 1.3.0 "},
                    {"X-Halvo-Capabilities", "Foo, foo ,BAR,,"}});
  EXPECT_EQ(rec.code(), 204);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ClientVersion, "1.3.0");
  EXPECT_EQ(got->ClientProtocol, "1");
  EXPECT_THAT(got->ClientCapabilities, ElementsAre("bar", "foo"));
  EXPECT_EQ(scalar<std::string>("SELECT client_version FROM sessions"), "1.3.0");
  EXPECT_EQ(scalar<std::string>("SELECT array_to_string(client_capabilities, ',') FROM sessions"),
            "bar,foo");
  EXPECT_EQ(scalar<std::string>("SELECT string_agg(device_id || '=' || client_version, ',') "
                                "FROM device_versions"),
            "dev-1=1.3.0");
  EXPECT_THAT(*copyOf("tok-1"), HasSubstr(R"("v":"1.3.0")"));

  // No version sent: the stored one stands in for the rest of the request.
  got.reset();
  serve(h, "GET", "/v1/home", {{"Authorization", "Bearer tok-1"}});
  EXPECT_EQ(gotVersionHeader, "1.3.0");
}

TEST_F(Sessions, AnnouncedVersionAndProtocolAreBoundedText) {
  signIn("tok-1");
  const auto h = capturing();
  struct Case {
    std::string name;
    std::string version, protocol;
    std::string storedVersion, storedProtocol;
  };
  const std::string huge(900 * 1024, '9');
  const std::vector<Case> cases = {
      // 900 KB used to be stored and then copied into every later log line of the session.
      {"huge", huge, "1" + huge, std::string(kMaxClientText, '9'), "1" + std::string(63, '9')},
      {"invalid UTF-8", "1.\xff.0", "\xc3", "1.\xef\xbf\xbd.0", "\xef\xbf\xbd"},
      {"control characters",
       "1.\x01"
       "5\x7f",
       "2\x1b", "1.5", "2"},
      {"cut at a character boundary", std::string(63, 'v') + "\xc3\xa9", "1", std::string(63, 'v'),
       "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t linesBefore = log.lines().size();
    got.reset();
    auto rec = serve(withLoggingOf(h), "GET", "/v1/home",
                     {{"Authorization", "Bearer tok-1"},
                      {"X-Halvo-Version", c.version},
                      {"X-Halvo-Protocol", c.protocol}});
    EXPECT_EQ(rec.code(), 204);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->ClientVersion, c.storedVersion);
    EXPECT_EQ(got->ClientProtocol, c.storedProtocol);
    EXPECT_EQ(scalar<std::string>("SELECT client_version FROM sessions"), c.storedVersion);
    EXPECT_EQ(scalar<std::string>("SELECT client_protocol FROM sessions"), c.storedProtocol);
    const auto lines = log.lines();
    ASSERT_GT(lines.size(), linesBefore);  // the request line at least
    for (std::size_t i = linesBefore; i < lines.size(); ++i) EXPECT_LT(lines[i].size(), 1024u);
  }
}

TEST_F(Sessions, RetireFloorSignsTheDeviceOut) {
  store::Session s = sessionFor("tok-1");
  s.ClientVersion = "1.1";
  signIn(s);
  setPolicy("1.2");
  ASSERT_TRUE(redisClient().set(ctx, cache::UserKey("u-1", "home"), "page").has_value());
  const auto h = capturing();

  // No version header: the stored 1.1 is gated.
  auto rec = serve(routes(), "GET", "/v1/home", {{"Authorization", "Bearer tok-1"}});
  EXPECT_EQ(rec.code(), 401);
  EXPECT_EQ(rec.body(), "{\"error\":\"Halvo must be updated before signing in again\"}\n");
  EXPECT_EQ(rec.sentHeader().get("X-Halvo-Update-Required"), "2.0");
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM sessions"), 0);
  EXPECT_FALSE(copyOf("tok-1").has_value());
  EXPECT_FALSE(redisClient().get(ctx, cache::UserKey("u-1", "home")).has_value());
  EXPECT_THAT(log.lines(),
              Contains(AllOf(StartsWith("INFO  signed out for required update"),
                             HasSubstr("component=home user=alice device=Lounge client=1.1"),
                             HasSubstr("device_id=dev-1 from=1.1 minimum=1.2 to=2.0"))));

  // At the floor the app keeps working.
  signIn(sessionFor("tok-2"));
  rec =
      serve(h, "GET", "/v1/home", {{"Authorization", "Bearer tok-2"}, {"X-Halvo-Version", "1.2"}});
  EXPECT_EQ(rec.code(), 204);
}

TEST_F(Sessions, SignInFromAnAppBelowTheFloorIsRefused) {
  setPolicy("1.2");
  bool called = false;
  const auto h = gateway->requireSupportedClient([&](ResponseWriter& w, Request&) {
    called = true;
    w.WriteHeader(200);
  });
  auto rec = serve(h, "POST", "/v1/auth/login", {{"X-Halvo-Version", "1.1"}});
  EXPECT_EQ(rec.code(), 426);
  EXPECT_FALSE(called);
  EXPECT_EQ(rec.sentHeader().get("X-Halvo-Update-Required"), "2.0");
  EXPECT_EQ(rec.body(), R"({"status":"mandatory","version":"2.0","notes":"",)"
                        R"("downloadUrl":"https://example.test/halvo.apk"})"
                        "\n");

  for (const char* version : {"1.2", "", "beta"}) {
    called = false;
    rec = serve(h, "POST", "/v1/auth/login", {{"X-Halvo-Version", version}});
    EXPECT_TRUE(called) << version;
  }

  // A floor above the latest version, or no download URL: no floor at all.
  appupdate::Policy p = gateway->updatePolicy().get();
  p.RetireBelowVersion = "2.5";
  gateway->updatePolicy().set(p);
  called = false;
  serve(h, "POST", "/v1/auth/login", {{"X-Halvo-Version", "1.1"}});
  EXPECT_TRUE(called);
}

TEST_F(Sessions, UpdateCheckNamesTheViewerButNeverRefuses) {
  signIn("tok-1");
  setPolicy("1.2");
  auto rec = serve(routes(), "GET", "/v1/update?t=tok-1", {{"X-Halvo-Version", "1.1"}});
  EXPECT_EQ(rec.code(), 200);
  EXPECT_THAT(rec.body(), StartsWith(R"({"status":"mandatory","version":"2.0")"));
  rec = serve(routes(), "GET", "/v1/update", {{"X-Halvo-Token", "unknown"}});
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), R"({"status":"none","version":"","notes":"","downloadUrl":""})"
                        "\n");
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM sessions"), 1);
  const auto lines = log.lines();
  EXPECT_THAT(lines, Contains(AllOf(StartsWith("INFO  update offered"), HasSubstr("user=alice"),
                                    HasSubstr("client=1.2.0"),
                                    HasSubstr("status=mandatory from=1.1 to=2.0"))));
  // The request line names the viewer; the token in the query never reaches the log.
  EXPECT_THAT(lines, Contains(AllOf(StartsWith("INFO  request"), HasSubstr("user=alice"),
                                    HasSubstr("path=/v1/update status=200"))));
  EXPECT_THAT(log.text(), Not(HasSubstr("tok-1")));
}

// Two gateway processes on one Redis and one database, each keeping hot sessions in memory.
class TwoGateways : public Sessions {
 protected:
  cache::Options cacheOptions() const override {
    return {.localBytes = cache::kDefaultLocalBytes, .callTimeout = std::chrono::seconds(5)};
  }
  void SetUp() override {
    Sessions::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    openOther(redis->url());
    ASSERT_TRUE(eventually([&] { return cache->localCurrent(); }));
  }
  void TearDown() override {
    other.reset();
    if (otherCache) (void)otherCache->Close();
    relay.reset();
    Sessions::TearDown();
  }
  // The other gateway, reaching Redis at `url`.
  void openOther(const std::string& url) {
    other.reset();
    if (otherCache) (void)otherCache->Close();
    auto c = cache::Cache::Open(url, cacheOptions());
    ASSERT_TRUE(c.has_value()) << c.error().message();
    otherCache.emplace(std::move(*c));
    other =
        testing::wholeApi(cfg, Deps{.Store = &*store, .Cache = &*otherCache, .Log = log.logger()});
    onOther = other->handler();
    ASSERT_TRUE(eventually([&] { return otherCache->localCurrent(); }));
  }
  // The other gateway behind a relay the test can cut or freeze.
  void otherBehindRelay() {
    std::smatch m;
    const std::string url = redis->url();
    ASSERT_TRUE(std::regex_search(url, m, std::regex(R"(127\.0\.0\.1:(\d+))")));
    auto r = halvo::testing::TcpProxy::start("127.0.0.1", static_cast<uint16_t>(std::stoi(m[1])));
    ASSERT_TRUE(r.has_value());
    relay = std::move(*r);
    openOther(url.substr(0, m.position(1)) + std::to_string(relay->port()) +
              url.substr(static_cast<std::size_t>(m.position(1) + m.length(1))));
  }
  int statusOn(const platform::http::Handler& h, std::string method, std::string_view target) {
    return serve(h, std::move(method), target, {{"Authorization", "Bearer tok-1"}}).code();
  }
  // Serves the session on the other gateway until one request is answered from its memory.
  void warmOther() {
    ASSERT_TRUE(eventually([&] {
      const uint64_t hits = otherCache->localStats().hits;
      EXPECT_EQ(statusOn(onOther, "GET", "/v1/auth/session"), 200);
      return otherCache->localStats().hits > hits;
    }));
  }
  std::unique_ptr<halvo::testing::TcpProxy> relay;
  std::optional<cache::Cache> otherCache;
  std::unique_ptr<testing::WholeApi> other;
  platform::http::Handler onOther;
};

TEST_F(TwoGateways, ASignOutOnOneIsRefusedOnTheOtherAsSoonAsRedisAnnouncesIt) {
  signIn("tok-1");
  warmOther();
  // The sign-out's deletion of the copy is announced to the other gateway, which drops its own
  // copy (or all of them, when another program flushed a database meanwhile).
  const cache::LocalStats before = otherCache->localStats();
  ASSERT_EQ(statusOn(routes(), "POST", "/v1/auth/logout"), 204);
  ASSERT_TRUE(eventually([&] {
    const cache::LocalStats now = otherCache->localStats();
    return now.invalidations > before.invalidations || now.flushes > before.flushes;
  }));
  EXPECT_EQ(statusOn(onOther, "GET", "/v1/auth/session"), 401);
  // And the other way round, for a device removed from the other gateway.
  signIn("tok-1");
  store::Session den = sessionFor("tok-2");
  den.DeviceID = "dev-2";
  den.DeviceName = "Den";
  signIn(den);
  ASSERT_EQ(serve(routes(), "GET", "/v1/auth/session", {{"Authorization", "Bearer tok-2"}}).code(),
            200);
  ASSERT_EQ(serve(routes(), "GET", "/v1/auth/session", {{"Authorization", "Bearer tok-2"}}).code(),
            200);
  ASSERT_EQ(statusOn(onOther, "DELETE", "/v1/auth/devices/dev-2"), 204);
  EXPECT_TRUE(eventually([&] {
    return serve(routes(), "GET", "/v1/auth/session", {{"Authorization", "Bearer tok-2"}}).code() ==
           401;
  }));
}

TEST_F(TwoGateways, AChangedCopyIsDecodedAfreshOnTheOther) {
  signIn("tok-1");
  warmOther();  // the other gateway now holds the copy decoded
  // A television announces a new version through this gateway, which rewrites the copy; the
  // other gateway must not go on serving what it decoded from the old one.
  ASSERT_EQ(serve(routes(), "GET", "/v1/auth/session",
                  {{"Authorization", "Bearer tok-1"}, {"X-Halvo-Version", "1.4.0"}})
                .code(),
            200);
  const auto lastLineOnOther = [&] {
    EXPECT_EQ(statusOn(onOther, "GET", "/v1/auth/session"), 200);
    const auto lines = log.lines();
    return lines.empty() ? std::string() : lines.back();
  };
  EXPECT_TRUE(
      eventually([&] { return lastLineOnOther().find("client=1.4.0 ") != std::string::npos; }));
  // And it keeps serving the new one from memory.
  warmOther();
  EXPECT_THAT(lastLineOnOther(), HasSubstr("client=1.4.0 "));
}

TEST_F(TwoGateways, WithItsInvalidationConnectionCutAGatewayServesNoStaleSession) {
  otherBehindRelay();
  using Relay = halvo::testing::TcpProxy;
  // Cut, or frozen: in both, once the gateway knows (the connection closed, or its heartbeat is
  // late), its copies are not served; Redis cannot be reached either, so the store decides.
  const std::pair<const char*, void (Relay::*)()> outages[] = {{"cut", &Relay::cut},
                                                               {"frozen", &Relay::freeze}};
  for (const auto& [what, breakRelay] : outages) {
    SCOPED_TRACE(what);
    signIn("tok-1");
    warmOther();
    (relay.get()->*breakRelay)();
    ASSERT_TRUE(eventually([&] { return !otherCache->localCurrent(); }));
    ASSERT_EQ(statusOn(routes(), "POST", "/v1/auth/logout"), 204);
    EXPECT_EQ(statusOn(onOther, "GET", "/v1/auth/session"), 401);
    relay->restore();
    ASSERT_TRUE(eventually([&] { return otherCache->localCurrent(); }));
    EXPECT_EQ(statusOn(onOther, "GET", "/v1/auth/session"), 401);
  }
}

TEST_F(Sessions, RequestLineCarriesTheViewer) {
  store::Session s = sessionFor("tok-1");
  s.DeviceName = "";
  signIn(s);
  serve(routes(), "GET", "/v1/search/history?q=star&t=tok-1", {{"X-Halvo-Protocol", "1"}});
  EXPECT_THAT(log.lines(), ElementsAre(AllOf(StartsWith("INFO  request"),
                                             HasSubstr("component=search user=alice device=dev-1 "
                                                       "client=1.2.0 protocol=1 method=GET "
                                                       "path=/v1/search/history status=200"),
                                             Not(HasSubstr("star")), Not(HasSubstr("tok-1")))));
}

}  // namespace
}  // namespace halvo::api
