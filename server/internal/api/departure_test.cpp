// A television that stops sending (a half-close: it shut its side after the request, and still
// reads) or hangs up while its request waits on PostgreSQL: over real connections to the HTTP
// engine, the engine cancels the request, the store read ends with it, and the request is
// answered and logged as the client's departure (499, a DEBUG line), never as the gateway's
// failure (500, an ERROR line).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "api/served_test_support.h"
#include "api/test_support.h"
#include "platform/pg/pg.h"
#include "testing/eventually.h"

namespace halvo::api {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class Departures : public testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE search_history");
    signIn("tok-1");
    // The session's copy is in Redis, as for a television that made a call lately: the
    // request's only store read is its route's own.
    ASSERT_EQ(call("GET", "/v1/auth/session").code(), 200);
    http_.emplace(platform::http::ServerOptions{}, routes());
  }
  void TearDown() override {
    http_.reset();
    ApiTest::TearDown();
  }

  platform::http::ResponseRecorder call(std::string method, std::string_view target) {
    return testing::serve(routes(), std::move(method), target,
                          {{"Authorization", "Bearer tok-1"},
                           {"X-Halvo-Version", "1.2.0"},
                           {"X-Halvo-Protocol", "1"}});
  }

  // A connection to the engine that has sent `target`'s request.
  int send(std::string_view target) {
    return http_->send("GET " + std::string(target) +
                       " HTTP/1.1\r\nHost: gateway\r\nAuthorization: Bearer tok-1\r\n"
                       "X-Halvo-Version: 1.2.0\r\nX-Halvo-Protocol: 1\r\n\r\n");
  }

  // `target`'s request, sent on a fresh connection while `table` is held so that every read of
  // it waits, once the gateway's read of it is waiting. The hold ends with the transaction.
  struct Waiting {
    platform::pg::Tx hold;
    int fd;
  };
  Waiting waitingRead(std::string_view target, std::string_view table) {
    auto tx = db->begin(ctx);
    EXPECT_TRUE(tx.has_value()) << tx.error().message();
    auto locked = tx->exec(ctx, "LOCK TABLE " + std::string(table) + " IN ACCESS EXCLUSIVE MODE");
    EXPECT_TRUE(locked.has_value()) << locked.error().message();
    const int fd = send(target);
    EXPECT_TRUE(halvo::testing::eventually(
        [&] {
          return scalar<std::int64_t>(
                     "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                     "datname = current_database() AND query LIKE $1",
                     {"%FROM " + std::string(table) + " %"}) != 0;
        },
        30s, 5ms))
        << "no read of " << table << " waits";
    return {std::move(*tx), fd};
  }

  std::optional<testing::Served> http_;
};

struct Route {
  const char* target;
  const char* table;  // the table its one store read reads
  const char* line;   // the line that read's failure is logged with
};
const Route kRoutes[] = {
    {"/v1/auth/devices", "sessions", "device list failed"},
    {"/v1/search/history", "search_history", "search history read failed"},
};

// The television shuts its side once its request is sent, and reads on: the engine cannot tell
// that from a hang-up, cancels the request, and the cancelled store read is answered as the
// client's departure, which the television, still reading, is told.
TEST_F(Departures, AHalfClosedRequestIsAnsweredAsTheClientsDeparture) {
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.target);
    const std::size_t logged = log.text().size();
    auto [hold, fd] = waitingRead(r.target, r.table);
    ::shutdown(fd, SHUT_WR);
    const std::string answer = testing::Served::readAll(fd);
    ::close(fd);
    ASSERT_TRUE(hold.rollback(ctx).has_value());

    EXPECT_THAT(answer, StartsWith("HTTP/1.1 499 "));
    EXPECT_THAT(answer, HasSubstr("\r\n\r\n{\"error\":\"the request was abandoned\"}\n"));
    const std::string lines = log.text().substr(logged);
    EXPECT_THAT(lines, Not(HasSubstr(" ERROR ")));
    EXPECT_THAT(lines, HasSubstr(std::string(" DEBUG ") + r.line));
    EXPECT_THAT(lines, AllOf(HasSubstr(" DEBUG request"), HasSubstr("status=499")));
  }
  // With the client there, the same reads answer as before.
  EXPECT_EQ(call("GET", "/v1/auth/devices").code(), 200);
  EXPECT_EQ(call("GET", "/v1/search/history").code(), 200);
}

// A television that hangs up (closes its connection) while the store read waits: the same
// departure, in the log alone, since nobody is left to read the answer.
TEST_F(Departures, AHungUpRequestIsLoggedAsTheClientsDeparture) {
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.target);
    const std::size_t logged = log.text().size();
    auto [hold, fd] = waitingRead(r.target, r.table);
    ::close(fd);
    // The request ends once its store read has: the request line is the last it writes.
    halvo::testing::eventually(
        [&] { return log.text().substr(logged).find("status=") != std::string::npos; }, 30s, 5ms);
    ASSERT_TRUE(hold.rollback(ctx).has_value());
    const std::string lines = log.text().substr(logged);
    EXPECT_THAT(lines, AllOf(HasSubstr(" DEBUG request"), HasSubstr("status=499")));
    EXPECT_THAT(lines, HasSubstr(std::string(" DEBUG ") + r.line));
    EXPECT_THAT(lines, Not(HasSubstr(" ERROR ")));
  }
}

}  // namespace
}  // namespace halvo::api
