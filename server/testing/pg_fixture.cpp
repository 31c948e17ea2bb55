/*
 * Creates a uniquely named database through the administrative URL, hands out a URL pointing at
 * it, and drops it through that same administrative URL. PgTest keeps one such fixture for the
 * running suite in file-level state: SetUpTestSuite fills it or records why it could not, SetUp
 * turns the outcome into a skip or a failure, and TearDownTestSuite releases it.
 */
#include "testing/pg_fixture.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <random>

#include "platform/core/context.h"
#include "platform/pg/pg.h"

namespace halvo::testing {

namespace pg = platform::pg;
using platform::Context;
using platform::Fail;
using platform::Result;
using namespace std::chrono_literals;

namespace {

// The URL with its path (the database) replaced.
std::string withDatabase(std::string_view url, std::string_view db) {
  std::size_t auth = url.find("://");
  auth = auth == std::string_view::npos ? 0 : auth + 3;
  std::size_t query = url.find('?', auth);
  std::size_t path = url.find('/', auth);
  if (path == std::string_view::npos || path > query) path = query;
  std::string out(url.substr(0, path));
  out += '/';
  out += db;
  if (query != std::string_view::npos) out += url.substr(query);
  return out;
}

std::string addParams(const std::string& url, std::string_view params) {
  if (params.empty()) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + std::string(params);
}

const char* adminUrl() {
  const char* v = std::getenv("HALVO_TEST_DATABASE_URL");
  // A variable set to an empty text counts as unset.
  return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

bool PgFixture::available() { return adminUrl() != nullptr; }

Result<std::unique_ptr<PgFixture>> PgFixture::create(std::string_view label) {
  const char* admin = adminUrl();
  if (admin == nullptr) return Fail("HALVO_TEST_DATABASE_URL is not set (scripts/test sets it)");
  std::string clean;
  for (char ch : label) {
    // PostgreSQL cuts identifiers at 63 bytes, which would take the random ending first. With 30
    // characters here and a ten-digit process id the name has 58.
    if (clean.size() >= 30) break;
    clean += std::isalnum(static_cast<unsigned char>(ch)) != 0
                 ? static_cast<char>(std::tolower(static_cast<unsigned char>(ch)))
                 : '_';
  }
  std::random_device rd;
  std::string name = fmt::format("halvo_t_{}_{}_{:08x}", clean, ::getpid(), rd());

  auto pool = pg::Pool::create(admin);
  if (!pool) return std::unexpected(pool.error());
  auto scope = Context::background().withTimeout(60s);
  // template0: never connected to, so parallel creations do not trip over each other.
  // The name is ours (letters, digits, underscores): safe to put in the statement.
  auto st = pool->exec(
      scope, fmt::format("CREATE DATABASE \"{}\" TEMPLATE template0 ENCODING 'UTF8'", name));
  if (!st) return platform::Wrap(fmt::format("create database {}", name), st.error());
  return std::unique_ptr<PgFixture>(new PgFixture(admin, name, withDatabase(admin, name)));
}

PgFixture::~PgFixture() {
  // The drop needs a connection to another database, as PostgreSQL refuses to drop the one a
  // session is in.
  auto pool = pg::Pool::create(adminUrl_);
  if (!pool) return;
  auto scope = Context::background().withTimeout(60s);
  auto st = pool->exec(scope, fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", name_));
  if (!st) ADD_FAILURE() << "drop database " << name_ << ": " << st.error().message();
}

std::string PgFixture::urlWith(std::string_view params) const { return addParams(url_, params); }

namespace {
// Static because the suite hooks are static; googletest runs suites one after another, so one slot
// is enough.
std::unique_ptr<PgFixture> suiteDb;
std::string suiteError;
}  // namespace

void PgTest::SetUpTestSuite() {
  // No error is recorded here, since SetUp checks available() first and skips.
  if (!PgFixture::available()) return;
  const auto* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
  auto db = PgFixture::create(suite != nullptr ? suite->name() : "suite");
  if (db) {
    suiteDb = std::move(*db);
    suiteError.clear();
  } else {
    suiteError = db.error().message();
  }
}

void PgTest::TearDownTestSuite() { suiteDb.reset(); }

void PgTest::SetUp() {
  if (!PgFixture::available()) GTEST_SKIP() << "HALVO_TEST_DATABASE_URL is not set";
  if (!suiteDb) GTEST_FAIL() << "no test database: " << suiteError;
}

const std::string& PgTest::databaseUrl() {
  // Gives the returned reference something lasting to refer to when there is no database.
  static const std::string none;
  return suiteDb ? suiteDb->url() : none;
}

std::string PgTest::databaseUrlWith(std::string_view params) {
  return addParams(databaseUrl(), params);
}

}  // namespace halvo::testing
