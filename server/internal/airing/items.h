// Schedule items: Emby-shaped item objects made from a Sonarr episode or a Radarr film, carrying
// the gateway's own labels for air day, air time, availability, finales and premieres, and
// lifecycle. The home rows, the calendar and (by their ids) the image proxy and client alerts use
// them. Ids are "sonarr:<series id>:<episode id>" and "radarr:<film id>"; "Primary" and
// "Backdrop" of these ids map to the service's poster and fan-art covers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "airing/labels.h"
#include "airing/series_index.h"
#include "platform/core/error.h"
#include "platform/core/timeutil.h"
#include "platform/json/json.h"
#include "radarr/radarr.h"
#include "sonarr/sonarr.h"

namespace halvo::airing {

using platform::Result;
using platform::Status;

// The members both kinds of item begin with, in this order: "Id", "Name", "Type", "Overview"
// (omitted when empty), "ProductionYear", "RunTimeTicks" (each omitted when 0), "Genres" (a
// list, [] when none), "ImageTags" ({"Primary": <source>} or {}), "BackdropImageTags"
// ([<source>] or []), "HalvoSource".
struct ScheduleItemBase {
  std::string Id;
  std::string Name;
  std::string Type;
  std::string Overview;
  std::int64_t ProductionYear = 0;
  std::int64_t RunTimeTicks = 0;
  std::vector<std::string> Genres;
  std::map<std::string, std::string> ImageTags;
  std::vector<std::string> BackdropImageTags;
  std::string HalvoSource;
};

// After the common members ("Type" "HalvoSonarrEpisode", "HalvoSource" "sonarr"):
// "HalvoEpisodeTitle", "HalvoEpisodeCode", "HalvoAirsAt", "HalvoAddedAt" (both omitted when
// empty), "HalvoAirDayLabel", "HalvoAirLabel", "HalvoAvailability", "HalvoAvailabilityText",
// "HalvoEpisodeEvent", "HalvoLifecycle", "HalvoLifecycleText" (omitted when empty),
// "HalvoPlayable" (false), "HalvoSeriesItemId", "ParentLogoItemId", "ParentLogoImageTag"
// (omitted when empty).
struct SonarrScheduleItem : ScheduleItemBase {
  std::string HalvoEpisodeTitle;
  std::string HalvoEpisodeCode;
  std::string HalvoAirsAt;
  std::string HalvoAddedAt;
  std::string HalvoAirDayLabel;
  std::string HalvoAirLabel;
  std::string HalvoAvailability;
  std::string HalvoAvailabilityText;
  std::string HalvoEpisodeEvent;
  std::string HalvoLifecycle;
  std::string HalvoLifecycleText;
  bool HalvoPlayable = false;
  std::string HalvoSeriesItemId;
  std::string ParentLogoItemId;
  std::string ParentLogoImageTag;
};

// After the common members ("Type" "HalvoRadarrMovie", "HalvoSource" "radarr"): "HalvoAirsAt",
// "HalvoAirDayLabel", "HalvoAirLabel", "HalvoAvailability", "HalvoAvailabilityText",
// "HalvoLifecycle", "HalvoLifecycleText" (omitted when empty), "HalvoPlayable" (false).
struct RadarrScheduleItem : ScheduleItemBase {
  std::string HalvoAirsAt;
  std::string HalvoAirDayLabel;
  std::string HalvoAirLabel;
  std::string HalvoAvailability;
  std::string HalvoAvailabilityText;
  std::string HalvoLifecycle;
  std::string HalvoLifecycleText;
  bool HalvoPlayable = false;
};

void writeJSON(platform::json::Writer& w, const SonarrScheduleItem& item);
void writeJSON(platform::json::Writer& w, const RadarrScheduleItem& item);
// The item as one JSON object (the form rows and calendar days carry).
std::string encodeItem(const SonarrScheduleItem& item);
std::string encodeItem(const RadarrScheduleItem& item);

// "S%02dE%02d".
std::string episodeCode(const sonarr::Episode& episode);
// Sonarr's id of the episode's series as items name it: the embedded series' id when above 0,
// else the episode's own "seriesId".
std::int64_t itemSeriesID(const sonarr::Episode& episode);
// Runtime minutes as 100-nanosecond ticks; 0 when the product would not fit 64 bits.
std::int64_t runtimeTicks(std::int64_t minutes);
// Whether the images hold one of this cover type, compared without regard to case.
bool hasCover(const std::optional<std::vector<arr::Image>>& images, std::string_view coverType);

// The item of one episode at `now` in `zone`; `index` (may be null) links it to the library.
SonarrScheduleItem toSonarrScheduleItem(const sonarr::Episode& episode, const Time& now,
                                        const Location& zone, const SeriesIndex* index);
// The item of one film whose effective release is `release`.
RadarrScheduleItem toRadarrScheduleItem(const radarr::Movie& movie, const RadarrRelease& release,
                                        const Time& now, const Location& zone);

}  // namespace halvo::airing
