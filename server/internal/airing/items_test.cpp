// Schedule items of Sonarr episodes and Radarr films, byte for byte.
#include "airing/items.h"

#include <gtest/gtest.h>

namespace halvo::airing {
namespace {

// The zone is loaded on the first call and kept in a static, so the returned reference stays valid
// for the whole run.
const Location& nz() {
  static const Location zone = *Location::load("Pacific/Auckland");
  return zone;
}
// The parse result is dereferenced without a check, so the literals passed in must be valid RFC
// 3339 with an offset.
Time at(std::string_view rfc3339) { return *Time::parseRFC3339(rfc3339); }

// Saturday 14 March 2026, noon in Auckland.
const Time kNow = at("2026-03-14T12:00:00+13:00");

// A fully filled episode, returned by value, so a test can change single members without affecting
// the others. With kNow at noon it airs eight and a half hours later on the same local day.
sonarr::Episode episode() {
  sonarr::Episode e;
  e.ID = 1207;
  e.SeriesID = 99;  // the embedded series' id wins
  e.SeasonNumber = 2;
  e.EpisodeNumber = 7;
  e.Title = "The <Long> Night";
  e.Overview = "Things happen.";
  e.AirDateUTC = at("2026-03-14T07:30:00Z");  // 8:30 PM today
  e.Runtime = 45;
  e.Monitored = true;
  e.Series.ID = 12;
  e.Series.Title = "Salt & Pepper";
  e.Series.Year = 2012;
  e.Series.Genres = std::vector<std::string>{"Drama", "Crime"};
  // The cover types are in mixed case on purpose: the expected item has both a primary and a
  // backdrop tag, so the lookup must ignore case.
  e.Series.Images = std::vector<arr::Image>{{"Poster", "/p.jpg", ""}, {"FANART", "/f.jpg", ""}};
  e.Series.Status = "Continuing";
  return e;
}

// Compares the whole encoded text, so the order of the keys and the escaping of &, < and > are
// fixed along with the values.
TEST(Items, ASonarrEpisodeWithEveryMember) {
  // Both entries have the same year, and their titles differ only in "and" against "&". The
  // expected item links to emby-12, the second one.
  SeriesIndex index;
  index.add("Salt and Pepper", 2012, "other", "");
  index.add("Salt & Pepper", 2012, "emby-12", "logo-12");
  sonarr::Episode e = episode();
  // 45 minutes become 45 * 600,000,000 = 27,000,000,000 ticks, and the 8.5 hours left are rounded
  // up to 9. The piece with the air label uses the delimiter j because its text contains a
  // parenthesis followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(
      encodeItem(toSonarrScheduleItem(e, kNow, nz(), &index)),
      R"({"Id":"sonarr:12:1207","Name":"Salt \u0026 Pepper","Type":"HalvoSonarrEpisode",)"
      R"("Overview":"Things happen.","ProductionYear":2012,"RunTimeTicks":27000000000,)"
      R"("Genres":["Drama","Crime"],"ImageTags":{"Primary":"sonarr"},"BackdropImageTags":["sonarr"],)"
      R"("HalvoSource":"sonarr","HalvoEpisodeTitle":"The \u003cLong\u003e Night",)"
      R"("HalvoEpisodeCode":"S02E07","HalvoAirsAt":"2026-03-14T20:30:00+13:00",)"
      R"j("HalvoAirDayLabel":"Today","HalvoAirLabel":"In 9 hours (8:30 PM)",)j"
      R"("HalvoAvailability":"upcoming","HalvoAvailabilityText":"Upcoming",)"
      R"("HalvoLifecycle":"continuing","HalvoLifecycleText":"CONTINUING","HalvoPlayable":false,)"
      R"("HalvoSeriesItemId":"emby-12","ParentLogoItemId":"emby-12","ParentLogoImageTag":"logo-12"})");
}

// Shows which keys survive without data: name, genres and image members are written empty, while
// overview, year, runtime, air time and lifecycle are left out. The embedded series has no id
// here, so the Id takes SeriesID 3, and a null index leaves out the series links.
TEST(Items, ASonarrEpisodeWithNothingToSay) {
  sonarr::Episode e;
  e.ID = 5;
  e.SeriesID = 3;
  e.SeasonNumber = 0;
  e.EpisodeNumber = 1;
  e.Monitored = true;
  EXPECT_EQ(encodeItem(toSonarrScheduleItem(e, kNow, nz(), nullptr)),
            R"({"Id":"sonarr:3:5","Name":"","Type":"HalvoSonarrEpisode","Genres":[],)"
            R"("ImageTags":{},"BackdropImageTags":[],"HalvoSource":"sonarr",)"
            R"("HalvoEpisodeTitle":"","HalvoEpisodeCode":"S00E01","HalvoAirDayLabel":"Upcoming",)"
            R"("HalvoAirLabel":"Coming up","HalvoAvailability":"upcoming",)"
            R"("HalvoAvailabilityText":"Upcoming","HalvoPlayable":false})");
}

// The rows go down the order of precedence: a file beats a grab, a grab beats the monitored flag,
// and only a monitored episode is judged by its air time. The first row sets all three flags and
// still reads "available"; the last aired an hour before kNow but is unmonitored, so it is not
// "awaiting".
TEST(Items, SonarrAvailabilityFirstMatch) {
  struct Case {
    std::string name;
    bool hasFile, grabbed, monitored;
    std::optional<Time> air, added;
    std::string word, text, addedAt;
  };
  const Case cases[] = {
      {"downloaded with a date", true, true, true, at("2026-03-13T07:30:00Z"),
       at("2026-03-14T09:05:00+13:00"), "available", "Added at 9:05 AM",
       "2026-03-14T09:05:00+13:00"},
      {"downloaded without a date", true, false, false, std::nullopt, std::nullopt, "available",
       "Downloaded", ""},
      {"grabbed", false, true, false, std::nullopt, std::nullopt, "downloading", "Downloading", ""},
      {"aired, monitored", false, false, true, at("2026-03-14T11:00:00+13:00"), std::nullopt,
       "awaiting", "Awaiting download", ""},
      {"later, monitored", false, false, true, at("2026-03-15T11:00:00+13:00"), std::nullopt,
       "upcoming", "Upcoming", ""},
      {"unmonitored", false, false, false, at("2026-03-14T11:00:00+13:00"), std::nullopt,
       "unmonitored", "Not monitored", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sonarr::Episode e = episode();
    e.HasFile = c.hasFile;
    e.Grabbed = c.grabbed;
    e.Monitored = c.monitored;
    // This replaces the fixture's air date even when the row has none, so those rows really test
    // an undated episode.
    e.AirDateUTC = c.air;
    // Without an added time no file record is set at all, which is how the second row gets
    // "Downloaded" instead of a clock time.
    if (c.added) e.EpisodeFile = sonarr::EpisodeFile{c.added};
    SonarrScheduleItem item = toSonarrScheduleItem(e, kNow, nz(), nullptr);
    EXPECT_EQ(item.HalvoAvailability, c.word);
    EXPECT_EQ(item.HalvoAvailabilityText, c.text);
    EXPECT_EQ(item.HalvoAddedAt, c.addedAt);
  }
}

TEST(Items, IdsImagesAndRuntimeLimits) {
  sonarr::Episode e = episode();
  // An embedded series id of 0 counts as absent, so the item's Id falls back to SeriesID 99.
  e.Series.ID = 0;
  // A banner is neither a poster nor fanart, so both tag members must stay empty.
  e.Series.Images = std::vector<arr::Image>{{"banner", "", ""}};
  SonarrScheduleItem item = toSonarrScheduleItem(e, kNow, nz(), nullptr);
  EXPECT_EQ(item.Id, "sonarr:99:1207");
  EXPECT_TRUE(item.ImageTags.empty());
  EXPECT_TRUE(item.BackdropImageTags.empty());
  // A tick is 100 ns, so a minute is 60 * 10,000,000 ticks. 2^40 minutes would need about 6.6e20
  // ticks, past the 64-bit limit of about 9.2e18, and give 0.
  EXPECT_EQ(runtimeTicks(1), 600000000);
  EXPECT_EQ(runtimeTicks(-2), -1200000000);
  EXPECT_EQ(runtimeTicks(std::int64_t{1} << 40), 0);  // would not fit: left out
}

TEST(Items, RadarrFilms) {
  radarr::Movie m;
  m.ID = 6;
  m.Title = "Fox & Hound";
  m.Year = 2026;
  m.Runtime = 100;
  m.Images = std::vector<arr::Image>{{"poster", "", ""}};
  // The spaces and capitals must vanish before the table lookup: the item carries "incinemas" and
  // "IN CINEMAS".
  m.Status = " InCinemas ";
  m.Monitored = true;
  const RadarrRelease estimated{at("2026-03-15T00:00:00Z"), true};  // Sunday 1 PM
  EXPECT_EQ(
      encodeItem(toRadarrScheduleItem(m, estimated, kNow, nz())),
      R"({"Id":"radarr:6","Name":"Fox \u0026 Hound","Type":"HalvoRadarrMovie",)"
      R"("ProductionYear":2026,"RunTimeTicks":60000000000,"Genres":[],)"
      R"("ImageTags":{"Primary":"radarr"},"BackdropImageTags":[],"HalvoSource":"radarr",)"
      R"("HalvoAirsAt":"2026-03-15T13:00:00+13:00","HalvoAirDayLabel":"Tomorrow",)"
      R"("HalvoAirLabel":"Estimated digital release tomorrow","HalvoAvailability":"upcoming",)"
      R"("HalvoAvailabilityText":"Estimated digital release","HalvoLifecycle":"incinemas",)"
      R"("HalvoLifecycleText":"IN CINEMAS","HalvoPlayable":false})");

  // The rows reuse the film above and change only its flags, its file and the release passed in.
  struct Case {
    std::string name;
    bool hasFile, monitored, estimated;
    Time release;
    std::string word, text;
  };
  // The downloaded film is unmonitored, so the file wins here as well. Its file time, 10:00 UTC,
  // is 11 PM in Auckland; the text gives the clock only, although that was two days before kNow.
  // The last row is estimated, yet once the date has passed the text no longer says so.
  const Case cases[] = {
      {"upcoming", false, true, false, at("2026-03-15T00:00:00Z"), "upcoming",
       "Upcoming digital release"},
      {"downloaded", true, false, false, at("2026-03-10T00:00:00Z"), "available",
       "Added at 11:00 PM"},
      {"unmonitored", false, false, false, at("2026-03-10T00:00:00Z"), "unmonitored",
       "Not monitored"},
      {"released, waiting", false, true, true, at("2026-03-10T00:00:00Z"), "awaiting",
       "Awaiting download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m.HasFile = c.hasFile;
    m.Monitored = c.monitored;
    // The film carries over from row to row, so the file has to be cleared explicitly when a row
    // has none.
    m.MovieFile =
        c.hasFile ? std::optional(radarr::MovieFile{at("2026-03-12T10:00:00Z")}) : std::nullopt;
    RadarrScheduleItem item = toRadarrScheduleItem(m, {c.release, c.estimated}, kNow, nz());
    EXPECT_EQ(item.HalvoAvailability, c.word);
    EXPECT_EQ(item.HalvoAvailabilityText, c.text);
  }
}

}  // namespace
}  // namespace halvo::airing
