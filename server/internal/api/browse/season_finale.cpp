// Whether the episode being played ends its season: the highest episode number Sonarr lists
// for that season of the series. Answers are cached per viewer, negative ones too, so an
// ordinary episode does not ask Emby and Sonarr again while the cache lasts.
#include "api/browse/season_finale.h"

#include <algorithm>
#include <map>

#include "api/browse/browse_area.h"
#include "api/respond.h"
#include "api/sessions.h"
#include "api/shows/shows_area.h"
#include "cache/cache.h"
#include "emby/client.h"
#include "platform/core/text.h"
#include "platform/json/decode.h"
#include "platform/json/json.h"

namespace halvo::api {

namespace json = platform::json;

namespace {

// Asked for the played item only; the series is fetched afterwards with ProviderIds alone.
constexpr std::string_view kPlayedItemFields =
    "ProviderIds,SeriesId,SeriesName,ParentIndexNumber,IndexNumber";

// The members of an Emby item the finale rule reads.
struct FinaleEmbyItem {
  std::string Type;
  std::string SeriesId;
  std::string SeriesName;
  // 0 stands for a number that is not known. The rule needs both numbers to be at least 1, so an
  // episode of season 0 is answered negatively too.
  std::int64_t ParentIndexNumber = 0;
  std::int64_t IndexNumber = 0;
  std::map<std::string, std::string> ProviderIds;
};

// The argument is not used; its type selects the binding. The table is built on the first call and
// shared by later ones.
const json::Binding<FinaleEmbyItem>& jsonBinding(const FinaleEmbyItem*) {
  static const auto b = json::Binding<FinaleEmbyItem>("api.finaleEmbyItem")
                            .field("Type", &FinaleEmbyItem::Type)
                            .field("SeriesId", &FinaleEmbyItem::SeriesId)
                            .field("SeriesName", &FinaleEmbyItem::SeriesName)
                            .field("ParentIndexNumber", &FinaleEmbyItem::ParentIndexNumber, "int")
                            .field("IndexNumber", &FinaleEmbyItem::IndexNumber, "int")
                            .field("ProviderIds", &FinaleEmbyItem::ProviderIds);
  return b;
}

// Serves both the played item and its series. For the series only ProviderIds is read, as nothing
// else was asked of Emby.
std::optional<FinaleEmbyItem> decodeFinaleItem(std::string_view raw) {
  FinaleEmbyItem item;
  if (!json::unmarshal(raw, item)) return std::nullopt;
  return item;
}

}  // namespace

namespace browse {

void writeJSON(json::Writer& w, const SeasonFinaleResponse& r) {
  w.beginObject().key("seasonFinale").boolean(r.seasonFinale);
  if (!r.seriesName.empty()) w.key("seriesName").string(r.seriesName);
  if (r.seasonNumber != 0) w.key("seasonNumber").int64(r.seasonNumber);
  if (r.episodeNumber != 0) w.key("episodeNumber").int64(r.episodeNumber);
  w.endObject();
}

std::int64_t tvdbID(const std::map<std::string, std::string>& providerIds) {
  for (const auto& [key, value] : providerIds) {
    if (!platform::equalFold(key, "tvdb")) continue;
    auto id = platform::parseInt64(value);
    // The first matching key decides, even when its value is unusable. The map is sorted by bytes,
    // so with "TVDB" = "x" and "Tvdb" = "5" the key "TVDB" comes first and the result is 0.
    return id && *id >= 1 ? *id : 0;
  }
  return 0;
}

bool endsSeason(const std::vector<sonarr::Episode>& episodes, std::int64_t season,
                std::int64_t number) {
  std::int64_t last = 0;
  for (const auto& e : episodes) {
    if (e.SeasonNumber == season) last = std::max(last, e.EpisodeNumber);
  }
  // The check against 0 matters when the season is not listed: last stays 0, and an episode number
  // of 0 would otherwise count as the finale.
  return last > 0 && last == number;
}

}  // namespace browse

void BrowseArea::handleSeasonFinale(ResponseWriter& w, Request& req, store::Session session) {
  const std::string id(req.pathValue("id"));
  if (id.empty()) {
    writeError(w, 400, "item id is required");
    return;
  }
  // Comes before the cache and Emby, and stores nothing, so no negative answer made without Sonarr
  // is left in the cache once it is configured.
  if (sonarr_ == nullptr) {
    writeJSON(w, 200, browse::SeasonFinaleResponse{});
    return;
  }
  const Context& ctx = req.ctx();
  // The key is per viewer and carries a version. A change in the form of the answer needs a new
  // version, or pages stored earlier would still be sent as they are.
  const std::string key = cache::UserKey(session.EmbyUserID, "season-finale:v1:" + id);
  if (auto page = cachedPage(ctx, key)) {
    writeRaw(w, 200, *page);  // without X-Halvo-Cache, as the television has always seen it
    return;
  }
  const emby::Credentials cred = credentials(session);
  auto played = emby_->Item(ctx, cred, id, kPlayedItemFields);
  // This is the one lookup whose failure becomes an error for the caller. It returns before
  // anything is cached, so the next request tries again.
  if (!played) {
    gateway_.writeUpstreamError(ctx, w, played.error(), "could not inspect the playing episode");
    return;
  }

  // Every way of not knowing ends in the negative answer, which is cached like any other.
  const auto decide = [&]() -> browse::SeasonFinaleResponse {
    const auto item = decodeFinaleItem(*played);
    // The order counts: item must be known to hold a value before its members are read. Movies and
    // episodes without a series or numbers stop here, before any request for the series or to
    // Sonarr.
    if (!item || !platform::equalFold(item->Type, "Episode") || item->SeriesId.empty() ||
        item->ParentIndexNumber < 1 || item->IndexNumber < 1)
      return {};
    const auto log = gateway_.loggerFor(ctx);
    auto seriesRaw = emby_->Item(ctx, cred, item->SeriesId, "ProviderIds");
    if (!seriesRaw) {
      log.warn("season finale series metadata unavailable",
               {{"item", id}, {"error", seriesRaw.error()}});
      return {};
    }
    const auto series = decodeFinaleItem(*seriesRaw);
    if (!series) return {};
    // The TVDB id is the link between the two services, as Emby's ids mean nothing to Sonarr. It
    // has to come from the series, since the id on the played item would be the episode's.
    const std::int64_t tvdb = browse::tvdbID(series->ProviderIds);
    if (tvdb < 1) return {};
    auto catalogue = shows_.sonarrSeriesCatalogue(ctx);
    if (!catalogue) {
      log.warn("season finale Sonarr series unavailable",
               {{"item", id}, {"error", catalogue.error()}});
      return {};
    }
    const auto match = std::find_if(catalogue->begin(), catalogue->end(),
                                    [&](const sonarr::Series& s) { return s.TVDBID == tvdb; });
    // An entry with ID 0 is treated like a missing one, because the episodes are requested by that
    // ID.
    if (match == catalogue->end() || match->ID == 0) return {};
    auto episodes = sonarr_->Episodes(ctx, match->ID);
    if (!episodes) {
      log.warn("season finale Sonarr episodes unavailable",
               {{"item", id}, {"error", episodes.error()}});
      return {};
    }
    if (!browse::endsSeason(*episodes, item->ParentIndexNumber, item->IndexNumber)) return {};
    // Name and numbers are Emby's own; Sonarr only decides whether the episode is the last.
    return {.seasonFinale = true,
            .seriesName = item->SeriesName,
            .seasonNumber = item->ParentIndexNumber,
            .episodeNumber = item->IndexNumber};
  };
  // Reached only with the played item in hand. A negative answer caused by a Sonarr outage is
  // stored here as well and holds until the page expires.
  writeSeasonFinaleResponse(ctx, key, w, decide());
}

void BrowseArea::writeSeasonFinaleResponse(const Context& ctx, const std::string& key,
                                           ResponseWriter& w,
                                           const browse::SeasonFinaleResponse& answer) {
  std::string body;
  json::Writer jw(body);
  browse::writeJSON(jw, answer);
  // Checked before the cache write, so a body that failed to encode is neither stored nor sent.
  if (!jw.ok()) {
    writeError(w, 500, "could not encode finale status");
    return;
  }
  // The stored bytes are exactly those sent, so a later hit repeats this answer unchanged. The
  // result of the write is not looked at: the viewer gets the answer either way.
  cachePage(ctx, key, body, cfg_.ItemTTL, "season finale cache write failed");
  writeRaw(w, 200, body);
}

}  // namespace halvo::api
