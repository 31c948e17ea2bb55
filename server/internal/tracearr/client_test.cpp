// The Tracearr client on the wire, against the stand-in Tracearr: requests (paths, sorted
// queries, headers), pages and their caps, error answers, transport failures, and History's
// paging and user matching.
#include "tracearr/client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "testing/fake_tracearr.h"

namespace halvo::tracearr {
namespace {

using namespace std::chrono_literals;
using testing::FakeTracearr;
using testing::FakeTracearrSession;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class TracearrTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tracearr.status()) << tracearr.status().error().message(); }

  Client client(std::string serverID = "", std::chrono::milliseconds timeout = 10s) const {
    return Client(" " + tracearr.url() + "// ", " " + tracearr.apiKey() + " ", serverID,
                  timeout);
  }
  // Sessions s<first>..s<first+count-1> of one user.
  static std::vector<std::string> sessionsOf(std::string username, int first, int count) {
    std::vector<std::string> out;
    for (int i = first; i < first + count; ++i) {
      out.push_back(FakeTracearr::session(
          {.id = fmt::format("s{}", i), .userId = "id-" + username, .username = username}));
    }
    return out;
  }
  std::vector<std::string> queries(std::string_view path) const {
    std::vector<std::string> out;
    for (const auto& r : tracearr.requests("GET", path)) out.push_back(r.rawQuery);
    return out;
  }

  FakeTracearr tracearr;
  Context ctx = Context::background();
};

TEST_F(TracearrTest, RequestsAreBuiltExactly) {
  Client all = client();
  EXPECT_EQ(all.baseURL(), tracearr.url());
  EXPECT_EQ(all.ConfiguredServerID(), "");
  ASSERT_TRUE(all.Page(ctx, 1, 100));
  ASSERT_TRUE(all.Users(ctx, 3, 50));
  Client one = client(" abc ");
  EXPECT_EQ(one.ConfiguredServerID(), "abc");
  ASSERT_TRUE(one.Page(ctx, 2, 100));

  EXPECT_THAT(queries("/api/v1/public/history"),
              ::testing::ElementsAre("page=1&pageSize=100", "page=2&pageSize=100&serverId=abc"));
  EXPECT_THAT(queries("/api/v1/public/users"), ::testing::ElementsAre("page=3&pageSize=50"));
  for (const auto& r : tracearr.requests()) {
    EXPECT_EQ(r.header.get("Authorization"), "Bearer " + tracearr.apiKey());
    EXPECT_EQ(r.header.get("Accept"), "application/json");
  }
}

TEST_F(TracearrTest, PagesDecode) {
  tracearr.setSessions(sessionsOf("alice", 1, 3));
  tracearr.setUsers({{"u1", "alice", 12}, {"u2", "bob", 0}});
  auto page = client().Page(ctx, 1, 2);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->Data.size(), 2u);
  EXPECT_EQ(page->Data[0].ID, "s1");
  EXPECT_EQ(page->Data[1].User.Username, "alice");
  EXPECT_EQ(page->Meta.Total, 3);
  EXPECT_EQ(page->Meta.Page, 1);
  EXPECT_EQ(page->Meta.PageSize, 2);

  auto users = client().Users(ctx, 1, 100);
  ASSERT_TRUE(users) << users.error().message();
  EXPECT_EQ(users->Data, (std::vector<User>{{"u1", "alice", 12}, {"u2", "bob", 0}}));
  EXPECT_EQ(users->Meta.Total, 2);
}

TEST_F(TracearrTest, AnswersThatFail) {
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {"/api/v1/public/history", 503, " maintenance \r\n", "tracearr history: status 503: maintenance"},
      {"/api/v1/public/users", 401, "", "tracearr users: status 401: "},
      {"/api/v1/public/history", 200, R"({"data":[{"durationMs":12.5}]})",
       R"(tracearr history: decode: tracearr integer "12.5": strconv.ParseInt: parsing "12.5": )"
       "invalid syntax"},
      {"/api/v1/public/history", 200, R"({"data":[{"id":7}]})",
       "tracearr history: decode: json: cannot unmarshal number into Go struct field "
       "Session.data.id of type string"},
      {"/api/v1/public/users", 200, "", "tracearr users: decode: EOF"},
      {"/api/v1/public/users", 200, R"({"data":[)", "tracearr users: decode: unexpected EOF"},
  };
  for (const Case& c : cases) {
    tracearr.clearFaults();
    tracearr.addFault({.path = c.path, .times = 0, .status = c.status, .body = c.body});
    auto got = c.path.ends_with("users") ? client().Users(ctx, 1, 100).error()
                                         : client().Page(ctx, 1, 100).error();
    EXPECT_EQ(got.message(), c.want);
    if (c.status != 200) {
      auto* api = got.as<APIError>();
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->StatusCode, c.status);
    }
  }
}

TEST_F(TracearrTest, BodiesAreReadThroughTheirCaps) {
  // An error body keeps its first 1,024 bytes.
  tracearr.addFault({.path = "/api/v1/public/history", .status = 500,
                     .body = std::string(5000, 'x')});
  auto err = client().Page(ctx, 1, 100).error();
  EXPECT_EQ(err.as<APIError>()->Body, std::string(1024, 'x'));
  EXPECT_EQ(err.message(), "tracearr history: status 500: " + std::string(200, 'x') + "\u2026");

  // Only the first JSON value counts, whatever follows it.
  tracearr.addFault({.path = "/api/v1/public/history", .status = 200,
                     .body = R"({"data":[],"meta":{"total":0}} trailing words)"});
  EXPECT_TRUE(client().Page(ctx, 1, 100));

  // A history page of up to 4 MiB decodes; one the cap cuts short does not.
  auto padded = [](std::size_t size) {
    std::string body = R"({"data":[],"meta":{"total":1},"pad":")";
    body.append(size - body.size() - 2, 'p');
    return body + "\"}";
  };
  tracearr.addFault({.path = "/api/v1/public/history", .status = 200,
                     .body = padded(kMaxHistoryBytes)});
  EXPECT_TRUE(client().Page(ctx, 1, 100));
  tracearr.addFault({.path = "/api/v1/public/history", .status = 200,
                     .body = padded(kMaxHistoryBytes + 1)});
  EXPECT_EQ(client().Page(ctx, 1, 100).error().message(),
            "tracearr history: decode: unexpected EOF");
  // The user page's cap is 1 MiB.
  tracearr.addFault({.path = "/api/v1/public/users", .status = 200,
                     .body = padded(kMaxUsersBytes + 1)});
  EXPECT_EQ(client().Users(ctx, 1, 100).error().message(),
            "tracearr users: decode: unexpected EOF");
}

TEST_F(TracearrTest, TransportFailures) {
  // The address's password never reaches an error text (which the import state keeps).
  Client gone("http://viewer:Hist0ry@127.0.0.1:1", "key", "", 5s);
  auto err = gone.Page(ctx, 1, 100).error();
  EXPECT_THAT(err.message(), StartsWith("tracearr history: Get \"http://viewer:xxxxx@127.0.0.1:1/"));
  EXPECT_THAT(err.message(), ::testing::Not(HasSubstr("Hist0ry")));
  EXPECT_THAT(gone.Users(ctx, 1, 100).error().message(), StartsWith("tracearr users: "));

  auto scope = ctx.withCancel();
  scope.cancel();
  auto cancelled = client().Page(scope.ctx(), 1, 100).error();
  EXPECT_TRUE(cancelled.is(platform::ErrCanceled)) << cancelled.message();

  tracearr.addFault({.path = "/api/v1/public/history", .delay = 2s});
  auto slow = client("", 100ms).Page(ctx, 1, 100).error();
  EXPECT_TRUE(slow.is(platform::http::ErrClientTimeout)) << slow.message();
  EXPECT_THAT(slow.message(), ::testing::Not(HasSubstr(tracearr.apiKey())));
}

TEST_F(TracearrTest, HistoryMatchesTheUserUnderCaseFolding) {
  std::vector<std::string> sessions = {
      FakeTracearr::session({.id = "a", .username = "Alice"}),
      FakeTracearr::session({.id = "b", .username = "alice2"}),
      FakeTracearr::session({.id = "c", .username = " ALICE "}),
      FakeTracearr::session({.id = "d", .username = "bob"}),
  };
  tracearr.setSessions(sessions);
  auto got = client().History(ctx, " alice ", 0);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, "a");
  EXPECT_EQ((*got)[1].ID, "c");
  EXPECT_THAT(queries("/api/v1/public/history"), ::testing::ElementsAre("page=1&pageSize=100"));
}

TEST_F(TracearrTest, HistoryPaging) {
  struct Case {
    std::string name;
    int sessions;                        // all of alice's
    std::optional<std::int64_t> total;   // reported instead of the real one
    int limit;
    std::size_t wantSessions;
    std::size_t wantPages;
  } cases[] = {
      {"limit 0 asks for 100", 150, std::nullopt, 0, 100, 1},
      {"250 of 2000 over three pages", 2000, std::nullopt, 250, 250, 3},
      {"at most 10 pages", 5000, std::nullopt, 5000, 1000, 10},
      {"the end of the data", 120, std::nullopt, 500, 120, 2},
      {"a total of 0 ends after page 1", 300, 0, 500, 100, 1},
  };
  for (const Case& c : cases) {
    tracearr.clearRequests();
    tracearr.setSessions(sessionsOf("alice", 1, c.sessions));
    tracearr.setReportedTotal(c.total);
    auto got = client().History(ctx, "alice", c.limit);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->size(), c.wantSessions) << c.name;
    EXPECT_EQ(queries("/api/v1/public/history").size(), c.wantPages) << c.name;
  }

  // An empty page ends the reading even when the total promises more.
  tracearr.clearRequests();
  tracearr.setSessions(sessionsOf("bob", 1, 100));
  tracearr.setReportedTotal(900);
  auto none = client().History(ctx, "alice", 500);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(queries("/api/v1/public/history").size(), 2u);
}

TEST_F(TracearrTest, HistoryWithoutAnythingToAsk) {
  tracearr.setSessions(sessionsOf("alice", 1, 5));
  EXPECT_TRUE(client().History(ctx, "  ", 10)->empty());
  EXPECT_TRUE(Client("", "key", "", 5s).History(ctx, "alice", 10)->empty());
  EXPECT_TRUE(Client(tracearr.url(), " ", "", 5s).History(ctx, "alice", 10)->empty());
  EXPECT_TRUE(tracearr.requests().empty());
}

TEST_F(TracearrTest, HistoryFailureDropsWhatWasGathered) {
  tracearr.setSessions(sessionsOf("alice", 1, 300));
  tracearr.addFault({.path = "/api/v1/public/history", .skip = 1, .status = 503,
                     .body = "maintenance"});
  auto got = client().History(ctx, "alice", 300);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "tracearr history: status 503: maintenance");
}

}  // namespace
}  // namespace halvo::tracearr
