// The JSON writers, the client-gone test, the integer query rule and header-safe texts.
#include "api/respond.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "appupdate/policy.h"

namespace halvo::api {
namespace {

using platform::http::Request;
using platform::http::ResponseRecorder;

TEST(WriteJSON, ErrorBodyIsCompactEscapedAndEndsInALineFeed) {
  ResponseRecorder rec;
  rec.header().set("X-Halvo-Cache", "miss");
  rec.header().set("Content-Type", "text/html");
  writeError(rec, 401, "invalid token");
  EXPECT_EQ(rec.code(), 401);
  EXPECT_EQ(rec.body(), "{\"error\":\"invalid token\"}\n");
  EXPECT_EQ(rec.sentHeader().get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(rec.sentHeader().get("X-Halvo-Cache"), "miss");  // the caller's headers stay
  EXPECT_EQ(rec.sentHeader().values("Content-Type").size(), 1u);

  ResponseRecorder esc;
  writeError(esc, 400, "a<b & c>\xE2\x80\xA8\xff");
  EXPECT_EQ(esc.body(), "{\"error\":\"a\\u003cb \\u0026 c\\u003e\\u2028\\ufffd\"}\n");
}

TEST(WriteJSON, RecordsCallablesAndRawBytes) {
  ResponseRecorder rec;
  appupdate::Decision d;
  writeJSON(rec, 200, d);
  EXPECT_EQ(rec.body(), R"({"status":"none","version":"","notes":"","downloadUrl":""})"
                        "\n");

  ResponseRecorder fn;
  writeJSON(fn, 201, [](platform::json::Writer& w) {
    w.beginObject().key("items").rawMessage("[ {\"a\" : 1} ]").endObject();
  });
  EXPECT_EQ(fn.code(), 201);
  EXPECT_EQ(fn.body(), "{\"items\":[{\"a\":1}]}\n");

  // Raw bytes pass unchanged, nothing added.
  ResponseRecorder raw;
  writeRaw(raw, 200, "{ \"cached\" : true }");
  EXPECT_EQ(raw.body(), "{ \"cached\" : true }");
  EXPECT_EQ(raw.sentHeader().get("Content-Type"), "application/json; charset=utf-8");
}

TEST(WriteJSON, AnEncodingFailureAnswers500NotAnEmptySuccess) {
  ResponseRecorder nan;
  nan.header().set("X-Halvo-Cache", "miss");
  writeJSON(nan, 200, [](platform::json::Writer& w) {
    w.beginObject().key("score").float64(std::numeric_limits<double>::quiet_NaN()).endObject();
  });
  EXPECT_EQ(nan.code(), 500);
  EXPECT_EQ(nan.body(), "{\"error\":\"could not encode the answer\"}\n");

  ResponseRecorder refused;
  writeJSON(refused, 200, [](platform::json::Writer&) -> platform::Status {
    return platform::Fail("year outside of range");
  });
  EXPECT_EQ(refused.code(), 500);
}

TEST(ClientGaveUp, OnlyACancelledRequestOrAFailedWriteToTheClient) {
  const auto bg = platform::Context::background();
  const platform::Error plain("emby: status 500: boom");
  EXPECT_FALSE(clientGaveUp(bg, plain));

  auto cancelled = bg.withCancel();
  cancelled.cancel();
  EXPECT_TRUE(clientGaveUp(cancelled, plain));  // whatever the failure was

  auto timedOut = bg.withTimeout(std::chrono::nanoseconds(1));
  timedOut.ctx().waitUntilDone();
  EXPECT_FALSE(
      clientGaveUp(timedOut, platform::Error::wrap("emby", platform::ErrDeadlineExceeded)));

  // The answer could not be written: the client's connection is gone.
  EXPECT_TRUE(clientGaveUp(bg, platform::Error::withCause("http: write response: broken pipe",
                                                          platform::http::ErrClientGone)));
  // While the request's client waits, failures that only sound like a departure are the
  // upstream's (or a task of ours cancelled by its siblings): not abandoned.
  EXPECT_FALSE(clientGaveUp(bg, platform::Error::wrap("Get \"x\"", platform::ErrCanceled)));
  for (const char* text : {"write tcp: Broken Pipe", "read: connection reset by peer",
                           "client disconnected", "net/http: request canceled", "request cancelled",
                           "http2: stream closed", "use of closed network connection"}) {
    EXPECT_FALSE(clientGaveUp(bg, platform::Error(text))) << text;
  }
}

TEST(QueryInt, SharedRule) {
  struct Case {
    const char* query;
    std::int64_t want;
  };
  const Case cases[] = {
      {"", 24},
      {"limit=", 24},
      {"limit=0", 24},
      {"limit=-5", 24},
      {"limit=abc", 24},
      {"limit=7.5", 24},
      {"limit=%207", 24},
      {"limit=%2B7", 7},
      {"limit=+7", 24},
      {"limit=1000", 100},
      {"limit=7&limit=9", 7},
      {"limit=99999999999999999999", 24},
      {"limit=100", 100},
  };
  for (const auto& c : cases) {
    auto r = Request::make("GET", std::string("/v1/home?") + c.query);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(queryInt(*r, "limit", 24, 100), c.want) << c.query;
  }
}

TEST(ReadJSONBody, TextsNoColumnCouldStoreAreRefusedWhereTheBodyIsRead) {
  struct Case {
    std::string body;
    bool readable;
  };
  const Case cases[] = {
      {R"({"query":"star wars"})", true},
      // Invalid UTF-8 is read as U+FFFD, as Go reads it: storable.
      {"{\"query\":\"caf\xE9\"}", true},
      {R"({"query":"a\u0001b"})", true},
      {R"({"query":"a\u0000b"})", false},
      {R"({"events":[{"rowId":"continue"},{"rowId":"x\u0000"}]})", false},
      {R"([[[{"actors":["Ann","\u0000"]}]]])", false},
      {R"({"ratings":{"m1\u0000":5}})", false},
      {R"({"a":"\\u0000"})", true},  // an escaped backslash, then plain text
  };
  for (const auto& c : cases) {
    auto r = Request::make("POST", "/v1/x", c.body);
    ASSERT_TRUE(r.has_value());
    auto doc = readJSONBody(*r);
    EXPECT_EQ(doc.has_value(), c.readable) << c.body;
  }
}

// The cap ends the input as a capped stream does: a first value complete within it is read,
// whatever runs on past it; only a route that refuses any body past its cap (Radarr's webhook)
// reads with PastCap::Fails, and a complete first value does not excuse what runs on then.
TEST(ReadJSONBody, ACapEndsTheInputUnlessTheRouteRefusesWhatRunsPastIt) {
  struct Case {
    std::string body;
    bool readable;           // PastCap::EndsInput
    bool readableWhenWhole;  // PastCap::Fails
  };
  const Case cases[] = {
      {R"({"a":1})", true, true},
      {R"({"a":1})" + std::string(9, ' '), true, true},              // 16 bytes: at the cap
      {R"({"a":1})" + std::string(10, ' '), true, false},            // one past it
      {R"({"a":1} {"b":2})", true, true},                            // what follows within the cap
      {R"({"a":")" + std::string(20, 'x') + R"("})", false, false},  // a value cut by the cap
  };
  for (const auto& c : cases) {
    for (const PastCap past : {PastCap::EndsInput, PastCap::Fails}) {
      auto r = Request::make("POST", "/hooks/radarr", c.body);
      ASSERT_TRUE(r.has_value());
      r->setBodyLimit(16);
      EXPECT_EQ(readJSONBody(*r, past).has_value(),
                past == PastCap::EndsInput ? c.readable : c.readableWhenWhole)
          << c.body.size();
    }
  }
}

TEST(HeaderSafe, DropsControlCharacters) {
  EXPECT_EQ(headerSafe(" 120\r\nSet-Cookie: a=b\t\x7f"), " 120Set-Cookie: a=b");
  EXPECT_EQ(headerSafe("2.0.0"), "2.0.0");
}

}  // namespace
}  // namespace halvo::api
