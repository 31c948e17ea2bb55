/*
 * Turns a Sonarr episode or a Radarr film into a schedule item and writes that item as JSON. The
 * two conversion functions first call fillCommon for the shared members, then add labels,
 * availability and lifecycle; encodeItem afterwards writes the result through writeCommon and the
 * members of its kind. An empty string or a zero set during conversion is what makes the writers
 * leave an optional member out, so the two halves must agree. Times are shown in the zone passed
 * in, and now is a parameter, so one now can serve a whole batch.
 */
#include "airing/items.h"

#include <fmt/format.h>

#include <limits>

#include "platform/core/text.h"

namespace halvo::airing {

namespace json = platform::json;

namespace {

// Sixty seconds of 10,000,000 ticks each.
constexpr std::int64_t kTicksPerMinute = 600'000'000;

// Writes members only; the caller opens and closes the object and may add its own members after
// these.
void writeCommon(json::Writer& w, const ScheduleItemBase& i) {
  w.key("Id").string(i.Id).key("Name").string(i.Name).key("Type").string(i.Type);
  if (!i.Overview.empty()) w.key("Overview").string(i.Overview);
  if (i.ProductionYear != 0) w.key("ProductionYear").int64(i.ProductionYear);
  if (i.RunTimeTicks != 0) w.key("RunTimeTicks").int64(i.RunTimeTicks);
  w.key("Genres").beginArray();
  for (const auto& g : i.Genres) w.string(g);
  w.endArray();
  w.key("ImageTags").stringMap(i.ImageTags);
  w.key("BackdropImageTags").beginArray();
  for (const auto& b : i.BackdropImageTags) w.string(b);
  w.endArray();
  w.key("HalvoSource").string(i.HalvoSource);
}

// For members a reader should find missing rather than empty. Those written directly with key()
// appear even when their text is empty.
void optional(json::Writer& w, std::string_view key, const std::string& value) {
  if (!value.empty()) w.key(key).string(value);
}

std::string zoned(const Time& t, const Location& zone) { return t.in(zone).formatRFC3339(); }

// The common members of an item: identity, text, runtime, genres ([] rather than null when
// there are none) and the two image members, whose tag is the source's name.
void fillCommon(ScheduleItemBase& item, std::string id, std::string_view type,
                std::string_view source, const std::string& name, const std::string& overview,
                std::int64_t year, std::int64_t runtime,
                const std::optional<std::vector<std::string>>& genres,
                const std::optional<std::vector<arr::Image>>& images) {
  item.Id = std::move(id);
  item.Name = name;
  item.Type = type;
  item.Overview = overview;
  item.ProductionYear = year;
  item.RunTimeTicks = runtimeTicks(runtime);
  // Absent genres leave the list empty, which writeCommon writes as [].
  if (genres) item.Genres = *genres;
  // The tag names the source and not the picture, so it stays the same when the cover changes.
  if (hasCover(images, "poster")) item.ImageTags.emplace("Primary", std::string(source));
  if (hasCover(images, "fanart")) item.BackdropImageTags.emplace_back(source);
  item.HalvoSource = source;
}

}  // namespace

void writeJSON(json::Writer& w, const SonarrScheduleItem& i) {
  w.beginObject();
  writeCommon(w, i);
  w.key("HalvoEpisodeTitle").string(i.HalvoEpisodeTitle);
  w.key("HalvoEpisodeCode").string(i.HalvoEpisodeCode);
  // An undated episode has no air time, so the member is left out. A film's is written
  // unconditionally below, because its release always carries a time.
  optional(w, "HalvoAirsAt", i.HalvoAirsAt);
  optional(w, "HalvoAddedAt", i.HalvoAddedAt);
  w.key("HalvoAirDayLabel").string(i.HalvoAirDayLabel);
  w.key("HalvoAirLabel").string(i.HalvoAirLabel);
  w.key("HalvoAvailability").string(i.HalvoAvailability);
  w.key("HalvoAvailabilityText").string(i.HalvoAvailabilityText);
  optional(w, "HalvoEpisodeEvent", i.HalvoEpisodeEvent);
  optional(w, "HalvoLifecycle", i.HalvoLifecycle);
  optional(w, "HalvoLifecycleText", i.HalvoLifecycleText);
  w.key("HalvoPlayable").boolean(i.HalvoPlayable);
  optional(w, "HalvoSeriesItemId", i.HalvoSeriesItemId);
  optional(w, "ParentLogoItemId", i.ParentLogoItemId);
  optional(w, "ParentLogoImageTag", i.ParentLogoImageTag);
  w.endObject();
}

void writeJSON(json::Writer& w, const RadarrScheduleItem& i) {
  w.beginObject();
  writeCommon(w, i);
  w.key("HalvoAirsAt").string(i.HalvoAirsAt);
  w.key("HalvoAirDayLabel").string(i.HalvoAirDayLabel);
  w.key("HalvoAirLabel").string(i.HalvoAirLabel);
  w.key("HalvoAvailability").string(i.HalvoAvailability);
  w.key("HalvoAvailabilityText").string(i.HalvoAvailabilityText);
  optional(w, "HalvoLifecycle", i.HalvoLifecycle);
  optional(w, "HalvoLifecycleText", i.HalvoLifecycleText);
  w.key("HalvoPlayable").boolean(i.HalvoPlayable);
  w.endObject();
}

std::string encodeItem(const SonarrScheduleItem& item) {
  std::string out;
  json::Writer w(out);
  writeJSON(w, item);
  return out;
}

std::string encodeItem(const RadarrScheduleItem& item) {
  std::string out;
  json::Writer w(out);
  writeJSON(w, item);
  return out;
}

// Two digits is a minimum width, not a limit: season 1 episode 7 gives S01E07, episode 100 gives
// S01E100.
std::string episodeCode(const sonarr::Episode& e) {
  return fmt::format("S{:02}E{:02}", e.SeasonNumber, e.EpisodeNumber);
}

std::int64_t itemSeriesID(const sonarr::Episode& e) {
  return e.Series.ID > 0 ? e.Series.ID : e.SeriesID;
}

std::int64_t runtimeTicks(std::int64_t minutes) {
  // The limit is 15,372,286,728 minutes. It is tested before multiplying because signed overflow
  // is undefined behaviour in C++. A runtime of 45 gives 27,000,000,000 ticks; one beyond the
  // limit gives 0, which writeCommon then omits.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / kTicksPerMinute;
  if (minutes > kMax || minutes < -kMax) return 0;
  return minutes * kTicksPerMinute;
}

// An absent list counts as having no covers.
bool hasCover(const std::optional<std::vector<arr::Image>>& images, std::string_view coverType) {
  if (!images) return false;
  for (const auto& image : *images) {
    if (platform::equalFold(image.CoverType, coverType)) return true;
  }
  return false;
}

SonarrScheduleItem toSonarrScheduleItem(const sonarr::Episode& e, const Time& now,
                                        const Location& zone, const SeriesIndex* index) {
  const sonarr::Series& series = e.Series;
  SonarrScheduleItem item;
  fillCommon(item, fmt::format("sonarr:{}:{}", itemSeriesID(e), e.ID), "HalvoSonarrEpisode",
             "sonarr", series.Title, e.Overview, series.Year, e.Runtime, series.Genres,
             series.Images);
  item.HalvoEpisodeTitle = e.Title;
  item.HalvoEpisodeCode = episodeCode(e);

  if (e.AirDateUTC) {
    item.HalvoAirsAt = zoned(*e.AirDateUTC, zone);
    item.HalvoAirDayLabel = scheduleAirDayLabel(*e.AirDateUTC, now, zone);
    item.HalvoAirLabel = scheduleAirLabel(*e.AirDateUTC, now, zone);
  } else {
    // With no air time there is nothing to compute a day or hour from, so fixed texts stand in and
    // HalvoAirsAt stays empty.
    item.HalvoAirDayLabel = "Upcoming";
    item.HalvoAirLabel = "Coming up";
  }

  // The first matching branch wins, so their order is the rule: a file outranks a grab, and a grab
  // outranks monitoring. An unmonitored episode that was grabbed therefore shows as downloading.
  if (e.HasFile) {
    item.HalvoAvailability = "available";
    item.HalvoAvailabilityText = "Downloaded";
    // The added time replaces "Downloaded" only when the file record and its date are both there.
    if (e.EpisodeFile && e.EpisodeFile->DateAdded) {
      item.HalvoAvailabilityText = "Added at " + clockText(*e.EpisodeFile->DateAdded, zone);
      item.HalvoAddedAt = zoned(*e.EpisodeFile->DateAdded, zone);
    }
  } else if (e.Grabbed) {
    item.HalvoAvailability = "downloading";
    item.HalvoAvailabilityText = "Downloading";
  } else if (e.Monitored && e.AirDateUTC && *e.AirDateUTC < now) {
    // The comparison is strict, so an episode airing exactly at now still counts as upcoming.
    item.HalvoAvailability = "awaiting";
    item.HalvoAvailabilityText = "Awaiting download";
  } else if (e.Monitored) {
    // Reached by monitored episodes that have not aired yet and by those without an air time.
    item.HalvoAvailability = "upcoming";
    item.HalvoAvailabilityText = "Upcoming";
  } else {
    item.HalvoAvailability = "unmonitored";
    item.HalvoAvailabilityText = "Not monitored";
  }

  item.HalvoEpisodeEvent = scheduleEpisodeEvent(e);
  LifecycleTag tag = seriesLifecycleTag(series.Status);
  // The tag is a local copy used nowhere else, so its strings can be moved out.
  item.HalvoLifecycle = std::move(tag.Status);
  item.HalvoLifecycleText = std::move(tag.Label);
  // Without an index the three link members stay empty and are left out of the JSON. The library
  // is searched by title and year, not by Sonarr's id, and the series link and the logo are looked
  // up separately, so either may be found without the other.
  if (index != nullptr) {
    item.HalvoSeriesItemId = index->lookup(series.Title, series.Year);
    if (const SeriesReference* logo = index->logo(series.Title, series.Year)) {
      item.ParentLogoItemId = logo->ID;
      item.ParentLogoImageTag = logo->LogoTag;
    }
  }
  return item;
}

RadarrScheduleItem toRadarrScheduleItem(const radarr::Movie& m, const RadarrRelease& release,
                                        const Time& now, const Location& zone) {
  RadarrScheduleItem item;
  fillCommon(item, fmt::format("radarr:{}", m.ID), "HalvoRadarrMovie", "radarr", m.Title,
             m.Overview, m.Year, m.Runtime, m.Genres, m.Images);
  item.HalvoAirsAt = zoned(release.at, zone);
  item.HalvoAirDayLabel = scheduleAirDayLabel(release.at, now, zone);
  // The estimated flag goes to the label as well, so that it can differ from the label of a known
  // date.
  item.HalvoAirLabel = digitalReleaseLabel(release.at, now, zone, release.estimated);

  // Upcoming is the starting value and the branches below override it. A film that is monitored,
  // has no file and is released at now or later keeps it.
  item.HalvoAvailability = "upcoming";
  item.HalvoAvailabilityText =
      release.estimated ? "Estimated digital release" : "Upcoming digital release";
  // A file is checked first, so a downloaded film shows as available even when it is unmonitored
  // or its release is still ahead.
  if (m.HasFile) {
    item.HalvoAvailability = "available";
    item.HalvoAvailabilityText = "Downloaded";
    if (m.MovieFile && m.MovieFile->DateAdded)
      item.HalvoAvailabilityText = "Added at " + clockText(*m.MovieFile->DateAdded, zone);
  } else if (!m.Monitored) {
    // Tested before the release date: an unmonitored film without a file is not awaiting a
    // download, however long it has been out.
    item.HalvoAvailability = "unmonitored";
    item.HalvoAvailabilityText = "Not monitored";
  } else if (release.at < now) {
    // An estimated release counts here like a known one, so once it has passed the text no longer
    // says that it was estimated.
    item.HalvoAvailability = "awaiting";
    item.HalvoAvailabilityText = "Awaiting download";
  }

  LifecycleTag tag = movieLifecycleTag(m.Status);
  item.HalvoLifecycle = std::move(tag.Status);
  item.HalvoLifecycleText = std::move(tag.Label);
  return item;
}

}  // namespace halvo::airing
