/*
 * Pins down the observable behaviour of headers, query strings, requests, the response recorder
 * and status texts. Each test builds its own objects and shares no state with the others, but
 * inside a test the order of calls matters: headers are replaced after being added, a capped body
 * is read until it fails, and a recorder is written to before its late changes are checked.
 * Expected error texts are compared literally, so rewording a message breaks these tests.
 */
#include "platform/http/types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halvo::platform::http {
namespace {

using ::testing::ElementsAre;

TEST(HttpHeader, LookupIgnoresCaseAndKeepsEveryValue) {
  Header h;
  h.add("x-forwarded-for", "bogus, 10.0.0.7");
  h.add("X-FORWARDED-FOR", "192.0.2.1");
  h.set("content-type", "text/plain");
  EXPECT_EQ(h.get("X-Forwarded-For"), "bogus, 10.0.0.7");
  EXPECT_THAT(h.values("x-forwarded-for"), ElementsAre("bogus, 10.0.0.7", "192.0.2.1"));
  // Names are stored in canonical form whatever case the caller used, and fields keep the order
  // they were added in. The two forwarded entries take indexes 0 and 1, which puts the content
  // type at 2.
  EXPECT_EQ(h.fields()[0].name, "X-Forwarded-For");
  EXPECT_EQ(h.fields()[2].name, "Content-Type");

  h.set("X-Forwarded-For", "one");  // replaces both
  EXPECT_THAT(h.values("x-forwarded-for"), ElementsAre("one"));
  h.del("X-FORWARDED-FOR");
  EXPECT_FALSE(h.has("x-forwarded-for"));
  EXPECT_EQ(h.get("missing"), "");
}

TEST(HttpHeader, CanonicalKeys) {
  EXPECT_EQ(canonicalHeaderKey("x-halvo-cache"), "X-Halvo-Cache");
  // Letters after the first in each dash-separated part are lowered, so an all-capitals name does
  // not survive as written.
  EXPECT_EQ(canonicalHeaderKey("ETAG"), "Etag");
  EXPECT_EQ(canonicalHeaderKey("last-event-id"), "Last-Event-Id");
  EXPECT_EQ(canonicalHeaderKey("bad name"), "bad name");  // not a token: left alone
}

TEST(HttpQuery, ParsesLikeGo) {
  struct Case {
    std::string raw;
    std::vector<std::pair<std::string, std::vector<std::string>>> want;
    std::string firstError;
  };
  // Wanted keys are listed in sorted order because the loop below walks the parsed values in key
  // order, not input order. A faulty pair is dropped and parsing goes on: in the fourth case x and
  // y are lost, z still arrives, and the error reported is the one for x. In the last case empty
  // pairs vanish, while "k==" splits at its first equals sign and leaves "=" as the value.
  std::vector<Case> cases = {
      {"id=4&id=7&t=abc", {{"id", {"4", "7"}}, {"t", {"abc"}}}, ""},
      {"q=a+b%20c&empty=&flag", {{"empty", {""}}, {"flag", {""}}, {"q", {"a b c"}}}, ""},
      {"a=1;b=2&c=3", {{"c", {"3"}}}, "invalid semicolon separator in query"},
      {"x=%zz&y=%4&z=%41", {{"z", {"A"}}}, "invalid URL escape \"%zz\""},
      {"&&=v&k==", {{"", {"v"}}, {"k", {"="}}}, ""},
  };
  for (const auto& c : cases) {
    std::optional<Error> err;
    Values v = parseQuery(c.raw, &err);
    std::vector<std::pair<std::string, std::vector<std::string>>> got;
    for (const auto& [k, vals] : v) got.emplace_back(k, vals);
    EXPECT_EQ(got, c.want) << c.raw;
    EXPECT_EQ(err ? err->message() : "", c.firstError) << c.raw;
  }
}

TEST(HttpQuery, Unescape) {
  EXPECT_EQ(queryUnescape("a+b%2Fc").value(), "a b/c");
  // A plus sign means a space only in a query; in a path it stands for itself.
  EXPECT_EQ(pathUnescape("a+b%2Fc").value(), "a+b/c");
  EXPECT_EQ(pathUnescape("50%").error().message(), "invalid URL escape \"%\"");
  EXPECT_EQ(pathUnescape("%4").error().message(), "invalid URL escape \"%4\"");
}

TEST(HttpQuery, EscapeAndEncodeLikeGo) {
  // The last two bytes are one UTF-8 character, which is escaped byte by byte as %C3%A9.
  const std::string all = "a Z9-_.~/?;,#%$&+:=@\"\x7f\xc3\xa9";
  EXPECT_EQ(queryEscape(all), "a+Z9-_.~%2F%3F%3B%2C%23%25%24%26%2B%3A%3D%40%22%7F%C3%A9");
  EXPECT_EQ(pathEscape(all), "a%20Z9-_.~%2F%3F%3B%2C%23%25$&+:=@%22%7F%C3%A9");

  Values v;
  EXPECT_EQ(v.encode(), "");
  v.add("b", "2");
  v.add("a", "x y");
  v.add("b", "1");
  v.add("B", "&");
  EXPECT_EQ(v.encode(), "B=%26&a=x+y&b=2&b=1");  // byte order: upper case first
}

TEST(HttpRequest, MakeReadsTheTarget) {
  auto r = Request::make("GET", "/v1/items/a%2Fb%20c?t=tok&x=1&x=2").value();
  // Decoding turns %2F into a slash, after which path() no longer shows which slashes were
  // separators. Only rawPath() keeps that difference.
  EXPECT_EQ(r.rawPath(), "/v1/items/a%2Fb%20c");
  EXPECT_EQ(r.path(), "/v1/items/a/b c");
  EXPECT_EQ(r.rawQuery(), "t=tok&x=1&x=2");
  EXPECT_THAT(r.query().values("x"), ElementsAre("1", "2"));

  // A target in absolute form supplies the host, port included, and its path and query are split
  // off as usual.
  auto abs = Request::make("GET", "http://example.org:8080/healthz?a=1").value();
  EXPECT_EQ(abs.host(), "example.org:8080");
  EXPECT_EQ(abs.path(), "/healthz");
  EXPECT_EQ(abs.query().get("a"), "1");

  EXPECT_EQ(Request::make("OPTIONS", "*").value().path(), "*");
  EXPECT_FALSE(Request::make("GET", "v1/home"));
  EXPECT_FALSE(Request::make("GET", "/bad%zzpath"));
}

TEST(HttpRequest, BodyCapHandsOutTheAllowedBytesThenFails) {
  auto r = Request::make("POST", "/", "0123456789").value();
  r.setBodyLimit(4);
  std::array<char, 3> buf;
  // With a cap of 4 and a buffer of 3, the first read gives 3 bytes and the second the 1 still
  // allowed. After that the error repeats on each further read.
  EXPECT_EQ(r.readBody(buf).value(), 3u);
  EXPECT_EQ(r.readBody(buf).value(), 1u);
  EXPECT_TRUE(r.readBody(buf).error().is(ErrBodyTooLarge));
  EXPECT_TRUE(r.readBody(buf).error().is(ErrBodyTooLarge));

  // Exactly at the cap is fine; one byte over is not.
  EXPECT_EQ(Request::make("POST", "/", "12345").value().readAllBody(5).value(), "12345");
  auto over = Request::make("POST", "/", "123456").value().readAllBody(5);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(ErrBodyTooLarge));
  EXPECT_EQ(over.error().message(), "http: request body too large");
  EXPECT_EQ(Request::make("GET", "/").value().readAllBody(5).value(), "");
}

TEST(HttpRequest, PathValuesAndContextCanBeReplaced) {
  auto r = Request::make("GET", "/v1/items/42").value();
  r.setPathValue("id", "42");
  r.setPathValue("id", "43");
  EXPECT_EQ(r.pathValue("id"), "43");
  EXPECT_EQ(r.pathValue("other"), "");
  auto scope = Context::background().withCancel();
  r.setContext(scope.ctx());
  // Cancelling after the context was handed over must still be seen through the request.
  scope.cancel();
  EXPECT_TRUE(r.ctx().err()->is(ErrCanceled));
}

TEST(HttpRecorder, FreezesTheHeaderAtTheFirstWrite) {
  ResponseRecorder w;
  w.header().set("X-Halvo-Cache", "miss");
  ASSERT_TRUE(w.write("{}"));
  // The live header stays writable after the first write, but the sent copy was fixed at that
  // moment, together with the implied status 200.
  w.header().set("X-Late", "1");
  w.WriteHeader(500);  // too late
  EXPECT_EQ(w.code(), 200);
  EXPECT_FALSE(w.sentHeader().has("X-Late"));
  EXPECT_EQ(w.header().get("X-Late"), "1");
  EXPECT_EQ(w.body(), "{}");

  ResponseRecorder noBody;
  // Status 204 permits no body, so the write is refused.
  noBody.WriteHeader(204);
  EXPECT_TRUE(noBody.write("x").error().is(ErrBodyNotAllowed));
}

TEST(HttpStatus, Texts) {
  EXPECT_EQ(statusText(404), "Not Found");
  EXPECT_EQ(statusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(statusText(499), "");
}

}  // namespace
}  // namespace halvo::platform::http
