/*
 * Builds, stores, filters and orders the banners, with the current time passed in by the caller,
 * so nothing here reads a clock or keeps state between calls. A published alert starts in one of
 * the builders, goes through appendAlert into the list and leaves as text through encodeDocument;
 * on the way back decodeDocument feeds liveAlerts. Aired-episode alerts skip the document and come
 * straight from buildSonarrAlerts. mergeAlerts takes groups of either sort and makes the final
 * cut. Ordering goes by the parsed AiredAt, so times written in different offsets compare as
 * instants.
 */
#include "alerts/alerts.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/core/text.h"
#include "platform/json/json_time.h"

namespace halvo::alerts {

namespace json = platform::json;

// Writing is spelled out by hand here while reading goes through jsonBinding, so a member added to
// one must be added to the other, or it is lost when the document is read back.
void writeJSON(json::Writer& w, const ClientAlert& a) {
  w.beginObject();
  w.key("id").string(a.ID);
  w.key("kind").string(a.Kind);
  if (!a.Label.empty()) w.key("label").string(a.Label);
  w.key("title").string(a.Title);
  w.key("message").string(a.Message);
  if (!a.ItemID.empty()) w.key("itemId").string(a.ItemID);
  if (!a.ImageTag.empty()) w.key("imageTag").string(a.ImageTag);
  if (!a.AiredAt.empty()) w.key("airedAt").string(a.AiredAt);
  w.endObject();
}

void writeJSON(json::Writer& w, const StoredAlert& s) {
  w.beginObject();
  w.key("alert");
  writeJSON(w, s.Alert);
  // The fraction is written too, because liveness is an exact comparison with now; whole seconds
  // would end an alert up to a second early.
  w.key("expiresAt").string(s.ExpiresAt.utc().formatRFC3339Nano());
  w.endObject();
}

const json::Binding<ClientAlert>& jsonBinding(const ClientAlert*) {
  // Built once, on the first call, and shared from then on, so the returned reference stays valid.
  // The pointer parameter only selects the overload by type and is never read.
  static const auto b = json::Binding<ClientAlert>("api.clientAlert")
                            .field("id", &ClientAlert::ID)
                            .field("kind", &ClientAlert::Kind)
                            .field("label", &ClientAlert::Label)
                            .field("title", &ClientAlert::Title)
                            .field("message", &ClientAlert::Message)
                            .field("itemId", &ClientAlert::ItemID)
                            .field("imageTag", &ClientAlert::ImageTag)
                            .field("airedAt", &ClientAlert::AiredAt);
  return b;
}

const json::Binding<StoredAlert>& jsonBinding(const StoredAlert*) {
  static const auto b = json::Binding<StoredAlert>("api.storedAlert")
                            .field("alert", &StoredAlert::Alert)
                            .field("expiresAt", &StoredAlert::ExpiresAt);
  return b;
}

std::string encodeDocument(const std::vector<StoredAlert>& document) {
  std::string out;
  json::Writer w(out);
  // An empty list becomes "[]", which decodeDocument accepts as a list.
  w.beginArray();
  for (const StoredAlert& s : document) writeJSON(w, s);
  w.endArray();
  return out;
}

platform::Result<std::vector<StoredAlert>> decodeDocument(std::string_view text) {
  auto doc = json::parse(std::string(text));
  if (!doc) return std::unexpected(doc.error());
  // Checked before decoding, so that null, an object or a string fails here with a clear error
  // instead of depending on how decode treats it.
  if (!doc->root().isArray()) return platform::Fail("alerts: the document is not a list");
  std::vector<StoredAlert> out;
  if (auto st = json::decode(doc->root(), out); !st) return std::unexpected(st.error());
  return out;
}

std::vector<ClientAlert> liveAlerts(const std::vector<StoredAlert>& document, const Time& now) {
  std::vector<ClientAlert> out;
  for (const StoredAlert& s : document) {
    // An entry that expires exactly at now is already dead; appendAlert uses the same test, so
    // what is hidden here is also dropped at the next publication.
    if (s.ExpiresAt > now) out.push_back(s.Alert);
  }
  return out;
}

namespace {

// The sort key of an alert: its AiredAt, or the earliest time when it has none that reads.
Time airedKey(const ClientAlert& a) {
  auto t = Time::parseRFC3339(a.AiredAt);
  return t ? *t : Time();
}

// Sorts stably, newest AiredAt first.
template <class T, class Key>
void newestFirst(std::vector<T>& list, Key key) {
  // Each key is worked out once and carried beside its element, so AiredAt is not parsed again at
  // every comparison. The key has to be taken before the element is moved, since a moved-from
  // string no longer holds a dependable value.
  std::vector<std::pair<Time, T>> keyed;
  keyed.reserve(list.size());
  for (T& v : list) {
    Time k = key(v);
    keyed.emplace_back(k, std::move(v));
  }
  // The comparison must stay strict: ">=" would not be a valid ordering for the sort, and equal
  // times would lose their input order.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& x, const auto& y) { return x.first > y.first; });
  list.clear();
  for (auto& [k, v] : keyed) list.push_back(std::move(v));
}

}  // namespace

std::vector<StoredAlert> appendAlert(const std::vector<StoredAlert>& existing,
                                     const ClientAlert& alert, const Time& expiresAt,
                                     const Time& now) {
  std::vector<StoredAlert> out;
  for (const StoredAlert& s : existing) {
    if (s.Alert.ID != alert.ID && s.ExpiresAt > now) out.push_back(s);
  }
  // Appended last, so among equal AiredAt times the new alert stands behind the stored ones.
  out.push_back(StoredAlert{alert, expiresAt});
  newestFirst(out, [](const StoredAlert& s) { return airedKey(s.Alert); });
  // The cut comes after the sort, so the oldest entries fall off, and those with an unreadable
  // time before any dated one. With eight newer entries already live, it is the alert just added
  // that goes.
  if (out.size() > kMaxStored) out.resize(kMaxStored);
  return out;
}

Duration documentLifetime(const std::vector<StoredAlert>& document, Duration window,
                          const Time& now) {
  // For a 10-minute window this starts at 20 minutes; a stored alert with 25 minutes left raises
  // it to 25. Entries already expired give a negative remainder and change nothing.
  Duration lifetime = 2 * window;
  for (const StoredAlert& s : document) lifetime = std::max(lifetime, s.ExpiresAt.sub(now));
  return lifetime;
}

std::vector<ClientAlert> mergeAlerts(const std::vector<std::vector<ClientAlert>>& groups) {
  std::vector<ClientAlert> all;
  // Group order decides ties, because the sort that follows is stable. Ids are not compared, so an
  // alert present in two groups stays twice.
  for (const auto& group : groups) all.insert(all.end(), group.begin(), group.end());
  newestFirst(all, airedKey);
  if (all.size() > kMaxServed) all.resize(kMaxServed);
  return all;
}

namespace {

std::string dated(const Time& now) { return now.utc().formatRFC3339(); }

}  // namespace

ClientAlert deploymentAlert(const Time& now) {
  // The second is part of the id, so two calls within one second give the same id and the later
  // alert replaces the earlier in appendAlert; a second apart, both are kept.
  return ClientAlert{.ID = fmt::format("deploy:{}", now.unixSeconds()),
                     .Kind = "server-deploying",
                     .Label = "SERVER UPDATING",
                     .Title = "Halvo server in deployment mode",
                     .Message = "New update coming will be available soon.",
                     .AiredAt = dated(now)};
}

ClientAlert libraryAlert(const Time& now, std::int64_t changed) {
  // Floor to the minute, before 1970 too.
  std::int64_t secs = now.unixSeconds();
  // In C++ the remainder of a negative number is negative, hence the added 60. For 125 the
  // remainder is 5 and the result 120; for -5 it is 55 and the result -60, where a plain secs % 60
  // would have given 0. When two refreshes share a minute, the later alert replaces the earlier
  // and its count is not added to the first.
  std::int64_t minute = secs - ((secs % 60) + 60) % 60;
  return ClientAlert{
      .ID = fmt::format("library:{}", minute),
      .Kind = "library-updated",
      .Label = "LIBRARY UPDATED",
      .Title = changed == 1 ? std::string("1 title added or updated")
                            : fmt::format("{} titles added or updated", changed),
      .Message = "Halvo has finished refreshing \u2014 it is on the home screen now.",
      .AiredAt = dated(now)};
}

ClientAlert reachabilityAlert(bool up, const Time& now) {
  // The "up" and "down" ids differ, so a recovery does not remove the stored outage alert. Both
  // can be live together, and the later one sorts first.
  if (up) {
    return ClientAlert{.ID = fmt::format("emby:up:{}", now.unixSeconds()),
                       .Kind = "server-restored",
                       .Label = "SERVER BACK ONLINE",
                       .Title = "Emby is responding again",
                       .Message = "Playback and browsing are working normally.",
                       .AiredAt = dated(now)};
  }
  return ClientAlert{
      .ID = fmt::format("emby:down:{}", now.unixSeconds()),
      .Kind = "server-unreachable",
      .Label = "SERVER NOT RESPONDING",
      .Title = "Emby has stopped communicating",
      .Message = "Playback may stop until it is back. Halvo will say when it returns.",
      .AiredAt = dated(now)};
}

const json::Binding<AiredEpisode>& jsonBinding(const AiredEpisode*) {
  // HalvoAirsAt stays text, so its offset survives for the clock in the message and the string can
  // be copied unchanged into the alert's AiredAt.
  static const auto b = json::Binding<AiredEpisode>("api.sonarrScheduleItem")
                            .field("Id", &AiredEpisode::Id)
                            .field("Name", &AiredEpisode::Name)
                            .field("ImageTags", &AiredEpisode::ImageTags)
                            .field("HalvoAirsAt", &AiredEpisode::HalvoAirsAt)
                            .field("HalvoEpisodeCode", &AiredEpisode::HalvoEpisodeCode)
                            .field("HalvoEpisodeTitle", &AiredEpisode::HalvoEpisodeTitle)
                            .field("HalvoAvailability", &AiredEpisode::HalvoAvailability);
  return b;
}

namespace {

// The air time as a 12-hour clock in its own offset: "8:30 PM".
std::string ownClock(const Time& t) {
  const platform::CivilTime c = t.civil();
  // Hours 0 and 12 both leave a remainder of 0 and have to read as 12: 00:05 gives "12:05 AM",
  // 12:05 gives "12:05 PM" and 20:30 gives "8:30 PM".
  const int hour = c.hour % 12 == 0 ? 12 : c.hour % 12;
  return fmt::format("{}:{:02} {}", hour, c.minute, c.hour < 12 ? "AM" : "PM");
}

}  // namespace

std::string shownName(std::string_view name) {
  if (platform::runeCount(name) <= kMaxNameChars) return std::string(name);
  std::string_view rest = name;
  // Drops 99 characters from the front of rest, leaving room for the ellipsis as the hundredth.
  // More than 100 are known to be present, so rest cannot run out inside the loop.
  for (std::size_t i = 0; i + 1 < kMaxNameChars; ++i) {
    rest.remove_prefix(platform::decodeRune(rest).width);
  }
  // What was dropped from rest is the part to keep: the whole length minus what remains gives its
  // size in bytes, which always ends between characters.
  std::string out(name.substr(0, name.size() - rest.size()));
  out += "\u2026";
  return out;
}

std::optional<std::string> airedMessage(const AiredEpisode& item, const Time& airedAt) {
  const std::string episodeTitle = shownName(item.HalvoEpisodeTitle);
  const std::string episode =
      episodeTitle.empty() ? item.HalvoEpisodeCode
                           : fmt::format("{} \u2014 {}", item.HalvoEpisodeCode, episodeTitle);
  // The match is exact, case included. Any other value ends in nullopt, which makes
  // buildSonarrAlerts pass over the item.
  if (item.HalvoAvailability == "awaiting") {
    return fmt::format("{} aired at {} and will be in Emby soon.", episode, ownClock(airedAt));
  }
  if (item.HalvoAvailability == "downloading") {
    return fmt::format("{} aired at {} and is downloading now.", episode, ownClock(airedAt));
  }
  return std::nullopt;
}

std::vector<ClientAlert> buildSonarrAlerts(const std::vector<AiredEpisode>& items, const Time& now,
                                           Duration window) {
  // Without this, a window of zero would still let through an episode that aired exactly at now.
  if (window <= Duration::zero()) return {};
  std::vector<std::pair<Time, ClientAlert>> found;
  for (const AiredEpisode& item : items) {
    if (item.HalvoAirsAt.empty()) continue;
    auto aired = Time::parseRFC3339(item.HalvoAirsAt);
    if (!aired) continue;
    // With now at 20:30 and a window of 30 minutes, 20:00:00 is kept, while 19:59:59 and 20:31 are
    // skipped.
    if (*aired > now || now.sub(*aired) > window) continue;
    auto message = airedMessage(item, *aired);
    if (!message) continue;
    auto tag = item.ImageTags.find("Primary");
    // The id depends on the item alone, so rebuilding the list on a later request gives the same
    // alert the same id.
    found.emplace_back(*aired, ClientAlert{.ID = item.Id + ":aired",
                                           .Kind = "sonarr-aired",
                                           .Label = "JUST AIRED",
                                           .Title = shownName(item.Name),
                                           .Message = std::move(*message),
                                           .ItemID = item.Id,
                                           .ImageTag = tag == item.ImageTags.end()
                                                           ? std::string()
                                                           : tag->second,
                                           .AiredAt = item.HalvoAirsAt});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& x, const auto& y) { return x.first > y.first; });
  std::vector<ClientAlert> out;
  for (auto& [t, a] : found) {
    // Cutting here loses nothing: mergeAlerts serves no more than this many and prefers the newest
    // as well, so a later entry could not have been chosen.
    if (out.size() >= kMaxServed) break;
    out.push_back(std::move(a));
  }
  return out;
}

const json::Binding<RadarrWebhookMovie>& jsonBinding(const RadarrWebhookMovie*) {
  static const auto b = json::Binding<RadarrWebhookMovie>("api.radarrWebhookMovie")
                            .field("id", &RadarrWebhookMovie::ID)
                            .field("title", &RadarrWebhookMovie::Title)
                            .field("year", &RadarrWebhookMovie::Year)
                            .field("tmdbId", &RadarrWebhookMovie::TMDBID);
  return b;
}

const json::Binding<RadarrWebhookMovieFile>& jsonBinding(const RadarrWebhookMovieFile*) {
  static const auto b = json::Binding<RadarrWebhookMovieFile>("api.radarrWebhookMovieFile")
                            .field("id", &RadarrWebhookMovieFile::ID)
                            .field("quality", &RadarrWebhookMovieFile::Quality);
  return b;
}

const json::Binding<RadarrWebhookPayload>& jsonBinding(const RadarrWebhookPayload*) {
  // The ids in the nested structs start at 0, and radarrImportAlert takes 0 to mean that there is
  // no id.
  static const auto b = json::Binding<RadarrWebhookPayload>("api.radarrWebhookPayload")
                            .field("eventType", &RadarrWebhookPayload::EventType)
                            .field("isUpgrade", &RadarrWebhookPayload::IsUpgrade)
                            .field("movie", &RadarrWebhookPayload::Movie)
                            .field("movieFile", &RadarrWebhookPayload::MovieFile);
  return b;
}

bool isRadarrTestEvent(std::string_view eventType) {
  return platform::equalFold(eventType, "Test");
}

bool isRadarrImportEvent(std::string_view eventType) {
  const std::string e = platform::toLower(platform::trimSpace(eventType));
  return e == "download" || e == "moviefileimported";
}

RadarrImport radarrImportAlert(const Time& now, const RadarrWebhookPayload& p) {
  // Trimmed first, so outer spaces do not count towards the length limit and a title of spaces
  // alone becomes empty, which the announceable test relies on.
  const std::string title = shownName(platform::trimSpace(p.Movie.Title));
  RadarrImport out;
  // The alert is filled in whatever the event is, even with an empty title, so callers must look
  // at announceable before publishing it. With a file id, a repeated webhook for the same file
  // yields the same id and replaces the stored alert; without one, a repeat in a later second
  // counts as a new alert.
  out.alert = ClientAlert{
      .ID = p.MovieFile.ID > 0 ? fmt::format("radarr:{}:file:{}", p.Movie.ID, p.MovieFile.ID)
                               : fmt::format("radarr:{}:imported:{}", p.Movie.ID,
                                             now.unixSeconds()),
      .Kind = "radarr-import",
      .Label = "NEW MOVIE ADDED",
      .Title = p.Movie.Year > 0 ? fmt::format("{} ({})", title, p.Movie.Year) : title,
      .Message = fmt::format("{} will be available in Emby shortly.", title),
      .ItemID = fmt::format("radarr:{}", p.Movie.ID),
      .ImageTag = "radarr",
      .AiredAt = dated(now)};
  out.announceable = isRadarrImportEvent(p.EventType) && !p.IsUpgrade && !title.empty() &&
                     p.Movie.ID > 0;
  return out;
}

}  // namespace halvo::alerts
