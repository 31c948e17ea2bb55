// Decoding Emby item documents, the item keys, and the Row's JSON form.
#include "recommend/item.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/decode.h"
#include "platform/json/json.h"
#include "recommend/test_support.h"

namespace halvo::recommend {
namespace {

using ::testing::ElementsAre;
namespace json = platform::json;

// One bad member, even nested in People or UserData, drops the whole item instead of leaving that
// field at its default. Of the eighteen documents only the first and the last two survive.
TEST(DecodeTest, SkipsWhatDoesNotDecodeAndKeepsTheRestInOrder) {
  std::vector<std::string> docs = {
      R"({"Id":"a","Name":"A"})",
      "null",
      "[]",
      R"("text")",
      "42",
      R"({"Id":"","Name":"no id"})",
      R"({"Name":"no id member"})",
      R"({"Id":"b","CommunityRating":"7.5"})",            // a number field holding a text
      R"({"Id":"c","ProductionYear":2020.0})",            // an integer with a fraction
      R"({"Id":"d","RunTimeTicks":1e3})",                 // an integer with an exponent
      R"({"Id":"e","IndexNumber":9223372036854775808})",  // beyond 64 bits
      R"({"Id":"f","CommunityRating":1e400})",            // beyond a double
      R"({"Id":"g","Genres":"Drama"})",                   // a list field holding a text
      R"({"Id":"h","People":[{"Name":7}]})",              // a nested member of the wrong type
      R"({"Id":"i","UserData":{"Played":"yes"}})",
      R"({"Id":"j",)",  // not JSON
      R"({"Id":"k","Name":"K"})",
      R"({"Id":"a","Name":"A again"})",  // duplicate ids are kept
  };
  auto items = Decode(docs);
  EXPECT_THAT(testsupport::ids(items), ElementsAre("a", "k", "a"));
  // The third survivor is the second "a": a repeated id neither merges with nor replaces the
  // earlier item.
  EXPECT_EQ(items[2].Name, "A again");
  EXPECT_TRUE(Decode({}).empty());
}

TEST(DecodeTest, ReadsEveryFieldAndKeepsTheDocumentByteForByte) {
  // The uneven spacing, the blanks at both ends and the members no field takes ("Key", "Unknown")
  // are there on purpose: a Raw that was trimmed or written anew from the fields would no longer
  // equal this text.
  const std::string doc = R"({ "Name" : "Pilot", "Id":"ep1","Type":"Episode",
    "SeriesId":"s1","SeriesName":"The Office","ProductionYear":2005,
    "Genres":["Comedy",null],"CommunityRating":8.5,"RunTimeTicks":13200000000,
    "OfficialRating":"TV-14","CollectionName":"Box","PremiereDate":"2005-03-24T00:00:00.0000000Z",
    "DateCreated":"2020-01-01T00:00:00.0000000Z","IndexNumber":1,"ParentIndexNumber":1,
    "Container":"mkv","MediaStreams":[{"Type":"Video","Codec":"h264","Index":0}],
    "Studios":[{"Name":"NBC","Id":3}],
    "People":[{"Name":"Steve Carell","Id":"p1","Role":"Michael","Type":"Actor","PrimaryImageTag":"t"}],
    "UserData":{"Played":true,"PlayCount":3,"PlaybackPositionTicks":5,"IsFavorite":true,"Key":"x"},
    "ImageTags":{"Primary":"abc"},"Unknown":[1,{"a":null}]} )";
  auto items = Decode({doc});
  ASSERT_EQ(items.size(), 1u);
  const Item& it = items[0];
  EXPECT_EQ(it.Raw.bytes(), doc);
  EXPECT_EQ(it.ID, "ep1");
  EXPECT_EQ(it.Name, "Pilot");
  EXPECT_EQ(it.SeriesName, "The Office");
  EXPECT_EQ(it.ProductionYear, 2005);
  // A null inside a list of texts becomes an empty string, so it keeps its place and does not fail
  // the item.
  EXPECT_THAT(it.Genres, ElementsAre("Comedy", ""));
  EXPECT_EQ(it.CommunityRating, 8.5);
  // 13,200,000,000 ticks at 600,000,000 to the minute make 22.
  EXPECT_EQ(it.RuntimeMinutes(), 22);
  EXPECT_EQ(it.IndexNumber, 1);
  EXPECT_EQ(it.Container, "mkv");
  ASSERT_EQ(it.MediaStreams.size(), 1u);
  EXPECT_EQ(it.MediaStreams[0].Codec, "h264");
  ASSERT_EQ(it.Studios.size(), 1u);
  EXPECT_EQ(it.Studios[0].Name, "NBC");
  ASSERT_EQ(it.People.size(), 1u);
  EXPECT_EQ(it.People[0].Role, "Michael");
  EXPECT_EQ(it.People[0].PrimaryImageTag, "t");
  EXPECT_TRUE(it.UserData.Played);
  EXPECT_EQ(it.UserData.PlayCount, 3);
  EXPECT_TRUE(it.UserData.IsFavorite);

  // No user data, member names in another case (read as Go reads them), nulls.
  auto plain =
      Decode({R"({"id":"m1","NAME":"Heat","Genres":null,"UserData":null,"Studios":null})"});
  // A null list or object leaves the field at its default, whereas a value of the wrong type, as
  // in the test above, costs the whole item.
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].ID, "m1");
  EXPECT_EQ(plain[0].Name, "Heat");
  EXPECT_FALSE(plain[0].UserData.Played);
  EXPECT_EQ(plain[0].UserData.PlaybackPositionTicks, 0);
}

TEST(DecodeTest, RawsAreTheDocumentsInOrder) {
  // The blank after the second object is inside the literal, so the last check below also shows
  // that Raws does not trim.
  auto items = Decode({R"({"Id":"a"})", R"({"Id":"b"} )"});
  auto raws = Raws(items);
  ASSERT_EQ(raws.size(), 2u);
  EXPECT_EQ(raws[0].bytes(), R"({"Id":"a"})");
  EXPECT_EQ(raws[1].bytes(), R"({"Id":"b"} )");
}

TEST(DecodeTest, ValuesOfASharedParseDecodeAsTheirCopiesAndAreNotCopied) {
  // Five elements, of which two decode: "a" and "c". The empty id, the text in a number field and
  // the bare 42 must be refused on the shared path just as on the copying one.
  const std::string list =
      R"([{"Id":"a", "Name":"A"}, {"Id":"","Name":"x"}, {"Id":"b","CommunityRating":"7.5"},)"
      R"( {"Id":"c","Genres":["Drama"]}, 42])";
  auto parsed = json::parse(list);
  ASSERT_TRUE(parsed);
  // The parse moves into the shared_ptr before any Value is taken from it, so the elements below
  // refer to the document that stays alive.
  const auto doc = std::make_shared<const json::Document>(std::move(*parsed));
  std::vector<RawJSON> shared;
  std::vector<std::string> copies;
  for (const json::Value v : doc->root().elements()) {
    shared.emplace_back(doc, v);
    copies.emplace_back(v.raw());
  }
  for (std::size_t i = 0; i < shared.size(); ++i) {
    EXPECT_EQ(shared[i].bytes(), copies[i]);
    // Known valid from the start: the shared parse is the item's own.
    EXPECT_TRUE(shared[i].knownValid());
    // This compares addresses, not contents: equal pointers show that value() hands back the
    // shared parse and not a fresh parse of copied text.
    EXPECT_EQ(shared[i].bytes().data(), shared[i].value()->raw().data());
  }
  const auto fromShared = DecodeShared(shared);
  const auto fromCopies = Decode(copies);
  EXPECT_THAT(testsupport::ids(fromShared), ElementsAre("a", "c"));
  EXPECT_EQ(testsupport::ids(fromShared), testsupport::ids(fromCopies));
  // Index 1 is item "c", the only one here with genres.
  EXPECT_EQ(fromShared[1].Genres, fromCopies[1].Genres);
  // The items' documents are views into the list's own text, which every copy keeps alive.
  EXPECT_GE(fromShared[0].Raw.bytes().data(), doc->text().data());
  // With the check before it, this places the pointer inside the list's text, from its first byte
  // up to but not including its end.
  EXPECT_LT(fromShared[0].Raw.bytes().data(), doc->text().data() + doc->text().size());

  // A document of its own is parsed by its first reader only, and not at all when invalid.
  RawJSON own(R"({"Id":"z"})");
  // Building from text parses nothing yet; the value() call on the next line does, and
  // knownValid() turns true as a result.
  EXPECT_FALSE(own.knownValid());
  ASSERT_NE(own.value(), nullptr);
  EXPECT_TRUE(own.knownValid());
  // A copy answers with the same pointer, so copies share the finished parse instead of repeating
  // it.
  EXPECT_EQ(RawJSON(own).value(), own.value());
  RawJSON broken(R"({"Id":)");
  EXPECT_EQ(broken.value(), nullptr);
  // A failed parse gives null and leaves knownValid() false.
  EXPECT_FALSE(broken.knownValid());
}

TEST(ItemTest, RuntimeMinutes) {
  struct Case {
    std::int64_t ticks;
    std::int64_t minutes;
  };
  // Minutes are whole and rounded down, so one tick short of 600,000,000 is still 0, and a
  // negative length gives 0 too.
  for (auto c : {Case{599'999'999, 0}, Case{600'000'000, 1}, Case{9 * 600'000'000LL, 9},
                 Case{-1, 0}, Case{0, 0}}) {
    Item it;
    it.RunTimeTicks = c.ticks;
    EXPECT_EQ(it.RuntimeMinutes(), c.minutes) << c.ticks;
  }
}

TEST(ItemTest, TitleAndSeenKeys) {
  struct Case {
    std::string type, name, seriesName;
    std::int64_t year;
    std::string titleKey, seenKey;
  };
  // An episode takes its series' name unless that is blank, and only for the exact spelling
  // "Episode"; "MOVIE" in capitals still counts as a movie. The year joins the seen key for movies
  // alone, and only when it is not 0 and the title key is not empty, as the "!!!" row shows.
  const Case cases[] = {
      {"Series", "The Office (US)", "", 2005, "theofficeus", "theofficeus"},
      {"Episode", "Pilot", "Spider-Man: Part 2", 2019, "spidermanpart2", "spidermanpart2"},
      {"Episode", "Pilot", "   ", 0, "pilot", "pilot"},
      {"episode", "Pilot", "The Office", 0, "pilot", "pilot"},
      {"Movie", "Heat", "", 1995, "heat", "heat|1995"},
      {"MOVIE", "Tenet", "", 2020, "tenet", "tenet|2020"},
      {"Movie", "Tenet", "", 0, "tenet", "tenet"},
      {"Movie", "!!!", "", 2020, "", ""},
      {"Movie", "Amélie", "", 0, "amélie", "amélie"},
      {"Movie", "Ame\u0301lie", "", 0, "amelie", "amelie"},
      {"Movie", "ÉCOLE \xff 2", "", 0, "école2", "école2"},   // invalid byte dropped
      {"Movie", "Ⅻ Monkeys ½", "", 0, "monkeys", "monkeys"},  // other numerals dropped
  };
  for (const Case& c : cases) {
    Item it;
    it.Type = c.type;
    it.Name = c.name;
    it.SeriesName = c.seriesName;
    it.ProductionYear = c.year;
    EXPECT_EQ(it.TitleKey(), c.titleKey) << c.name;
    EXPECT_EQ(it.SeenKey(), c.seenKey) << c.name;
  }
}

TEST(RowTest, JSONFormSplicesDocumentsAndReadsBack) {
  // The angle brackets and the ampersand tell two paths apart: the title is written as a JSON
  // string and gets escaped, while the item documents go in byte for byte, with their "&" and the
  // blank after the comma.
  Row row{"similar:s1",
          "Because you watched <Heat>",
          "similar",
          {RawJSON(R"({"Id":"a", "Name":"A & B"})"), RawJSON(R"({"Id":"b"})")}};
  std::string out;
  json::Writer w(out);
  writeJSON(w, row);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(out,
            R"({"id":"similar:s1","title":"Because you watched \u003cHeat\u003e","kind":"similar",)"
            R"("items":[{"Id":"a", "Name":"A & B"},{"Id":"b"}]})");

  Row back;
  ASSERT_TRUE(json::unmarshal(out, back));
  EXPECT_EQ(back, row);

  Row wrong;
  // An object where the list of items belongs fails the whole read, even though the id before it
  // is good.
  EXPECT_FALSE(json::unmarshal(R"({"id":"x","items":{}})", wrong));
}

}  // namespace
}  // namespace halvo::recommend
