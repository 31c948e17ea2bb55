// The fixture of the OpenAPI document's tests: the gateway with its stand-ins, and the checker
// (server/testing/openapi/check.mjs, with validators from the npm registry that scripts/test
// installs beside the build) run on the document and on a list of real answers.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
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

namespace fs = std::filesystem;

// One answer to check: the documented operation (method and path template) and what came back.
struct Answer {
  std::string method;
  std::string path;
  platform::http::ResponseRecorder rec;
};

class OpenAPI : public testing::EmbyApiTest {
 public:
  void SetUp() override {
    EmbyApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(fs::exists(tools / "node_modules"))
        << "the OpenAPI checker is not installed in " << tools
        << ": scripts/test installs it (npm ci there)";
    std::string dir = (fs::temp_directory_path() / "halvo-openapi.XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    scratch = dir;
  }
  void TearDown() override {
    if (!scratch.empty()) fs::remove_all(scratch);
    EmbyApiTest::TearDown();
  }

  // Runs the checker on `doc` (the project's document unless named) with these arguments; its
  // exit status, and what it printed.
  std::pair<int, std::string> check(const std::string& args, std::string doc = {}) {
    if (doc.empty()) doc = (fs::path(HALVO_SOURCE_DIR) / "docs" / "openapi.yaml").string();
    const std::string cmd =
        fmt::format("node '{}' '{}' {} 2>&1", (tools / "check.mjs").string(), doc, args);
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

// Checks every answer against the schema the document gives it, and that each operation at the
// paths (exact, or a prefix ending in "*") was answered with every status it documents, but those `untested` names
// ("METHOD /path" or "METHOD /path STATUS") with the reason they cannot be provoked here.
inline void expectAnswersMatch(OpenAPI& t, const std::vector<Answer>& answers,
                               const std::vector<std::string>& prefixes,
                               const std::map<std::string, std::string>& untested) {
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
  std::string cover;
  platform::json::Writer c(cover);
  c.beginArray();
  for (const auto& p : prefixes) c.string(p);
  c.endArray();
  std::string skip;
  platform::json::Writer u(skip);
  u.beginObject();
  for (const auto& [what, why] : untested) u.key(what).string(why);
  u.endObject();
  const auto [status, out] =
      t.check("--answers '" + t.write("answers.json", list) + "' --cover '" + t.write("cover.json", cover) +
              "' --untested '" + t.write("untested.json", skip) + "'");
  EXPECT_EQ(status, 0) << out;
}

}  // namespace halvo::api
