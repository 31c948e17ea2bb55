// Shared set-up of the store's tests: a migrated database of the suite's own, a Store on it
// and a raw pool for arranging and inspecting rows.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/json/json.h"
#include "platform/pg/pg.h"
#include "store/store.h"
#include "testing/pg_fixture.h"

namespace halvo::store::testing {

// The JSON form of a record, as its writeJSON writes it (the writer must succeed).
template <class T>
std::string encoded(const T& v) {
  std::string out;
  platform::json::Writer w(out);
  EXPECT_TRUE(writeJSON(w, v).has_value());
  return out;
}

inline constexpr std::string_view kTestSecretsKey = "correct horse battery staple";

class StoreTest : public halvo::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto s = Store::Open(ctx, databaseUrl(), kTestSecretsKey);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store.emplace(std::move(*s));
    if (!migrated()) {
      auto st = store->Migrate(ctx);
      ASSERT_TRUE(st.has_value()) << st.error().message();
      migrated() = true;
    }
    auto p = platform::pg::Pool::create(databaseUrl());
    ASSERT_TRUE(p.has_value()) << p.error().message();
    db.emplace(std::move(*p));
  }
  void TearDown() override {
    if (store) store->Close();
  }
  static void TearDownTestSuite() {
    migrated() = false;
    PgTest::TearDownTestSuite();
  }

  // Runs a statement that must succeed.
  void exec(std::string_view sql, const platform::pg::Params& params = {}) {
    auto n = db->exec(ctx, sql, params);
    ASSERT_TRUE(n.has_value()) << sql << ": " << n.error().message();
  }
  // The single value of a query that must succeed.
  template <class T>
  T scalar(std::string_view sql, const platform::pg::Params& params = {}) {
    auto row = db->queryRow(ctx, sql, params);
    EXPECT_TRUE(row.has_value()) << sql << ": " << (row ? "" : row.error().message());
    T v{};
    if (row) {
      auto st = row->scan(v);
      EXPECT_TRUE(st.has_value()) << sql << ": " << (st ? "" : st.error().message());
    }
    return v;
  }

  platform::Context ctx = platform::Context::background();
  std::optional<Store> store;
  std::optional<platform::pg::Pool> db;

 private:
  static bool& migrated() {
    static bool done = false;
    return done;
  }
};

}  // namespace halvo::store::testing
