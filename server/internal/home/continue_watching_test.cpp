// Continue Watching's merge and airing-today lift, the engagement order of the rows and the
// For You window, with the cases that decide them.
#include "home/continue_watching.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/json/json.h"

namespace halvo::home {
namespace {

using ::testing::ElementsAre;

// Dereferences the parse result unchecked, so it is only for literals that are valid RFC 3339 with
// a zone.
Time at(std::string_view s) { return *Time::parseRFC3339(s); }

// An item with an id, a series id and a play date ("" leaves a member out).
std::string item(std::string_view id, std::string_view series = "", std::string_view played = "") {
  // Doubled braces are fmt's escape for a literal brace. The object stays open here so that the
  // optional members can be appended before the closing brace goes on at the end. Values are not
  // escaped, so ids must not contain quotes or backslashes.
  std::string out = fmt::format(R"({{"Id":"{}")", id);
  if (!series.empty()) out += fmt::format(R"(,"SeriesId":"{}")", series);
  if (!played.empty()) out += fmt::format(R"(,"UserData":{{"LastPlayedDate":"{}"}})", played);
  return out + "}";
}

// Reduces a merged list to its ids so that a test can compare order alone. Text that does not
// parse, or has no Id, shows as "?" and keeps its place in the list.
std::vector<std::string> ids(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    auto doc = platform::json::parse(i);
    auto id = doc ? doc->root().find("Id") : std::nullopt;
    // Copied into an owned string, because doc goes out of scope at the end of each pass.
    out.push_back(id ? std::string(*id->asString()) : "?");
  }
  return out;
}

// The forms cover trimming, a seven-digit fraction, an offset (10:00 at +02:00 is 08:00 UTC) and a
// missing zone. Year 1 is well-formed RFC 3339, so it comes out as none only through a rule of its
// own, not through a parse failure.
TEST(ParsePlayedAt, Forms) {
  EXPECT_EQ(parsePlayedAt(" 2025-03-04T10:00:00.1234567Z "), at("2025-03-04T10:00:00.1234567Z"));
  EXPECT_EQ(parsePlayedAt("2025-03-04T10:00:00+02:00"), at("2025-03-04T08:00:00Z"));
  EXPECT_EQ(parsePlayedAt("2025-03-04T10:00:00.5"), at("2025-03-04T10:00:00.5Z"));  // no zone: UTC
  EXPECT_EQ(parsePlayedAt("0001-01-01T00:00:00Z"), std::nullopt);
  EXPECT_EQ(parsePlayedAt("  "), std::nullopt);
  EXPECT_EQ(parsePlayedAt("yesterday"), std::nullopt);
}

// e6 is dated later than both resume episodes and is still dropped, which shows that the seen
// check, not the time order, decides. The last item has no series id, so only its repeated item id
// can remove it.
TEST(MergeContinueWatching, DropsNextUpOfSeenItemsAndSeries) {
  const auto merged = mergeContinueWatching(
      {item("e5", "s1", "2025-03-01T00:00:00Z"), item("e9", "s1", "2025-02-01T00:00:00Z")},
      {item("e6", "s1", "2025-03-02T00:00:00Z"), item("x1", "s2"), item("x2", "s2"), item("x1")},
      {});
  // Both resume episodes of one series stay; e6 shares the series, x2 repeats s2, x1 its id.
  EXPECT_THAT(ids(merged), ElementsAre("e5", "e9", "x1"));
}

TEST(MergeContinueWatching, InterleavesByTime) {
  // "yesterday" is a series id here. It gives n1, which has no play date of its own, the time
  // 2025-03-09T12:00Z, between the two dated resume items.
  const PlayedSeries played{{"yesterday", at("2025-03-09T12:00:00Z")}};
  const std::vector<std::string> resume = {
      item("today", "", "2025-03-10T09:00:00Z"),
      item("lastweek", "", "2025-03-03T09:00:00Z"),
      item("undated"),
  };
  // A Next Up item dated by its series goes after today's resume item and before last week's;
  // a dated one goes ahead of an undated resume item; equal times put the resume item first.
  EXPECT_THAT(ids(mergeContinueWatching(resume, {item("n1", "yesterday")}, played)),
              ElementsAre("today", "n1", "lastweek", "undated"));
  // Only a strictly earlier resume item gives way, so with equal times r stays in front.
  EXPECT_THAT(ids(mergeContinueWatching({item("r", "", "2025-03-03T09:00:00Z")},
                                        {item("n", "", "2025-03-03T09:00:00Z")}, {})),
              ElementsAre("r", "n"));
  EXPECT_THAT(ids(mergeContinueWatching({item("r")}, {item("n", "", "2025-03-03T09:00:00Z")}, {})),
              ElementsAre("n", "r"));
  // An undated Next Up item holds back every Next Up item behind it, dated or not.
  EXPECT_THAT(ids(mergeContinueWatching(resume, {item("nd"), item("n2", "", "2025-03-11T00:00:00Z")},
                                        {})),
              ElementsAre("today", "lastweek", "undated", "nd", "n2"));
  // Without the played-series times the series date is unknown.
  EXPECT_THAT(ids(mergeContinueWatching(resume, {item("n1", "yesterday")}, {})),
              ElementsAre("today", "lastweek", "undated", "n1"));
}

// Compared as whole strings, because ids() would turn several of these into the same "?". "not
// json" stays in both lists: an empty id never counts as seen. "[1]" parses but is no object, so
// it is treated the same way.
TEST(MergeContinueWatching, UndecodableItemsAreKeptUndated) {
  const auto merged = mergeContinueWatching({"not json", item("a")}, {"not json", "[1]"}, {});
  EXPECT_EQ(merged, (std::vector<std::string>{"not json", item("a"), "not json", "[1]"}));
}

// The input is newest first, so the entry for s1 comes from e3 and the older e2 does not overwrite
// it. s2 has no date and s3 has Emby's empty date, so neither gets an entry.
TEST(PlayedSeries, KeepsTheLatestPlayOfEachSeries) {
  const auto map = playedSeriesFrom({item("e3", "s1", "2025-03-05T00:00:00Z"),
                                     item("e2", "s1", "2025-03-01T00:00:00Z"), item("e1", "s2"),
                                     item("e0", "s3", "0001-01-01T00:00:00")});
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("s1"), at("2025-03-05T00:00:00Z"));
}

// Punctuation and spaces vanish, so two spellings of one show share a key. The Arabic-Indic digit
// is kept as a decimal digit, and text with no letter or digit gives an empty key.
TEST(NormalizedShowKey, LettersAndDigitsOfEveryScript) {
  EXPECT_EQ(normalizedShowKey("Night Shift (2024)"), "nightshift2024");
  EXPECT_EQ(normalizedShowKey("night-shift 2024"), "nightshift2024");
  EXPECT_EQ(normalizedShowKey("Ÿ Élan ПРИВЕТ ٣"), "ÿélanпривет٣");
  EXPECT_EQ(normalizedShowKey("!? -"), "");
}

// SeriesName is written even when empty, so a series or movie carries an empty member and not a
// missing one.
std::string show(std::string_view id, std::string_view type, std::string_view name,
                 std::string_view series = "") {
  return fmt::format(R"({{"Id":"{}","Type":"{}","Name":"{}","SeriesName":"{}"}})", id, type, name,
                     series);
}
std::string scheduled(std::string_view name, std::string_view label) {
  return fmt::format(R"({{"Name":"{}","HalvoAirDayLabel":"{}"}})", name, label);
}

// c is lifted through its SeriesName and d through its own Name, whose hyphen the key ignores. The
// movie with the same title stays behind because of its type, and b because its show is labelled
// Tomorrow. The undecodable entries neither match nor stop the others.
TEST(PrioritizeAiringToday, LiftsShowsAiringToday) {
  const std::vector<std::string> list = {
      show("m", "Movie", "Night Shift"), show("a", "Episode", "Pilot", "Other"),
      show("b", "Episode", "Ep 2", "Downton"), show("c", "Episode", "Ep 4", "Night Shift"),
      show("d", "Series", "night-shift"), "bad"};
  const std::vector<std::string> row = {scheduled("Night Shift", "today"),
                                        scheduled("Downton", "Tomorrow"), "bad"};
  EXPECT_THAT(ids(prioritizeAiringTodayContinue(list, &row)),
              ElementsAre("c", "d", "m", "a", "b", "?"));
  EXPECT_EQ(prioritizeAiringTodayContinue(list, nullptr), list);
  const std::vector<std::string> none = {scheduled("Downton", "Tomorrow")};
  EXPECT_EQ(prioritizeAiringTodayContinue(list, &none), list);
  const std::vector<std::string> one = {list[3]};
  EXPECT_EQ(prioritizeAiringTodayContinue(one, &row), one);
}

Row row(std::string id) { return Row{.ID = std::move(id), .Title = "", .Kind = "", .Items = {}}; }
std::vector<std::string> rowIds(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.ID);
  return out;
}

// With 5 impressions and 1 select the score is (6 + 2) / 7; with none it is 2 / 7. The row with 9
// selects but only 4 impressions stays at 1, below the threshold. 60000 ms of dwell count as 2,
// giving 12 / 10.
TEST(PersonalizeHomeRows, EngagementOrder) {
  EXPECT_EQ(homeRowScore(nullptr), 1);
  const RowStat four{"x", 4, 0, 9, 0}, five{"x", 5, 0, 1, 0}, unused{"x", 5, 0, 0, 0};
  EXPECT_EQ(homeRowScore(&four), 1);
  EXPECT_DOUBLE_EQ(homeRowScore(&five), 8.0 / 7);
  EXPECT_DOUBLE_EQ(homeRowScore(&unused), 2.0 / 7);
  const RowStat dwell{"x", 8, 2, 1, 60000};
  EXPECT_DOUBLE_EQ(homeRowScore(&dwell), (6.0 + 2 + 2 + 2) / 10);

  const std::vector<Row> rows = {row("favorites"), row("latest-movies"), row("continue"),
                                 row("for-you:pick-up"), row("sonarr-airing-today"),
                                 row("recommended")};
  // "recommended" scores (600 + 100 + 2) / 102, about 6.9, and "latest-movies" 8 / 7.
  // "sonarr-airing-today" has no statistics and scores 1, so it passes "favorites", which was
  // shown five times without use and scores 2 / 7.
  const std::vector<RowStat> stats = {{"latest-movies", 5, 0, 1, 0},
                                      {"favorites", 5, 0, 0, 0},
                                      {"continue", 50, 0, 0, 0},
                                      {"for-you:pick-up", 50, 0, 0, 0},
                                      {"recommended", 100, 100, 100, 0}};
  EXPECT_THAT(rowIds(personalizeHomeRows(rows, stats)),
              ElementsAre("continue", "for-you:pick-up", "recommended", "latest-movies",
                          "sonarr-airing-today", "favorites"));
  // Without statistics even the two fixed rows stay where they were.
  EXPECT_THAT(rowIds(personalizeHomeRows(rows, {})), ElementsAre("favorites", "latest-movies",
                                                                 "continue", "for-you:pick-up",
                                                                 "sonarr-airing-today",
                                                                 "recommended"));
  EXPECT_THAT(rowIds(personalizeHomeRows({row("favorites")}, stats)), ElementsAre("favorites"));
}

TEST(HomeForYouWindow, ByLocalHour) {
  // London is on UTC in early March, so the hours in the table are also the local hours. The cases
  // sit on either side of the window edges, including the late-night window that runs across
  // midnight.
  const auto zone = *platform::Location::load("Europe/London");
  struct Case {
    const char* local;
    const char* id;
  } cases[] = {{"2025-03-04T11:59:00Z", "morning"},  {"2025-03-04T12:00:00Z", "afternoon"},
               {"2025-03-04T17:00:00Z", "evening"},  {"2025-03-04T22:59:00Z", "evening"},
               {"2025-03-04T23:00:00Z", "late-night"}, {"2025-03-04T04:59:00Z", "late-night"},
               {"2025-03-04T05:00:00Z", "morning"}};
  for (const auto& c : cases)
    EXPECT_EQ(homeForYouWindowAt(at(c.local).in(zone)).ID, c.id) << c.local;
  EXPECT_EQ(homeForYouWindowAt(at("2025-03-04T18:00:00Z")).Minutes, 120);
}

TEST(HomeForYouRows, KeepsPicksAndPickUpOnly) {
  Row picks = row("for-you:picks");
  // Twenty items, so that the cut to 12 shows.
  for (int i = 0; i < 20; ++i) picks.Items.emplace_back(item(std::to_string(i)));
  const auto rows = homeForYouRows({row("for-you:pick-up"), row("for-you:because:x"), picks,
                                    row("for-you:genre:y")},
                                   {"evening", "Tonight's picks for you", 120});
  // An ASSERT, because the lines below index both rows. The pick-up row stays first as in the
  // input, and the "because" and "genre" rows are gone.
  ASSERT_THAT(rowIds(rows), ElementsAre("for-you:pick-up", "for-you:home:evening"));
  EXPECT_EQ(rows[0].Title, "Pick this show up again");
  EXPECT_EQ(rows[1].Title, "Tonight's picks for you");
  EXPECT_EQ(rows[1].Items.size(), 12u);
  EXPECT_TRUE(homeForYouRows({row("for-you:because:x")}, {}).empty());
}

}  // namespace
}  // namespace halvo::home
