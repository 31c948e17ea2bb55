// Subtitles the viewer may download: what Bazarr and OpenSubtitles offer turned into one kind
// of record, scored, ranked and labelled for the television, and the checks that record passes
// when the television sends it back to be downloaded. Pure functions over values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bazarr/client.h"
#include "opensubtitles/client.h"
#include "platform/core/error.h"
#include "platform/json/decode.h"
#include "playback/subtitles.h"

namespace halvo::platform::json {
class Writer;
}

namespace halvo::api {

// One downloadable subtitle. JSON members in this order: "source" (left out when empty),
// "token", "language", "languageLabel", "provider", "score", "forced", "hearingImpaired",
// "originalFormat", "machineOnly" (left out when false), "label".
struct SubtitleCandidate {
  std::string Source;         // "bazarr" or "opensubtitles"; empty is Bazarr
  std::string Token;          // Bazarr's subtitle id, or the OpenSubtitles file id in decimal
  std::string Language;       // normalised
  std::string LanguageLabel;  // the label of the service's language
  std::string Provider;       // Bazarr's provider name, or "OpenSubtitles"
  std::int64_t Score = 0;     // 0 to 100
  bool Forced = false;
  bool HearingImpaired = false;
  bool OriginalFormat = false;  // Bazarr's flag; false for OpenSubtitles
  bool MachineOnly = false;     // machine translated (OpenSubtitles only)
  std::string Label;            // the line the television shows, set by the ranking
};

platform::Status writeJSON(platform::json::Writer& w, const SubtitleCandidate& c);
// Reads the members above (unknown ones ignored), as the television echoes a candidate back.
const platform::json::Binding<SubtitleCandidate>& jsonBinding(const SubtitleCandidate*);

// What the provider searches of one request found, in order of arrival, and how they failed.
struct ProviderSubtitles {
  std::vector<SubtitleCandidate> found;
  std::vector<platform::Error> failures;
};

// What fetching a subtitle did: stored it (OpenSubtitles) or had it written beside the media,
// where Emby must look for it (Bazarr).
struct FetchedSubtitle {
  std::string StoredID;
  bool RefreshEmby = false;
};

// At most this many candidates are answered.
inline constexpr std::size_t kMaxSubtitleCandidates = 12;

// The languages OpenSubtitles is asked for: English always, after the viewer's language when it
// is another one (["pt", "en"]; ["en"] for "", "auto" or English).
std::vector<std::string> openSubtitlesLanguages(std::string_view language);

// Bazarr's offers in its order, those without a token left out.
std::vector<SubtitleCandidate> bazarrCandidates(const std::vector<bazarr::Subtitle>& subs);
// OpenSubtitles' results in its order, those without a file id left out.
std::vector<SubtitleCandidate> openSubtitlesCandidates(
    const std::vector<opensubtitles::Subtitle>& subs);

// The rating × 10 (truncated; 55 without a rating), +5 from a trusted uploader, +3 at 1000
// downloads, −25 machine translated, kept within 0 to 100.
std::int64_t openSubtitlesScore(const opensubtitles::Subtitle& sub);
std::int64_t clampPercent(std::int64_t n);

// 2 forced, else 1 for the hearing impaired, else 0.
int candidateVariantRank(const SubtitleCandidate& c);
// The language label, then " · Forced" or " · Hearing impaired", " · Machine translated", and
// " · N% match" for a score above 0.
std::string mergedCandidateLabel(const SubtitleCandidate& c);
// Sorted (stably) by: the preferred language first (none for "" or "auto"), human before
// machine translations, full before hearing impaired before forced, higher score first; the
// first 12, each labelled.
std::vector<SubtitleCandidate> rankMergedCandidates(std::vector<SubtitleCandidate> found,
                                                    std::string_view language);

// The empty answer's sentence: "The subtitle service did not answer." after a failed search,
// else "No subtitles were found for this release.".
std::string subtitleFailureMessage(const std::vector<platform::Error>& failures);

// --- the candidate sent back for a download ---------------------------------------------------

// The most the echoed texts may hold: a label is shown and stored, a provider and a token go
// into Bazarr's form (the same limits as the Bazarr client's).
inline constexpr std::size_t kMaxCandidateLabelBytes = 256;
inline constexpr std::size_t kMaxCandidateProviderBytes = bazarr::kMaxProviderBytes;
inline constexpr std::size_t kMaxCandidateTokenBytes = bazarr::kMaxTokenBytes;

// Prepares an echoed candidate for a download: its language normalised, and then, when it is not
// 2 or 3 lower-case ASCII letters, "und" (an empty one stays empty). Fails when a text is over its
// cap or holds a control character (C0, DEL, C1): such a candidate did not come from a search.
platform::Result<SubtitleCandidate> downloadableCandidate(SubtitleCandidate c);

// The track a Bazarr download produced: among the external tracks in the candidate's language,
// the first with the most of its forced and hearing-impaired flags matching (forced counts
// double); "" without a language or such a track.
std::string newestSubtitleID(const std::vector<playback::PlayableSubtitle>& tracks,
                             const SubtitleCandidate& c);

// "<label> subtitles downloaded." (the candidate's language label when not blank, else the
// label of its language).
std::string downloadedSubtitleMessage(const SubtitleCandidate& c);
// "today's subtitle downloads have been used up" for OpenSubtitles' quota, else "the subtitle
// could not be downloaded".
std::string subtitleDownloadFailureMessage(const platform::Error& err);

}  // namespace halvo::api
