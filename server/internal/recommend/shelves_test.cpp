// The home shelves: daily variation, seed bands, diversifying, slugs, and BuildRowsForUser over
// scripted sources.
#include "recommend/shelves.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recommend/engine.h"
#include "recommend/test_support.h"
#include "testing/log_capture.h"

namespace halvo::recommend {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::Answer;
using testsupport::docs;
using testsupport::FakeFullLibrary;
using testsupport::FakeLibrary;
using testsupport::FakeSource;
using testsupport::ItemSpec;
using testsupport::value;

TEST(VariationTest, FnvVectorsAndTheDailySeed) {
  EXPECT_EQ(stableVariation("abc", "def"), 0xe34a003877932188ull);
  // Two empty strings still hash the separating zero byte, so the result is not the bare FNV
  // starting value.
  EXPECT_EQ(stableVariation("", ""), 0xaf63bd4c8601b7dfull);
  // 08:00 on 10 March in Auckland is still 9 March in UTC.
  auto auckland = platform::Location::load("Pacific/Auckland");
  // An assertion, not an expectation, because the location is dereferenced next.
  ASSERT_TRUE(auckland);
  EXPECT_EQ(dailySeed("u1", platform::Time::date(2026, 3, 10, 8, 0, 0, 0, *auckland)),
            "u1:2026-03-09");
}

TEST(RowSlugTest, Slugs) {
  struct Case {
    std::string in, slug;
  };
  // The two bytes of "é" and the space after it form one run, hence a single dash in "cin-2".
  // "アニメ" has no character to keep and takes the hashed form.
  const Case cases[] = {
      {"Sci-Fi & Fantasy", "sci-fi-fantasy"},
      {"  Action  ", "action"},
      {"Sci Fi", "sci-fi"},
      {"Sci-Fi", "sci-fi"},
      {"--Film  Noir--", "film-noir"},
      {"Ciné 2", "cin-2"},
      {"アニメ", "l7lo5cl12arg"},
  };
  for (const Case& c : cases) EXPECT_EQ(rowSlug(c.in), c.slug) << c.in;
  // Nothing written: the hash of the text exactly as passed, untrimmed.
  EXPECT_NE(rowSlug(" アニメ"), rowSlug("アニメ"));
}

// The number in the id is the seed's position, so a test can read from a result which band it came
// from.
std::vector<Seed> seeds(int n) {
  std::vector<Seed> out;
  for (int i = 0; i < n; ++i) out.push_back({"s" + std::to_string(i), "Seed " + std::to_string(i)});
  return out;
}

// The seed of smallest variation among positions [from, to).
Seed bandWinner(const std::vector<Seed>& all, std::size_t from, std::size_t to,
                std::string_view v) {
  // Starts from the first position and replaces it only on a strictly smaller variation, so ties
  // go to the earlier seed as in selectSeeds.
  std::size_t best = from;
  for (std::size_t i = from + 1; i < to; ++i) {
    if (stableVariation(v, all[i].ID) < stableVariation(v, all[best].ID)) best = i;
  }
  return all[best];
}

TEST(SelectSeedsTest, Bands) {
  const std::string v = "u1:2026-03-09";
  // Two or three seeds for three places: the pool shrinks to the number of seeds, so they come
  // back whole and in order whatever the day.
  EXPECT_THAT(selectSeeds(seeds(2), 12, 3, v), ElementsAreArray(seeds(2)));
  EXPECT_THAT(selectSeeds(seeds(3), 12, 3, v), ElementsAreArray(seeds(3)));
  EXPECT_THAT(selectSeeds(seeds(5), 12, 0, v), IsEmpty());
  EXPECT_THAT(selectSeeds({}, 12, 3, v), IsEmpty());

  auto five = seeds(5);  // bands {0}, {1}, {2, 3, 4}
  EXPECT_THAT(selectSeeds(five, 12, 3, v),
              ElementsAre(five[0], five[1], bandWinner(five, 2, 5, v)));

  auto fifteen = seeds(15);  // the 12 most recent in bands of four
  // Seeds 12 to 14 lie beyond the pool and can never be chosen.
  EXPECT_THAT(selectSeeds(fifteen, 12, 3, v),
              ElementsAre(bandWinner(fifteen, 0, 4, v), bandWinner(fifteen, 4, 8, v),
                          bandWinner(fifteen, 8, 12, v)));
  // Another day may choose others, but always one per band.
  auto other = selectSeeds(fifteen, 12, 3, "u1:2026-03-10");
  ASSERT_EQ(other.size(), 3u);
  // The first choice has to come from positions 0 to 3 on any day; which of the four it is depends
  // on the hash.
  EXPECT_LT(std::stoi(other[0].ID.substr(1)), 4);
}

TEST(DiversifyTest, ItemsStayInTheirBand) {
  std::vector<Item> items;
  // Twelve items in bands of five leave a short last band of two, so the uneven end is covered as
  // well.
  for (int i = 0; i < 12; ++i) {
    Item it;
    it.ID = "i" + std::to_string(i);
    items.push_back(it);
  }
  auto out = diversifyRanked(items, "seed", 5);
  ASSERT_EQ(out.size(), 12u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int original = std::stoi(out[i].ID.substr(1));
    // Integer division gives the band number: an item from position 7 is in band 1 and has to come
    // out at a position from 5 to 9.
    EXPECT_EQ(original / 5, static_cast<int>(i / 5)) << out[i].ID;
    // The first place of each band is skipped, since variation ascends only within a band and not
    // across its border.
    if (i % 5 != 0) {
      EXPECT_LT(stableVariation("seed", out[i - 1].ID), stableVariation("seed", out[i].ID));
    }
  }
  // A band of one item leaves nothing to reorder, so the input order comes back.
  EXPECT_THAT(testsupport::ids(diversifyRanked(items, "seed", 1)),
              ElementsAreArray(testsupport::ids(items)));
}

// --- BuildRowsForUser ---------------------------------------------------------------------------

class ShelvesTest : public ::testing::Test {
 protected:
  // The full fake also offers curated shelves and genre discovery; a test that needs less points
  // the engine at another library.
  void SetUp() override { engine.Library = &library; }

  // Six unseen titles of a genre, ids <prefix>0..5.
  static std::vector<std::string> titles(const std::string& prefix, const std::string& genre,
                                         int n = 6, const std::string& type = "Movie") {
    std::vector<ItemSpec> specs;
    for (int i = 0; i < n; ++i) {
      specs.push_back({.id = prefix + std::to_string(i),
                       .name = prefix + std::to_string(i),
                       .type = type,
                       .genres = {genre},
                       .rating = 6});
    }
    return docs(specs);
  }

  // A history: a series watched (episodes), then two movies.
  void watchSomething() {
    // Answers are keyed by the Filters value of the Items query. These two are scripted empty, so
    // the profile rests on the played titles alone.
    source.itemsByFilter["IsResumable"] = {};
    source.itemsByFilter["IsFavorite"] = {};
    // The episode counts as its series: the seed id is "office" and its name "The Office", which
    // is why tests script similar titles under "office" and not "e1".
    source.itemsByFilter["IsPlayed"] = {docs({
        {.id = "e1",
         .name = "Pilot",
         .type = "Episode",
         .genres = {"Comedy"},
         .seriesId = "office",
         .seriesName = "The Office",
         .played = true},
        {.id = "heat", .name = "Heat", .genres = {"Crime", "Drama"}, .year = 1995, .played = true},
        {.id = "alien", .name = "Alien", .genres = {"Horror"}, .played = true},
    })};
  }

  std::vector<std::string> rowIDs(const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const Row& r : rows) out.push_back(r.ID);
    return out;
  }

  // The engine is built from the source and the logger, so both are declared before it: members
  // are initialised in declaration order and destroyed in reverse.
  FakeSource source;
  FakeFullLibrary library;
  testing::LogCapture log;
  Engine engine{source, log.logger()};
  emby::Credentials cred{.UserID = "u1", .Token = "t"};
  Context ctx = Context::background();
};

TEST_F(ShelvesTest, SignalFailureFailsTheBuild) {
  // An answer with an error text makes the history read fail. The message has to reach the caller
  // unchanged.
  source.itemsByFilter["IsPlayed"] = {{}, "emby: status 500: down"};
  auto rows = engine.BuildRowsForUser(ctx, cred, "alice");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "emby: status 500: down");
}

TEST_F(ShelvesTest, SimilarHistoryAndCuratedShelvesInOrder) {
  watchSomething();
  // Eight titles make one full band of five and one of three, enough to show that the order
  // changes only inside bands.
  source.similar["office"] = {titles("o", "Comedy", 8)};
  // Heat: 30 similar titles of which only 3 are unseen: no shelf; the others are still tried.
  std::vector<ItemSpec> heat;
  for (int i = 0; i < 30; ++i) {
    heat.push_back({.id = "h" + std::to_string(i), .name = "H", .played = i >= 3});
  }
  source.similar["heat"] = {docs(heat)};
  // The failing lookup costs only this seed's shelf; the build goes on and leaves a warning,
  // checked at the end.
  source.similar["alien"] = {{}, "emby: status 500: similar down"};
  // More than a row's worth, so the history shelf has to cut 25 candidates down to 20.
  library.candidates = {titles("lib", "Comedy", 25)};
  library.curated["Comedy"] = {titles("c", "Comedy", 6, "Series")};

  auto rows = engine.BuildRowsForUser(ctx, cred, "alice");
  ASSERT_TRUE(rows) << rows.error().message();
  // The comedy shows and comedy movies shelves weigh the same and draw the same six titles:
  // whichever the day puts first takes them, and the other has nothing new.
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_THAT(rowIDs(*rows), ElementsAre("similar:office", "recommended", ::testing::_));
  EXPECT_THAT((*rows)[2].ID,
              ::testing::AnyOf("curated:comedy-shows", "curated:movies:genre:comedy"));
  // All six titles are on the one comedy shelf, none of them split off to the other.
  EXPECT_EQ((*rows)[2].Items.size(), 6u);
  const Row& similar = (*rows)[0];
  EXPECT_EQ(similar.Title, "Because you watched The Office");
  EXPECT_EQ(similar.Kind, "similar");
  // The unseen titles in Emby's order, each band of five ordered by the day.
  std::vector<Item> expected = Decode(titles("o", "Comedy", 8));
  // The key is built just as similarRow builds it: daily seed, ":similar:" and the seed id.
  expected =
      diversifyRanked(expected, dailySeed("u1", platform::Time::now()) + ":similar:office", 5);
  EXPECT_THAT(testsupport::ids(similar), ElementsAreArray(testsupport::ids(expected)));

  const Row& history = (*rows)[1];
  EXPECT_EQ(history.Title, "Recommended from your watching history");
  EXPECT_EQ(history.Kind, "recommended");
  EXPECT_EQ(history.Items.size(), 20u);  // RowSize
  ASSERT_EQ(library.asked.size(), 1u);
  // Six times the row size of 20.
  EXPECT_EQ(library.asked[0].second, 120);
  // Four genres were watched, but only the top three are asked for, so Horror is left out.
  EXPECT_THAT(library.asked[0].first, ElementsAre("Comedy", "Crime", "Drama"));

  auto similarCalls = source.calls("Similar");
  // One call per seed, including the two that gave no shelf.
  ASSERT_EQ(similarCalls.size(), 3u);
  // The limit of 40 is twice the row size, to leave room for dropping watched titles.
  EXPECT_EQ(similarCalls[0].query, (Query{{"UserId", "u1"},
                                          {"Limit", "40"},
                                          {"Fields", std::string(kShelfFields)},
                                          {"ImageTypeLimit", "1"},
                                          {"EnableImageTypes", "Backdrop,Primary,Logo"},
                                          {"EnableUserData", "true"}}));
  EXPECT_THAT(log.text(), HasSubstr("similar lookup failed"));
  EXPECT_THAT(log.text(), HasSubstr("seed=alien"));
}

TEST_F(ShelvesTest, HistoryShelfFromTheLibraryOrFromEmby) {
  watchSomething();
  // Only three library titles rank above 0: no shelf, and Emby is not asked.
  library.candidates = {docs({{.id = "a", .name = "A", .genres = {"Comedy"}},
                              {.id = "b", .name = "B", .genres = {"Crime"}},
                              {.id = "c", .name = "C", .genres = {"Drama"}},
                              {.id = "d", .name = "D", .genres = {"Western"}}})};
  auto rows = engine.BuildRowsForUser(ctx, cred, "alice");
  ASSERT_TRUE(rows);
  EXPECT_THAT(rowIDs(*rows), Not(Contains("recommended")));
  // The history and favourites are read through Items too, so the candidate query is told apart by
  // its IsUnplayed filter.
  for (auto& c : source.calls("Items")) EXPECT_NE(value(c.query, "Filters"), "IsUnplayed");

  // The library fails: Emby's unplayed titles of the three top genres, always 120 asked.
  library.candidates = {{}, "store: library candidates: down"};
  // Serves the candidate query, whose filter has no scripted answer of its own.
  source.otherItems = {titles("emby", "Comedy", 6)};
  // With a row of 5 a limit that followed the row size would be 30, so the 120 expected below
  // shows that it is fixed.
  engine.RowSize = 5;
  rows = engine.BuildRowsForUser(ctx, cred, "alice");
  ASSERT_TRUE(rows);
  ASSERT_THAT(rowIDs(*rows), Contains("recommended"));
  std::vector<Query> asked;
  for (auto& c : source.calls("Items")) {
    if (value(c.query, "Filters") == "IsUnplayed") asked.push_back(c.query);
  }
  // The recorded calls span both builds. A single match means the first build asked Emby for no
  // candidates and the second asked once.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (Query{{"IncludeItemTypes", "Movie,Series"},
                             {"Recursive", "true"},
                             {"Filters", "IsUnplayed"},
                             {"Genres", "Comedy|Crime|Drama"},
                             {"SortBy", "CommunityRating"},
                             {"SortOrder", "Descending"},
                             {"Limit", "120"},
                             {"Fields", std::string(kShelfFields)},
                             {"ImageTypeLimit", "1"},
                             {"EnableImages", "true"},
                             {"EnableImageTypes", "Backdrop,Primary,Logo"},
                             {"EnableUserData", "true"}}));
  EXPECT_THAT(log.text(), HasSubstr("library candidates failed; falling back to emby"));
}

TEST_F(ShelvesTest, NewUserGetsOnlyShelvesNeedingNoAffinityInDailyOrder) {
  // No history is scripted, so the profile is empty and only curated shelves can appear.
  library.curated["Drama"] = {titles("d", "Drama", 6, "Series")};
  library.curated["Comedy"] = {titles("c", "Comedy", 6, "Series")};
  library.curated["Horror"] = {titles("h", "Horror", 3, "Series")};  // too few: no shelf
  library.curated["Action"] = {titles("a", "Action")};               // needs affinity: never asked

  const std::string v = dailySeed("u1", platform::Time::now());
  auto rows = engine.BuildRowsForUser(ctx, cred, "newbie");
  ASSERT_TRUE(rows);
  // Without seeds there is nothing to look up similar titles for.
  EXPECT_TRUE(source.calls("Similar").empty());
  EXPECT_THAT(library.curatedAsked, Not(Contains("Action")));
  // Equal affinity (0): ordered by the day's variation of the definition ids.
  std::vector<std::string> expected = {"curated:drama-shows", "curated:comedy-shows"};
  // Sorting by the hash of the definition id repeats the tie-break the engine uses when all
  // affinities are equal.
  std::sort(expected.begin(), expected.end(), [&](const std::string& a, const std::string& b) {
    return stableVariation(v, a) < stableVariation(v, b);
  });
  // The same day before and after the build means the build ran inside it; otherwise the expected
  // order may belong to another day.
  if (dailySeed("u1", platform::Time::now()) != v) GTEST_SKIP() << "the UTC day changed";
  EXPECT_THAT(rowIDs(*rows), ElementsAreArray(expected));
}

TEST_F(ShelvesTest, CuratedShelvesByAffinityWithoutRepeats) {
  // One watched drama gives Drama a weight of 1, the reference for the affinities worked out
  // below.
  source.itemsByFilter["IsPlayed"] = {docs({
      {.id = "m1", .name = "M1", .genres = {"Drama"}, .played = true},
  })};
  // Replaces the default definitions, so the shelves and the order of the queries depend on these
  // four alone.
  engine.CuratedRows = {
      movieGenreRow("drama", "Drama"), movieStudioRow("a24", "A24", {"A24"}),
      movieGenreRow("horror", "Horror"),
      movieGenreRow("western", "Western"),  // no affinity: left out
  };
  source.itemsByFilter["IsFavorite"] = {
      docs({{.id = "f1", .name = "F", .genres = {"Horror"}, .studios = {"A24"}}})};
  // f1 adds 0.6 to Horror and 0.24 to A24 (tripled 0.72): Drama 1 > A24 0.72 > Horror 0.6.
  // The A24 shelf shares four titles with the drama shelf; two of its own are too few.
  std::vector<std::string> drama = titles("d", "Drama", 6);
  // Once the drama shelf has taken its six, only the two Thriller titles are left for this one.
  std::vector<std::string> a24 = {drama[0], drama[1], drama[2], drama[3]};
  for (auto& d : titles("x", "Thriller", 2)) a24.push_back(d);
  library.curated["Drama"] = {drama};
  library.curated["A24"] = {a24};
  // Four titles are just enough for a shelf, while three are refused in the other tests.
  library.curated["Horror"] = {titles("h", "Horror", 4)};

  auto rows = engine.BuildRowsForUser(ctx, cred, "alice");
  ASSERT_TRUE(rows);
  std::vector<std::string> curated;
  for (const Row& r : *rows) {
    // The watched title may bring shelves of other kinds, so only curated ids are compared.
    if (r.ID.starts_with("curated:")) curated.push_back(r.ID);
  }
  EXPECT_THAT(curated, ElementsAre("curated:movies:genre:drama", "curated:movies:genre:horror"));
  // A24 is queried although its shelf is dropped afterwards, and the queries run in order of
  // affinity. Western is ruled out before any query.
  EXPECT_THAT(library.curatedAsked, ElementsAre("Drama", "A24", "Horror"));
}

TEST_F(ShelvesTest, CatalogueGenresAddOrUnlockShelves) {
  // "Drama" meets a default shows definition, "Sci-Fi" is new, and "sci-fi" then matches the one
  // just added. "Sci Fi" differs by more than case, so it becomes a second new definition.
  library.genresByType["Series"] = {{"Drama", "Sci-Fi", "sci-fi", "Sci Fi"}};
  // Lower case on purpose: it has to match the default "Drama" movie shelf and add nothing.
  library.genresByType["Movie"] = {{"drama"}, std::nullopt};
  auto defs = engine.catalogueGenreRows(ctx, defaultCuratedRows());
  // The 27 defaults plus the two new Series genres.
  ASSERT_EQ(defs.size(), 29u);
  EXPECT_FALSE(defs[10].RequireAffinity);  // "Drama Movies", unlocked by the movie genre
  EXPECT_EQ(defs[10].ID, "curated:movies:genre:drama");
  EXPECT_EQ(defs[27], (CuratedRow{"curated:shows:genre:sci-fi",
                                  "Sci-Fi Shows",
                                  "shows",
                                  {"Series"},
                                  {"Sci-Fi"},
                                  {},
                                  false}));
  EXPECT_EQ(defs[28].ID, "curated:shows:genre:sci-fi");  // "Sci Fi": same slug, own definition
  EXPECT_EQ(defs[28].Title, "Sci Fi Shows");

  // Only the Series discovery fails; the Movie one must still run and unlock its shelf.
  library.genresByType["Series"] = {{}, "store: library genres: down"};
  defs = engine.catalogueGenreRows(ctx, defaultCuratedRows());
  // Starting from the defaults again, the failed Series lookup adds nothing and the movie genre
  // matches an existing shelf, so the count stays at 27.
  EXPECT_EQ(defs.size(), 27u);
  EXPECT_FALSE(defs[10].RequireAffinity);
  EXPECT_THAT(log.text(), HasSubstr("library genre discovery failed"));
  EXPECT_THAT(log.text(), HasSubstr("type=Series"));
}

TEST_F(ShelvesTest, NoCuratedCapabilityNoCuratedShelves) {
  // This fake answers library candidates but does not offer the curated interface, so the engine's
  // cast gives null.
  FakeLibrary plain;
  plain.candidates = {titles("lib", "Comedy", 10)};
  engine.Library = &plain;
  // With a history there is genre affinity, so the absence of curated shelves cannot be put down
  // to an empty profile.
  watchSomething();
  auto rows = engine.BuildRowsForUser(ctx, cred, "alice");
  ASSERT_TRUE(rows);
  for (const Row& r : *rows) EXPECT_FALSE(r.ID.starts_with("curated:")) << r.ID;
}

TEST_F(ShelvesTest, SameDaySameShelves) {
  watchSomething();
  // Fifteen titles fill three bands, so an order that varied between builds would have room to
  // show.
  source.similar["office"] = {titles("o", "Comedy", 15)};
  library.candidates = {titles("lib", "Comedy", 25)};
  // More titles than one row holds: the first comedy shelf takes 20 and leaves 10 for the other,
  // so the sharing between shelves has to repeat as well.
  library.curated["Comedy"] = {titles("c", "Comedy", 30, "Series")};
  // Read before both builds and compared after them, so a change of day skips the test instead of
  // failing it.
  const std::string day = dailySeed("u1", platform::Time::now());
  auto a = engine.BuildRowsForUser(ctx, cred, "alice");
  auto b = engine.BuildRowsForUser(ctx, cred, "alice");
  ASSERT_TRUE(a && b);
  if (dailySeed("u1", platform::Time::now()) != day) GTEST_SKIP() << "the UTC day changed";
  // Compares whole rows, so the order of the shelves and of their items has to agree, not just the
  // ids.
  EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace halvo::recommend
