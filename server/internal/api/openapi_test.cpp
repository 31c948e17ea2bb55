// docs/openapi.yaml against the running gateway: the document is valid OpenAPI 3.1, every route
// of the route table is in it and every route in it is in the table (or marked as planned), and
// real answers (sign-in, home, playback and error bodies) match the schemas it gives them. The
// checks are made by server/testing/openapi/check.mjs with validators from the npm registry,
// which scripts/test installs beside the build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/test_support.h"
#include "platform/json/json.h"

#ifndef HALVO_SOURCE_DIR
#error "HALVO_SOURCE_DIR must name the source tree"
#endif
#ifndef HALVO_OPENAPI_TOOLS
#error "HALVO_OPENAPI_TOOLS must name the folder of the OpenAPI checker"
#endif

namespace halvo::api {
namespace {

namespace fs = std::filesystem;

// One answer to check: the documented operation (method and path template) and what came back.
struct Answer {
  std::string method;
  std::string path;
  platform::http::ResponseRecorder rec;
};

class OpenAPI : public testing::EmbyApiTest {
 protected:
  void SetUp() override {
    EmbyApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(fs::exists(tools / "node_modules"))
        << "the OpenAPI checker is not installed in " << tools
        << ": scripts/test installs it (npm ci there)";
    char dir[] = "/tmp/halvo-openapi.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    scratch = dir;
  }
  void TearDown() override {
    if (!scratch.empty()) fs::remove_all(scratch);
    EmbyApiTest::TearDown();
  }

  // Runs the checker with these arguments; its exit status, and what it printed.
  std::pair<int, std::string> check(const std::string& args) {
    const std::string cmd =
        fmt::format("node '{}' '{}' {} 2>&1", (tools / "check.mjs").string(),
                    (fs::path(HALVO_SOURCE_DIR) / "docs" / "openapi.yaml").string(), args);
    std::string out;
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return {-1, "cannot run node"};
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    const int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  std::string write(const std::string& name, const std::string& text) {
    const fs::path file = scratch / name;
    std::ofstream(file) << text;
    return file.string();
  }

  const fs::path tools = HALVO_OPENAPI_TOOLS;
  fs::path scratch;
};

TEST_F(OpenAPI, TheDocumentIsValidAndMatchesTheRouteTable) {
  const auto& patterns = routePatterns();
  ASSERT_THAT(patterns, ::testing::Contains("GET /v1/home"));
  ASSERT_THAT(patterns, ::testing::Contains("POST /admin/api/release"));
  std::string list;
  platform::json::Writer w(list);
  w.beginArray();
  for (const auto& p : patterns) w.string(p);
  w.endArray();
  const auto [status, out] = check("--routes '" + write("routes.json", list) + "'");
  EXPECT_EQ(status, 0) << out;
}

TEST_F(OpenAPI, RealAnswersMatchTheirSchemas) {
  cfg.AdminToken = "admin-token";
  cfg.RemoteConfig = config::DefaultRemoteConfig();
  rebuild();
  std::vector<Answer> answers;
  const testing::Headers tv = {
      {"X-Halvo-Version", "0.2.30"}, {"X-Halvo-Protocol", "1"}, {"X-Halvo-Capabilities", "trickplay_v1"}};
  auto login = [&](std::string_view password) {
    return testing::serve(
        routes(), "POST", "/v1/auth/login", tv,
        fmt::format(R"({{"username":"alice","password":"{}","deviceId":"tv-1","deviceName":"Lounge"}})",
                    password));
  };
  answers.push_back({"post", "/v1/auth/login", login("alice-password")});
  ASSERT_EQ(answers.back().rec.code(), 200) << answers.back().rec.body();
  auto doc = platform::json::parse(answers.back().rec.body());
  ASSERT_TRUE(doc);
  const std::string bearer = "Bearer " + std::string(*doc->root().find("token")->asString());
  answers.push_back({"post", "/v1/auth/login", login("wrong")});

  auto get = [&](std::string path, std::string target, bool authed = true) {
    platform::http::Request req = testing::makeRequest("GET", target, tv);
    if (authed) req.header().set("Authorization", bearer);
    platform::http::ResponseRecorder rec;
    routes()(rec, req);
    answers.push_back({"get", std::move(path), std::move(rec)});
  };
  get("/v1/home", "/v1/home");
  get("/v1/home", "/v1/home", false);
  get("/v1/auth/session", "/v1/auth/session");
  get("/v1/auth/devices", "/v1/auth/devices");
  const std::string movie = fakeEmby.ids("Movie").at(0);
  get("/v1/items/{id}/playback", "/v1/items/" + movie + "/playback");
  get("/v1/items/{id}/next", "/v1/items/" + movie + "/next");
  get("/v1/status", "/v1/status");
  get("/v1/features", "/v1/features");
  get("/v1/config", "/v1/config", false);
  get("/healthz", "/healthz", false);

  std::string list;
  platform::json::Writer w(list);
  w.beginArray();
  for (const auto& a : answers) {
    w.beginObject()
        .key("method")
        .string(a.method)
        .key("path")
        .string(a.path)
        .key("status")
        .int64(a.rec.code())
        .key("contentType")
        .string(a.rec.sentHeader().get("Content-Type"))
        .key("body")
        .string(a.rec.body())
        .endObject();
  }
  w.endArray();
  const auto [status, out] = check("--answers '" + write("answers.json", list) + "'");
  EXPECT_EQ(status, 0) << out;
}

}  // namespace
}  // namespace halvo::api
