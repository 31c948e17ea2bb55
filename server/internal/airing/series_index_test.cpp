#include "airing/series_index.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvo::airing {
namespace {

struct Ref {
  std::string ID;
  std::string Name;
  std::int64_t Year = 0;
  std::string LogoTag;
};

TEST(SeriesIndex, NormalisedTitlesAndYearsPickTheirSeries) {
  EXPECT_EQ(normalizeShowTitle("Salt & Pepper (2012)"), "saltpepper2012");
  EXPECT_EQ(normalizeShowTitle("Café Zoë"), "cafzo");  // only ASCII letters survive
  EXPECT_EQ(normalizeShowTitle("!!!"), "");

  // Two library series that normalise alike; the first row the store gave owns the bare key.
  const std::vector<Ref> rows = {{"old", "The Office", 1990, ""},
                                 {"new", "the office!", 2015, "logo-new"},
                                 {"skip", "???", 2000, "x"},
                                 {"bare", "Kettle Hill", 0, "logo-bare"}};
  const SeriesIndex index = SeriesIndex::build(rows);
  EXPECT_EQ(index.lookup("The Office", 2015), "new");
  EXPECT_EQ(index.lookup("The Office", 0), "old");
  EXPECT_EQ(index.lookup("The Office", 2001), "old");  // no such year key: the bare one
  EXPECT_EQ(index.lookup("Kettle-Hill", 2019), "bare");
  EXPECT_EQ(index.lookup("???", 2000), "");
  EXPECT_EQ(index.lookup("Unknown", 0), "");

  // The logo goes with the entry the lookup would take, and only when it has a tag.
  EXPECT_EQ(index.logo("The Office", 0), nullptr);
  ASSERT_NE(index.logo("The Office", 2015), nullptr);
  EXPECT_EQ(index.logo("The Office", 2015)->ID, "new");
  EXPECT_EQ(index.logo("The Office", 2015)->LogoTag, "logo-new");
  ASSERT_NE(index.logo("kettle hill", 0), nullptr);

  const SeriesIndex empty;
  EXPECT_EQ(empty.lookup("The Office", 0), "");
  EXPECT_EQ(empty.logo("The Office", 0), nullptr);
}

}  // namespace
}  // namespace halvo::airing
