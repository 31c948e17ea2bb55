// Stored subtitle ids, labels, formats, MIME types and the merge with Emby's tracks.
#include "playback/stored.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halvo::playback {
namespace {

using ::testing::ElementsAre;

TEST(StoredSubtitleID, Forms) {
  // The three variants in turn; the third case sets both flags to show that forced wins, and the
  // second has no language and so gets "und".
  EXPECT_EQ(storedSubtitleID("abc", "en", false, true), "gw:abc:en:sdh");
  EXPECT_EQ(storedSubtitleID("abc", "", false, false), "gw:abc:und:plain");
  EXPECT_EQ(storedSubtitleID("abc", "fr", true, true), "gw:abc:fr:forced");
  EXPECT_EQ(fixedSubtitleID("abc", "en", "3"), "gw:abc:en:fixed:3");
  // The source is itself a stored id: it loses its "gw:" and its remaining colons become dashes,
  // which leaves "abc-en-plain" as a single part.
  EXPECT_EQ(fixedSubtitleID("abc", "", "gw:abc:en:plain"), "gw:abc:und:fixed:abc-en-plain");
  EXPECT_TRUE(isFixedSubtitleID("gw:abc:en:fixed:3"));
  EXPECT_FALSE(isFixedSubtitleID("gw:abc:en:sdh"));
  // Here "fixed" is only the third part; the id has two colons, so the search for a third one
  // fails.
  EXPECT_FALSE(isFixedSubtitleID("gw:abc:fixed"));
  // Only the prefix is looked at, so an id without the other parts passes too.
  EXPECT_TRUE(isStoredSubtitleID("gw:x"));
  EXPECT_FALSE(isStoredSubtitleID("12"));
}

TEST(StoredSubtitleLabel, Cases) {
  EXPECT_EQ(storedSubtitleLabel("", "en", false, true), "English · Hearing impaired · Downloaded");
  // The provider's label keeps its trailing space, which meets the separator's leading one: hence
  // the two spaces before the dot.
  EXPECT_EQ(storedSubtitleLabel(" Brazilian ", "pt", true, true),
            " Brazilian  · Forced · Downloaded");
  // A blank label falls back to the language; "sr" has no row in the table and is shown in upper
  // case.
  EXPECT_EQ(storedSubtitleLabel("  ", "sr", false, false), "SR · Downloaded");
  EXPECT_EQ(storedSubtitleLabel("", "", false, false), "Unknown · Downloaded");
}

TEST(SubtitleFormatFromName, Cases) {
  // "Movie.EN.SRT" shows that the last dot counts and that case does not; "a." and "noext" have no
  // extension to read.
  const std::pair<const char*, const char*> cases[] = {
      {"Movie.EN.SRT", "srt"}, {"a.sub", "srt"}, {"a.", "srt"},   {"subs.vtt", "vtt"},
      {"x.ASS", "ass"},        {"x.ssa", "ssa"}, {"noext", "srt"}, {"", "srt"},
  };
  for (auto [name, want] : cases) EXPECT_EQ(subtitleFormatFromName(name), want) << name;
}

TEST(StoredSubtitleMIME, Cases) {
  // "ASS " carries both upper case and a trailing space, so it fails if either the trimming or the
  // lower-casing is lost.
  const std::pair<const char*, const char*> cases[] = {
      {"ASS ", "text/x-ssa"},      {"ssa", "text/x-ssa"},           {"vtt", "text/vtt"},
      {"", "application/x-subrip"}, {"sub", "application/x-subrip"}, {"srt", "application/x-subrip"},
  };
  for (auto [format, want] : cases) EXPECT_EQ(storedSubtitleMIME(format), want) << format;
}

PlayableSubtitle track(std::string id, std::string language, bool forced = false,
                       bool sdh = false) {
  PlayableSubtitle t;
  t.ID = std::move(id);
  t.Language = std::move(language);
  t.IsForced = forced;
  t.IsHearingImpaired = sdh;
  return t;
}

TEST(SubtitleVariantKey, NormalisedLanguageAndFlags) {
  // "eng" has to come out as "en", while a track without a language keeps an empty first part.
  EXPECT_EQ(subtitleVariantKey(track("1", "eng", false, true)), "en|false|true");
  EXPECT_EQ(subtitleVariantKey(track("1", "")), "|false|false");
}

TEST(MergeSubtitleTracks, StoredTracksAddOnlyWhatEmbyLacks) {
  // Emby's keys are "en|false|false" and "fr|false|false". The corrected copy below has the first
  // of these as well and is kept for its id, while the hearing impaired and German tracks are kept
  // for their new keys.
  const std::vector<PlayableSubtitle> emby = {track("2", "eng"), track("3", "fre")};
  const std::vector<PlayableSubtitle> stored = {
      track("gw:i:eng:plain", "eng"),           // Emby has English plain: left out
      track("gw:i:en:sdh", "en", false, true),  // listed after Emby's
      track("gw:i:en:fixed:2", "en"),           // a corrected copy: always
      track("gw:i:de:plain", "de"),
  };
  std::vector<std::string> ids;
  for (const auto& t : mergeSubtitleTracks(emby, stored)) ids.push_back(t.ID);
  EXPECT_THAT(ids, ElementsAre("2", "3", "gw:i:en:sdh", "gw:i:en:fixed:2", "gw:i:de:plain"));
  ids.clear();
  // With nothing stored, Emby's list comes back unchanged.
  for (const auto& t : mergeSubtitleTracks(emby, {})) ids.push_back(t.ID);
  EXPECT_THAT(ids, ElementsAre("2", "3"));
}

}  // namespace
}  // namespace halvo::playback
