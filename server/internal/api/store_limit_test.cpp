// A database that stops answering must not hold any request of the television's API: every
// device route, called while PostgreSQL is frozen (reached through a relay the test freezes, so
// the server other suites share is untouched), answers within the store's call limit, however
// deep its store calls are made (the ranking engine's reads under a search among them).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "adminevents/bus.h"
#include "api/engine_test_support.h"
#include "api/gateway.h"
#include "api/recommend_sources.h"
#include "api/test_support.h"
#include "recommend/engine.h"
#include "testing/tcp_proxy.h"

namespace halvo::api {
namespace {

using namespace std::chrono_literals;
using halvo::testing::viaPort;
using testing::serve;

// How long the test waits for one answer before it counts the route as held: far beyond the
// store's limit (a route may also wait on Emby and Redis), far below "until the database is
// back".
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
        {"id", movie},      {"itemId", movie},          {"deviceID", "dev-2"},
        {"frame", "0.jpg"}, {"file", "gw:x:en:plain.srt"}, {"phase", "progress"},
        {"imageType", "Primary"}, {"genre", "Drama"},   {"mediaType", "movie"},
        {"foreignId", "1"}, {"action", "read"},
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
  struct Call {
    std::string method, path;
    std::future<int> status;
  };
  std::vector<Call> calls;
  // Whatever happens, the store answers again before the calls still waiting are given up.
  struct Thaw {
    halvo::testing::TcpProxy& proxy;
    ~Thaw() { proxy.restore(); }
  } thaw{*proxy};
  const auto call = [&](std::string method, std::string path, std::string body) {
    Call c{method, path, {}};
    c.status = std::async(std::launch::async, [&, method, path, body] {
      return serve(handler, method, path,
                   {{"Authorization", "Bearer tok-1"}, {"Content-Type", "application/json"}}, body)
          .code();
    });
    calls.push_back(std::move(c));
  };
  for (const std::string& pattern : patterns) {
    // Sign-out drops the session copy the other calls are let in by: it goes last, alone.
    if (pattern == "POST /v1/auth/logout") continue;
    // Sign-in is made with credentials Emby takes, so that it reaches the store.
    if (pattern == "POST /v1/auth/login") {
      call("POST", "/v1/auth/login", R"({"username":"alice","password":"alice-password","deviceId":"tv-9"})");
      continue;
    }
    const auto space = pattern.find(' ');
    // A pattern without a method takes any: asked by GET.
    const std::string method = space == std::string::npos ? "GET" : pattern.substr(0, space);
    const std::string path = space == std::string::npos ? pattern : pattern.substr(space + 1);
    call(method, pathFor(path), method == "GET" ? "" : "{}");
  }

  for (auto& c : calls) {
    SCOPED_TRACE(c.method + " " + c.path);
    ASSERT_EQ(c.status.wait_for(kHeld), std::future_status::ready) << "held by the frozen store";
    EXPECT_GT(c.status.get(), 0);
  }
  call("POST", "/v1/auth/logout", "");
  ASSERT_EQ(calls.back().status.wait_for(kHeld), std::future_status::ready)
      << "sign-out held by the frozen store";
}

}  // namespace
}  // namespace halvo::api
