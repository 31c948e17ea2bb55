// Sessions read from the store while their Redis copy cannot be used, kept in memory so that a
// frozen or unreachable Redis does not put a database round trip on every request.
//
// The database announces every change to a session row (store::Store::WatchSessions), so a
// copy here is dropped the moment its session ends or changes, whichever gateway changed it.
// A copy is served only while that announcement connection is current; every copy is dropped
// when it is lost or comes back. A read that raced an announcement keeps nothing: take
// generation() before reading the store and hand it to keep(), which refuses the copy when any
// announcement (or loss) arrived in between. Each copy lives at most the lifetime it is kept
// for, and at most kMaxEntries are kept.
//
// Safe to use from any number of threads. watch() is called once, before requests are served.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "logging/logging.h"
#include "platform/core/error.h"
#include "platform/core/timeutil.h"
#include "platform/pg/listener.h"
#include "store/sessions.h"

namespace halvo::store {
class Store;
}

namespace halvo::api {

class StoreSessionCopies {
 public:
  static constexpr std::size_t kMaxEntries = 10'000;

  StoreSessionCopies() = default;
  ~StoreSessionCopies();
  StoreSessionCopies(const StoreSessionCopies&) = delete;
  StoreSessionCopies& operator=(const StoreSessionCopies&) = delete;

  // Starts listening for the store's session announcements; until then (and without it) no
  // copy is kept. Losses and returns of the connection are logged on `log`. The store's error.
  platform::Status watch(store::Store& store, const logging::Logger& log,
                         platform::pg::Listener::Settings settings = {});
  // Stops listening and drops every copy.
  void stop();

  // Whether copies may be served now.
  bool current() const;
  // The copy of this session, when one is kept, has not expired and may be served.
  std::optional<store::Session> find(std::string_view tokenHash, platform::Clock::time_point now) const;
  // Changes each time an announcement or a loss arrives.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // Keeps the session read from the store until `expiresAt`, unless the generation moved since
  // `generationBefore` was taken (before the read) or copies may not be served now.
  void keep(uint64_t generationBefore, const store::Session& session,
            platform::Clock::time_point expiresAt);
  // Drops the copy of this session (this gateway ended or changed it).
  void drop(std::string_view tokenHash);
  // Drops every copy.
  void clear();

  // Copies kept, and the listener (tests).
  std::size_t size() const;
  const platform::pg::Listener* listener() const { return listener_.get(); }

 private:
  struct Entry {
    std::shared_ptr<const store::Session> session;
    platform::Clock::time_point expiresAt;
  };

  // Looks a hash up without copying it.
  struct HashOf {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry, HashOf, std::equal_to<>> entries_;  // by raw token hash
  std::atomic<uint64_t> generation_{0};
  // Last: stopped first, so no announcement arrives at a half-destroyed object.
  std::unique_ptr<platform::pg::Listener> listener_;
};

}  // namespace halvo::api
