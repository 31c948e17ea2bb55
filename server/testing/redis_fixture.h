// A Redis database of one test suite's own, on the server scripts/test starts
// (HALVO_TEST_REDIS_URL), so that suites can run side by side without seeing each other's
// keys, including keys whose names the code under test fixes.
//
// claim() takes one of the numbered databases above 0, marking it with a lease key in
// database 0 (so two test programs never hold the same one; a crashed program's lease expires
// after 15 minutes), and empties it. Destroying the fixture empties it again and frees it.
// When every database is taken, claim() waits for one to come free (up to two minutes).
#pragma once

#include <memory>
#include <string>

#include "platform/core/error.h"
#include "platform/redis/redis.h"

namespace halvo::testing {

class RedisFixture {
 public:
  // True when HALVO_TEST_REDIS_URL is set; tests that need Redis skip otherwise.
  static bool available();
  // Fails when the variable is unset, the server does not answer, or no database came free.
  static platform::Result<std::unique_ptr<RedisFixture>> claim();

  ~RedisFixture();
  RedisFixture(const RedisFixture&) = delete;
  RedisFixture& operator=(const RedisFixture&) = delete;

  int db() const { return db_; }
  // HALVO_TEST_REDIS_URL with its database replaced by db().
  const std::string& url() const { return url_; }
  // "unix://<HALVO_TEST_REDIS_SOCKET>?db=<db()>"; empty when that variable is unset.
  const std::string& socketURL() const { return socketURL_; }
  // A client on db() for arranging and inspecting test data.
  platform::redis::Client& client() const { return *client_; }
  // Removes every key of db().
  platform::Status flush() const;

 private:
  RedisFixture() = default;

  int db_ = 0;
  std::string url_;
  std::string socketURL_;
  std::string leaseKey_;
  std::string leaseToken_;
  std::unique_ptr<platform::redis::Client> admin_;  // database 0, where the leases live
  std::unique_ptr<platform::redis::Client> client_;
};

}  // namespace halvo::testing
