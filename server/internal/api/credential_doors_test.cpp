// The credential doors through their real handlers over one store: the room each token door
// keeps for the addresses that proved its credential outlasts a restart and holds at every
// gateway on the database; the two sign-in doors count a name's strangers together.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "api/admin/admin_area.h"
#include "api/alerts/alerts_area.h"
#include "api/install/install_area.h"
#include "api/install/test_support.h"
#include "api/test_support.h"
#include "testing/radarr_webhook.h"

namespace halvo::api {
namespace {

using platform::http::Handler;
using platform::http::ResponseRecorder;
using ::testing::HasSubstr;
using testing::kAdminToken;
using testing::kPublishToken;
using testing::WholeApi;

constexpr std::string_view kHookToken = "hook-secret-1";
constexpr std::string_view kUsual = "192.0.2.10:40000";

// A token door: its call with a token from a peer, the answer past its guard, and how start-up
// reads what the store keeps for it.
struct Door {
  const char* name;
  std::string_view token;
  std::function<ResponseRecorder(const Handler&, std::string_view peer, std::string_view token)>
      call;
  int passed;  // an empty upload is refused by the upload itself
  std::function<platform::Status(WholeApi&, const platform::Context&)> load;
};

ResponseRecorder bearer(const Handler& h, std::string_view peer, const char* method,
                        std::string_view target, std::string_view token) {
  return testing::serveFrom(h, peer, method, target,
                            {{"Authorization", "Bearer " + std::string(token)}});
}

const Door kDoors[] = {
    {"admin", kAdminToken,
     [](const Handler& h, std::string_view peer, std::string_view token) {
       return bearer(h, peer, "GET", "/admin/api/hero/search", token);
     },
     200,
     [](WholeApi& api, const platform::Context& ctx) { return api.admin->LoadProvenSources(ctx); }},
    {"release", kPublishToken,
     [](const Handler& h, std::string_view peer, std::string_view token) {
       return bearer(h, peer, "POST", "/admin/api/release", token);
     },
     400,
     [](WholeApi& api, const platform::Context& ctx) {
       return api.install->LoadProvenSources(ctx);
     }},
    {"webhook", kHookToken,
     [](const Handler& h, std::string_view peer, std::string_view token) {
       const auto c = halvo::testing::radarrWebhookCall(
           halvo::testing::radarrTestBody(), halvo::testing::WebhookToken::kHalvoHeader, token);
       platform::http::Request req = testing::makeRequest("POST", c.target, {}, c.body);
       for (const auto& [name, value] : c.headers) req.header().add(name, value);
       req.setRemoteAddr(std::string(peer));
       ResponseRecorder rec;
       h(rec, req);
       return rec;
     },
     200,
     [](WholeApi& api, const platform::Context& ctx) {
       return api.alerts->LoadProvenSources(ctx);
     }},
};

class CredentialDoors : public testing::EmbyApiTest {
 protected:
  void SetUp() override {
    EmbyApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cfg.AdminToken = std::string(kAdminToken);
    cfg.ReleasePublishToken = std::string(kPublishToken);
    cfg.RadarrWebhookToken = std::string(kHookToken);
    exec("TRUNCATE proven_sources");
    rebuild();
  }
  Deps deps() override {
    Deps d = EmbyApiTest::deps();
    d.DoorKeys = doorKeys;
    return d;
  }

  // A gateway on the test's store, as start-up builds it (reading what the store keeps for
  // each token door before it serves).
  struct Running {
    std::unique_ptr<WholeApi> api;
    Handler handler;
  };
  Running start() {
    Running g{testing::wholeApi(cfg, deps()), {}};
    for (const Door& d : kDoors) EXPECT_TRUE(d.load(*g.api, ctx).has_value()) << d.name;
    g.handler = g.api->handler();
    return g;
  }
  // Wrong tokens from new networks until the door's table is full: a new address is refused
  // then, whatever it sends, and the usual address is let in with the right token.
  void fillAndPass(const Handler& h, const Door& d, std::string_view gateway) {
    for (std::size_t i = 0; i < doorKeys; ++i) {
      EXPECT_EQ(d.call(h, fmt::format("203.0.{}.1:40000", i + 1), "guess").code(), 401)
          << gateway << " " << d.name << " " << i;
    }
    EXPECT_EQ(d.call(h, "198.51.100.9:40000", d.token).code(), 429) << gateway << " " << d.name;
    EXPECT_EQ(d.call(h, kUsual, d.token).code(), d.passed) << gateway << " " << d.name;
  }

  // Small, so that a few wrong tokens fill a door's table.
  std::size_t doorKeys = 8;
};

TEST_F(CredentialDoors, ARestartKeepsTheRoomOfEachTokenDoor) {
  auto first = start();
  for (const Door& d : kDoors) ASSERT_EQ(d.call(first.handler, kUsual, d.token).code(), d.passed);
  // The process ends; what waited for the store is written: each door's address, as the door
  // counts it, and nothing of the tokens.
  first.handler = nullptr;
  first.api.reset();
  EXPECT_EQ(scalar<std::string>("SELECT string_agg(door || ' ' || address, ', ' ORDER BY door) "
                                "FROM proven_sources"),
            "admin 192.0.2.10, release 192.0.2.10, webhook 192.0.2.10");
  auto second = start();
  for (const Door& d : kDoors) fillAndPass(second.handler, d, "after the restart");
}

TEST_F(CredentialDoors, GatewaysOnOneDatabaseShareTheRoomOfEachTokenDoor) {
  auto one = start();
  auto running = start();
  for (const Door& d : kDoors) ASSERT_EQ(d.call(one.handler, kUsual, d.token).code(), d.passed);
  one.api->gateway->waitBackground();
  // The gateway already running knows the addresses once it reads the store again, as it does
  // once a minute; one started later, before it serves.
  for (const Door& d : kDoors) ASSERT_TRUE(d.load(*running.api, ctx).has_value()) << d.name;
  for (const Door& d : kDoors) fillAndPass(running.handler, d, "running");
  auto later = start();
  for (const Door& d : kDoors) fillAndPass(later.handler, d, "started later");
}

TEST_F(CredentialDoors, ALockedOutAddressIsAnsweredAlikeWhicheverTokenItSends) {
  auto g = start();
  constexpr std::string_view kPeer = "203.0.113.40:40000";
  for (const Door& d : kDoors) {
    SCOPED_TRACE(d.name);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(d.call(g.handler, kPeer, "guess").code(), 401) << i;
    const std::size_t linesBefore = log.lines().size();
    std::vector<ResponseRecorder> answers;
    for (const bool right : {false, true, true, false, true, false}) {
      answers.push_back(d.call(g.handler, kPeer, right ? d.token : "guess"));
    }
    // The same answer: its status, its body, Retry-After counting down the same minute.
    const long retryAfter = std::stol(std::string(answers[0].sentHeader().get("Retry-After")));
    EXPECT_GE(retryAfter, 55);
    for (const ResponseRecorder& a : answers) {
      EXPECT_EQ(a.code(), 429);
      EXPECT_EQ(a.body(), answers[0].body());
      EXPECT_NEAR(std::stol(std::string(a.sentHeader().get("Retry-After"))), retryAfter, 1);
    }
    // The same request lines: the first refusal's at WARN, each after it lowered to DEBUG, as
    // its address's tally says them; alike but for their duration.
    std::vector<std::string> lines;
    const auto all = log.lines();
    for (auto it = all.begin() + static_cast<std::ptrdiff_t>(linesBefore); it != all.end(); ++it) {
      if (it->find(" request ") == std::string::npos && !it->starts_with("WARN  request") &&
          !it->starts_with("DEBUG request")) {
        continue;
      }
      lines.push_back(it->substr(0, it->find(" duration=")));
    }
    ASSERT_EQ(lines.size(), answers.size());
    EXPECT_THAT(lines[0],
                ::testing::AllOf(::testing::StartsWith("WARN "), HasSubstr("status=429")));
    for (std::size_t i = 2; i < lines.size(); ++i) EXPECT_EQ(lines[i], lines[1]) << i;
    EXPECT_THAT(lines[1], ::testing::StartsWith("DEBUG "));
  }
  // The right token refused proved nothing.
  g.api->gateway->waitBackground();
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM proven_sources"), 0);
}

TEST_F(CredentialDoors, TheSignInDoorsCountANamesStrangersTogether) {
  doorKeys = 0;
  rebuild();
  const auto television = [&](std::string_view from, std::string_view user) {
    return testing::serveFrom(routes(), fmt::format("{}:40000", from), "POST", "/v1/auth/login", {},
                              fmt::format(R"({{"username":"{}","password":"nope"}})", user));
  };
  const auto installer = [&](std::string_view from, std::string_view user) {
    return testing::serveFrom(routes(), fmt::format("{}:40000", from), "POST", "/install/login",
                              {{"Content-Type", "application/x-www-form-urlencoded"}},
                              fmt::format("username={}&password=nope", user));
  };
  // 31 wrong passwords for bob at each door, each from a stranger's network of its own: thirty
  // are judged in all, the rest refused for the rest of the minute.
  int judged = 0;
  for (int i = 0; i < 62; ++i) {
    const std::string from = fmt::format("{}.{}.0.1", i < 31 ? 10 : 11, i % 31 + 1);
    const auto r = i < 31 ? television(from, "bob") : installer(from, "bob");
    if (r.code() == 401) {
      ++judged;
      continue;
    }
    EXPECT_EQ(r.code(), 429) << i;
    EXPECT_FALSE(r.sentHeader().get("Retry-After").empty()) << i;
  }
  EXPECT_EQ(judged, 30);
  // An address's ten are its own at each door.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(television("192.0.2.66", fmt::format("guess{}", i)).code(), 401) << i;
  }
  EXPECT_EQ(television("192.0.2.66", "guess").code(), 429);
  EXPECT_EQ(installer("192.0.2.66", "guess").code(), 401);
}

// The admin token is one credential at the admin API and at the console's sign-in, which asks
// for it too: an address's ten wrong tokens a minute are counted at both together, in whichever
// order they come.
TEST_F(CredentialDoors, AnAddressGuessesTheAdminTokenTenTimesAMinuteAtBothDoorsTogether) {
  doorKeys = 0;
  rebuild();
  using Call = std::function<ResponseRecorder(std::string_view peer)>;
  const Call api = [&](std::string_view peer) {
    return bearer(routes(), peer, "GET", "/admin/api/integrations", "guess");
  };
  const Call console = [&](std::string_view peer) {
    return testing::serveFrom(routes(), peer, "POST", "/install/login",
                              {{"Content-Type", "application/x-www-form-urlencoded"}},
                              "username=alice&password=pw&next=%2Fadmin%2F&adminToken=guess");
  };
  struct Order {
    const char* name;
    const char* peer;
    const Call& first;
    const Call& then;
  };
  for (const Order& o : {Order{"the API first", "192.0.2.70:40000", api, console},
                         Order{"the console's sign-in first", "192.0.2.71:40000", console, api}}) {
    SCOPED_TRACE(o.name);
    int judged = 0;
    for (int i = 0; i < 22; ++i) {
      const auto r = (i < 11 ? o.first : o.then)(o.peer);
      if (r.code() == 401) {
        ++judged;
        continue;
      }
      EXPECT_EQ(r.code(), 429) << i;
      EXPECT_FALSE(r.sentHeader().get("Retry-After").empty()) << i;
    }
    EXPECT_EQ(judged, 10);
  }
}

}  // namespace
}  // namespace halvo::api
