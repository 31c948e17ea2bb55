// Settings documents: normalisers (plain functions) and reading and writing through the store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/json/json.h"
#include "store/store.h"
#include "store/test_support.h"

namespace halvo::store {
namespace {

using platform::Time;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The parse result is dereferenced without a check, so the text has to be a valid RFC 3339 time.
// An offset in the text stays part of the value, which the offset tests below depend on.
Time at(std::string_view rfc3339) { return *Time::parseRFC3339(rfc3339); }

// --- normalisers ---------------------------------------------------------------------------------

TEST(NormalizeHeroPolicy, PinsAreTrimmedDistinctAndAtMostFour) {
  HeroPolicy p;
  // The cap counts pins that survive trimming and the removal of blanks and repeats. Here a, b, c,
  // d and e survive and e is the fifth; cutting the raw list to four entries first would have left
  // only a and b.
  p.PinnedItemIDs = {"a", "  a ", "", "b", "c", "d", "e"};
  p = normalizeHeroPolicy(p);
  EXPECT_THAT(p.PinnedItemIDs, ElementsAre("a", "b", "c", "d"));

  // The older name of the list is read only when the current one is empty, then dropped.
  HeroPolicy legacy;
  legacy.LegacyPinnedMovieIDs = {" m1 "};
  legacy = normalizeHeroPolicy(legacy);
  EXPECT_THAT(legacy.PinnedItemIDs, ElementsAre("m1"));
  EXPECT_THAT(legacy.LegacyPinnedMovieIDs, IsEmpty());

  // Which list is used depends on the raw current list, before blanks are removed. Two blank
  // entries make it non-empty, so "m1" is not taken over and no pins remain, yet the older list is
  // still emptied.
  HeroPolicy blanks;
  blanks.PinnedItemIDs = {" ", ""};
  blanks.LegacyPinnedMovieIDs = {"m1"};
  blanks = normalizeHeroPolicy(blanks);
  EXPECT_THAT(blanks.PinnedItemIDs, IsEmpty());
  EXPECT_THAT(blanks.LegacyPinnedMovieIDs, IsEmpty());
}

TEST(NormalizeHeroPolicy, PrimeSubtitleKeepsItsFirst160Characters) {
  std::string s160;
  // Even positions add a one-byte "x" and odd ones a two-byte "é", so the 160 characters take 240
  // bytes and a limit counted in bytes would cut the text short.
  for (int i = 0; i < 160; ++i) s160 += i % 2 ? "é" : "x";  // characters, not bytes
  HeroPolicy p;
  // With its surrounding blanks the text has 163 characters. It comes back whole only if trimming
  // is done before the cut; the other order would lose the last two characters.
  p.PrimeSubtitle = "  " + s160 + "\n";
  EXPECT_EQ(normalizeHeroPolicy(p).PrimeSubtitle, s160);
  // The "Z" is character 161, the first one past the limit.
  p.PrimeSubtitle = s160 + "Z";
  EXPECT_EQ(normalizeHeroPolicy(p).PrimeSubtitle, s160);
}

TEST(NormalizeHeroPolicy, SchedulesNeedAnIdAnItemAnEndAfterTheStartAndANewId) {
  // Fills only the four members that decide whether a schedule is kept. Weekdays, priority, user
  // and the enabled flag stay at their defaults and are set by index further down.
  auto sched = [](std::string id, std::string item, std::string_view start, std::string_view end) {
    HeroSchedule s;
    s.ID = std::move(id);
    s.ItemID = std::move(item);
    s.StartAt = at(start);
    s.EndAt = at(end);
    return s;
  };
  HeroPolicy p;
  // Only a kept schedule claims its id. The first entry fails on its times, so "s1" is still free
  // for the second, whose trimmed id takes it; the third is then the repeat. The last entry starts
  // at 2025-12-31T23:00:00Z, one hour before its end, so times must be compared as instants: by
  // their clock readings, 12:00 would come after 00:00 and the entry would be lost.
  p.Schedules = {
      sched("s1", "i1", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"),  // end == start
      sched(" s1 ", " i2 ", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"),
      sched("s1", "i3", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"),  // repeat
      sched("", "i4", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"),
      sched("s5", " ", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"),
      sched("s6", "i6", "2026-01-01T12:00:00+13:00", "2026-01-01T00:00:00Z"),  // end later
  };
  // 7 and -1 lie outside 0 to 6 and the second 1 is a repeat. What remains keeps the given order,
  // 1 then 0, and is not sorted.
  p.Schedules[1].Weekdays = {7, 1, 1, -1, 0};
  p.Schedules[1].Priority = 5000;
  p.Schedules[1].UserID = " u1 ";
  p.Schedules[1].Enabled = true;
  p.Schedules[5].Priority = -5000;
  p = normalizeHeroPolicy(p);
  // Entries 1 and 5 of the input survive in their order, so the schedule at input index 5 is found
  // at index 1 from here on.
  ASSERT_EQ(p.Schedules.size(), 2u);
  EXPECT_EQ(p.Schedules[0].ID, "s1");
  EXPECT_EQ(p.Schedules[0].ItemID, "i2");
  EXPECT_EQ(p.Schedules[0].UserID, "u1");
  EXPECT_THAT(p.Schedules[0].Weekdays, ElementsAre(1, 0));
  EXPECT_EQ(p.Schedules[0].Priority, 1000);
  EXPECT_TRUE(p.Schedules[0].Enabled);
  EXPECT_EQ(p.Schedules[1].ID, "s6");
  EXPECT_EQ(p.Schedules[1].Priority, -1000);
}

TEST(NormalizeMDBListSettings, SourcesAreKnownLowerCaseAndNeverEmpty) {
  MDBListSettings s;
  s.APIKey = "  key ";
  // The repeat is found after trimming and lower-casing, which make " IMDb " equal to "imdb". The
  // unknown "netflix" is dropped without bringing in the full list, because known sources remain.
  s.Sources = {" IMDb ", "imdb", "netflix", "Trakt"};
  s = normalizeMDBListSettings(s);
  EXPECT_EQ(s.APIKey, "key");
  EXPECT_THAT(s.Sources, ElementsAre("imdb", "trakt"));

  // A list with nothing known in it and a list that is empty from the start end the same way: no
  // source is left after filtering, so all 14 are put in.
  for (std::vector<std::string> given :
       {std::vector<std::string>{"netflix"}, std::vector<std::string>{}}) {
    s.Sources = given;
    EXPECT_EQ(normalizeMDBListSettings(s).Sources, MDBListSources());
  }
  EXPECT_EQ(MDBListSources().size(), 14u);
  EXPECT_EQ(MDBListSources().front(), "imdb");
  EXPECT_EQ(MDBListSources().back(), "score_average");
  // Case and outer blanks are forgiven, but the inner underscore is part of the name, so the
  // spelling with a space does not match.
  EXPECT_TRUE(ValidMDBListSource("  SCORE_AVERAGE "));
  EXPECT_FALSE(ValidMDBListSource("score average"));
}

TEST(NormalizePlaybackPolicy, DurationIsDefaultedAndClamped) {
  // Zero is replaced before the clamp; clamped first, it would become 1000 as -5 does. Both limits
  // are inclusive, so 1000 and 30000 pass unchanged.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 6500}, {500, 1000}, {-5, 1000}, {1000, 1000}, {45000, 30000}, {30000, 30000}};
  for (auto [given, want] : cases) {
    PlaybackPolicy p;
    p.PrerollDurationMs = given;
    EXPECT_EQ(normalizePlaybackPolicy(p).PrerollDurationMs, want) << given;
  }
}

TEST(RequestPolicyAllows, ExactIdsOnly) {
  RequestPolicy p;
  EXPECT_FALSE(p.Allows("u1"));
  // Neither the list nor the argument is trimmed or case-folded. The entry " u2" therefore matches
  // only the text with its leading space.
  p.AllowedUserIDs = {"u1", " u2"};
  EXPECT_TRUE(p.Allows("u1"));
  EXPECT_FALSE(p.Allows("U1"));
  EXPECT_FALSE(p.Allows("u2"));
  EXPECT_TRUE(p.Allows(" u2"));
}

// --- through the store ---------------------------------------------------------------------------

class Settings : public testing::StoreTest {
 protected:
  // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
  // checked here before the database is used. Emptying the table for each test is what lets tests
  // count rows and expect defaults.
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE app_settings");
  }
  // Stores a document without going through Store, so nothing is normalised, sealed or stamped.
  // This is how tests set up rows that the setters would have altered. The text must be valid
  // JSON, or the cast to jsonb fails; an existing row is replaced.
  void put(std::string_view key, std::string_view json) {
    exec(
        "INSERT INTO app_settings (key, value) VALUES ($1, $2::jsonb) "
        "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
        {key, json});
  }
  // Returns PostgreSQL's rendering of the jsonb value, not the text that writeJSON produced.
  // Members come back with shorter names first, then in byte order, and with a space after each
  // colon and comma.
  std::string stored(std::string_view key) {
    return scalar<std::string>("SELECT value::text FROM app_settings WHERE key = $1", {key});
  }
  // A stored document's member, as JSON text.
  std::string member(std::string_view key, std::string_view name) {
    // An absent member gives the empty string, which differs from a JSON null ("null") and from an
    // empty JSON string (two quotes). The cast on $2 selects the lookup by member name, since the
    // operator also has an integer form for array elements.
    return scalar<std::string>(
        "SELECT coalesce((value -> $2::text)::text, '') FROM app_settings WHERE key = $1",
        {key, name});
  }
  void expectFreshUtcStamp(std::string_view key) {
    std::string text = member(key, "updatedAt");
    // An absent member comes back as empty text, and the substr calls below would then be out of
    // range. The assertion leaves only this helper, so a caller's loop goes on to its next key.
    ASSERT_GE(text.size(), 3u) << key;
    EXPECT_EQ(text.substr(text.size() - 2), "Z\"") << key << ": " << text;
    // Member text keeps its JSON quotes; starting at 1 and taking size minus 2 characters removes
    // both.
    auto t = Time::parseRFC3339(text.substr(1, text.size() - 2));
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_LT(Time::now().sub(*t), std::chrono::minutes(1)) << key;
  }
};

TEST_F(Settings, AnEmptyTableReadsEveryDefault) {
  auto hero = store->HeroPolicy(ctx);
  ASSERT_TRUE(hero.has_value());
  EXPECT_THAT(hero->PinnedItemIDs, IsEmpty());
  EXPECT_THAT(hero->Schedules, IsEmpty());
  EXPECT_TRUE(hero->UpdatedAt.isZero());

  // Without a row, readDocument returns its fallback and does not run the prepare step, so the
  // fallback must already hold the full source list.
  auto mdb = store->MDBListSettings(ctx);
  ASSERT_TRUE(mdb.has_value());
  EXPECT_FALSE(mdb->Enabled);
  EXPECT_EQ(mdb->APIKey, "");
  EXPECT_EQ(mdb->Sources, MDBListSources());

  auto features = store->FeaturePolicy(ctx);
  ASSERT_TRUE(features.has_value());
  EXPECT_EQ(features->Revision, 0);
  EXPECT_THAT(features->Overrides, IsEmpty());
  EXPECT_FALSE(features->SafeMode);
  EXPECT_FALSE(features->Previous.has_value());

  auto playback = store->PlaybackPolicy(ctx);
  ASSERT_TRUE(playback.has_value());
  // A default-constructed PlaybackPolicy has the pre-roll off, so true here shows that the
  // fallback is the documented default and not an empty record.
  EXPECT_TRUE(playback->PrerollEnabled);
  EXPECT_EQ(playback->PrerollDurationMs, 6500);

  auto requests = store->RequestPolicy(ctx);
  ASSERT_TRUE(requests.has_value());
  EXPECT_FALSE(requests->Allows("u1"));

  auto maintenance = store->Maintenance(ctx);
  ASSERT_TRUE(maintenance.has_value());
  EXPECT_FALSE(maintenance->Enabled);
  EXPECT_EQ(maintenance->Message, "");

  auto update = store->UpdatePolicy(ctx);
  ASSERT_TRUE(update.has_value());
  EXPECT_FALSE(update->Enabled);
  EXPECT_EQ(update->LatestVersion, "");

  // Reads never create rows.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM app_settings"), 0);
}

TEST_F(Settings, WritesStampUpdatedAtInUtcAndReadsKeepAStoredOffset) {
  HeroPolicy hero;
  hero.UpdatedAt = at("2020-01-01T00:00:00+05:00");  // the caller's stamp is never kept
  ASSERT_TRUE(store->SetHeroPolicy(ctx, hero).has_value());
  ASSERT_TRUE(store->SetMDBListSettings(ctx, {}).has_value());
  // The last argument is the revision the writer expects to replace. A table without the row
  // counts as revision 0.
  ASSERT_TRUE(store->SetFeaturePolicy(ctx, {}, 0).has_value());
  ASSERT_TRUE(store->SetPlaybackPolicy(ctx, {}).has_value());
  ASSERT_TRUE(store->SetRequestPolicy(ctx, {}).has_value());
  ASSERT_TRUE(store->SetMaintenance(ctx, {}).has_value());
  ASSERT_TRUE(store->SetUpdatePolicy(ctx, {}).has_value());
  for (const char* key : {"hero_policy", "mdblist_settings", "feature_policy", "playback_policy",
                          "request_policy", "maintenance", "update_policy"}) {
    expectFreshUtcStamp(key);
  }

  // A stamp stored with an offset reads back with that offset, to the nanosecond.
  const std::string stamp = "2026-01-02T03:04:05.123456789+13:00";
  // The document holds nothing but the stamp, so each read also has to cope with all other members
  // missing. Converted to UTC the stamp would read 2026-01-01T14:04:05.123456789Z, which the
  // comparisons below would reject.
  const std::string doc = "{\"updatedAt\": \"" + stamp + "\"}";
  for (const char* key : {"hero_policy", "mdblist_settings", "feature_policy", "playback_policy",
                          "request_policy", "maintenance", "update_policy"}) {
    put(key, doc);
  }
  EXPECT_EQ(store->HeroPolicy(ctx)->UpdatedAt.formatRFC3339Nano(), stamp);
  EXPECT_EQ(store->MDBListSettings(ctx)->UpdatedAt.formatRFC3339Nano(), stamp);
  EXPECT_EQ(store->FeaturePolicy(ctx)->UpdatedAt.formatRFC3339Nano(), stamp);
  EXPECT_EQ(store->PlaybackPolicy(ctx)->UpdatedAt.formatRFC3339Nano(), stamp);
  EXPECT_EQ(store->RequestPolicy(ctx)->UpdatedAt.formatRFC3339Nano(), stamp);
  EXPECT_EQ(store->Maintenance(ctx)->UpdatedAt.formatRFC3339Nano(), stamp);
  EXPECT_EQ(store->UpdatePolicy(ctx)->UpdatedAt.formatRFC3339Nano(), stamp);
}

TEST_F(Settings, HeroPolicyIsNormalisedOnReadAndOnWrite) {
  // The weekday 4294967296 is 2 to the power 32. Narrowed to 32 bits it would turn into 0, a valid
  // Sunday; read as a 64-bit number it stays out of range and is dropped, as 9 is.
  put("hero_policy",
      R"({"pinnedMovieIds": [" m1 "], "primeSubtitle": "  Tonight  ",
          "schedules": [{"id": "s1", "itemId": "i1", "startAt": "2026-01-01T10:00:00+13:00",
                         "endAt": "2026-01-02T10:00:00+13:00",
                         "weekdays": [9, 4294967296, 2],
                         "priority": 4000, "enabled": true}]})");
  auto read = store->HeroPolicy(ctx);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_THAT(read->PinnedItemIDs, ElementsAre("m1"));
  EXPECT_THAT(read->LegacyPinnedMovieIDs, IsEmpty());
  EXPECT_EQ(read->PrimeSubtitle, "Tonight");
  ASSERT_EQ(read->Schedules.size(), 1u);
  EXPECT_THAT(read->Schedules[0].Weekdays, ElementsAre(2));
  EXPECT_EQ(read->Schedules[0].Priority, 1000);

  // Writing back what was read moves the pins to the current member name for good, since the read
  // has already emptied the older list.
  ASSERT_TRUE(store->SetHeroPolicy(ctx, *read).has_value());
  EXPECT_EQ(member("hero_policy", "pinnedMovieIds"), "");  // left out
  EXPECT_EQ(member("hero_policy", "pinnedItemIds"), "[\"m1\"]");
  // Schedule times keep the offset they were given with.
  EXPECT_EQ(scalar<std::string>(
                "SELECT value #>> '{schedules,0,startAt}' FROM app_settings WHERE key = $1",
                {"hero_policy"}),
            "2026-01-01T10:00:00+13:00");
  // The comparison covers the whole schedule object, so it also shows that the empty userId is
  // left out and that the clamped priority is what gets stored.
  EXPECT_EQ(scalar<std::string>(
                "SELECT (value -> 'schedules' -> 0)::text FROM app_settings WHERE key = $1",
                {"hero_policy"}),
            R"({"id": "s1", "endAt": "2026-01-02T10:00:00+13:00", "itemId": "i1", )"
            R"("enabled": true, "startAt": "2026-01-01T10:00:00+13:00", "priority": 1000, )"
            R"("weekdays": [2]})");
}

TEST_F(Settings, AnUndecodableDocumentGivesTheErrorAndLeavesTheRow) {
  // A value of the wrong type fails the whole document. The normaliser cannot rescue it, because
  // it runs only on a record that has been decoded.
  const std::string bad = R"({"schedules": [{"id": "s1", "priority": "high"}]})";
  put("hero_policy", bad);
  auto r = store->HeroPolicy(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("store: decode hero policy: json: cannot unmarshal "
                                              "string into Go struct field "));
  EXPECT_THAT(r.error().message(), HasSubstr("priority of type int64"));
  // Replaces the row above. One bad element is enough to fail the list, and the message names the
  // path to the list without the element's index.
  put("hero_policy", R"({"schedules": [{"id": "s1", "weekdays": [1, "2"]}]})");
  EXPECT_THAT(store->HeroPolicy(ctx).error().message(),
              HasSubstr("HeroSchedule.schedules.weekdays of type int"));

  put("maintenance", R"({"enabled": "yes"})");
  auto m = store->Maintenance(ctx);
  ASSERT_FALSE(m.has_value());
  EXPECT_THAT(m.error().message(), StartsWith("store: decode maintenance: json: "));

  put("playback_policy", R"({"updatedAt": 5})");
  auto p = store->PlaybackPolicy(ctx);
  ASSERT_FALSE(p.has_value());
  // Time errors carry their own text without the "json: " prefix seen in the two cases above, so
  // the full message is compared.
  EXPECT_EQ(p.error().message(),
            "store: decode playback policy: Time.UnmarshalJSON: input is not a JSON string");
  // Four documents were put under three keys, hero_policy twice, so three rows mean that the
  // failed reads removed none and added none.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM app_settings"), 3);
}

TEST_F(Settings, AFailedReadNamesTheDocument) {
  // Closing first makes every call below fail. The table of cases depends on that, because it
  // takes error() from each result without checking that there is one.
  store->Close();
  struct Case {
    // Holds the error by value, because the result it is taken from is a temporary that is gone
    // once the entry has been built.
    std::optional<platform::Error> err;
    const char* prefix;
  };
  // The calls run while this array is being filled. A feature policy write fails under "begin" and
  // not "write", since it has to open its transaction before it can compare revisions.
  const Case cases[] = {
      {store->HeroPolicy(ctx).error(), "store: read hero policy: "},
      {store->MDBListSettings(ctx).error(), "store: read MDBList settings: "},
      {store->FeaturePolicy(ctx).error(), "store: read feature policy: "},
      {store->PlaybackPolicy(ctx).error(), "store: read playback policy: "},
      {store->RequestPolicy(ctx).error(), "store: read request policy: "},
      {store->Maintenance(ctx).error(), "store: read maintenance: "},
      {store->UpdatePolicy(ctx).error(), "store: read update policy: "},
      {store->SetMaintenance(ctx, {}).error(), "store: write maintenance: "},
      {store->SetFeaturePolicy(ctx, {}, 0).error(), "store: begin feature policy write: "},
  };
  for (const Case& c : cases) EXPECT_THAT(c.err->message(), StartsWith(c.prefix));
}

TEST_F(Settings, PlaybackPolicyIsClampedOnReadAndWrite) {
  const std::pair<const char*, std::int64_t> reads[] = {
      {"0", 6500}, {"500", 1000}, {"-5", 1000}, {"1000", 1000}, {"45000", 30000}};
  for (auto [stored, want] : reads) {
    put("playback_policy",
        std::string("{\"prerollEnabled\": false, \"prerollDurationMs\": ") + stored + "}");
    auto p = store->PlaybackPolicy(ctx);
    ASSERT_TRUE(p.has_value());
    EXPECT_FALSE(p->PrerollEnabled);
    EXPECT_EQ(p->PrerollDurationMs, want) << stored;
  }
  // The stored member is checked in the row itself. Reading through the store would normalise
  // again and give 6500 even if a 0 had been saved.
  ASSERT_TRUE(store->SetPlaybackPolicy(ctx, {true, 0, {}}).has_value());
  EXPECT_EQ(member("playback_policy", "prerollDurationMs"), "6500");
}

TEST_F(Settings, TheMDBListKeyIsSealedAtRestAndReadInClear) {
  MDBListSettings s;
  s.Enabled = true;
  s.APIKey = " mdb-key-42 ";
  s.Sources = {"Trakt", "imdb"};
  ASSERT_TRUE(store->SetMDBListSettings(ctx, s).has_value());
  // Takes the key straight from the row, since a read through the store would open it.
  std::string storedKey = scalar<std::string>(
      "SELECT value ->> 'apiKey' FROM app_settings WHERE key = 'mdblist_settings'");
  EXPECT_THAT(storedKey, StartsWith("enc:v1:"));
  // Searches the text of the whole document, so the clear key may not turn up under another member
  // either.
  EXPECT_THAT(stored("mdblist_settings"), ::testing::Not(HasSubstr("mdb-key-42")));

  auto read = store->MDBListSettings(ctx);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_TRUE(read->Enabled);
  EXPECT_EQ(read->APIKey, "mdb-key-42");
  // The names are lower-cased but stay in the operator's order; they are not rearranged into the
  // default order, where "imdb" comes first.
  EXPECT_THAT(read->Sources, ElementsAre("trakt", "imdb"));

  // A key an earlier build stored in clear reads unchanged.
  put("mdblist_settings", R"({"enabled": true, "apiKey": " clear-key ", "sources": []})");
  read = store->MDBListSettings(ctx);
  ASSERT_TRUE(read.has_value());
  // The stored key has blanks around it, so this also shows that the normaliser trims a key that
  // was never sealed.
  EXPECT_EQ(read->APIKey, "clear-key");
  EXPECT_EQ(read->Sources, MDBListSources());

  // A sealed key that does not open (another secrets key's, or garbled) reads as no key, to be
  // entered again; never as the sealed text handed out as a key, and the rest still reads.
  put("mdblist_settings",
      R"({"enabled": true, "apiKey": "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", )"
      R"("sources": ["trakt"]})");
  read = store->MDBListSettings(ctx);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->APIKey, "");
  // A single source, and not all 14, shows that the stored document was used and only its key was
  // blanked, without falling back to the defaults.
  EXPECT_THAT(read->Sources, ElementsAre("trakt"));
}

TEST_F(Settings, FeaturePolicyRevisionsAndOneLevelOfHistory) {
  FeaturePolicy next;
  next.Overrides = {{"trickplay", false}};
  next.SafeMode = true;
  next.Revision = 99;  // ignored, as is the caller's previous state
  next.Previous = FeaturePolicySnapshot{{{"x", true}}, true, 42, at("2020-01-01T00:00:00Z")};
  // The expected revision is the separate argument, 0 for a missing row. The new revision is
  // counted from the stored one, giving 1 and not 100 from the 99 in the record.
  auto first = store->SetFeaturePolicy(ctx, next, 0);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->Revision, 1);
  // The first write has a previous state too: the default policy it replaced, at revision 0 with
  // an unset time.
  ASSERT_TRUE(first->Previous.has_value());
  EXPECT_EQ(first->Previous->Revision, 0);
  EXPECT_THAT(first->Previous->Overrides, IsEmpty());
  EXPECT_FALSE(first->Previous->SafeMode);
  EXPECT_TRUE(first->Previous->UpdatedAt.isZero());
  EXPECT_EQ(member("feature_policy", "previous"),
            R"({"revision": 0, "safeMode": false, "overrides": {}, )"
            R"("updatedAt": "0001-01-01T00:00:00Z"})");

  FeaturePolicy second;
  second.Overrides = {{"skip_intro", true}, {"trickplay", true}};
  // Overrides and safe mode are replaced as a whole, not merged. The second policy leaves safe
  // mode off, while the snapshot keeps the first policy's true, its override and its stamp.
  auto two = store->SetFeaturePolicy(ctx, second, 1);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->Revision, 2);
  EXPECT_EQ(two->Previous->Revision, 1);
  EXPECT_TRUE(two->Previous->SafeMode);
  EXPECT_EQ(two->Previous->Overrides, (std::map<std::string, bool>{{"trickplay", false}}));
  EXPECT_EQ(two->Previous->UpdatedAt, first->UpdatedAt);

  // The store is now at revision 2, so a writer that still expects 1 is refused. The read below
  // confirms that the refused policy changed nothing.
  auto stale = store->SetFeaturePolicy(ctx, next, 1);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().is(ErrFeaturePolicyConflict));
  EXPECT_EQ(stale.error().message(), "store: feature policy revision conflict");

  auto now = store->FeaturePolicy(ctx);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->Revision, 2);
  EXPECT_EQ(now->Overrides, second.Overrides);
  ASSERT_TRUE(now->Previous.has_value());
  EXPECT_EQ(now->Previous->Revision, 1);
  // The snapshot holds no history of its own.
  EXPECT_EQ(member("feature_policy", "previous").find("previous"), std::string::npos);
}

TEST_F(Settings, RacingFeaturePolicyWritersGetOneWinner) {
  // The scheduler decides how the two writers interleave, so one round might not bring them
  // together; several raise the chance.
  for (int round = 0; round < 5; ++round) {
    // Each round starts without a row, the case in which a writer finds no existing row to lock.
    exec("TRUNCATE app_settings");
    Result<FeaturePolicy> a = platform::Fail("unset"), b = platform::Fail("unset");
    // The thread assigns only a and this thread only b, so neither result is shared until join,
    // after which both may be read.
    std::thread t([&] { a = store->SetFeaturePolicy(ctx, {}, 0); });
    b = store->SetFeaturePolicy(ctx, {}, 0);
    t.join();
    // Exactly one writer may succeed. With both expecting revision 0, two successes would mean
    // that one update was silently lost.
    EXPECT_NE(a.has_value(), b.has_value());
    const auto& loser = a ? b : a;
    ASSERT_FALSE(loser.has_value());
    EXPECT_TRUE(loser.error().is(ErrFeaturePolicyConflict)) << loser.error().message();
    // Revision 1 shows that the refused writer did not count as a write.
    EXPECT_EQ(store->FeaturePolicy(ctx)->Revision, 1);
  }
}

TEST_F(Settings, RequestMaintenanceAndUpdateDocumentsAreKeptAsGiven) {
  RequestPolicy r;
  // The entries would collapse under trimming or removal of repeats: " u1" and "u1" differ only by
  // a blank. All three must come back in the same order, because access is decided by exact
  // comparison.
  r.AllowedUserIDs = {" u1", "u1", "U2"};
  ASSERT_TRUE(store->SetRequestPolicy(ctx, r).has_value());
  EXPECT_EQ(store->RequestPolicy(ctx)->AllowedUserIDs, r.AllowedUserIDs);

  ASSERT_TRUE(store->SetMaintenance(ctx, {true, "  Back soon.  ", {}}).has_value());
  auto m = store->Maintenance(ctx);
  EXPECT_TRUE(m->Enabled);
  EXPECT_EQ(m->Message, "  Back soon.  ");

  appupdate::Policy u;
  u.Enabled = true;
  u.LatestVersion = "2.0.0";
  u.MinimumVersion = "1.5.0";
  u.DownloadURL = "https://example.test/halvo-2.0.0.apk";
  u.Notes = "Faster.";
  ASSERT_TRUE(store->SetUpdatePolicy(ctx, u).has_value());
  // Empty optional members are left out of the stored document.
  EXPECT_EQ(scalar<std::string>("SELECT (value - 'updatedAt')::text FROM app_settings "
                                "WHERE key = 'update_policy'"),
            R"({"notes": "Faster.", "enabled": true, "downloadUrl": )"
            R"("https://example.test/halvo-2.0.0.apk", "latestVersion": "2.0.0", )"
            R"("minimumVersion": "1.5.0"})");
  // Fills the members that were empty in the first write and saves over the same row, to show that
  // they survive a round trip once they are set.
  u.RetireBelowVersion = "1.0.0";
  u.SHA256 = "abc";
  u.SizeBytes = 1234;
  ASSERT_TRUE(store->SetUpdatePolicy(ctx, u).has_value());
  auto got = store->UpdatePolicy(ctx);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->RetireBelowVersion, "1.0.0");
  EXPECT_EQ(got->SHA256, "abc");
  EXPECT_EQ(got->SizeBytes, 1234);
  EXPECT_EQ(got->Notes, "Faster.");
}

TEST(SettingsJson, DocumentsAreWrittenInTheirMemberOrder) {
  FeaturePolicy p;
  // Given in reverse, yet written with "skip_intro" first: a std::map iterates in key order, so
  // equal overrides give equal text. The absent previous state leaves no member behind.
  p.Overrides = {{"tv_calendar", true}, {"skip_intro", false}};
  p.Revision = 3;
  p.UpdatedAt = at("2026-02-03T04:05:06.5Z");
  std::string out;
  platform::json::Writer w(out);
  ASSERT_TRUE(writeJSON(w, p).has_value());
  EXPECT_EQ(out, R"({"overrides":{"skip_intro":false,"tv_calendar":true},"safeMode":false,)"
                 R"("revision":3,"updatedAt":"2026-02-03T04:05:06.5Z"})");

  HeroPolicy h;
  // An empty schedule would not survive the normaliser, but writeJSON writes it as it stands. Its
  // empty weekdays and userId are left out, while the empty pin list is still written as an array.
  h.Schedules.push_back({});
  // In UTC this is 04:00 on 1 January 10000. The year check uses the year in the time's own
  // offset, 9999, so the write succeeds.
  h.Schedules[0].StartAt = at("9999-12-31T23:00:00-05:00");  // year 10000 in UTC, fine here
  out.clear();
  platform::json::Writer w2(out);
  ASSERT_TRUE(writeJSON(w2, h).has_value());
  EXPECT_EQ(out, R"({"pinnedItemIds":[],"primeSubtitle":"","updatedAt":"0001-01-01T00:00:00Z",)"
                 R"("schedules":[{"id":"","itemId":"","startAt":"9999-12-31T23:00:00-05:00",)"
                 R"("endAt":"0001-01-01T00:00:00Z","priority":0,"enabled":false}]})");

  Maintenance m;
  // Built from its parts because RFC 3339 text has only four digits for the year. In UTC the year
  // really is 10000, the first one the writer refuses.
  m.UpdatedAt = Time::date(10000, 1, 1, 0, 0, 0, 0, platform::Location::utc());
  out.clear();
  platform::json::Writer w3(out);
  auto st = writeJSON(w3, m);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside "
            "of range [0,9999]");
}

}  // namespace
}  // namespace halvo::store
