// The live For You row: television compatibility, ranking for the available minutes and the
// time slot, reasons, enrichment, the Tracearr signal step and BuildForYou end to end.
#include "recommend/for_you.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "recommend/engine.h"
#include "recommend/numbers.h"
#include "recommend/test_support.h"
#include "testing/log_capture.h"

namespace halvo::recommend {
namespace {

using platform::Time;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::Answer;
using testsupport::docs;
using testsupport::FakeBehavior;
using testsupport::FakeLibrary;
using testsupport::FakeSource;
using testsupport::FakeTracearrSource;
using testsupport::ItemSpec;

// The device and platform given here are what make the session count as a television one; a test
// that changes both gets a session that teaches nothing. Codec names are stored as passed, so
// trimming and lower-casing are left to the tally.
tracearr::Session tvSession(std::string video, std::string audio, bool transcode = false) {
  tracearr::Session s;
  s.Device = "Living Room";
  s.Platform = "Android";
  s.SourceVideoCodec = std::move(video);
  s.SourceAudioCodec = std::move(audio);
  s.IsTranscode = transcode;
  return s;
}

// Each pair is a stream's type and codec, the only parts of the item the compatibility score
// reads.
Item withStreams(std::vector<std::pair<std::string, std::string>> streams) {
  return testsupport::item({.id = "x", .name = "X", .streams = std::move(streams)});
}

TEST(CompatibilityTest, TalliesAndScores) {
  // " HEVC " must fold into the "hevc" key, and an empty audio codec must add no key. Direct plays
  // give hevc 3 and eac3 1; the one transcoded session charges both of its codecs, hevc and dts.
  std::vector<tracearr::Session> sessions = {
      tvSession(" HEVC ", "eac3"),
      tvSession("hevc", ""),
      tvSession("hevc", ""),
      tvSession("hevc", "dts", true),
  };
  tracearr::Session browser = tvSession("hevc", "aac", true);
  browser.Device = "Chrome";
  browser.Platform = "Windows";
  sessions.push_back(browser);  // not a television: teaches nothing
  // IsTranscode stays false, so the audio decision alone, in mixed case, marks the session as
  // transcoded. That verdict covers the whole session: av1 is charged along with opus.
  tracearr::Session decided = tvSession("av1", "opus");
  decided.AudioDecision = "TransCode";
  sessions.push_back(decided);

  const CompatibilityProfile p = buildCompatibilityProfile(sessions);
  // Comparing whole maps also proves that no empty key and no "aac" from the browser session
  // slipped in.
  EXPECT_EQ(p.DirectCodecs, (CodecTally{{"hevc", 3}, {"eac3", 1}}));
  EXPECT_EQ(p.TranscodeCodecs, (CodecTally{{"hevc", 1}, {"dts", 1}, {"av1", 1}, {"opus", 1}}));

  // With 3 direct and 1 transcoded, hevc scores (3 - 1) / (3 + 1) = 0.5. The unseen flac is left
  // out of the mean; counted as 0 it would pull the first case down to 0.25. For hevc with dts the
  // mean is (0.5 - 1) / 2 = -0.25.
  const struct {
    std::string name;
    std::vector<std::pair<std::string, std::string>> streams;
    double score;
    std::string_view label;
  } cases[] = {
      {"hevc and an unseen audio codec",
       {{"Video", "hevc"}, {"Audio", "flac"}},
       0.5,
       kCompatibilityDirect},
      {"nothing seen", {{"Video", "vp9"}}, 0, kCompatibilityUnknown},
      {"no streams", {}, 0, kCompatibilityUnknown},
      {"subtitles do not count",
       {{"Subtitle", "dts"}, {"video", "HEVC"}},
       0.5,
       kCompatibilityDirect},
      {"mean of known streams",
       {{"Video", "hevc"}, {"Audio", "dts"}},
       -0.25,
       kCompatibilityTranscode},
      {"transcoded only", {{"Video", "av1"}}, -1, kCompatibilityTranscode},
  };
  for (const auto& c : cases) {
    const double s = compatibilityScore(withStreams(c.streams), p);
    // Exact comparison works because 0.5, -0.25 and -1 have exact binary forms.
    EXPECT_EQ(s, c.score) << c.name;
    EXPECT_EQ(compatibilityLabelForScore(s), c.label) << c.name;
  }
  // Both limits are exclusive, so a score exactly on one still counts as unknown.
  EXPECT_EQ(compatibilityLabelForScore(0.2), kCompatibilityUnknown);
  EXPECT_EQ(compatibilityLabelForScore(-0.2), kCompatibilityUnknown);
  EXPECT_EQ(compatibilityLabelForScore(-0.21), kCompatibilityTranscode);
  EXPECT_EQ(compatibilityLabelForScore(0.21), kCompatibilityDirect);
}

TEST(TracearrSessionTest, RulesOnOneSession) {
  tracearr::Session s;
  // The two durations differ on purpose: 45,000 of the total 60,000 is 0.75, while dividing by
  // DurationMs would give 1.5.
  s.DurationMs = 30'000;
  s.ProgressMs = 45'000;
  s.TotalDurationMs = 60'000;
  EXPECT_EQ(s.Completion(), 0.75);
  // 90,000 of 60,000 would be 1.5; completion is capped at 1.
  s.ProgressMs = 90'000;
  EXPECT_EQ(s.Completion(), 1);
  // Without a total there is nothing to divide by, so completion is 0 whatever the progress. The
  // watched flag then overrides the numbers and gives 1.
  s.TotalDurationMs = 0;
  EXPECT_EQ(s.Completion(), 0);
  s.Watched = true;
  EXPECT_EQ(s.Completion(), 1);

  tracearr::Session tv;
  // The device name alone is enough here; platform and player stay empty.
  tv.Device = "LG webOS TV";
  EXPECT_TRUE(tv.IsTelevisionSession());
  tracearr::Session pc;
  pc.Player = "Chrome";
  pc.Platform = "Windows";
  EXPECT_FALSE(pc.IsTelevisionSession());

  // An episode is keyed by its show, so that all episodes of a show share one key. A blank show
  // title falls back to the episode's own title.
  tracearr::Session episode;
  episode.MediaType = "Episode";
  episode.ShowTitle = "The Office (US)";
  episode.MediaTitle = "Pilot";
  EXPECT_EQ(episode.TitleKey(), "theofficeus");
  episode.ShowTitle = "  ";
  EXPECT_EQ(episode.TitleKey(), "pilot");
  tracearr::Session movie;
  movie.MediaType = "MOVIE";
  movie.MediaTitle = "Heat";
  // The year keeps films of the same name apart; a year of 0 adds no "|" suffix.
  movie.Year = 1995;
  EXPECT_EQ(tracearrSeenKey(movie), "heat|1995");
  movie.Year = 0;
  EXPECT_EQ(tracearrSeenKey(movie), "heat");

  // Outer spaces, a fraction and a numeric zone are accepted. A space in place of the "T" or a
  // missing zone is refused, since a time without a zone names no definite moment.
  EXPECT_TRUE(parseTracearrTime(" 2025-10-07T19:00:00.123Z "));
  EXPECT_TRUE(parseTracearrTime("2025-10-07T19:00:00+13:00"));
  EXPECT_FALSE(parseTracearrTime("2025-10-07 19:00:00Z"));
  EXPECT_FALSE(parseTracearrTime("2025-10-07T19:00:00"));
  EXPECT_FALSE(parseTracearrTime(""));
}

// A profile that likes Drama at 1 and Comedy at 0.5.
Profile dramaProfile() {
  // No other signal is set, so the ranking tests can work out a base score from the genre weight
  // alone.
  Profile p;
  p.GenreWeights = {{"Drama", 1}, {"Comedy", 0.5}};
  return p;
}

TEST(RankForYouTest, WindowCompatibilityAndOrder) {
  const Profile profile = dramaProfile();
  // Each entry tests one rule against a 45-minute window: 46 minutes is too long, a missing
  // runtime cannot be shown to fit, the second "fits" loses to the first by id, and the played
  // title is dropped in any case.
  const std::vector<Item> candidates = Decode(docs({
      {.id = "fits", .name = "Fits", .genres = {"Drama"}, .runtimeMinutes = 44},
      {.id = "long", .name = "Long", .genres = {"Drama"}, .runtimeMinutes = 46},
      {.id = "unknown", .name = "Unknown", .genres = {"Drama"}},
      {.id = "b", .name = "beta", .genres = {"Comedy"}, .runtimeMinutes = 30},
      {.id = "a", .name = "Alpha", .genres = {"Comedy"}, .runtimeMinutes = 30},
      {.id = "fits", .name = "Fits again", .genres = {"Drama"}, .runtimeMinutes = 10},
      {.id = "seen", .name = "Seen", .genres = {"Drama"}, .played = true, .runtimeMinutes = 20},
  }));
  // An empty slot profile fits no candidate, so the time boost stays out and passing the current
  // time cannot change the outcome.
  const ContextAffinityProfile none;
  auto ids = [](const std::vector<Item>& items) { return testsupport::ids(items); };

  // "fits" scores 1 + 44/45 x 0.35, about 1.34. Both comedies score 0.5 + 30/45 x 0.35, about
  // 0.73, and the tie goes to the name: "Alpha" sorts before "beta" although it was listed later.
  auto window = rankForYouAt(profile, candidates, 45, {}, 0, none, Time::now(), std::nullopt);
  EXPECT_THAT(ids(window), ElementsAre("fits", "a", "b"));

  // Without a window neither the runtime filter nor the runtime bonus applies. The three dramas
  // tie at 1 and fall into name order; the played title stays out.
  auto any = rankForYouAt(profile, candidates, 0, {}, 0, none, Time::now(), std::nullopt);
  EXPECT_THAT(ids(any), ElementsAre("fits", "long", "unknown", "a", "b"));
  // The limit cuts the sorted list, so it keeps the two best and not the first two candidates.
  EXPECT_THAT(ids(rankForYouAt(profile, candidates, 0, {}, 2, none, Time::now(), std::nullopt)),
              ElementsAre("fits", "long"));

  // HEVC plays well on this television: +1.4 x 0.5 lifts a comedy above the dramas.
  CompatibilityProfile compat;
  // The tally gives hevc 0.5, so the new comedy reaches 0.5 + 0.7 = 1.2. The dramas carry no
  // streams, gain nothing and stay at 1.
  compat.DirectCodecs = {{"hevc", 3}};
  compat.TranscodeCodecs = {{"hevc", 1}};
  std::vector<Item> withCodec = candidates;
  // Appended last, so its first place cannot come from input order.
  withCodec.push_back(testsupport::item(
      {.id = "c", .name = "C", .genres = {"Comedy"}, .streams = {{"Video", "hevc"}}}));
  EXPECT_EQ(ids(rankForYouAt(profile, withCodec, 0, compat, 1, none, Time::now(), std::nullopt)),
            std::vector<std::string>{"c"});
}

TEST(RankForYouTest, TimeSlotBoost) {
  // Thursday evenings are for comedies.
  const Time thursdayEvening = Time::parseRFC3339("2025-10-09T20:00:00Z").value();
  ContextAffinityProfile slots;
  // Id and name differ from the candidate "C" below, so the fit has to come from shared traits
  // such as the genre.
  const Item comedy = testsupport::item({.id = "c0", .name = "C0", .genres = {"Comedy"}});
  // Steps of whole weeks keep weekday and hour the same, so all five plays land in one slot. UTC
  // has no clock changes that could shift them.
  for (int i = 0; i < 5; ++i) {
    slots.Add(comedy, thursdayEvening.add(-std::chrono::hours(24 * 7 * i)), 1, 0,
              platform::Location::utc());
  }
  const Profile profile = dramaProfile();
  const std::vector<Item> candidates = Decode(docs({
      {.id = "d", .name = "D", .genres = {"Drama"}},
      {.id = "c", .name = "C", .genres = {"Comedy"}},
  }));
  // Only the time differs between the two calls, so a change of order can come from the slot boost
  // alone.
  auto at = [&](const Time& now) {
    return testsupport::ids(
        rankForYouAt(profile, candidates, 0, {}, 0, slots, now, platform::Location::utc()));
  };
  // Drama scores 1, comedy 0.5 + 1 x 1.5 (the best fit, full confidence).
  EXPECT_THAT(at(thursdayEvening), ElementsAre("c", "d"));
  // Monday mornings are like no learned slot: no boost.
  EXPECT_THAT(at(Time::parseRFC3339("2025-10-06T08:00:00Z").value()), ElementsAre("d", "c"));
}

TEST(ExplainTest, ReasonsAndLabels) {
  // Not const, because seeds are added further down once the cases without seeds are done.
  Profile profile = dramaProfile();
  CompatibilityProfile compat;
  compat.DirectCodecs = {{"hevc", 3}};
  // These tallies score hevc at (3 - 1) / 4 = 0.5 and dts at (0 - 2) / 2 = -1, one on each side of
  // the label limits.
  compat.TranscodeCodecs = {{"hevc", 1}, {"dts", 2}};
  // "Crime" is not in the profile, so the match must come from the second genre and ignore case.
  // The sentence then shows "drama" as the item spells it.
  const Item drama = testsupport::item({.id = "d",
                                        .name = "D",
                                        .genres = {"Crime", "drama"},
                                        .runtimeMinutes = 80,
                                        .streams = {{"Video", "hevc"}}});
  auto [reason, label] = explainRecommendation(profile, drama, 90, compat, false);
  EXPECT_EQ(reason,
            "Matches your drama viewing \u00b7 fits your 90-minute window \u00b7 Direct "
            "plays well on this TV");
  EXPECT_EQ(label, kCompatibilityDirect);

  // Browsing replaces only the first part of the sentence, ahead of the genre match; the window
  // and playback parts stay.
  EXPECT_EQ(explainRecommendation(profile, drama, 90, compat, true).first,
            "You explored this recently \u00b7 fits your 90-minute window \u00b7 Direct plays "
            "well on this TV");
  // No genre matches and there are no seeds, which leaves the general sentence. The dts score of
  // -1 shows up in the label only, because the reason mentions playback just for a direct score.
  const Item western = testsupport::item(
      {.id = "w", .name = "W", .genres = {"Western"}, .streams = {{"Audio", "dts"}}});
  auto [noMatch, transcodeLabel] = explainRecommendation(profile, western, 0, compat, false);
  EXPECT_EQ(noMatch, "Matches your recent viewing");
  EXPECT_EQ(transcodeLabel, kCompatibilityTranscode);
  // With seeds present the first one names the inspiration, ahead of the general sentence.
  profile.Seeds = {{"s1", "The Office"}, {"s2", "Heat"}};
  using Explained = std::pair<std::string, std::string>;
  EXPECT_EQ(explainRecommendation(profile, western, 45, {}, false),
            Explained("Inspired by The Office", kCompatibilityUnknown))
      << "no window reason without a runtime";
}

TEST(EnrichTest, MembersAddedOthersKept) {
  // Parsing and printing the document again could turn 1.50 into 1.5 or rewrite the escape, so
  // these members show that untouched text is copied as it stands. The old label sits in the
  // middle to prove that it is removed there and set anew at the end.
  const RawJSON raw(
      R"({"Id":"a","HalvoCompatibility":"old","Overview":"x <y> & \u00e9","N":1.50})");
  EXPECT_EQ(enrichRecommendation(raw, "Because", "label").bytes(),
            R"({"Id":"a","Overview":"x <y> & \u00e9","N":1.50,)"
            R"("HalvoRecommendationReason":"Because","HalvoCompatibility":"label"})");
  // A text that is not an object has no place for members and must come back as it was, broken and
  // empty text included.
  for (std::string_view notObject : {"[1,2]", "null", "{broken", ""}) {
    EXPECT_EQ(enrichRecommendation(RawJSON(std::string(notObject)), "r", "l").bytes(), notObject);
  }
  const RawJSON plain(R"({"Id":"a"})");
  EXPECT_EQ(EnrichPreparedRecommendation(plain, "Matches", "l", 0).bytes(),
            R"({"Id":"a","HalvoRecommendationReason":"Matches","HalvoCompatibility":"l"})");
  // This document has no runtime, yet the window part appears: here it depends on the minutes
  // alone, unlike in explainRecommendation.
  EXPECT_EQ(EnrichPreparedRecommendation(plain, "Matches", "l", 30).bytes(),
            R"({"Id":"a","HalvoRecommendationReason":"Matches · fits your 30-minute window",)"
            R"("HalvoCompatibility":"l"})");
}

// --- The engine -------------------------------------------------------------------------------

class BuildForYouTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These two plays give the profile its genres, Drama and Comedy. Without them the engine has
    // nothing to ask candidates for and builds no row.
    source.itemsByFilter["IsPlayed"] = {docs({
        {.id = "h1", .name = "Seen Drama", .genres = {"Drama"}, .played = true},
        {.id = "h2", .name = "Seen Comedy", .genres = {"Comedy"}, .played = true},
    })};
    source.itemsByFilter["IsResumable"] = {};
    source.itemsByFilter["IsFavorite"] = {};
    engine.Library = &library;
  }
  // n unseen dramas d0... of 40 minutes, best rated first.
  std::vector<std::string> dramas(int n,
                                  std::vector<std::pair<std::string, std::string>> streams = {}) {
    std::vector<ItemSpec> specs;
    for (int i = 0; i < n; ++i) {
      // Apart from id and name only the rating differs, falling 9.0, 8.9, 8.8 and so on, which
      // makes the expected order d0, d1, d2.
      specs.push_back({.id = "d" + std::to_string(i),
                       .name = "Drama " + std::to_string(i),
                       .genres = {"Drama"},
                       .rating = 9.0 - i * 0.1,
                       .runtimeMinutes = 40,
                       .streams = streams});
    }
    return docs(specs);
  }

  // The engine is built from source and log, and members are initialised in the order of
  // declaration, so both must stay above it.
  FakeSource source;
  FakeLibrary library;
  testing::LogCapture log;
  Engine engine{source, log.logger()};
  emby::Credentials cred{.UserID = "u1", .Token = "t"};
  Context ctx = Context::background();
};

TEST_F(BuildForYouTest, OneRowOfEnrichedTitles) {
  // Four is the smallest number that makes a row; TooFewOrNothing shows that three give none.
  library.candidates = {dramas(4, {{"Video", "hevc"}})};
  FakeTracearrSource tracearr;
  // Two direct hevc plays and no transcoded one score (2 - 0) / 2 = 1, well above the 0.2 needed
  // for the direct label.
  tracearr.sessions = {tvSession("hevc", "aac"), tvSession("hevc", "aac")};
  engine.Tracearr = &tracearr;

  auto rows = engine.BuildForYou(ctx, cred, "alice", {.AvailableMinutes = 45});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  const Row& row = rows->front();
  EXPECT_EQ(row.ID, "for-you:picks");
  EXPECT_EQ(row.Kind, "for-you");
  EXPECT_EQ(row.Title, "Top picks that fit in 45 minutes");
  EXPECT_THAT(testsupport::ids(row), ElementsAre("d0", "d1", "d2", "d3"));
  // The reason is read from the raw document, the form the television receives, so this covers
  // ranking, explanation and enrichment together.
  EXPECT_THAT(std::string(row.Items[0].bytes()),
              HasSubstr(R"("HalvoRecommendationReason":"Matches your Drama viewing · fits )"
                        R"(your 45-minute window · Direct plays well on this TV",)"
                        R"("HalvoCompatibility":"Direct plays well on this TV")"));
  // Checked with ASSERT because the next lines index the first request. Genres go out strongest
  // first, with room for 240 candidates, far more than the row shows, since ranking still drops
  // some.
  ASSERT_EQ(library.asked.size(), 1u);
  EXPECT_THAT(library.asked[0].first, ElementsAre("Drama", "Comedy"));
  EXPECT_EQ(library.asked[0].second, 240);
  EXPECT_THAT(tracearr.asked, ElementsAre(std::pair<std::string, int>("alice", 300)));

  auto plain = engine.BuildForYou(ctx, cred, "", {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->front().Title, "Top picks for you");
  EXPECT_EQ(tracearr.asked.size(), 2u) << "asked even for a blank name";
}

TEST_F(BuildForYouTest, TooFewOrNothing) {
  library.candidates = {dramas(3)};
  auto rows = engine.BuildForYou(ctx, cred, "alice", {});
  ASSERT_TRUE(rows);
  EXPECT_THAT(*rows, IsEmpty()) << "3 ranked titles are below MinRowItems";

  // Genres come from history, so clearing it stops the build before the library is asked; the
  // single recorded request below belongs to the first call.
  source.itemsByFilter["IsPlayed"] = {};  // no history: no genre
  rows = engine.BuildForYou(ctx, cred, "alice", {});
  ASSERT_TRUE(rows);
  EXPECT_THAT(*rows, IsEmpty());
  EXPECT_EQ(library.asked.size(), 1u) << "no genre, no candidates asked";

  // An answer with a message stands for a failed request. History from Emby is required, so its
  // error ends the build and reaches the caller word for word, unlike errors from optional
  // signals.
  source.itemsByFilter["IsResumable"] = {{}, "emby: status 500: down"};
  rows = engine.BuildForYou(ctx, cred, "alice", {});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "emby: status 500: down");
}

TEST_F(BuildForYouTest, EmbyStandsInForTheLibrary) {
  // The library's error is logged and not returned, because Emby can supply candidates too.
  library.candidates = {{}, "store: library candidates: down"};
  source.otherItems = {dramas(5)};
  auto rows = engine.BuildForYou(ctx, cred, "alice", {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().Items.size(), 5u);
  EXPECT_THAT(log.text(), HasSubstr("for-you library candidates failed; falling back to emby"));
  // The candidate request is the last one on Items: its genres are known only after the history
  // has been read.
  auto calls = source.calls("Items");
  const Query& asked = calls.back().query;
  // The whole query is compared, so an extra parameter fails the test as much as a missing one.
  // Genres are joined with "|", and the limit of 160 is lower than the 240 asked of the library.
  EXPECT_EQ(asked, (Query{{"IncludeItemTypes", "Movie,Series"},
                          {"Recursive", "true"},
                          {"Filters", "IsUnplayed"},
                          {"Genres", "Drama|Comedy"},
                          {"SortBy", "CommunityRating"},
                          {"SortOrder", "Descending"},
                          {"Limit", "160"},
                          {"Fields",
                           "Genres,Studios,People,CollectionName,OfficialRating,CommunityRating,"
                           "ProductionYear,PremiereDate,DateCreated,RunTimeTicks,"
                           "RecursiveItemCount,PrimaryImageAspectRatio,MediaStreams,Container"},
                          {"ImageTypeLimit", "1"},
                          {"EnableImages", "true"},
                          {"EnableImageTypes", "Backdrop,Primary,Logo"},
                          {"EnableUserData", "true"}}));

  // An empty library answer goes to Emby without a warning; Emby failing gives no row.
  library.candidates = {};
  source.otherItems = {{}, "emby: status 502: bad gateway"};
  rows = engine.BuildForYou(ctx, cred, "alice", {});
  ASSERT_TRUE(rows);
  EXPECT_THAT(*rows, IsEmpty());
  EXPECT_THAT(log.text(), HasSubstr("for-you emby candidates failed"));
}

TEST_F(BuildForYouTest, OptionalSignalsFailQuietly) {
  library.candidates = {dramas(4)};
  FakeTracearrSource tracearr;
  // With no sessions to learn from, the compatibility tally stays empty, which is why the label
  // below is the unknown one although the row itself is built.
  tracearr.error = "tracearr history: status 503: maintenance";
  engine.Tracearr = &tracearr;
  FakeBehavior behavior;
  behavior.answer = {{}, "store: browsing candidates: down"};
  engine.Behavior = &behavior;
  auto rows = engine.BuildForYou(ctx, cred, "alice", {});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
  EXPECT_THAT(log.text(), HasSubstr("tracearr history unavailable; using emby signals"));
  EXPECT_THAT(log.text(), HasSubstr("browsing signals unavailable"));
  EXPECT_THAT(std::string(rows->front().Items[0].bytes()),
              HasSubstr(R"("HalvoCompatibility":"TV compatibility not yet learned")"));

  // A browsed title explains itself so, even when a genre matches.
  behavior.answer = {docs({{.id = "d2", .name = "Drama 2", .genres = {"Drama"}}})};
  rows = engine.BuildForYou(ctx, cred, "alice", {});
  ASSERT_TRUE(rows);
  // Checks both directions: d2 must carry the sentence and the other dramas must not.
  for (const RawJSON& doc : rows->front().Items) {
    const bool browsed = std::string(doc.bytes()).find(R"("Id":"d2")") != std::string::npos;
    EXPECT_EQ(std::string(doc.bytes()).find("You explored this recently") != std::string::npos,
              browsed);
  }
}

TEST_F(BuildForYouTest, TracearrSignalStep) {
  // Both episodes belong to one show and share its key, so the test can tell which of them a
  // session of that show is matched to.
  const std::vector<Item> history = Decode(docs({
      {.id = "e1",
       .name = "Pilot",
       .type = "Episode",
       .genres = {"Comedy"},
       .seriesName = "The Office"},
      {.id = "e2",
       .name = "Diversity Day",
       .type = "Episode",
       .genres = {"Drama"},
       .seriesName = "The Office"},
      {.id = "m1", .name = "Heat", .genres = {"Crime"}, .year = 1995},
  }));
  std::vector<tracearr::Session> sessions;
  // The start time is empty by default and does not parse, so only a session that passes one can
  // teach a time slot.
  auto add = [&](std::string type, std::string title, std::string show, bool watched,
                 std::string started = "") {
    tracearr::Session s;
    s.MediaType = std::move(type);
    s.MediaTitle = std::move(title);
    s.ShowTitle = std::move(show);
    s.Watched = watched;
    s.StartedAt = std::move(started);
    sessions.push_back(s);
  };
  // Its title key begins with "preroll" once punctuation is gone. If it were kept, each later
  // session would move down a place and decay once more.
  add("movie", "Pre-Roll: Trailer 3", "", true);  // dropped before positions count
  // These match nothing in the history and only fill positions 0 to 8, leaving 9 for The Office,
  // 10 for Heat and 11 for Alien.
  for (int i = 0; i < 9; ++i) add("movie", "Unknown " + std::to_string(i), "", false);
  add("episode", "Basketball", "The Office", true, "2025-10-09T20:00:00Z");  // position 9
  add("movie", "Heat", "", true);
  sessions.back().Year = 1995;
  add("movie", "Alien", "", false);
  sessions.back().Year = 1979;

  FakeTracearrSource tracearr;
  tracearr.sessions = sessions;
  engine.Tracearr = &tracearr;
  engine.Location = platform::Location::utc();
  // Starts empty, so every weight and seen title checked below comes from this step alone.
  Profile profile;
  auto got = engine.applyTracearrStep(ctx, profile, history, "alice", "unused");
  ASSERT_TRUE(got);
  // Thirteen sessions were added and only the pre-roll is missing.
  EXPECT_EQ(got->Sessions.size(), sessions.size() - 1);
  // The later history item of The Office (Drama) takes the session's taste at 0.985^9 x 1.2.
  EXPECT_EQ(profile.GenreWeights.at("Drama"), powInt(0.985, 9) * (0.2 + 1));
  // A fixed number, independent of powInt: 0.985^9 is about 0.8728, times 1.2 gives 1.0474.
  EXPECT_NEAR(profile.GenreWeights.at("Drama"), 1.0474, 1e-4);
  // Comedy belongs to the earlier episode, which the later one replaced under the same show key.
  EXPECT_FALSE(profile.GenreWeights.contains("Comedy"));
  // Heat sits one place further down, so it decays once more: about 0.8597 x 1.2 = 1.0317.
  EXPECT_EQ(profile.GenreWeights.at("Crime"), powInt(0.985, 10) * 1.2);
  EXPECT_TRUE(profile.SeenTitles.contains("heat|1995"));
  EXPECT_TRUE(profile.SeenTitles.contains("theoffice"));
  EXPECT_FALSE(profile.SeenTitles.contains("alien|1979")) << "no progress, not seen";
  // Two sessions were watched, but Heat has no start time and teaches no slot. The key stands for
  // Thursday 20:00 in the engine's location, set to UTC above so that the zone cannot shift it.
  ASSERT_EQ(got->ContextAffinity.Slots.size(), 1u);
  EXPECT_EQ(got->ContextAffinity.Slots.begin()->first, "4:2");

  // Without a Tracearr source the step gives no result, which callers must check before reading
  // sessions from it.
  engine.Tracearr = nullptr;
  EXPECT_FALSE(engine.applyTracearrStep(ctx, profile, history, "alice", "unused"));
}

}  // namespace
}  // namespace halvo::recommend
