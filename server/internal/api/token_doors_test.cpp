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
    http_.emplace(platform::http::ServerOptions{.bodyTimeout = std::chrono::seconds(0),
                                                .dispatchOnHeader = dispatchOnHeader()},
                  routes());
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

TEST_F(TokenDoors, ACallerWithTheTokenSendsItsBodyAsBefore) {
  const std::string multipart =
      "--b\r\nContent-Disposition: form-data; name=\"notes\"\r\n\r\nfirst build\r\n--b--\r\n";
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::string headers;
    std::string body;
    const char* status;
    const char* answer;
  };
  for (const Case& c : {
           Case{"Radarr's test call", "POST", "/hooks/radarr",
                fmt::format("X-Halvo-Token: {}\r\nContent-Type: application/json\r\n", kHookToken),
                halvo::testing::radarrTestBody(), "200 OK", R"({"ok":true,"test":true})"},
           Case{"an admin write", "PUT", "/admin/api/accounts/u-1/themes",
                fmt::format("Authorization: Bearer {}\r\nContent-Type: application/json\r\n",
                            testing::kAdminToken),
                R"({"themes":["plum","graphite","plum"]})", "200 OK",
                R"({"themes":["graphite","plum"]})"},
           // Judged only once the whole form is in.
           Case{"an upload without a version", "POST", "/admin/api/release",
                fmt::format("Authorization: Bearer {}\r\n"
                            "Content-Type: multipart/form-data; boundary=b\r\n",
                            testing::kPublishToken),
                multipart, "400 Bad Request", R"({"error":"version must look like 0.1.54"})"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string_view body = c.body;
    const std::string answer = exchange(
        chunkedHead(c.method, c.target, c.headers + "Connection: close\r\n") +
        chunk(body.substr(0, body.size() / 2)) + chunk(body.substr(body.size() / 2)) + "0\r\n\r\n");
    EXPECT_THAT(answer, StartsWith(fmt::format("HTTP/1.1 {}\r\n", c.status)));
    EXPECT_THAT(answer, EndsWith(fmt::format("\r\n\r\n{}\n", c.answer)));
  }
}

}  // namespace
}  // namespace halvo::api
