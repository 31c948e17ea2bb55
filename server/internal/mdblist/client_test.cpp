// The MDBList client against the stand-in MDBList.
#include "mdblist/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "testing/fake_mdblist.h"

namespace halvo::mdblist {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// GoogleTest builds a new fixture for each test, so requests and faults left by one test never
// reach another. `client` takes its address from `fake` while being constructed, so `fake` has to
// stay declared above it.
class MDBListClient : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake.status().has_value()); }

  Result<std::vector<Rating>> media(std::string_view provider, std::string_view id,
                                    std::string_view type) {
    return client.Media(ctx, fake.apiKey(), provider, id, type);
  }

  // "+", "/" and "=" all have to be percent-escaped inside a query value, so a key sent unescaped
  // shows up in the raw query.
  halvo::testing::FakeMDBList fake{"key+with/odd=chars"};
  // Two slashes are added because the constructor must strip every trailing one: with a single one
  // removed, the path would start "//tmdb" and not "/tmdb".
  Client client{fake.url() + "//", 20s};
  platform::Context ctx = platform::Context::background();
};

TEST_F(MDBListClient, OneGetPerLookupWithTheKeyInTheQuery) {
  // Each argument is padded or in the wrong case, so the exact path and query expected below also
  // prove the trimming and lower-casing.
  auto got = client.Media(ctx, "  " + fake.apiKey() + " ", " TMDB ", " 603 ", "Movie");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->front(), (Rating{"imdb", 8.7}));
  EXPECT_EQ(got->size(), 9u);  // the stand-in's unknown "popcorn" is the display's to drop

  // Fatal on purpose: front() of an empty list is undefined, so the test must stop here when
  // nothing was sent.
  ASSERT_EQ(fake.requests().size(), 1u);
  const auto r = fake.requests().front();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.rawPath, "/tmdb/movie/603/");
  // "+" becomes %2B, "/" %2F and "=" %3D; the absence of any escaped space shows that the key was
  // trimmed before it was escaped.
  EXPECT_EQ(r.rawQuery, "apikey=key%2Bwith%2Fodd%3Dchars");
  EXPECT_EQ(r.header.get("Accept"), "application/json");
  EXPECT_EQ(r.header.get("User-Agent"), "Halvo gateway");
}

TEST_F(MDBListClient, SeriesAndTvAreShowsAndAnIdStaysOneSegment) {
  for (std::string_view type : {"series", "TV", "show"}) {
    auto got = media("imdb", "tt0944947", type);
    ASSERT_TRUE(got.has_value()) << type << ": " << got.error().message();
    EXPECT_EQ(got->size(), 2u);
  }
  // The rating is stored under the plain id, while the request carries the escaped one. Unescaped,
  // "/" would add a path segment and "?" would start the query early.
  fake.setRatings("imdb", "movie", "a/b?c;d,e f", "[]");
  auto odd = media("imdb", "a/b?c;d,e f", "movie");
  ASSERT_TRUE(odd.has_value()) << odd.error().message();
  // back() is this lookup, since the three of the loop were recorded before it. The space must be
  // %20: in a path, "+" is a literal plus.
  EXPECT_EQ(fake.requests().back().rawPath, "/imdb/movie/a%2Fb%3Fc%3Bd%2Ce%20f/");
}

TEST_F(MDBListClient, UnusableLookupsAreRefusedUnsent) {
  struct Case {
    std::string key, provider, id, type;
  };
  // Each case spoils one argument and keeps the other three usable: a blank key, an unsupported
  // provider, a blank id, an unsupported media type.
  for (const Case& c : {Case{" ", "tmdb", "603", "movie"}, Case{"k", "tvdb", "603", "movie"},
                        Case{"k", "tmdb", "  ", "movie"}, Case{"k", "tmdb", "603", "episode"}}) {
    auto got = client.Media(ctx, c.key, c.provider, c.id, c.type);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "mdblist: invalid media lookup");
  }
  // Checked after the loop, so a request sent by any of the four cases would fail the test.
  EXPECT_THAT(fake.requests(), IsEmpty());
}

TEST_F(MDBListClient, KeepsNumbersAndNumericTextsWithASource) {
  // Eleven entries, of which four survive. 1e400 overflows a double and drops only its own entry,
  // not the whole answer; "1e-400" underflows to 0, which is finite and therefore kept. "
  // RTAudience " keeps its spaces because the source is passed on as received, while its value "
  // 88 " is trimmed.
  fake.setRatings("tmdb", "movie", "9",
                  R"([{"source":"imdb","value":7.8},{"source":"tomatoes","value":" 91 "},)"
                  R"({"source":"metacritic","value":null},{"source":"trakt","value":""},)"
                  R"({"source":"letterboxd","value":"N/A"},{"source":"tmdb","value":true},)"
                  R"({"source":"   ","value":5},{"source":"mal"},{"source":"kitsu","value":1e400},)"
                  R"({"source":"anidb","value":"1e-400"},{"source":" RTAudience ","value":" 88 "}])");
  auto got = media("tmdb", "9", "movie");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_THAT(*got, ElementsAre(Rating{"imdb", 7.8}, Rating{"tomatoes", 91}, Rating{"anidb", 0},
                                Rating{" RTAudience ", 88}));

  // A null list is a successful lookup without ratings, not a decoding error.
  fake.setRatings("tmdb", "movie", "10", "null");
  auto none = media("tmdb", "10", "movie");
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_THAT(*none, IsEmpty());
}

TEST(NumericValue, NumbersOrTextsHoldingOne) {
  struct Case {
    const char* raw;
    std::optional<double> want;
  };
  for (const Case& c : {Case{"7.8", 7.8}, Case{R"("7.8")", 7.8}, Case{R"(" 7.8 ")", 7.8},
                        Case{" 12 ", 12}, Case{R"("+3")", 3}, Case{"-2.5e1", -25},
                        Case{"null", std::nullopt}, Case{"", std::nullopt},
                        Case{R"("")", std::nullopt}, Case{R"("N/A")", std::nullopt},
                        Case{"true", std::nullopt}, Case{R"("NaN")", std::nullopt},
                        Case{R"("Inf")", std::nullopt}, Case{R"("1e999")", std::nullopt},
                        Case{R"("7.8x")", std::nullopt}, Case{R"("\u0037")", 7},
                        Case{R"("7)", std::nullopt}, Case{"[7]", std::nullopt}}) {
    EXPECT_EQ(numericValue(c.raw), c.want) << c.raw;
  }
}

TEST_F(MDBListClient, AStatusErrorKeepsTheStartOfItsBody) {
  fake.addFault({.status = 429, .body = "  slow down  \n"});
  auto limited = media("tmdb", "603", "movie");
  ASSERT_FALSE(limited.has_value());
  const auto* api = limited.error().as<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 429);
  EXPECT_EQ(limited.error().message(), "mdblist: status 429: slow down");

  // Two limits apply in turn: of 5000 bytes, 4096 stay in Body, and the message quotes only the
  // first 200 of those, followed by the ellipsis.
  fake.addFault({.status = 402, .body = std::string(5000, 'x')});
  auto unpaid = media("tmdb", "603", "movie");
  ASSERT_FALSE(unpaid.has_value());
  ASSERT_NE(unpaid.error().as<APIError>(), nullptr);
  EXPECT_EQ(unpaid.error().as<APIError>()->Body.size(), kErrorBodyLimit);
  EXPECT_EQ(unpaid.error().message(), "mdblist: status 402: " + std::string(200, 'x') + "\u2026");

  auto unknown = media("tmdb", "424242", "movie");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().as<APIError>()->StatusCode, 404);
}

TEST_F(MDBListClient, BodiesAreDecodedWithinOneMebibyte) {
  // A value complete within the limit counts, whatever follows it.
  const std::string ratings = R"({"ratings":[{"source":"imdb","value":6}]})";
  // The object is complete within its first few dozen bytes. The 2 MiB of spaces push "junk" past
  // the limit, and decoding stops after the first value anyway.
  fake.addFault({.status = 200, .body = ratings + std::string(2 << 20, ' ') + "junk"});
  auto padded = media("tmdb", "603", "movie");
  ASSERT_TRUE(padded.has_value()) << padded.error().message();
  EXPECT_THAT(*padded, ElementsAre(Rating{"imdb", 6}));

  // The padding alone is as long as the limit, so the cut falls inside the "pad" string. The
  // rating before it is already complete, yet the lookup must fail as a whole and not return a
  // partial list.
  const std::string big = R"({"ratings":[{"source":"imdb","value":6}],"pad":")" +
                          std::string(kMaxAnswerBytes, 'p') + R"("})";
  struct Case {
    std::string body;
    const char* why;
  };
  for (const Case& c : {Case{big, "cut at the limit"}, Case{"not json", "malformed"},
                        Case{R"({"ratings":{"source":"imdb"}})", "wrong shape"},
                        Case{R"({"ratings":[{"source":7,"value":1}]})", "wrong member type"},
                        Case{"", "empty"}}) {
    fake.addFault({.status = 200, .body = c.body});
    auto got = media("tmdb", "603", "movie");
    ASSERT_FALSE(got.has_value()) << c.why;
    EXPECT_THAT(got.error().message(), StartsWith("mdblist: decode response: ")) << c.why;
  }
}

TEST_F(MDBListClient, TransportFailuresNeverShowTheKey) {
  // A client of its own with a short limit, so that the test waits 200 ms and not the fixture's 20
  // s.
  Client quick(fake.url(), 200ms);
  fake.addFault({.times = 0, .hold = true});
  auto slow = quick.Media(ctx, fake.apiKey(), "tmdb", "603", "movie");
  // Released before the first assertion, because a failing ASSERT leaves the test at once and the
  // held answer would stay held.
  fake.release();
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().is(platform::http::ErrClientTimeout));
  EXPECT_THAT(slow.error().message(), StartsWith("mdblist: "));
  EXPECT_THAT(slow.error().message(), Not(HasSubstr("apikey")));
  // "odd" has no character that needs escaping, so it would betray the key in its plain and in its
  // percent-escaped form alike.
  EXPECT_THAT(slow.error().message(), Not(HasSubstr("odd")));

  // Relies on nothing listening on port 1 of the loopback address, so the connection is refused.
  // The quoted address must end with the path, where the query would have begun.
  Client nowhere("http://127.0.0.1:1", 2s);
  auto refused = nowhere.Media(ctx, "secret-key", "tmdb", "603", "movie");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), StartsWith("mdblist: Get \"http://127.0.0.1:1/tmdb/movie/603/\""));
  EXPECT_THAT(refused.error().message(), Not(HasSubstr("secret-key")));

  // The constructor accepts any text; the space in the host only fails once Media builds the
  // request, before a connection is tried.
  Client broken("http://bad host", 2s);
  auto unbuilt = broken.Media(ctx, "secret-key", "tmdb", "603", "movie");
  ASSERT_FALSE(unbuilt.has_value());
  EXPECT_THAT(unbuilt.error().message(), StartsWith("mdblist: build request: "));
}

TEST(StoredRatings, EncodeAndDecodeTheStoredForm) {
  auto text = EncodeRatings({{"imdb", 7.8}, {"tomatoes", 91}});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"([{"source":"imdb","value":7.8},{"source":"tomatoes","value":91}])");
  // An empty list is written as [], although DecodeRatings reads null as well.
  EXPECT_EQ(*EncodeRatings({}), "[]");
  EXPECT_EQ(DecodeRatings(*text).value(), (std::vector<Rating>{{"imdb", 7.8}, {"tomatoes", 91}}));
  EXPECT_THAT(DecodeRatings("null").value(), IsEmpty());
  // The database's text form of a stored list reads back too.
  EXPECT_EQ(DecodeRatings(R"([{"value": 8.7, "source": "imdb"}])").value().front().Value, 8.7);
  EXPECT_FALSE(DecodeRatings(R"({"source":"imdb"})").has_value());
  // The stored form is stricter than MDBList's own: numericValue accepts "7" in a string, but
  // Media has already turned it into a number before anything is stored.
  EXPECT_FALSE(DecodeRatings(R"([{"source":"imdb","value":"7"}])").has_value());
}

}  // namespace
}  // namespace halvo::mdblist
