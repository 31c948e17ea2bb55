// The language table and normaliser, the default-track choice and the repair references.
#include "playback/subtitles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace halvo::playback {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SubtitleLanguages, TheTableHas27RowsInItsOrder) {
  const auto& table = subtitleLanguages();
  // ASSERT stops the test on a wrong count, before the fixed positions below are read from a table
  // that may be too short.
  ASSERT_EQ(table.size(), 27u);
  EXPECT_EQ(table.front().Value, "en");
  // Rows 20 and 24 pin the middle of the table, so a row moved across them is noticed even when
  // the count and both ends are right.
  EXPECT_EQ(table[20].Value, "he");
  EXPECT_THAT(table[24].Aliases, ElementsAre("chi", "zho", "cmn", "yue"));
  EXPECT_EQ(table.back().Label, "Vietnamese");
}

TEST(NormalizeSubtitleLanguage, Cases) {
  // Besides plain aliases, the cases cover the cut: "a-b_c" stops at the first separator of either
  // kind, while "-en" and "_x-y" begin with one and stay whole. "nb" passes through although "nob"
  // becomes "no", because only the latter is an alias in the table.
  const std::pair<const char*, const char*> cases[] = {
      {"  PT-br ", "pt"}, {"ENG", "en"},         {"iw", "he"},       {"yue", "zh"},
      {"fre_CA", "fr"},   {"-en", "-en"},        {"_x-y", "_x-y"},   {"Klingon", "klingon"},
      {"   ", ""},        {"", ""},              {"AUTO", "auto"},   {"auto-x", "auto"},
      {"sr", "sr"},       {"nb", "nb"},          {"nob", "no"},      {"zh_Hant", "zh"},
      {"spa", "es"},      {"esp", "es"},         {"en-US", "en"},    {"a-b_c", "a"},
  };
  for (auto [raw, want] : cases) EXPECT_EQ(normalizeSubtitleLanguage(raw), want) << raw;
}

TEST(SubtitleLanguageLabel, TableLabelElseUpperCodeElseUnknown) {
  EXPECT_EQ(subtitleLanguageLabel("eng"), "English");
  // Trimming, lower-casing and the cut all have to happen before this one finds its row.
  EXPECT_EQ(subtitleLanguageLabel(" pt-BR "), "Portuguese");
  EXPECT_EQ(subtitleLanguageLabel("sr"), "SR");
  EXPECT_EQ(subtitleLanguageLabel(""), "Unknown");
}

// The default flag comes before forced and hearing impaired, so a call such as track("2", "eng",
// false, true) makes a forced track.
PlayableSubtitle track(std::string id, std::string language, bool isDefault = false,
                       bool forced = false, bool sdh = false, std::string url = {}) {
  PlayableSubtitle t;
  t.ID = std::move(id);
  t.Language = std::move(language);
  t.IsDefault = isDefault;
  t.IsForced = forced;
  t.IsHearingImpaired = sdh;
  t.URL = std::move(url);
  return t;
}

TEST(SelectSubtitle, Cases) {
  // Each track has its own id, so the expected id says which one won. Languages are spelled both
  // ways, "fre" and "fr" or "ger" and "de", so that choosing by language has to go through the
  // normaliser.
  const auto frDefault = track("1", "fre", true);
  const auto enForced = track("2", "eng", false, true);
  const auto fr = track("3", "fr");
  const auto deDefault = track("4", "ger", true);
  const auto de = track("5", "de");
  const auto enSdh = track("6", "en", false, false, true);
  const auto enDefault = track("7", "en", true);
  const auto en1 = track("8", "en");
  const auto en2 = track("9", "en");
  const auto deForced = track("10", "de", false, true);
  const auto enForcedDefault = track("11", "en", true, true);
  const auto enSdhDefault = track("12", "en", true, false, true);
  struct Case {
    const char* name;
    std::vector<PlayableSubtitle> tracks;
    bool enabled;
    const char* language;
    const char* want;
  };
  // The first seven cases cover the switch, the empty list and automatic choice; the rest name a
  // language. In most cases the expected winner is not the first track, so a function that simply
  // returned the first would fail.
  const Case cases[] = {
      {"disabled, even with a forced track", {enForced}, false, "auto", ""},
      {"no tracks", {}, true, "auto", ""},
      {"auto: forced first", {frDefault, enForced}, true, "auto", "2"},
      {"auto: then default", {fr, deDefault}, true, "auto", "4"},
      {"auto: then the first", {fr, de}, true, "auto", "3"},
      {"empty preference means auto", {fr, deDefault}, true, "", "4"},
      {"AUTO any case", {fr, deDefault}, true, " AUTO ", "4"},
      {"default beats hearing impaired beats forced", {enForced, enSdh, enDefault}, true, "en",
       "7"},
      {"hearing impaired beats forced", {enForced, enSdh}, true, "en", "6"},
      {"equal weight: the first", {en1, en2}, true, "en", "8"},
      {"plain beats hearing impaired", {enSdh, en1}, true, "en", "8"},
      {"forced and default weighs as forced", {enForcedDefault, en1}, true, "en", "8"},
      {"hearing impaired and default weighs 2", {enSdhDefault, enForced}, true, "en", "12"},
      {"other language: a forced track", {frDefault, deForced}, true, "en", "10"},
      {"other language only: off", {frDefault}, true, "en", ""},
      {"eng counts as en", {frDefault, track("x", "eng")}, true, "en", "x"},
      {"a preference of eng means English", {frDefault, en1}, true, "eng", "8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(selectSubtitle(c.tracks, c.enabled, c.language), c.want) << c.name;
  }
}

TEST(ReferenceCandidates, SameLanguageThenEmbyThenStored) {
  // "English" is not a table code: the matches below, "english" and "ENGLISH", are found by
  // ignoring case alone.
  const auto target = track("2", "English", false, false, false, "u2");
  const std::vector<PlayableSubtitle> tracks = {
      track("gw:i:fr:plain", "fr"),                              // stored, other language: last
      track("3", "fre", false, false, false, "u3"),              // Emby, other language
      target,                                                    // itself: never
      track("4", "en", false, true, false, "u4"),                // forced: never
      track("5", "de"),                                          // neither stored nor a URL
      track("gw:i:en:sdh", "english"),                           // stored, same language
      track("6", "ENGLISH", false, false, false, "u6"),          // Emby, same language
  };
  std::vector<std::string> ids;
  for (const auto& t : referenceCandidates(target, tracks)) ids.push_back(t.ID);
  // Ranks are 1 for "gw:i:en:sdh" and "6", 2 for "3", and 3 for the stored French one. The two of
  // rank 1 stay in list order, so the stored track comes before Emby's.
  EXPECT_THAT(ids, ElementsAre("gw:i:en:sdh", "6", "3", "gw:i:fr:plain"));

  // A target without a language has no same-language rank.
  ids.clear();
  for (const auto& t : referenceCandidates(track("9", ""), tracks)) ids.push_back(t.ID);
  // With no language to match, Emby's tracks rank 2 and stored ones 3, each group in list order.
  // Track "2" now appears, since it is no longer the target.
  EXPECT_THAT(ids, ElementsAre("3", "2", "6", "gw:i:fr:plain", "gw:i:en:sdh"));
}

TEST(AnyRepairReference, NeedsAnotherTrackToTimeAgainst) {
  const auto withURL = track("1", "en", false, false, false, "https://e/1.srt");
  const auto embedded = track("2", "en");
  // One target with a candidate is enough: the embedded track can be timed against the one with a
  // URL, though not the other way round.
  EXPECT_TRUE(anyRepairReference({withURL, embedded}));
  EXPECT_THAT(referenceCandidates(embedded, {withURL, embedded}), ::testing::SizeIs(1));
  // A lone track has only itself, and a track is not its own reference.
  EXPECT_FALSE(anyRepairReference({withURL}));
  EXPECT_FALSE(anyRepairReference({}));
  // Two tracks are not enough when neither is stored nor has a URL.
  EXPECT_FALSE(anyRepairReference({embedded, track("3", "fr")}));
}

TEST(PlayableSubtitleJSON, MembersInOrderEmptyOnesLeftOut) {
  // Language, label and codec stay empty, so the expected text lacks those three members, while
  // the flags appear although they are false.
  PlayableSubtitle t = track("gw:a:en:plain", "");
  t.URL = "/v1/subtitles/gw:a:en:plain.srt";
  t.MimeType = "application/x-subrip";
  t.DeliveryMethod = "External";
  std::string out;
  platform::json::Writer w(out);
  // Naming the vector type selects the list overload, which adds the surrounding brackets.
  ASSERT_TRUE(writeJSON(w, std::vector<PlayableSubtitle>{t}).has_value());
  EXPECT_EQ(out,
            R"([{"id":"gw:a:en:plain","url":"/v1/subtitles/gw:a:en:plain.srt",)"
            R"("mimeType":"application/x-subrip","isDefault":false,"isForced":false,)"
            R"("isHearingImpaired":false,"deliveryMethod":"External"}])");
  // Cleared so that the second check sees only what the second writer produced.
  out.clear();
  platform::json::Writer empty(out);
  ASSERT_TRUE(writeJSON(empty, std::vector<PlayableSubtitle>{}).has_value());
  EXPECT_EQ(out, "[]");
}

}  // namespace
}  // namespace halvo::playback
