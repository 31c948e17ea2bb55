#include "store/store.h"

namespace halvo::store {

namespace pg = platform::pg;
using platform::Fail;
using platform::Wrap;

// The schema script, compiled in from schema.sql.
extern const std::string_view kSchemaSql;

namespace {

// Taken first inside the script's own implicit transaction, so that gateways starting
// together run the script one after another: concurrent CREATE ... IF NOT EXISTS statements
// can otherwise collide on the catalogue's unique indexes and fail one of the starts.
constexpr std::string_view kMigrateLock =
    "SELECT pg_advisory_xact_lock(hashtextextended('halvo:schema', 0));\n";

}  // namespace

Result<Store> Store::Open(const Context& ctx, std::string_view databaseUrl,
                          std::string_view secretsKey) {
  if (secretsKey.empty()) return Fail("store: secrets key is empty");
  auto pool = pg::Pool::create(databaseUrl);
  if (!pool) return Wrap("store: connect", pool.error());
  if (auto st = pool->ping(ctx); !st) {
    pool->close();
    return Wrap("store: ping", st.error());
  }
  return Store(std::move(*pool), deriveSealKey(secretsKey));
}

void Store::Close() { pool_.close(); }

Status Store::Ping(const Context& ctx) { return pool_.ping(ctx); }

Status Store::Migrate(const Context& ctx) {
  std::string script;
  script.reserve(kMigrateLock.size() + kSchemaSql.size());
  script.append(kMigrateLock).append(kSchemaSql);
  if (auto st = pool_.execScript(ctx, script); !st) return Wrap("store: migrate", st.error());
  return platform::Ok();
}

}  // namespace halvo::store
