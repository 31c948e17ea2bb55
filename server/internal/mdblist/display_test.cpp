/*
 * Checks the display rules with literal inputs and exact expected texts, without a server or a
 * real clock. The selection tests feed a received list and a choice through selectedMovieRatings
 * and compare whole rows, which covers alias lookup, range check and formatting together. The
 * others take the alias table, the rounding, the refresh ages and the choice of outside id one at
 * a time, mostly as tables of cases around a boundary.
 */
#include "mdblist/display.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace halvo::mdblist {
namespace {

using platform::Time;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The choice of every source in table order, so the expected rows follow the table and not the
// received list.
std::vector<std::string> allSources() {
  std::vector<std::string> keys;
  for (const RatingSource& s : movieRatingSources()) keys.emplace_back(s.Key);
  return keys;
}

TEST(SelectedMovieRatings, FirstAcceptedValueOfASourceWinsAndOutOfRangeValuesAreDropped) {
  // 91 beats the later 88 because both spellings mean "tomatoes". The first imdb value, 10.5, is
  // above 10, so the second one counts. 0, -3 and letterboxd's 5.01 are out of range, and
  // "popcorn" is no known source.
  const std::vector<Rating> received = {
      {"tomatoes", 91},   {"RottenTomatoes", 88}, {"imdb", 10.5}, {" IMDb ", 10},
      {"metacritic", 0},  {"trakt", -3},          {"popcorn", 99}, {"roger_ebert", 3.5},
      {"scoreaverage", 71}, {"letterboxd", 5.01},
  };
  EXPECT_THAT(selectedMovieRatings(allSources(), received),
              ElementsAre(MovieRating{"imdb", "IMDb", "10.0", "/10"},
                          MovieRating{"tomatoes", "Rotten Tomatoes", "91", "%"},
                          MovieRating{"rogerebert", "Roger Ebert", "3.5", "/4"},
                          MovieRating{"score_average", "MDBList Average", "71", "/100"}));
}

TEST(SelectedMovieRatings, FollowsTheChosenOrderAndNeverGivesNothingButEmpty) {
  const std::vector<Rating> received = {{"imdb", 7.8}, {"metacritic", 64}, {"mal", 8.1}};
  // " IMDB " is normalised and makes the following "imdb" a repeat; "tomatoes" has no rating here
  // and "bogus" no row. "mal" was received but not chosen, so it must not appear.
  const std::vector<std::string> chosen = {"metacritic", " IMDB ", "imdb", "tomatoes", "bogus"};
  EXPECT_THAT(selectedMovieRatings(chosen, received),
              ElementsAre(MovieRating{"metacritic", "Metacritic", "64", "/100"},
                          MovieRating{"imdb", "IMDb", "7.8", "/10"}));
  const std::vector<std::string> none = {"kitsu"};
  EXPECT_THAT(selectedMovieRatings(none, received), IsEmpty());
  EXPECT_EQ(encodeMovieRatings({}), "[]");
  EXPECT_EQ(encodeMovieRatings({{"imdb", "IMDb", "7.8", "/10"}}),
            R"([{"source":"imdb","name":"IMDb","score":"7.8","scale":"/10"}])");
}

TEST(SelectedMovieRatings, EveryAliasReachesItsSource) {
  const std::map<std::string, std::string> aliases = {
      {"rtomatoes", "tomatoes"},   {"rttomatoes", "tomatoes"}, {"tomatoesaudience", "audience"},
      {"rtaudience", "audience"},  {"myanimelist", "mal"},     {"ROGEREBERT", "rogerebert"},
      {"score_average", "score_average"}};
  for (const auto& [alias, key] : aliases) {
    EXPECT_EQ(canonicalSource(alias), key) << alias;
  }
  // Spaces inside a name are not removed, so this is an unknown source although "rottentomatoes"
  // is known.
  EXPECT_EQ(canonicalSource("rotten tomatoes"), std::nullopt);
  // Each row's own key has to resolve to itself, otherwise ratings sent under that name would be
  // dropped.
  for (const RatingSource& s : movieRatingSources()) EXPECT_EQ(canonicalSource(s.Key), s.Key);
  EXPECT_EQ(movieRatingSources().size(), 14u);
}

TEST(FormatRatingScore, RoundsTheExactValueHalfToEven) {
  const RatingSource& imdb = *ratingSource("imdb");
  const RatingSource& tomatoes = *ratingSource("tomatoes");
  const RatingSource& letterboxd = *ratingSource("letterboxd");
  struct Case {
    const RatingSource& source;
    double value;
    const char* text;
  };
  // 7.25, 92.5 and 93.5 are exact in binary, so they are true ties and go to the even digit: 7.2,
  // 92 and 94. 7.85 and 7.35 are stored slightly below their decimal value and simply round down.
  // 0.04 shows that a value above 0 can still read "0.0".
  for (const Case& c : {Case{imdb, 7.85, "7.8"}, Case{imdb, 7.25, "7.2"}, Case{imdb, 7.35, "7.3"},
                        Case{imdb, 10, "10.0"}, Case{imdb, 0.04, "0.0"},
                        Case{tomatoes, 92.5, "92"}, Case{tomatoes, 93.5, "94"},
                        Case{tomatoes, 99.99, "100"}, Case{letterboxd, 3.9, "3.9"}}) {
    EXPECT_EQ(formatRatingScore(c.source, c.value), c.text) << c.source.Key << " " << c.value;
  }
}

TEST(RatingsNeedRefresh, ByAgeAndWhetherAnythingWasRated) {
  // A fixed moment, so that ages fall exactly on the limits whenever the test runs.
  const Time now = Time::unix(2'000'000'000);
  const auto ago = [&](auto d) { return now.add(-std::chrono::duration_cast<platform::Duration>(d)); };
  using std::chrono::hours;
  struct Case {
    std::size_t ratings;
    Time fetched;
    bool stale;
  };
  // One second short of 30 days is fresh, 30 days exactly is stale. At 72 hours the result depends
  // on the count alone: stale with no ratings, fresh with three.
  for (const Case& c : {Case{3, Time{}, true}, Case{0, Time{}, true},
                        Case{3, ago(hours(30 * 24) - std::chrono::seconds(1)), false},
                        Case{3, ago(hours(30 * 24)), true}, Case{0, ago(hours(71)), false},
                        Case{0, ago(hours(72)), true}, Case{3, ago(hours(72)), false}}) {
    EXPECT_EQ(ratingsNeedRefresh(c.ratings, c.fetched, now), c.stale)
        << c.ratings << " fetched " << now.sub(c.fetched).count();
  }
}

TEST(MovieProvider, TmdbFirstThenImdbNamesIgnoringCase) {
  using Ids = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Ids ids;
    std::optional<ProviderID> want;
  };
  // In the first case "Tmdb" wins although "Imdb" stands before it, as the provider order outranks
  // the item's. A blank "Tmdb" falls through to "IMDB".
  const std::vector<Case> cases = {
      {{{"Imdb", "tt0133093"}, {"Tmdb", " 603 "}}, ProviderID{"tmdb", "603"}},
      {{{"Imdb", "tt0133093"}}, ProviderID{"imdb", "tt0133093"}},
      {{{"Tmdb", "  "}, {"IMDB", "tt1"}}, ProviderID{"imdb", "tt1"}},
      {{{"tmdb", ""}, {"TMDB", "5"}}, std::nullopt},  // only the first of a name counts
      {{{"Tvdb", "81189"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(movieProvider(c.ids), c.want);
  // A std::map works as well as a vector, since movieProvider only needs elements that unpack into
  // a name and a value.
  const std::map<std::string, std::string> library = {{"Imdb", "tt2"}, {"Tvdb", "3"}};
  EXPECT_EQ(movieProvider(library), (ProviderID{"imdb", "tt2"}));
}

}  // namespace
}  // namespace halvo::mdblist
