/*
 * Builds and recognises the colon-separated ids of subtitles the gateway keeps, gives those files
 * labels, formats and MIME types, and folds them into Emby's track list. The id builders and
 * isFixedSubtitleID share one layout, so a change to the parts or their order has to be made on
 * both sides. mergeSubtitleTracks brings the pieces together: it compares tracks by variant key
 * and tells corrected copies apart by id alone. Nothing here keeps state between calls.
 */
#include "playback/stored.h"

#include <unordered_set>

#include "platform/core/text.h"

namespace halvo::playback {

namespace {

// Keeps the language part of an id from being empty. The result points into the argument or at a
// literal, so it must be used while the argument still lives.
std::string_view orUndetermined(std::string_view language) {
  return language.empty() ? std::string_view("und") : language;
}

}  // namespace

bool isStoredSubtitleID(std::string_view id) { return id.starts_with(kStoredSubtitlePrefix); }

std::string storedSubtitleID(std::string_view itemId, std::string_view language, bool forced,
                             bool hearingImpaired) {
  // Two forced downloads that differ only in the hearing impaired flag get the same id, since
  // forced is tested first.
  std::string_view variant = forced ? "forced" : hearingImpaired ? "sdh" : "plain";
  std::string id(kStoredSubtitlePrefix);
  id.append(itemId).append(":").append(orUndetermined(language)).append(":").append(variant);
  return id;
}

std::string fixedSubtitleID(std::string_view itemId, std::string_view language,
                            std::string_view sourceTrackId) {
  if (sourceTrackId.starts_with(kStoredSubtitlePrefix)) {
    sourceTrackId.remove_prefix(kStoredSubtitlePrefix.size());
  }
  std::string source(sourceTrackId);
  // A colon left in the source would add parts to the id; with dashes the source stays one part,
  // the fifth.
  for (char& c : source) {
    if (c == ':') c = '-';
  }
  std::string id(kStoredSubtitlePrefix);
  id.append(itemId).append(":").append(orUndetermined(language)).append(":fixed:").append(source);
  return id;
}

bool isFixedSubtitleID(std::string_view id) {
  // gw : item : language : fixed : source
  for (int part = 0; part < 3; ++part) {
    const auto colon = id.find(':');
    if (colon == std::string_view::npos) return false;
    id.remove_prefix(colon + 1);
  }
  // Without a fifth part find returns npos and substr takes the whole rest, so "gw:abc:en:fixed"
  // counts as well.
  return id.substr(0, id.find(':')) == "fixed";
}

std::string storedSubtitleLabel(std::string_view languageLabel, std::string_view language,
                                bool forced, bool hearingImpaired) {
  // Trimming only decides whether the label is blank; a label that is used keeps its own spaces.
  std::string label = platform::trimSpace(languageLabel).empty()
                          ? subtitleLanguageLabel(language)
                          : std::string(languageLabel);
  if (forced) {
    label += " \u00b7 Forced";
  } else if (hearingImpaired) {
    label += " \u00b7 Hearing impaired";
  }
  label += " \u00b7 Downloaded";
  return label;
}

std::string subtitleFormatFromName(std::string_view fileName) {
  const auto dot = fileName.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == fileName.size()) return "srt";
  std::string ext = platform::toLower(fileName.substr(dot + 1));
  if (ext == "srt" || ext == "vtt" || ext == "ass" || ext == "ssa") return ext;
  return "srt";
}

std::string storedSubtitleMIME(std::string_view format) {
  const std::string f = platform::toLower(platform::trimSpace(format));
  if (f == "ass" || f == "ssa") return "text/x-ssa";
  if (f == "vtt") return "text/vtt";
  return "application/x-subrip";
}

// Normalising first is what makes a stored "en" match Emby's "eng".
std::string subtitleVariantKey(const PlayableSubtitle& t) {
  std::string key = normalizeSubtitleLanguage(t.Language);
  key += t.IsForced ? "|true" : "|false";
  key += t.IsHearingImpaired ? "|true" : "|false";
  return key;
}

std::vector<PlayableSubtitle> mergeSubtitleTracks(std::vector<PlayableSubtitle> emby,
                                                  const std::vector<PlayableSubtitle>& stored) {
  if (stored.empty()) return emby;
  std::unordered_set<std::string> offered;
  // Only Emby's keys go in, and stored ones are not added later, so two stored tracks of the same
  // variant are both listed when Emby lacks it.
  for (const PlayableSubtitle& t : emby) offered.insert(subtitleVariantKey(t));
  for (const PlayableSubtitle& t : stored) {
    if (isFixedSubtitleID(t.ID) || !offered.contains(subtitleVariantKey(t))) emby.push_back(t);
  }
  return emby;
}

}  // namespace halvo::playback
