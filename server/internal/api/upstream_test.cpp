// The one mapping of failed upstream calls to answers, against the stand-in Emby.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "api/gateway.h"
#include "api/respond.h"
#include "api/sessions.h"
#include "emby/client.h"
#include "testing/fake_emby.h"
#include "testing/log_capture.h"

namespace halvo::api {
namespace {

using namespace std::chrono_literals;
using platform::http::Request;
using platform::http::ResponseRecorder;
using platform::http::ResponseWriter;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Serves twice: as the error text of a 502 answer and as the message of the matching ERROR log
// line.
constexpr std::string_view kMessage = "could not load the library";

class Upstream : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here ends SetUp before the sign-in, and GoogleTest then leaves the test body
    // out.
    ASSERT_TRUE(fake.status().has_value());
    creds = viewer();
  }

  // Builds the session as the store would hold it and converts it with credentials(), so the tests
  // use the same conversion as the session's own fields require.
  emby::Credentials viewer() {
    store::Session s;
    s.EmbyUserID = fake.userID("alice");
    s.EmbyToken = fake.signIn("alice");
    s.DeviceID = "dev-1";
    s.DeviceName = "Lounge";
    s.ClientVersion = "1.2.0";
    return credentials(s);
  }
  // A handler that lists the viewer's items from Emby and maps a failure, behind the request
  // logging layer.
  platform::http::Handler listing(const emby::Client& emby) {
    // The handler keeps a reference to the client passed in, so that client has to outlive it; the
    // tests call the handler at once, while theirs is still in scope.
    return gateway->withLogging([this, &emby](ResponseWriter& w, Request& r) {
      auto items = emby.Items(r.ctx(), creds, {});
      if (!items) {
        gateway->writeUpstreamError(r.ctx(), w, items.error(), kMessage);
        return;
      }
      writeJSON(w, 200, [&](platform::json::Writer& jw) {
        jw.beginObject().key("count").int64(static_cast<std::int64_t>(items->Items.size()));
        jw.endObject();
      });
    });
  }

  // The order of these members matters: the client's initialiser asks the fake for its URL, and
  // the gateway takes the client's address and the log's logger. Destruction runs in reverse, so
  // the gateway goes first.
  halvo::testing::FakeEmby fake;
  emby::Credentials creds;
  emby::Client client{{.baseURL = fake.url(), .publicURL = fake.url()}};
  halvo::testing::LogCapture log;
  std::unique_ptr<Gateway> gateway =
      std::make_unique<Gateway>(config::Config{}, Deps{.Emby = &client, .Log = log.logger()});
};

// Checks the credentials twice: as converted from the session, and as they arrive at Emby in the
// token and the DeviceId of the one recorded call.
TEST_F(Upstream, CredentialsAreTheViewersOwn) {
  const emby::Credentials& c = creds;
  EXPECT_EQ(c.UserID, fake.userID("alice"));
  EXPECT_EQ(c.DeviceID, "dev-1");
  EXPECT_EQ(c.DeviceName, "Lounge");
  EXPECT_EQ(c.ClientVersion, "1.2.0");
  EXPECT_FALSE(c.Gateway);
  ResponseRecorder rec;
  auto req = Request::make("GET", "/v1/library/items");
  listing(client)(rec, *req);
  EXPECT_EQ(rec.code(), 200);
  const auto calls = fake.requests("GET", "/Users/" + c.UserID + "/Items");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].token(), c.Token);
  EXPECT_EQ(calls[0].authorization().at("DeviceId"), "dev-1");
}

TEST_F(Upstream, EmbyStatusesMapToOneAnswerEach) {
  struct Case {
    int embyStatus;
    std::string retryAfter;
    int status;
    std::string error;
    std::string wantRetryAfter;
    bool logged;  // an ERROR line with the caller's message
  };
  // 401 and 403 both become 401. Only 429 passes on a Retry-After: "  120 " is sent trimmed as
  // 120, and a missing one becomes 60. The 30 that comes with a 503 is dropped, since that answer
  // is a plain 502. The 502 rows are also the ones logged as errors.
  const Case cases[] = {
      {401, "", 401, "emby rejected the session", "", false},
      {403, "", 401, "emby rejected the session", "", false},
      {404, "", 404, "not found on the emby server", "", false},
      {429, "  120 ", 429, "the emby server is receiving too many requests", "120", false},
      {429, "", 429, "the emby server is receiving too many requests", "60", false},
      {400, "", 502, std::string(kMessage), "", true},
      {500, "", 502, std::string(kMessage), "", true},
      {503, "30", 502, std::string(kMessage), "", true},
  };
  for (const auto& c : cases) {
    fake.addFault({.method = "GET",
                   .path = "/Users/*",
                   .status = c.embyStatus,
                   .body = "nope",
                   .retryAfter = c.retryAfter});
    ResponseRecorder rec;
    auto req = Request::make("GET", "/v1/library/items");
    listing(client)(rec, *req);
    EXPECT_EQ(rec.code(), c.status) << c.embyStatus;
    EXPECT_EQ(rec.body(), "{\"error\":\"" + c.error + "\"}\n") << c.embyStatus;
    EXPECT_EQ(rec.sentHeader().get("Retry-After"), c.wantRetryAfter) << c.embyStatus;
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    if (c.logged) {
      // The handler's ERROR line comes first and the logging layer's request line last, which is
      // why the status is looked for in lines.back() for both kinds of row.
      ASSERT_EQ(lines.size(), 2u) << c.embyStatus;
      EXPECT_THAT(
          lines[0],
          AllOf(StartsWith("ERROR could not load the library"), HasSubstr("component=search"),
                HasSubstr("error=\"emby: status " + std::to_string(c.embyStatus) + ": nope\"")));
    } else {
      EXPECT_EQ(lines.size(), 1u) << c.embyStatus;  // the request line alone
    }
    EXPECT_THAT(lines.back(), HasSubstr("status=" + std::to_string(c.status)));
    // Without this the fault of one row would still match the path when the next row makes its
    // call.
    fake.clearFaults();
    // The line counts above hold for a single request, so each row starts with an empty capture.
    // The gateway is rebuilt with it because the old one was given the old capture's logger.
    log = halvo::testing::LogCapture();
    gateway =
        std::make_unique<Gateway>(config::Config{}, Deps{.Emby = &client, .Log = log.logger()});
  }
}

TEST_F(Upstream, ClientThatHangsUpGets499LoggedAtDebug) {
  // The delay keeps the call open long enough for the hang-up to land in the middle of it.
  fake.addFault({.method = "GET", .path = "/Users/*", .delay = 10s});
  auto req = Request::make("GET", "/v1/library/items");
  auto hangUp = platform::Context::background().withCancel();
  req->setContext(hangUp);
  // Cancels from a second thread because the handler blocks this one. Waiting for a recorded
  // request makes sure that the call is under way and not cancelled before it starts.
  std::thread client_([&] {
    // Hang up once the call is waiting on Emby.
    while (fake.requests().empty()) std::this_thread::sleep_for(1ms);
    hangUp.cancel();
  });
  ResponseRecorder rec;
  listing(client)(rec, *req);
  client_.join();
  EXPECT_EQ(rec.code(), 499);
  EXPECT_EQ(rec.body(), "{\"error\":\"the request was abandoned\"}\n");
  // Exactly two lines, both at DEBUG: a viewer who leaves is not reported as an Emby failure,
  // though the caller's message is kept as the detail.
  EXPECT_THAT(
      log.lines(),
      ElementsAre(AllOf(StartsWith("DEBUG abandoned before the answer"),
                        HasSubstr("detail=\"could not load the library\""), HasSubstr("error=")),
                  AllOf(StartsWith("DEBUG request"), HasSubstr("status=499"))));
}

// In both calls the request's own context stays alive, so the viewer is still waiting and the
// answer is 502, not 499.
TEST_F(Upstream, OwnTimeLimitAndUnreachableEmbyAre502) {
  fake.addFault({.method = "GET", .path = "/Users/*", .delay = 10s});
  // The 100 ms limit runs out long before the fake's 10 s delay, so it is the client that ends
  // this call.
  emby::Client impatient({.baseURL = fake.url(), .publicURL = fake.url(), .timeout = 100ms});
  ResponseRecorder rec;
  auto req = Request::make("GET", "/v1/library/items");
  listing(impatient)(rec, *req);
  EXPECT_EQ(rec.code(), 502);
  EXPECT_EQ(rec.body(), "{\"error\":\"could not load the library\"}\n");

  // Nothing normally listens on port 1 of the loopback address, so the connection is refused at
  // once instead of timing out.
  emby::Client nowhere({.baseURL = "http://127.0.0.1:1", .publicURL = "http://127.0.0.1:1"});
  ResponseRecorder rec2;
  auto req2 = Request::make("GET", "/v1/library/items");
  listing(nowhere)(rec2, *req2);
  EXPECT_EQ(rec2.code(), 502);
  EXPECT_THAT(log.lines(), ::testing::Contains(StartsWith("ERROR could not load the library")));
}


// An Emby that resets the connection fails the call with words that sound like a departed
// client ("connection reset by peer"); the viewer is still waiting, so it is Emby's failure.
TEST_F(Upstream, AnUpstreamResetIsNotTheClientGoingAway) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and bind picks a free one; getsockname below writes the chosen port
  // back into sa for the URL.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof sa;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  // Serves a single connection: it waits for the request to arrive, so the reset strikes a call
  // that is already sent and not the connect.
  std::jthread resetter([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    char buf[4096];
    (void)::recv(fd, buf, sizeof buf, 0);  // the request has arrived
    // Linger switched on with a time of zero makes close() drop the connection with a TCP reset
    // instead of the usual orderly end.
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  emby::Client resetting({.baseURL = url, .publicURL = url});
  ResponseRecorder rec;
  auto req = Request::make("GET", "/v1/library/items");
  listing(resetting)(rec, *req);
  // The listener is closed only after the thread has finished, so its descriptor is not closed
  // while accept() may still be using it.
  resetter.join();
  ::close(listener);
  EXPECT_EQ(rec.code(), 502);
  EXPECT_EQ(rec.body(), "{\"error\":\"could not load the library\"}\n");
  // Finding "reset" in the error line shows that the call failed in the intended way and not
  // through a timeout or a refused connection, which would also give 502.
  EXPECT_THAT(log.lines(), ::testing::Contains(AllOf(StartsWith("ERROR could not load the library"),
                                                     HasSubstr("reset"))));
}

}  // namespace
}  // namespace halvo::api
