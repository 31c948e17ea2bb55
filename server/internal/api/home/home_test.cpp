// GET /v1/home against the stand-in Emby, Sonarr and Radarr on a real PostgreSQL and Redis:
// the cache key and its byte-identical hits, the failures of the four Emby lists, the fetches
// run side by side, the featured row's shared calendar fills and the viewer's permission
// check, and the hero policy's admin endpoints.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <map>
#include <thread>

#include "api/home/home_area.h"
#include "api/personal/ratings_test_support.h"
#include "api/test_support.h"
#include "platform/json/json.h"
#include "radarr/radarr.h"
#include "sonarr/sonarr.h"
#include "store/store.h"
#include "testing/fake_radarr.h"
#include "testing/fake_sonarr.h"

namespace halvo::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The pairs arrive as views, so each key and value is copied into a string of its own before it is
// stored. The result serves as the part of a query that a fault must find in a request.
platform::http::Values values(
    std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  platform::http::Values v;
  for (const auto& [k, val] : pairs) v.set(std::string(k), std::string(val));
  return v;
}

// A fault on every matching request.
halvo::testing::FakeEmbyFault fault(std::string path, platform::http::Values query, int status,
                                    std::string body = {}) {
  halvo::testing::FakeEmbyFault f;
  f.method = "GET";
  f.path = std::move(path);
  // Only the parameters named here have to match, so a request may carry more. The favourites, the
  // recent releases and the permission listing all go to one path, and this query is what tells
  // them apart.
  f.query = std::move(query);
  // Zero means no limit on how often the fault applies, so a test that requests the page twice
  // meets it both times.
  f.times = 0;
  f.status = status;
  f.body = std::move(body);
  // A bare failure keeps the fault's default content type. A body given here is JSON that the page
  // has to parse, so it is labelled as such.
  if (!f.body.empty()) f.contentType = "application/json";
  return f;
}

class HomeTest : public testing::EmbyApiTest {
 protected:
  void SetUp() override {
    EmbyApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(fakeSonarr.status());
    ASSERT_TRUE(fakeRadarr.status());
    // The database outlives a single test. Library titles or settings left by an earlier one would
    // change the featured row and the admin view, which expects to start from an empty policy.
    // CASCADE also empties the tables that refer to library_items.
    exec("TRUNCATE library_items CASCADE");
    exec("DELETE FROM app_settings");
    sonarrClient = std::make_unique<sonarr::Client>(fakeSonarr.url(), fakeSonarr.apiKey(),
                                                    std::chrono::seconds(20));
    radarrClient = std::make_unique<radarr::Client>(fakeRadarr.url(), fakeRadarr.apiKey(),
                                                    std::chrono::seconds(20));
    cfg.HomeTTL = std::chrono::minutes(1);
    cfg.SonarrTTL = std::chrono::minutes(5);
    cfg.RadarrTTL = std::chrono::minutes(5);
    // Comes after the clients and the cache lifetimes are set, because deps() hands out plain
    // pointers to those clients.
    rebuild();
    session = sessionFor("tok-1");
    session.EmbyUserID = fakeEmby.userID("alice");
    session.EmbyToken = fakeEmby.signIn("alice");
    signIn(session);
  }
  // The fixture keeps ownership of the clients and the server gets plain pointers. A null pointer
  // leaves the service out, which is how the tests get a server without schedules or without Emby.
  Deps deps() override {
    Deps d = EmbyApiTest::deps();
    d.Sonarr = withShows ? sonarrClient.get() : nullptr;
    d.Radarr = withShows ? radarrClient.get() : nullptr;
    if (!withEmby) d.Emby = nullptr;
    return d;
  }

  // The default version is new enough to open the Sonarr, Radarr and featured row gates, so a
  // plain home() is cached under "24:strue:rtrue:htrue".
  platform::http::ResponseRecorder home(std::string_view target = "/v1/home",
                                        std::string_view version = "0.2.30") {
    return testing::serve(routes(), "GET", target,
                          {{"Authorization", "Bearer tok-1"}, {"X-Halvo-Version", version}});
  }
  // `gates` is the middle of the key, from the limit to the featured row flag.
  // "7:strue:rtrue:hfalse" gives "u:<user>:home:v4:7:strue:rtrue:hfalse:d<device>". Spelling the
  // key out here makes a change of its format fail the tests.
  std::string pageKey(std::string_view gates) {
    return fmt::format("u:{}:home:v4:{}:d{}", session.EmbyUserID, gates, session.DeviceID);
  }
  // Counts log lines, not occurrences within a line, over everything `log` holds. After several
  // requests in one test the count is their sum.
  std::size_t logged(std::string_view message) {
    std::size_t n = 0;
    for (const auto& line : log.lines()) n += line.find(message) != std::string::npos;
    return n;
  }
  bool cached(std::string_view key) { return redisClient().get(ctx, key).has_value(); }
  // The two parameters that single out the viewer's permission listing from the favourites and
  // recent releases, which share its path.
  static platform::http::Values visibilityQuery() {
    return values({{"IncludeItemTypes", "Movie,Series"}, {"EnableUserData", "false"}});
  }
  std::string itemsPath() { return "/Users/" + session.EmbyUserID + "/Items"; }

  // Faults the four Emby lists (resume, favourites, next up, recent releases), `n` of them.
  void failLists(int n) {
    // The order matters to callers that fail fewer than four. failLists(3) leaves the recent
    // releases working, so the page is partial and not an error.
    const std::vector<halvo::testing::FakeEmbyFault> faults = {
        fault(itemsPath() + "/Resume", {}, 500),
        fault(itemsPath(), values({{"Filters", "IsFavorite"}}), 500),
        fault("/Shows/NextUp", {}, 500),
        fault(itemsPath(), values({{"SortBy", "PremiereDate"}}), 500),
    };
    // Takes the first `n` faults without a bounds check, so `n` must lie between 0 and 4.
    for (int i = 0; i < n; ++i) fakeEmby.addFault(faults[static_cast<std::size_t>(i)]);
  }
  // Without a name the id stands in for it, and the search text follows the name. A title added as
  // "m2" is therefore stored and searched as "m2", even though its payload says "Two".
  void addLibraryItem(std::string id, std::string type, std::string payload,
                      std::string name = {}) {
    store::LibraryItem item;
    item.ID = std::move(id);
    item.Type = std::move(type);
    // Reads the id from `item`, because the parameter was moved from two lines above.
    item.Name = name.empty() ? item.ID : name;
    item.SearchText = item.Name;
    item.Payload = std::move(payload);
    ASSERT_TRUE(store->UpsertLibraryItems(ctx, std::vector{item}, platform::Time::unix(1'700'000'000)));
  }

  store::Session session;
  // Both flags take effect at the next rebuild(), when deps() reads them.
  bool withShows = true;
  bool withEmby = true;
  halvo::testing::FakeSonarr fakeSonarr;
  halvo::testing::FakeRadarr fakeRadarr;
  std::unique_ptr<sonarr::Client> sonarrClient;
  std::unique_ptr<radarr::Client> radarrClient;
};

platform::json::Document parsed(const std::string& body) {
  auto doc = platform::json::parse(body);
  EXPECT_TRUE(doc) << body;
  return std::move(*doc);
}

// Keeps the page's own order, so front() is the row the television shows first. The ids are copied
// out and do not depend on the document.
std::vector<std::string> rowIds(const platform::json::Document& doc) {
  std::vector<std::string> out;
  for (const auto row : doc.root().find("rows")->elements())
    out.emplace_back(*row.find("id")->asString());
  return out;
}

TEST_F(HomeTest, MissThenByteIdenticalHit) {
  auto first = home();
  ASSERT_EQ(first.code(), 200) << first.body();
  EXPECT_EQ(first.sentHeader().get("X-Halvo-Cache"), "miss");
  const auto doc = parsed(first.body());
  EXPECT_EQ(doc.root().find("partial")->asBool(), false);
  for (const char* list : {"continueWatching", "nextUp", "favorites", "latestMovies"})
    EXPECT_TRUE(doc.root().find(list)->isArray()) << list;
  const auto ids = rowIds(doc);
  EXPECT_THAT(ids, ::testing::Contains("continue"));
  EXPECT_THAT(ids, ::testing::Contains("favorites"));
  EXPECT_THAT(ids, ::testing::Contains("latest-movies"));
  // The page is written without a trailing newline, unlike the error answers, which end in one.
  // The cached bytes have to be the same as those sent.
  EXPECT_THAT(first.body(), Not(HasSubstr("\n")));
  ASSERT_TRUE(cached(pageKey("24:strue:rtrue:htrue")));

  // Forgets the first page's requests, so that an empty list after the second page proves the hit
  // cost no call to Emby, not even to check the session.
  fakeEmby.clearRequests();
  auto second = home();
  EXPECT_EQ(second.code(), 200);
  EXPECT_EQ(second.sentHeader().get("X-Halvo-Cache"), "hit");
  EXPECT_EQ(second.body(), first.body());
  EXPECT_TRUE(fakeEmby.requests().empty());

  // The Emby queries of the four lists.
  fakeEmby.clearRequests();
  // 500 is cut to 100, both in the query sent to Emby and in the cache key. That key differs from
  // the first page's, so this request is a miss and the list queries can be inspected.
  ASSERT_EQ(home("/v1/home?limit=500").code(), 200);
  const auto resume = fakeEmby.requests("GET", itemsPath() + "/Resume");
  ASSERT_EQ(resume.size(), 1u);
  EXPECT_EQ(resume[0].query.get("Limit"), "100");
  EXPECT_EQ(resume[0].query.get("MediaTypes"), "Video");
  EXPECT_EQ(resume[0].query.get("EnableImageTypes"), "Backdrop,Primary,Logo");
  ASSERT_EQ(fakeEmby.requests("GET", "/Shows/NextUp").size(), 1u);
  bool sawLatest = false;
  // Favourites and permission listings may use this path too, so the recent releases are picked
  // out by their sort order, and `sawLatest` proves that the loop found them.
  for (const auto& r : fakeEmby.requests("GET", itemsPath())) {
    if (r.query.get("SortBy") != "PremiereDate") continue;
    sawLatest = true;
    const auto since = platform::Time::parseRFC3339(r.query.get("MinPremiereDate"));
    ASSERT_TRUE(since) << r.query.get("MinPremiereDate");
    EXPECT_THAT(std::string(r.query.get("MinPremiereDate")), ::testing::EndsWith("Z"));
    // The cast drops part hours and the division drops part days. A start 180 days back read a
    // little off the mark can come out as 179, hence the tolerance of one day.
    const auto days = std::chrono::duration_cast<std::chrono::hours>(
        platform::Time::now().sub(*since)).count() / 24;
    EXPECT_NEAR(static_cast<double>(days), 180, 1);
  }
  EXPECT_TRUE(sawLatest);
  EXPECT_TRUE(cached(pageKey("100:strue:rtrue:htrue")));
}

// The page leaves whole, its length declared, before it is cached; a television that hangs up as
// soon as it has the page still leaves it cached.
TEST_F(HomeTest, APageGoesOutBeforeItIsCachedAndIsCachedWhenTheClientLeaves) {
  // Passes everything on to a recorder and, at the first flush, notes the body sent so far and
  // cancels the client's context. This puts the hang-up exactly between sending the page and
  // storing it.
  class HangsUpOnFlush final : public platform::http::ResponseWriter {
   public:
    explicit HangsUpOnFlush(const platform::CancelScope& client) : client_(client) {}
    platform::http::Header& header() override { return rec.header(); }
    void WriteHeader(int code) override { rec.WriteHeader(code); }
    platform::Status write(std::string_view data) override { return rec.write(data); }
    void Flush() override {
      rec.Flush();
      // The body is noted before the cancel, so it shows what had gone out while the client was
      // still there.
      atFlush = rec.body();
      client_.cancel();
    }
    bool wroteHeader() const override { return rec.wroteHeader(); }
    int status() const override { return rec.status(); }
    void Abort() override { rec.Abort(); }
    platform::http::ResponseRecorder rec;
    std::string atFlush;

   private:
    const platform::CancelScope& client_;
  };
  auto req = testing::makeRequest("GET", "/v1/home",
                                  {{"Authorization", "Bearer tok-1"}, {"X-Halvo-Version", "0.2.30"}});
  // The request runs under this scope, so cancelling it in Flush() reaches the handler as a
  // departed client. It is declared before the writer, which keeps a reference to it.
  const auto client = platform::Context::background().withCancel();
  req.setContext(client);
  HangsUpOnFlush w(client);
  routes()(w, req);
  ASSERT_EQ(w.rec.code(), 200) << w.rec.body();
  EXPECT_EQ(w.rec.sentHeader().get("X-Halvo-Cache"), "miss");
  EXPECT_FALSE(w.atFlush.empty());
  // Equal bodies mean that nothing was written after the flush. The whole page, with the length it
  // declared, was out before the client left.
  EXPECT_EQ(w.atFlush, w.rec.body());
  EXPECT_EQ(w.rec.sentHeader().get("Content-Length"), std::to_string(w.rec.body().size()));
  // The entry exists although the request's context was cancelled before the store. A cache write
  // tied to that context would fail here and log "home cache write failed".
  auto stored = redisClient().get(ctx, pageKey("24:strue:rtrue:htrue"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, w.rec.body());
  EXPECT_EQ(logged("home cache write failed"), 0u);
}

TEST_F(HomeTest, VersionGatesAndLimitInTheKey) {
  // Limits of 0, -3 and "abc" all fall back to 24, while 7 is kept. The versions sit on the gates:
  // 0.1.53 closes the Sonarr row and 0.1.54 opens it, 0.2.26 closes the featured row and 0.2.27
  // opens it. Radarr is closed at 0.1.54 and open at 0.1.79. A leading "v" is accepted.
  struct Case {
    const char* target;
    const char* version;
    const char* gates;
  } cases[] = {
      {"/v1/home?limit=0", "0.1.54", "24:strue:rfalse:hfalse"},
      {"/v1/home?limit=-3", "0.1.53", "24:sfalse:rfalse:hfalse"},
      {"/v1/home?limit=abc", "0.1.79", "24:strue:rtrue:hfalse"},
      {"/v1/home?limit=7", "0.2.26", "7:strue:rtrue:hfalse"},
      {"/v1/home", "v0.2.27", "24:strue:rtrue:htrue"},
  };
  for (const auto& c : cases) {
    auto rec = home(c.target, c.version);
    ASSERT_EQ(rec.code(), 200) << c.target;
    EXPECT_TRUE(cached(pageKey(c.gates))) << c.gates;
    const auto ids = rowIds(parsed(rec.body()));
    const bool sonarrRow = std::find(ids.begin(), ids.end(), "sonarr-airing-today") != ids.end();
    if (std::string_view(c.gates).find("sfalse") != std::string_view::npos) {
      EXPECT_FALSE(sonarrRow) << c.gates;
    }
    // The featured row goes to the front of the page, so looking at the first row is enough to
    // show that it was left out.
    if (std::string_view(c.gates).find("hfalse") != std::string_view::npos) {
      EXPECT_TRUE(ids.empty() || ids.front() != "hero") << c.gates;
    }
  }
  // Without Sonarr and Radarr the gates read false whatever the version.
  withShows = false;
  // The version is now recent enough for all three gates. The s and r flags can be false only
  // because the services are missing, and the featured row does not need them.
  rebuild();
  ASSERT_EQ(home("/v1/home", "0.2.27").code(), 200);
  EXPECT_TRUE(cached(pageKey("24:sfalse:rfalse:htrue")));
}

TEST_F(HomeTest, AllFourListsFailing) {
  failLists(4);
  auto rec = home();
  EXPECT_EQ(rec.code(), 502);
  EXPECT_EQ(rec.body(), "{\"error\":\"could not reach the emby server\"}\n");
  EXPECT_FALSE(cached(pageKey("24:strue:rtrue:htrue")));
  // One line for each list, so no failure is swallowed by another.
  EXPECT_EQ(logged("home row failed"), 4u);
}

// Emby refusing the viewer's token on every list ends the session as on every other route; a
// refusal beside an outage is still the outage.
TEST_F(HomeTest, ListsAllRefusedByEmbyAnswer401) {
  // Three lists answer 401 and one 403. Both statuses count as Emby refusing the viewer, so the
  // mixture still ends the session.
  const std::vector<halvo::testing::FakeEmbyFault> refused = {
      fault(itemsPath() + "/Resume", {}, 401),
      fault(itemsPath(), values({{"Filters", "IsFavorite"}}), 401),
      fault("/Shows/NextUp", {}, 401),
      fault(itemsPath(), values({{"SortBy", "PremiereDate"}}), 403),
  };
  for (const auto& f : refused) fakeEmby.addFault(f);
  auto rec = home();
  EXPECT_EQ(rec.code(), 401);
  EXPECT_EQ(rec.body(), "{\"error\":\"emby rejected the session\"}\n");
  EXPECT_FALSE(cached(pageKey("24:strue:rtrue:htrue")));

  fakeEmby.clearFaults();
  // Three refusals and one 500 must give 502. A 401 here would sign the viewer out over what may
  // be a passing outage.
  for (std::size_t i = 0; i < 3; ++i) fakeEmby.addFault(refused[i]);
  fakeEmby.addFault(fault(itemsPath(), values({{"SortBy", "PremiereDate"}}), 500));
  rec = home();
  EXPECT_EQ(rec.code(), 502);
  EXPECT_EQ(rec.body(), "{\"error\":\"could not reach the emby server\"}\n");
}

// Emby forgot the viewer's sign-in: every page that fans out to Emby answers 401, so that the
// television signs in again.
TEST_F(HomeTest, AForgottenEmbySignInAnswers401OnEveryPage) {
  // The television's own token stays valid and only the Emby token behind it is unknown. The
  // request therefore passes the server's sign-in check, and the 401 comes from what Emby answers.
  session.EmbyToken = "a-token-emby-forgot";
  signIn(session);
  for (const char* target : {"/v1/home", "/v1/search?q=the", "/v1/library/items?type=Movie",
                             "/v1/genres/Drama/items", "/v1/screensaver"}) {
    auto rec = home(target);
    EXPECT_EQ(rec.code(), 401) << target << ": " << rec.body();
    // The exact text tells Emby's refusal apart from other reasons for a 401.
    EXPECT_EQ(rec.body(), "{\"error\":\"emby rejected the session\"}\n") << target;
  }
}

TEST_F(HomeTest, SomeListsFailingGiveAnUncachedPartialPage) {
  failLists(3);
  auto rec = home();
  ASSERT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.sentHeader().get("X-Halvo-Cache"), "miss");
  const auto doc = parsed(rec.body());
  EXPECT_EQ(doc.root().find("partial")->asBool(), true);
  // A list that failed is sent as an empty array and not left out, so the television can read all
  // four fields on a partial page.
  EXPECT_EQ(doc.root().find("favorites")->raw(), "[]");
  EXPECT_EQ(doc.root().find("nextUp")->raw(), "[]");
  EXPECT_FALSE(cached(pageKey("24:strue:rtrue:htrue")));
  // The faults are still in place and nothing was stored, so asking again tries Emby anew. Caching
  // the partial page would keep the gaps on screen for the whole HomeTTL.
  EXPECT_EQ(home().sentHeader().get("X-Halvo-Cache"), "miss");
}

TEST_F(HomeTest, ASonarrFailureAloneIsCachedWithoutItsRow) {
  halvo::testing::StandInFault sonarrDown;
  sonarrDown.method = "GET";
  sonarrDown.path = "/api/v3/calendar";
  sonarrDown.times = 0;
  sonarrDown.status = 500;
  fakeSonarr.addFault(sonarrDown);
  auto rec = home();
  ASSERT_EQ(rec.code(), 200);
  const auto doc = parsed(rec.body());
  // `partial` speaks for the four Emby lists alone. A page that lacks only its schedule row counts
  // as complete and is cached like any other.
  EXPECT_EQ(doc.root().find("partial")->asBool(), false);
  EXPECT_THAT(rowIds(doc), Not(::testing::Contains("sonarr-airing-today")));
  EXPECT_TRUE(cached(pageKey("24:strue:rtrue:htrue")));
  EXPECT_GE(logged("sonarr calendar row failed"), 1u);
}

// A client that hangs up while its cached page is read costs no upstream work: the failed read
// is no miss, and the request ends as abandoned.
TEST_F(HomeTest, AClientGoneAtTheCacheReadGetsNoMiss) {
  // Fills the cache first, so the read that fails below is for a page that does exist.
  ASSERT_EQ(home().code(), 200);
  const std::string key = pageKey("24:strue:rtrue:htrue");
  ASSERT_TRUE(cached(key));
  fakeEmby.clearRequests();
  auto gone = platform::Context::background().withCancel();
  // Cancelled before the handler starts, so its first cache read already fails. Treating that
  // failure as a miss would set off the fetches for a client that is no longer there.
  gone.cancel();
  auto req = testing::makeRequest("GET", "/v1/home", {{"X-Halvo-Version", "0.2.30"}});
  req.setContext(gone);
  platform::http::ResponseRecorder rec;
  // Calls the handler directly with the session, past the sign-in check, which might otherwise be
  // the one to trip over the cancelled context.
  homeArea->handleHome(rec, req, session);
  EXPECT_EQ(rec.code(), 499);
  EXPECT_TRUE(fakeEmby.requests().empty());
  EXPECT_EQ(logged("home row failed"), 0u);
  EXPECT_TRUE(cached(key));
}

// A server made without an Emby client (as a benchmark makes it) answers a miss as if Emby
// were unreachable.
TEST_F(HomeTest, WithoutAnEmbyClientAMissIsAnError) {
  // Leaves deps() without an Emby client. Each list then has to fail by itself, which is why four
  // failures are logged and the answer is the same 502 as for an outage.
  withEmby = false;
  rebuild();
  auto rec = home();
  EXPECT_EQ(rec.code(), 502);
  EXPECT_EQ(rec.body(), "{\"error\":\"could not reach the emby server\"}\n");
  EXPECT_EQ(logged("home row failed"), 4u);
}

// Holds the answers of the four lists until `until` says so (polled), then lets them go; whether
// it said so before its deadline is in `arrived`.
class HeldLists {
 public:
  // Adds one held fault per list, all waiting on the same context, so a single cancel lets them go
  // together. Resume and Next Up are known by their path, and the other two by their query.
  // Permission listings match none of these and are answered at once, which lets a test wait for
  // one.
  HeldLists(halvo::testing::FakeEmby& emby, const std::string& itemsPath,
            std::function<bool()> until)
      : release_(platform::Context::background().withCancel()) {
    halvo::testing::FakeEmbyFault held;
    held.method = "GET";
    held.times = 0;
    held.holdUntil = release_.ctx();
    for (auto path : {itemsPath + "/Resume", std::string("/Shows/NextUp")}) {
      held.path = path;
      emby.addFault(held);
    }
    held.path = itemsPath;
    held.query = values({{"Filters", "IsFavorite"}});
    emby.addFault(held);
    held.query = values({{"SortBy", "PremiereDate"}});
    emby.addFault(held);
    releaser_ = std::jthread([this, until = std::move(until)] {
      // Bounds the wait. If the awaited request never comes, the lists are released anyway and the
      // test fails on `arrived` instead of hanging.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < deadline) {
        if (until()) {
          // Set before the release. The page cannot finish while its lists are held, so by the
          // time a test has its answer the flag has its final value.
          arrived = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      // Runs whether the condition was met or the deadline passed, so no held request is left
      // waiting on it.
      release_.cancel();
    });
  }
  std::atomic<bool> arrived = false;

 private:
  platform::CancelScope release_;
  // Declared last, so it is joined first on destruction, while `release_` and `arrived` still
  // exist. The loop takes no stop token, so the join lasts until the condition holds or the
  // deadline passes. Whatever `until` refers to must outlive this object.
  std::jthread releaser_;
};

TEST_F(HomeTest, FetchesRunSideBySide) {
  // Each of the four lists answers only after every one of them has arrived: run one after
  // another, the page could never be built.
  auto listsArrived = [&] {
    std::size_t n = fakeEmby.requests("GET", itemsPath() + "/Resume").size() +
                    fakeEmby.requests("GET", "/Shows/NextUp").size();
    // Counts only the favourites and recent releases queries. A permission listing on the same
    // path must not pass for a list that has arrived.
    for (const auto& r : fakeEmby.requests("GET", itemsPath()))
      n += r.query.get("Filters") == "IsFavorite" || r.query.get("SortBy") == "PremiereDate";
    return n >= 4;
  };
  HeldLists held(fakeEmby, itemsPath(), listsArrived);
  auto rec = home();
  ASSERT_EQ(rec.code(), 200) << rec.body();
  // False would mean that the lists were let go by the deadline and not by all four being under
  // way at once.
  EXPECT_TRUE(held.arrived);
  EXPECT_EQ(parsed(rec.body()).root().find("partial")->asBool(), false);
}

TEST_F(HomeTest, PagesShareTheGatewaysWorkers) {
  constexpr int kPages = 10;
  for (int i = 0; i < kPages; ++i) {
    (void)cache->InvalidateUser(ctx, session.EmbyUserID);
    auto rec = home();
    ASSERT_EQ(rec.code(), 200) << rec.body();
    ASSERT_EQ(rec.sentHeader().get("X-Halvo-Cache"), "miss");
  }
  // One page at a time never needs more workers than one page has fetches; a thread per fetch
  // would have started ten times as many.
  const platform::TaskPool::Stats stats = gateway->tasks().stats();
  // A task may run on a pool thread or on the thread waiting for it, so both counts are needed for
  // the number of fetches.
  const std::uint64_t fetches = stats.tasksRun + stats.tasksRunByWaiters;
  // At least the four Emby lists per page, so 40 for ten pages. This also keeps the next check
  // from passing on an idle pool.
  ASSERT_GE(fetches, 4u * kPages);
  // Compares against the average fetches per page. With 80 fetches over ten pages, at most 8
  // threads may have been created, where one per fetch would make 80.
  EXPECT_LE(stats.threadsCreated, fetches / kPages);
  // Each page without shelves asks for them in the background, one build at a time: on a
  // worker kept for it (a second at most, when a page asks while the first is still leaving
  // its last job), not on a thread per page.
  gateway->waitBackground();
  // Read after the background work has ended, so the figures no longer change.
  const BackgroundTasks::Stats jobs = gateway->backgroundStats();
  EXPECT_GE(jobs.threadsCreated, 1u);
  EXPECT_LE(jobs.threadsCreated, 2u);
  EXPECT_EQ(jobs.refused, 0u);
}

TEST_F(HomeTest, RecommendationRowsAreCheckedWhileTheListsAreFetched) {
  const auto movies = fakeEmby.ids("Movie");
  const std::string shown = movies.at(0), hidden = movies.at(1);
  // The title stays in the library but disappears from this viewer's own listing, which is what
  // the permission check goes by.
  fakeEmby.hideFromUser("alice", hidden);
  std::string shelf = R"([{"id":"curated:mine","title":"Mine","kind":"curated","items":[)";
  shelf += *fakeEmby.itemJSON(shown, "alice") + "," + *fakeEmby.itemJSON(hidden, "alice") + "]}]";
  // Puts the shelf straight into the cache the page reads its recommendation rows from, so no
  // background build is needed. The hidden title is in it on purpose, to be filtered out on the
  // way to the page.
  ASSERT_TRUE(redisClient().set(ctx, "r:" + session.EmbyUserID + ":rows:v3", shelf, {}));
  // The lists answer only once the viewer's listing of the shelf's titles has been asked for.
  auto checked = [&] {
    for (const auto& r : fakeEmby.requests("GET", itemsPath()))
      if (!r.query.get("Ids").empty()) return true;
    return false;
  };
  HeldLists held(fakeEmby, itemsPath(), checked);
  auto rec = home();
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_TRUE(held.arrived);
  EXPECT_THAT(rec.body(), Not(HasSubstr(hidden)));
  std::size_t asked = 0;
  for (const auto& r : fakeEmby.requests("GET", itemsPath())) asked += !r.query.get("Ids").empty();
  // One listing covers both titles of the shelf. A second would mean that the rows were checked
  // again after the lists came in.
  EXPECT_EQ(asked, 1u);
}

TEST_F(HomeTest, TenConcurrentFeaturedRowsMakeOneCalendarCallPerService) {
  fakeSonarr.clearRequests();
  fakeRadarr.clearRequests();
  // Taken once and shared by the threads, so that they all ask for the same day even when the test
  // runs across midnight.
  const platform::Time now = platform::Time::now();
  // Holds the threads until all ten are ready, so that they meet the empty calendar caches
  // together. Started one by one, the first could fill them and hide a missing guard against
  // duplicate calls.
  std::latch start(10);
  {
    // The inner block ends the threads' lifetime. Their destructors join them, so the requests are
    // counted after the last row is done.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 10; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        (void)homeArea->heroRow(ctx, {}, session, now);
      });
    }
  }
  EXPECT_EQ(fakeSonarr.requests("GET", "/api/v3/calendar").size(), 1u);
  EXPECT_EQ(fakeRadarr.requests("GET", "/api/v3/calendar").size(), 1u);
  // Both keys use the local date in the Radarr time zone, the premieres of Sonarr included.
  const std::string date = airing::localDate(now, cfg.RadarrLocation);
  EXPECT_TRUE(cached("radarr:released:v1:" + date));
  EXPECT_TRUE(cached("sonarr:premieres:v1:" + date));
}

TEST_F(HomeTest, ARestrictedViewerSeesNoHiddenLibraryTitle) {
  addLibraryItem("pin-ok", "Movie", R"({"Id":"pin-ok","Name":"Open","Type":"Movie"})");
  addLibraryItem("pin-hidden", "Movie", R"({"Id":"pin-hidden","Name":"Closed","Type":"Movie"})");
  store::HeroPolicy policy;
  // The hidden title is pinned first, so its absence below is due to the permission check and not
  // to its place in the row.
  policy.PinnedItemIDs = {"pin-hidden", "pin-ok"};
  ASSERT_TRUE(store->SetHeroPolicy(ctx, policy));
  // The viewer's own listing of those ids holds only the one they may open.
  fakeEmby.addFault(fault(itemsPath(), visibilityQuery(), 200, R"({"Items":[{"Id":"pin-ok"}],"TotalRecordCount":1})"));
  // Called with no page rows, so the pins are the only titles that can appear.
  auto row = homeArea->heroRow(ctx, {}, session, platform::Time::now());
  ASSERT_TRUE(row);
  ASSERT_EQ(row->Items.size(), 1u);
  EXPECT_THAT(std::string(row->Items[0].bytes()), HasSubstr(R"("Id":"pin-ok")"));

  // When the check fails, no library title is featured.
  fakeEmby.clearFaults();
  // A failed check counts as a refusal. The pins are still stored, yet there is no row at all,
  // because showing them could reveal a title the viewer may not open.
  fakeEmby.addFault(fault(itemsPath(), visibilityQuery(), 500));
  EXPECT_FALSE(homeArea->heroRow(ctx, {}, session, platform::Time::now()));
  EXPECT_EQ(logged("hero permission check failed; hiding library titles"), 1u);
}

TEST_F(HomeTest, TheFeaturedRowComesFirstWithPinsAndPrimeSubtitle) {
  addLibraryItem("pin-1", "Series", R"({"Id":"pin-1","Name":"Pinned","Type":"Series"})");
  store::HeroPolicy policy;
  policy.PinnedItemIDs = {"pin-1"};
  policy.PrimeSubtitle = "Tonight only";
  ASSERT_TRUE(store->SetHeroPolicy(ctx, policy));
  fakeEmby.addFault(fault(itemsPath(), visibilityQuery(), 200, R"({"Items":[{"Id":"pin-1"}]})"));
  auto rec = home();
  ASSERT_EQ(rec.code(), 200);
  const auto doc = parsed(rec.body());
  const auto first = *doc.root().find("rows")->elements().begin();
  EXPECT_EQ(first.find("id")->asString(), "hero");
  EXPECT_EQ(first.find("title")->asString(), "Featured");
  const auto card = *first.find("items")->elements().begin();
  // Compares the exact bytes of the card. The policy's subtitle takes the place of the reason on
  // the leading card, and the title's own fields are kept.
  EXPECT_EQ(card.raw(),
            R"({"HalvoHeroLabel":"FROM YOUR LIBRARY","HalvoHeroReason":"Tonight only","Id":"pin-1","Name":"Pinned","Type":"Series"})");
}

// --- external ratings on the page --------------------------------------------------------------

class HomeRatingsTest : public testing::RatingsTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fakeSonarr.status());
    fakeSonarr.clear();
    sonarrClient = std::make_unique<sonarr::Client>(fakeSonarr.url(), fakeSonarr.apiKey(),
                                                    std::chrono::seconds(20));
    RatingsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    session = signInAs("tok-1", "alice");
  }
  Deps deps() override {
    Deps d = RatingsTest::deps();
    d.Sonarr = sonarrClient.get();
    return d;
  }
  platform::http::ResponseRecorder home(std::string_view target = "/v1/home") {
    return testing::serve(routes(), "GET", target,
                          {{"Authorization", "Bearer tok-1"}, {"X-Halvo-Version", "0.2.30"}});
  }
  std::string itemsPath() { return "/Users/" + session.EmbyUserID + "/Items"; }
  // Stored ratings for `itemId`'s title, found through its remembered reference.
  void rate(std::string_view itemId, const store::RatingKey& key) {
    // Two records are needed. The first ties the item id to its title's key, and the second holds
    // the ratings under that key.
    ASSERT_TRUE(store->SaveItemRatingRef(ctx, itemId, key).has_value());
    storeRatings(key, R"([{"source":"imdb","value":7.8}])");
  }
  static std::string listBody(std::string_view items) {
    return fmt::format(R"({{"Items":[{}],"TotalRecordCount":0}})", items);
  }

  store::Session session;
  halvo::testing::FakeSonarr fakeSonarr;
  std::unique_ptr<sonarr::Client> sonarrClient;
};

// How a stored imdb value of 7.8 appears on a card: the score becomes text and gains a display
// name and a scale.
constexpr std::string_view kRatedImdb =
    R"("HalvoRatings":[{"source":"imdb","name":"IMDb","score":"7.8","scale":"/10"}])";

TEST_F(HomeRatingsTest, ThePageCarriesStoredRatingsRowsFirstUnderTheCap) {
  // The next episode of the series being resumed leaves Continue Watching, so it is only in the
  // Next Up list, which comes after every row.
  fakeEmby.addFault(fault(itemsPath() + "/Resume", {}, 200,
                          listBody(R"({"Id":"r1","Name":"Pilot","Type":"Episode","SeriesId":"s1"})")));
  fakeEmby.addFault(fault("/Shows/NextUp", {}, 200,
                          listBody(R"({"Id":"n1","Name":"Two","Type":"Episode","SeriesId":"s1"})")));
  fakeEmby.addFault(fault(itemsPath(), values({{"Filters", "IsFavorite"}}), 200,
                          listBody(R"({"Id":"f1","Name":"Fav","Type":"Movie"})")));
  fakeEmby.addFault(fault(itemsPath(), values({{"SortBy", "PremiereDate"}}), 200, listBody("")));
  // The episode is rated through a "show" key and the film through a "movie" key. The resumed
  // episode r1 gets none, to show that an unrated title leaves the page unchanged.
  rate("n1", {"show", "tmdb", "10"});
  rate("f1", {"movie", "tmdb", "11"});

  auto first = home();
  ASSERT_EQ(first.code(), 200) << first.body();
  const auto doc = parsed(first.body());
  const std::string fav = R"({"HalvoRatings":[{"source":"imdb","name":"IMDb","score":"7.8","scale":"/10"}],"Id":"f1","Name":"Fav","Type":"Movie"})";
  EXPECT_EQ(doc.root().find("favorites")->raw(), "[" + fav + "]");
  EXPECT_THAT(std::string(doc.root().find("nextUp")->raw()), HasSubstr(kRatedImdb));
  EXPECT_EQ(doc.root().find("continueWatching")->raw(),
            R"([{"Id":"r1","Name":"Pilot","Type":"Episode","SeriesId":"s1"}])");
  std::map<std::string, std::string> rows;
  for (const auto row : doc.root().find("rows")->elements())
    rows.emplace(*row.find("id")->asString(), row.find("items")->raw());
  EXPECT_THAT(rows["favorites"], HasSubstr(kRatedImdb));
  // The featured row is built from the decorated rows, so its card shows the ratings too.
  EXPECT_EQ(rowIds(doc).front(), "hero");
  EXPECT_THAT(rows["hero"], HasSubstr(kRatedImdb));
  // The cached page is the decorated one.
  auto hit = home();
  EXPECT_EQ(hit.sentHeader().get("X-Halvo-Cache"), "hit");
  EXPECT_EQ(hit.body(), first.body());

  // 600 distinct titles in a recommendation shelf fill the decoration's cap before the lists
  // are reached: the Next Up episode is no longer looked up.
  std::string shelf = R"([{"id":"because:big","title":"Big","kind":"because","items":[)";
  for (int i = 0; i < 600; ++i)
    shelf += fmt::format(R"({}{{"Id":"c{}","Name":"C{}","Type":"Movie"}})", i ? "," : "", i, i);
  shelf += "]}]";
  // Stored where the page reads its recommendation rows, which are decorated before the four
  // lists.
  ASSERT_TRUE(redisClient().set(ctx, "r:" + session.EmbyUserID + ":rows:v3", shelf, {}));
  // A limit of 25 gives a new cache key. With the default limit the page cached above would
  // answer, and the shelf would never be seen.
  auto capped = home("/v1/home?limit=25");
  ASSERT_EQ(capped.code(), 200);
  const auto cappedDoc = parsed(capped.body());
  EXPECT_THAT(rowIds(cappedDoc), ::testing::Contains("because:big"));
  EXPECT_THAT(std::string(cappedDoc.root().find("nextUp")->raw()), Not(HasSubstr("HalvoRatings")));
}

TEST_F(HomeRatingsTest, PremieredSeriesCarryTheirRatingsOnTheFeaturedRow) {
  const platform::Time now = platform::Time::now();
  fakeSonarr.addSeries({.id = 1, .tvdbId = 100, .title = "Night Desk", .year = 2011,
                        .seasons = {1, 2}});
  // The first episode of season 2, aired 72 hours ago and already on file, makes this a recent
  // season premiere and gives the card its "NEW SEASON" label.
  fakeSonarr.addEpisode({.id = 1, .seriesId = 1, .season = 2, .number = 1,
                         .airs = now.add(-std::chrono::hours(72)), .hasFile = true});
  store::LibraryItem series;
  series.ID = "e-1";
  series.Type = "Series";
  // Sonarr and the library share no id in this test. The same name and the same year, 2011, are
  // all that joins the premiere to the library title.
  series.Name = "Night Desk";
  series.ProductionYear = 2011;
  series.SearchText = series.Name;
  series.Payload = R"({"Id":"e-1","Name":"Night Desk","Type":"Series"})";
  ASSERT_TRUE(store->UpsertLibraryItems(ctx, std::vector{series}, platform::Time::unix(1'700'000'000)));
  fakeEmby.addFault(fault(itemsPath(),
                          values({{"IncludeItemTypes", "Movie,Series"}, {"EnableUserData", "false"}}),
                          200, listBody(R"({"Id":"e-1"})")));
  rate("e-1", {"show", "tmdb", "12"});

  // Skips the page, so its own rating step never runs. The ratings on this card have to come from
  // the step that decorates the featured row's sources.
  auto row = homeArea->heroRow(ctx, {}, session, now);
  ASSERT_TRUE(row);
  ASSERT_EQ(row->Items.size(), 1u);
  EXPECT_THAT(std::string(row->Items[0].bytes()), HasSubstr(R"("HalvoHeroLabel":"NEW SEASON")"));
  EXPECT_THAT(std::string(row->Items[0].bytes()), HasSubstr(kRatedImdb));
}

// --- hero policy administration ----------------------------------------------------------------

class HeroAdminTest : public HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The admin token has to be in the configuration before the server is rebuilt with it.
    cfg.AdminToken = "admin-secret";
    rebuild();
    signIn(session);
    // The titles cover the odd cases. This payload's name has spaces around it, s1 spells its type
    // in lower case, and e1 matches a search for "film" but is an episode, which cannot be
    // featured.
    addLibraryItem("m1", "Movie", R"({"Id":"m1","Name":" Film One ","Type":"Movie","PremiereDate":"2021-05-01T00:00:00.0000000Z"})",
                   "Film One");
    addLibraryItem("s1", "Series", R"({"Id":"s1","Name":"Show One","Type":"series"})");
    addLibraryItem("e1", "Episode", R"({"Id":"e1","Name":"Film One Pilot","Type":"Episode"})",
                   "Film One Pilot");
    addLibraryItem("m2", "Movie", R"({"Id":"m2","Name":"Two","Type":"Movie"})");
    addLibraryItem("m3", "Movie", R"({"Id":"m3","Name":"Three","Type":"Movie"})");
    addLibraryItem("m4", "Movie", R"({"Id":"m4","Name":"Four","Type":"Movie"})");
  }
  platform::http::ResponseRecorder admin(std::string method, std::string_view target,
                                         std::string body = {}) {
    return testing::serve(routes(), std::move(method), target,
                          {{"Authorization", "Bearer admin-secret"}}, std::move(body));
  }
};

TEST_F(HeroAdminTest, Search) {
  auto rec = admin("GET", "/admin/api/hero/search?q=film");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  // The episode "Film One Pilot" matches the search as well but is left out. The name comes
  // without its outer spaces, and the year is read from the premiere date.
  EXPECT_EQ(rec.body(), "{\"items\":[{\"id\":\"m1\",\"name\":\"Film One\",\"type\":\"Movie\",\"year\":2021}]}\n");
  // Two encoded spaces are blank once trimmed and give an empty list, as a missing `q` does.
  // Neither matches the whole library.
  EXPECT_EQ(admin("GET", "/admin/api/hero/search?q=%20%20").body(), "{\"items\":[]}\n");
  EXPECT_EQ(admin("GET", "/admin/api/hero/search").body(), "{\"items\":[]}\n");
  EXPECT_EQ(admin("GET", "/admin/api/hero/search?q=pilot").body(), "{\"items\":[]}\n");
}

TEST_F(HeroAdminTest, SavingAPolicy) {
  // The first case is cleaned to m1 and s1: the spaces are trimmed, and the repeat and the empty
  // id are dropped. The padded body is 1,048,578 bytes, two more than kHeroPolicyBodyLimit, and
  // would be valid JSON if read whole. The other refusals are a fifth pin, an episode, an unknown
  // id, an unreadable date and a NUL in the subtitle.
  struct Case {
    std::string body;
    int status;
    const char* answer;
  } cases[] = {
      {R"({"pinnedItemIds":[" m1 ","m1","","s1"],"primeSubtitle":"Hi"})", 200, R"({"saved":true})"},
      {R"({"pinnedItemIds":["m1","s1","m2","m3","m4"]})", 400,
       R"({"error":"the hero can pin at most four titles"})"},
      {R"({"pinnedItemIds":["e1"]})", 400,
       R"({"error":"every pinned item must be a playable library film or series"})"},
      {R"({"pinnedItemIds":["gone"]})", 400,
       R"({"error":"every pinned item must be a playable library film or series"})"},
      {R"({"schedules":[{"id":"a","itemId":"m1","startAt":"yesterday"}]})", 400,
       R"({"error":"invalid hero policy"})"},
      {"{" + std::string(1 << 20, ' ') + "}", 400, R"({"error":"invalid hero policy"})"},
      {R"({"pinnedItemIds":["m1"],"primeSubtitle":"Tonight\u0000"})", 400,
       R"({"error":"invalid hero policy"})"},
  };
  for (const auto& c : cases) {
    auto rec = admin("POST", "/admin/api/hero-policy", c.body);
    // Prints only the start of the body, so a failure on the padded case does not fill the output
    // with a megabyte of spaces.
    EXPECT_EQ(rec.code(), c.status) << c.body.substr(0, 80);
    EXPECT_EQ(rec.body(), std::string(c.answer) + "\n") << c.body.substr(0, 80);
  }
  // Read after all the refusals, so it shows that none of them replaced or partly overwrote the
  // one policy that was accepted.
  auto stored = store->HeroPolicy(ctx);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->PinnedItemIDs, (std::vector<std::string>{"m1", "s1"}));
  EXPECT_EQ(stored->PrimeSubtitle, "Hi");
  // Four pins are the most allowed, and five were refused above.
  EXPECT_EQ(admin("POST", "/admin/api/hero-policy", R"({"pinnedItemIds":["m1","s1","m2","m3"]})").code(), 200);
}

TEST_F(HeroAdminTest, ASaveClearsEveryViewersPages) {
  ASSERT_EQ(home().code(), 200);
  const std::string key = pageKey("24:strue:rtrue:htrue");
  ASSERT_TRUE(cached(key));
  // Recommendation rows do not depend on the hero policy and are costly to rebuild, so a save must
  // leave them while it clears the pages.
  ASSERT_TRUE(redisClient().set(ctx, "r:" + session.EmbyUserID + ":rows:v3", "[]", {}));
  ASSERT_EQ(admin("POST", "/admin/api/hero-policy", R"({"schedules":[]})").code(), 200);
  EXPECT_FALSE(cached(key));
  EXPECT_TRUE(cached("r:" + session.EmbyUserID + ":rows:v3"));
  EXPECT_EQ(home().sentHeader().get("X-Halvo-Cache"), "miss");
}

TEST_F(HeroAdminTest, AdminView) {
  auto encode = [](const HeroAdminPolicy& p) {
    std::string out;
    platform::json::Writer w(out);
    EXPECT_TRUE(writeJSON(w, p));
    return out;
  };
  // With no policy saved yet the schedules are null. After a save without any they are an empty
  // array, as the second view below shows.
  EXPECT_EQ(encode(homeArea->heroAdminPolicy(ctx)),
            R"({"pinnedItems":[],"primeSubtitle":"","schedules":null})");
  ASSERT_EQ(admin("POST", "/admin/api/hero-policy",
                  R"({"pinnedItemIds":["s1","m1"],"primeSubtitle":" Hello "})")
                .code(),
            200);
  // The policy still names m1 after its title has left the library. The view skips such a pin and
  // keeps the rest in order.
  exec("DELETE FROM library_items WHERE id = 'm1'");
  // The name and the lower-case type come from the stored payload: the library row itself was
  // added with the name "s1" and the type "Series". The subtitle was trimmed when it was saved.
  EXPECT_EQ(
      encode(homeArea->heroAdminPolicy(ctx)),
      R"({"pinnedItems":[{"id":"s1","name":"Show One","type":"series"}],"primeSubtitle":"Hello","schedules":[]})");
}

}  // namespace
}  // namespace halvo::api
