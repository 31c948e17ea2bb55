// The external ratings cache: stored rating lists by title, the item-to-title references, the
// outside ids of imported items, and the counts the admin dashboard shows.
#include <array>
#include <set>

#include "platform/json/json.h"
#include "store/store.h"

namespace halvo::store {

namespace pg = platform::pg;
namespace json = platform::json;
using platform::Wrap;

// Stores and reads rating lists by title key, and links library items to those keys, each
// operation with a single SQL statement. A caller can turn item ids into keys with ItemRatingRefs
// and then fetch the lists with MediaRatingsBatch. Batches travel as arrays, and a batch with
// nothing usable in it returns before any statement is sent. Saves are upserts stamped with the
// database's clock, and MediaRatingsStats compares those stamps with a cutoff chosen by the
// caller. Database failures come back wrapped with the name of the operation.
Result<MediaRatingsEntry> Store::MediaRatings(const Context& ctx, const RatingKey& key) {
  auto row = pool_.queryRow(ctx,
                            "SELECT ratings::text, fetched_at FROM external_media_ratings "
                            "WHERE media_type = $1 AND provider = $2 AND provider_id = $3",
                            {key.MediaType, key.Provider, key.ProviderID});
  if (!row) {
    // A missing list gets its own error, returned unwrapped, so a caller can tell a cache miss
    // from a database failure. This has to be tested before the general wrapping below.
    if (row.error().is(pg::ErrNoRows)) return std::unexpected(ErrMediaRatingsNotFound);
    return Wrap("store: load media ratings", row.error());
  }
  MediaRatingsEntry entry;
  if (auto st = row->scan(entry.Ratings, entry.FetchedAt); !st)
    return Wrap("store: load media ratings", st.error());
  return entry;
}

// Unlike the single lookup, a key without a stored list is no error here: it is simply absent from
// the map.
Result<std::map<RatingKey, MediaRatingsEntry>> Store::MediaRatingsBatch(
    const Context& ctx, std::span<const RatingKey> keys) {
  // Three parallel columns, each complete key once, in the order given.
  std::vector<std::string> types, providers, ids;
  // A repeated key would make the join return its row once per repetition.
  std::set<RatingKey> taken;
  for (const RatingKey& k : keys) {
    // Validity is tested first, so an incomplete key never enters the set. For the keys A,
    // incomplete, A, B only A and B are sent.
    if (!k.valid() || !taken.insert(k).second) continue;
    // The three columns must grow together, because unnest pairs their values by position.
    types.push_back(k.MediaType);
    providers.push_back(k.Provider);
    ids.push_back(k.ProviderID);
  }
  std::map<RatingKey, MediaRatingsEntry> found;
  if (types.empty()) return found;
  auto rows = pool_.query(
      ctx,
      "SELECT r.media_type, r.provider, r.provider_id, r.ratings::text, r.fetched_at "
      "FROM external_media_ratings r "
      "JOIN unnest($1::text[], $2::text[], $3::text[]) AS k(media_type, provider, provider_id) "
      "USING (media_type, provider, provider_id)",
      {types, providers, ids});
  if (!rows) return Wrap("store: load media ratings batch", rows.error());
  for (const pg::Row& row : *rows) {
    // Declared afresh for each row because both values are moved into the map at the end of the
    // step.
    RatingKey key;
    MediaRatingsEntry entry;
    if (auto st = row.scan(key.MediaType, key.Provider, key.ProviderID, entry.Ratings,
                           entry.FetchedAt);
        !st) {
      return Wrap("store: scan media ratings batch", st.error());
    }
    found.insert_or_assign(std::move(key), std::move(entry));
  }
  return found;
}

Status Store::SaveMediaRatings(const Context& ctx, const RatingKey& key,
                               std::string_view ratings) {
  // Checked before the statement, so malformed text never reaches the database and a list saved
  // earlier keeps its content and its time.
  if (!json::valid(ratings)) return platform::Fail("store: save media ratings: invalid JSON");
  // On conflict the time is replaced along with the list, so saving an identical list again still
  // renews its age.
  auto n = pool_.exec(ctx,
                      "INSERT INTO external_media_ratings "
                      "(media_type, provider, provider_id, ratings, fetched_at) "
                      "VALUES ($1, $2, $3, $4, now()) "
                      "ON CONFLICT (media_type, provider, provider_id) DO UPDATE SET "
                      "ratings = EXCLUDED.ratings, fetched_at = EXCLUDED.fetched_at",
                      {key.MediaType, key.Provider, key.ProviderID, pg::Param::jsonb(ratings)});
  if (!n) return Wrap("store: save media ratings", n.error());
  return platform::Ok();
}

Status Store::SaveItemRatingRef(const Context& ctx, std::string_view itemId,
                                const RatingKey& key) {
  // An empty item id or incomplete key counts as success without a write. Callers need not filter,
  // and a reference already stored for the item stays as it was.
  if (itemId.empty() || !key.valid()) return platform::Ok();
  // The conflict is on the item alone, so an item has at most one reference and a new key replaces
  // the old one whole.
  auto n = pool_.exec(ctx,
                      "INSERT INTO item_rating_refs "
                      "(item_id, media_type, provider, provider_id, updated_at) "
                      "VALUES ($1, $2, $3, $4, now()) "
                      "ON CONFLICT (item_id) DO UPDATE SET media_type = EXCLUDED.media_type, "
                      "provider = EXCLUDED.provider, provider_id = EXCLUDED.provider_id, "
                      "updated_at = EXCLUDED.updated_at",
                      {itemId, key.MediaType, key.Provider, key.ProviderID});
  if (!n) return Wrap("store: save item rating ref", n.error());
  return platform::Ok();
}

Status Store::SaveItemRatingRefs(const Context& ctx, std::span<const ItemRatingRef> refs) {
  // One row per item (an upsert may not touch a row twice): the last key given wins, as saving
  // each in turn would leave it.
  std::map<std::string_view, const RatingKey*> last;
  // The map holds views and pointers into refs instead of copies, so refs must stay unchanged
  // until the statement has run.
  for (const ItemRatingRef& r : refs) {
    // Assignment lets a later key overwrite an earlier one: i1 to A, i2 to B, i1 to C leaves i1 to
    // C and i2 to B. An incomplete key is skipped before that and cannot displace a complete one.
    if (!r.ItemID.empty() && r.Key.valid()) last[r.ItemID] = &r.Key;
  }
  if (last.empty()) return platform::Ok();
  // The position in the array is the parameter number less one: items are $1, media types $2,
  // providers $3 and provider ids $4.
  std::array<std::vector<std::string_view>, 4> columns;
  for (auto& c : columns) c.reserve(last.size());
  // One value goes to each column per item, which keeps the columns equal in length and aligned
  // for unnest.
  for (const auto& [item, key] : last) {
    columns[0].push_back(item);
    columns[1].push_back(key->MediaType);
    columns[2].push_back(key->Provider);
    columns[3].push_back(key->ProviderID);
  }
  auto n =
      pool_.exec(ctx,
                 "INSERT INTO item_rating_refs "
                 "(item_id, media_type, provider, provider_id, updated_at) "
                 "SELECT i, m, p, id, now() "
                 "FROM unnest($1::text[], $2::text[], $3::text[], $4::text[]) AS r(i, m, p, id) "
                 "ON CONFLICT (item_id) DO UPDATE SET media_type = EXCLUDED.media_type, "
                 "provider = EXCLUDED.provider, provider_id = EXCLUDED.provider_id, "
                 "updated_at = EXCLUDED.updated_at",
                 pg::Params(columns.begin(), columns.end()));
  if (!n) return Wrap("store: save item rating refs", n.error());
  return platform::Ok();
}

Result<std::map<std::string, RatingKey>> Store::ItemRatingRefs(
    const Context& ctx, std::span<const std::string> itemIds) {
  std::map<std::string, RatingKey> refs;
  if (itemIds.empty()) return refs;
  // ANY tests membership, so an id given twice still yields one row and the list needs no clearing
  // of duplicates. Items without a reference are missing from the result.
  auto rows = pool_.query(ctx,
                          "SELECT item_id, media_type, provider, provider_id "
                          "FROM item_rating_refs WHERE item_id = ANY($1::text[])",
                          {itemIds});
  if (!rows) return Wrap("store: load item rating refs", rows.error());
  for (const pg::Row& row : *rows) {
    std::string id;
    RatingKey key;
    if (auto st = row.scan(id, key.MediaType, key.Provider, key.ProviderID); !st)
      return Wrap("store: scan item rating refs", st.error());
    refs.insert_or_assign(std::move(id), std::move(key));
  }
  return refs;
}

namespace {

// A ProviderIds object as a map of texts: a member whose value is not a text reads as "", and
// anything that is not an object (absent, null, malformed) gives nothing.
std::map<std::string, std::string> providerIdsOf(const std::optional<std::string>& text) {
  std::map<std::string, std::string> ids;
  // SQL NULL arrives here when the payload has no ProviderIds member or an episode's series is not
  // in the library.
  if (!text) return ids;
  auto doc = json::parse(*text);
  if (!doc || !doc->root().isObject()) return ids;
  for (const json::Member& m : doc->root().members()) {
    auto s = m.value.asString();
    // Key and text are copied because the parsed document ends with this function. For
    // {"Tmdb":"603","Odd":7} the result holds "603" under Tmdb and an empty text under Odd.
    ids.insert_or_assign(std::string(m.key), s ? std::string(*s) : std::string());
  }
  return ids;
}

}  // namespace

// An item that is not in the library is absent from the map, while a known item without outside
// ids is present with its type and an empty set.
Result<std::map<std::string, LibraryProviderRef>> Store::LibraryProviderIDs(
    const Context& ctx, std::span<const std::string> itemIds) {
  std::map<std::string, LibraryProviderRef> refs;
  if (itemIds.empty()) return refs;
  // An episode takes its series' ids; the outer join keeps an episode whose series is missing.
  auto rows = pool_.query(ctx,
                          "SELECT i.id, i.type, "
                          "(CASE WHEN i.type = 'Episode' THEN s.payload->'ProviderIds' "
                          "ELSE i.payload->'ProviderIds' END)::text "
                          "FROM library_items i "
                          "LEFT JOIN library_items s ON i.type = 'Episode' AND s.id = i.series_id "
                          "WHERE i.id = ANY($1::text[])",
                          {itemIds});
  if (!rows) return Wrap("store: load library provider ids", rows.error());
  for (const pg::Row& row : *rows) {
    std::string id;
    LibraryProviderRef ref;
    // Optional because the selected text can be NULL, which is an ordinary case here and not a
    // scan failure.
    std::optional<std::string> ids;
    if (auto st = row.scan(id, ref.Type, ids); !st)
      return Wrap("store: scan library provider ids", st.error());
    ref.ProviderIDs = providerIdsOf(ids);
    refs.insert_or_assign(std::move(id), std::move(ref));
  }
  return refs;
}

Result<Store::MediaRatingsCounts> Store::MediaRatingsStats(const Context& ctx,
                                                           const platform::Time& cutoff) {
  // An aggregate without grouping returns one row even for an empty table, so no case for a
  // missing row is needed. The comparison is strict: a list fetched exactly at the cutoff is not
  // counted as before it. Total includes those rows, so the newer ones are Total less Before.
  auto row = pool_.queryRow(ctx,
                            "SELECT count(*), count(*) FILTER (WHERE fetched_at < $1) "
                            "FROM external_media_ratings",
                            {cutoff});
  if (!row) return Wrap("store: media ratings stats", row.error());
  MediaRatingsCounts counts;
  if (auto st = row->scan(counts.Total, counts.Before); !st)
    return Wrap("store: media ratings stats", st.error());
  return counts;
}

}  // namespace halvo::store
