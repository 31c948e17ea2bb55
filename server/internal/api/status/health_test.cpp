// Health and readiness, maintenance mode and its gate, Emby's reachability and the service
// status the television polls.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "api/features.h"
#include "api/prefs/prefs_area.h"
#include "api/status/emby_health.h"
#include "api/status/status_area.h"
#include "api/test_support.h"
#include "buildinfo/buildinfo.h"
#include "testing/tcp_proxy.h"

namespace halvo::api {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::serve;

// A loopback port nothing listens on.
int closedPort() {
  // sin_port stays zero from the initialiser, so bind lets the kernel pick a free port and
  // getsockname reads back which one. Closing the socket then leaves that number without a
  // listener, and a connection to it is refused at once instead of hanging.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The kernel fills in the port in network byte order, so it is swapped before it goes into a
  // URL.
  return ntohs(a.sin_port);
}

platform::Time at(int64_t unix) { return platform::Time::unix(unix); }

// Drives EmbyHealth with made-up times, without a clock or a network. A single failure leaves the
// state as it was, a second in a row turns it to unreachable, and one success turns it back.
TEST(EmbyReachability, OneLostProbeIsNoiseTwoAreAnOutage) {
  EmbyHealth h;
  // Not watched: shown as reachable, without times.
  std::string out;
  platform::json::Writer w(out);
  writeJSON(w, embyHealthFor(h.get()));
  EXPECT_EQ(out, R"({"monitored":false,"reachable":true,"retrySeconds":0})");

  // The odd half second shows how the interval is written: 90500 ms comes out as "retrySeconds":90
  // in the JSON below.
  h.begin(std::chrono::milliseconds(90500), at(1000));
  struct Step {
    bool ok;
    int64_t when;
    bool reachable;
    int64_t since;
  };
  // `since` moves only when `reachable` changes. The failure at 1090 keeps 1000 from begin(), the
  // second at 1180 flips the state and takes that time, and the third at 1270 leaves it alone. The
  // success at 1360 flips it back and clears the run of failures, so the one at 1450 counts as a
  // first failure again and changes nothing.
  const Step steps[] = {
      {false, 1090, true, 1000}, {false, 1180, false, 1180}, {false, 1270, false, 1180},
      {true, 1360, true, 1360},  {false, 1450, true, 1360},  {true, 1540, true, 1360},
  };
  for (const auto& s : steps) {
    h.record(s.ok, at(s.when));
    const auto st = h.get();
    EXPECT_EQ(st.reachable, s.reachable) << s.when;
    EXPECT_EQ(st.since, at(s.since)) << s.when;
    // checkedAt follows each probe, even one that leaves the state unchanged.
    EXPECT_EQ(st.checkedAt, at(s.when)) << s.when;
  }
  // Both writers append to the same string, so the first result has to go before the second is
  // written.
  out.clear();
  platform::json::Writer w2(out);
  writeJSON(w2, embyHealthFor(h.get()));
  // The times are the table's last values as clock time: since 1360 s is 00:22:40 and checkedAt
  // 1540 s is 00:25:40.
  EXPECT_EQ(out, R"({"monitored":true,"reachable":true,"since":"1970-01-01T00:22:40Z",)"
                 R"("checkedAt":"1970-01-01T00:25:40Z","retrySeconds":90})");
}

TEST(Alerts, MergedNewestFirstAtMostThree) {
  const auto a = [](std::string id, std::string airedAt) {
    return ClientAlert{.ID = std::move(id), .AiredAt = std::move(airedAt)};
  };
  // The two lists are merged by time, not one after the other: s2 at 12:00, then p1 at 10:00 from
  // the other list, then s1 at 08:00. "undated" and "bad" carry no readable time and do not reach
  // the result. The offset form "+00:00" is read as well as "Z".
  auto merged = mergeAlerts({{a("undated", ""), a("p1", "2026-03-01T10:00:00Z")},
                             {a("s1", "2026-03-01T08:00:00+00:00"), a("bad", "yesterday"),
                              a("s2", "2026-03-01T12:00:00Z")}});
  std::vector<std::string> ids;
  for (const auto& m : merged) ids.push_back(m.ID);
  EXPECT_THAT(ids, ::testing::ElementsAre("s2", "p1", "s1"));
  // The ID is built from the second of the change, so the same outage gives the same ID each time
  // the alert is made, while a later outage gets a new one.
  EXPECT_EQ(reachabilityAlert(false, at(1700000000)).ID, "emby:down:1700000000");
  EXPECT_EQ(reachabilityAlert(true, at(1700000000)).AiredAt, "2023-11-14T22:13:20Z");
}

// Requests run through the whole API against the real store, with a fake Emby whose faults and
// received requests the tests control.
class Health : public testing::EmbyApiTest {
 protected:
  void SetUp() override {
    EmbyApiTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so without this
    // check the statement below would run with no database prepared.
    if (IsSkipped() || HasFatalFailure()) return;
    // These rows outlive a test. A leftover maintenance row would close the gate for the next one,
    // and a leftover policy would change the flags and the featureRevision of 0 that the status
    // test expects.
    exec("DELETE FROM app_settings WHERE key IN ('maintenance', 'feature_policy')");
  }
  // Goes the way a real change does: the row is saved first, then the gateway reloads it, because
  // requests are answered from the loaded copy. The ASSERTs need a void function and leave this
  // helper alone, not the calling test.
  void setMaintenance(bool on, std::string message) {
    store::Maintenance m;
    m.Enabled = on;
    m.Message = std::move(message);
    ASSERT_TRUE(store->SetMaintenance(ctx, m).has_value());
    ASSERT_TRUE(gateway->LoadMaintenance(ctx).has_value());
  }
  platform::http::ResponseRecorder get(std::string_view target, testing::Headers headers = {}) {
    return serve(routes(), "GET", target, headers);
  }
};

// Liveness must not depend on other services. The empty request list at the end shows that
// answering did not involve Emby.
TEST_F(Health, HealthTouchesNothing) {
  auto rec = get("/healthz");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), fmt::format(R"({{"protocol":1,"status":"ok","version":"{}"}})"
                                    "\n",
                                    buildinfo::Version()));
  EXPECT_TRUE(fakeEmby.requests().empty());
}

// Emby's state is reported in the body but does not decide the code: with Emby failing the answer
// is still 200, while a missing Redis turns it into 503.
TEST_F(Health, ReadinessNeedsPostgresAndRedisAndOnlyReportsEmby) {
  auto ok = get("/readyz");
  EXPECT_EQ(ok.code(), 200);
  EXPECT_EQ(ok.body(), "{\"emby\":\"ok\",\"postgres\":\"ok\",\"redis\":\"ok\"}\n");

  // With times at 0 the fault stays in force until clearFaults(). Its body holds an internal
  // address, and the exact comparison below proves that none of it reaches the caller.
  fakeEmby.addFault(
      {.path = "/System/Info/Public", .times = 0, .status = 500, .body = "db at 10.0.0.7 is down"});
  auto embyDown = get("/readyz");
  EXPECT_EQ(embyDown.code(), 200);
  EXPECT_EQ(embyDown.body(), "{\"emby\":\"unavailable\",\"postgres\":\"ok\",\"redis\":\"ok\"}\n");
  fakeEmby.clearFaults();

  // A Redis that is not there: 503, and the body gives nothing of the failure away; the log has
  // the cause.
  const std::string url = fmt::format("redis://127.0.0.1:{}/0", closedPort());
  // Opening succeeds although nothing listens there, so the failure first shows when the readiness
  // check uses the connection.
  auto dead = cache::Cache::Open(url);
  ASSERT_TRUE(dead.has_value());
  auto redisDown = serve(
      [&](platform::http::ResponseWriter& w, platform::http::Request& r) {
        // A second API is built around the dead cache and its handler is called directly, which
        // leaves the fixture's own API and its working cache untouched.
        auto s = testing::wholeApi(
            cfg,
            Deps{.Emby = embyClient.get(), .Store = &*store, .Cache = &*dead, .Log = log.logger()});
        s->status->handleReady(w, r);
      },
      "GET", "/readyz");
  EXPECT_EQ(redisDown.code(), 503);
  EXPECT_EQ(redisDown.body(), "{\"emby\":\"ok\",\"postgres\":\"ok\",\"redis\":\"unavailable\"}\n");
  // The cause has to appear in the log, since the response says no more than "unavailable".
  EXPECT_THAT(log.lines(), Contains(AllOf(HasSubstr("readiness check failed"),
                                          HasSubstr("check=redis"), HasSubstr("error="))));
  (void)dead->Close();
}

// A frozen relay keeps its connection open but passes nothing on, so the check runs into its
// deadline and reports "timed out" rather than "unavailable". The member that still answers must
// stay "ok" meanwhile.
TEST_F(Health, ReadinessBlamesOnlyTheMemberThatStoppedAnswering) {
  using halvo::testing::TcpProxy;
  using halvo::testing::viaPort;
  // PostgreSQL and Redis each reached through a relay the test freezes, one at a time.
  auto pgRelay = TcpProxy::start("127.0.0.1", viaPort(databaseUrl(), 0).second);
  auto redisRelay = TcpProxy::start("127.0.0.1", viaPort(redis->url(), 0).second);
  ASSERT_TRUE(pgRelay.has_value() && redisRelay.has_value());
  // viaPort gives two things: the URL rewritten to the given port, and the port the URL had
  // before. The relays above needed the old port as their target, which is why they pass 0; here
  // the rewritten URL sends the store through its relay.
  auto relayedStore = store::Store::Open(ctx, viaPort(databaseUrl(), (*pgRelay)->port()).first,
                                         store::testing::kTestSecretsKey);
  ASSERT_TRUE(relayedStore.has_value()) << relayedStore.error().message();
  auto relayedCache = cache::Cache::Open(viaPort(redis->url(), (*redisRelay)->port()).first);
  ASSERT_TRUE(relayedCache.has_value());
  auto api = testing::wholeApi(cfg, Deps{.Emby = embyClient.get(),
                                         .Store = &*relayedStore,
                                         .Cache = &*relayedCache,
                                         .Log = log.logger()});
  const auto handler = api->handler();
  // A baseline with both relays passing data, so that a later 503 can be put down to the freeze.
  ASSERT_EQ(serve(handler, "GET", "/readyz").code(), 200);

  struct Case {
    std::string_view frozen;
    TcpProxy& relay;
    std::string_view body;
  };
  const Case cases[] = {
      {"postgres", **pgRelay, "{\"emby\":\"ok\",\"postgres\":\"timed out\",\"redis\":\"ok\"}\n"},
      {"redis", **redisRelay, "{\"emby\":\"ok\",\"postgres\":\"ok\",\"redis\":\"timed out\"}\n"},
  };
  for (const Case& c : cases) {
    c.relay.freeze();
    const auto start = std::chrono::steady_clock::now();
    // The request runs on its own thread so that the wait for it can have a limit and a hang is
    // reported as a failure with the member's name.
    auto answered =
        std::async(std::launch::async, [&] { return serve(handler, "GET", "/readyz"); });
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.frozen;
    const auto took = std::chrono::steady_clock::now() - start;
    auto rec = answered.get();
    // Restored before the expectations, so the next case starts with both relays working and
    // blames one member alone.
    c.relay.restore();
    EXPECT_EQ(rec.code(), 503) << c.frozen;
    EXPECT_EQ(rec.body(), c.body) << c.frozen;
    // One check's deadline (3 s) and a margin: the checks did not wait for each other.
    EXPECT_LT(took, std::chrono::seconds(6)) << c.frozen;
  }
  // The API holds plain pointers to the store and the cache, so it has to go before they are
  // closed.
  api.reset();
  (void)relayedCache->Close();
  relayedStore->Close();
}

// Covers the gate while it is on, after it is switched off, and when reloading the setting fails.
TEST_F(Health, MaintenanceGatesTheDeviceAPIButNotStatusConfigOrUpdate) {
  signIn("tok-1");
  const testing::Headers auth = {{"Authorization", "Bearer tok-1"}};
  // An empty message makes the gateway use its default sentence, which the gate's body and the
  // status below both carry.
  setMaintenance(true, "");
  EXPECT_THAT(log.lines(), Contains(HasSubstr("starting in maintenance mode")));

  const char* kGateBody =
      "{\"error\":\"Halvo is down for maintenance. Try again shortly.\",\"maintenance\":true,"
      "\"message\":\"Halvo is down for maintenance. Try again shortly.\"}\n";
  // The unknown route gets 503 as well, not 404, so the gate answers before the route is looked
  // up. Sign-in is held back too.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/home"}, {"POST", "/v1/auth/login"}, {"GET", "/v1/no-such-route"}}) {
    auto rec = serve(routes(), method, path, auth);
    EXPECT_EQ(rec.code(), 503) << path;
    EXPECT_EQ(rec.sentHeader().get("Retry-After"), "300") << path;
    EXPECT_EQ(rec.body(), kGateBody) << path;
  }
  // Sent without a token: a television has to be able to read its configuration and find an update
  // while the gate is closed.
  EXPECT_EQ(get("/v1/config").code(), 200);
  EXPECT_EQ(get("/v1/update").code(), 200);
  auto status = get("/v1/status", auth);
  EXPECT_EQ(status.code(), 200);
  EXPECT_THAT(status.body(), HasSubstr(R"("alerts":[],)"));
  EXPECT_THAT(status.body(),
              HasSubstr(R"("maintenance":true,"message":"Halvo is down for maintenance. Try )"
                        R"(again shortly.",)"));

  // Off again, with a message kept: the gate opens, the status still carries the message.
  setMaintenance(false, "Back at noon");
  EXPECT_EQ(serve(routes(), "GET", "/v1/auth/session", auth).code(), 200);
  EXPECT_THAT(get("/v1/status", auth).body(),
              HasSubstr(R"("maintenance":false,"message":"Back at noon",)"));

  // A reload that fails keeps what was loaded.
  setMaintenance(true, "Upgrading");
  // Moving the table away makes the reload's query fail. It is put back before the expectations,
  // because the fixture's SetUp needs it for the tests that follow.
  exec("ALTER TABLE app_settings RENAME TO app_settings_away");
  EXPECT_FALSE(gateway->LoadMaintenance(ctx).has_value());
  exec("ALTER TABLE app_settings_away RENAME TO app_settings");
  // Had the failed load reset the state, a passing database error would have opened the gate in
  // the middle of maintenance.
  EXPECT_TRUE(gateway->maintenance().get().Enabled);
  EXPECT_EQ(gateway->maintenance().get().Message, "Upgrading");
}

// Compares the whole body, so a member that is added, renamed or moved fails here and has to be
// changed on purpose.
TEST_F(Health, StatusReportsEveryMember) {
  store::Session s = sessionFor("tok-1");
  // Both are blanked so that the values in the first answer can come from nowhere but the
  // request's headers.
  s.ClientProtocol = "";
  s.ClientVersion = "";
  signIn(s);
  // The spaces around the version are deliberate; the answer shows it trimmed to "1.9.0".
  auto rec = get("/v1/status", {{"Authorization", "Bearer tok-1"},
                                {"X-Halvo-Version", " 1.9.0 "},
                                {"X-Halvo-Protocol", "1"},
                                {"X-Halvo-Capabilities", "trickplay_v1,tv_calendar_v1"}});
  ASSERT_EQ(rec.code(), 200);
  // The flags as the status writes them: every catalogue key, sorted, on only with its
  // capability announced.
  const auto featuresObject = [](auto on) {
    // The map sorts the keys, giving the order the status uses whatever the order of the
    // catalogue. `on` decides the value for each key.
    std::map<std::string, bool> flags;
    for (const auto& d : featureCatalogue()) flags[d.Key] = on(d.Key);
    std::string out;
    for (const auto& [k, v] : flags)
      out += fmt::format("{}\"{}\":{}", out.empty() ? "" : ",", k, v);
    return out;
  };
  // The two announced capabilities each switch on one flag: trickplay_v1 gives trickplay and
  // tv_calendar_v1 gives tv_calendar.
  const std::string features =
      featuresObject([](const std::string& k) { return k == "trickplay" || k == "tv_calendar"; });
  // The viewer's theme as of today (a seasonal one in its season).
  const ThemeStatus theme = prefsArea->themeStatusFor(ctx, s);
  EXPECT_EQ(rec.body(),
            fmt::format(R"({{"alerts":[],"clientProtocol":"1","clientVersion":"1.9.0",)"
                        R"("compatibilityMessage":"","compatible":true,)"
                        R"("emby":{{"monitored":false,"reachable":true,"retrySeconds":0}},)"
                        R"("featureRevision":0,"featureSchemaVersion":1,"features":{{{}}},)"
                        R"("gatewayVersion":"{}","maintenance":false,"message":"",)"
                        R"("preferencesRevision":0,"requests":{{"allowed":false}},)"
                        R"("safeMode":false,"serverProtocol":1,)"
                        R"("theme":{{"id":"{}","locked":{},"revision":"{}","seasonal":{}}}}})"
                        "\n",
                        features, buildinfo::Version(), theme.ID, theme.Locked, theme.Revision,
                        theme.Seasonal));

  // Without capabilities every flag is off; the protocol now comes from the session.
  auto bare = get("/v1/status", {{"Authorization", "Bearer tok-1"}});
  // The session began with both values blank and this request sends neither, so what appears here
  // was kept from the first request.
  EXPECT_THAT(bare.body(), HasSubstr(R"("clientProtocol":"1","clientVersion":"1.9.0",)"));
  EXPECT_THAT(
      bare.body(),
      HasSubstr("\"features\":{" + featuresObject([](const std::string&) { return false; }) + "}"));
}

// Runs the real watcher on its own thread with a 10 ms interval and follows it through one outage
// and recovery, reading its state and its log lines.
TEST_F(Health, WatcherFollowsEmbyAndAnnouncesOncePerOutage) {
  // Polls for about ten seconds at most (2000 rounds of 5 ms), then tests once more, so a slow
  // machine gets time while a fast one does not wait.
  const auto waitFor = [&](auto pred) {
    for (int i = 0; i < 2000 && !pred(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pred();
  };
  const auto count = [&](std::string_view text) {
    const auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  fakeEmby.addFault({.path = "/System/Info/Public", .times = 0, .status = 503});

  auto scope = ctx.withCancel();
  std::thread watcher(
      [&] { statusArea->WatchEmbyReachability(scope, std::chrono::milliseconds(10)); });
  // EXPECT rather than ASSERT until the join: returning early would destroy a thread that is still
  // joinable, and that ends the process.
  EXPECT_TRUE(waitFor([&] {
    const auto st = statusArea->embyHealth().get();
    return st.monitored && !st.reachable;
  }));
  // The announcement comes at the third failure. Waiting for six gives the watcher three more
  // chances to announce the same outage again, which the count of 1 rules out.
  EXPECT_TRUE(waitFor([&] { return statusArea->embyHealth().get().consecutive >= 6; }));
  EXPECT_EQ(count("emby unreachable, announcing"), 1);

  fakeEmby.clearFaults();
  EXPECT_TRUE(waitFor([&] { return statusArea->embyHealth().get().reachable; }));
  // Waited for separately, since the state can turn reachable a moment before the line is logged.
  EXPECT_TRUE(waitFor([&] { return count("emby reachable again, announcing") == 1; }));
  // The watcher runs until its context is cancelled, so join would block without this.
  scope.cancel();
  watcher.join();
  // failures=3 is one more than the two that mark Emby unreachable: the state changes first and
  // the announcement follows a probe later.
  EXPECT_THAT(log.lines(),
              Contains(AllOf(HasSubstr("emby unreachable, announcing"),
                             HasSubstr("component=emby-health"), HasSubstr("failures=3"))));

  // Not positive: the state is never touched.
  auto other = testing::wholeApi(cfg, deps());
  // Called on the test's own thread with a context that is not cancelled, so the test gets past
  // this line only because a zero interval returns at once.
  other->status->WatchEmbyReachability(ctx, platform::Duration::zero());
  EXPECT_FALSE(other->status->embyHealth().get().monitored);
}

}  // namespace
}  // namespace halvo::api
