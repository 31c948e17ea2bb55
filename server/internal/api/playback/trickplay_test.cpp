// Trickplay previews against the stand-in Emby: the manifest read once and cached, frames cut
// out by byte range, long indexes, broken files and the feature switch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/playback/media_test_support.h"
#include "api/playback/playback_area.h"
#include "testing/fake_emby.h"

namespace halvo::api::testing {
namespace {

using halvo::testing::FakeBIF;
using halvo::testing::FakeEmbyFault;
using halvo::testing::FakeJpeg;

// A BIF file from its parts: N = timestamps.size(), offsets has N + 1 entries, then `tail`.
std::string bifOf(const std::vector<std::uint32_t>& timestamps,
                  const std::vector<std::uint32_t>& offsets, std::uint32_t multiplier,
                  const std::string& tail) {
  // Appends a 32-bit value with its low byte first: 1000 (0x3e8) becomes e8 03 00 00.
  auto put = [](std::string& out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
  };
  // The literal is split after \x89 because a hex escape takes in every hex digit that follows,
  // and the B of BIF is one.
  std::string out("\x89" "BIF\r\n\x1a\n", 8);
  put(out, 0);
  put(out, static_cast<std::uint32_t>(timestamps.size()));
  put(out, multiplier);
  // Pads the header to 64 bytes, where the index begins: 8 of signature, three 4-byte values and
  // these 44.
  out.append(44, '\0');
  // Each entry is a timestamp and an offset, 8 bytes together. The extra last entry has the
  // timestamp 0xffffffff, and its offset is the end of the last frame. Header and index therefore
  // take 64 + 8 × (N + 1) bytes.
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    put(out, i < timestamps.size() ? timestamps[i] : 0xffffffffu);
    put(out, offsets[i]);
  }
  return out + tail;
}

// The frames of FakeBIF: a flat JPEG each, of a shade that changes with the frame.
std::string fakeFrame(int n, int width, int height) {
  // The shade must follow the same formula as FakeBIF, since the tests compare both the bytes and
  // the sizes of frames. It runs from 40 to 219 and wraps: frame 12 gets 40 + 156 = 196, frame 14
  // gets 40 + 182 % 180 = 42.
  return FakeJpeg(width, height, 40 + (n * 13) % 180);
}

class TrickplayTest : public MediaTest {
 protected:
  std::string bifPath(std::string_view id) { return "/Videos/" + std::string(id) + "/index.bif"; }
  // The Range headers in the order Emby received them, for index reads and frame reads alike, as
  // both use the same path.
  std::vector<std::string> ranges(std::string_view id) {
    std::vector<std::string> out;
    for (const auto& r : fakeEmby.requests("GET", bifPath(id))) {
      out.emplace_back(r.header.get("Range"));
    }
    return out;
  }
  const std::string id = fakeEmby.ids("Movie").at(3);
};

TEST_F(TrickplayTest, ManifestReadsTheIndexOnceAndKeepsItForEveryone) {
  fakeEmby.setTrickplayFile(id, FakeBIF(30, 320, 180, 10));
  // 30 frames have 31 index entries, so frame 0 starts at 64 + 248 = 312. A byte range includes
  // its last byte, hence the - 1 in the end below.
  const std::string first = std::to_string(64 + 31 * 8);
  const std::string firstEnd = std::to_string(64 + 31 * 8 + fakeFrame(0, 320, 180).size() - 1);

  auto r = get("/v1/items/" + id + "/trickplay");
  EXPECT_EQ(r.code(), 200);
  EXPECT_EQ(r.body(),
            R"({"available":true,"intervalMs":10000,"count":30,"width":320,"height":180})"
            "\n");
  EXPECT_EQ(r.sentHeader().get("Cache-Control"), "private, max-age=3600");
  // The index in one range, then frame 0 alone for its size; both as the viewer.
  EXPECT_THAT(ranges(id), ::testing::ElementsAre("bytes=0-65535", "bytes=" + first + "-" + firstEnd));
  for (const auto& req : fakeEmby.requests("GET", bifPath(id))) {
    EXPECT_EQ(req.token(), session.EmbyToken);
    EXPECT_EQ(req.rawQuery, "Width=320");
  }

  // The key holds the width and the item but no viewer, so one viewer's read serves all the
  // others.
  auto [value, ttl] = stored("tp:v1:320:" + id);
  EXPECT_THAT(value, ::testing::StartsWith(
                         R"({"count":30,"intervalMs":10000,"width":320,"height":180,"offsets":[)" +
                         first + ","));
  // A day is 86400 seconds, with 400 allowed for a slow run.
  EXPECT_GT(ttl, 86000);
  EXPECT_LE(ttl, 86400);

  fakeEmby.clearRequests();
  auto again = get("/v1/items/" + id + "/trickplay");
  EXPECT_EQ(again.body(), r.body());
  // Width and height are stored with the index, so not even frame 0 is fetched again.
  EXPECT_TRUE(fakeEmby.requests().empty());
}

TEST_F(TrickplayTest, FramesStreamAsJpegCutOutByRange) {
  fakeEmby.setTrickplayFile(id, FakeBIF(30, 320, 180, 10));
  const std::string want = fakeFrame(12, 320, 180);
  // "+12" is accepted because the number parser allows a leading plus sign.
  for (std::string frame : {"12", "12.jpg", "+12"}) {
    SCOPED_TRACE(frame);
    auto r = get("/v1/items/" + id + "/trickplay/" + frame);
    ASSERT_EQ(r.code(), 200);
    EXPECT_EQ(r.sentHeader().get("Content-Type"), "image/jpeg");
    EXPECT_EQ(r.sentHeader().get("Cache-Control"), "private, max-age=86400");
    EXPECT_EQ(r.sentHeader().get("Content-Length"), std::to_string(want.size()));
    EXPECT_EQ(r.body(), want);
  }
  // Only the frame's own bytes were asked for.
  std::size_t offset = 64 + 31 * 8;
  // Frames lie back to back after the index, so frame 12 starts behind the sizes of frames 0 to
  // 11.
  for (int i = 0; i < 12; ++i) offset += fakeFrame(i, 320, 180).size();
  EXPECT_EQ(ranges(id).back(), "bytes=" + std::to_string(offset) + "-" +
                                   std::to_string(offset + want.size() - 1));

  fakeEmby.clearRequests();
  // ".jpg" loses its suffix and leaves an empty number, "30" is one past the last frame (0 to 29),
  // and the long value does not fit into 64 bits. All get the same 404 as a word or a negative
  // number.
  for (std::string frame : {"-1", "x", ".jpg", "30", "1e3", "12.png", "99999999999999999999"}) {
    SCOPED_TRACE(frame);
    auto r = get("/v1/items/" + id + "/trickplay/" + frame);
    EXPECT_EQ(r.code(), 404);
    EXPECT_EQ(r.body(), "{\"error\":\"unknown frame\"}\n");
  }
  // The index came from Redis and no frame was fetched.
  EXPECT_TRUE(fakeEmby.requests().empty());
}

TEST_F(TrickplayTest, AnIndexPastTheFirstRangeCostsOneMoreRange) {
  // 9000 frames need 9000 × 8 + 72 = 72,072 bytes of header and index.
  fakeEmby.setTrickplayFile(id, FakeBIF(9000, 8, 8, 1));
  auto r = get("/v1/items/" + id + "/trickplay");
  EXPECT_EQ(r.body(), R"({"available":true,"intervalMs":1000,"count":9000,"width":8,"height":8})"
                      "\n");
  auto got = ranges(id);
  // Two ranges for the index and a third for frame 0, whose JPEG header gives the picture size.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "bytes=0-65535");
  // The second range starts at 0 again instead of going on from 65536, and ends at 72,072 - 1.
  EXPECT_EQ(got[1], "bytes=0-72071");

  // The last frame's end comes from the closing index entry, which lies beyond the first 65536
  // bytes, so this also proves that the longer read was used.
  auto frame = get("/v1/items/" + id + "/trickplay/8999.jpg");
  EXPECT_EQ(frame.code(), 200);
  EXPECT_EQ(frame.body(), fakeFrame(8999, 8, 8));
}

TEST_F(TrickplayTest, FilesWithoutUsableFrames) {
  const std::string jpeg = FakeJpeg(64, 36);
  // The first byte after the index of a two-frame file: 72 + 16 = 88.
  const std::uint32_t start = 2 * 8 + 72;
  struct Case {
    std::string name;
    std::string file;  // empty: Emby has no file for the item
    std::string manifest;
    std::int64_t maxTTL;  // 0: nothing cached
    int frame0Status;
    std::string frame0Body;
  };
  // A file that reads correctly but has no frames is cached for an hour. With an empty first frame
  // the index still counts as available: the interval is (5 - 0) × 1000 = 5000 ms, but there is no
  // picture to measure, so width and height are left out. Files that cannot be parsed are not
  // cached. The frame count is at byte 12, after the signature and one 4-byte value.
  const std::vector<Case> cases = {
      {"no frames", bifOf({}, {}, 0, ""), R"({"available":false})", 3600, 404,
       R"({"error":"unknown frame"})"},
      {"empty first frame", bifOf({0, 5}, {start, start, start + uint32_t(jpeg.size())}, 1000, jpeg),
       R"({"available":true,"intervalMs":5000,"count":2})", 86400, 404,
       R"({"error":"unknown frame"})"},
      {"not a bif", std::string(200, 'x'), R"({"available":false})", 0, 502,
       R"({"error":"could not load the preview"})"},
      {"frames out of order",
       bifOf({0, 1}, {start + 10, start, start + 20}, 1000, std::string(20, 'j')),
       R"({"available":false})", 0, 502, R"({"error":"could not load the preview"})"},
      {"a frame count past the cap", bifOf({}, {}, 0, "").replace(12, 4, "\xff\xff\xff\xff"),
       R"({"available":false})", 0, 502, R"({"error":"could not load the preview"})"},
      {"no preview at emby", "", R"({"available":false})", 0, 404,
       R"({"error":"not found on the emby server"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The id is the case's position in the table, which works only because c is a reference into
    // it. The check after the loop names "tp-2", so cases have to keep their places.
    const std::string item = "tp-" + std::to_string(&c - cases.data());
    if (!c.file.empty()) fakeEmby.setTrickplayFile(item, c.file);
    auto r = get("/v1/items/" + item + "/trickplay");
    EXPECT_EQ(r.code(), 200);
    EXPECT_EQ(r.body(), c.manifest + "\n");
    auto [value, ttl] = stored("tp:v1:320:" + item);
    if (c.maxTTL == 0) {
      EXPECT_EQ(ttl, -2) << value;
      // The manifest answers 200 with "available":false for a failed read as well, so only the
      // debug log tells it from a file without frames.
      EXPECT_THAT(log.text(), ::testing::HasSubstr("trickplay index unavailable"));
      EXPECT_THAT(log.text(), ::testing::HasSubstr(item));
    } else {
      EXPECT_GT(ttl, c.maxTTL - 100);
      EXPECT_LE(ttl, c.maxTTL);
    }
    // Runs after the manifest on purpose: where the index was cached this request uses it, and
    // where the read failed it has to try again and reports the error that the manifest concealed.
    auto frame = get("/v1/items/" + item + "/trickplay/0");
    EXPECT_EQ(frame.code(), c.frame0Status);
    EXPECT_EQ(frame.body(), c.frame0Body + "\n");
  }
  // Failed reads were not kept: each frame request read the index again.
  EXPECT_EQ(fakeEmby.requests("GET", "/Videos/tp-2/index.bif").size(), 2u);
}

TEST_F(TrickplayTest, AFailedFrameFetchIsTheUpstreamError) {
  fakeEmby.setTrickplayFile(id, FakeBIF(3, 32, 18, 10));
  // Puts the index into Redis first. Index and frames share one path, so otherwise the fault below
  // would hit the index read instead of the frame.
  ASSERT_EQ(get("/v1/items/" + id + "/trickplay").code(), 200);
  fakeEmby.addFault({.method = "GET", .path = bifPath(id), .status = 429, .retryAfter = "7"});
  auto r = get("/v1/items/" + id + "/trickplay/1");
  // Emby's 429 and its Retry-After reach the television unchanged, so it knows how long to wait.
  EXPECT_EQ(r.code(), 429);
  EXPECT_EQ(r.sentHeader().get("Retry-After"), "7");
}

TEST_F(TrickplayTest, SwitchedOffThereIsNothingToShow) {
  fakeEmby.setTrickplayFile(id, FakeBIF(3, 32, 18, 10));
  setFeatures({{"trickplay", false}});
  EXPECT_EQ(get("/v1/items/" + id + "/trickplay").body(), "{\"available\":false}\n");
  auto frame = get("/v1/items/" + id + "/trickplay/0");
  EXPECT_EQ(frame.code(), 404);
  EXPECT_EQ(frame.body(), "{\"error\":\"unknown frame\"}\n");
  // The switch is tested before the index is looked up, so a disabled feature costs Emby nothing.
  EXPECT_TRUE(fakeEmby.requests().empty());
}

TEST_F(TrickplayTest, AnItemIdIsRequired) {
  // The handlers are called directly, without the router, so the request carries no path values
  // and both "id" and "frame" come out empty.
  auto req = makeRequest("GET", "/v1/items//trickplay");
  platform::http::ResponseRecorder manifest;
  playbackArea->handleTrickplay(manifest, req, session);
  EXPECT_EQ(manifest.code(), 400);
  EXPECT_EQ(manifest.body(), "{\"error\":\"item id is required\"}\n");
  platform::http::ResponseRecorder frame;
  playbackArea->handleTrickplayFrame(frame, req, session);
  // The frame handler treats a missing id like any unknown frame, with 404 where the manifest
  // gives 400.
  EXPECT_EQ(frame.code(), 404);
  EXPECT_EQ(frame.body(), "{\"error\":\"unknown frame\"}\n");
}

}  // namespace
}  // namespace halvo::api::testing
