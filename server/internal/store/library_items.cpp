// The library index: the importer's change-detecting upsert and prune, the admin hero search,
// provider-id look-ups, the recommendation engine's catalogue reads, and the dashboard's counts.
#include <algorithm>
#include <charconv>

#include "platform/json/json.h"
#include "platform/json/json_time.h"
#include "platform/core/text.h"
#include "store/detail.h"
#include "store/store.h"

namespace halvo::store {

namespace pg = platform::pg;
using platform::Ok;
using platform::Wrap;

namespace {

// One item's change test and write in a single statement. `prev` reads the row as it stood
// before this statement (every part of a statement sees the same snapshot). `differs` says
// whether anything stored would change; only then does `up` write the row, so an item that
// comes back unchanged costs a read and no write at all (no new row version, no index entries,
// no lock: the INSERT selects no row, so its conflict clause never runs). The answer says
// whether the item is new or differs in something recommendations use. The year, rating and
// creation time are cast to their column types so that, for instance, a rating is compared at
// the precision it is stored with; IS DISTINCT FROM on two row values is null-safe member by
// member, and payloads are compared as JSON values.
constexpr std::string_view kUpsertItem = R"sql(
WITH prev AS (
  SELECT type, name, series_id, series_name, production_year, community_rating, genres, studios,
         date_created, search_text, payload
  FROM library_items WHERE id = $1
), differs AS (
  SELECT NOT EXISTS (SELECT 1 FROM prev) OR EXISTS (
    SELECT 1 FROM prev
    WHERE (prev.type, prev.name, prev.series_id, prev.series_name, prev.production_year,
           prev.community_rating, prev.genres, prev.studios, prev.date_created, prev.search_text,
           prev.payload)
          IS DISTINCT FROM
          ($2::text, $3::text, $4::text, $5::text, $6::int, $7::real, $8::text[], $9::text[],
           $10::timestamptz, $11::text, $12::jsonb)) AS yes
), up AS (
  INSERT INTO library_items (id, type, name, series_id, series_name, production_year,
                             community_rating, genres, studios, date_created, search_text,
                             payload, synced_at)
  SELECT $1, $2, $3, $4, $5, $6::int, $7::real, $8::text[], $9::text[], $10::timestamptz, $11,
         $12::jsonb, $13
  WHERE (SELECT yes FROM differs)
  ON CONFLICT (id) DO UPDATE SET
    type = EXCLUDED.type, name = EXCLUDED.name, series_id = EXCLUDED.series_id,
    series_name = EXCLUDED.series_name, production_year = EXCLUDED.production_year,
    community_rating = EXCLUDED.community_rating, genres = EXCLUDED.genres,
    studios = EXCLUDED.studios, date_created = EXCLUDED.date_created,
    search_text = EXCLUDED.search_text, payload = EXCLUDED.payload,
    synced_at = EXCLUDED.synced_at
  RETURNING 1
)
SELECT NOT EXISTS (SELECT 1 FROM prev) OR EXISTS (
  SELECT 1 FROM prev
  WHERE (prev.type, prev.name, prev.series_id, prev.series_name, prev.production_year,
         prev.community_rating, prev.genres, prev.studios, prev.date_created,
         prev.payload->'RunTimeTicks', prev.payload->'MediaStreams', prev.payload->'Container')
        IS DISTINCT FROM
        ($2::text, $3::text, $4::text, $5::text, $6::int, $7::real, $8::text[], $9::text[],
         $10::timestamptz, $12::jsonb->'RunTimeTicks', $12::jsonb->'MediaStreams',
         $12::jsonb->'Container'))
)sql";

// Best rated first, then newest; items without either come last.
constexpr std::string_view kByRating =
    "community_rating DESC NULLS LAST, date_created DESC NULLS LAST";

// The first column of every row as text (payloads, names); a row that cannot be read is
// returned unprefixed.
Result<std::vector<std::string>> texts(Result<pg::Rows> rows, std::string_view step) {
  if (!rows) return Wrap(step, rows.error());
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const pg::Row& row : *rows) {
    std::string payload;
    if (auto st = row.scan(payload); !st) return std::unexpected(st.error());
    out.push_back(std::move(payload));
  }
  return out;
}

// The ids above 0 as the decimal texts stored provider ids are compared with.
std::vector<std::string> positiveIdTexts(std::span<const std::int64_t> ids) {
  std::vector<std::string> texts;
  for (std::int64_t id : ids) {
    if (id > 0) texts.push_back(std::to_string(id));
  }
  return texts;
}

// A provider id read back: one of the texts made by positiveIdTexts, so it always parses.
std::int64_t providerId(std::string_view text) {
  std::int64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// Given genre or studio names as the curated filters compare them: trimmed and lower-cased.
std::vector<std::string> foldedNames(std::span<const std::string> names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back(platform::toLower(platform::trimSpace(n)));
  return out;
}

}  // namespace

// --- the importer's writes -----------------------------------------------------------------------

Result<std::int64_t> Store::UpsertLibraryItems(const Context& ctx,
                                               std::span<const LibraryItem> items,
                                               const platform::Time& syncedAt) {
  if (items.empty()) return 0;
  pg::Batch batch;
  for (const LibraryItem& it : items) {
    batch.queue(std::string(kUpsertItem),
                {it.ID, it.Type, it.Name, it.SeriesID, it.SeriesName, it.ProductionYear,
                 it.CommunityRating, it.Genres, it.Studios, it.DateCreated, it.SearchText,
                 pg::Param::jsonb(it.Payload), syncedAt});
  }
  auto results = pool_.sendBatch(ctx, batch);
  if (!results) return Wrap("store: upsert library items", results.error());
  std::int64_t changed = 0;
  for (const pg::Rows& rows : *results) {
    bool counts = false;
    if (rows.empty()) continue;
    if (auto st = rows[0].scan(counts); !st) return Wrap("store: upsert library items", st.error());
    if (counts) ++changed;
  }
  return changed;
}

Result<std::int64_t> Store::DeleteLibraryItemsBefore(const Context& ctx,
                                                     const platform::Time& cutoff) {
  auto n = pool_.exec(ctx, "DELETE FROM library_items WHERE synced_at < $1", {cutoff});
  if (!n) return Wrap("store: prune library", n.error());
  return *n;
}

Result<std::int64_t> Store::DeleteLibraryItemsNotSeen(const Context& ctx,
                                                      const platform::Time& cutoff,
                                                      std::span<const std::string> seen) {
  auto n = pool_.exec(ctx,
                      "DELETE FROM library_items WHERE synced_at < $1 "
                      "AND NOT (id = ANY($2::text[]))",
                      {cutoff, seen});
  if (!n) return Wrap("store: prune library", n.error());
  return *n;
}

// --- search and look-ups -------------------------------------------------------------------------

Result<std::vector<std::string>> Store::SearchLibrary(const Context& ctx, std::string_view term,
                                                      int limit) {
  std::string_view trimmed = platform::trimSpace(term);
  if (trimmed.empty()) return std::vector<std::string>{};
  // "%" and "_" in the term stay wildcards of the substring test; the term is still only ever
  // a bound value.
  return texts(
      pool_.query(ctx,
                  "SELECT payload::text FROM library_items, plainto_tsquery('simple', $1::text) q "
                  "WHERE search_tsv @@ q OR search_text ILIKE '%' || $1::text || '%' "
                  "ORDER BY ts_rank(search_tsv, q) DESC, lower(name) = lower($1::text) DESC, "
                  "community_rating DESC NULLS LAST, name ASC LIMIT $2",
                  {trimmed, limit}),
      "store: search library");
}

Result<std::set<std::int64_t>> Store::LibraryContainsProviderIDs(
    const Context& ctx, std::string_view providerKey, std::span<const std::int64_t> ids) {
  std::vector<std::string> texts = positiveIdTexts(ids);
  if (texts.empty()) return std::set<std::int64_t>{};
  auto rows = pool_.query(ctx,
                          "SELECT DISTINCT payload->'ProviderIds'->>$1::text FROM library_items "
                          "WHERE payload->'ProviderIds'->>$1::text = ANY($2::text[])",
                          {providerKey, texts});
  if (!rows) return Wrap("store: library provider ids", rows.error());
  std::set<std::int64_t> found;
  for (const pg::Row& row : *rows) {
    std::string id;
    if (auto st = row.scan(id); !st) return std::unexpected(st.error());
    found.insert(providerId(id));
  }
  return found;
}

Result<std::map<std::int64_t, std::string>> Store::LibraryProviderItemIDs(
    const Context& ctx, std::string_view providerKey, std::span<const std::int64_t> ids) {
  std::vector<std::string> texts = positiveIdTexts(ids);
  if (texts.empty()) return std::map<std::int64_t, std::string>{};
  auto rows = pool_.query(ctx,
                          "SELECT payload->'ProviderIds'->>$1::text AS provider_id, min(id) "
                          "FROM library_items "
                          "WHERE payload->'ProviderIds'->>$1::text = ANY($2::text[]) "
                          "GROUP BY provider_id",
                          {providerKey, texts});
  if (!rows) return Wrap("store: library provider item ids", rows.error());
  std::map<std::int64_t, std::string> found;
  for (const pg::Row& row : *rows) {
    std::string id, itemId;
    if (auto st = row.scan(id, itemId); !st) return std::unexpected(st.error());
    found.emplace(providerId(id), std::move(itemId));
  }
  return found;
}

Result<std::vector<std::string>> Store::LibraryItemsByID(const Context& ctx,
                                                         std::span<const std::string> ids) {
  if (ids.empty()) return std::vector<std::string>{};
  return texts(
      pool_.query(ctx, "SELECT payload::text FROM library_items WHERE id = ANY($1::text[])", {ids}),
      "store: library items by id");
}

Result<std::vector<SeriesRef>> Store::SeriesRefs(const Context& ctx) {
  auto rows = pool_.query(ctx,
                          "SELECT id, name, COALESCE(production_year, 0), "
                          "COALESCE(payload->'ImageTags'->>'Logo', '') "
                          "FROM library_items WHERE type = 'Series'");
  if (!rows) return Wrap("store: series refs", rows.error());
  std::vector<SeriesRef> refs;
  refs.reserve(rows->size());
  for (const pg::Row& row : *rows) {
    SeriesRef r;
    if (auto st = row.scan(r.ID, r.Name, r.Year, r.LogoTag); !st) {
      return std::unexpected(st.error());
    }
    refs.push_back(std::move(r));
  }
  return refs;
}

// --- the recommendation engine's reads -----------------------------------------------------------

Result<std::vector<std::string>> Store::LibraryCandidates(const Context& ctx,
                                                          std::span<const std::string> genres,
                                                          int limit) {
  if (genres.empty()) return std::vector<std::string>{};
  return texts(pool_.query(ctx,
                           fmt::format("SELECT payload::text FROM library_items "
                                       "WHERE type IN ('Movie', 'Series') "
                                       "AND genres && $1::text[] ORDER BY {} LIMIT $2",
                                       kByRating),
                           {genres, limit}),
               "store: library candidates");
}

Result<std::vector<std::string>> Store::CuratedCandidates(const Context& ctx,
                                                          std::span<const std::string> itemTypes,
                                                          std::span<const std::string> genres,
                                                          std::span<const std::string> studios,
                                                          int limit) {
  if (itemTypes.empty() || (genres.empty() && studios.empty())) {
    return std::vector<std::string>{};
  }
  // An empty list leaves its filter out (cardinality 0); both apply when both are given.
  return texts(
      pool_.query(ctx,
                  fmt::format("SELECT payload::text FROM library_items "
                              "WHERE type = ANY($1::text[]) "
                              "AND (cardinality($2::text[]) = 0 OR EXISTS ("
                              "SELECT 1 FROM unnest(genres) g WHERE lower(g) = ANY($2::text[]))) "
                              "AND (cardinality($3::text[]) = 0 OR EXISTS ("
                              "SELECT 1 FROM unnest(studios) s WHERE lower(s) = ANY($3::text[]))) "
                              "ORDER BY {} LIMIT $4",
                              kByRating),
                  {itemTypes, foldedNames(genres), foldedNames(studios), limit}),
      "store: curated candidates");
}

Result<std::vector<std::string>> Store::LibraryGenres(const Context& ctx,
                                                      std::span<const std::string> itemTypes,
                                                      int minItems) {
  if (itemTypes.empty()) return std::vector<std::string>{};
  auto rows = pool_.query(ctx,
                          "SELECT g FROM library_items, unnest(genres) g "
                          "WHERE type = ANY($1::text[]) AND btrim(g, ' ') <> '' "
                          "GROUP BY g HAVING count(DISTINCT id) >= $2 "
                          "ORDER BY count(DISTINCT id) DESC, lower(g), g",
                          {itemTypes, std::max(minItems, 1)});
  return texts(std::move(rows), "store: library genres");
}

Result<std::vector<std::string>> Store::AllRecommendationCandidates(const Context& ctx) {
  return texts(pool_.query(ctx, fmt::format("SELECT payload::text FROM library_items "
                                            "WHERE type IN ('Movie', 'Series') ORDER BY {}",
                                            kByRating)),
               "store: all recommendation candidates");
}

// --- the dashboard -------------------------------------------------------------------------------

Result<store::LibraryStats> Store::LibraryStats(const Context& ctx) {
  auto rows = pool_.query(ctx, "SELECT type, count(*) FROM library_items GROUP BY type");
  if (!rows) return Wrap("store: library stats", rows.error());
  store::LibraryStats stats;
  for (const pg::Row& row : *rows) {
    std::string type;
    std::int64_t n = 0;
    if (auto st = row.scan(type, n); !st) return std::unexpected(st.error());
    stats.ByType[type] = n;
    stats.Total += n;
  }
  // An import stamps only the rows it changes, so the newest stamp on a row can be older than
  // the last import: that import's own start (its stamp) counts too.
  auto last = pool_.queryRow(
      ctx,
      "SELECT CASE WHEN EXISTS (SELECT 1 FROM library_items) THEN GREATEST("
      "(SELECT max(synced_at) FROM library_items), "
      "(SELECT max(started_at) FROM sync_runs WHERE status = 'success')) END");
  if (!last) return Wrap("store: library stats", last.error());
  if (auto st = last->scan(stats.LastSynced); !st) return std::unexpected(st.error());
  return stats;
}

platform::Status writeJSON(platform::json::Writer& w, const LibraryStats& s) {
  w.beginObject().key("total").int64(s.Total).key("byType");
  w.sortedObject(s.ByType, [](platform::json::Writer& w, std::int64_t n) { w.int64(n); });
  w.key("lastSynced");
  if (s.LastSynced) {
    if (auto st = platform::writeTime(w, *s.LastSynced); !st) return st;
  } else {
    w.null();
  }
  w.endObject();
  return w.status();
}

}  // namespace halvo::store
