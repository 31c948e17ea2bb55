// GET, POST /v1/my-shows and DELETE /v1/my-shows/{id} against the stand-in Sonarr.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "api/requests/test_support.h"
#include "platform/json/json.h"

namespace halvo::api {
namespace {

using namespace std::chrono_literals;
using halvo::testing::FakeSonarrEpisode;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class MyShowsTest : public testing::FeatureTest {
 protected:
  void SetUp() override {
    FeatureTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fakeSonarr.clear();
  }
  platform::http::ResponseRecorder follow(std::string body) {
    return call("POST", "/v1/my-shows", std::move(body));
  }
  // Each listed show as "<item> <title> | <sonarrStatus> | <lifecycle> | <monitored>[ next]".
  std::vector<std::string> listed(const std::string& body) {
    auto doc = platform::json::parse(body);
    EXPECT_TRUE(doc) << body;
    std::vector<std::string> out;
    for (const auto& s : doc->root().find("shows")->elements()) {
      // nextEpisode is left out when there is none, so the line then ends after the monitored
      // word; the other members are read without a check because each listed show carries them.
      const auto next = s.find("nextEpisode");
      out.push_back(std::string(*s.find("itemId")->asString()) + " " +
                    std::string(*s.find("title")->asString()) + " | " +
                    std::string(*s.find("sonarrStatus")->asString()) + " | " +
                    std::string(*s.find("lifecycle")->asString()) + " | " +
                    (*s.find("monitored")->asBool() ? "monitored" : "not monitored") +
                    (next ? " " + std::string(*next->asString()) : ""));
    }
    return out;
  }
  // Counts the rows of all viewers together, so it equals one viewer's follows only while no other
  // viewer has any.
  std::int64_t follows() { return scalar<std::int64_t>("SELECT count(*) FROM user_shows"); }
};

TEST_F(MyShowsTest, FollowingAndRenaming) {
  // The blanks around id and title must be gone from the answer, and the addedAt sent must be
  // accepted but not used.
  auto first = follow(R"({"itemId":" emby-1 ","title":" Night Desk ","year":2010,"imageTag":"tag1",)"
                      R"("addedAt":"2001-01-01T00:00:00Z"})");
  ASSERT_EQ(first.status(), 200) << first.body();
  EXPECT_THAT(first.body(), StartsWith(R"({"shows":[{"itemId":"emby-1","title":"Night Desk",)"
                                       R"("year":2010,"imageTag":"tag1","addedAt":")"));
  EXPECT_THAT(first.body(), HasSubstr(R"(,"sonarrStatus":"Not found","lifecycle":"Unknown",)"
                                      R"("monitored":false}]})"));
  const std::string addedAt =
      scalar<std::string>("SELECT to_char(added_at, 'YYYY-MM-DD HH24:MI:SS.US') FROM user_shows");
  EXPECT_THAT(addedAt, Not(StartsWith("2001")));

  // Moved back an hour so that a rename which set added_at afresh would show up clearly in the
  // comparison below.
  exec("UPDATE user_shows SET added_at = added_at - interval '1 hour'");
  const std::string before =
      scalar<std::string>("SELECT to_char(added_at, 'YYYY-MM-DD HH24:MI:SS.US') FROM user_shows");
  // The J delimiter is needed because the title ends in a parenthesis followed by a quote, the
  // pair that would end a plain raw string.
  auto renamed = follow(R"J({"itemId":"emby-1","title":"Night Desk (US)"})J");
  ASSERT_EQ(renamed.status(), 200);
  EXPECT_EQ(listed(renamed.body()),
            std::vector<std::string>{"emby-1 Night Desk (US) | Not found | Unknown | not monitored"});
  EXPECT_THAT(renamed.body(), Not(HasSubstr("\"year\"")));  // replaced by what was sent
  // A rename replaces the texts and the year but keeps the moment the show was first followed.
  EXPECT_EQ(scalar<std::string>("SELECT to_char(added_at, 'YYYY-MM-DD HH24:MI:SS.US') FROM user_shows"),
            before);
}

TEST_F(MyShowsTest, BodiesAreDecodedStrictly) {
  struct Case {
    std::string name, body, error;
  };
  // The first two bodies decode and then fail the check for missing texts, so their message names
  // the members; the others get "invalid request". The number 1e3 is whole in value but not
  // written as an integer, and the last body exceeds 64 KiB because its 65536 title bytes come on
  // top of the other members.
  const std::vector<Case> cases = {
      {"blank item id", R"({"itemId":"   ","title":"x"})", "itemId and title are required"},
      {"no title", R"({"itemId":"emby-1"})", "itemId and title are required"},
      {"an unknown member", R"({"itemId":"emby-1","title":"x","foo":1})", "invalid request"},
      {"a wrong type", R"({"itemId":"emby-1","title":"x","year":"2010"})", "invalid request"},
      {"a year that does not fit", R"({"itemId":"emby-1","title":"x","year":1e3})", "invalid request"},
      {"a bad addedAt", R"({"itemId":"emby-1","title":"x","addedAt":"yesterday"})", "invalid request"},
      {"empty", "", "invalid request"},
      {"not JSON", "{", "invalid request"},
      {"over 64 KiB", R"({"itemId":"emby-1","title":")" + std::string(65536, 'x') + "\"}",
       "invalid request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = follow(c.body);
    EXPECT_EQ(rec.status(), 400);
    EXPECT_EQ(rec.body(), testing::errorBody(c.error));
  }
  // No refused body may leave a row, and a viewer's mistake is not logged as an error.
  EXPECT_EQ(follows(), 0);
  EXPECT_THAT(errorLines(), IsEmpty());
}

// An id holds nothing unseen (it would look like another show's id); a title and an image tag
// nothing that breaks a line of a screen or a log, while a title keeps the bidirectional marks
// and joiners its script needs. Each text as JSON writes it.
TEST_F(MyShowsTest, TextsThatWouldActOnAScreenOrALogAreRefused) {
  struct Case {
    std::string name, id, title, imageTag;
    int status;
  };
  // Each helper varies one text and keeps the other two acceptable, so a 400 can only come from
  // the text named in the case.
  const auto id = [](std::string name, std::string text, int status) {
    return Case{std::move(name), std::move(text), "Night Desk", "tag", status};
  };
  const auto title = [](std::string name, std::string text, int status) {
    return Case{std::move(name), "emby-t", std::move(text), "tag", status};
  };
  const auto tag = [](std::string name, std::string text, int status) {
    return Case{std::move(name), "emby-g", "Night Desk", std::move(text), status};
  };
  const std::vector<Case> cases = {
      id("id: an escape", R"(emby\u001b[2J)", 400),
      id("id: a line feed inside", R"(emby\n1)", 400),
      id("id: a carriage return inside", R"(emby\r1)", 400),
      id("id: a tab inside", R"(emby\t1)", 400),
      id("id: a NUL", R"(emby\u00001)", 400),
      id("id: a DEL", R"(emby\u007f1)", 400),
      id("id: a C1 control", R"(emby\u00851)", 400),
      id("id: a right-to-left override", R"(emby\u202e1-)", 400),
      id("id: a left-to-right mark", R"(emby\u200e1)", 400),
      id("id: an isolate", R"(emby\u20661\u2069)", 400),
      id("id: an Arabic letter mark", R"(emby\u061c1)", 400),
      id("id: a line separator inside", R"(emby\u20281)", 400),
      id("id: a paragraph separator inside", R"(emby\u20291)", 400),
      id("id: a byte order mark", R"(\ufeffemby-1)", 400),
      id("id: a zero-width space", R"(emby\u200b1)", 400),
      id("id: a zero-width joiner", R"(emby\u200d1)", 400),
      id("id: a soft hyphen", R"(emby\u00ad1)", 400),
      id("id: an annotation anchor", R"(emby\ufff91)", 400),
      id("id: a Mongolian vowel separator", R"(emby\u180e1)", 400),
      id("id: a tag character", R"(emby\udb40\udc411)", 400),
      id("id: U+FFFE", R"(emby\ufffe1)", 400),
      id("id: U+FFFF", R"(emby\uffff1)", 400),
      id("id: U+FDD0", R"(emby\ufdd01)", 400),
      id("id: U+1FFFE", R"(emby\ud83f\udffe1)", 400),
      // What trimming takes away is no part of the id; letters of any script are.
      id("id: line feeds around it", R"(\nemby-7\n)", 200),
      id("id: letters beyond ASCII", R"(émby-\u732b)", 200),
      title("title: an escape", R"(Night\u001b[31m Desk)", 400),
      title("title: a next line (C1)", R"(Night\u0085Desk)", 400),
      title("title: a line feed inside", R"(Night\nDesk)", 400),
      title("title: a DEL", R"(Night\u007fDesk)", 400),
      title("title: a line separator inside", R"(Night\u2028Desk)", 400),
      title("title: a paragraph separator inside", R"(Night\u2029Desk)", 400),
      tag("image tag: an escape", R"(ab\u001bcd)", 400),
      tag("image tag: a next line (C1)", R"(ab\u0085cd)", 400),
      tag("image tag: a paragraph separator", R"(ab\u2029cd)", 400),
      // Kept: a right-to-left title with its marks and a joiner, separators trimmed away.
      Case{"title: Hebrew with its marks", "emby-he",
           R"(\u05e9\u05dc\u05d5\u05dd \u200f(2019)\u200e)", "tag", 200},
      Case{"title: Persian with a non-joiner", "emby-fa", R"(\u0645\u200c\u06cc)", "tag", 200},
      Case{"title: separators around it", "emby-sep", R"(\u2028Night Desk\u2029)", "c0ffee", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = follow(R"({"itemId":")" + c.id + R"(","title":")" + c.title + R"(","imageTag":")" +
                      c.imageTag + "\"}");
    EXPECT_EQ(rec.status(), c.status) << rec.body();
    if (c.status == 400) {
      EXPECT_EQ(rec.body(), testing::errorBody("invalid request"));
    }
  }
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM user_shows WHERE item_id IN "
                                 "('emby-7', 'émby-\u732b')"),
            2);
  // The marks U+200F and U+200E are stored with the title; neither the trimming nor the check
  // takes them away.
  EXPECT_EQ(scalar<std::string>("SELECT title FROM user_shows WHERE item_id = 'emby-he'"),
            "\u05e9\u05dc\u05d5\u05dd \u200f(2019)\u200e");
  EXPECT_EQ(scalar<std::string>("SELECT title FROM user_shows WHERE item_id = 'emby-fa'"),
            "\u0645\u200c\u06cc");
  // Line and paragraph separators are refused inside a title but count as blanks at its ends, so
  // trimming removes them before the check.
  EXPECT_EQ(scalar<std::string>("SELECT title FROM user_shows WHERE item_id = 'emby-sep'"),
            "Night Desk");
  // Two ids and three titles were accepted, each under an id of its own, which makes five rows.
  EXPECT_EQ(follows(), 5);
  EXPECT_THAT(errorLines(), IsEmpty());
}

TEST_F(MyShowsTest, TextsAndTheNumberFollowedAreBounded) {
  const auto body = [](std::string id, std::string title, std::string tag = "t") {
    return R"({"itemId":")" + id + R"(","title":")" + title + R"(","imageTag":")" + tag + "\"}";
  };
  struct Case {
    std::string name, body;
    int status;
  };
  // The id's bound counts bytes after trimming: 128 with blanks around them pass and 129 do not.
  // The 60 KB id stays under the 64 KiB body limit, so it is the id's own bound that refuses it.
  const std::vector<Case> cases = {
      {"longest id", body(std::string(128, 'i'), "x"), 200},
      {"longest id with blanks around it", body("  " + std::string(128, 'j') + "  ", "x"), 200},
      {"id a byte too long", body(std::string(129, 'i'), "x"), 400},
      {"id of 60 KB", body(std::string(60000, 'i'), "x"), 400},
      {"longest title", body("a", std::string(512, 't')), 200},
      {"170 three-byte characters", body("b", [] {
         // 170 characters of three bytes are 510 bytes, just within 512; the bound is on bytes,
         // not characters.
         std::string t;
         for (int i = 0; i < 170; ++i) t += "\u732b";
         return t;
       }()),
       200},
      {"title a byte too long", body("c", std::string(513, 't')), 400},
      {"longest image tag", body("d", "x", std::string(128, 'g')), 200},
      {"image tag a byte too long", body("e", "x", std::string(129, 'g')), 400},
  };
  for (const Case& c : cases) {
    auto rec = follow(c.body);
    EXPECT_EQ(rec.status(), c.status) << c.name;
    if (c.status == 400) {
      EXPECT_EQ(rec.body(), testing::errorBody("invalid request")) << c.name;
    }
  }
  EXPECT_EQ(follows(), 5);

  // A viewer may follow 1,000 shows; the next new one is refused, while the ones followed can
  // still be renamed and another viewer is not held back.
  exec("INSERT INTO user_shows (emby_user_id, item_id, title) "
       "SELECT 'u-1', 'bulk-' || n, 'Show ' || n FROM generate_series(1, 994) n");
  // Five follows from the table above and 994 inserted rows make 999, so this one is the
  // thousandth and the last that fits.
  ASSERT_EQ(follow(body("one-more", "One More")).status(), 200);
  ASSERT_EQ(follows(), 1000);
  auto refused = follow(body("too-many", "Too Many"));
  EXPECT_EQ(refused.status(), 400);
  EXPECT_EQ(refused.body(), testing::errorBody("too many followed shows"));
  // bulk-7 is already followed, so this is a rename and adds no row.
  EXPECT_EQ(follow(body("bulk-7", "Show Seven")).status(), 200);
  signInSecondViewer();
  // The bound is per viewer: the id just refused to u-1 is accepted for the second one.
  EXPECT_EQ(call("POST", "/v1/my-shows", body("too-many", "Too Many"), "tok-2").status(), 200);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM user_shows WHERE emby_user_id = 'u-1'"), 1000);

  // Follows sent at once cannot squeeze past the bound together.
  exec("DELETE FROM user_shows WHERE emby_user_id = 'u-1' AND item_id LIKE 'bulk-1_'");
  // In LIKE the underscore stands for exactly one character, so bulk-10 to bulk-19 went while
  // bulk-1 and bulk-100 stayed: ten places are free.
  const std::int64_t room = 1000 - scalar<std::int64_t>(
                                       "SELECT count(*) FROM user_shows WHERE emby_user_id = 'u-1'");
  ASSERT_EQ(room, 10);
  std::vector<std::future<int>> sent;
  // Eighteen new shows compete for ten places, so eight have to be refused.
  for (std::int64_t i = 0; i < room + 8; ++i) {
    // launch::async gives each request a thread of its own; a deferred one would not run until
    // get(), one after another, and there would be no race.
    sent.push_back(std::async(std::launch::async, [&, i] {
      return follow(body("racing-" + std::to_string(i), "Racing")).status();
    }));
  }
  std::int64_t accepted = 0;
  for (auto& f : sent) accepted += f.get() == 200;
  // Checked as an equality: more would mean that requests shared a free place, fewer that one was
  // refused while room was left.
  EXPECT_EQ(accepted, room);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM user_shows WHERE emby_user_id = 'u-1'"), 1000);
  EXPECT_THAT(errorLines(), IsEmpty());
}

TEST_F(MyShowsTest, ShowsAreMatchedToSonarrByTitleAndYear) {
  fakeSonarr.addSeries({.id = 1, .tvdbId = 91, .title = "The Office", .year = 1963, .status = "ended"});
  fakeSonarr.addSeries({.id = 2, .tvdbId = 92, .title = "The Office", .year = 2005,
                        .status = "continuing", .monitored = false});
  fakeSonarr.addSeries({.id = 3, .tvdbId = 93, .title = "Kettle Hill", .year = 0, .status = "tba"});
  // Fifty hours after start is 2026-03-15T22:00:00Z, the next airing expected for show a.
  fakeSonarr.addEpisode(FakeSonarrEpisode{.id = 21, .seriesId = 2, .season = 3, .number = 1,
                                          .airs = start.add(50h)});
  // Show a gives the year 2005 and gets the second series. Show b gives none and gets the first,
  // from 1963, although case and punctuation differ. Show c gives 2019 while its series has year
  // 0, which does not prevent a match. Show d matches nothing.
  ASSERT_EQ(follow(R"({"itemId":"a","title":"The Office","year":2005})").status(), 200);
  ASSERT_EQ(follow(R"({"itemId":"b","title":"the office!"})").status(), 200);
  ASSERT_EQ(follow(R"({"itemId":"c","title":"Kettle-Hill","year":2019})").status(), 200);
  ASSERT_EQ(follow(R"({"itemId":"d","title":"Nowhere To Be Found"})").status(), 200);
  // ascii('a') is 97, so the four shows get an added_at one to four seconds from now, which fixes
  // the listing order however close together they were stored.
  exec("UPDATE user_shows SET added_at = now() + (ascii(item_id) - 96) * interval '1 second'");

  auto rec = call("GET", "/v1/my-shows");
  ASSERT_EQ(rec.status(), 200);
  EXPECT_EQ(listed(rec.body()),
            (std::vector<std::string>{
                "a The Office | Not monitored | Continuing | not monitored 2026-03-15T22:00:00Z",
                "b the office! | Monitored | Cancelled | monitored",
                "c Kettle-Hill | Monitored | Tba | monitored",
                "d Nowhere To Be Found | Not found | Unknown | not monitored",
            }));

  // Sonarr failing (a proxy's error page in its place): the shows read as not found, and the
  // line quotes the page's first 200 bytes only; without Sonarr likewise.
  ASSERT_TRUE(redisClient().del(ctx, std::vector<std::string>{"sonarr:series:v1"}));
  const std::string page = "<html><head><title>500 Internal Server Error</title></head><body>" +
                           std::string(5000, 'b') + "</body></html>";
  // The cached catalogue was dropped above, or the next read would be answered from Redis and
  // never meet this fault.
  fakeSonarr.addFault({.path = "/api/v3/series", .status = 500, .body = page});
  auto failing = call("GET", "/v1/my-shows");
  ASSERT_EQ(failing.status(), 200);
  EXPECT_THAT(listed(failing.body()), Contains(StartsWith("a The Office | Not found | Unknown")));
  // The page is over 5000 bytes, so a line under 500 shows that the rest was left out; the
  // ellipsis marks the cut.
  EXPECT_THAT(log.lines(),
              Contains(AllOf(StartsWith("WARN  Sonarr status unavailable for My Shows"),
                             HasSubstr("sonarr: status 500: " + page.substr(0, 200) + "\u2026\""),
                             ::testing::SizeIs(::testing::Lt(500u)))));
  withSonarr = false;
  rebuild();
  // Cleared after the rebuild so that the last check covers the next call alone.
  fakeSonarr.clearRequests();
  auto without = call("GET", "/v1/my-shows");
  EXPECT_THAT(listed(without.body()), Contains(StartsWith("b the office! | Not found | Unknown")));
  EXPECT_TRUE(fakeSonarr.requests().empty());
}

TEST_F(MyShowsTest, UnfollowingDismissesThatShowsNotifications) {
  ASSERT_EQ(follow(R"({"itemId":"emby-1","title":"Night Desk"})").status(), 200);
  ASSERT_EQ(follow(R"({"itemId":"emby-2","title":"Copper Coast"})").status(), 200);
  // Two notifications carry the item id of a followed show and one carries none, which tells
  // dismissal by show from dismissal of everything.
  for (auto [key, item] : std::vector<std::pair<std::string, std::string>>{
           {"show-return:emby-1:2026-03-15", "emby-1"},
           {"show-return:emby-2:2026-03-15", "emby-2"},
           {"show-added:tvdb:1:1", ""}}) {
    ASSERT_TRUE(store->UpsertNotification(ctx, "u-1", key, "k", item, "t", "m", std::nullopt));
  }
  auto bad = call("DELETE", "/v1/my-shows/%20%20");
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(bad.body(), testing::errorBody("show id is required"));
  EXPECT_EQ(call("DELETE", "/v1/my-shows/never-followed").status(), 204);
  // An id no stored follow can hold is a missing one, not a store failure.
  for (std::string_view id : {"s1%00", "%FF", "emby-1%C3"}) {
    // A NUL, a lone FF byte and a cut-off two-byte character are things PostgreSQL text cannot
    // hold in UTF-8, so the id is refused before the store is asked.
    auto unstorable = call("DELETE", "/v1/my-shows/" + std::string(id));
    EXPECT_EQ(unstorable.status(), 400) << id;
    EXPECT_EQ(unstorable.body(), testing::errorBody("show id is required")) << id;
  }
  EXPECT_THAT(errorLines(), IsEmpty());

  auto rec = call("DELETE", "/v1/my-shows/emby-1");
  EXPECT_EQ(rec.status(), 204);
  EXPECT_EQ(rec.body(), "");
  EXPECT_EQ(follows(), 1);
  // Only the notification of emby-1 is dismissed; the other show's and the one without an item
  // stay open, listed in the order they were filed.
  EXPECT_EQ(scalar<std::string>("SELECT string_agg(source_key, ',' ORDER BY id) FROM "
                                "user_notifications WHERE dismissed_at IS NULL"),
            "show-return:emby-2:2026-03-15,show-added:tvdb:1:1");
}

}  // namespace
}  // namespace halvo::api
