// The subtitle download, both ways: OpenSubtitles into the store, Bazarr beside the media with
// Emby's refresh and the wait.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "api/subtitles/subtitles_area.h"
#include "api/subtitles/test_support.h"

namespace halvo::api::testing {
namespace {

using ::testing::HasSubstr;

// Adds a request helper and a ready OpenSubtitles file to the shared fixture. The file takes its
// title from the film's own Name, so the two agree, and its capital extension shows whether the
// stored format is lowercased.
class SubtitleDownload : public SubtitleTest {
 protected:
  // The candidate is pasted into the body unchanged, so it must be a complete JSON value; "{}" is
  // the smallest object.
  platform::http::ResponseRecorder download(std::string_view id, std::string candidate) {
    return post("/v1/items/" + std::string(id) + "/subtitles/download",
                R"({"candidate":)" + candidate + "}");
  }
  // The OpenSubtitles file 7001 "x.VTT" of the stand-in film `id`.
  void openSubtitlesFile(std::string_view id) {
    fakeOS.addSubtitle({.subtitleId = "7001",
                        .title = itemMember(id, "Name"),
                        .language = "en",
                        .fileIds = {7001},
                        .fileName = "x.VTT",
                        .content = "WEBVTT\n\n00:01.000 --> 00:02.000\nHi\n"});
  }
};

// The token has spaces around it and the language is "eng", so the test also covers the clean-up
// on the way in: the row must be found under "en".
TEST_F(SubtitleDownload, FromOpenSubtitlesIntoTheStore) {
  setPolicy(false, true);
  const std::string id = film();
  openSubtitlesFile(id);
  auto rec = download(id, R"({"source":"opensubtitles","token":" 7001 ","language":"eng",
      "languageLabel":"English","provider":"OpenSubtitles","hearingImpaired":true})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto doc = body(rec);
  // Spells out the stored ID: the item, the normalised language, and "sdh" because the candidate
  // is for the hearing impaired.
  const std::string stored = "gw:" + id + ":en:sdh";
  EXPECT_EQ(text(doc, "message"), "English subtitles downloaded.");
  EXPECT_EQ(text(doc, "selectedSubtitleId"), stored);
  EXPECT_EQ(text(doc, "mediaSourceId"), "mediasource_" + id);
  EXPECT_FALSE(text(doc, "url").empty());
  // Looks for the stored track anywhere in the list, so the test does not depend on where it is
  // placed among the film's own tracks.
  bool listed = false;
  for (auto t : elements(doc, "subtitles")) listed |= *t.find("id")->asString() == stored;
  EXPECT_TRUE(listed) << rec.body();

  // Reads the row straight from the store, because the answer alone would not show the content,
  // format or provider.
  auto row = store->DownloadedSubtitle(ctx, stored);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->Format, "vtt");
  EXPECT_EQ(row->Label, "English \u00b7 Hearing impaired \u00b7 Downloaded");
  EXPECT_EQ(row->Provider, "opensubtitles");
  EXPECT_EQ(row->Language, "en");
  EXPECT_EQ(row->Content, "WEBVTT\n\n00:01.000 --> 00:02.000\nHi\n");
  // No refresh and no wait for a stored file.
  EXPECT_TRUE(fakeEmby.requests("POST", "/Items/" + id + "/Refresh").empty());
}

// Both tracks are external and French, so only the forced flag separates them: index 3 must be
// selected, not 2. They are tagged "fre" while the candidate says "fr", so the match also has to
// bridge the two spellings.
TEST_F(SubtitleDownload, FromBazarrWithEmbysRefreshAndTheWait) {
  setPolicy(true, false);
  const std::string id = film();
  bazarrKnowsFilm(id);
  // Works on a copy of the film's media, which takes effect only once setMedia hands it back.
  halvo::testing::FakeEmbyMedia media = *fakeEmby.media(id);
  media.subtitles = {{.index = 2, .codec = "subrip", .language = "fre", .external = true},
                     {.index = 3, .codec = "subrip", .language = "fre", .external = true,
                      .forced = true}};
  ASSERT_TRUE(fakeEmby.setMedia(id, media));

  // A steady clock does not jump with the system time. The time is checked against a lower bound
  // alone, so a slow machine cannot fail the test.
  const auto start = std::chrono::steady_clock::now();
  // No source: Bazarr.
  auto rec = download(id, R"({"token":"movie-1-fr","language":"fr","provider":"addic7ed",
      "forced":true,"languageLabel":"French"})");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_GE(took, SubtitlesArea::kEmbyRefreshWait);
  auto doc = body(rec);
  EXPECT_EQ(text(doc, "selectedSubtitleId"), "3");
  EXPECT_EQ(text(doc, "message"), "French subtitles downloaded.");
  EXPECT_EQ(elements(doc, "subtitles").size(), 2u);

  // The recorded form shows what really reached Bazarr: one film download, with the forced flag
  // sent as the text "true" and the token unchanged.
  auto downloads = fakeBazarr.downloads();
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].kind, "movie");
  EXPECT_EQ(downloads[0].form.at("radarrid"), "1");
  EXPECT_EQ(downloads[0].form.at("language"), "fr");
  EXPECT_EQ(downloads[0].form.at("forced"), "true");
  EXPECT_EQ(downloads[0].form.at("subtitle"), "movie-1-fr");
  EXPECT_EQ(fakeEmby.requests("POST", "/Items/" + id + "/Refresh").size(), 1u);
  EXPECT_THAT(log.text(), HasSubstr("subtitle downloaded"));
}

// The missing language takes two forms: Bazarr's form receives "und", while the candidate itself
// keeps an empty language. That is why the message says "Unknown" and no track is selected.
TEST_F(SubtitleDownload, FromBazarrWithoutALanguage) {
  setPolicy(true, false);
  const std::string id = film();
  bazarrKnowsFilm(id);
  auto rec = download(id, R"({"token":"movie-1-en","provider":"opensubtitlescom"})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto doc = body(rec);
  EXPECT_EQ(text(doc, "message"), "Unknown subtitles downloaded.");
  // The member must be absent, not an empty string.
  EXPECT_EQ(doc.root().find("selectedSubtitleId"), std::nullopt);
  auto downloads = fakeBazarr.downloads();
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].form.at("language"), "und");
}

// Runs the handler on a second thread so that this one can cancel the request in the middle of the
// wait. The request is built by hand because its context has to be replaced with a cancellable one
// first.
TEST_F(SubtitleDownload, AViewerLeavingDuringTheWaitGetsNoAnswer) {
  setPolicy(true, false);
  const std::string id = film();
  bazarrKnowsFilm(id);
  auto req = makeRequest("POST", "/v1/items/" + id + "/subtitles/download",
                         {{"Authorization", "Bearer tok-1"}},
                         R"({"candidate":{"token":"movie-1-en","language":"en","provider":"p"}})");
  platform::CancelScope viewer = platform::Context::background().withCancel();
  req.setContext(viewer.ctx());
  // Declared before the thread, as the request is, because the handler writes to it by reference.
  // If an assertion ends the test early, the jthread joins in its destructor before either is
  // destroyed.
  platform::http::ResponseRecorder rec;
  std::jthread handler([&] { routes()(rec, req); });
  // Cancel once Emby was asked to refresh: the handler is then in its wait.
  const std::string refresh = "/Items/" + id + "/Refresh";
  // Polls for at most 2000 times 5 ms, about 10 seconds, so a handler that never reaches the
  // refresh fails the next assertion instead of hanging the test here.
  for (int i = 0; i < 2000 && fakeEmby.requests("POST", refresh).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(fakeEmby.requests("POST", refresh).size(), 1u);
  viewer.cancel();
  // Joining first means the recorder is read only after the handler has stopped writing to it.
  handler.join();
  EXPECT_TRUE(rec.body().empty());
  // No PlaybackInfo request shows that the handler returned from the wait without listing the
  // tracks.
  EXPECT_TRUE(fakeEmby.requests("POST", "/Items/" + id + "/PlaybackInfo").empty());
  EXPECT_EQ(fakeBazarr.downloads().size(), 1u);  // the subtitle stays downloaded
}

// The 400 rows are refused before anything is fetched; the 502 rows reach the fetch and fail
// there. For those, the viewer's text is the same each time, and the logged column holds the real
// reason.
TEST_F(SubtitleDownload, Refusals) {
  setPolicy(true, true);
  const std::string id = film();
  bazarrKnowsFilm(id);
  openSubtitlesFile(id);
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
    std::string logged;
  } cases[] = {
      {"blank token", R"({"candidate":{"token":"  ","language":"en"}})", 400,
       "a subtitle is required", ""},
      {"not JSON", "{", 400, "malformed request body", ""},
      {"too long", R"({"candidate":{"token":")" + std::string(70000, 't') + R"("}})", 400,
       "malformed request body", ""},
      {"control character", R"({"candidate":{"token":"a","provider":"x\u0007y"}})", 400,
       "malformed request body", ""},
      {"source in capitals",
       R"({"candidate":{"source":"OpenSubtitles","token":"7001","language":"en"}})", 502,
       "the subtitle could not be downloaded", "unknown subtitle source"},
      {"file id not a number", R"({"candidate":{"source":"opensubtitles","token":"12a"}})", 502,
       "the subtitle could not be downloaded", "unusable opensubtitles file id"},
      {"Bazarr refuses the token", R"({"candidate":{"token":"never-offered","language":"en","provider":"p"}})",
       502, "the subtitle could not be downloaded", "bazarr: status 400"},
  };
  for (const auto& c : cases) {
    // The log grows through all the cases, so each one searches only the part written after this
    // point; otherwise an earlier case's text could satisfy it.
    const std::size_t before = log.text().size();
    auto rec = post("/v1/items/" + id + "/subtitles/download", c.body);
    EXPECT_EQ(rec.code(), c.status) << c.name << ": " << rec.body();
    // Compares the whole body, final newline included, so no extra detail can slip into the
    // answer.
    EXPECT_EQ(rec.body(), R"({"error":")" + c.error + "\"}\n") << c.name;
    if (!c.logged.empty()) {
      EXPECT_THAT(log.text().substr(before), HasSubstr(c.logged)) << c.name;
    }
  }
  // Checked after the loop, so it covers every case: none of them left a download in Bazarr.
  EXPECT_TRUE(fakeBazarr.downloads().empty());
}

// The steps build on each other: the film is unknown to Bazarr at first and is added partway
// through, so their order matters.
TEST_F(SubtitleDownload, QuotaAndSwitchedOffServices) {
  setPolicy(true, true);
  const std::string id = film();
  openSubtitlesFile(id);
  // With no allowance left, the service refuses the download, and the viewer is told about the
  // quota instead of getting the general text.
  fakeOS.setAllowance(0, 0);
  auto quota = download(id, R"({"source":"opensubtitles","token":"7001","language":"en"})");
  EXPECT_EQ(quota.code(), 502);
  EXPECT_EQ(quota.body(), R"({"error":"today's subtitle downloads have been used up"})" "\n");

  // A Bazarr candidate for a film Bazarr cannot place (only an OpenSubtitles query).
  auto unplaced = download(id, R"({"token":"movie-1-en","language":"en"})");
  // The title was still resolved, through OpenSubtitles, so the failure comes from the fetch as
  // 502 and not from the lookup as 404.
  EXPECT_EQ(unplaced.code(), 502);
  EXPECT_THAT(log.text(), HasSubstr("bazarr cannot fetch for this title"));

  // OpenSubtitles switched off after the search, Bazarr still identifying the title.
  ASSERT_TRUE(cache->Delete(ctx, {"bazarr:movies"}));
  // The cached film list is dropped first, because a list read before this film was added would
  // still lack it. Bazarr has to identify the title now, so that the request gets as far as the
  // OpenSubtitles fetch.
  bazarrKnowsFilm(id);
  setPolicy(true, false);
  auto off = download(id, R"({"source":"opensubtitles","token":"7001","language":"en"})");
  EXPECT_EQ(off.code(), 502);
  EXPECT_EQ(off.body(), R"({"error":"the subtitle could not be downloaded"})" "\n");
  EXPECT_THAT(log.text(), HasSubstr("opensubtitles is not configured"));

  // With both services off, the answer is 404 before the body is looked at, so the empty candidate
  // is never judged.
  setPolicy(false, false);
  EXPECT_EQ(download(id, "{}").code(), 404);
}

}  // namespace
}  // namespace halvo::api::testing
