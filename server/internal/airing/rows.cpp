/*
 * Builds the Sonarr and Radarr schedule rows and the preroll schedule, and converts them to and
 * from JSON. A row builder sorts by date, keeps what falls in a window of whole local days, and
 * encodes each item at once, so a row holds finished JSON texts and not objects. Writing a row
 * copies those texts through, and reading one keeps them raw. The preroll schedule holds plain
 * entries instead, split at tomorrow's local midnight. The decoders return nothing when the text
 * cannot be read, so a half-filled value never reaches a caller.
 */
#include "airing/rows.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/json/decode.h"

namespace halvo::airing {

namespace json = platform::json;

void writeJSON(json::Writer& w, const Row& row) {
  w.beginObject();
  w.key("id").string(row.ID).key("title").string(row.Title).key("kind").string(row.Kind);
  w.key("items");
  // An empty list is written as null, not as []. The binding below reads null as an empty list, so
  // such a row survives a round trip.
  if (row.Items.empty()) {
    w.null();
  } else {
    w.beginArray();
    // The text goes out as it is, so each item must already be one complete JSON value.
    for (const auto& item : row.Items) w.raw(item);
    w.endArray();
  }
  w.endObject();
}

std::string encodeRow(const Row& row) {
  std::string out;
  json::Writer w(out);
  writeJSON(w, row);
  return out;
}

// The pointer is never read; its type only selects the overload. The binding is built on the first
// call and shared afterwards.
const json::Binding<Row>& jsonBinding(const Row*) {
  static const auto b =
      json::Binding<Row>("airing.Row")
          .field("id", &Row::ID)
          .field("title", &Row::Title)
          .field("kind", &Row::Kind)
          .field("items", [](Row& r, const json::Value& v, json::DecodeState& st) {
            // Cleared first, so that null or a wrong type leaves the list empty and not with
            // earlier items.
            r.Items.clear();
            if (v.isNull()) return platform::Ok();
            if (!v.isArray()) {
              // The mismatch is recorded in the decode state and Ok is returned, so this callback
              // does not itself stop the decoding.
              st.typeError(json::kindName(v), "[]json.RawMessage");
              return platform::Ok();
            }
            for (json::Value item : v.elements()) r.Items.emplace_back(item.raw());
            return platform::Ok();
          });
  return b;
}

std::optional<Row> decodeRow(std::string_view text) {
  Row row;
  if (!json::unmarshal(text, row)) return std::nullopt;
  return row;
}

// Puts undated episodes last and keeps the incoming order among equal times, so the same input
// gives the same row.
void sortByAirTime(std::vector<sonarr::Episode>& episodes) {
  std::stable_sort(episodes.begin(), episodes.end(),
                   [](const sonarr::Episode& a, const sonarr::Episode& b) {
                     // With a date missing, a goes first only if it alone has one. Two undated
                     // episodes compare false both ways, which std::stable_sort needs for a valid
                     // order.
                     if (!a.AirDateUTC || !b.AirDateUTC) return a.AirDateUTC && !b.AirDateUTC;
                     return *a.AirDateUTC < *b.AirDateUTC;
                   });
}

// Takes the episodes by value, as the sort reorders them and must not touch the caller's list.
Row buildSonarrRow(std::vector<sonarr::Episode> episodes, const Time& now, const Location& zone,
                   const SeriesIndex* index) {
  sortByAirTime(episodes);
  const Time from = localDayStart(now, zone);
  // Counted in calendar days from the local midnight, so the window ends at the start of a day
  // even across a clock change.
  const Time to = from.startOfDay(kRowDays);
  Row row{std::string(kSonarrRowID), std::string(kSonarrRowTitle), std::string(kSonarrRowKind), {}};
  for (const auto& e : episodes) {
    // The window includes its start and excludes its end. It opens at midnight and not at now, so
    // what aired earlier today stays in the row.
    if (!e.AirDateUTC || *e.AirDateUTC < from || !(*e.AirDateUTC < to)) continue;
    row.Items.push_back(encodeItem(toSonarrScheduleItem(e, now, zone, index)));
  }
  return row;
}

Row buildRadarrRow(const std::vector<radarr::Movie>& movies, const Time& now,
                   const Location& zone) {
  // Pairs a film with its effective release, so that date is worked out once and not in every
  // comparison. The pointer refers into the caller's vector, which outlives this call.
  struct Dated {
    const radarr::Movie* movie;
    std::optional<RadarrRelease> release;
  };
  std::vector<Dated> dated;
  dated.reserve(movies.size());
  for (const auto& m : movies) dated.push_back({&m, effectiveRadarrRelease(m)});
  std::stable_sort(dated.begin(), dated.end(), [](const Dated& a, const Dated& b) {
    // The same rule as in sortByAirTime: films without a release go last and are skipped below.
    if (!a.release || !b.release) return a.release && !b.release;
    return a.release->at < b.release->at;
  });
  const Time from = localDayStart(now, zone);
  const Time to = from.startOfDay(kRowDays);
  Row row{std::string(kRadarrRowID), std::string(kRadarrRowTitle), std::string(kRadarrRowKind), {}};
  for (const auto& d : dated) {
    if (!d.release || d.release->at < from || !(d.release->at < to)) continue;
    row.Items.push_back(encodeItem(toRadarrScheduleItem(*d.movie, *d.release, now, zone)));
  }
  return row;
}

namespace {

void writeEntries(json::Writer& w, const std::vector<PrerollEntry>& entries) {
  w.beginArray();
  for (const auto& e : entries) {
    w.beginObject().key("itemId").string(e.ItemID);
    // The image type and the availability are left out when empty; the other keys are written even
    // with an empty value.
    if (!e.ImageType.empty()) w.key("imageType").string(e.ImageType);
    w.key("series").string(e.Series).key("episode").string(e.Episode);
    w.key("episodeCode").string(e.EpisodeCode).key("schedule").string(e.Schedule);
    if (!e.Availability.empty()) w.key("availability").string(e.Availability);
    w.endObject();
  }
  w.endArray();
}

PrerollEntry prerollEntry(const sonarr::Episode& e) {
  PrerollEntry entry;
  // A missing embedded series id is 0 and falls back to the episode's own, giving ids of the same
  // form as the schedule items, such as "sonarr:12:1207".
  const std::int64_t seriesID = e.Series.ID != 0 ? e.Series.ID : e.SeriesID;
  entry.ItemID = fmt::format("sonarr:{}:{}", seriesID, e.ID);
  // Fanart is preferred to a poster; with neither, the type stays empty and its key is not
  // written.
  if (hasCover(e.Series.Images, "fanart")) {
    entry.ImageType = "backdrop";
  } else if (hasCover(e.Series.Images, "poster")) {
    entry.ImageType = "primary";
  }
  entry.Series = e.Series.Title;
  entry.Episode = e.Title;
  entry.EpisodeCode = episodeCode(e);
  // The file is checked first, since an episode may be marked as grabbed as well. With neither,
  // the text stays empty.
  if (e.HasFile) {
    entry.Availability = "Downloaded";
  } else if (e.Grabbed) {
    entry.Availability = "Downloading";
  }
  return entry;
}

}  // namespace

// Both lists are written as arrays even when empty, unlike the items of a row.
void writeJSON(json::Writer& w, const PrerollSchedule& schedule) {
  w.beginObject().key("today");
  writeEntries(w, schedule.Today);
  w.key("thisWeek");
  writeEntries(w, schedule.ThisWeek);
  w.endObject();
}

std::string encodePreroll(const PrerollSchedule& schedule) {
  std::string out;
  json::Writer w(out);
  writeJSON(w, schedule);
  return out;
}

const json::Binding<PrerollEntry>& jsonBinding(const PrerollEntry*) {
  static const auto b = json::Binding<PrerollEntry>("airing.PrerollEntry")
                            .field("itemId", &PrerollEntry::ItemID)
                            .field("imageType", &PrerollEntry::ImageType)
                            .field("series", &PrerollEntry::Series)
                            .field("episode", &PrerollEntry::Episode)
                            .field("episodeCode", &PrerollEntry::EpisodeCode)
                            .field("schedule", &PrerollEntry::Schedule)
                            .field("availability", &PrerollEntry::Availability);
  return b;
}
const json::Binding<PrerollSchedule>& jsonBinding(const PrerollSchedule*) {
  static const auto b = json::Binding<PrerollSchedule>("airing.PrerollSchedule")
                            .field("today", &PrerollSchedule::Today)
                            .field("thisWeek", &PrerollSchedule::ThisWeek);
  return b;
}

std::optional<PrerollSchedule> decodePreroll(std::string_view text) {
  PrerollSchedule schedule;
  if (!json::unmarshal(text, schedule)) return std::nullopt;
  return schedule;
}

// Only tomorrow's local midnight divides the episodes: a dated one before it goes to Today, even
// from an earlier day, and one at or after it to ThisWeek, however far ahead. The range therefore
// depends on the list passed in.
PrerollSchedule buildPrerollSchedule(std::vector<sonarr::Episode> episodes, const Time& now,
                                     const Location& zone) {
  sortByAirTime(episodes);
  const Time tomorrow = localDayStart(now, zone).startOfDay(1);
  PrerollSchedule schedule;
  for (const auto& e : episodes) {
    if (!e.AirDateUTC) continue;
    const Time& air = *e.AirDateUTC;
    if (air < tomorrow) {
      // As the list is sorted, the limit keeps the earliest entries. The loop must go on, because
      // later episodes can still belong to ThisWeek.
      if (schedule.Today.size() >= kPrerollToday) continue;
      PrerollEntry entry = prerollEntry(e);
      entry.Schedule = clockText(air, zone);
      schedule.Today.push_back(std::move(entry));
    } else {
      if (schedule.ThisWeek.size() >= kPrerollThisWeek) continue;
      PrerollEntry entry = prerollEntry(e);
      // Entries beyond today need the day as well, as in "Monday · 9:05 PM"; those of today carry
      // the clock alone.
      entry.Schedule =
          fmt::format("{} \u00B7 {}", weekdayName(air.in(zone).weekday()), clockText(air, zone));
      schedule.ThisWeek.push_back(std::move(entry));
    }
  }
  return schedule;
}

}  // namespace halvo::airing
