// The status vocabulary of media requests: the words of a search and of the request list, their
// labels and details, the release rules, the match order and the poster rule.
#include "mediarequest/status.h"

#include <gtest/gtest.h>

namespace halvo::mediarequest {
namespace {

// The text must parse, as the result is dereferenced unchecked.
platform::Time at(std::string_view rfc3339) { return *platform::Time::parseRFC3339(rfc3339); }

// Each row holds one set of facts and what both the search and the list make of it, so the places
// where the two differ can be read side by side.
TEST(RequestStatus, SearchAndListWordsWithTheirLabelsAndDetails) {
  struct Case {
    std::string_view name;
    // Facts a row leaves out are false, by the defaults of Subject.
    Subject subject;
    // Matters to the search words alone; the list's function does not take it.
    bool mine;
    std::string_view lookup, lookupLabel, list, listLabel, movieDetail, seriesDetail;
  };
  // The two rules part in three rows: a tracked, released title the viewer asked for is
  // "requested" in a search but "processing" in the list, and a title unknown to the service and
  // not asked for is "requestable" against "requested". In the third, "in the library though the
  // service forgot it", both agree, because the library outweighs missing tracking.
  const Case cases[] = {
      {"in the library, asked for", {.Tracked = true, .InLibrary = true}, true, "available",
       "Available", "available", "Available", "Ready to watch now", "Ready to watch now"},
      {"a file but not yet imported", {.Tracked = true, .HasFile = true, .Released = true}, false,
       "available", "Available", "available", "Available", "Ready to watch now",
       "Ready to watch now"},
      {"in the library though the service forgot it", {.InLibrary = true}, false, "available",
       "Available", "available", "Available", "Ready to watch now", "Ready to watch now"},
      {"asked for and tracked", {.Tracked = true, .Released = true}, true, "requested",
       "Requested", "processing", "Processing", "Searching for a copy", "Searching for a copy"},
      {"tracked and released", {.Tracked = true, .Released = true}, false, "processing",
       "Processing", "processing", "Processing", "Searching for a copy", "Searching for a copy"},
      {"tracked, not released", {.Tracked = true}, false, "pending", "Pending", "pending",
       "Pending", "Waiting for release", "Waiting for it to air"},
      {"unknown to the service", {}, false, "requestable", "Request", "requested", "Requested",
       "Waiting on the film service", "Waiting on the series service"},
      {"unknown to the service, asked for", {}, true, "requested", "Requested", "requested",
       "Requested", "Waiting on the film service", "Waiting on the series service"},
  };
  for (const Case& c : cases) {
    // Puts the row's name into any failure below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lookupStatusFor(c.subject, c.mine), c.lookup);
    EXPECT_EQ(requestStatusLabel(lookupStatusFor(c.subject, c.mine)), c.lookupLabel);
    EXPECT_EQ(requestStatusFor(c.subject), c.list);
    EXPECT_EQ(requestStatusLabel(requestStatusFor(c.subject)), c.listLabel);
    // The detail is asked for with the expected word, not the derived one, so a wrong status does
    // not also fail these two lines.
    EXPECT_EQ(requestStatusDetail(c.list, "movie"), c.movieDetail);
    EXPECT_EQ(requestStatusDetail(c.list, "series"), c.seriesDetail);
  }
  // An unknown word falls through to the last label instead of failing.
  EXPECT_EQ(requestStatusLabel("anything else"), "Requested");
  // Any media type but "series" reads as a film.
  EXPECT_EQ(requestStatusDetail("requested", "Series"), "Waiting on the film service");
}

// Both rules lean towards released: a status they do not recognise counts as out, and only the
// listed exceptions hold a title back.
TEST(RequestStatus, ReleaseRules) {
  struct MovieCase {
    std::string_view status;
    bool released;
  };
  // " InCinemas " needs both the trimming and the lower-casing to match.
  const MovieCase movies[] = {{"announced", false}, {" InCinemas ", false}, {"incinemas", false},
                              {"released", true},   {"tba", true},          {"deleted", true},
                              {"", true}};
  // Streams the status, since the row has no name of its own.
  for (const auto& c : movies) EXPECT_EQ(movieReleased(c.status), c.released) << c.status;

  const platform::Time now = at("2026-03-14T09:00:00Z");
  struct SeriesCase {
    std::string_view status;
    std::optional<platform::Time> next;
    bool released;
  };
  // The second row airs in the past and is still unreleased, because "upcoming" is tested before
  // any date. "continuing" with a later airing is released, as the date counts only when the
  // status is empty.
  const SeriesCase series[] = {
      {"upcoming", std::nullopt, false},
      {" Upcoming ", at("2020-01-01T00:00:00Z"), false},
      {"", at("2026-03-15T00:00:00Z"), false},  // no status and airs later: not yet
      {"", at("2026-03-14T09:00:00Z"), true},   // airing at this very moment counts
      {"", std::nullopt, true},
      {"continuing", at("2026-03-15T00:00:00Z"), true},
      {"ended", std::nullopt, true},
  };
  for (const auto& c : series) {
    // The quotes keep an empty or padded status visible in the message.
    EXPECT_EQ(seriesReleased(c.status, c.next, now), c.released) << "\"" << c.status << "\"";
  }
}

// Covers the four scores, from equal down to absent.
TEST(RequestStatus, MatchScoresIgnoreCaseAndSurroundingSpace) {
  struct Case {
    std::string_view term, title;
    int score;
  };
  // The accented row scores 1 only if lower-casing reaches beyond ASCII letters.
  const Case cases[] = {
      {"dune", "Dune", 0},          {" DUNE ", "dune ", 0},     {"dune", "Dune: Part Two", 1},
      {"dune", "The Dune Sea", 2},  {"dune", "Arrakis", 3},     {"ÉTÉ", "été indien", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requestMatchScore(c.term, c.title), c.score) << c.term << " / " << c.title;
  }
}

// Both the exact, case-sensitive type and the position in the list matter.
TEST(RequestStatus, PosterRuleTakesTheFirstExactPoster) {
  using Images = std::optional<std::vector<arr::Image>>;
  EXPECT_EQ(posterURL(std::nullopt), "");
  // "Poster" with a capital is no match, so its remote address is passed over and nothing is left.
  EXPECT_EQ(posterURL(Images{{{.CoverType = "Poster", .URL = "/a", .RemoteURL = "https://a"},
                              {.CoverType = "fanart", .URL = "/b"}}}),
            "");
  // The banner is skipped and the first poster wins with its local address; the later poster's
  // remote address does not outbid it.
  EXPECT_EQ(posterURL(Images{{{.CoverType = "banner", .URL = "/x"},
                              {.CoverType = "poster", .URL = "/p1", .RemoteURL = ""},
                              {.CoverType = "poster", .URL = "/p2", .RemoteURL = "https://p2"}}}),
            "/p1");
  // With both addresses present the remote one is taken.
  EXPECT_EQ(posterURL(Images{{{.CoverType = "poster", .URL = "/p", .RemoteURL = "https://r"}}}),
            "https://r");
  EXPECT_EQ(requestKey("movie", 603), "movie:603");
}

}  // namespace
}  // namespace halvo::mediarequest
