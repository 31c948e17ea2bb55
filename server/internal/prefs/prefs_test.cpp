// The preference catalogue and the document rules with their worked values.
#include "prefs/prefs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/json.h"

namespace halvo::prefs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Texts = std::vector<std::string>;

// The document normalised from a JSON text.
Document normalized(std::string text) {
  // The text must be valid JSON, since a failed parse is only recorded here before the result is
  // used; gtest's ASSERT macros can't stop a helper that returns a value. The returned map owns
  // its strings, so it stays usable after the parsed document is gone.
  auto doc = platform::json::parse(std::move(text));
  EXPECT_TRUE(doc.has_value());
  const platform::json::Value root = doc->root();
  return normalizePreferences(&root);
}

// The normalised value of one key sent alone, as JSON text.
std::string one(std::string_view key, std::string_view json) {
  // The value is spliced in as raw JSON, so a text needs its own quotes: key seekIntervalSeconds
  // with 2e1 becomes {"seekIntervalSeconds":2e1} and comes back as 20. Looking the key up with
  // at() throws for one outside the catalogue, because normalising drops unknown keys.
  const Document doc = normalized("{\"" + std::string(key) + "\":" + std::string(json) + "}");
  std::string out;
  platform::json::Writer w(out);
  EXPECT_TRUE(writeJSON(w, doc.at(std::string(key))).has_value());
  return out;
}

// Takes whatever type has a writeJSON overload; the tests below use it for a definition, a change
// and a response.
std::string encoded(const auto& v) {
  std::string out;
  platform::json::Writer w(out);
  EXPECT_TRUE(writeJSON(w, v).has_value());
  return out;
}

// ElementsAre checks both the number of keys and their order, so adding, removing or moving a
// setting means changing this list. The defaults text in ADocumentHoldsExactlyTheCatalogueKeys
// lists the same settings by key order and must change along with it when one is added or removed.
TEST(Catalogue, HoldsTheTwentyOneSettingsInOrderWithTheFilledOptionLists) {
  std::vector<std::string> keys;
  for (const Definition& d : catalogue()) keys.push_back(d.Key);
  EXPECT_THAT(
      keys,
      ElementsAre("homeSections", "homeCardDensity", "homeArtworkStyle", "showHomeCardMetadata",
                  "showRatingsStrip", "hideWatchedMovies", "showTitleLogo", "themeId",
                  "welcomeQuoteStyle", "autoPlayNextEpisode", "playNextEpisodePreview",
                  "showTenMinuteReminder", "skipIntroMode", "speedUpCredits", "subtitlesEnabled",
                  "subtitleLanguage", "seekIntervalSeconds", "forYouMinutes", "homeRowOrder",
                  "homePinnedRows", "homeHiddenRows"));

  const Definition* theme = definitionFor("themeId");
  ASSERT_NE(theme, nullptr);
  std::vector<std::string> themes;
  for (const Option& o : theme->Options) themes.push_back(o.Value + "=" + o.Label);
  EXPECT_THAT(themes, ElementsAre("midnight=Midnight", "graphite=Graphite", "indigo=Indigo",
                                  "ember=Ember", "forest=Forest", "plum=Plum"));

  const Definition* language = definitionFor("subtitleLanguage");
  ASSERT_NE(language, nullptr);
  // "auto" plus 27 languages makes 28, so the last valid index is 27. The ASSERT stops the test
  // before the indexing below could run past a shorter list.
  ASSERT_EQ(language->Options.size(), 28U);
  EXPECT_EQ(language->Options[0].Value, "auto");
  EXPECT_EQ(language->Options[0].Label, "Automatic");
  EXPECT_EQ(language->Options[1].Value, "en");
  EXPECT_EQ(language->Options[27].Value, "vi");
  EXPECT_EQ(language->Options[27].Label, "Vietnamese");

  // Compared as whole text, which fixes the member order and shows that a number setting without
  // options has no "options" member at all, rather than an empty one.
  EXPECT_EQ(encoded(*definitionFor("forYouMinutes")),
            R"({"key":"forYouMinutes","name":"For You duration","description":"Last time )"
            R"(budget chosen in For You. 0 means no limit.","area":"Playback","kind":"number",)"
            R"("numbers":[0,30,60,120],"unit":"minutes","default":0})");
  // A list setting leaves out "options", "numbers" and "unit", but its default is still written
  // when empty, as [].
  EXPECT_EQ(encoded(*definitionFor("homeHiddenRows")),
            R"({"key":"homeHiddenRows","name":"Hidden rows","description":"Server row ids this )"
            R"(viewer has hidden.","area":"Home layout","kind":"list","default":[]})");
  EXPECT_THAT(encoded(*definitionFor("homeSections")),
              HasSubstr(R"("kind":"multi","options":[{"value":"continue","label":)"
                        R"("Continue watching"},)"));
}

// Every case sends one key alone and compares the JSON of what is kept. Numbers are judged by
// value, not spelling: 20, 20.0 and 2e1 all give 20, while 25 is not an allowed number, 20.5 is
// not whole and "20" is a text, so each gives the default 10. Choices match their option exactly,
// including case, so "Large" falls back to "standard".
TEST(Normalise, EachKindKeepsValidValuesAndReplacesTheRestWithTheDefault) {
  struct Case {
    std::string_view key;
    std::string_view sent;
    std::string_view stored;
  };
  // One byte over the 120-byte limit for a list entry, and below it an entry exactly at the limit,
  // so both sides of the boundary are tested.
  const std::string longId(121, 'x');
  const std::string longestId(120, 'y');
  const std::string rows = R"([" row-a ","row-a","",5,"a\nb",")" + longId + R"(",")" + longestId +
                           R"(","c\rd","e\u0000f",null,"row-b"])";
  const std::string keptRows = R"(["row-a",")" + longestId + R"(","row-b"])";
  for (const Case& c : {
           // A multi setting keeps the order sent, not the order of its options, and loses repeats
           // and unknown values one by one. Only when nothing valid is left, as with [] or
           // ["bogus","Latest"], does the whole default come back; the list settings further down
           // stay empty instead.
           Case{"homeSections", R"(["latest","continue","latest","bogus"])",
                R"(["latest","continue"])"},
           Case{"homeSections", "[]", R"(["continue","favorites","latest"])"},
           Case{"homeSections", R"(["bogus","Latest"])", R"(["continue","favorites","latest"])"},
           Case{"homeSections", R"("latest")", R"(["continue","favorites","latest"])"},
           Case{"homeSections", R"([1,"favorites",true])", R"(["favorites"])"},
           Case{"homeCardDensity", R"("large")", R"("large")"},
           Case{"homeCardDensity", R"("Large")", R"("standard")"},
           Case{"homeCardDensity", "3", R"("standard")"},
           Case{"seekIntervalSeconds", "20", "20"},
           Case{"seekIntervalSeconds", "20.0", "20"},
           Case{"seekIntervalSeconds", "2e1", "20"},
           Case{"seekIntervalSeconds", "25", "10"},
           Case{"seekIntervalSeconds", "20.5", "10"},
           Case{"seekIntervalSeconds", R"("20")", "10"},
           Case{"seekIntervalSeconds", "1e300", "10"},
           Case{"forYouMinutes", "-0", "0"},
           Case{"forYouMinutes", "120", "120"},
           Case{"showTitleLogo", "false", "false"},
           Case{"showTitleLogo", R"("false")", "true"},
           Case{"showTitleLogo", "0", "true"},
           Case{"themeId", R"("plum")", R"("plum")"},
           Case{"themeId", R"("halloween")", R"("midnight")"},
           Case{"subtitleLanguage", R"("en")", R"("en")"},
           Case{"subtitleLanguage", R"("EN")", R"("auto")"},
           Case{"subtitleLanguage", R"("english")", R"("auto")"},
           Case{"homeRowOrder", rows, keptRows},
           Case{"homePinnedRows", R"("row-a")", "[]"},
           Case{"homePinnedRows", "null", "[]"},
       }) {
    EXPECT_EQ(one(c.key, c.sent), c.stored) << c.key << " sent as " << c.sent;
  }
}

TEST(Normalise, AListKeepsTheFirstTwoHundredDistinctIds) {
  std::string sent = "[";
  // Builds ["r0","r1", up to "r249"], with a comma before each entry but the first. The 250 ids
  // are all distinct, so only the cap of 200 can shorten the list, and it cuts from the end: r0 to
  // r199 stay.
  for (int i = 0; i < 250; ++i) sent += (i ? ",\"r" : "\"r") + std::to_string(i) + "\"";
  sent += "]";
  const Document doc = normalized(R"({"homeRowOrder":)" + sent + "}");
  const auto& ids = std::get<Texts>(doc.at("homeRowOrder"));
  ASSERT_EQ(ids.size(), 200U);
  EXPECT_EQ(ids.front(), "r0");
  EXPECT_EQ(ids.back(), "r199");
}

TEST(Normalise, ADocumentHoldsExactlyTheCatalogueKeys) {
  const Document doc = normalized(R"({"themeId":"ember","bogus":1,"themeid":"plum"})");
  // Three keys go in and 21 come out: "bogus" and the lower-case "themeid" match no catalogue key
  // and are dropped, and the 20 settings not sent are filled in with their defaults.
  EXPECT_EQ(doc.size(), 21U);
  EXPECT_FALSE(doc.contains("bogus"));
  EXPECT_EQ(std::get<std::string>(doc.at("themeId")), "ember") << "keys compare exactly";

  // The last of repeated members counts, as the document decoder keeps it.
  EXPECT_EQ(
      std::get<std::string>(normalized(R"({"themeId":"ember","themeId":"plum"})").at("themeId")),
      "plum");

  // Keys are in byte order here, not catalogue order, and capitals sort before small letters:
  // "subtitleLanguage" comes before "subtitlesEnabled" because L is a lower byte than s.
  const std::string defaults = encodePreferences(normalizePreferences(nullptr));
  EXPECT_EQ(defaults,
            R"({"autoPlayNextEpisode":true,"forYouMinutes":0,"hideWatchedMovies":false,)"
            R"("homeArtworkStyle":"automatic","homeCardDensity":"standard","homeHiddenRows":[],)"
            R"("homePinnedRows":[],"homeRowOrder":[],"homeSections":["continue","favorites",)"
            R"("latest"],"playNextEpisodePreview":false,"seekIntervalSeconds":10,)"
            R"("showHomeCardMetadata":true,"showRatingsStrip":true,"showTenMinuteReminder":true,)"
            R"("showTitleLogo":true,"skipIntroMode":"prompt","speedUpCredits":true,)"
            R"("subtitleLanguage":"auto","subtitlesEnabled":true,"themeId":"midnight",)"
            R"("welcomeQuoteStyle":"neutral"})");
  // No text, broken text, JSON that is not an object and an object without settings must all read
  // as the same defaults, so a damaged stored document still gives a usable one.
  for (std::string_view stored : {"", "not json", "[1,2]", "null", "{}"}) {
    EXPECT_EQ(encodePreferences(decodePreferences(stored)), defaults) << stored;
  }
  // A stored document of the database's own spacing and key order reads the same.
  EXPECT_EQ(std::get<std::string>(
                decodePreferences(R"({"themeId": "forest", "homeRowOrder": ["a"]})").at("themeId")),
            "forest");
}

TEST(Labels, EachKindShowsItsValueInWords) {
  struct Case {
    std::string_view key;
    Value value;
    std::string_view label;
  };
  // The values go straight to the label code without being normalised, so it must cope with ones a
  // normalised document can't hold. An unknown option shows as itself ("odd", "retro"), a text in
  // a toggle reads as "Off" even when it says "true", and a text in a number setting gives an
  // empty label.
  for (const Case& c : {
           Case{"forYouMinutes", std::int64_t{0}, "No limit"},
           Case{"forYouMinutes", std::int64_t{60}, "60 minutes"},
           Case{"seekIntervalSeconds", std::int64_t{20}, "20 seconds"},
           Case{"homeSections", Texts{"continue", "latest"}, "Continue watching, Latest movies"},
           Case{"homeSections", Texts{"continue", "odd"}, "Continue watching, odd"},
           Case{"homeSections", Texts{}, "None"},
           Case{"homeHiddenRows", Texts{}, "None"},
           Case{"homeRowOrder", Texts{"a", "b"}, "a, b"},
           Case{"speedUpCredits", false, "Off"},
           Case{"speedUpCredits", true, "On"},
           Case{"speedUpCredits", std::string("true"), "Off"},
           Case{"themeId", std::string("plum"), "Plum"},
           Case{"themeId", std::string("retro"), "retro"},
           Case{"skipIntroMode", std::string("auto"), "Skip automatically"},
           Case{"subtitleLanguage", std::string("de"), "German"},
           Case{"seekIntervalSeconds", std::string("20"), ""},
       }) {
    EXPECT_EQ(preferenceValueLabel(*definitionFor(c.key), c.value), c.label) << c.key;
  }
}

TEST(Changes, ListTheSettingsWhoseLabelsDifferInCatalogueOrder) {
  const Document before = normalized(R"({"themeId":"plum","homeRowOrder":["a","b"]})");
  const Document after =
      normalized(R"({"themeId":"ember","homeRowOrder":["a","b"],"speedUpCredits":false,)"
                 R"("homeSections":["latest"]})");
  // Both documents hold the same homeRowOrder, so it is not listed. The other three differ and
  // come in catalogue order, homeSections 1st, themeId 8th and speedUpCredits 14th, not in the
  // order they were sent.
  const auto changes = preferenceChanges(&before, &after);
  ASSERT_EQ(changes.size(), 3U);
  // The first document never sent homeSections, so its "before" text comes from the default that
  // normalising filled in.
  EXPECT_EQ(encoded(changes[0]),
            R"({"key":"homeSections","name":"Home rows","area":"Home","before":"Continue )"
            R"(watching, Favourites, Latest movies","after":"Latest movies"})");
  EXPECT_EQ(changes[1].Key, "themeId");
  EXPECT_EQ(changes[1].Before, "Plum");
  EXPECT_EQ(changes[1].After, "Ember");
  EXPECT_EQ(changes[2].Key, "speedUpCredits");
  EXPECT_EQ(changes[2].After, "Off");

  // A missing document is every default.
  EXPECT_THAT(preferenceChanges(nullptr, &before), ::testing::SizeIs(2));
  EXPECT_THAT(preferenceChanges(&before, &before), IsEmpty());
  // This map was never normalised and has no keys at all. Each missing key counts as its default,
  // as does the missing document it is compared with, so no labels differ.
  const Document empty;
  EXPECT_THAT(preferenceChanges(&empty, nullptr), IsEmpty());
}

TEST(Response, CarriesTheDocumentAndTheCatalogue) {
  const auto at = *platform::Time::parseRFC3339("2026-03-04T05:06:07.5Z");
  const std::string withTime = encoded(responseFor(R"({"themeId":"plum"})", 3, at, "device"));
  // Matching from the start fixes the order of the leading members. The preferences open with
  // autoPlayNextEpisode because they are in byte order, while the catalogue checked below opens
  // with homeSections, its own first entry.
  EXPECT_THAT(withTime, StartsWith(R"({"schemaVersion":1,"revision":3,)"
                                   R"("updatedAt":"2026-03-04T05:06:07.5Z","source":"device",)"
                                   R"("preferences":{"autoPlayNextEpisode":true,)"));
  EXPECT_THAT(withTime, HasSubstr(R"("themeId":"plum")"));
  EXPECT_THAT(withTime, HasSubstr(R"(},"catalogue":[{"key":"homeSections",)"));

  // A default-built Time is the zero time, so "updatedAt" is left out instead of being sent as a
  // meaningless date. The next check passes an empty source too, which removes that member as
  // well.
  const std::string nothing = encoded(responseFor("{}", 0, platform::Time(), "default"));
  EXPECT_THAT(nothing, StartsWith(R"({"schemaVersion":1,"revision":0,"source":"default",)"
                                  R"("preferences":{)"));
  EXPECT_THAT(encoded(responseFor("{}", 0, platform::Time(), "")),
              StartsWith(R"({"schemaVersion":1,"revision":0,"preferences":{)"));
}

}  // namespace
}  // namespace halvo::prefs
