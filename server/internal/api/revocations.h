// Session copies whose deletion did not reach Redis. A session that ends (sign-out, device
// removal, a superseded or replaced device, the required-update sign-out) loses its row at
// once, but its Redis copy would keep the token working until the copy expires if Redis was
// out of reach when the copy was to be deleted. Such copies are kept here: the session layer
// does not trust them, and a thread of this object keeps deleting them until Redis takes the
// deletion or the copy has expired on its own, so a token signed out during an outage stops
// working as soon as Redis is back, for every gateway sharing that Redis.
//
// With a journal (the store's pending_revocations table) each pending deletion is also written
// down, and forgotten once done, so a gateway restarted during the outage reads them back and
// neither trusts nor leaves those copies. Until that read has succeeded no copy is trusted at
// all: the store decides every session. One the journal could not take either is written down
// again at each later attempt, until it or the deletion succeeds.
//
// The installer area uses the same for the other direction: a browser session's sign-out that
// the store could not record is kept here, the session refused meanwhile, and offered to the
// store until it takes it (the "keys" are then the session ids); its journal is Redis.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace halvo::api {

class PendingRevocations {
 public:
  // Deletes the given Redis keys in one call; the outcome of the attempt.
  using DeleteKeys =
      std::function<platform::Status(const platform::Context&, const std::vector<std::string>&)>;

  // How often a pending deletion is tried again, and how long one attempt may take.
  static constexpr auto kRetryInterval = std::chrono::seconds(1);
  static constexpr auto kAttemptTimeout = std::chrono::seconds(2);

  // Where pending deletions outlive the process: `record` writes one down with the time its
  // copy may still live, `forget` drops those done, `load` reads back those not expired. Any
  // may be empty (without `load` there is nothing to read back).
  struct Recorded {
    std::string tokenHash;
    std::string key;
    platform::Clock::duration left{};
  };
  struct Journal {
    std::function<platform::Status(const platform::Context&, std::string_view tokenHash,
                                   platform::Clock::duration left)>
        record;
    std::function<platform::Status(const platform::Context&, const std::vector<std::string>&)>
        forget;
    std::function<platform::Result<std::vector<Recorded>>(const platform::Context&)> load;
  };

  explicit PendingRevocations(DeleteKeys deleteKeys, Journal journal = {})
      : deleteKeys_(std::move(deleteKeys)),
        journal_(std::move(journal)),
        loaded_(!journal_.load) {}
  // Stops the retry thread (pending deletions are abandoned; their copies expire on their own).
  ~PendingRevocations();
  PendingRevocations(const PendingRevocations&) = delete;
  PendingRevocations& operator=(const PendingRevocations&) = delete;

  // Records the copy under `key` of the session with `tokenHash`, which will have expired by
  // `expiresBy`, and starts retrying its deletion. Writes it down in the journal under `ctx`
  // and returns the journal's failure (the deletion is pending in this process all the same,
  // and written down at a later attempt).
  platform::Status add(const platform::Context& ctx, std::string tokenHash, std::string key,
                       platform::Clock::time_point expiresBy);
  // Reads back what the journal holds, once (later calls do nothing); the journal's error.
  // Start-up calls it; the first pending() tries it too when it has not succeeded yet.
  platform::Status load(const platform::Context& ctx);

  // Whether the copy of this session may still be in Redis after its session ended (true for
  // every session until the journal has been read back). Costs one atomic load while nothing
  // is pending. A journal not read back yet is read under `ctx` (a request's store call: its
  // wait draws on the request's store budget), for at most kAttemptTimeout.
  bool pending(const platform::Context& ctx, std::string_view tokenHash);

  // How many deletions are still pending (tests).
  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    platform::Clock::time_point expiresBy;
    bool written = true;  // in the journal (or there is none)
  };
  void run();
  void insert(std::string tokenHash, std::string key, platform::Clock::time_point expiresBy,
              bool written);
  // Writes down those of `unwritten` (token hash and expiry) still pending, until the journal
  // fails once.
  void writeDown(const std::vector<std::pair<std::string, platform::Clock::time_point>>& unwritten);
  platform::Status loadLocked(const platform::Context& ctx);  // under loadMu_

  DeleteKeys deleteKeys_;
  Journal journal_;
  std::atomic<bool> loaded_;
  std::mutex loadMu_;  // one read of the journal at a time
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::string, Entry, std::less<>> entries_;  // by token hash
  std::atomic<std::size_t> count_{0};
  bool stopping_ = false;
  std::thread thread_;  // started with the first entry
};

}  // namespace halvo::api
