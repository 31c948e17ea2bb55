// PostgreSQL for tests: a fresh, empty database per test suite on the server named by
// HALVO_TEST_DATABASE_URL (scripts/test starts one and exports it), dropped when the suite ends,
// so that test programs run side by side without seeing each other's rows.
//
//   class SessionsTest : public halvo::testing::PgTest {};
//   TEST_F(SessionsTest, ...) { auto pool = pg::Pool::create(databaseUrl()); ... }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace halvo::testing {

// One database of its own, made with a unique name and dropped (with any sessions still in it)
// when destroyed.
class PgFixture {
 public:
  // True when HALVO_TEST_DATABASE_URL is set; tests that need PostgreSQL skip otherwise.
  static bool available();
  // label: a few words naming the user (lower-cased into the database name). Fails when the
  // variable is unset or the server refuses.
  static platform::Result<std::unique_ptr<PgFixture>> create(std::string_view label);
  ~PgFixture();
  PgFixture(const PgFixture&) = delete;
  PgFixture& operator=(const PgFixture&) = delete;

  const std::string& name() const { return name_; }
  // The server's URL with this database in its path (its query parameters kept).
  const std::string& url() const { return url_; }
  // url() with more query parameters, e.g. "pool_max_conns=2".
  std::string urlWith(std::string_view params) const;

 private:
  PgFixture(std::string adminUrl, std::string name, std::string url)
      : adminUrl_(std::move(adminUrl)), name_(std::move(name)), url_(std::move(url)) {}
  std::string adminUrl_;
  std::string name_;
  std::string url_;
};

// Base of a test suite that works in one database of its own, made before the suite's first
// test and dropped after its last. Its tests skip without HALVO_TEST_DATABASE_URL and fail at
// their start when the database could not be made.
class PgTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static const std::string& databaseUrl();
  static std::string databaseUrlWith(std::string_view params);
};

}  // namespace halvo::testing
