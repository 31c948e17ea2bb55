// The subtitle services' view of an item: the one OpenSubtitles client, an Emby item resolved
// to a Bazarr film or episode and an OpenSubtitles query, and Bazarr's catalogues cached in
// Redis behind one lock.
#include "api/subtitles/providers.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "airing/series_index.h"
#include "api/sessions.h"
#include "api/subtitles/subtitle_options.h"
#include "api/subtitles/subtitles_area.h"
#include "buildinfo/buildinfo.h"
#include "cache/cache.h"
#include "emby/client.h"
#include "platform/core/crypto.h"
#include "platform/core/text.h"
#include "platform/json/decode.h"

namespace halvo::api {

namespace json = platform::json;
using platform::Error;
using platform::Fail;

namespace {

// Movies and series have one entry each; episodes have one for each series, such as
// "bazarr:episodes:42".
constexpr std::string_view kBazarrMoviesKey = "bazarr:movies";
constexpr std::string_view kBazarrSeriesKey = "bazarr:series";
constexpr std::string_view kBazarrEpisodesKeyPrefix = "bazarr:episodes:";

// The members of an Emby item the subtitle services need.
struct SubtitleItem {
  std::string Name;
  std::string Type;
  std::string SeriesID;
  std::string SeriesName;
  // Zero means that the year is not known, which the title matching treats as fitting any year.
  std::int64_t ProductionYear = 0;
  std::int64_t ParentIndexNumber = 0;
  std::int64_t IndexNumber = 0;
  std::map<std::string, std::string> ProviderIDs;
};

// One binding serves requests for different field lists: a caller reads only the members it asked
// for, and the others stay at their defaults.
const json::Binding<SubtitleItem>& jsonBinding(const SubtitleItem*) {
  static const auto b = json::Binding<SubtitleItem>("api.subtitleItem")
                            .field("Name", &SubtitleItem::Name)
                            .field("Type", &SubtitleItem::Type)
                            .field("SeriesId", &SubtitleItem::SeriesID)
                            .field("SeriesName", &SubtitleItem::SeriesName)
                            .field("ProductionYear", &SubtitleItem::ProductionYear, "int")
                            .field("ParentIndexNumber", &SubtitleItem::ParentIndexNumber, "int")
                            .field("IndexNumber", &SubtitleItem::IndexNumber, "int")
                            .field("ProviderIds", &SubtitleItem::ProviderIDs);
  return b;
}

// The item with `fields`, decoded: Emby's failure unchanged, "unreadable item from emby: <cause>"
// for JSON that does not decode.
Result<SubtitleItem> fetchSubtitleItem(const Context& ctx, const emby::Client& emby,
                                       const emby::Credentials& cred, std::string_view id,
                                       std::string_view fields, std::string* raw = nullptr) {
  auto body = emby.Item(ctx, cred, id, fields);
  if (!body) return Fail(body.error());
  SubtitleItem item;
  if (auto st = json::unmarshal(*body, item); !st)
    return Fail(Error::wrap("unreadable item from emby", st.error()));
  // The text is handed over only after decoding has succeeded, so a caller never receives JSON
  // that could not be read.
  if (raw != nullptr) *raw = std::move(*body);
  return item;
}

bool isEpisode(std::string_view type) { return platform::equalFold(type, "Episode"); }
bool isMovie(std::string_view type) { return platform::equalFold(type, "Movie"); }

// Both resolvers use it, so a type other than film or episode is refused in the same words.
std::unexpected<Error> unsupportedType(std::string_view type) {
  return Fail("subtitles cannot be fetched for a " + platform::quote(type));
}

// The value of the first provider id whose key equals `name` ignoring case (map order, as
// Emby's keys come sorted), or "".
std::string providerID(const std::map<std::string, std::string>& ids, std::string_view name) {
  for (const auto& [key, value] : ids) {
    if (platform::equalFold(key, name)) return value;
  }
  return "";
}

// Text that is not a number gives 0, the same as an unknown year, so such an entry can still match
// by title.
std::int64_t catalogueYear(std::string_view year) {
  auto n = platform::parseInt64(platform::trimSpace(year));
  return n ? *n : 0;
}

// An entry with equal title and year wins at once; otherwise the first one where either year is
// unknown. Asked for 1999 among entries of 1998, no year and 1999, it skips the first, remembers
// the second and returns the third. If both years are known and differ there is no match. The
// result points into the given list, which must outlive it.
template <class T>
const T* matchByTitleAndYear(std::string_view title, std::int64_t year,
                             const std::vector<T>& entries) {
  const std::string wanted = airing::normalizeShowTitle(title);
  // Without this, a title that normalises to nothing would match every entry that does the same.
  if (wanted.empty()) return nullptr;
  const T* fallback = nullptr;
  for (const T& entry : entries) {
    if (airing::normalizeShowTitle(entry.Title) != wanted) continue;
    const std::int64_t entryYear = catalogueYear(entry.Year);
    if (year > 0 && entryYear > 0 && year == entryYear) return &entry;
    // Keeps the first fallback but goes on looking, since a later entry may have the exact year.
    if (fallback == nullptr && (year == 0 || entryYear == 0)) fallback = &entry;
  }
  return fallback;
}

// One Bazarr catalogue under `key`: the cached list when it reads and decodes (anything else
// is a miss); otherwise, holding `mu` (one fetch at a time for the three catalogues, a request
// that waited reading what the first one stored), the cache once more, then `fetch`, whose
// list is stored for `ttl`. A failed fetch is returned and nothing is stored.
template <class T, class Fetch>
Result<std::vector<T>> cachedBazarrCatalogue(const Context& ctx, cache::Cache* cache,
                                             std::mutex& mu, const std::string& key,
                                             platform::Duration ttl, const logging::Logger& log,
                                             Result<std::vector<T>> (*decode)(std::string_view),
                                             std::string (*encode)(const std::vector<T>&),
                                             Fetch&& fetch) {
  // A missing cache, a failed read and an undecodable entry all look the same to the caller: a
  // miss that leads to a fetch, whose result then replaces the entry.
  const auto cached = [&]() -> std::optional<std::vector<T>> {
    if (cache == nullptr) return std::nullopt;
    auto bytes = cache->Get(ctx, key);
    if (!bytes) return std::nullopt;
    auto list = decode(*bytes);
    if (!list) return std::nullopt;
    return std::move(*list);
  };
  // Hits are served without the lock, so a slow fetch delays only requests that also missed.
  if (auto hit = cached()) return std::move(*hit);
  // Held through the fetch and the write, so a waiting request finds the stored list in its second
  // look. Without a cache the fetches are still made one at a time, but each request makes its
  // own.
  std::lock_guard lock(mu);
  if (auto hit = cached()) return std::move(*hit);
  auto fresh = fetch();
  // A failed fetch has to leave here, because the next step encodes the list.
  if (!fresh || cache == nullptr) return fresh;
  // The list is already in hand, so a failed write costs only another fetch later and is logged,
  // not returned.
  if (auto stored = cache->Set(ctx, key, encode(*fresh), ttl); !stored)
    log.warn("bazarr cache write failed", {{"key", key}, {"error", stored.error()}});
  return fresh;
}

}  // namespace

// Turns several credentials into a short key for comparing, so the joined text need not be kept.
// The first 8 bytes of the hash give 16 hexadecimal digits. The order of the parts matters.
std::string credentialFingerprint(const std::vector<std::string>& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The zero byte marks where one part ends: "ab" with "c" and "a" with "bc" would otherwise
    // join to the same text.
    if (i > 0) joined.push_back('\0');
    joined += parts[i];
  }
  return platform::hexEncode(platform::sha256(joined).substr(0, 8));
}

// Returns a pointer into the caller's list, or null when no film fits.
const bazarr::Movie* bazarrMovieFor(std::string_view title, std::int64_t year,
                                    const std::vector<bazarr::Movie>& movies) {
  return matchByTitleAndYear(title, year, movies);
}

const bazarr::Series* bazarrSeriesFor(std::string_view title, std::int64_t year,
                                      const std::vector<bazarr::Series>& series) {
  return matchByTitleAndYear(title, year, series);
}

// An episode number of 0 is what an item without one decodes to, so it never matches. Season 0 is
// allowed. The first entry with both numbers wins.
const bazarr::Episode* bazarrEpisodeFor(const std::vector<bazarr::Episode>& episodes,
                                        std::int64_t season, std::int64_t number) {
  if (number <= 0 || season < 0) return nullptr;
  for (const auto& e : episodes) {
    if (e.Season == season && e.Episode == number) return &e;
  }
  return nullptr;
}

// Pads to at least two digits and never cuts: season 1, episode 5 gives "S01E05", episode 120
// gives "E120".
std::string episodeTitle(std::string_view series, std::int64_t season, std::int64_t episode) {
  return fmt::format("{} S{:02}E{:02}", series, season, episode);
}

// --- Server ------------------------------------------------------------------------------------

std::shared_ptr<opensubtitles::Client> SubtitlesArea::openSubtitlesClient(const Context& ctx) {
  // The policy is asked for on every call, so changed settings lead to a new client at the next
  // use without a restart.
  const store::SubtitlePolicy policy = subtitleOptions_.subtitlePolicy(ctx);
  // Null means the service is switched off or has no API key; callers must check for it.
  if (!policy.OpenSubtitlesEnabled || policy.OpenSubtitlesAPIKey.empty()) return nullptr;
  const std::string key = credentialFingerprint(
      {policy.OpenSubtitlesAPIKey, policy.OpenSubtitlesUsername, policy.OpenSubtitlesPassword});
  // Covers comparing and replacing together, so two requests arriving after a change of
  // credentials build one client between them.
  std::lock_guard lock(openSubtitlesMu_);
  // The same client is kept while key, user name and password stay the same. Timeout and address
  // are not part of the comparison, as they come from the server's configuration.
  if (openSubtitles_ != nullptr && openSubtitlesKey_ == key) return openSubtitles_;
  // Callers still holding the previous client keep it alive through their own shared pointer. The
  // key is set only afterwards, so an exception during construction leaves the old client and its
  // key together.
  openSubtitles_ = std::make_shared<opensubtitles::Client>(opensubtitles::ClientOptions{
      .apiKey = policy.OpenSubtitlesAPIKey,
      .userAgent = "Halvo/" + buildinfo::Version(),
      .username = policy.OpenSubtitlesUsername,
      .password = policy.OpenSubtitlesPassword,
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.BazarrTimeout),
      .baseURL = cfg_.OpenSubtitlesURL.empty() ? std::string(opensubtitles::kDefaultBaseURL)
                                               : cfg_.OpenSubtitlesURL,
  });
  openSubtitlesKey_ = key;
  return openSubtitles_;
}

// Builds what each requested source needs to search for the item: Bazarr ids, an OpenSubtitles
// query, or both. One source failing does not matter while the other can identify the item; only
// when neither can is an error returned.
Result<SubtitleTarget> SubtitlesArea::resolveSubtitleTarget(const Context& ctx,
                                                            const emby::Credentials& cred,
                                                            std::string_view itemId,
                                                            SubtitleSources sources) {
  if (emby_ == nullptr) return Fail("emby: not configured");
  auto item = fetchSubtitleItem(ctx, *emby_, cred, itemId,
                                "ProductionYear,SeriesName,ParentIndexNumber,IndexNumber,ProviderIds");
  if (!item) return Fail(item.error());
  SubtitleTarget target;
  target.Title = std::string(platform::trimSpace(item->Name));
  const bool episode = isEpisode(item->Type);
  // Past this check an item that is not an episode is a film, which the query below relies on.
  if (!episode && !isMovie(item->Type)) return unsupportedType(item->Type);

  if (sources.Bazarr) {
    // Not finding the item in Bazarr is only logged, because OpenSubtitles may still know it.
    auto bazarrTarget = resolveBazarrTarget(ctx, cred, itemId);
    if (!bazarrTarget) {
      gateway_.loggerFor(ctx).debug("no bazarr target",
                                    {{"item", itemId}, {"error", bazarrTarget.error()}});
    } else {
      target.bazarr = std::move(*bazarrTarget);
      target.hasBazarr = true;
      target.Title = target.bazarr.Title;
    }
  }

  if (sources.OpenSubtitles) {
    opensubtitles::Query& q = target.query;
    q.IMDBID = providerID(item->ProviderIDs, "imdb");
    q.TMDBID = providerID(item->ProviderIDs, "tmdb");
    if (!episode) {
      q.Query = std::string(platform::trimSpace(item->Name));
      q.Type = "movie";
    } else {
      q.Type = "episode";
      q.Season = item->ParentIndexNumber;
      q.Episode = item->IndexNumber;
      q.Query = std::string(platform::trimSpace(item->SeriesName));
      // The item's own ids name the episode; those of the series need a second request to Emby. If
      // that fails the query simply goes without them.
      if (!item->SeriesID.empty()) {
        if (auto parent = itemProviderIDs(ctx, cred, item->SeriesID)) {
          q.ParentIMDBID = providerID(*parent, "imdb");
          q.ParentTMDBID = providerID(*parent, "tmdb");
        }
      }
      // An episode's name alone says little, so the title becomes series and number, such as "Dark
      // S01E05". The name is kept when the series is not known.
      if (target.Title.empty() || !item->SeriesName.empty())
        target.Title = episodeTitle(item->SeriesName, item->ParentIndexNumber, item->IndexNumber);
    }
    // The client itself decides whether the query holds enough to search with, so hasQuery is not
    // true merely because the source was requested.
    target.hasQuery = opensubtitles::Client::CanSearch(q);
  }

  // Also reached when neither source was requested.
  if (!target.hasBazarr && !target.hasQuery)
    return Fail("no subtitle provider can identify " + platform::quote(item->Name));
  return target;
}

// An episode id above 0 selects the episode search; any other target is searched as a film. The
// target should come from resolveBazarrTarget, which fills in the id for its kind.
Result<std::vector<bazarr::Subtitle>> SubtitlesArea::searchBazarr(const Context& ctx,
                                                                  const BazarrTarget& target) {
  if (bazarr_ == nullptr) return Fail("bazarr: not configured");
  if (target.EpisodeID > 0) return bazarr_->SearchEpisode(ctx, target.EpisodeID);
  return bazarr_->SearchMovie(ctx, target.RadarrID);
}

// Emby's item and Bazarr's entry are matched by title and year, then for episodes by season and
// number. The catalogues come from the cache where possible, and each step that finds nothing
// returns an error naming what was missing.
Result<BazarrTarget> SubtitlesArea::resolveBazarrTarget(const Context& ctx,
                                                        const emby::Credentials& cred,
                                                        std::string_view itemId) {
  if (emby_ == nullptr) return Fail("emby: not configured");
  std::string raw;
  auto item = fetchSubtitleItem(ctx, *emby_, cred, itemId,
                                "ProductionYear,SeriesName,ParentIndexNumber,IndexNumber", &raw);
  if (!item) return Fail(item.error());

  if (isEpisode(item->Type)) {
    // The catalogue is fetched first, so no request for the series' year is made when Bazarr
    // cannot be reached.
    auto series = bazarrSeries(ctx);
    if (!series) return Fail(series.error());
    // The item's own year belongs to the episode. In a series begun in 2011, an episode from 2015
    // would miss the catalogue's entry, so the year is taken from the series.
    const std::int64_t year = seriesYear(ctx, cred, raw);
    // Points into the series list, which therefore has to stay alive until the target is built.
    const bazarr::Series* show = bazarrSeriesFor(item->SeriesName, year, *series);
    if (show == nullptr) return Fail("no bazarr series for " + platform::quote(item->SeriesName));
    auto episodes = bazarrEpisodes(ctx, show->SonarrSeriesID);
    if (!episodes) return Fail(episodes.error());
    const bazarr::Episode* ep =
        bazarrEpisodeFor(*episodes, item->ParentIndexNumber, item->IndexNumber);
    if (ep == nullptr) {
      return Fail(fmt::format("no bazarr episode for {} S{:02}E{:02}",
                              platform::quote(item->SeriesName), item->ParentIndexNumber,
                              item->IndexNumber));
    }
    return BazarrTarget{.Title = episodeTitle(item->SeriesName, ep->Season, ep->Episode),
                        .RadarrID = 0,
                        .SeriesID = show->SonarrSeriesID,
                        .EpisodeID = ep->SonarrEpisodeID};
  }
  if (isMovie(item->Type)) {
    auto movies = bazarrMovies(ctx);
    if (!movies) return Fail(movies.error());
    // A production year of 0 lets the title alone decide.
    const bazarr::Movie* film = bazarrMovieFor(item->Name, item->ProductionYear, *movies);
    if (film == nullptr) return Fail("no bazarr movie for " + platform::quote(item->Name));
    return BazarrTarget{.Title = item->Name, .RadarrID = film->RadarrID};
  }
  return unsupportedType(item->Type);
}

// Reads the series id from the episode's JSON and asks Emby for that item's year. Every failure
// gives 0, which makes the match depend on the title instead of ending the lookup.
std::int64_t SubtitlesArea::seriesYear(const Context& ctx, const emby::Credentials& cred,
                                       std::string_view episodeJSON) {
  SubtitleItem episode;
  if (!json::unmarshal(episodeJSON, episode) || episode.SeriesID.empty() || emby_ == nullptr)
    return 0;
  auto series = fetchSubtitleItem(ctx, *emby_, cred, episode.SeriesID, "ProductionYear");
  return series ? series->ProductionYear : 0;
}

// An empty optional means that the item could not be read; an empty map means that it was read but
// carries no ids.
std::optional<std::map<std::string, std::string>> SubtitlesArea::itemProviderIDs(
    const Context& ctx, const emby::Credentials& cred, std::string_view itemId) {
  if (emby_ == nullptr) return std::nullopt;
  auto item = fetchSubtitleItem(ctx, *emby_, cred, itemId, "ProviderIds");
  if (!item) return std::nullopt;
  return std::move(item->ProviderIDs);
}

// The not-configured check comes before the cache, so a list cached earlier is not served once
// Bazarr is gone from the configuration. The series and episode lookups do the same.
Result<std::vector<bazarr::Movie>> SubtitlesArea::bazarrMovies(const Context& ctx) {
  if (bazarr_ == nullptr) return Fail("bazarr: not configured");
  return cachedBazarrCatalogue<bazarr::Movie>(ctx, cache_, bazarrMu_, std::string(kBazarrMoviesKey),
                                              cfg_.BazarrTTL, gateway_.loggerFor(ctx),
                                              &bazarr::DecodeMovies, &bazarr::EncodeMovies,
                                              [&] { return bazarr_->Movies(ctx); });
}

Result<std::vector<bazarr::Series>> SubtitlesArea::bazarrSeries(const Context& ctx) {
  if (bazarr_ == nullptr) return Fail("bazarr: not configured");
  return cachedBazarrCatalogue<bazarr::Series>(
      ctx, cache_, bazarrMu_, std::string(kBazarrSeriesKey), cfg_.BazarrTTL,
      gateway_.loggerFor(ctx), &bazarr::DecodeSeries, &bazarr::EncodeSeries,
      [&] { return bazarr_->Series(ctx); });
}

Result<std::vector<bazarr::Episode>> SubtitlesArea::bazarrEpisodes(const Context& ctx,
                                                                   std::int64_t seriesId) {
  if (bazarr_ == nullptr) return Fail("bazarr: not configured");
  // The series id is part of the key, so the episodes of different series never overwrite each
  // other. The lock is the one shared with the film and series lists.
  return cachedBazarrCatalogue<bazarr::Episode>(
      ctx, cache_, bazarrMu_, fmt::format("{}{}", kBazarrEpisodesKeyPrefix, seriesId),
      cfg_.BazarrTTL, gateway_.loggerFor(ctx), &bazarr::DecodeEpisodes, &bazarr::EncodeEpisodes,
      [&] { return bazarr_->Episodes(ctx, seriesId); });
}

}  // namespace halvo::api
