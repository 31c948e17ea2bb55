/*
 * Connects the recommendation engine's source interfaces to the Emby client, the store and the
 * Tracearr client. For Emby, the engine's key and value query is first rebuilt as HTTP values; the
 * store and history calls hand their arguments on as they came. No state is kept between calls,
 * and nothing is retried, cached or filtered here.
 */
#include "api/recommend_sources.h"

namespace halvo::api {

namespace {

// Shared by the three Emby calls, so a change to how query pairs are carried over affects items,
// similar titles and Next Up together.
platform::http::Values values(const recommend::Query& query) {
  platform::http::Values v;
  for (const auto& [key, value] : query) v.set(key, value);
  return v;
}

}  // namespace

Result<emby::ItemsResult> EmbyItemSource::Items(const Context& ctx, const emby::Credentials& cred,
                                                const recommend::Query& query) const {
  return client_->Items(ctx, cred, values(query));
}

Result<emby::ItemsResult> EmbyItemSource::Similar(const Context& ctx, const emby::Credentials& cred,
                                                  std::string_view itemID,
                                                  const recommend::Query& query) const {
  // The item id travels beside the query as an argument of its own and is not added to the values.
  auto v = values(query);
  return client_->Similar(ctx, cred, itemID, v);
}

Result<emby::ItemsResult> EmbyItemSource::NextUp(const Context& ctx, const emby::Credentials& cred,
                                                 const recommend::Query& query) const {
  auto v = values(query);
  return client_->NextUp(ctx, cred, v);
}

// The method is const, but that covers just the pointer: the store behind it is not const. The
// span is a view, so the caller's genres must stay alive until the call returns.
Result<std::vector<std::string>> StoreLibrarySource::LibraryCandidates(
    const Context& ctx, std::span<const std::string> genres, int limit) const {
  return store_->LibraryCandidates(ctx, genres, limit);
}

// Three neighbouring parameters have the same span type, so swapping two of them here would still
// compile and silently query the wrong thing. Keep the order types, genres, studios.
Result<std::vector<std::string>> StoreLibrarySource::CuratedCandidates(
    const Context& ctx, std::span<const std::string> itemTypes, std::span<const std::string> genres,
    std::span<const std::string> studios, int limit) const {
  return store_->CuratedCandidates(ctx, itemTypes, genres, studios, limit);
}

Result<std::vector<std::string>> StoreLibrarySource::LibraryGenres(
    const Context& ctx, std::span<const std::string> itemTypes, int minItems) const {
  return store_->LibraryGenres(ctx, itemTypes, minItems);
}

// Takes no limit, unlike the other candidate reads, so the size of the result is up to the store.
Result<std::vector<std::string>> StoreLibrarySource::AllRecommendationCandidates(
    const Context& ctx) const {
  return store_->AllRecommendationCandidates(ctx);
}

Result<std::vector<std::string>> StoreLibrarySource::BrowsingCandidates(
    const Context& ctx, std::string_view embyUserID, const platform::Time& since,
    int limit) const {
  return store_->BrowsingCandidates(ctx, embyUserID, since, limit);
}

// Looks the viewer up by user name; no Emby credentials are involved.
Result<std::vector<tracearr::Session>> TracearrHistorySource::History(const Context& ctx,
                                                                       std::string_view username,
                                                                       int limit) const {
  return client_->History(ctx, username, limit);
}

}  // namespace halvo::api
