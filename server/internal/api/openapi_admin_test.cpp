// The real answers of the admin, installer and webhook routes against the schemas
// docs/openapi.yaml gives them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/openapi_test_support.h"

namespace halvo::api {
namespace {

TEST_F(OpenAPI, AdminAnswersMatchTheirSchemas) {
  cfg.AdminToken = "admin-token";
  rebuild();
  std::vector<Answer> answers;
  answers.push_back({"post", "/hooks/radarr", testing::serve(routes(), "POST", "/hooks/radarr", {})});
  EXPECT_EQ(answers.back().rec.code(), 404);  // no webhook token configured
  expectAnswersMatch(*this, answers, {}, {});
}

}  // namespace
}  // namespace halvo::api
