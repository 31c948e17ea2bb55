// The start-up wiring: one step of run. It opens the backing services (the store with its retry
// rule and the schema, the cache with its PING) and builds the shared objects, and yields what
// the HTTP listener serves.
//
// So far it builds only the backing services and a stand-in handler that answers GET /healthz;
// the API server, its router, the clients, engines, scheduler and background threads are added
// here as they are built, and Wired grows the members that own them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "cache/cache.h"
#include "config/config.h"
#include "logging/buffer.h"
#include "logging/logging.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http_types.h"
#include "store/store.h"

namespace halvo::entry {

// The backing services, handed to run as soon as each is open so that run closes them on every
// return, whatever step failed after them.
struct Backing {
  std::optional<store::Store> store;
  std::optional<cache::Cache> cache;

  // Closes the cache, then the store (each only if it was opened); safe to call again.
  void close();
  ~Backing() { close(); }
};

// What the wiring yields to run.
struct Wired {
  // The handler the HTTP listener serves.
  platform::Handler handler;
  // The start announcement, made by the listener thread right after "gateway ready" and before
  // the port is bound. Never empty.
  std::function<void()> announce;
};

// Opens the store and applies the schema, opens the cache and sends one PING, then builds the
// handler. `ctx` is the process context: a signal during any of these steps ends it with the
// cancellation error. Every error is returned unchanged: openStore's, "store: migrate: <cause>",
// "cache: parse url: <cause>" (or "cache: open: <cause>"), the PING's.
platform::Result<Wired> wire(const platform::Context& ctx, const config::Config& cfg,
                             const logging::Logger& log,
                             const std::shared_ptr<logging::Buffer>& buffer, Backing& backing);

// How openStore retries. The defaults are the production rule; tests shorten the pause.
struct StoreRetry {
  int attempts = 10;
  std::chrono::milliseconds pause{std::chrono::seconds(2)};
};

using StoreOpener = std::function<platform::Result<store::Store>(const platform::Context&)>;

// Opens the store (store::Store::Open with the URL and the secrets key), trying up to
// retry.attempts times. After each failure it logs WARN "waiting for postgres" with "attempt"
// (1 to attempts) and "error", then waits retry.pause or until `ctx` ends; when `ctx` ends it
// returns ctx's error at once. After the last failure and its pause it returns that attempt's
// error. Store errors never hold the URL's password.
platform::Result<store::Store> openStore(const platform::Context& ctx, std::string_view databaseUrl,
                                         std::string_view secretsKey, const logging::Logger& log,
                                         StoreRetry retry = {});
// The same rule around any opener (tests give one that fails a few times).
platform::Result<store::Store> openStore(const platform::Context& ctx, const StoreOpener& open,
                                         const logging::Logger& log, StoreRetry retry = {});

}  // namespace halvo::entry
