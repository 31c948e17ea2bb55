/*
 * Gives a test suite a numbered Redis database to itself. claim() connects to database 0, tries to
 * set a lease key for each higher number until one succeeds, then builds the URLs and a second
 * client for that number and empties it. db_ stays 0 until a lease is held, and both the claiming
 * loop and the destructor go by that. The lease is set once and not renewed, so a suite has to
 * finish within kLease.
 */
#include "testing/redis_fixture.h"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/url/url.hpp>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

namespace halvo::testing {
namespace {

using platform::Context;
using platform::Fail;
using platform::redis::Client;
using platform::redis::Options;
using platform::Result;

constexpr auto kLease = std::chrono::minutes(15);
constexpr auto kClaimWait = std::chrono::minutes(2);
constexpr auto kRetryEvery = std::chrono::milliseconds(100);

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// Afterwards the path alone names the database: with db 5 a path of "/0" becomes "/5", and a "db"
// query parameter is dropped so that it can't name another.
std::string urlWithDB(const std::string& base, int db) {
  boost::urls::url u(base);
  u.set_path(fmt::format("/{}", db));
  u.params().erase("db");
  return std::string(u.buffer());
}

// The number of databases the server has (its "databases" setting).
Result<int> databaseCount(Client& admin) {
  auto r = admin.command(Context::background(), {"CONFIG", "GET", "databases"});
  if (!r) return std::unexpected(r.error());
  if (r->elements.size() != 2) return Fail("redis fixture: CONFIG GET databases: bad reply");
  return std::stoi(r->elements[1].str);
}

}  // namespace

bool RedisFixture::available() { return env("HALVO_TEST_REDIS_URL") != nullptr; }

Result<std::unique_ptr<RedisFixture>> RedisFixture::claim() {
  const char* base = env("HALVO_TEST_REDIS_URL");
  if (base == nullptr) return Fail("redis fixture: HALVO_TEST_REDIS_URL is not set");
  auto opts = platform::redis::parseURL(base);
  if (!opts) return std::unexpected(opts.error());

  std::unique_ptr<RedisFixture> f(new RedisFixture());
  Options adminOpts = *opts;
  adminOpts.db = 0;
  adminOpts.poolSize = 2;
  auto admin = Client::create(adminOpts);
  if (!admin) return std::unexpected(admin.error());
  f->admin_ = std::move(*admin);

  auto count = databaseCount(*f->admin_);
  if (!count) return std::unexpected(count.error());
  std::random_device rd;
  // The random part tells this claim from others, also within one process; the destructor compares
  // it before deleting the key.
  f->leaseToken_ = fmt::format("{}-{:x}{:x}", ::getpid(), rd(), rd());
  std::string ttl = std::to_string(std::chrono::seconds(kLease).count());

  auto giveUp = std::chrono::steady_clock::now() + kClaimWait;
  while (f->db_ == 0) {
    for (int db = 1; db < *count && f->db_ == 0; ++db) {
      std::string key = fmt::format("halvo:test:redis-db:{}", db);
      // NX sets the key only if it is absent, so of two programs racing for a number one gets a
      // nil reply and moves on. EX takes seconds: 15 minutes is 900.
      auto r =
          f->admin_->command(Context::background(), {"SET", key, f->leaseToken_, "NX", "EX", ttl});
      if (!r) return std::unexpected(r.error());
      if (!r->isNil()) {
        f->db_ = db;
        f->leaseKey_ = key;
      }
    }
    if (f->db_ != 0) break;
    // Looked at only after a whole pass, so a claim tries the full range at least once before
    // giving up.
    if (std::chrono::steady_clock::now() > giveUp) {
      return Fail("redis fixture: every test database stayed taken");
    }
    std::this_thread::sleep_for(kRetryEvery);
  }

  f->url_ = urlWithDB(base, f->db_);
  if (const char* sock = env("HALVO_TEST_REDIS_SOCKET")) {
    f->socketURL_ = fmt::format("unix://{}?db={}", sock, f->db_);
  }
  Options mine = *opts;
  mine.db = f->db_;
  auto client = Client::create(mine);
  if (!client) return std::unexpected(client.error());
  f->client_ = std::move(*client);
  if (auto s = f->flush(); !s) return std::unexpected(s.error());
  return f;
}

platform::Status RedisFixture::flush() const {
  auto r = client_->command(Context::background(), {"FLUSHDB"});
  if (!r) return std::unexpected(r.error());
  return platform::Ok();
}

// Empties the database before the lease goes, since another program may claim the number as soon
// as the key is deleted.
RedisFixture::~RedisFixture() {
  if (db_ == 0) return;
  (void)flush();
  // Free the lease only if it is still ours (it may have expired and been taken since).
  (void)admin_->command(
      Context::background(),
      {"EVAL",
       "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end "
       "return 0",
       "1", leaseKey_, leaseToken_});
}

}  // namespace halvo::testing
