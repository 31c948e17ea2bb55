// Subtitle files the gateway stores itself (a provider download that cannot be written beside
// the media, a re-timed copy): their ids, labels, formats and MIME types, and how an item's
// stored files join the tracks Emby offers.
//
// Stored ids begin "gw:" (an Emby track's id is a decimal stream index) and are database keys
// only: nothing here or elsewhere turns one into a file path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "playback/subtitles.h"

namespace halvo::playback {

inline constexpr std::string_view kStoredSubtitlePrefix = "gw:";

// Whether a track id names a stored subtitle.
bool isStoredSubtitleID(std::string_view id);

// The id of a downloaded copy: "gw:<item>:<language or und>:<forced|sdh|plain>" (forced wins
// over hearing impaired). The language is used as given (callers pass it normalised).
std::string storedSubtitleID(std::string_view itemId, std::string_view language, bool forced,
                             bool hearingImpaired);
// The id of a copy with corrected timing: "gw:<item>:<language or und>:fixed:<source>", the
// source track's id without a leading "gw:" and with every ":" as "-".
std::string fixedSubtitleID(std::string_view itemId, std::string_view language,
                            std::string_view sourceTrackId);
// Whether a stored id is a corrected copy (its fourth part is "fixed").
bool isFixedSubtitleID(std::string_view id);

// The label stored with a downloaded copy: the provider's language label when not blank (as
// given), else subtitleLanguageLabel of the language; then " · Forced" or
// " · Hearing impaired"; always " · Downloaded".
std::string storedSubtitleLabel(std::string_view languageLabel, std::string_view language,
                                bool forced, bool hearingImpaired);

// The format of a downloaded file from its name: the extension lower-cased when it is "srt",
// "vtt", "ass" or "ssa"; "srt" for anything else (no extension, a final dot, another one).
std::string subtitleFormatFromName(std::string_view fileName);

// The MIME type of a stored format (trimmed, case ignored): "text/x-ssa" for ass and ssa,
// "text/vtt" for vtt, "application/x-subrip" for everything else.
std::string storedSubtitleMIME(std::string_view format);

// "<normalised language>|<forced>|<hearing impaired>" ("en|false|true"): a stored track with
// the key of one of Emby's tracks offers nothing Emby does not.
std::string subtitleVariantKey(const PlayableSubtitle& track);

// Emby's tracks in their order, then the stored ones (in theirs) whose variant Emby does not
// already offer; corrected copies always, since they share their source's key.
std::vector<PlayableSubtitle> mergeSubtitleTracks(std::vector<PlayableSubtitle> emby,
                                                  const std::vector<PlayableSubtitle>& stored);

}  // namespace halvo::playback
