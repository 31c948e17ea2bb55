// The timing repair against the stand-in Emby's subtitle streams and the stored subtitles.
#include "api/subtitles/fix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/subtitles/subtitles_area.h"
#include "api/subtitles/test_support.h"
#include "playback/stored.h"
#include "subsync/srt.h"

namespace halvo::api::testing {
namespace {

using ::testing::HasSubstr;

// A SubRip file of `cues` cues at irregular times (the same for every call), every time moved
// by `shiftMs`.
std::string srtFile(int cues, std::int64_t shiftMs = 0) {
  std::string out;
  // The fixed seed makes every call produce the same sequence, so a shorter file equals the
  // beginning of a longer one and two files differ only by their shift.
  std::uint32_t seed = 12345;
  const auto next = [&](std::uint32_t mod) {
    // Unsigned arithmetic wraps, which gives the generator its modulus of 2^32. The lowest bits of
    // such a generator repeat quickly, so they are shifted away before the remainder is taken.
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % mod;
  };
  std::int64_t t = 4000;
  // Splits milliseconds into SubRip's form: 3725040 becomes "01:02:05,040".
  const auto stamp = [](std::int64_t ms) {
    return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3'600'000, ms / 60'000 % 60,
                       ms / 1000 % 60, ms % 1000);
  };
  // Spread over an hour or two, as a film's are: over a short file the nearby frame-rate
  // stretches fit almost as well as the right one, and the alignment rightly refuses.
  for (int k = 0; k < cues; ++k) {
    // A gap of 4 to just under 24 seconds, then a cue of 0.8 to just under 4 seconds: about 16
    // seconds a cue on average, so 300 cues cover well over an hour.
    t += 4000 + next(20000);
    const std::int64_t len = 800 + next(3200);
    out += fmt::format("{}\n{} --> {}\nLine {}\n\n", k + 1, stamp(t + shiftMs),
                       stamp(t + len + shiftMs), k + 1);
    t += len;
  }
  return out;
}

// Gives each test one film with two text tracks, stream 2 in English and stream 3 in French. The
// tests choose what each stream returns and then post a repair.
class SubtitleFix : public SubtitleTest {
 protected:
  void SetUp() override {
    SubtitleTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked before the fixture's members are used.
    if (IsSkipped() || HasFatalFailure()) return;
    id = film();
    // Works on a copy of the film's media, which takes effect only once it is handed back through
    // setMedia.
    halvo::testing::FakeEmbyMedia media = *fakeEmby.media(id);
    media.subtitles = {{.index = 2, .codec = "subrip", .language = "eng", .title = "English"},
                       {.index = 3, .codec = "subrip", .language = "fre", .title = "French"}};
    ASSERT_TRUE(fakeEmby.setMedia(id, media));
  }
  // Uses the fake's fault mechanism to answer a stream's address with a chosen file and status
  // 200. A test may repair the same track twice, so the reply has to serve more than one request.
  void embyStream(int index, std::string srt) {
    fakeEmby.addFault({.path = fmt::format("/Videos/{}/mediasource_{}/Subtitles/{}/Stream.srt", id,
                                           id, index),
                       .times = 0,
                       .status = 200,
                       .body = std::move(srt)});
  }
  // The id is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
  platform::http::ResponseRecorder fix(std::string_view subtitleId) {
    return post("/v1/items/" + id + "/subtitles/fix",
                R"({"subtitleId":")" + std::string(subtitleId) + R"("})");
  }
  std::int64_t storedRows() {
    return store->DownloadedSubtitleStats(ctx)->Count;
  }

  std::string id;
};

// The source runs 1.5 seconds behind the reference, so the correction is negative, and the answer,
// the stored row and the log must agree on it.
TEST_F(SubtitleFix, ALateSubtitleIsCorrectedAndStored) {
  embyStream(2, srtFile(300, 1500));
  embyStream(3, srtFile(300));
  auto rec = fix("2");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto doc = body(rec);
  const std::string copy = "gw:" + id + ":eng:fixed:2";
  // The reference's name is taken from the answer and reused in the expected message, so the test
  // does not depend on how the listing labels tracks.
  const std::string reference = text(doc, "reference");
  EXPECT_FALSE(reference.empty());
  EXPECT_EQ(text(doc, "subtitleId"), copy);
  EXPECT_EQ(text(doc, "message"),
            "Timing corrected by -1.50s against " + reference + ". The fixed copy is in the list.");
  EXPECT_EQ(flag(doc, "changed"), true);
  EXPECT_EQ(number(doc, "offsetMs"), -1500);

  auto row = store->DownloadedSubtitle(ctx, copy);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->Provider, "halvo");
  EXPECT_EQ(row->Format, "srt");
  EXPECT_EQ(row->Language, "eng");
  EXPECT_THAT(row->Label, ::testing::EndsWith(" (timing fixed)"));
  // Compares parsed cues rather than text: the late file moved back must give the cues of the
  // unshifted one, whatever the formatting.
  EXPECT_EQ(*subsync::Parse(row->Content), *subsync::Parse(srtFile(300)));
  EXPECT_THAT(log.text(), HasSubstr("subtitle timing fixed"));

  // The copy is listed from now on, and a second repair of the source replaces it.
  ASSERT_EQ(fix("2").code(), 200);
  // Still one row after two repairs, because both derive the same id.
  EXPECT_EQ(storedRows(), 1);
  // The stored copy can itself be repaired: its id keeps the source's parts.
  EXPECT_EQ(playback::fixedSubtitleID(id, "eng", copy),
            "gw:" + id + ":eng:fixed:" + id + "-eng-fixed-2");
}

// A 50 ms difference is too small to be corrected. The answer names the reference but gives offset
// 0, not -50, and leaves out the subtitle id.
TEST_F(SubtitleFix, InTimeAlreadyStoresNothing) {
  embyStream(2, srtFile(300, 50));
  embyStream(3, srtFile(300));
  auto rec = fix("2");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto doc = body(rec);
  EXPECT_FALSE(doc.root().find("subtitleId"));
  EXPECT_EQ(text(doc, "message"),
            "This subtitle is already in time with " + text(doc, "reference") + ".");
  EXPECT_EQ(flag(doc, "changed"), false);
  EXPECT_EQ(number(doc, "offsetMs"), 0);
  EXPECT_EQ(storedRows(), 0);
}

TEST_F(SubtitleFix, RefusalsAreAnsweredWithTheirReason) {
  // The only other track has 19 cues: passed over, so nothing can serve.
  embyStream(2, srtFile(300, 1500));
  embyStream(3, srtFile(19));
  auto few = fix("2");
  ASSERT_EQ(few.code(), 200) << few.body();
  // The exact body also proves that "subtitleId" and "reference" are left out of a refusal.
  EXPECT_EQ(few.body(),
            R"({"message":"none of the other subtitles on this title could be read as a timing reference","changed":false,"offsetMs":0})"
            "\n");

  // A reference on screen all the time fits every timing equally: the alignment refuses.
  fakeEmby.clearFaults();
  embyStream(2, srtFile(300));
  // One cue from the first second to the third hour covers the rest. The 25 further cues keep the
  // track from being passed over as too short, so the refusal comes from the alignment.
  embyStream(3, "1\n00:00:01,000 --> 03:00:00,000\nall\n\n" + srtFile(25));
  auto differ = fix("2");
  ASSERT_EQ(differ.code(), 200) << differ.body();
  EXPECT_THAT(differ.body(), HasSubstr(R"("changed":false,"offsetMs":0})"));
  EXPECT_THAT(log.text(), HasSubstr("subtitle timing not fixed"));
  EXPECT_EQ(storedRows(), 0);

  // Only one track with a file address: nothing to time against.
  halvo::testing::FakeEmbyMedia media = *fakeEmby.media(id);
  // The second track is now an image format without text, so it is no candidate and the target
  // itself is the only text track left.
  media.subtitles = {{.index = 2, .codec = "subrip", .language = "eng"},
                     {.index = 3, .codec = "PGSSUB", .language = "fre", .text = false}};
  ASSERT_TRUE(fakeEmby.setMedia(id, media));
  EXPECT_EQ(fix("2").body(),
            R"({"message":"there is no other subtitle on this title to check the timing against","changed":false,"offsetMs":0})"
            "\n");
}

TEST_F(SubtitleFix, Failures) {
  // A stored ASS file cannot be read as SubRip.
  ASSERT_TRUE(store->PutDownloadedSubtitle(
      ctx, {.ID = "gw:" + id + ":de:plain", .ItemID = id, .Language = "de", .Label = "German",
            .Format = "ass", .Provider = "opensubtitles",
            .Content = "[Script Info]\nDialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Hi\n"}));
  embyStream(2, srtFile(300));
  auto ass = fix("gw:" + id + ":de:plain");
  EXPECT_EQ(ass.code(), 502);
  EXPECT_EQ(ass.body(),
            R"({"error":"That subtitle could not be read, so its timing cannot be fixed."})" "\n");

  // Emby fails to give the file.
  fakeEmby.addFault({.path = fmt::format("/Videos/{}/mediasource_{}/Subtitles/3/Stream.srt", id, id),
                     .status = 500,
                     .body = "boom"});
  // Here the target itself cannot be fetched. That is neither a parse failure nor a time limit, so
  // the general sentence is expected, and Emby's "boom" must not reach the viewer.
  auto broken = fix("3");
  EXPECT_EQ(broken.code(), 502);
  EXPECT_EQ(broken.body(), R"({"error":"The timing could not be fixed just now."})" "\n");
  EXPECT_THAT(log.text(), HasSubstr("subtitle fix failed"));

  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"subtitleId":"99"})", 404, "that subtitle is no longer on this title"},
      {R"({"subtitleId":"  "})", 400, "no subtitle was named"},
      {"[", 400, "invalid subtitle fix request"},
      {R"({"subtitleId":")" + std::string(3000, 'x') + R"("})", 400, "invalid subtitle fix request"},
  };
  for (const auto& c : cases) {
    auto rec = post("/v1/items/" + id + "/subtitles/fix", c.body);
    // Shortened so that a failure with the 3000-character id stays readable.
    EXPECT_EQ(rec.code(), c.status) << c.body.substr(0, 20);
    EXPECT_EQ(rec.body(), R"({"error":")" + c.error + "\"}\n");
  }

  // Emby's playback information unavailable: no track is known.
  fakeEmby.addFault({.path = "/Items/" + id + "/PlaybackInfo", .status = 500, .body = "x"});
  // The listing yields no tracks instead of an error, so the answer is 404 and not 502.
  EXPECT_EQ(fix("2").code(), 404);

  // Without a store.
  auto bare = testing::wholeApi(cfg, Deps{.Emby = embyClient.get(), .Log = log.logger()});
  // The handler is called directly, without a router, so the path value has to be set by hand. The
  // missing store is noticed before anything else is read.
  auto req = makeRequest("POST", "/v1/items/" + id + "/subtitles/fix", {}, R"({"subtitleId":"2"})");
  req.setPathValue("id", id);
  platform::http::ResponseRecorder rec;
  bare->subtitles->handleSubtitleFix(rec, req, viewer);
  EXPECT_EQ(rec.code(), 503);
  EXPECT_EQ(rec.body(), R"({"error":"this server cannot fix subtitle timing"})" "\n");
}

// These functions work on plain values, so no fixture is needed.
TEST(SubtitleFixTexts, NamesLabelsAndMessages) {
  using playback::PlayableSubtitle;
  EXPECT_EQ(subtitleTrackName({.Label = "  English SDH "}), "English SDH");
  EXPECT_EQ(subtitleTrackName({.Language = "fre"}), "French");
  EXPECT_EQ(subtitleTrackName({}), "another subtitle");
  EXPECT_EQ(fixedSubtitleLabel({.Label = " Eng "}), "Eng (timing fixed)");
  // Shows the difference from subtitleTrackName, which answers "another subtitle" for the same
  // empty track.
  EXPECT_EQ(fixedSubtitleLabel({}), "Unknown (timing fixed)");

  using platform::Error;
  EXPECT_EQ(subtitleFixFailureMessage(Error::wrap("parse the subtitle being fixed",
                                                  subsync::ErrNoCues)),
            "That subtitle could not be read, so its timing cannot be fixed.");
  // A cue that lies too late has to count as an unreadable file, so it must match the check for
  // ErrNoCues.
  EXPECT_EQ(subtitleFixFailureMessage(subsync::ErrCueTooLate),
            "That subtitle could not be read, so its timing cannot be fixed.");
  EXPECT_EQ(subtitleFixFailureMessage(Error::wrap("read", platform::http::ErrClientTimeout)),
            "Fixing the timing took too long. Try again.");
  EXPECT_EQ(subtitleFixFailureMessage(Error::wrap("read", platform::ErrCanceled)),
            "Fixing the timing took too long. Try again.");
  EXPECT_EQ(subtitleFixFailureMessage(Error("store: boom")),
            "The timing could not be fixed just now.");

  const SubtitleFixOutcome changed{.StoredID = "gw:a:en:fixed:3", .Reference = "English",
                                   .Correction = "+2.00s at 1.0427\u00d7", .OffsetMs = 2000,
                                   .Changed = true};
  std::string out;
  platform::json::Writer w(out);
  ASSERT_TRUE(writeJSON(w, changed.response()));
  // The multiplication sign is expected as the character itself, not as a JSON escape, and the
  // members in the order the header promises.
  EXPECT_EQ(out, "{\"subtitleId\":\"gw:a:en:fixed:3\",\"message\":\"Timing corrected by +2.00s at "
                 "1.0427\u00d7 against English. The fixed copy is in the list.\",\"changed\":true,"
                 "\"offsetMs\":2000,\"reference\":\"English\"}");
}

}  // namespace
}  // namespace halvo::api::testing
