// The featured row's rules: item facts and dates, ratings, the score's worked values, ranking,
// the six-hourly rotation and its bands, schedules, the merge with pins, labels, reasons, card
// members, and the candidates drawn from the rows, Radarr and Sonarr.
#include "home/hero.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace halvo::home {
namespace {

using ::testing::ElementsAre;

// The parse result is dereferenced unchecked, so a literal passed here has to be valid RFC 3339.
Time at(std::string_view s) { return *Time::parseRFC3339(s); }
// A fixed clock keeps the expectations exact. 14:30 UTC falls in the third six-hour slot, and the
// weekday matters to the schedule and "on Saturday" checks below.
const Time kNow = at("2025-03-04T14:30:00Z");

// With the defaults this is an undated, unrated movie whose id doubles as its name. The item JSON
// is never empty, because ranking drops a candidate without one. The id goes in unescaped, so
// tests keep to plain letters and digits.
HeroCandidate cand(std::string id, Time released = {}, double rating = 0, bool rated = false,
                   bool estimated = false, HeroKind kind = HeroKind::Movie) {
  return {.ID = id,
          .Name = id,
          .Kind = kind,
          .Item = fmt::format(R"({{"Id":"{}"}})", id),
          .ReleasedAt = released,
          .Estimated = estimated,
          .Rating = rating,
          .Rated = rated};
}
std::vector<std::string> ids(const std::vector<HeroCandidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.ID);
  return out;
}

// The expected values fit a recency share of 0.55 and a rating share of 0.45, with an unrated
// title counted as 0.55. Released now and unrated: 0.55 + 0.45 * 0.55 = 0.7975. An estimated date
// costs 0.12, giving 0.6775. Thirty days old, recency is gone: a 0.9 rating leaves 0.45 * 0.9 =
// 0.405, and no rating leaves 0.2475.
TEST(HeroScore, WorkedValues) {
  const Time old = kNow.addDate(0, 0, -30);
  EXPECT_NEAR(heroScore(cand("a", kNow), kNow), 0.7975, 1e-12);
  EXPECT_NEAR(heroScore(cand("a", kNow, 0, false, true), kNow), 0.6775, 1e-12);
  EXPECT_NEAR(heroScore(cand("a", old, 0.9, true), kNow), 0.405, 1e-12);
  EXPECT_NEAR(heroScore(cand("a", old), kNow), 0.2475, 1e-12);
  // Recency falls in a straight line over the 21-day window and reaches zero exactly at its end;
  // seven days old gives 1 - 7/21 = 2/3. A release even one second ahead and a missing date both
  // count as zero, not as fresh.
  EXPECT_EQ(heroRecency(kNow.addDate(0, 0, -21), kNow), 0);
  EXPECT_EQ(heroRecency(kNow.add(std::chrono::seconds(1)), kNow), 0);
  EXPECT_EQ(heroRecency({}, kNow), 0);
  EXPECT_NEAR(heroRecency(kNow.add(-std::chrono::hours(24 * 7)), kNow), 2.0 / 3, 1e-12);
}

TEST(HeroRank, DedupesSortsStablyAndCaps) {
  const Time old = kNow.addDate(0, 0, -30);
  // The second "new" carries an old date and must lose to the first. The blank id must vanish, as
  // must "noitem", whose emptied JSON leaves no card to show although its date alone would rank it
  // at the top.
  std::vector<HeroCandidate> cs = {cand("old"), cand("new", kNow), cand("", kNow),
                                   cand("old2"), cand("new", old), cand("rated", old, 1, true)};
  cs.push_back(cand("noitem", kNow));
  cs.back().Item.clear();
  // Scores are 0.7975 for "new", 0.45 for "rated" and 0.2475 for both undated titles. That tie is
  // settled by input order, which is why "old" stays ahead of "old2".
  EXPECT_THAT(ids(rankHeroCandidates(cs, kNow, 24)), ElementsAre("new", "rated", "old", "old2"));
  EXPECT_THAT(ids(rankHeroCandidates(cs, kNow, 2)), ElementsAre("new", "rated"));
  EXPECT_TRUE(rankHeroCandidates(cs, kNow, 0).empty());
}

TEST(HeroRotation, SlotSeedAndHash) {
  // Hour 14 divided by 6 gives slot 2. Both the date and the slot come from the local clock, so
  // the same instant is already slot 0 of the next day in Auckland. The later checks pin the
  // edges: 06:00 opens slot 1 and 23:59:59 still belongs to slot 3.
  EXPECT_EQ(heroRotationSlot(kNow, Location::utc()), "2025-03-04#2");
  const auto nz = *Location::load("Pacific/Auckland");  // +13:00: 03:30 on the 5th
  EXPECT_EQ(heroRotationSlot(kNow, nz), "2025-03-05#0");
  EXPECT_EQ(heroRotationSlot(at("2025-03-04T23:59:59Z"), Location::utc()), "2025-03-04#3");
  EXPECT_EQ(heroRotationSlot(at("2025-03-04T06:00:00Z"), Location::utc()), "2025-03-04#1");
  EXPECT_EQ(heroVariationSeed("u1", "2025-03-04#2"), "u1@2025-03-04#2");
  // FNV-1a 64 over the lone separator byte: the published value for one zero byte.
  EXPECT_EQ(heroVariation("", ""), 0xaf63bd4c8601b7dfULL);
  // The hash is worked out again by hand: xor the byte, then multiply, wrapping at 64 bits. The
  // view is given its length of 3 because the literal holds a zero byte, at which a plain C string
  // would end.
  std::uint64_t h = 14695981039346656037ULL;
  for (unsigned char b : std::string_view("s\0v", 3)) h = (h ^ b) * 1099511628211ULL;
  EXPECT_EQ(heroVariation("s", "v"), h);
}

// Builds a list already in rank order, where each id spells its own index ("t07" is index 7), so a
// picked candidate can be traced back to its band. The two-digit padding only keeps ids even in
// length; the parsing does not rely on it.
std::vector<HeroCandidate> ranked(int n) {
  std::vector<HeroCandidate> out;
  for (int i = 0; i < n; ++i) out.push_back(cand(fmt::format("t{:02d}", i)));
  return out;
}

// The index of each chosen candidate, to check which band it came from.
std::vector<int> positions(const std::vector<HeroCandidate>& picked) {
  std::vector<int> out;
  for (const auto& c : picked) out.push_back(std::stoi(c.ID.substr(1)));
  return out;
}

// Band b of n candidates runs from b*n/8 to (b+1)*n/8 in whole numbers. With n = 9 the last band
// starts at 63/8 = 7 and ends at 9, so it holds two while the others hold one; with n = 17 it
// starts at 119/8 = 14 and holds three. Together the bands cover the list without gaps or overlap.
TEST(HeroRotation, Bands) {
  const std::string seed = heroVariationSeed("u1", "2025-03-04#2");
  struct Case {
    int n;
    std::vector<std::pair<int, int>> bands;  // [from, to) of each band
  } cases[] = {
      {24, {{0, 3}, {3, 6}, {6, 9}, {9, 12}, {12, 15}, {15, 18}, {18, 21}, {21, 24}}},
      {9, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 9}}},
      {17, {{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 10}, {10, 12}, {12, 14}, {14, 17}}},
  };
  for (const auto& c : cases) {
    const auto list = ranked(c.n);
    const auto picked = rotateHeroCandidates(list, seed, 8);
    // An assertion that stops the test, since the loop below indexes eight positions.
    ASSERT_EQ(picked.size(), 8u) << c.n;
    const auto pos = positions(picked);
    for (std::size_t b = 0; b < 8; ++b) {
      const auto [from, to] = c.bands[b];
      // The expected winner is found by a plain scan of the band. The strict comparison lets the
      // earlier, better-ranked candidate keep the place if two hashes were equal.
      int best = from;
      for (int i = from; i < to; ++i)
        if (heroVariation(seed, list[i].ID) < heroVariation(seed, list[best].ID)) best = i;
      EXPECT_EQ(pos[b], best) << "n=" << c.n << " band " << b;
    }
  }
  // The same seed draws the same; no rotation at or below the limit.
  EXPECT_EQ(ids(rotateHeroCandidates(ranked(24), seed, 8)), ids(rotateHeroCandidates(ranked(24), seed, 8)));
  // Five candidates fit within eight, so they return in rank order and the seed has no effect. A
  // limit of zero still yields nothing, even though the list is short.
  EXPECT_THAT(ids(rotateHeroCandidates(ranked(5), seed, 8)),
              ElementsAre("t00", "t01", "t02", "t03", "t04"));
  EXPECT_TRUE(rotateHeroCandidates(ranked(5), seed, 0).empty());
}

// The schedule's own id differs from its item id, so a result built from the wrong one would fail
// the order check. Empty weekdays mean every day and an empty user means every viewer. The entry
// starts out enabled.
store::HeroSchedule schedule(std::string item, std::int64_t priority, std::string_view start,
                             std::string_view end, std::vector<std::int64_t> weekdays = {},
                             std::string user = "") {
  return {.ID = "s-" + item,
          .ItemID = item,
          .StartAt = at(start),
          .EndAt = at(end),
          .Weekdays = std::move(weekdays),
          .Priority = priority,
          .UserID = std::move(user),
          .Enabled = true};
}

TEST(HeroSchedules, ActiveOrder) {
  // kNow is Tuesday 2025-03-04 (weekday 2) 14:30 UTC.
  std::vector<store::HeroSchedule> s = {
      schedule("p5", 5, "2025-03-01T00:00:00Z", "2025-03-10T00:00:00Z"),
      schedule("p10", 10, "2025-03-01T00:00:00Z", "2025-03-10T00:00:00Z"),
      schedule("p5later", 5, "2025-03-02T00:00:00Z", "2025-03-10T00:00:00Z"),
      schedule("startsNow", 0, "2025-03-04T14:30:00Z", "2025-03-10T00:00:00Z"),
      schedule("endsNow", 99, "2025-03-01T00:00:00Z", "2025-03-04T14:30:00Z"),
      schedule("saturday", 99, "2025-03-01T00:00:00Z", "2025-03-10T00:00:00Z", {6}),
      schedule("tuesday", -1, "2025-03-01T00:00:00Z", "2025-03-10T00:00:00Z", {2}),
      schedule("other", 99, "2025-03-01T00:00:00Z", "2025-03-10T00:00:00Z", {}, "u2"),
      schedule("mine", 1, "2025-03-01T00:00:00Z", "2025-03-10T00:00:00Z", {}, "u1"),
      schedule("off", 99, "2025-03-01T00:00:00Z", "2025-03-10T00:00:00Z"),
  };
  // Switches off "off", the last entry, whose priority of 99 would otherwise put it first.
  s.back().Enabled = false;
  // The start is inclusive and the end exclusive, so "startsNow" is in and "endsNow" is out.
  // "saturday" fails on the weekday and "other" on the viewer, each in spite of priority 99. The
  // two entries of priority 5 are split by start, the later one leading, and a negative priority
  // is allowed and simply sorts last.
  EXPECT_THAT(activeHeroScheduleIDs(s, "u1", kNow, Location::utc()),
              ElementsAre("p10", "p5later", "p5", "mine", "startsNow", "tuesday"));
}

TEST(HeroMerge, PinsFirstReplacedByOrganicRecords) {
  auto pinOrganic = cand("both");  // as the library has it
  const auto organicRecord = cand("both", kNow, 0, false, true);
  // The repeated "pin1" counts once, and "both" appears among the pins, the evidence and the
  // organic list. Three distinct pins plus five organic titles fill the eight places exactly. "x"
  // is only evidence, so it never becomes a card by itself.
  const auto merged = mergePinnedHeroCandidates(
      {cand("pin1"), pinOrganic, cand("pin1"), cand("sched")}, {cand("x"), organicRecord},
      {cand("o1"), cand("both"), cand("o2"), cand("o3"), cand("o4"), cand("o5")}, 8);
  EXPECT_THAT(ids(merged), ElementsAre("pin1", "both", "sched", "o1", "o2", "o3", "o4", "o5"));
  // The pin was undated, so this date can only have come from the evidence record. The pin decides
  // the position, while the evidence supplies the facts behind the label.
  EXPECT_EQ(merged[1].ReleasedAt, kNow);
  EXPECT_TRUE(merged[1].Estimated);
  EXPECT_EQ(heroLabel(merged[1], kNow), "NEW RELEASE");
  // Pins have no smaller cap of their own here: six of them leave two places, and "o3" falls off
  // the end.
  EXPECT_THAT(ids(mergePinnedHeroCandidates({cand("a"), cand("b"), cand("c"), cand("d"),
                                             cand("e"), cand("f")},
                                            {}, {cand("o1"), cand("o2"), cand("o3")}, 8)),
              ElementsAre("a", "b", "c", "d", "e", "f", "o1", "o2"));
  EXPECT_TRUE(mergePinnedHeroCandidates({cand("a")}, {}, {}, 0).empty());
}

TEST(HeroPresentation, LabelsAndReasons) {
  const Location utc = Location::utc();
  const Time old = kNow.addDate(0, 0, -30);
  const Time yesterday = kNow.addDate(0, 0, -1);
  // Each row gives one candidate with the label and reason it must produce, so the two stay in
  // step. A premiere kind sets the label ahead of recency. A Series gets the new-series wording
  // only while its date is recent; at thirty days it is a plain library title. The rating wording
  // begins at 0.75 inclusive, as the 0.75 and 0.74 rows show, and an estimated date changes
  // "released" to "expected to have landed".
  struct Case {
    HeroCandidate c;
    const char* label;
    const char* reason;
  } cases[] = {
      {cand("a", yesterday, 0.8, true, false, HeroKind::SeriesPremiere), "SERIES PREMIERE",
       "A well-reviewed new series, yesterday"},
      {cand("a", yesterday, 0, false, false, HeroKind::SeriesPremiere), "SERIES PREMIERE",
       "A new series premiered yesterday"},
      {cand("a", yesterday, 0, false, false, HeroKind::Series), "NEW RELEASE",
       "A new series premiered yesterday"},
      {cand("a", old, 0, false, false, HeroKind::Series), "FROM YOUR LIBRARY", ""},
      {cand("a", kNow.addDate(0, 0, -3), 0, false, false, HeroKind::SeasonPremiere), "NEW SEASON",
       "A new season started on Saturday"},
      {cand("a", kNow, 0.9, true, true), "NEW RELEASE",
       "Well reviewed, and expected to have landed today"},
      {cand("a", kNow.addDate(0, 0, -12), 0.9, true), "NEW RELEASE",
       "Well reviewed, released last week"},
      {cand("a", kNow.addDate(0, 0, -15), 0, false, true), "NEW RELEASE",
       "Expected to have landed this month"},
      {cand("a", kNow), "NEW RELEASE", "Released today"},
      {cand("a", old, 0.75, true), "HIGHLY RATED", "One of the best-reviewed titles in your library"},
      {cand("a", old, 0.74, true), "FROM YOUR LIBRARY", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(heroLabel(c.c, kNow), c.label) << c.reason;
    EXPECT_EQ(heroReason(c.c, kNow, utc), c.reason) << c.label;
  }
  // The operator's subtitle is trimmed and applies to the first position alone. At any other
  // position, or when it is blank, the card falls back to its organic reason.
  EXPECT_EQ(heroReasonForPosition(cand("a", kNow), 0, "  Tonight only  ", kNow, utc), "Tonight only");
  EXPECT_EQ(heroReasonForPosition(cand("a", kNow), 1, "Tonight only", kNow, utc), "Released today");
  EXPECT_EQ(heroReasonForPosition(cand("a", kNow), 0, "   ", kNow, utc), "Released today");
}

TEST(HeroWhen, CalendarDaysInTheZone) {
  const auto ny = *Location::load("America/New_York");
  // 2025-03-09 is a daylight-saving change in New York.
  const Time now = at("2025-03-10T00:30:00-04:00");
  // Only an hour and a half has passed, yet midnight lies between, so the answer follows calendar
  // dates and not elapsed hours.
  EXPECT_EQ(heroWhen(at("2025-03-09T23:00:00-04:00"), now, ny), "yesterday");
  // Exactly 24 hours back, but the day lost an hour to the clock change, so this is two calendar
  // days earlier. Dividing elapsed time by 24 hours would wrongly say "yesterday".
  EXPECT_EQ(heroWhen(at("2025-03-08T23:30:00-05:00"), now, ny), "on Saturday");
  EXPECT_EQ(heroWhen(at("2025-03-10T00:10:00-04:00"), now, ny), "today");
  // A date still ahead is worded as today, so no card speaks of the future.
  EXPECT_EQ(heroWhen(now.addDate(0, 0, 2), now, ny), "today");
  EXPECT_EQ(heroWhen(now.addDate(0, 0, -7), now, ny), "last week");
  // In New York this is 23:30 on 25 February, thirteen calendar days before 10 March and the last
  // that still reads "last week". One day further back makes fourteen and switches the wording.
  EXPECT_EQ(heroWhen(now.addDate(0, 0, -12), now, ny), "last week");
  // Thirteen days back at -04:00 is 23:30 the day before in New York's winter time.
  EXPECT_EQ(heroWhen(now.addDate(0, 0, -13), now, ny), "this month");
  EXPECT_EQ(heroWhen(now.addDate(0, 0, -14), now, ny), "this month");
}

TEST(HeroFacts, ReadsItems) {
  auto f = heroFactsOf(
      R"({"Id":"m1","Name":"  Dune ","Type":"Movie","PremiereDate":"2024-03-01T00:00:00.0000000Z","UserData":{"Played":true}})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Name, "Dune");
  EXPECT_TRUE(f->Playable);
  EXPECT_TRUE(f->Watched);
  EXPECT_EQ(heroYearOf(*f), 2024);
  // An id that is blank after trimming or is not a string rejects the whole item, as does text
  // that is not JSON.
  EXPECT_FALSE(heroFactsOf(R"({"Id":"  "})"));
  EXPECT_FALSE(heroFactsOf(R"({"Id":5})"));
  EXPECT_FALSE(heroFactsOf("nope"));
  // The radarr source outweighs an explicit playable flag. Without that source only a literal
  // false blocks playback; null or an absent flag leaves the item playable.
  EXPECT_FALSE(heroFactsOf(R"({"Id":"r","HalvoSource":"radarr","HalvoPlayable":true})")->Playable);
  EXPECT_FALSE(heroFactsOf(R"({"Id":"r","HalvoPlayable":false})")->Playable);
  EXPECT_TRUE(heroFactsOf(R"({"Id":"r","HalvoPlayable":null})")->Playable);
  // A bad date costs only the date: the item survives with a zero premiere, and its year is then
  // 0.
  EXPECT_TRUE(heroFactsOf(R"({"Id":"r","PremiereDate":"soon"})")->Premiere.isZero());
  EXPECT_EQ(heroYearOf(*heroFactsOf(R"({"Id":"r"})")), 0);
}

TEST(ParseEmbyDate, Forms) {
  EXPECT_EQ(*parseEmbyDate("2024-03-01"), at("2024-03-01T00:00:00Z"));
  EXPECT_EQ(*parseEmbyDate(" 2024-03-01T10:00:00.1234567Z"), at("2024-03-01T10:00:00.1234567Z"));
  EXPECT_EQ(*parseEmbyDate("2024-03-01T10:00:00+01:00"), at("2024-03-01T09:00:00Z"));
  // The rejected forms include an impossible month, slashes, and a time lacking seconds and zone.
  // Blank text fails with the same message instead of giving a zero time.
  for (const char* bad : {"", "  ", "2024-13-01", "03/01/2024", "2024-03-01T10:00"}) {
    auto r = parseEmbyDate(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "hero: unparsable date");
  }
}

TEST(HeroRating, SourcesAndCommunityRating) {
  // In the first row 7.8/10 and 90/100 average to 0.84, with the source name trimmed and
  // lower-cased before lookup. In the second every entry is unusable (unknown source, no number,
  // zero, above the maximum), so the community rating gives 8.1/10 = 0.81. Ratings of the wrong
  // JSON type spoil the whole item, so the valid community rating beside them is not used.
  struct Case {
    const char* item;
    double rating;
    bool rated;
  } cases[] = {
      {R"({"HalvoRatings":[{"source":"imdb","score":"7.8"},{"source":" Tomatoes ","score":"90"}]})",
       0.84, true},
      {R"({"HalvoRatings":[{"source":"nope","score":"7"},{"source":"imdb","score":"x"},{"source":"imdb","score":"0"},{"source":"imdb","score":"11"}],"CommunityRating":8.1})",
       0.81, true},
      {R"({"CommunityRating":0})", 0, false},
      {R"({"CommunityRating":11})", 0, false},
      {R"({"HalvoRatings":[{"source":"imdb","score":"NaN"}]})", 0, false},
      {R"({"HalvoRatings":"x","CommunityRating":8})", 0, false},
      {"not json", 0, false},
  };
  for (const auto& c : cases) {
    const auto r = heroRatingOf(c.item);
    EXPECT_EQ(r.rated, c.rated) << c.item;
    EXPECT_NEAR(r.value, c.rating, 1e-12) << c.item;
  }
}

TEST(InjectHeroFields, SortedMembers) {
  EXPECT_EQ(injectHeroFields(R"({"Name":"A & B","Id":"1","HalvoHeroLabel":"old", "x": [1, 2]})",
                             "NEW RELEASE", "Released <today>"),
            R"({"HalvoHeroLabel":"NEW RELEASE","HalvoHeroReason":"Released \u003ctoday\u003e","Id":"1","Name":"A \u0026 B","x":[1,2]})");
  // An empty text adds no member at all. When both are empty the input is not re-encoded, and the
  // next check proves it by the spaces that remain.
  EXPECT_EQ(injectHeroFields(R"({"Id":"1"})", "FROM YOUR LIBRARY", ""),
            R"({"HalvoHeroLabel":"FROM YOUR LIBRARY","Id":"1"})");
  EXPECT_EQ(injectHeroFields(R"({ "Id":"1" })", "", ""), R"({ "Id":"1" })");
  EXPECT_EQ(injectHeroFields("null", "X", "Y"), "null");
  EXPECT_EQ(injectHeroFields("[1]", "X", "Y"), "[1]");
}

recommend::Row homeRow(std::string id, std::string kind, std::vector<std::string> items) {
  recommend::Row r{.ID = std::move(id), .Title = "", .Kind = std::move(kind), .Items = {}};
  for (auto& i : items) r.Items.emplace_back(std::move(i));
  return r;
}
// The extra text is pasted in before the closing brace and so must begin with a comma.
std::string movie(std::string_view id, std::string_view extra = "") {
  return fmt::format(R"({{"Id":"{}","Name":"{}","Type":"Movie"{}}})", id, id, extra);
}

TEST(HeroMovieCandidates, FromTheRows) {
  const auto got = heroMovieCandidates({
      homeRow("continue", "continue", {movie("c")}),
      homeRow("sonarr-airing-today", "schedule", {movie("s")}),
      homeRow("latest-movies", "latest",
              {movie("a", R"(,"CommunityRating":8)"), movie("w", R"(,"UserData":{"Played":true})"),
               R"({"Id":"ser","Type":"Series"})", movie("r", R"(,"HalvoSource":"radarr")")}),
      homeRow("favorites", "favorites", {movie("a", R"(,"CommunityRating":2)"), movie("b")}),
  });
  // Left out are the "continue" and "schedule" rows, the watched film, the series and the item
  // from radarr. The second "a" is dropped as well, and its rating of 2 must not overwrite the 0.8
  // read from the first.
  EXPECT_THAT(ids(got.candidates), ElementsAre("a", "b"));
  EXPECT_DOUBLE_EQ(got.candidates[0].Rating, 0.8);  // the first showing's facts

  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back(movie(fmt::format("m{}", i)));
  EXPECT_EQ(heroMovieCandidates({homeRow("recommended", "recommended", many)}).candidates.size(), 240u);
}

radarr::Movie radarrMovie(std::int64_t tmdb, std::string title, std::int64_t year,
                          std::optional<Time> digital, std::optional<Time> cinemas = {}) {
  radarr::Movie m;
  m.TMDBID = tmdb;
  m.Title = std::move(title);
  m.Year = year;
  m.DigitalRelease = digital;
  m.InCinemas = cinemas;
  return m;
}

TEST(HeroReleaseIndex, LookupOrder) {
  const Time d1 = at("2025-02-01T00:00:00Z"), d2 = at("2025-02-10T00:00:00Z");
  // The entries cover a digital date, a clash of title keys, a cinema date alone, and a film with
  // no date at all.
  const auto index = HeroReleaseIndex::build({
      radarrMovie(603, "The Matrix", 1999, d1),
      radarrMovie(0, "The Matrix!", 1999, d2),  // same title keys: the first listed wins
      radarrMovie(700, "Cinema Only", 0, std::nullopt, at("2025-01-23T00:00:00Z")),
      radarrMovie(800, "Nothing", 2020, std::nullopt),
  });
  EXPECT_EQ(index.lookup("603", "", 0)->at, d1);
  EXPECT_EQ(index.lookup("", "the matrix", 1999)->at, d1);
  // The TMDB id is unknown and the year is wrong, so the lookup falls through id and title with
  // year to the title alone.
  EXPECT_EQ(index.lookup("999", "The Matrix", 2001)->at, d1);  // bare title key
  const auto cinema = index.lookup("700", "", 0);
  ASSERT_TRUE(cinema);
  // With no digital date, thirty days are added to the cinema date: 23 January becomes 22
  // February, marked as estimated.
  EXPECT_EQ(cinema->at, at("2025-02-22T00:00:00Z"));
  EXPECT_TRUE(cinema->estimated);
  // A film without any usable date is not indexed, so neither its id nor its exact title finds it.
  EXPECT_FALSE(index.lookup("800", "Nothing", 2020));
  EXPECT_FALSE(index.lookup("", "!!", 0));

  std::vector<HeroCandidate> movies = {cand("lib1"), cand("lib2"), cand("lib3")};
  std::map<std::string, HeroItemFacts> facts = {
      {"lib1", {.ID = "lib1", .Name = "Whatever", .Type = "Movie", .Premiere = {}, .Playable = true, .Watched = false}},
      {"lib2", {.ID = "lib2", .Name = "The Matrix", .Type = "Movie", .Premiere = at("1999-03-31T00:00:00Z"), .Playable = true, .Watched = false}},
      {"lib3", {.ID = "lib3", .Name = "Unknown", .Type = "Movie", .Premiere = d2, .Playable = true, .Watched = false}}};
  movies[2].ReleasedAt = d2;
  // "lib1" matches by TMDB id despite its unrelated name, and takes the estimated mark from the
  // cinema-only release. "lib2" has no id in the map, so its name and the 1999 of its premiere
  // find the digital date.
  applyReleases(movies, facts, {{"lib1", "700"}}, index);
  EXPECT_TRUE(movies[0].Estimated);
  EXPECT_EQ(movies[1].ReleasedAt, d1);
  EXPECT_FALSE(movies[1].Estimated);
  EXPECT_EQ(movies[2].ReleasedAt, d2);  // unmatched: its Emby premiere, not estimated
  EXPECT_FALSE(movies[2].Estimated);
}

TEST(HeroCandidates, TmdbIdOfPayload) {
  EXPECT_EQ(tmdbIdOf(R"({"ProviderIds":{"Imdb":"tt1","TMDB":" 42 "}})"), "42");
  EXPECT_EQ(tmdbIdOf(R"({"ProviderIds":{"Imdb":"tt1"}})"), "");
  EXPECT_EQ(tmdbIdOf("x"), "");
}

// By default this is a downloaded first episode; the tests change one property at a time to see it
// rejected. The series title is what ties it to the library index.
sonarr::Episode premiere(std::string series, std::int64_t season, std::optional<Time> air,
                         bool file = true, std::int64_t episode = 1) {
  sonarr::Episode e;
  e.SeasonNumber = season;
  e.EpisodeNumber = episode;
  e.AirDateUTC = air;
  e.HasFile = file;
  e.Series.Title = std::move(series);
  return e;
}

TEST(SonarrPremieres, WindowFileAndLatestSeason) {
  airing::SeriesIndex index;
  index.add("Show A", 0, "ea", "");
  index.add("Show B", 0, "eb", "");
  index.add("Show C", 0, "ec", "");
  const Time from = kNow.addDate(0, 0, -21);
  // Show A has two premieres in the window, and season 2 at two days old replaces season 1 at ten.
  // Each Show C entry fails for one reason: no file, 22 days old, episode 2, season 0, no air
  // date. "Missing" is not in the index.
  const auto got = sonarrPremieres(
      {
          premiere("Show A", 1, kNow.addDate(0, 0, -10)),
          premiere("Show B", 2, kNow.addDate(0, 0, -3)),
          premiere("Show A", 2, kNow.addDate(0, 0, -2)),
          premiere("Show C", 2, kNow.addDate(0, 0, -3), false),
          premiere("Show C", 3, kNow.addDate(0, 0, -22)),
          premiere("Show C", 1, kNow.addDate(0, 0, -1), true, 2),
          premiere("Show C", 0, kNow.addDate(0, 0, -1)),
          premiere("Show C", 1, std::nullopt),
          premiere("Missing", 1, kNow.addDate(0, 0, -1)),
      },
      index, from, kNow);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].EmbySeriesID, "ea");
  EXPECT_EQ(got[0].SeasonNumber, 2);
  EXPECT_EQ(got[1].EmbySeriesID, "eb");

  // The payloads arrive in another order with an unreadable one between them; the result keeps the
  // order of the premieres and skips the bad entry.
  const auto cands = premiereCandidates(
      got, {R"({"Id":"eb","Name":"Show B","Type":"Series","CommunityRating":9})", "bad",
            R"({"Id":"ea","Name":"Show A","Type":"Series"})"});
  ASSERT_THAT(ids(cands), ElementsAre("ea", "eb"));
  EXPECT_EQ(cands[0].Kind, HeroKind::SeasonPremiere);
  // The card is dated by the season's airing, not by the payload, which here has no premiere date.
  EXPECT_EQ(cands[0].ReleasedAt, got[0].AiredAt);
  EXPECT_TRUE(cands[1].Rated);
}

TEST(PinnedCandidates, PlayableFilmsAndSeriesInRequestOrder) {
  // "ep" is dropped for its type and "gone" for want of a payload. Order and repeats follow the
  // request, leaving duplicates for the merge to remove. A watched film may still be pinned, and
  // the type matches in lower case too.
  const auto got = pinnedCandidatesFrom(
      {"s", "ep", "m", "gone", "m"},
      {R"({"Id":"m","Name":"Film","Type":"movie","UserData":{"Played":true}})",
       R"({"Id":"ep","Name":"Episode","Type":"Episode"})",
       R"({"Id":"s","Name":"Show","Type":"Series","PremiereDate":"2020-01-01"})"});
  EXPECT_THAT(ids(got), ElementsAre("s", "m", "m"));
  EXPECT_EQ(got[0].Kind, HeroKind::Series);
  EXPECT_EQ(got[0].ReleasedAt, at("2020-01-01T00:00:00Z"));
  EXPECT_EQ(got[1].Kind, HeroKind::Movie);
}

}  // namespace
}  // namespace halvo::home
