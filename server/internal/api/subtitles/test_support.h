// Shared set-up of the subtitle handlers' tests: the playback fixture (stand-in Emby, a viewer
// signed in) with a stand-in Bazarr and a stand-in OpenSubtitles behind real clients, the
// subtitle policy switched as a test needs, and Bazarr's catalogue scripted to know stand-in
// Emby titles.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "api/playback/test_support.h"
#include "bazarr/client.h"
#include "store/store.h"
#include "testing/fake_bazarr.h"
#include "testing/fake_opensubtitles.h"

namespace halvo::api::testing {

class SubtitleTest : public PlaybackTest {
 protected:
  void SetUp() override {
    PlaybackTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(fakeBazarr.status());
    ASSERT_TRUE(fakeOS.status());
    bazarrClient = std::make_unique<bazarr::Client>(fakeBazarr.url(), fakeBazarr.apiKey(),
                                                    std::chrono::seconds(20));
    cfg.BazarrURL = fakeBazarr.url();
    cfg.BazarrTTL = std::chrono::minutes(5);
    cfg.BazarrTimeout = std::chrono::seconds(20);
    cfg.OpenSubtitlesURL = fakeOS.url();
    rebuild();
  }
  Deps deps() override {
    Deps d = PlaybackTest::deps();
    d.Bazarr = withBazarr ? bazarrClient.get() : nullptr;
    return d;
  }

  // Stores the subtitle policy: Bazarr's switch, and OpenSubtitles with the stand-in's key
  // (and its account when `account`).
  void setPolicy(bool bazarr, bool openSubtitles, bool account = false) {
    store::SubtitlePolicy p;
    p.BazarrEnabled = bazarr;
    p.OpenSubtitlesEnabled = openSubtitles;
    if (openSubtitles) p.OpenSubtitlesAPIKey = fakeOS.apiKey();
    if (account) {
      p.OpenSubtitlesUsername = "viewer";
      p.OpenSubtitlesPassword = "viewer-password";
    }
    ASSERT_TRUE(store->SetSubtitlePolicy(ctx, p).has_value());
  }

  // The first stand-in film, and its name and year as Emby gives them.
  std::string film() { return fakeEmby.ids("Movie").at(0); }
  // Bazarr's film catalogue answered as one film (radarr id 1, whose offers are "movie-1-en"
  // and "movie-1-fr") titled like the stand-in Emby item `id`.
  void bazarrKnowsFilm(std::string_view id) {
    fakeBazarr.addFault({.method = "GET",
                         .path = "/api/movies",
                         .times = 0,
                         .status = 200,
                         .body = fmt::format(R"({{"data":[{{"radarrId":1,"title":{},"year":"{}"}}]}})",
                                             quoted(itemMember(id, "Name")),
                                             itemMember(id, "ProductionYear")),
                         .contentType = "application/json"});
  }
  // Bazarr's series and episode catalogues answered so that the stand-in episode `id` is
  // episode 701 of series 7 (offers "episode-701-en" and "episode-701-de").
  void bazarrKnowsEpisode(std::string_view id) {
    const std::string series = itemMember(id, "SeriesId");
    fakeBazarr.addFault({.method = "GET",
                         .path = "/api/series",
                         .times = 0,
                         .status = 200,
                         .body = fmt::format(
                             R"({{"data":[{{"sonarrSeriesId":7,"title":{},"year":"{}"}}]}})",
                             quoted(itemMember(id, "SeriesName")),
                             itemMember(series, "ProductionYear")),
                         .contentType = "application/json"});
    fakeBazarr.addFault(
        {.method = "GET",
         .path = "/api/episodes",
         .times = 0,
         .status = 200,
         .body = fmt::format(
             R"({{"data":[{{"sonarrEpisodeId":701,"sonarrSeriesId":7,"season":{},"episode":{}}}]}})",
             itemMember(id, "ParentIndexNumber"), itemMember(id, "IndexNumber")),
         .contentType = "application/json"});
  }
  static std::string quoted(std::string_view s) {
    std::string out;
    platform::json::Writer w(out);
    w.string(s);
    return out;
  }

  halvo::testing::FakeBazarr fakeBazarr;
  halvo::testing::FakeOpenSubtitles fakeOS;
  std::unique_ptr<bazarr::Client> bazarrClient;
  bool withBazarr = true;
};

}  // namespace halvo::api::testing
