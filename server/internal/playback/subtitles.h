// Subtitle tracks as the television receives them, the one table of subtitle languages, and
// the rules built on them: normalising any language text to a code of the table, the label
// shown for a language, which track is switched on when playback starts, and which tracks may
// serve as the timing reference of a repair.
//
// Pure functions over values; the table is built into the program and never changes.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace halvo::platform::json {
class Writer;
}

namespace halvo::playback {

// One subtitle track, whether Emby holds it or the gateway stored it. JSON members in this
// order: "id", "url", "mimeType", "language" (left out when empty), "label" (left out when
// empty), "isDefault", "isForced", "isHearingImpaired", "deliveryMethod", "codec" (left out
// when empty).
struct PlayableSubtitle {
  // Emby's subtitle stream index in decimal ("3"), or a stored subtitle's id ("gw:...").
  std::string ID;
  // Where the player fetches the file as a sidecar; empty when it cannot.
  std::string URL;
  std::string MimeType;
  // As the source gave it (trimmed), never normalised here.
  std::string Language;
  std::string Label;
  bool IsDefault = false;  // stored tracks never are
  bool IsForced = false;
  bool IsHearingImpaired = false;
  std::string DeliveryMethod;  // Emby's, or "External" for a stored track
  std::string Codec;
};

platform::Status writeJSON(platform::json::Writer& w, const PlayableSubtitle& track);
// A list of tracks as a JSON array ([] when empty).
platform::Status writeJSON(platform::json::Writer& w, const std::vector<PlayableSubtitle>& tracks);

// One row of the language table: the code used everywhere, the English name, and other codes
// (lower case) that mean the same language.
struct SubtitleLanguage {
  std::string_view Value;
  std::string_view Label;
  std::vector<std::string_view> Aliases;
};

// The 27 subtitle languages, in their significant order (the preference lists them so, and
// the normaliser takes the first row that matches).
const std::vector<SubtitleLanguage>& subtitleLanguages();

// The preference value that means no particular language (as does an empty one).
inline constexpr std::string_view kAutoLanguage = "auto";

// A language text as a code of the table: trimmed and lower-cased, cut before the first "-"
// or "_" that is not its first character ("pt-br" is "pt"), then the first row whose code or
// alias equals it. A language outside the table passes through as cut ("sr" stays "sr");
// blank gives "".
std::string normalizeSubtitleLanguage(std::string_view raw);

// The name shown for a language: the table's label of its normalised code ("English"), else
// the code in upper case ("SR"), else "Unknown".
std::string subtitleLanguageLabel(std::string_view raw);

// The id of the track to switch on at playback start, or "" for none. Off, or no tracks: "".
// No particular language: the first forced track, else the first default one, else the first.
// A language: the best track in it (bestSubtitleInLanguage), else the first forced track in
// any language, else "".
std::string selectSubtitle(const std::vector<PlayableSubtitle>& tracks, bool enabled,
                           std::string_view language);

// The preferred track in one normalised language: by weight default 5, plain 4, hearing
// impaired 2, forced 1 (tested in the order forced, hearing impaired, default), the first of
// the best weight winning; "" when no track is in the language.
std::string bestSubtitleInLanguage(const std::vector<PlayableSubtitle>& tracks,
                                   std::string_view language);

// The id of the first track that passes `test`, or "".
std::string firstSubtitleWhere(const std::vector<PlayableSubtitle>& tracks,
                               const std::function<bool(const PlayableSubtitle&)>& test);

// The tracks that may give a repair of `target` its timing, in the order they are tried: every
// other track that is not forced and is stored or has a URL, ranked (stably) same language as
// the target (compared ignoring case, when the target has one) first, then Emby's tracks, then
// stored ones.
std::vector<PlayableSubtitle> referenceCandidates(const PlayableSubtitle& target,
                                                  const std::vector<PlayableSubtitle>& tracks);

// Whether some track of the list has at least one reference candidate in it (the part of
// "subtitleFixAvailable" that does not depend on having a store).
bool anyRepairReference(const std::vector<PlayableSubtitle>& tracks);

}  // namespace halvo::playback
