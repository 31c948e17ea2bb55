// The theme rules with their worked values.
#include "themes/themes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/json.h"

namespace halvo::themes {
namespace {

namespace json = platform::json;
using platform::Location;
using platform::Time;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Time noonUTC(int year, int month, int day) {
  return Time::date(year, month, day, 12, 0, 0, 0, Location::utc());
}

std::vector<std::string_view> ids(const std::vector<const Definition*>& defs) {
  std::vector<std::string_view> out;
  for (const Definition* d : defs) out.push_back(d->ID);
  return out;
}

TEST(Themes, TheCatalogueHoldsSixSelectableThemesThenThreeSeasonalOnes) {
  std::vector<std::string_view> all;
  for (const Definition& d : catalogue()) all.push_back(d.ID);
  // ElementsAre compares order and count too, so inserting or moving an entry fails here.
  EXPECT_THAT(all, ElementsAre("midnight", "graphite", "indigo", "ember", "forest", "plum",
                               "halloween", "christmas", "easter"));
  // Fails when kSelectable reaches into the seasonal entries.
  for (const Definition& d : selectableThemes()) EXPECT_FALSE(d.Seasonal) << d.ID;
  EXPECT_TRUE(definitionFor("easter")->Seasonal);
  EXPECT_EQ(definitionFor("Midnight"), nullptr) << "ids compare exactly";

  std::string out;
  json::Writer w(out);
  ASSERT_TRUE(writeJSON(w, *definitionFor("halloween")).has_value());
  // The text is compared whole, so member order counts. Halloween has a decoration, a member that
  // is left out for the everyday themes.
  EXPECT_EQ(out,
            R"({"id":"halloween","name":"Halloween","description":"Pumpkin orange on black, )"
            R"(for the last week of October.","seasonal":true,"palette":{"surface":"#FF0A0704",)"
            R"("surfaceRaised":"#FF17100A","accent":"#FFFF8A1F","onSurface":"#FFF2E7DA",)"
            R"("mutedText":"#FFE2D2BE","quietText":"#FFBBA48C","hairline":"#28FFB870",)"
            R"("ratingsSurface":"#FF26190E"},"decoration":"bats"})");
}

TEST(Themes, EasterSundayFollowsTheGregorianComputus) {
  struct Case {
    int year, month, day;
  };
  // 1818 and 2038 are the two ends of the range Easter can fall in, 22 March and 25 April. For
  // 1818 h, l and m are all 0, so n has its smallest value, 114 = 3 × 31 + 21.
  for (const Case& c : {Case{2024, 3, 31}, Case{2025, 4, 20}, Case{2026, 4, 5}, Case{2027, 3, 28},
                        Case{2000, 4, 23}, Case{2038, 4, 25}, Case{1818, 3, 22}}) {
    EXPECT_EQ(easterSunday(c.year), (Date{c.year, c.month, c.day})) << c.year;
  }
}

TEST(Themes, SeasonsCoverTheirDaysAndNoOthers) {
  struct Case {
    int year, month, day;
    std::string_view theme;
  };
  // The seasons are tried on their first and last days and on the days just outside. Easter 2026
  // is 5 April, which gives the 3rd to the 6th; Easter 2024 is 31 March, so its Monday falls in
  // the next month.
  for (const Case& c : {
           Case{2025, 10, 24, ""},
           Case{2025, 10, 25, "halloween"},
           Case{2025, 10, 31, "halloween"},
           Case{2025, 11, 1, "halloween"},
           Case{2025, 11, 2, ""},
           Case{2025, 11, 30, ""},
           Case{2025, 12, 1, "christmas"},
           Case{2025, 12, 26, "christmas"},
           Case{2025, 12, 27, ""},
           Case{2026, 4, 2, ""},
           Case{2026, 4, 3, "easter"},
           Case{2026, 4, 6, "easter"},
           Case{2026, 4, 7, ""},
           Case{2024, 3, 29, "easter"},  // Good Friday
           Case{2024, 4, 1, "easter"},
           Case{2024, 4, 2, ""},  // across a month end
           Case{2024, 3, 28, ""},
       }) {
    EXPECT_EQ(seasonalThemeFor(Date{c.year, c.month, c.day}), c.theme)
        << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(Themes, TheSeasonFollowsTheCalendarDateOfTheGivenZone) {
  // Noon UTC on 1 November is already 2 November in Auckland, past Halloween; noon UTC on
  // 24 October is already the 25th there, inside it.
  const Location auckland = *Location::load("Pacific/Auckland");
  // Auckland is on daylight saving time on these dates, 13 hours ahead, so noon UTC reads 01:00
  // the next day. This line and the next use the same instant; the zone alone changes the answer.
  EXPECT_EQ(seasonalThemeFor(noonUTC(2025, 11, 1).in(auckland)), "");
  EXPECT_EQ(seasonalThemeFor(noonUTC(2025, 11, 1)), "halloween");
  EXPECT_EQ(seasonalThemeFor(Time::date(2025, 10, 24, 12, 0, 0, 0, Location::utc()).in(auckland)),
            "halloween");
}

TEST(Themes, ResolvingGivesTheWorkedRevisions) {
  const std::vector<std::string> none;
  const ResolvedTheme plain = resolveTheme("midnight", none, false, false, noonUTC(2025, 6, 10));
  EXPECT_EQ(plain.ID, "midnight");
  EXPECT_EQ(plain.Chosen, "midnight");
  EXPECT_FALSE(plain.Seasonal);
  EXPECT_FALSE(plain.Locked);
  EXPECT_EQ(plain.Reason, "");
  EXPECT_EQ(plain.Decoration, "");
  // The revisions are written out as literals, so they pin the hash itself: another order of
  // parts, a changed colour in the theme or a reworded reason fails here even if the other fields
  // are right.
  EXPECT_EQ(plain.Revision, "452360750791397031");

  const ResolvedTheme spooky = resolveTheme("midnight", none, true, true, noonUTC(2025, 10, 31));
  EXPECT_EQ(spooky.ID, "halloween");
  EXPECT_EQ(spooky.Name, "Halloween");
  EXPECT_EQ(spooky.Chosen, "midnight");
  EXPECT_TRUE(spooky.Seasonal);
  EXPECT_TRUE(spooky.Locked);
  EXPECT_EQ(spooky.Decoration, "bats");
  EXPECT_EQ(spooky.Reason, "Halloween is on for everyone until it is over.");
  EXPECT_EQ(spooky.Revision, "2439393952542725177");

  // Same day and choice as above with the decorations off. The colours are equal, but the
  // decoration is part of the hash, so the revision differs.
  const ResolvedTheme still = resolveTheme("midnight", none, true, false, noonUTC(2025, 10, 31));
  EXPECT_EQ(still.Decoration, "");
  EXPECT_EQ(still.Revision, "13741634846621067073");

  std::string out;
  json::Writer w(out);
  ASSERT_TRUE(writeJSON(w, still).has_value());
  // The decoration member is missing because it is empty, while the reason is there because a
  // season is in force.
  EXPECT_EQ(out,
            R"({"id":"halloween","name":"Halloween","palette":{"surface":"#FF0A0704",)"
            R"("surfaceRaised":"#FF17100A","accent":"#FFFF8A1F","onSurface":"#FFF2E7DA",)"
            R"("mutedText":"#FFE2D2BE","quietText":"#FFBBA48C","hairline":"#28FFB870",)"
            R"("ratingsSurface":"#FF26190E"},"seasonal":true,"locked":true,"chosen":"midnight",)"
            R"("reason":"Halloween is on for everyone until it is over.",)"
            R"("revision":"13741634846621067073"})");
}

TEST(Themes, APickOutsideTheAllowlistOrCatalogueFallsBackToMidnight) {
  struct Case {
    std::string_view chosen;
    std::vector<std::string> allowlist;
    std::string_view want;
  };
  // With an empty allowlist "halloween" is still refused, for being seasonal. "forest" against a
  // list of plum alone gives midnight, which that list does not hold: the fallback is not checked
  // against it.
  for (const Case& c : {
           Case{"plum", {}, "plum"},
           Case{"plum", {"graphite", "indigo"}, "midnight"},
           Case{"indigo", {"graphite", "indigo"}, "indigo"},
           Case{"halloween", {}, "midnight"},
           Case{"nonsense", {}, "midnight"},
           Case{"Plum", {}, "midnight"},
           Case{"forest", {"plum"}, "midnight"},
       }) {
    // With seasons off the applied theme is the pick itself, so ID and Chosen must agree.
    const ResolvedTheme t = resolveTheme(c.chosen, c.allowlist, false, false, noonUTC(2025, 6, 1));
    EXPECT_EQ(t.ID, c.want) << c.chosen;
    EXPECT_EQ(t.Chosen, c.want) << c.chosen;
  }
  // Seasons off: no season applies on its day; the seasonal switch does not change the pick.
  const std::vector<std::string> none;
  EXPECT_EQ(resolveTheme("ember", none, false, true, noonUTC(2025, 12, 25)).ID, "ember");
  // The theme in force on this day is christmas, yet the viewer's own pick is still reported.
  EXPECT_EQ(resolveTheme("ember", none, true, true, noonUTC(2025, 12, 25)).Chosen, "ember");
}

TEST(Themes, AvailableThemesFollowTheAllowlist) {
  EXPECT_THAT(ids(availableThemes({})),
              ElementsAre("midnight", "graphite", "indigo", "ember", "forest", "plum"));
  const std::vector<std::string> two{"indigo", "graphite"};
  // Given as indigo, graphite; the answer follows the catalogue instead.
  EXPECT_THAT(ids(availableThemes(two)), ElementsAre("graphite", "indigo"));
  const std::vector<std::string> useless{"halloween", "bogus"};
  // Neither id is selectable, so the list admits nothing and the default stands in.
  EXPECT_THAT(ids(availableThemes(useless)), ElementsAre("midnight"));
}

TEST(Themes, AllowlistsAreStoredInCatalogueOrderAndAllOrNothingIsEmpty) {
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> want;
  };
  // In the reversed full list the seasonal "easter" drops out first, and the six left over
  // collapse to the empty list. " plum" and "PLUM" match nothing, as ids are neither trimmed nor
  // folded in case.
  for (const Case& c : {
           Case{{"plum", "graphite", "plum"}, {"graphite", "plum"}},
           Case{{"midnight", "graphite", "indigo", "ember", "forest", "plum"}, {}},
           Case{{"plum", "forest", "ember", "indigo", "graphite", "midnight", "easter"}, {}},
           Case{{}, {}},
           Case{{"bogus", "christmas"}, {}},
           Case{{" plum", "PLUM"}, {}},
       }) {
    EXPECT_EQ(normalizeThemeAllowlist(c.given), c.want);
  }
  EXPECT_EQ(themeListLabel(std::vector<std::string>{}), "all");
  EXPECT_EQ(themeListLabel(std::vector<std::string>{"plum", "graphite"}), "graphite,plum");
  EXPECT_THAT(normalizeThemeAllowlist(std::vector<std::string>{}), IsEmpty());
}

}  // namespace
}  // namespace halvo::themes
