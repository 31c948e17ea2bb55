// The doors that judge a token in the request's header (Radarr's webhook, the release upload,
// the admin API) over a real engine given the route table as the process gives it: a caller
// without the token is answered before any of its body is read, so a body that never ends gets
// its 401 at once, the connection then closes, and the request is logged as any other; a caller
// with the token sends its body as before.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "api/install/test_support.h"
#include "api/served_test_support.h"
#include "api/test_support.h"
#include "testing/radarr_webhook.h"

namespace halvo::api {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kHookToken = "hook-secret-1";

class TokenDoors : public testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cfg.AdminToken = std::string(testing::kAdminToken);
    cfg.ReleasePublishToken = std::string(testing::kPublishToken);
    cfg.RadarrWebhookToken = std::string(kHookToken);
    rebuild();
    // No stall limit: only a door's refusal on the header can answer a body that never ends.
    http_.emplace(withDoors({.bodyTimeout = std::chrono::seconds(0)}), routes());
  }
  void TearDown() override {
    http_.reset();
    ApiTest::TearDown();
  }

  // Everything the engine answers `request` with, until it closes the connection.
  std::string exchange(std::string_view request) {
    const int fd = http_->send(request);
    std::string answer = testing::Served::readAll(fd);
    ::close(fd);
    return answer;
  }

  std::optional<testing::Served> http_;
};

// The head of a request whose body comes in chunks.
std::string chunkedHead(std::string_view method, std::string_view target,
                        std::string_view headers) {
  return fmt::format("{} {} HTTP/1.1\r\nHost: gateway\r\n{}Transfer-Encoding: chunked\r\n\r\n",
                     method, target, headers);
}

std::string chunk(std::string_view bytes) {
  return fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes);
}

TEST_F(TokenDoors, ACallerWithoutTheTokenIsRefusedBeforeItsBody) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* headers;
    const char* path;  // as logged
    const char* error;
  };
  for (const Case& c : {
           Case{"Radarr's door without a token", "POST", "/hooks/radarr", "", "/hooks/radarr",
                "invalid webhook token"},
           Case{"Radarr's door by an escaped name", "POST", "/hooks/%72adarr",
                "X-Halvo-Token: wrong\r\n", "/hooks/radarr", "invalid webhook token"},
           Case{"the release upload with a wrong token", "POST", "/admin/api/release",
                "Authorization: Bearer wrong\r\n", "/admin/api/release", "invalid release token"},
           Case{"an admin endpoint with a wrong token", "PUT", "/admin/api/accounts/u-1/themes",
                "Authorization: Bearer wrong\r\n", "/admin/api/accounts/u-1/themes",
                "invalid admin token"},
           Case{"an admin endpoint without a token or a console", "POST",
                "/admin/api/deployment-alert", "", "/admin/api/deployment-alert",
                "invalid admin token"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string answer = exchange(chunkedHead(c.method, c.target, c.headers) + chunk("{"));
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
    EXPECT_THAT(answer, HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_THAT(answer, EndsWith(fmt::format("\r\n\r\n{{\"error\":\"{}\"}}\n", c.error)));
    EXPECT_THAT(
        log.lines(),
        Contains(AllOf(HasSubstr("request "),
                       HasSubstr(fmt::format("method={} path={} status=401", c.method, c.path)))));
  }
}

// A caller with the token, at each door, and what it gets for its body.
struct LetIn {
  const char* name;
  const char* method;
  const char* target;
  std::string headers;
  std::string body;
  const char* status;
  const char* answer;
};

std::vector<LetIn> letInCases() {
  const std::string multipart =
      "--b\r\nContent-Disposition: form-data; name=\"notes\"\r\n\r\nfirst build\r\n--b--\r\n";
  return {
      {"Radarr's test call", "POST", "/hooks/radarr",
       fmt::format("X-Halvo-Token: {}\r\nContent-Type: application/json\r\n", kHookToken),
       halvo::testing::radarrTestBody(), "200 OK", R"({"ok":true,"test":true})"},
      {"Radarr's token in the query", "POST", "/hooks/radarr?token=hook-secret-1",
       "Content-Type: application/json\r\n", halvo::testing::radarrTestBody(), "200 OK",
       R"({"ok":true,"test":true})"},
      {"an admin write", "PUT", "/admin/api/accounts/u-1/themes",
       fmt::format("Authorization: Bearer {}\r\nContent-Type: application/json\r\n",
                   testing::kAdminToken),
       R"({"themes":["plum","graphite","plum"]})", "200 OK", R"({"themes":["graphite","plum"]})"},
      // Judged only once the whole form is in.
      {"an upload without a version", "POST", "/admin/api/release",
       fmt::format("Authorization: Bearer {}\r\n"
                   "Content-Type: multipart/form-data; boundary=b\r\n",
                   testing::kPublishToken),
       multipart, "400 Bad Request", R"({"error":"version must look like 0.1.54"})"},
  };
}

TEST_F(TokenDoors, ACallerWithTheTokenSendsItsBodyAsBefore) {
  for (const LetIn& c : letInCases()) {
    SCOPED_TRACE(c.name);
    const std::string_view body = c.body;
    const std::string answer = exchange(
        chunkedHead(c.method, c.target, c.headers + "Connection: close\r\n") +
        chunk(body.substr(0, body.size() / 2)) + chunk(body.substr(body.size() / 2)) + "0\r\n\r\n");
    EXPECT_THAT(answer, StartsWith(fmt::format("HTTP/1.1 {}\r\n", c.status)));
    EXPECT_THAT(answer, EndsWith(fmt::format("\r\n\r\n{}\n", c.answer)));
  }
}

// Callers the doors let in, more of them than there are handlers and threads, trickle their
// bodies while the installer page and the other routes are served; each gets its answer once
// its body is in.
TEST_F(TokenDoors, CallersWithTheTokenHoldNoHandlerWhileTheirBodiesCome) {
  http_.reset();
  http_.emplace(
      withDoors(
          {.bodyTimeout = std::chrono::seconds(0), .minHandlerThreads = 1, .maxHandlerThreads = 2}),
      routes());
  struct Trickler {
    const LetIn* door;
    int fd;
  };
  const std::vector<LetIn> doors = letInCases();
  std::vector<Trickler> tricklers;
  for (int round = 0; round < 2; ++round) {
    for (const LetIn& d : doors) {
      SCOPED_TRACE(d.name);
      // "100 Continue" comes once the door has let the caller in and its body is awaited.
      const int fd = http_->send(chunkedHead(
          d.method, d.target, d.headers + "Expect: 100-continue\r\nConnection: close\r\n"));
      ASSERT_EQ(testing::Served::readUntil(fd, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
      const std::string_view body = d.body;
      const std::string first = chunk(body.substr(0, body.size() / 2));
      ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(first.size()));
      tricklers.push_back({&d, fd});
    }
  }
  ASSERT_GT(tricklers.size(), 2 + platform::http::kSpareThreads);

  for (const char* path : {"/install", "/robots.txt", "/admin/api/integrations"}) {
    SCOPED_TRACE(path);
    const std::string answer =
        exchange(fmt::format("GET {} HTTP/1.1\r\nHost: gateway\r\nAuthorization: Bearer {}\r\n"
                             "Connection: close\r\n\r\n",
                             path, testing::kAdminToken));
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  }

  for (const Trickler& t : tricklers) {
    SCOPED_TRACE(t.door->name);
    const std::string_view body = t.door->body;
    const std::string rest = chunk(body.substr(body.size() / 2)) + "0\r\n\r\n";
    ASSERT_EQ(::send(t.fd, rest.data(), rest.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(rest.size()));
    const std::string answer = testing::Served::readAll(t.fd);
    ::close(t.fd);
    EXPECT_THAT(answer, StartsWith(fmt::format("HTTP/1.1 {}\r\n", t.door->status)));
    EXPECT_THAT(answer, EndsWith(fmt::format("\r\n\r\n{}\n", t.door->answer)));
  }
}

}  // namespace
}  // namespace halvo::api
