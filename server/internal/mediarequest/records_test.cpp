// Search results and listed requests built from the services' records.
#include "mediarequest/records.h"

#include <gtest/gtest.h>

namespace halvo::mediarequest {
namespace {

// Dereferences the parse result without checking it, so the argument must be a valid RFC 3339
// literal.
platform::Time at(std::string_view rfc3339) { return *platform::Time::parseRFC3339(rfc3339); }

// The type of `value` picks the writeJSON overload, so one helper serves whichever record has one.
// The text is returned once the record has been written whole.
template <class T>
std::string encode(const T& value) {
  std::string out;
  platform::json::Writer w(out);
  writeJSON(w, value);
  return out;
}

// `id` is the service's own id, where 0 means not added, and `tmdb` the foreign one. The default
// status counts as released, so a test that wants an unreleased film has to name another.
radarr::Movie movie(std::int64_t id, std::int64_t tmdb, std::string title,
                    std::string status = "released") {
  return radarr::Movie{.ID = id, .TMDBID = tmdb, .Title = std::move(title), .Status = status};
}

// Films and series go through the same three rules: no foreign id means no candidate, the
// service's order is kept, and the cap is applied after the skipping.
TEST(RequestCandidates, EachServiceGivesAtMostFiveWithAnIdAndTheirFacts) {
  std::vector<radarr::Movie> found;
  // The film without an id stands first, which shows that a skipped title uses up none of the five
  // places.
  found.push_back(movie(0, 0, "no id"));
  // Ids run from 101 to 106. `i % 2` gives odd films service id 1 and even ones 0, so AlreadyAdded
  // alternates, starting with true for 101.
  for (int i = 1; i <= 6; ++i) found.push_back(movie(i % 2, 100 + i, "film " + std::to_string(i)));
  // found[0] is the film without an id, so found[1] is film 101 and comes out as movies[0].
  found[1].HasFile = true;
  // The mixed case matters: the release rule lower-cases the status before comparing, so this film
  // is not released although it has a file.
  found[1].Status = "inCinemas";
  found[1].Images = std::vector<arr::Image>{{.CoverType = "poster", .URL = "/p"}};
  auto movies = movieCandidates(found);
  ASSERT_EQ(movies.size(), 5u);
  EXPECT_EQ(movies[0].ForeignID, 101);
  EXPECT_EQ(movies[4].ForeignID, 105);  // the sixth with an id is dropped
  EXPECT_TRUE(movies[0].AlreadyAdded);
  EXPECT_FALSE(movies[1].AlreadyAdded);
  EXPECT_TRUE(movies[0].HasFile);
  EXPECT_FALSE(movies[0].Released);
  // The image has no remote address, so the local one is taken.
  EXPECT_EQ(movies[0].PosterURL, "/p");

  // A fixed moment keeps the airing rule repeatable; the second kept show airs six days after it.
  const platform::Time now = at("2026-03-14T09:00:00Z");
  std::vector<sonarr::Series> shows = {
      {.ID = 0, .TVDBID = 0, .Title = "no id"},
      {.ID = 3, .TVDBID = 81003, .Title = "Night Desk", .Year = 2010, .Status = "upcoming"},
      {.ID = 0, .TVDBID = 81004, .Title = "Copper Coast", .Status = "",
       .NextAiring = at("2026-03-20T09:00:00Z")},
      {.ID = 0, .TVDBID = 81005, .Title = "Bright Rooms", .Status = "ended"},
  };
  auto series = seriesCandidates(shows, now);
  // Of four shows the first has TVDB id 0 and is dropped, so the indexes below are one less than
  // in `shows`.
  ASSERT_EQ(series.size(), 3u);
  EXPECT_EQ(series[0].MediaType, "series");
  EXPECT_TRUE(series[0].AlreadyAdded);
  EXPECT_FALSE(series[0].Released);
  // This show has an empty status, so its next airing decides, and that lies after `now`.
  EXPECT_FALSE(series[1].Released);
  EXPECT_TRUE(series[2].Released);
  EXPECT_FALSE(series[2].HasFile);
}

// The six titles cover each match score and four of the statuses. Settling comes before sorting,
// though the order depends on the titles alone.
TEST(RequestCandidates, SettledAndOrderedByMatchThenServiceOrder) {
  std::vector<Candidate> list = {
      {.MediaType = "movie", .ForeignID = 1, .Title = "The Harbour", .AlreadyAdded = true},
      {.MediaType = "movie", .ForeignID = 2, .Title = "HARBOUR", .HasFile = true},
      {.MediaType = "movie", .ForeignID = 3, .Title = "Harbour Lights 2", .AlreadyAdded = true,
       .Released = true},
      {.MediaType = "series", .ForeignID = 1, .Title = "Harbour Lights"},
      {.MediaType = "series", .ForeignID = 4, .Title = "Coast", .AlreadyAdded = true},
      {.MediaType = "series", .ForeignID = 5, .Title = "harbour"},
  };
  // Movie 1 and series 1 share an id: each side has its own presence set and key.
  settleCandidates(list, /*moviesInLibrary=*/{9}, /*seriesInLibrary=*/{1},
                   /*mine=*/{"movie:1", "series:4"});
  // The spaces round the term are trimmed before scoring. In list order the scores are 2, 0, 1, 1,
  // 3, 0; a stable sort then puts movie 2 before series 5 and movie 3 before series 1.
  sortByMatch(list, " harbour ");
  std::vector<std::string> got;
  // Flattens a candidate into one string, so that a single comparison checks order, status, label
  // and both flags, and a failure prints readable rows.
  for (const auto& c : list) {
    got.push_back(c.MediaType + ":" + std::to_string(c.ForeignID) + " " + c.Status + " " +
                  c.StatusLabel + (c.InLibrary ? " lib" : "") + (c.Mine ? " mine" : ""));
  }
  // Movie 2 is available through its file alone, hence no "lib". Movie 1 and series 4 are tracked,
  // yet read "requested" because the viewer's own request is tested before tracking.
  const std::vector<std::string> want = {
      "movie:2 available Available",                // equal, Radarr first
      "series:5 requestable Request",               // equal
      "movie:3 processing Processing",              // begins with
      "series:1 available Available lib",           // begins with
      "movie:1 requested Requested mine",           // contains further on
      "series:4 requested Requested mine",          // lacks it
  };
  EXPECT_EQ(got, want);
}

// Clients get null rather than an empty array when nothing was found, and the exact text pins the
// order of the members.
TEST(RequestCandidates, AnswerIsNullWithoutCandidates) {
  std::string out;
  platform::json::Writer w(out);
  writeLookupAnswer(w, {});
  EXPECT_EQ(out, R"({"candidates":null})");
  out.clear();
  // The first writer has finished its document, so a second one starts on the emptied string.
  platform::json::Writer w2(out);
  writeLookupAnswer(w2, {{.MediaType = "movie", .ForeignID = 7, .Title = "A <b>", .Year = 0,
                          .Status = "requestable", .StatusLabel = "Request"}});
  EXPECT_EQ(out,
            R"({"candidates":[{"mediaType":"movie","foreignId":7,"title":"A \u003cb\u003e",)"
            R"("year":0,"overview":"","alreadyAdded":false,"inLibrary":false,)"
            R"("status":"requestable","statusLabel":"Request","mine":false,"released":false}]})");
}

// Runs the whole path of a listed request: service records to catalogue, lookup by foreign id,
// description, JSON.
TEST(RequestList, DescribedFromCatalogueAndLibrary) {
  const platform::Time now = at("2026-03-14T09:00:00Z");
  // The third film has TMDB id 0 and gets no entry, hence the size of 2 below.
  std::vector<radarr::Movie> films = {movie(1, 601, "Tracked"), movie(2, 602, "Announced", "announced"),
                                      movie(3, 0, "no id")};
  films[0].Overview = "From Radarr.";
  films[0].Images = std::vector<arr::Image>{{.CoverType = "poster", .URL = "/radarr-poster"}};
  const Catalogue movies = movieCatalogue(films);
  EXPECT_EQ(movies.size(), 2u);
  // "upcoming" settles the matter by itself; no next airing is needed for the series to count as
  // unreleased.
  const Catalogue series = seriesCatalogue(
      {{.ID = 4, .TVDBID = 81004, .Title = "S", .Status = "upcoming"}}, now);

  // The offset and the fraction both matter: 08:30:15.250 at +13:00 is 19:30:15 UTC on the day
  // before, and the quarter second is dropped from the output.
  const platform::Time requested = at("2026-03-10T08:30:15.250+13:00");
  struct Case {
    // Names the case in a failure message.
    std::string name;
    Recorded recorded;
    // A pointer to one of the two catalogues above, which outlive the cases; it must be the one
    // for the recorded media type.
    const Catalogue* catalogue;
    std::string libraryItem;
    std::string want;
  };
  // Year 2020 is written in the first case and the zero years of the others are left out. Empty
  // overviews, posters and library items vanish in the same way.
  const std::vector<Case> cases = {
      {"tracked, released, no file",
       {"movie", 601, "Tracked", 2020, "", requested}, &movies, "",
       R"({"mediaType":"movie","foreignId":601,"title":"Tracked","year":2020,)"
       R"("overview":"From Radarr.","posterUrl":"/radarr-poster","requestedAt":"2026-03-09T19:30:15Z",)"
       R"("status":"processing","statusLabel":"Processing","statusDetail":"Searching for a copy"})"},
      {"a recorded poster wins and the library item shows",
       {"movie", 601, "Tracked", 0, "https://mine", requested}, &movies, "emby-9",
       R"({"mediaType":"movie","foreignId":601,"title":"Tracked","overview":"From Radarr.",)"
       R"("posterUrl":"https://mine","requestedAt":"2026-03-09T19:30:15Z","status":"available",)"
       R"("statusLabel":"Available","statusDetail":"Ready to watch now","embyItemId":"emby-9"})"},
      {"not released yet", {"movie", 602, "Announced", 0, "", requested}, &movies, "",
       R"({"mediaType":"movie","foreignId":602,"title":"Announced",)"
       R"("requestedAt":"2026-03-09T19:30:15Z","status":"pending","statusLabel":"Pending",)"
       R"("statusDetail":"Waiting for release"})"},
      {"forgotten by the service", {"movie", 699, "Gone", 0, "", requested}, &movies, "",
       R"({"mediaType":"movie","foreignId":699,"title":"Gone","requestedAt":"2026-03-09T19:30:15Z",)"
       R"("status":"requested","statusLabel":"Requested","statusDetail":"Waiting on the film service"})"},
      {"an upcoming series", {"series", 81004, "S", 0, "", requested}, &series, "",
       R"({"mediaType":"series","foreignId":81004,"title":"S","requestedAt":"2026-03-09T19:30:15Z",)"
       R"("status":"pending","statusLabel":"Pending","statusDetail":"Waiting for it to air"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Id 699 is in neither catalogue, so `entry` stays null and the title reads as untracked,
    // which gives "requested".
    auto it = c.catalogue->find(c.recorded.ForeignID);
    const CatalogueEntry* entry = it == c.catalogue->end() ? nullptr : &it->second;
    EXPECT_EQ(encode(describeRequest(c.recorded, entry, c.libraryItem)), c.want);
  }
}

}  // namespace
}  // namespace halvo::mediarequest
