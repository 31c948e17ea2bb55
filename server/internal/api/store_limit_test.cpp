// A database that stops answering must not hold any request of the television's API: every
// device route, called while PostgreSQL is frozen (reached through a relay the test freezes, so
// the server other suites share is untouched), answers having waited out one store budget at
// most, however many store calls it makes, however deep (the ranking engine's reads under a
// search among them) and on however many threads (a page's parallel fetches). The budgets that
// ran out while a route answered are counted rather than its time measured: at a load of 40,
// routes that waited out one budget of 3 s took up to 7.3 s, as long as two budgets would.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <semaphore>
#include <string>
#include <vector>

#include "adminevents/bus.h"
#include "api/engine_test_support.h"
#include "api/gateway.h"
#include "api/recommend_sources.h"
#include "api/test_support.h"
#include "platform/pg/call_tally.h"
#include "recommend/engine.h"
#include "testing/tcp_proxy.h"

namespace halvo::api {
namespace {

using namespace std::chrono_literals;
using halvo::testing::viaPort;
using testing::serve;

// The store budget of each request here: short, so the test is quick.
constexpr auto kBudget = 3s;
// Routes called at once: enough to share the frozen store's connections, few enough that the
// test's own load does not make up most of a route's time.
constexpr std::ptrdiff_t kSideBySide = 8;
// How long the test waits for one answer before it gives the route up as held.
constexpr auto kHeld = 60s;

class FrozenStore : public testing::EmbyApiTest {
 protected:
  void TearDown() override {
    if (proxy) proxy->restore();
    frozenApi.reset();
    engine.reset();
    library.reset();
    source.reset();
    frozenBus.reset();
    if (frozen) frozen->Close();
    proxy.reset();
    EmbyApiTest::TearDown();
  }

  // A path for `pattern` with every wildcard filled in with a plausible value.
  std::string pathFor(std::string pattern) const {
    const std::map<std::string, std::string> values = {
        {"id", movie},
        {"itemId", movie},
        {"deviceID", "dev-2"},
        {"frame", "0.jpg"},
        {"file", "gw:x:en:plain.srt"},
        {"phase", "progress"},
        {"imageType", "Primary"},
        {"genre", "Drama"},
        {"mediaType", "movie"},
        {"foreignId", "1"},
        {"action", "read"},
    };
    static const std::regex kWildcard(R"(\{([A-Za-z]+)\})");
    std::string out;
    std::sregex_iterator it(pattern.begin(), pattern.end(), kWildcard), end;
    std::size_t at = 0;
    for (; it != end; ++it) {
      out.append(pattern, at, static_cast<std::size_t>(it->position(0)) - at);
      auto v = values.find((*it)[1].str());
      out.append(v == values.end() ? "x" : v->second);
      at = static_cast<std::size_t>(it->position(0) + it->length(0));
    }
    out.append(pattern, at);
    return out;
  }

  std::unique_ptr<halvo::testing::TcpProxy> proxy;
  std::optional<store::Store> frozen;
  std::unique_ptr<adminevents::Bus> frozenBus;
  std::optional<EmbyItemSource> source;
  std::optional<StoreLibrarySource> library;
  std::optional<recommend::Engine> engine;
  std::unique_ptr<testing::WholeApi> frozenApi;
  std::string movie;
};

TEST_F(FrozenStore, EveryDeviceRouteAnswersWithinTheStoreLimit) {
  // The engine ranks from the library the stand-in Emby holds, imported beforehand.
  exec("TRUNCATE library_items, sync_runs CASCADE");
  testing::EngineOverLibrary imported;
  ASSERT_NO_FATAL_FAILURE(imported.build(ctx, *embyClient, *store, fakeEmby, log.logger()));
  movie = fakeEmby.ids("Movie").at(0);

  auto [unused, pgPort] = viaPort(databaseUrl(), 0);
  auto p = halvo::testing::TcpProxy::start("127.0.0.1", pgPort);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  proxy = std::move(*p);
  auto opened = store::Store::Open(ctx, viaPort(databaseUrl(), proxy->port()).first,
                                   store::testing::kTestSecretsKey);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  frozen.emplace(std::move(*opened));
  frozenBus = std::make_unique<adminevents::Bus>(&*frozen, log.logger());
  source.emplace(*embyClient);
  library.emplace(*frozen);
  engine.emplace(*source, log.logger());
  engine->Library = &*library;
  engine->Behavior = &*library;

  Deps d = deps();
  d.StoreBudget = kBudget;
  d.Store = &*frozen;
  d.AdminEvents = frozenBus.get();
  d.Recommender = &*engine;
  frozenApi = testing::wholeApi(cfg, d);
  const auto handler = frozenApi->handler();
  // Every route of the television's API, as a walk of the whole table lists them.
  std::vector<std::string> patterns;
  for (const std::string& p : frozenApi->routePatterns) {
    if (p.find(" /v1/") != std::string::npos || p.starts_with("/v1/")) patterns.push_back(p);
  }
  ASSERT_GT(patterns.size(), 40u);

  // The viewer's session copy is in Redis, as for any television that made a call lately.
  signInAs("tok-1", "alice");
  const testing::Headers auth = {{"Authorization", "Bearer tok-1"}};
  ASSERT_EQ(serve(handler, "GET", "/v1/auth/session", auth).code(), 200);

  proxy->freeze();
  struct Answer {
    int status = 0;
    // Store budgets that ran out under the request, its own and any set afresh beneath it.
    int budgetsRunOut = 0;
    std::chrono::steady_clock::duration took{};
  };
  struct Call {
    std::string method, path;
    std::future<Answer> answer;
  };
  // Declared before the calls: their tasks, waited for when `calls` goes, still take turns.
  std::counting_semaphore<kSideBySide> turns(kSideBySide);
  std::vector<Call> calls;
  // Whatever happens, the store answers again before the calls still waiting are given up.
  struct Thaw {
    halvo::testing::TcpProxy& proxy;
    ~Thaw() { proxy.restore(); }
  } thaw{*proxy};
  const auto call = [&](std::string method, std::string path, std::string body) {
    Call c{method, path, {}};
    c.answer = std::async(std::launch::async, [&, method, path, body] {
      turns.acquire();
      struct Done {
        std::counting_semaphore<kSideBySide>& turns;
        ~Done() { turns.release(); }
      } done{turns};
      auto tally = std::make_shared<platform::pg::CallLimitTally>();
      const platform::http::Handler tallied = [&handler, tally](platform::http::ResponseWriter& w,
                                                                platform::http::Request& req) {
        req.setContext(platform::pg::tallyCallLimits(req.ctx(), tally));
        handler(w, req);
      };
      const auto start = std::chrono::steady_clock::now();
      const int status =
          serve(tallied, method, path,
                {{"Authorization", "Bearer tok-1"}, {"Content-Type", "application/json"}}, body)
              .code();
      return Answer{status, tally->ranOut.load(), std::chrono::steady_clock::now() - start};
    });
    calls.push_back(std::move(c));
  };
  for (const std::string& pattern : patterns) {
    // Sign-out drops the session copy the other calls are let in by: it goes last, alone.
    if (pattern == "POST /v1/auth/logout") continue;
    // Sign-in is made with credentials Emby takes, so that it reaches the store.
    if (pattern == "POST /v1/auth/login") {
      call("POST", "/v1/auth/login",
           R"({"username":"alice","password":"alice-password","deviceId":"tv-9"})");
      continue;
    }
    const auto space = pattern.find(' ');
    // A pattern without a method takes any: asked by GET.
    const std::string method = space == std::string::npos ? "GET" : pattern.substr(0, space);
    const std::string path = space == std::string::npos ? pattern : pattern.substr(space + 1);
    call(method, pathFor(path), method == "GET" ? "" : "{}");
  }

  // What the routes whose reads all have a fallback answer without them. Each reads the store
  // before anything else, so its budget runs out: the count sees a budget spent.
  const std::map<std::string, int> fallbacks = {
      {"GET /v1/status", 200},
      {"GET /v1/theme", 200},
      {"GET " + pathFor("/v1/items/{id}/playback"), 200},
  };
  std::size_t checked = 0;
  const auto settle = [&](Call& c) {
    SCOPED_TRACE(c.method + " " + c.path);
    ASSERT_EQ(c.answer.wait_for(kHeld), std::future_status::ready) << "held by the frozen store";
    const Answer a = c.answer.get();
    EXPECT_GT(a.status, 0);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(a.took).count();
    EXPECT_LE(a.budgetsRunOut, 1) << "store budgets waited out, in " << ms << " ms";
    if (auto f = fallbacks.find(c.method + " " + c.path); f != fallbacks.end()) {
      EXPECT_EQ(a.status, f->second);
      EXPECT_EQ(a.budgetsRunOut, 1) << ms << " ms";
      ++checked;
    }
  };
  for (auto& c : calls) settle(c);
  EXPECT_EQ(checked, fallbacks.size());
  call("POST", "/v1/auth/logout", "");
  settle(calls.back());
}

}  // namespace
}  // namespace halvo::api
