// The library index against the real PostgreSQL.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "store/store.h"
#include "store/test_support.h"

namespace halvo::store {
namespace {

using platform::Time;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// An item whose payload carries its id and the extra members given (a JSON fragment).
LibraryItem item(std::string id, std::string type, std::string name,
                 std::vector<std::string> genres = {}, std::string extra = "") {
  // Series, year, rating, studios and creation date keep their defaults, so a test that depends on
  // one of them sets it on the returned item.
  LibraryItem it;
  it.ID = std::move(id);
  it.Type = std::move(type);
  it.Name = std::move(name);
  it.Genres = std::move(genres);
  // This copies the name once. A test that later changes Name leaves SearchText and the payload as
  // they were.
  it.SearchText = it.Name;
  // The id and name are read from the item because the parameters have already been moved from.
  // Doubled braces are fmt's escape for single ones: id "m2" and name "Ran" without extra give
  // {"Id":"m2","Name":"Ran"}. Nothing is JSON-escaped, so names and ids must contain no quotes or
  // backslashes.
  it.Payload = fmt::format(R"({{"Id":"{}","Name":"{}"{}{}}})", it.ID, it.Name,
                           extra.empty() ? "" : ",", extra);
  return it;
}

// The "Id" of each payload, in the order given.
std::vector<std::string> idsOf(const std::vector<std::string>& payloads) {
  std::vector<std::string> ids;
  for (const std::string& p : payloads) {
    auto doc = platform::json::parse(p);
    EXPECT_TRUE(doc.has_value()) << p;
    // An unreadable payload has already failed the test, and skipping it avoids reading an absent
    // document. The returned list is then shorter than the input.
    if (!doc) continue;
    auto id = doc->root().find("Id");
    // A payload without a text "Id" still takes a place in the list, so the order of the others
    // can be compared.
    ids.emplace_back(id && id->asString() ? *id->asString() : "?");
  }
  return ids;
}

// Each test starts with an empty index and goes through the store, context and SQL helpers that
// StoreTest supplies. Direct SQL is used to look at what the Store methods do not return, such as
// stamps and row versions.
class LibraryIndex : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before any SQL runs.
    if (IsSkipped() || HasFatalFailure()) return;
    // CASCADE also empties tables that refer to library_items by foreign key; PostgreSQL would
    // otherwise refuse the truncate while such tables exist.
    exec("TRUNCATE library_items CASCADE");
  }

  // Returns the store's count of changes that matter to recommendations, which is not the number
  // of rows written. A failed call gives -1, which no real count can equal. The fixed default
  // stamp keeps tests that ignore time repeatable.
  std::int64_t upsert(std::vector<LibraryItem> items, Time at = Time::unix(1'700'000'000)) {
    auto n = store->UpsertLibraryItems(ctx, items, at);
    EXPECT_TRUE(n.has_value()) << n.error().message();
    return n.value_or(-1);
  }
  // Reads only the payload's "Overview" member, as text, and not the whole payload.
  std::string payloadOf(std::string_view id) {
    return scalar<std::string>("SELECT payload->>'Overview' FROM library_items WHERE id = $1",
                               {id});
  }
};

// --- upsert --------------------------------------------------------------------------------------

TEST_F(LibraryIndex, UpsertCountsOnlyChangesThatMatterToRecommendations) {
  LibraryItem base = item("m1", "Movie", "Heat", {"Crime", "Drama"},
                          R"("Overview":"one","RunTimeTicks":100,"ImageTags":{"Primary":"a"})");
  base.ProductionYear = 1995;
  // As a 32-bit value 7.1 is about 7.0999999. Without the cast to real in the upsert, the
  // "identical" case would compare that with the 64-bit 7.1 and count a change.
  base.CommunityRating = 7.1;  // not exactly representable at 32 bits
  base.Studios = {"Warner"};
  // Six fractional digits are the full resolution of timestamptz, so this value comes back from
  // the table unrounded.
  base.DateCreated = Time::parseRFC3339("2024-01-02T03:04:05.123456Z").value();
  ASSERT_EQ(upsert({base}), 1) << "a new item counts";

  // A count of 0 does not mean that nothing was written. The upsert has two tests: one over
  // everything stored decides on the write, and a narrower one, without the search text and most
  // of the payload, decides the count.
  struct Case {
    std::string name;
    std::function<void(LibraryItem&)> change;
    std::int64_t counted;
  };
  std::vector<Case> cases = {
      {"identical", [](LibraryItem&) {}, 0},
      {"overview and image tags only",
       [](LibraryItem& it) {
         // RunTimeTicks stays at 100 because it is one of three payload members the count looks
         // at; leaving it out would turn the expected 0 into 1.
         it.Payload = R"({"Id":"m1","Name":"Heat","Overview":"two","RunTimeTicks":100,)"
                      R"("ImageTags":{"Primary":"b"}})";
       },
       0},
      {"search text only", [](LibraryItem& it) { it.SearchText = "something else"; }, 0},
      {"genres reordered",
       [](LibraryItem& it) {
         // PostgreSQL compares arrays element by element, so the same names in another order are a
         // different value.
         it.Genres = {"Drama", "Crime"};
       },
       1},
      {"genre case",
       [](LibraryItem& it) {
         // The upsert compares genres exactly, although the curated filters fold their case.
         it.Genres = {"crime", "Drama"};
       },
       1},
      {"run time gained",
       [](LibraryItem& it) {
         // ImageTags disappears here as well, but only the run time going from 100 to 200 makes
         // this count.
         it.Payload = R"({"Id":"m1","Name":"Heat","Overview":"one","RunTimeTicks":200})";
       },
       1},
      {"container gained",
       [](LibraryItem& it) {
         // The stored row has no Container, so its side is SQL null. IS DISTINCT FROM treats null
         // against "mkv" as a difference, where a plain <> would give null.
         it.Payload = R"({"Id":"m1","Name":"Heat","Overview":"one","RunTimeTicks":100,)"
                      R"("Container":"mkv"})";
       },
       1},
      {"year dropped", [](LibraryItem& it) { it.ProductionYear.reset(); }, 1},
      {"rating moved", [](LibraryItem& it) { it.CommunityRating = 7.2; }, 1},
      {"studio renamed", [](LibraryItem& it) { it.Studios = {"Warner Bros."}; }, 1},
      {"created later",
       [](LibraryItem& it) { it.DateCreated = it.DateCreated->add(std::chrono::seconds(1)); }, 1},
      {"renamed", [](LibraryItem& it) { it.Name = "Heat (1995)"; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the stored base row, so the count says what this change alone does.
    upsert({base});
    LibraryItem next = base;
    c.change(next);
    EXPECT_EQ(upsert({next}), c.counted);
  }
}

TEST_F(LibraryIndex, UpsertWritesChangedRowsOnlyAndStoresTheNewPayload) {
  // The stamps lie 600 seconds apart, so a row's synced_at tells which of the two calls last wrote
  // it.
  Time first = Time::unix(1'700'000'000), second = Time::unix(1'700'000'600);
  upsert({item("m1", "Movie", "Heat", {}, R"("Overview":"one")"), item("m2", "Movie", "Ran")},
         first);
  // xmin is the transaction that created the current row version. It would change even if an
  // update stored identical values, so it shows whether a write took place.
  auto version = [&](std::string_view id) {
    return scalar<std::string>("SELECT xmin::text FROM library_items WHERE id = $1", {id});
  };
  const std::string m2Before = version("m2");
  // Payloads are compared as JSON: the same item with its members in another order and other
  // spacing is unchanged.
  LibraryItem m2Again = item("m2", "Movie", "Ran");
  m2Again.Payload = R"({ "Name" : "Ran", "Id" : "m2" })";
  // The count is 0 for both items, yet m1 is written because its overview differs. That is why the
  // checks below look at the rows and not at the returned number.
  EXPECT_EQ(upsert({item("m1", "Movie", "Heat", {}, R"("Overview":"two")"), m2Again}, second), 0);
  EXPECT_EQ(payloadOf("m1"), "two");
  EXPECT_EQ(scalar<std::string>("SELECT string_agg(id, ',' ORDER BY id) FROM library_items "
                                "WHERE synced_at = $1",
                                {second}),
            "m1");
  // The unchanged row was not written at all: the same row version, its stamp from the first
  // run.
  EXPECT_EQ(version("m2"), m2Before);
  EXPECT_EQ(scalar<Time>("SELECT synced_at FROM library_items WHERE id = 'm2'"), first);
}

TEST_F(LibraryIndex, PruneAfterAFullImportKeepsWhatItSaw) {
  // "seen" keeps its old stamp, so only its place in the list saves it. "new" is stamped exactly
  // at the cutoff, and the strict < would keep it even unlisted. "gone" has neither protection.
  Time before = Time::unix(1'700'000'000), cutoff = Time::unix(1'700'000'100);
  upsert({item("seen", "Movie", "Seen"), item("gone", "Movie", "Gone")}, before);
  upsert({item("new", "Movie", "New")}, cutoff);
  const std::vector<std::string> seen = {"seen", "new"};
  auto n = store->DeleteLibraryItemsNotSeen(ctx, cutoff, seen);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(scalar<std::string>("SELECT string_agg(id, ',' ORDER BY id) FROM library_items"),
            "new,seen");
  // Nothing seen: everything stamped before the cutoff goes.
  n = store->DeleteLibraryItemsNotSeen(ctx, cutoff, {});
  // With an empty list, id = ANY is false for every row and the stamp alone decides: "seen" now
  // goes, and "new" stays.
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(scalar<std::string>("SELECT string_agg(id, ',' ORDER BY id) FROM library_items"),
            "new");
}

TEST_F(LibraryIndex, UpsertOfNothingSendsNothing) {
  // The context is cancelled beforehand so that success shows the empty check returned 0 before
  // the pool was used.
  auto cancelled = ctx.withCancel();
  cancelled.cancel();
  auto n = store->UpsertLibraryItems(cancelled, {}, Time::now());
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 0);
}

TEST_F(LibraryIndex, UpsertWithABadPayloadWritesNoneOfTheCall) {
  LibraryItem bad = item("m2", "Movie", "Broken");
  // This text fails the cast to jsonb on the server. The valid m1 is queued ahead of it, so a
  // count of 0 at the end shows that the whole batch was undone.
  bad.Payload = "{not json";
  auto n =
      store->UpsertLibraryItems(ctx, std::vector{item("m1", "Movie", "Heat"), bad}, Time::now());
  ASSERT_FALSE(n.has_value());
  EXPECT_THAT(n.error().message(), ::testing::StartsWith("store: upsert library items: "));
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM library_items"), 0);
}

// --- prune ---------------------------------------------------------------------------------------

TEST_F(LibraryIndex, PruneRemovesRowsStampedBeforeTheCutoffWithTheirCandidates) {
  // The three rows are stamped before, at and one second after the cutoff; only the strictly older
  // one may go.
  Time before = Time::unix(1'700'000'000), cutoff = Time::unix(1'700'000'100);
  upsert({item("old", "Movie", "Old")}, before);
  upsert({item("now", "Movie", "Now")}, cutoff);
  upsert({item("later", "Movie", "Later")}, cutoff.add(std::chrono::seconds(1)));
  exec(
      "INSERT INTO for_you_candidates (emby_user_id, item_id, base_rank) "
      "VALUES ('u1', 'old', 1), ('u1', 'now', 2)");

  auto n = store->DeleteLibraryItemsBefore(ctx, cutoff);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(scalar<std::string>("SELECT string_agg(id, ',' ORDER BY id) FROM library_items"),
            "later,now");
  // The prune's DELETE names only library_items, so the candidate row for "old" has to be removed
  // by the database schema itself.
  EXPECT_EQ(scalar<std::string>("SELECT string_agg(item_id, ',') FROM for_you_candidates"), "now");
}

// --- search --------------------------------------------------------------------------------------

TEST_F(LibraryIndex, SearchMatchesWordsOrSubstringsAndRanks) {
  // The search text is set apart from the name so that it can carry extra words such as a year and
  // genre.
  auto withRating = [](LibraryItem it, double rating, std::string search) {
    it.CommunityRating = rating;
    it.SearchText = std::move(search);
    return it;
  };
  upsert({
      withRating(item("a", "Movie", "Star Wars"), 8.0, "Star Wars 1977 Science Fiction"),
      withRating(item("b", "Movie", "Star"), 5.0, "Star 2001 Drama"),
      withRating(item("c", "Movie", "Stardust"), 9.0, "Stardust 2007 Fantasy"),
      withRating(item("d", "Movie", "Lone Star"), 9.0, "Lone Star 1996 Western"),
      withRating(item("e", "Movie", "Other"), 9.9, "Other 2020 Drama"),
  });

  // The padding is trimmed first. "a", "b" and "d" each hold the word once and rank equally: "b"
  // wins by its exact name, then "d" with 9.0 beats "a" with 8.0. "c" matches only by substring,
  // so its 9.0 does not lift it, and "e" does not match despite 9.9.
  auto found = store->SearchLibrary(ctx, "  star ", 20);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  // Whole-word matches rank above the substring-only "Stardust"; among equal ranks the exact
  // name comes first, then rating.
  EXPECT_THAT(idsOf(*found), ElementsAre("b", "d", "a", "c"));

  found = store->SearchLibrary(ctx, "ardus", 20);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_THAT(idsOf(*found), ElementsAre("c")) << "a part of a word is found by substring";

  found = store->SearchLibrary(ctx, "star", 2);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->size(), 2u);

  auto cancelled = ctx.withCancel();
  cancelled.cancel();
  found = store->SearchLibrary(cancelled, " \t ", 20);
  ASSERT_TRUE(found.has_value()) << "a blank term asks nothing";
  EXPECT_THAT(*found, IsEmpty());
}

// --- provider ids --------------------------------------------------------------------------------

TEST_F(LibraryIndex, ProviderIdLookups) {
  upsert({
      item("20", "Movie", "A", {}, R"("ProviderIds":{"Tmdb":"603","Imdb":"tt0133093"})"),
      item("10", "Movie", "A again", {}, R"("ProviderIds":{"Tmdb":"603"})"),
      item("30", "Series", "B", {}, R"("ProviderIds":{"Tvdb":"81189","tmdb":"604"})"),
      item("40", "Movie", "C", {}, R"("ProviderIds":{"Tmdb":"0"})"),
  });
  // positiveIdTexts drops 0 and -5, so the stored "0" of item 40 is never matched. 999 is asked
  // but belongs to no item, and 604 is stored under "tmdb", not "Tmdb".
  std::vector<std::int64_t> asked = {603, 604, 81189, 0, -5, 999};

  auto contains = store->LibraryContainsProviderIDs(ctx, "Tmdb", asked);
  ASSERT_TRUE(contains.has_value()) << contains.error().message();
  EXPECT_THAT(*contains, ElementsAre(603)) << "the key is matched exactly; 0 is never asked";

  auto items = store->LibraryProviderItemIDs(ctx, "Tmdb", asked);
  ASSERT_TRUE(items.has_value()) << items.error().message();
  // Items 20 and 10 share 603, and min(id) picks one of them. Ids are text, so the order is
  // textual: "10" sorts before "20", but "9" would sort after both.
  EXPECT_THAT(*items, ElementsAre(Pair(603, "10")));

  auto series = store->LibraryContainsProviderIDs(ctx, "Tvdb", asked);
  ASSERT_TRUE(series.has_value());
  EXPECT_THAT(*series, ElementsAre(81189));

  auto cancelled = ctx.withCancel();
  cancelled.cancel();
  std::vector<std::int64_t> nonPositive = {0, -5};
  auto none = store->LibraryContainsProviderIDs(cancelled, "Tmdb", nonPositive);
  ASSERT_TRUE(none.has_value()) << "nothing to ask";
  EXPECT_THAT(*none, IsEmpty());
  auto noneItems = store->LibraryProviderItemIDs(cancelled, "Tmdb", nonPositive);
  ASSERT_TRUE(noneItems.has_value());
  EXPECT_THAT(*noneItems, IsEmpty());
}

// --- the recommendation engine's reads -----------------------------------------------------------

class LibraryCatalogue : public LibraryIndex {
 protected:
  void SetUp() override {
    // The base SetUp must run first, since it empties the table this one fills.
    LibraryIndex::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto rated = [](LibraryItem it, std::optional<double> rating,
                    std::optional<std::string> created, std::vector<std::string> studios = {}) {
      it.CommunityRating = rating;
      if (created) it.DateCreated = Time::parseRFC3339(*created).value();
      it.Studios = std::move(studios);
      return it;
    };
    // Three items share the rating 8.0, so their dates decide the order. The episode has the
    // highest rating, which makes it visible if a type filter fails. "Drama" and "drama" tell
    // exact genre matching from folded matching.
    upsert({
        rated(item("m-top", "Movie", "Top", {"Drama", "War"}), 9.0, "2020-01-01T00:00:00Z",
              {"A24"}),
        rated(item("s-new", "Series", "New Show", {"Drama"}), 8.0, "2024-01-01T00:00:00Z",
              {"HBO Max"}),
        rated(item("m-old", "Movie", "Old", {"drama", "Comedy"}), 8.0, "2001-01-01T00:00:00Z"),
        rated(item("m-undated", "Movie", "Undated", {"Comedy"}), 8.0, std::nullopt, {"HBO"}),
        rated(item("m-unrated", "Movie", "Unrated", {"Drama", "  "}), std::nullopt,
              "2023-01-01T00:00:00Z"),
        rated(item("e-1", "Episode", "Pilot", {"Drama"}), 9.5, "2024-02-01T00:00:00Z"),
    });
  }
};

TEST_F(LibraryCatalogue, CandidatesShareAGenreExactlyBestRatedFirst) {
  std::vector<std::string> genres = {"Drama"};
  auto got = store->LibraryCandidates(ctx, genres, 10);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_THAT(idsOf(*got), ElementsAre("m-top", "s-new", "m-unrated"))
      << "episodes and other spellings stay out; no rating comes last";

  // The limit applies after the sort, so the best rated item is the one kept.
  got = store->LibraryCandidates(ctx, genres, 1);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(idsOf(*got), ElementsAre("m-top"));

  auto all = store->AllRecommendationCandidates(ctx);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_THAT(idsOf(*all), ElementsAre("m-top", "s-new", "m-old", "m-undated", "m-unrated"))
      << "by rating, then newest, an undated item after the dated ones";

  got = store->LibraryCandidates(ctx, {}, 10);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, IsEmpty());
}

TEST_F(LibraryCatalogue, CuratedCandidatesFilterByFoldedGenresAndStudios) {
  struct Case {
    std::string name;
    std::vector<std::string> types, genres, studios;
    std::vector<std::string> want;
  };
  // " DRAMA " becomes "drama" and is compared with each stored genre in lower case, so both
  // spellings match. A studio must match as a whole: "hbo" finds "HBO" but not "HBO Max". Item
  // types are not folded.
  std::vector<Case> cases = {
      {"genre alone, folded", {"Movie"}, {" DRAMA "}, {}, {"m-top", "m-old", "m-unrated"}},
      {"studio alone", {"Movie", "Series"}, {}, {"hbo"}, {"m-undated"}},
      {"both filters", {"Movie", "Series"}, {"comedy"}, {"hbo"}, {"m-undated"}},
      {"types are exact", {"movie"}, {"drama"}, {}, {}},
      {"no genres and no studios", {"Movie"}, {}, {}, {}},
      {"no types", {}, {"drama"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store->CuratedCandidates(ctx, c.types, c.genres, c.studios, 10);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Comparing whole lists also checks the order, best rating first.
    EXPECT_EQ(idsOf(*got), c.want);
  }
}

TEST_F(LibraryCatalogue, GenresByItemCount) {
  // Among movies, Comedy and Drama have two items each, drama and War one each. Spellings are
  // grouped separately, so "drama" does not add to "Drama".
  std::vector<std::string> movies = {"Movie"}, both = {"Movie", "Series"};
  auto got = store->LibraryGenres(ctx, movies, 0);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_THAT(*got, ElementsAre("Comedy", "Drama", "drama", "War"))
      << "a minimum of 0 is 1; a blank genre never comes back; ties by folded name";

  // Adding the series lifts Drama to three items, ahead of Comedy with two; drama and War fall
  // below the minimum.
  got = store->LibraryGenres(ctx, both, 2);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, ElementsAre("Drama", "Comedy"));

  got = store->LibraryGenres(ctx, {}, 1);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, IsEmpty());
}

// --- by id, series, stats ------------------------------------------------------------------------

TEST_F(LibraryIndex, ItemsByIdAndSeriesRefs) {
  LibraryItem show = item("s1", "Series", "Show", {}, R"("ImageTags":{"Logo":"logo1"})");
  show.ProductionYear = 2010;
  upsert({show, item("s2", "Series", "Bare"), item("m1", "Movie", "Film")});

  // An unknown id simply yields no row. The query has no ORDER BY, so callers cannot rely on
  // getting items in the order asked.
  std::vector<std::string> ids = {"m1", "missing", "s2"};
  auto got = store->LibraryItemsByID(ctx, ids);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_THAT(idsOf(*got), UnorderedElementsAre("m1", "s2"));

  auto refs = store->SeriesRefs(ctx);
  ASSERT_TRUE(refs.has_value()) << refs.error().message();
  // SeriesRef defines no equality, so its fields are copied into tuples that can be compared.
  std::vector<std::tuple<std::string, std::string, int, std::string>> flat;
  for (const SeriesRef& r : *refs) flat.emplace_back(r.ID, r.Name, r.Year, r.LogoTag);
  EXPECT_THAT(flat, UnorderedElementsAre(std::make_tuple("s1", "Show", 2010, "logo1"),
                                         std::make_tuple("s2", "Bare", 0, "")));

  got = store->LibraryItemsByID(ctx, {});
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, IsEmpty());
}

TEST_F(LibraryIndex, Stats) {
  // On an empty table the query's CASE has no matching branch and gives null, whatever sync_runs
  // holds.
  auto empty = store->LibraryStats(ctx);
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  std::string body;
  platform::json::Writer w(body);
  ASSERT_TRUE(writeJSON(w, *empty).has_value());
  EXPECT_EQ(body, R"({"total":0,"byType":{},"lastSynced":null})");

  upsert({item("m1", "Movie", "A"), item("m2", "Movie", "B")}, Time::unix(1'700'000'000));
  // This later stamp is the one expected as LastSynced. GREATEST ignores nulls in PostgreSQL, so
  // the newest row stamp stands when there is no successful run.
  upsert({item("s1", "Series", "C")}, Time::unix(1'700'000'060));
  auto stats = store->LibraryStats(ctx);
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  EXPECT_EQ(stats->Total, 3);
  EXPECT_THAT(stats->ByType, ElementsAre(Pair("Movie", 2), Pair("Series", 1)));
  ASSERT_TRUE(stats->LastSynced.has_value());
  EXPECT_EQ(stats->LastSynced->unixSeconds(), 1'700'000'060);
  store::LibraryStats shown = *stats;
  // Converting to UTC makes the expected text independent of the time zone the value was read in:
  // 1'700'000'060 is 22:14:20Z.
  shown.LastSynced = shown.LastSynced->utc();
  // The second writer shares this buffer, so the first document is cleared out before the
  // comparison.
  body.clear();
  platform::json::Writer w2(body);
  ASSERT_TRUE(writeJSON(w2, shown).has_value());
  EXPECT_EQ(body,
            R"({"total":3,"byType":{"Movie":2,"Series":1},"lastSynced":"2023-11-14T22:14:20Z"})");
}

}  // namespace
}  // namespace halvo::store
