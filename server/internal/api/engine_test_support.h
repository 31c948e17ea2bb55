// The recommendation engine over its real sources, for API tests: the Emby client against the
// stand-in Emby, and the store holding the stand-in's library, imported in full as alice; and a
// source of no items, for an engine that is only carried along.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/recommend_sources.h"
#include "library/syncer.h"
#include "recommend/engine.h"
#include "testing/fake_emby.h"

namespace halvo::api::testing {

// A source that finds nothing: for an engine only carried by the For You service, which an
// import never asks for items.
class NoItems final : public recommend::Source {
 public:
  platform::Result<emby::ItemsResult> Items(const platform::Context&, const emby::Credentials&,
                                            const recommend::Query&) const override {
    return emby::ItemsResult{};
  }
  platform::Result<emby::ItemsResult> Similar(const platform::Context&, const emby::Credentials&,
                                              std::string_view,
                                              const recommend::Query&) const override {
    return emby::ItemsResult{};
  }
};

struct EngineOverLibrary {
  // Imports the stand-in's library into `store` (whose library tables the caller has emptied)
  // and builds the engine over `client` and that library. Call under ASSERT_NO_FATAL_FAILURE.
  void build(const platform::Context& ctx, emby::Client& client, store::Store& store,
             halvo::testing::FakeEmby& fake, const logging::Logger& log) {
    library::Syncer importer(client, store,
                             {.UserID = fake.userID("alice"),
                              .Token = fake.apiKey(),
                              .DeviceID = std::string(library::kSyncDeviceID),
                              .Gateway = true},
                             log);
    auto run = importer.Sync(ctx, "full", "manual");
    ASSERT_TRUE(run.Err.has_value()) << run.Err.error().message();
    source.emplace(client);
    library.emplace(store);
    engine.emplace(*source, log);
    engine->Library = &*library;
  }

  std::optional<EmbyItemSource> source;
  std::optional<StoreLibrarySource> library;
  std::optional<recommend::Engine> engine;
};

}  // namespace halvo::api::testing
