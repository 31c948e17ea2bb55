// The recommendation engine's sources over the gateway's shared objects: the Emby client as
// the item source (with its Next Up capability), the store as the imported library (with
// the curated, genre and prepared-pool capabilities) and, when Tracearr is configured, the
// Tracearr client as the household history. Start-up wiring builds one of each and hands them
// to the engine; they borrow the clients and the store, which must outlive them.
//
// All are thin: every call goes straight to the client or the store with the caller's context
// and credentials, and their errors come back unchanged. Safe for concurrent use, as the client
// and the store are.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emby/client.h"
#include "recommend/engine.h"
#include "store/store.h"
#include "tracearr/client.h"

namespace halvo::api {

using platform::Context;
using platform::Result;

class EmbyItemSource final : public recommend::Source, public recommend::NextUpSource {
 public:
  explicit EmbyItemSource(const emby::Client& client) : client_(&client) {}

  Result<emby::ItemsResult> Items(const Context& ctx, const emby::Credentials& cred,
                                  const recommend::Query& query) const override;
  Result<emby::ItemsResult> Similar(const Context& ctx, const emby::Credentials& cred,
                                    std::string_view itemID,
                                    const recommend::Query& query) const override;
  Result<emby::ItemsResult> NextUp(const Context& ctx, const emby::Credentials& cred,
                                   const recommend::Query& query) const override;

 private:
  const emby::Client* client_;
};

class StoreLibrarySource final : public recommend::LibrarySource,
                                 public recommend::CuratedLibrarySource,
                                 public recommend::GenreLibrarySource,
                                 public recommend::PreparedLibrarySource,
                                 public recommend::BehaviorSource {
 public:
  explicit StoreLibrarySource(store::Store& store) : store_(&store) {}

  Result<std::vector<std::string>> LibraryCandidates(const Context& ctx,
                                                     std::span<const std::string> genres,
                                                     int limit) const override;
  Result<std::vector<std::string>> CuratedCandidates(const Context& ctx,
                                                     std::span<const std::string> itemTypes,
                                                     std::span<const std::string> genres,
                                                     std::span<const std::string> studios,
                                                     int limit) const override;
  Result<std::vector<std::string>> LibraryGenres(const Context& ctx,
                                                 std::span<const std::string> itemTypes,
                                                 int minItems) const override;
  Result<std::vector<std::string>> AllRecommendationCandidates(const Context& ctx) const override;
  // What the viewer browsed on the television: the store's row events (BrowsingCandidates).
  Result<std::vector<std::string>> BrowsingCandidates(const Context& ctx,
                                                      std::string_view embyUserID,
                                                      const platform::Time& since,
                                                      int limit) const override;

 private:
  store::Store* store_;
};

class TracearrHistorySource final : public recommend::TracearrSource {
 public:
  explicit TracearrHistorySource(const tracearr::Client& client) : client_(&client) {}

  Result<std::vector<tracearr::Session>> History(const Context& ctx, std::string_view username,
                                                 int limit) const override;

 private:
  const tracearr::Client* client_;
};

}  // namespace halvo::api
