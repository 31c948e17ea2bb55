// The image proxy against the stand-in Emby, and copyImage on its own.
#include "api/browse/images.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "api/browse/test_support.h"
#include "platform/http/server.h"
#include "platform/json/json.h"
#include "testing/log_capture.h"

namespace halvo::api {
namespace {

using platform::http::ResponseRecorder;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST(ImageTags, EntityTagsKeepOnlyEntityTagCharacters) {
  struct Case {
    std::string_view tag;
    std::string_view etag;
  };
  // The double quote and backslash go from a"b\c, leaving abc. In the Set-Cookie row the CR, LF
  // and space are dropped while ":" and "=" stay, so the value remains on one header line. In the
  // last row W/ ends up inside the quotes, where it is part of the tag and not the mark of a weak
  // one.
  for (const Case& c : {Case{"abc123", "\"abc123\""}, Case{"a\"b\\c", "\"abc\""},
                        Case{"a\r\nSet-Cookie: x=1", "\"aSet-Cookie:x=1\""},
                        Case{"tab\there", "\"tabhere\""}, Case{"W/x", "\"W/x\""}}) {
    EXPECT_EQ(imageETag(c.tag), c.etag) << c.tag;
  }
}

TEST(ImageTags, IfNoneMatch) {
  struct Case {
    std::string_view ifNoneMatch;
    bool notModified;
  };
  // The second row has loose spaces around its comma, so entries must be trimmed before they are
  // compared. The comparison is exact: "T1" differs in case, and t1 without quotes is not an
  // entity tag.
  for (const Case& c :
       {Case{"\"t1\"", true}, Case{"\"x\" ,  \"t1\"", true}, Case{"*", true},
        Case{"W/\"t1\"", false}, Case{"\"T1\"", false}, Case{"t1", false}, Case{"", false}}) {
    auto req = platform::http::Request::make("GET", "/v1/images/i/primary?tag=t1");
    ASSERT_TRUE(req.has_value());
    // The row with an empty string stands for a request without the header, not one with an empty
    // header.
    if (!c.ifNoneMatch.empty()) req->header().set("If-None-Match", std::string(c.ifNoneMatch));
    ResponseRecorder rec;
    EXPECT_EQ(writeNotModifiedForTag(rec, *req, "t1"), c.notModified) << c.ifNoneMatch;
    // Both headers are expected whether or not the tag matched, because a false return leaves the
    // caller to go on and send the picture with them.
    EXPECT_EQ(rec.sentHeader().get("ETag"), "\"t1\"");
    EXPECT_EQ(rec.sentHeader().get("Cache-Control"), kImmutableImageCache);
    // On a false return no status has been written, and the recorder then reads as 200.
    EXPECT_EQ(rec.code(), c.notModified ? 304 : 200) << c.ifNoneMatch;
  }
  auto req = platform::http::Request::make("GET", "/v1/images/i/primary");
  // Even "*", which matches any tag, must not give a 304 when the request named no tag.
  req->header().set("If-None-Match", "*");
  ResponseRecorder rec;
  EXPECT_FALSE(writeNotModifiedForTag(rec, *req, ""));
  EXPECT_FALSE(rec.sentHeader().has("ETag"));
}

TEST(CopyImage, AFailedStreamIsAbortedAndLoggedUnlessTheClientLeft) {
  const std::string picture(100000, 'p');
  // Builds a reader that delivers exactly the first failAfter bytes of the picture and then fails
  // with err. With 40000 it hands out 40000 bytes in pieces, and the call that would have reported
  // the end reports the error instead.
  auto failing = [&](std::size_t failAfter, platform::Error err) -> ImageReader {
    // The inner reader keeps its position between calls. Holding it by shared_ptr makes copies of
    // the returned std::function advance the same position. The bytes themselves are only viewed,
    // so picture has to outlive the reader.
    auto inner =
        std::make_shared<ImageReader>(bytesReader(std::string_view(picture).substr(0, failAfter)));
    return [inner, err](std::size_t max) -> platform::Result<std::string_view> {
      auto piece = (*inner)(max);
      // An empty piece is the normal end of a reader, so this is the one place where the end is
      // turned into a failure.
      if (piece && piece->empty()) return platform::Fail(err);
      return piece;
    };
  };
  const std::array<logging::Attr, 3> attrs{
      {{"source", "emby"}, {"item_id", "i1"}, {"image_type", "Primary"}}};

  {
    halvo::testing::LogCapture log;
    auto req = platform::http::Request::make("GET", "/v1/images/i1/primary");
    ResponseRecorder rec;
    // The status goes out before the copy because copyImage leaves that to its caller. From then
    // on a failure can no longer become an error status, only an abort.
    rec.WriteHeader(200);
    copyImage(rec, *req, bytesReader(picture), log.logger(), attrs);
    EXPECT_EQ(rec.body(), picture);
    EXPECT_FALSE(rec.aborted());
    EXPECT_THAT(log.lines(), IsEmpty());
  }
  {
    halvo::testing::LogCapture log;
    auto req = platform::http::Request::make("GET", "/v1/images/i1/primary");
    ResponseRecorder rec;
    rec.WriteHeader(200);
    copyImage(rec, *req, failing(40000, platform::Error("unexpected EOF")), log.logger(), attrs);
    EXPECT_TRUE(rec.aborted());
    // The bytes read before the failure have all been passed on, which is also the number the log
    // line must give.
    EXPECT_EQ(rec.body().size(), 40000u);
    // ElementsAre with one matcher asks for exactly one line. The three attributes are matched as
    // one string, so they have to stand next to each other in the order of attrs.
    EXPECT_THAT(log.lines(),
                ElementsAre(AllOf(StartsWith("WARN"), HasSubstr("image stream interrupted"),
                                  HasSubstr("bytes_written=40000"),
                                  HasSubstr("source=emby item_id=i1 image_type=Primary"),
                                  HasSubstr("error=\"unexpected EOF\""))));
  }
  {
    // The client hung up: its request's context ends, and the stream with it.
    halvo::testing::LogCapture log;
    auto req = platform::http::Request::make("GET", "/v1/images/i1/primary");
    auto hungUp = platform::Context::background().withCancel();
    // Cancelled before the copy starts, so the request already counts as given up when the reader
    // fails after 10 bytes. The answer is still aborted; only the warning is left out.
    hungUp.cancel();
    req->setContext(hungUp);
    ResponseRecorder rec;
    rec.WriteHeader(200);
    copyImage(rec, *req, failing(10, platform::Error::wrap("emby", platform::ErrCanceled)),
              log.logger(), attrs);
    EXPECT_TRUE(rec.aborted());
    EXPECT_THAT(log.lines(), IsEmpty());
  }
  {
    // Emby reset the connection while the client waits: that is Emby's failure, and it is said.
    halvo::testing::LogCapture log;
    auto req = platform::http::Request::make("GET", "/v1/images/i1/primary");
    ResponseRecorder rec;
    rec.WriteHeader(200);
    // The request's context is left alive here. A reset named in the error text must not be enough
    // to count as the client leaving.
    copyImage(rec, *req, failing(10, platform::Error("recv: connection reset by peer")),
              log.logger(), attrs);
    EXPECT_TRUE(rec.aborted());
    EXPECT_THAT(log.lines(), ElementsAre(HasSubstr("error=\"recv: connection reset by peer\"")));
  }
}

class Images : public testing::BrowseTest {
 protected:
  void SetUp() override {
    BrowseTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the lines below would run on a fixture that is half set up.
    if (IsSkipped() || HasFatalFailure()) return;
    id = fakeEmby.ids("Movie").at(0);
    auto doc = platform::json::parse(fakeEmby.itemJSON(id).value());
    ASSERT_TRUE(doc.has_value());
    tag = std::string(*doc->root().find("ImageTags")->find("Primary")->asString());
  }
  // The calls that reached Emby for this movie's Primary picture. The type is spelled as Emby is
  // asked for it, whatever case the client used in its path.
  std::vector<halvo::testing::RecordedRequest> imageCalls() {
    return fakeEmby.requests("GET", "/Items/" + id + "/Images/Primary");
  }
  std::string id;
  std::string tag;
};

TEST_F(Images, ATaggedImageStreamsWithItsEntityTagAndYearLongCaching) {
  auto rec = get("/v1/images/" + id + "/primary?tag=" + tag + "&t=tok-1");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.sentHeader().get("Content-Type"), "image/jpeg");
  // The length the client is told has to match the bytes it gets, or it would wait for more or
  // stop early.
  EXPECT_EQ(rec.sentHeader().get("Content-Length"), std::to_string(rec.body().size()));
  EXPECT_EQ(rec.sentHeader().get("ETag"), "\"" + tag + "\"");
  EXPECT_EQ(rec.sentHeader().get("Cache-Control"), "private, max-age=31536000, immutable");
  // FF D8 are the two bytes that open a JPEG file, so this shows that picture bytes arrived and
  // not an error text.
  EXPECT_THAT(rec.body(), StartsWith("\xFF\xD8"));
  EXPECT_FALSE(rec.aborted());
  ASSERT_EQ(imageCalls().size(), 1u);
  EXPECT_EQ(imageCalls()[0].rawQuery, "Tag=" + tag);  // the gateway token stays behind
  EXPECT_EQ(imageCalls()[0].token(), viewer.EmbyToken);

  // Cleared so that the empty list checked below speaks only of the second request.
  fakeEmby.clearRequests();
  // The matching tag comes second in the list and the type is now written "Primary". The 304 must
  // come from the tag in the query alone, without asking Emby.
  auto again = request("GET", "/v1/images/" + id + "/Primary?tag=" + tag, {}, "tok-1",
                       "\"other\", \"" + tag + "\"");
  EXPECT_EQ(again.code(), 304);
  EXPECT_EQ(again.body(), "");
  EXPECT_EQ(again.sentHeader().get("ETag"), "\"" + tag + "\"");
  EXPECT_THAT(imageCalls(), IsEmpty());
}

TEST_F(Images, UntaggedImagesAreKeptForAnHourAndNeverAnswered304) {
  // Covers several rules at once: the type matches in capitals, the first of the two maxWidth
  // values wins, and the empty quality is dropped, which leaves "MaxWidth=100" for Emby. The "*"
  // sent as If-None-Match has no effect without a tag.
  auto rec = request("GET", "/v1/images/" + id + "/PRIMARY?maxWidth=100&maxWidth=300&quality=", {},
                     "tok-1", "*");
  ASSERT_EQ(rec.code(), 200);
  EXPECT_FALSE(rec.sentHeader().has("ETag"));
  EXPECT_EQ(rec.sentHeader().get("Cache-Control"), "private, max-age=3600");
  ASSERT_EQ(imageCalls().size(), 1u);
  EXPECT_EQ(imageCalls()[0].rawQuery, "MaxWidth=100");
}

TEST_F(Images, UnknownTypesAndScheduleIdsWithoutTheirServiceAreUnknownImages) {
  // "banner" is not an image type served here. "sonarr:1:2" and "radarr:5" are well formed but
  // their service is not set up in this fixture, and "sonarr:1" has two parts where three are
  // needed.
  for (std::string_view target : {"/v1/images/ID/banner", "/v1/images/sonarr:1:2/primary",
                                  "/v1/images/radarr:5/backdrop", "/v1/images/sonarr:1/primary"}) {
    auto rec = get(target);
    EXPECT_EQ(rec.code(), 404) << target;
    EXPECT_EQ(rec.body(), "{\"error\":\"unknown image\"}\n") << target;
  }
  // All four are turned down before any call to Emby.
  EXPECT_THAT(fakeEmby.requests(), IsEmpty());
}

TEST_F(Images, EmbyFailuresAreMappedWithTheTagHeadersKept) {
  fakeEmby.addFault({.path = "/Items/*", .status = 500});
  auto rec = get("/v1/images/" + id + "/primary?tag=" + tag);
  EXPECT_EQ(rec.code(), 502);
  EXPECT_EQ(rec.body(), "{\"error\":\"could not load the image\"}\n");
  // The tag headers are set before Emby is asked, so they are still there on the error answer.
  EXPECT_EQ(rec.sentHeader().get("ETag"), "\"" + tag + "\"");
  // The fault was used up by the request above, so this one meets Emby's own answer for an unknown
  // id.
  EXPECT_EQ(get("/v1/images/nope/primary").code(), 404);
}

TEST_F(Images, AnImageCutOffUpstreamIsNeverAnsweredWhole) {
  // Without chunking the answer carries a Content-Length that the body never reaches; with
  // chunking there is no length at all. In both cases the 200 has already gone out, so the abort
  // is the only sign that the picture is short.
  for (bool chunked : {false, true}) {
    fakeEmby.addFault({.path = "/Items/*", .cutBody = true, .chunked = chunked});
    auto rec = get("/v1/images/" + id + "/primary");
    EXPECT_EQ(rec.code(), 200);
    EXPECT_TRUE(rec.aborted()) << chunked;
    EXPECT_EQ(rec.sentHeader().has("Content-Length"), !chunked);
  }
  EXPECT_THAT(log.lines(),
              Contains(AllOf(StartsWith("WARN"), HasSubstr("image stream interrupted"),
                             HasSubstr("source=emby"), HasSubstr("image_type=Primary"))));
}

// A television that asks for a picture and never reads it holds no handler: with a single
// handler slot, the next picture is still answered whole (the first one's upstream answer waits
// with its connection, not on a thread).
TEST_F(Images, APictureNobodyReadsHoldsNoHandler) {
  // The text is 24 << 20, or 25165824, bytes long after the two JPEG bytes.
  const std::string picture = "\xFF\xD8" + std::string(24 << 20, 'j');  // more than sockets hold
  // With times = 0 the fault keeps answering, which is needed because both the stuck client and
  // the second one ask for this picture.
  fakeEmby.addFault({.path = "/Items/*",
                     .times = 0,
                     .status = 200,
                     .body = picture,
                     .contentType = "image/jpeg"});
  // The 60 second write limit is longer than the second client's 20 second timeout. The stuck
  // connection is therefore still open while the second request runs, and its being dropped cannot
  // be what frees the only handler.
  platform::http::Server http({.addr = "127.0.0.1:0",
                               .writeTimeout = std::chrono::seconds(60),
                               .minHandlerThreads = 1,
                               .maxHandlerThreads = 1},
                              routes());
  ASSERT_TRUE(http.listen());
  // serve() blocks until the server is closed, so it gets a thread of its own.
  auto served = std::async(std::launch::async, [&] { return http.serve(); });
  const std::string addr = http.address();
  const auto colon = addr.rfind(':');

  // A plain socket is used so that nothing reads the body behind the test's back.
  int stuck = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  ASSERT_EQ(::connect(stuck, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::string ask = "GET /v1/images/" + id +
                          "/primary HTTP/1.1\r\nHost: tv\r\nAuthorization: Bearer tok-1\r\n\r\n";
  ASSERT_EQ(::send(stuck, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
  // Its status line arrives: the handler has handed the picture over.
  timeval tv{10, 0};
  ::setsockopt(stuck, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char head[16];
  // Waits for 16 bytes, of which the first 12 are "HTTP/1.1 200". The receive timeout of 10
  // seconds turns a missing answer into a failure instead of a hang.
  ASSERT_EQ(::recv(stuck, head, sizeof head, MSG_WAITALL), static_cast<ssize_t>(sizeof head));
  EXPECT_EQ(std::string_view(head, 12), "HTTP/1.1 200");

  // If the first picture held the only handler, this request would run into its timeout and fail
  // the test.
  platform::http::Client client({.timeout = std::chrono::seconds(20)});
  platform::http::ClientRequest next{.url = "http://" + addr + "/v1/images/" + id + "/primary"};
  next.headers.set("Authorization", "Bearer tok-1");
  auto other = client.send(platform::Context::background(), next);
  ASSERT_TRUE(other.has_value()) << other.error().message();
  EXPECT_EQ(other->status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 24 MiB.
  EXPECT_TRUE(other->body == picture);

  ::close(stuck);
  // Has to come before the wait, since serve() returns only once the server is closed.
  http.close();
  served.wait();
}

}  // namespace
}  // namespace halvo::api
