#include "cmd/halvo-server/wiring.h"

#include <string>

#include "buildinfo/buildinfo.h"
#include "platform/json.h"

namespace halvo::entry {

using platform::Context;
using platform::Fail;
using platform::Result;

void Backing::close() {
  if (cache) {
    (void)cache->Close();
    cache.reset();
  }
  if (store) {
    store->Close();
    store.reset();
  }
}

Result<store::Store> openStore(const Context& ctx, const StoreOpener& open,
                               const logging::Logger& log, StoreRetry retry) {
  std::optional<platform::Error> last;
  for (int attempt = 1; attempt <= retry.attempts; ++attempt) {
    auto s = open(ctx);
    if (s) return s;
    last = s.error();
    log.warn("waiting for postgres", {{"attempt", attempt}, {"error", *last}});
    if (ctx.waitFor(retry.pause)) return Fail(ctx.err().value_or(platform::ErrCanceled));
  }
  if (!last) return Fail("store: no attempt to open");
  return Fail(*last);
}

Result<store::Store> openStore(const Context& ctx, std::string_view databaseUrl,
                               std::string_view secretsKey, const logging::Logger& log,
                               StoreRetry retry) {
  return openStore(
      ctx, [&](const Context& c) { return store::Store::Open(c, databaseUrl, secretsKey); }, log,
      retry);
}

namespace {

// Stands in for the API router until it is wired: the liveness answer the health probe and the
// container's health check ask for, and 404 for everything else.
void serveHealthOnly(platform::ResponseWriter& w, platform::Request& r) {
  if (r.path() == "/healthz" && (r.method() == "GET" || r.method() == "HEAD")) {
    std::string body;
    platform::json::Writer j(body);
    j.beginObject()
        .key("protocol")
        .int64(1)
        .key("status")
        .string("ok")
        .key("version")
        .string(buildinfo::Version())
        .endObject();
    body += '\n';
    w.header().set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(200);
    (void)w.write(body);
    return;
  }
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  (void)w.write("404 page not found\n");
}

}  // namespace

Result<Wired> wire(const Context& ctx, const config::Config& cfg, const logging::Logger& log,
                   const std::shared_ptr<logging::Buffer>& /*buffer*/, Backing& backing) {
  auto opened = openStore(ctx, cfg.DatabaseURL, cfg.SecretsKey, log);
  if (!opened) return Fail(opened.error());
  backing.store.emplace(std::move(*opened));
  if (auto st = backing.store->Migrate(ctx); !st) return Fail(st.error());

  auto cache = cache::Cache::Open(cfg.RedisURL);
  if (!cache) return Fail(cache.error());
  backing.cache.emplace(std::move(*cache));
  if (auto st = backing.cache->Ping(ctx); !st) return Fail(st.error());

  return Wired{.handler = serveHealthOnly, .announce = [] {}};
}

}  // namespace halvo::entry
