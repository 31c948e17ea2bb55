// Shared set-up of the tests of the console's areas: the whole API with an admin token, a call
// carrying it, a number read out of an answer, and one area served alone behind no guard.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "api/route_table.h"
#include "api/test_support.h"
#include "platform/json/json.h"

namespace halvo::api::testing {

// On ApiTest, or on EmbyApiTest for an area that calls Emby (AdminEmbyApiTest).
template <class Base>
class AdminApiTestOn : public Base {
 public:
  static constexpr std::string_view kAdminToken = "admin-secret";

 protected:
  using Base::cfg;
  using Base::gateway;
  using Base::rebuild;
  using Base::routes;

  void SetUp() override {
    Base::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    cfg.AdminToken = std::string(kAdminToken);
    rebuild();
  }

  // The request through the whole route table with the admin token.
  platform::http::ResponseRecorder admin(std::string method, std::string_view target,
                                         std::string body = "") {
    const std::string bearer = "Bearer " + std::string(kAdminToken);
    return serve(routes(), std::move(method), target, {{"Authorization", bearer}}, std::move(body));
  }

  // A whole-number member of the answer's object; -1 when it is missing or not one.
  static std::int64_t intMember(const platform::http::ResponseRecorder& rec, std::string_view key) {
    auto doc = platform::json::parse(rec.body());
    EXPECT_TRUE(doc.has_value()) << rec.body();
    if (!doc) return -1;
    auto v = doc->root().find(key);
    return v ? v->asInt64().value_or(-1) : -1;
  }

  // The routes of one area alone, behind no admin guard (for an area built with settings of the
  // test's own).
  template <class Area>
  platform::http::Handler alone(Area& area) {
    RouteTable table(*gateway);
    area.routes(table);
    table.guardAdmin(
        [](platform::http::Handler next) { return next; },
        [](platform::http::ResponseWriter&, platform::http::Request&) { return true; });
    return table.handler();
  }
};

class AdminApiTest : public AdminApiTestOn<ApiTest> {};
class AdminEmbyApiTest : public AdminApiTestOn<EmbyApiTest> {};

}  // namespace halvo::api::testing
