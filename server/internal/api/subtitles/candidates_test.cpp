/*
 * Fixes the behaviour of the functions that sit between the subtitle services and the viewer,
 * calling them directly on literal values with no fixture, server or store. Results from Bazarr
 * and OpenSubtitles are brought to one candidate form with a short language code and a score from
 * 0 to 100, then ranked, cut and labelled, and written as JSON. The way back is covered too: a
 * returned candidate is checked before a download, and afterwards the matching track and message
 * are chosen. The last tests match titles against Bazarr's catalogue and fingerprint credentials.
 * The tests share two small helpers and depend on no order.
 */
#include "api/subtitles/candidates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/subtitles/providers.h"
#include "platform/core/crypto.h"
#include "platform/json/json.h"

namespace halvo::api {
namespace {

using ::testing::ElementsAre;

// The three flags are positional, so cand("a", "en", 10, false, false, true) is a machine
// translation. Label and LanguageLabel stay empty, which lets a test see what ranking itself fills
// in.
SubtitleCandidate cand(std::string token, std::string language, std::int64_t score,
                       bool forced = false, bool hi = false, bool machine = false) {
  return SubtitleCandidate{.Source = "bazarr",
                           .Token = std::move(token),
                           .Language = std::move(language),
                           .Score = score,
                           .Forced = forced,
                           .HearingImpaired = hi,
                           .MachineOnly = machine};
}

// Reduces a list to its tokens in the same order, duplicates included, so one comparison checks
// both which candidates survived and where they ended up.
std::vector<std::string> tokens(const std::vector<SubtitleCandidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.Token);
  return out;
}

// A regional tag is cut to its base language and English is appended as a second choice. "auto"
// and an empty preference ask for English alone, and "eng" is recognised as English, so it is not
// listed twice.
TEST(SubtitleCandidates, OpenSubtitlesIsAlsoAskedForEnglish) {
  EXPECT_THAT(openSubtitlesLanguages("pt-BR"), ElementsAre("pt", "en"));
  EXPECT_THAT(openSubtitlesLanguages("auto"), ElementsAre("en"));
  EXPECT_THAT(openSubtitlesLanguages("eng"), ElementsAre("en"));
  EXPECT_THAT(openSubtitlesLanguages(""), ElementsAre("en"));
  EXPECT_THAT(openSubtitlesLanguages("sr"), ElementsAre("sr", "en"));
}

// The score is ten times the rating, or 55 when the rating is not above 0, plus 5 for a trusted
// uploader and 3 from 1000 downloads (999 earns nothing), less 25 for a machine translation, held
// between 0 and 100. A rating of 8.75 gives 87.5 and is cut to 87.
TEST(SubtitleCandidates, OpenSubtitlesScore) {
  struct Case {
    // The 1e300 row matters because C++ leaves the conversion of an out-of-range double to an
    // integer undefined: the limit has to apply while the value is still a double.
    double rating;
    bool trusted;
    std::int64_t downloads;
    bool machine;
    std::int64_t want;
  } cases[] = {
      {9.2, true, 15000, false, 100},  // 92 + 5 + 3
      {0, false, 10, true, 30},        // 55 - 25
      {0, true, 1000, false, 63},      // 55 + 5 + 3
      {8.75, false, 999, false, 87},   // truncated
      {0.05, false, 0, false, 0},      // a rating above 0 counts even when it rounds to 0
      {0.05, false, 0, true, 0},       // and never goes below 0
      {-3, false, 0, false, 55},       // no rating
      {1e300, false, 0, false, 100},   // an absurd rating is clamped, not overflowed
  };
  for (const auto& c : cases) {
    opensubtitles::Subtitle s{.FileID = 1,
                              .MachineOnly = c.machine,
                              .FromTrusted = c.trusted,
                              .Downloads = c.downloads,
                              .Rating = c.rating};
    EXPECT_EQ(openSubtitlesScore(s), c.want) << c.rating;
  }
}

TEST(SubtitleCandidates, ServiceResultsBecomeCandidates) {
  auto fromBazarr = bazarrCandidates({
      {.Language = "fre", .Forced = true, .Provider = "addic7ed", .Token = "tok-1", .Score = 140,
       .OriginalFormat = true},
      {.Language = "en", .Provider = "p", .Token = "  ", .Score = 50},  // no token: left out
      {.Language = "sr", .Provider = "p", .Token = "tok-2", .Score = -5},
  });
  // The entry with the blank token is dropped, so index 1 below is the Serbian one, third in the
  // input.
  ASSERT_EQ(fromBazarr.size(), 2u);
  EXPECT_EQ(fromBazarr[0].Source, "bazarr");
  EXPECT_EQ(fromBazarr[0].Language, "fr");
  EXPECT_EQ(fromBazarr[0].LanguageLabel, "French");
  // Bazarr's own score can leave the 0 to 100 range; 140 is held to 100 here, and -5 becomes 0
  // below.
  EXPECT_EQ(fromBazarr[0].Score, 100);
  EXPECT_TRUE(fromBazarr[0].Forced);
  EXPECT_TRUE(fromBazarr[0].OriginalFormat);
  EXPECT_EQ(fromBazarr[1].Score, 0);
  // No language name is known for "sr", so the label falls back to the code in capitals.
  EXPECT_EQ(fromBazarr[1].LanguageLabel, "SR");

  auto fromOS = openSubtitlesCandidates({
      {.FileID = 0, .Language = "en"},  // no file: left out
      {.FileID = 4242, .Language = "pt-BR", .HearingImpaired = true, .MachineOnly = true,
       .Rating = 7},
  });
  ASSERT_EQ(fromOS.size(), 1u);
  EXPECT_EQ(fromOS[0].Source, "opensubtitles");
  // The numeric file ID travels as decimal text, and the download handler parses it back into a
  // number.
  EXPECT_EQ(fromOS[0].Token, "4242");
  EXPECT_EQ(fromOS[0].Language, "pt");
  EXPECT_EQ(fromOS[0].LanguageLabel, "Portuguese");
  EXPECT_EQ(fromOS[0].Provider, "OpenSubtitles");
  // A rating of 7 gives 70, less 25 for the machine translation.
  EXPECT_EQ(fromOS[0].Score, 45);
  EXPECT_TRUE(fromOS[0].MachineOnly);
  EXPECT_FALSE(fromOS[0].OriginalFormat);
}

// Each case gives the worse-ranked candidate the higher score wherever a stronger rule should win,
// so a sort by score alone would fail. In the second case "fr" with 10 comes before "fr-machine"
// with 90, and both come before "en" with 99. The tie case requires a stable order: equal
// candidates stay as they were found.
TEST(SubtitleCandidates, RankingOrder) {
  struct Case {
    const char* name;
    std::string language;
    std::vector<SubtitleCandidate> found;
    std::vector<std::string> want;
  } cases[] = {
      {"full, then hearing impaired, then forced, whatever the scores",
       "fr",
       {cand("forced", "fr", 90, true), cand("full", "fr", 40), cand("sdh", "fr", 95, false, true)},
       {"full", "sdh", "forced"}},
      {"the preferred language first, machine translations last within it",
       "fr",
       {cand("en", "en", 99), cand("fr-machine", "fr", 90, false, false, true), cand("fr", "fr", 10)},
       {"fr", "fr-machine", "en"}},
      {"no preference: human first, then by score",
       "auto",
       {cand("a", "en", 10, false, false, true), cand("b", "de", 20), cand("c", "fr", 30)},
       {"c", "b", "a"}},
      {"a forced subtitle for the hearing impaired ranks as forced",
       "",
       {cand("both", "en", 99, true, true), cand("sdh", "en", 1, false, true)},
       {"sdh", "both"}},
      {"exact ties keep their order",
       "en",
       {cand("first", "en", 50), cand("second", "en", 50)},
       {"first", "second"}},
      {"a preference in another spelling",
       "eng",
       {cand("fr", "fr", 90), cand("en", "en", 10)},
       {"en", "fr"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokens(rankMergedCandidates(c.found, c.language)), c.want) << c.name;
  }
}

// Thirteen candidates score 80 down to 68. The cut must follow the ranking, so the one that falls
// out is token "12" with 68, and token "11" with 69 is last.
TEST(SubtitleCandidates, TwelveAtMostAndEachLabelled) {
  std::vector<SubtitleCandidate> found;
  for (int i = 0; i < 13; ++i) found.push_back(cand(std::to_string(i), "en", 80 - i));
  auto ranked = rankMergedCandidates(found, "en");
  ASSERT_EQ(ranked.size(), 12u);
  EXPECT_EQ(ranked.back().Token, "11");
  // The helper sets no label, so a filled one shows that ranking wrote it.
  for (const auto& c : ranked) EXPECT_FALSE(c.Label.empty());
}

// The parts are joined by a middle dot. A score of 0 leaves out the match part, and "Forced" hides
// "Hearing impaired" when both are set. A blank language label falls back to the name for the
// code, then to the code in capitals, then to "Unknown" when there is no code either.
TEST(SubtitleCandidates, Labels) {
  struct Case {
    SubtitleCandidate c;
    std::string want;
  } cases[] = {
      {{.Language = "en", .LanguageLabel = "English", .Score = 72, .HearingImpaired = true},
       "English \u00b7 Hearing impaired \u00b7 72% match"},
      {{.Language = "fr", .Score = 0, .Forced = true}, "French \u00b7 Forced"},
      {{.Language = "de", .LanguageLabel = "German", .Score = 30, .MachineOnly = true},
       "German \u00b7 Machine translated \u00b7 30% match"},
      {{.Language = "en", .Score = 100, .Forced = true, .HearingImpaired = true},
       "English \u00b7 Forced \u00b7 100% match"},
      {{.Language = "sr", .LanguageLabel = "  ", .Score = 5}, "SR \u00b7 5% match"},
      {{.Language = "", .Score = 0}, "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(mergedCandidateLabel(c.c), c.want);
}

// The whole text is compared, so the order of the members is fixed as well. An empty source and a
// false machineOnly are left out, while other empty strings and false flags are written.
TEST(SubtitleCandidates, CandidateJSONLeavesOutEmptySourceAndHumanTranslation) {
  std::string out;
  platform::json::Writer w(out);
  ASSERT_TRUE(writeJSON(w, SubtitleCandidate{.Token = "t", .Language = "en", .Score = 3}));
  EXPECT_EQ(out,
            R"({"token":"t","language":"en","languageLabel":"","provider":"","score":3,)"
            R"("forced":false,"hearingImpaired":false,"originalFormat":false,"label":""})");
  out.clear();
  platform::json::Writer w2(out);
  ASSERT_TRUE(writeJSON(w2, SubtitleCandidate{.Source = "opensubtitles", .MachineOnly = true}));
  EXPECT_THAT(out, ::testing::StartsWith(R"({"source":"opensubtitles","token":"")"));
  EXPECT_THAT(out, ::testing::HasSubstr(R"("machineOnly":true,"label":"")"));
}

// Known languages are normalised (" ENG " becomes "en") and anything unrecognised becomes "und",
// so free text never reaches a stored ID as a language. An empty language stays empty, which keeps
// "not given" apart from "not recognised".
TEST(SubtitleCandidates, EchoedCandidatesAreCheckedBeforeUse) {
  auto ok = downloadableCandidate({.Token = "x", .Language = " ENG "});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Language, "en");
  EXPECT_EQ(downloadableCandidate({.Token = "x", .Language = "Klingon"})->Language, "und");
  EXPECT_EQ(downloadableCandidate({.Token = "x", .Language = "../../etc"})->Language, "und");
  EXPECT_EQ(downloadableCandidate({.Token = "x", .Language = "pt-BR"})->Language, "pt");
  EXPECT_EQ(downloadableCandidate({.Token = "x", .Language = "sr"})->Language, "sr");
  EXPECT_EQ(downloadableCandidate({.Token = "x", .Language = ""})->Language, "");

  // The first four hold a control character: a newline, DEL, a two-byte C1 character and NUL. The
  // NUL is built with a length because a plain "\0" literal would convert to an empty string. The
  // last three are one byte over their limits.
  const SubtitleCandidate refused[] = {
      {.Token = "a\nb"},
      {.Token = "x", .LanguageLabel = "English\x7f"},
      {.Token = "x", .Provider = "p\xc2\x85"},  // C1 NEXT LINE
      {.Token = "x", .Label = std::string(1, '\0')},
      {.Token = std::string(kMaxCandidateTokenBytes + 1, 't')},
      {.Token = "x", .Provider = std::string(kMaxCandidateProviderBytes + 1, 'p')},
      {.Token = "x", .LanguageLabel = std::string(kMaxCandidateLabelBytes + 1, 'l')},
  };
  // Shortening the token keeps the oversized one from flooding a failure message.
  for (const auto& c : refused) EXPECT_FALSE(downloadableCandidate(c)) << c.Token.substr(0, 8);
  // Non-ASCII text is not a control character.
  EXPECT_TRUE(downloadableCandidate({.Token = "x", .LanguageLabel = "Fran\u00e7ais \u00b7 \u00e9"}));
}

// Tracks count only when delivered externally, in either letter case, and "fre" matches "fr". A
// track with the same forced flag is preferred; failing that, one in the same language is taken,
// so a forced request against the full track alone yields "3". With no language, nothing is
// chosen.
TEST(SubtitleCandidates, NewestTrackAfterABazarrDownload) {
  using playback::PlayableSubtitle;
  const PlayableSubtitle full{.ID = "3", .Language = "fre", .DeliveryMethod = "External"};
  const PlayableSubtitle forced{
      .ID = "4", .Language = "fr", .IsForced = true, .DeliveryMethod = "external"};
  const PlayableSubtitle embedded{
      .ID = "5", .Language = "fr", .IsForced = true, .DeliveryMethod = "Embed"};
  const SubtitleCandidate frForced{.Language = "fr", .Forced = true};
  EXPECT_EQ(newestSubtitleID({full, forced, embedded}, frForced), "4");
  EXPECT_EQ(newestSubtitleID({full}, frForced), "3");
  EXPECT_EQ(newestSubtitleID({embedded}, frForced), "");
  EXPECT_EQ(newestSubtitleID({full, forced}, SubtitleCandidate{.Language = ""}), "");
  EXPECT_EQ(newestSubtitleID({full, full}, SubtitleCandidate{.Language = "fr"}), "3");
}

TEST(SubtitleCandidates, DownloadTexts) {
  EXPECT_EQ(downloadedSubtitleMessage({.Language = "en"}), "English subtitles downloaded.");
  // A label that is not blank is used exactly as given, surrounding spaces included.
  EXPECT_EQ(downloadedSubtitleMessage({.Language = "en", .LanguageLabel = " Anglais "}),
            " Anglais  subtitles downloaded.");
  EXPECT_EQ(downloadedSubtitleMessage({}), "Unknown subtitles downloaded.");
  // The quota case is told by the error's type, and its "5 hours" is not passed on. Other errors
  // become one general sentence, so service details such as a status code stay out of the viewer's
  // answer.
  EXPECT_EQ(subtitleDownloadFailureMessage(
                platform::Error::make<opensubtitles::QuotaError>("5 hours")),
            "today's subtitle downloads have been used up");
  EXPECT_EQ(subtitleDownloadFailureMessage(platform::Error("bazarr: status 500: x")),
            "the subtitle could not be downloaded");
  // An empty error list means the search ran and found nothing, which is worded differently from a
  // service that failed.
  EXPECT_EQ(subtitleFailureMessage({}), "No subtitles were found for this release.");
  EXPECT_EQ(subtitleFailureMessage({platform::Error("x")}), "The subtitle service did not answer.");
}

TEST(SubtitleProviders, CatalogueMatching) {
  const std::vector<bazarr::Movie> films = {
      {.RadarrID = 1, .Title = "Dune", .Year = "1984"},
      {.RadarrID = 2, .Title = "Dune", .Year = "2021"},
      {.RadarrID = 3, .Title = "Amelie", .Year = "2001"},
      {.RadarrID = 4, .Title = "Star Wars: A New-Hope", .Year = " 1977 "},
  };
  // Turns a miss into 0, which no film in the list uses as its ID, so hits and misses compare
  // alike.
  const auto id = [&](std::string_view title, std::int64_t year) -> std::int64_t {
    const bazarr::Movie* m = bazarrMovieFor(title, year, films);
    return m ? m->RadarrID : 0;
  };
  EXPECT_EQ(id("Dune", 2021), 2);
  // Year 0 means the year is unknown, and the first film with the title wins. A known year must
  // agree, so 2020 finds neither "Dune".
  EXPECT_EQ(id("Dune", 0), 1);
  EXPECT_EQ(id("Dune", 2020), 0);
  EXPECT_EQ(id("DUNE", 1984), 1);
  EXPECT_EQ(id("Am\u00e9lie", 2001), 0);  // the accented letter is dropped, not folded
  // Punctuation is removed rather than turned into a space, so "New-Hope" equals "newhope"; the
  // spaces around " 1977 " do not matter.
  EXPECT_EQ(id("star wars a newhope", 1977), 4);
  // Nothing is left of this title once its punctuation is gone, and an empty title must not match.
  EXPECT_EQ(id("!!!", 0), 0);

  const std::vector<bazarr::Series> shows = {{.SonarrSeriesID = 7, .Title = "Show", .Year = ""},
                                             {.SonarrSeriesID = 8, .Title = "Show", .Year = "2010"}};
  // The exact year wins although the show without a year is listed first. That one serves as the
  // fallback for 1999, which no entry carries.
  EXPECT_EQ(bazarrSeriesFor("Show", 2010, shows)->SonarrSeriesID, 8);
  EXPECT_EQ(bazarrSeriesFor("Show", 1999, shows)->SonarrSeriesID, 7);

  const std::vector<bazarr::Episode> eps = {{.SonarrEpisodeID = 30, .Season = 0, .Episode = 3},
                                            {.SonarrEpisodeID = 12, .Season = 1, .Episode = 2}};
  // Season 0 is a real season and must not be read as "not given".
  EXPECT_EQ(bazarrEpisodeFor(eps, 0, 3)->SonarrEpisodeID, 30);
  EXPECT_EQ(bazarrEpisodeFor(eps, 1, 2)->SonarrEpisodeID, 12);
  EXPECT_EQ(bazarrEpisodeFor(eps, 0, 0), nullptr);
  EXPECT_EQ(bazarrEpisodeFor(eps, -1, 3), nullptr);

  // Numbers are padded to two digits but never cut, so season 101 keeps all three.
  EXPECT_EQ(episodeTitle("Show", 1, 2), "Show S01E02");
  EXPECT_EQ(episodeTitle("Show", 101, 2), "Show S101E02");
}

// Eight bytes of the hash give 16 hex digits. Without a separator, {"ab", "c", ""} and {"a", "bc",
// ""} would both hash "abc" and collide. The expected input is built with an explicit length of 5,
// since a string made from the bare literal would end at its first NUL.
TEST(SubtitleProviders, CredentialFingerprint) {
  const std::string a = credentialFingerprint({"key", "user", "pass"});
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a, credentialFingerprint({"key", "user", "pass"}));
  EXPECT_NE(a, credentialFingerprint({"key", "user", "pass2"}));
  // The separator keeps the parts apart.
  EXPECT_NE(credentialFingerprint({"ab", "c", ""}), credentialFingerprint({"a", "bc", ""}));
  // SHA-256 of "k\0u\0p", first 8 bytes.
  EXPECT_EQ(credentialFingerprint({"k", "u", "p"}),
            platform::hexEncode(platform::sha256(std::string("k\0u\0p", 5)).substr(0, 8)));
}

}  // namespace
}  // namespace halvo::api
