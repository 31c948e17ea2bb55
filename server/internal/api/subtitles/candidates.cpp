#include "api/subtitles/candidates.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/core/text.h"
#include "platform/json/json.h"

namespace halvo::api {

namespace json = platform::json;
using platform::Fail;
using platform::Status;

namespace {

constexpr std::string_view kSeparator = " \u00b7 ";

bool blank(std::string_view s) { return platform::trimSpace(s).empty(); }

bool isLanguageCode(std::string_view s) {
  if (s.size() < 2 || s.size() > 3) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

Status writeJSON(json::Writer& w, const SubtitleCandidate& c) {
  w.beginObject();
  if (!c.Source.empty()) w.key("source").string(c.Source);
  w.key("token").string(c.Token);
  w.key("language").string(c.Language);
  w.key("languageLabel").string(c.LanguageLabel);
  w.key("provider").string(c.Provider);
  w.key("score").int64(c.Score);
  w.key("forced").boolean(c.Forced);
  w.key("hearingImpaired").boolean(c.HearingImpaired);
  w.key("originalFormat").boolean(c.OriginalFormat);
  if (c.MachineOnly) w.key("machineOnly").boolean(true);
  w.key("label").string(c.Label);
  w.endObject();
  return w.status();
}

const json::Binding<SubtitleCandidate>& jsonBinding(const SubtitleCandidate*) {
  static const auto b = json::Binding<SubtitleCandidate>("api.subtitleCandidate")
                            .field("source", &SubtitleCandidate::Source)
                            .field("token", &SubtitleCandidate::Token)
                            .field("language", &SubtitleCandidate::Language)
                            .field("languageLabel", &SubtitleCandidate::LanguageLabel)
                            .field("provider", &SubtitleCandidate::Provider)
                            .field("score", &SubtitleCandidate::Score, "int")
                            .field("forced", &SubtitleCandidate::Forced)
                            .field("hearingImpaired", &SubtitleCandidate::HearingImpaired)
                            .field("originalFormat", &SubtitleCandidate::OriginalFormat)
                            .field("machineOnly", &SubtitleCandidate::MachineOnly)
                            .field("label", &SubtitleCandidate::Label);
  return b;
}

std::vector<std::string> openSubtitlesLanguages(std::string_view language) {
  std::string lang = playback::normalizeSubtitleLanguage(language);
  if (lang.empty() || lang == playback::kAutoLanguage || lang == "en") return {"en"};
  return {std::move(lang), "en"};
}

std::vector<SubtitleCandidate> bazarrCandidates(const std::vector<bazarr::Subtitle>& subs) {
  std::vector<SubtitleCandidate> out;
  for (const auto& s : subs) {
    if (blank(s.Token)) continue;
    out.push_back(SubtitleCandidate{
        .Source = "bazarr",
        .Token = s.Token,
        .Language = playback::normalizeSubtitleLanguage(s.Language),
        .LanguageLabel = playback::subtitleLanguageLabel(s.Language),
        .Provider = s.Provider,
        .Score = clampPercent(s.Score),
        .Forced = s.Forced,
        .HearingImpaired = s.HearingImpaired,
        .OriginalFormat = s.OriginalFormat,
    });
  }
  return out;
}

std::vector<SubtitleCandidate> openSubtitlesCandidates(
    const std::vector<opensubtitles::Subtitle>& subs) {
  std::vector<SubtitleCandidate> out;
  for (const auto& s : subs) {
    if (s.FileID <= 0) continue;
    out.push_back(SubtitleCandidate{
        .Source = "opensubtitles",
        .Token = std::to_string(s.FileID),
        .Language = playback::normalizeSubtitleLanguage(s.Language),
        .LanguageLabel = playback::subtitleLanguageLabel(s.Language),
        .Provider = "OpenSubtitles",
        .Score = openSubtitlesScore(s),
        .Forced = s.Forced,
        .HearingImpaired = s.HearingImpaired,
        .OriginalFormat = false,
        .MachineOnly = s.MachineOnly,
    });
  }
  return out;
}

std::int64_t openSubtitlesScore(const opensubtitles::Subtitle& s) {
  std::int64_t score = 55;
  if (s.Rating > 0) {
    // A rating from outside may be anything; one past 100 clamps the same either way.
    const double tenfold = std::trunc(s.Rating * 10);
    score = tenfold >= 1000 || std::isnan(tenfold) ? 1000 : static_cast<std::int64_t>(tenfold);
  }
  if (s.FromTrusted) score += 5;
  if (s.Downloads >= 1000) score += 3;
  if (s.MachineOnly) score -= 25;
  return clampPercent(score);
}

std::int64_t clampPercent(std::int64_t n) { return std::clamp<std::int64_t>(n, 0, 100); }

int candidateVariantRank(const SubtitleCandidate& c) {
  if (c.Forced) return 2;
  if (c.HearingImpaired) return 1;
  return 0;
}

std::string mergedCandidateLabel(const SubtitleCandidate& c) {
  std::string label =
      blank(c.LanguageLabel) ? playback::subtitleLanguageLabel(c.Language) : c.LanguageLabel;
  if (c.Forced) {
    label.append(kSeparator).append("Forced");
  } else if (c.HearingImpaired) {
    label.append(kSeparator).append("Hearing impaired");
  }
  if (c.MachineOnly) label.append(kSeparator).append("Machine translated");
  if (c.Score > 0) label += fmt::format("{}{}% match", kSeparator, std::min<std::int64_t>(c.Score, 100));
  return label;
}

std::vector<SubtitleCandidate> rankMergedCandidates(std::vector<SubtitleCandidate> found,
                                                    std::string_view language) {
  std::string preferred = playback::normalizeSubtitleLanguage(language);
  if (preferred == playback::kAutoLanguage) preferred.clear();
  std::stable_sort(found.begin(), found.end(),
                   [&](const SubtitleCandidate& a, const SubtitleCandidate& b) {
                     if (!preferred.empty()) {
                       const bool pa = a.Language == preferred, pb = b.Language == preferred;
                       if (pa != pb) return pa;
                     }
                     if (a.MachineOnly != b.MachineOnly) return !a.MachineOnly;
                     const int ra = candidateVariantRank(a), rb = candidateVariantRank(b);
                     if (ra != rb) return ra < rb;
                     return a.Score > b.Score;
                   });
  if (found.size() > kMaxSubtitleCandidates) found.resize(kMaxSubtitleCandidates);
  for (auto& c : found) c.Label = mergedCandidateLabel(c);
  return found;
}

std::string subtitleFailureMessage(const std::vector<platform::Error>& failures) {
  return failures.empty() ? "No subtitles were found for this release."
                          : "The subtitle service did not answer.";
}

platform::Result<SubtitleCandidate> downloadableCandidate(SubtitleCandidate c) {
  c.Language = playback::normalizeSubtitleLanguage(c.Language);
  if (!c.Language.empty() && !isLanguageCode(c.Language)) c.Language = "und";
  const struct {
    std::string_view text;
    std::size_t cap;
  } fields[] = {
      {c.Source, kMaxCandidateProviderBytes}, {c.Token, kMaxCandidateTokenBytes},
      {c.Language, 3},                        {c.LanguageLabel, kMaxCandidateLabelBytes},
      {c.Provider, kMaxCandidateProviderBytes}, {c.Label, kMaxCandidateLabelBytes},
  };
  for (const auto& f : fields) {
    if (f.text.size() > f.cap) return Fail("subtitle candidate field too long");
    if (platform::hasControl(f.text)) return Fail("subtitle candidate holds a control character");
  }
  return c;
}

std::string newestSubtitleID(const std::vector<playback::PlayableSubtitle>& tracks,
                             const SubtitleCandidate& c) {
  const std::string wanted = playback::normalizeSubtitleLanguage(c.Language);
  if (wanted.empty()) return "";
  std::string best;
  int bestRank = 0;
  for (const auto& t : tracks) {
    if (playback::normalizeSubtitleLanguage(t.Language) != wanted) continue;
    if (!platform::equalFold(t.DeliveryMethod, "External")) continue;
    int rank = t.IsForced == c.Forced ? 2 : 1;
    if (t.IsHearingImpaired == c.HearingImpaired) rank += 1;
    if (rank > bestRank) {
      bestRank = rank;
      best = t.ID;
    }
  }
  return best;
}

std::string downloadedSubtitleMessage(const SubtitleCandidate& c) {
  const std::string label =
      blank(c.LanguageLabel) ? playback::subtitleLanguageLabel(c.Language) : c.LanguageLabel;
  return label + " subtitles downloaded.";
}

std::string subtitleDownloadFailureMessage(const platform::Error& err) {
  if (err.as<opensubtitles::QuotaError>() != nullptr)
    return "today's subtitle downloads have been used up";
  return "the subtitle could not be downloaded";
}

}  // namespace halvo::api
