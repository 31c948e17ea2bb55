// The stand-in Emby as the gateway's tests rely on it: catalogue sizes and paging for library
// imports, change tracking, scripted failures, identity checks, and data for every list the
// gateway asks for.
#include "testing/fake_emby.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/core/timeutil.h"

namespace halvo::testing {
namespace {

namespace json = platform::json;
using platform::Context;
using platform::http::Values;

// A status of 0 stands for a request that got no response, so later status checks fail as well.
struct Answer {
  int status = 0;
  std::string body;
};

// Holds the HTTP client and the request and JSON helpers the tests share. Each test builds its own
// FakeEmby, so scripted faults, sign-ins and catalogue edits stay inside that test.
class FakeEmbyTest : public ::testing::Test {
 protected:
  // Sends a GET with the token in the X-Emby-Token header. An empty token leaves the header out,
  // which is how the tests make anonymous calls and calls that carry the key in the query.
  Answer get(const FakeEmby& emby, const std::string& path, const Values& q,
             const std::string& token) {
    platform::http::ClientRequest req;
    req.url = emby.url() + path + (q.empty() ? "" : "?" + q.encode());
    if (!token.empty()) req.headers.set("X-Emby-Token", token);
    auto res = http.send(Context::background(), std::move(req));
    // The message is streamed only when the check fails, so error() is not touched after a good
    // response.
    EXPECT_TRUE(res) << res.error().message();
    return res ? Answer{res->status, res->body} : Answer{};
  }

  // The query of one library import page.
  static Values importPage(int start) {
    // The same query serves full and incremental listings: tests move the start, or add
    // MinDateLastSaved to the result. Sorting by creation date, ascending, gives the pages a fixed
    // order to be joined in.
    Values q;
    q.set("IncludeItemTypes", "Movie,Series,Episode");
    q.set("Recursive", "true");
    q.set("SortBy", "DateCreated");
    q.set("SortOrder", "Ascending");
    q.set("StartIndex", std::to_string(start));
    q.set("Limit", "500");
    q.set("Fields",
          "Genres,Studios,Overview,Taglines,ProductionYear,CommunityRating,OfficialRating,"
          "RunTimeTicks,SeriesName,PrimaryImageAspectRatio,DateCreated,PremiereDate,People,"
          "CollectionName,MediaStreams,RecursiveItemCount,ProviderIds");
    q.set("ImageTypeLimit", "1");
    q.set("EnableImages", "true");
    q.set("EnableImageTypes", "Backdrop,Primary,Logo,Thumb");
    // Without a total the reader cannot work out the number of pages, so it has to stop at the
    // first page with fewer than 500 items.
    q.set("EnableTotalRecordCount", "false");
    q.set("EnableUserData", "false");
    return q;
  }

  // The items of a QueryResult answer, as raw texts.
  static std::vector<std::string> items(const Answer& a) {
    // A body that does not parse fails the test and gives an empty list; a parsed body without
    // "Items" gives an empty list with no failure.
    std::vector<std::string> out;
    auto doc = json::parse(a.body);
    EXPECT_TRUE(doc) << a.body.substr(0, 200);
    if (!doc) return out;
    if (auto list = doc->root().find("Items")) {
      // The raw text is copied into strings, so the result outlives the parsed document, which
      // ends with this call.
      for (json::Value v : list->elements()) out.emplace_back(v.raw());
    }
    return out;
  }
  // String values come back decoded and other values as their JSON text, so a number 7 gives "7".
  // Bad JSON and a missing key both give an empty string.
  static std::string member(const std::string& item, std::string_view key) {
    auto doc = json::parse(item);
    if (!doc) return {};
    auto v = doc->root().find(key);
    if (!v) return {};
    return v->asString() ? std::string(*v->asString()) : std::string(v->raw());
  }

  platform::http::Client http;
};

TEST_F(FakeEmbyTest, ImportPagesOfASizedCatalogue) {
  // A size that is not a multiple of 500 makes the last page short: 1234 is 500 + 500 + 234.
  FakeEmby emby({.catalogueItems = 1234});
  ASSERT_TRUE(emby.status());
  EXPECT_EQ(emby.itemCount(), 1234u);
  const std::string path = "/Users/" + emby.userID("alice") + "/Items";

  std::vector<std::string> all;
  std::vector<std::size_t> sizes;
  // Asks for starts 0, 500 and 1000, and ends there because the third page holds 234 items. A
  // catalogue of exactly 1000 would take a third, empty page to end the loop.
  for (int start = 0;; start += 500) {
    Answer a = get(emby, path, importPage(start), emby.apiKey());
    ASSERT_EQ(a.status, 200);
    // The total reads 0 although the catalogue holds 1234 items, because the page query turns the
    // count off.
    EXPECT_NE(a.body.find(R"("TotalRecordCount":0)"), std::string::npos);
    auto page = items(a);
    sizes.push_back(page.size());
    all.insert(all.end(), page.begin(), page.end());
    if (page.size() < 500) break;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 234}));

  // The sets drop duplicates, so 1234 distinct ids show that no item was repeated across pages.
  std::set<std::string> ids, types;
  // Starts empty, which sorts before any date text, so the first item passes. The strict
  // comparison below also rejects two items with equal dates, whose order between pages would be
  // open.
  std::string previous;
  for (const auto& item : all) {
    ids.insert(member(item, "Id"));
    types.insert(member(item, "Type"));
    std::string created = member(item, "DateCreated");
    EXPECT_TRUE(platform::Time::parseRFC3339(created)) << created;
    EXPECT_LT(previous, created);  // ascending; the fixed-width text sorts as the time does
    previous = created;
    // The answer follows the query: user data was switched off, while genres and provider ids were
    // named in Fields.
    EXPECT_EQ(item.find("\"UserData\""), std::string::npos);
    EXPECT_NE(item.find("\"Genres\""), std::string::npos);
    EXPECT_NE(item.find("\"ProviderIds\""), std::string::npos);
  }
  EXPECT_EQ(ids.size(), 1234u);
  EXPECT_EQ(types, (std::set<std::string>{"Episode", "Movie", "Series"}));

  // The same page twice gives the same bytes.
  EXPECT_EQ(get(emby, path, importPage(500), emby.apiKey()).body,
            get(emby, path, importPage(500), emby.apiKey()).body);

  // A failure scripted for the third page only.
  Values third;
  // The fault's query names StartIndex alone, yet it matches a full page request that has many
  // more parameters. Page 0 has another value and is answered normally.
  third.set("StartIndex", "1000");
  emby.addFault(
      {.method = "GET", .path = path, .query = third, .status = 500, .body = "database is locked"});
  EXPECT_EQ(get(emby, path, importPage(0), emby.apiKey()).status, 200);
  EXPECT_EQ(get(emby, path, importPage(1000), emby.apiKey()).status, 500);
  EXPECT_EQ(get(emby, path, importPage(1000), emby.apiKey()).status, 200);  // once only
  auto seen = emby.requests("GET", path);
  ASSERT_FALSE(seen.empty());
  // The last logged request is the repeat of the third page, so the log keeps requests in arrival
  // order along with their query and token.
  EXPECT_EQ(seen.back().query.get("StartIndex"), "1000");
  EXPECT_EQ(seen.back().token(), emby.apiKey());
}

TEST_F(FakeEmbyTest, ChangesShowInIncrementalAndFullListings) {
  FakeEmby emby({.catalogueItems = 40});
  ASSERT_TRUE(emby.status());
  const std::string path = "/Users/" + emby.userID("alice") + "/Items";
  auto movies = emby.ids("Movie");
  ASSERT_GE(movies.size(), 3u);

  Values since = importPage(0);
  // The mark lies a minute in the past, so edits made during the test fall after it. The empty
  // listing that follows proves the seeded items are older, and anything listed later comes from
  // those edits.
  since.set("MinDateLastSaved",
            platform::Time::now().utc().add(-std::chrono::seconds(60)).formatRFC3339());
  EXPECT_TRUE(items(get(emby, path, since, emby.apiKey())).empty());

  // Makes three kinds of change, one per movie. The incremental listing then shows two items,
  // because a removed title simply stops appearing; a reader learns of the removal by comparing
  // full listings.
  ASSERT_TRUE(emby.touchItem(movies[0]));
  ASSERT_TRUE(emby.renameItem(movies[1], "Renamed"));
  ASSERT_TRUE(emby.removeItem(movies[2]));
  EXPECT_FALSE(emby.removeItem("no-such-id"));
  auto changed = items(get(emby, path, since, emby.apiKey()));
  // Asserted rather than expected, because the next two checks index into the list. The listing is
  // still sorted by creation date, so the touched movie comes before the renamed one.
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(member(changed[0], "Id"), movies[0]);
  EXPECT_EQ(member(changed[1], "Name"), "Renamed");

  // A raw item is served byte for byte, even without an Id, and comes last here. The count stays
  // at 40: 40 seeded, minus one removed, plus this one.
  emby.addRawItem("Movie", R"({"Name":"No id","Type":"Movie"})");
  auto full = items(get(emby, path, importPage(0), emby.apiKey()));
  EXPECT_EQ(full.size(), 40u);  // one removed, one odd item added
  EXPECT_EQ(full.back(), R"({"Name":"No id","Type":"Movie"})");
  for (const auto& item : full) EXPECT_NE(member(item, "Id"), movies[2]);
  EXPECT_EQ(emby.itemJSON(movies[2]), std::nullopt);
}

TEST_F(FakeEmbyTest, TokensAreChecked) {
  FakeEmby emby;
  ASSERT_TRUE(emby.status());
  const std::string alicePath = "/Users/" + emby.userID("alice") + "/Items";
  // Public server information needs no token. For a user's items, a missing or unknown token gives
  // 401, a valid token of another user gives 403, and the user's own token or the API key gives
  // 200.
  EXPECT_EQ(get(emby, "/System/Info/Public", {}, "").status, 200);
  EXPECT_EQ(get(emby, alicePath, {}, "").status, 401);
  EXPECT_EQ(get(emby, alicePath, {}, "made-up").status, 401);
  EXPECT_EQ(get(emby, alicePath, {}, emby.signIn("bob")).status, 403);
  EXPECT_EQ(get(emby, alicePath, {}, emby.signIn("alice")).status, 200);
  EXPECT_EQ(get(emby, alicePath, {}, emby.apiKey()).status, 200);
  Values key;
  // Passes the key in the query with no token header, and through the "/emby" path prefix, so one
  // request covers both alternatives.
  key.set("api_key", emby.apiKey());
  EXPECT_EQ(get(emby, "/emby" + alicePath, key, "").status, 200);
  // The API key gets past the identity check, so the unknown user shows as 404 rather than 401 or
  // 403.
  EXPECT_EQ(get(emby, "/Users/nobody/Items", {}, emby.apiKey()).status, 404);
}

// A local run keeps the sign-ins and devices in a file, so a restart signs no television out;
// a new sign-in after the restart gets a token of its own.
TEST_F(FakeEmbyTest, AStateFileKeepsSignInsAndDevicesAcrossARestart) {
  // mkdtemp replaces the X characters in place, so the path has to be a writable string, and file
  // below must be built after the call.
  std::string dir = (std::filesystem::temp_directory_path() / "fake-emby-state.XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string file = dir + "/state.json";
  // Unlike get, this takes a method and a body and names a device in the authorization header.
  // That device id is what /Devices later reports as ReportedDeviceId.
  auto send = [&](const FakeEmby& emby, std::string method, const std::string& path,
                  std::string deviceId, std::string body) {
    platform::http::ClientRequest req;
    req.method = std::move(method);
    req.url = emby.url() + path;
    req.headers.set("X-Emby-Authorization",
                    "MediaBrowser Client=\"t\", Device=\"TV\", DeviceId=\"" + deviceId +
                        "\", Version=\"1\"");
    req.headers.set("X-Emby-Token", emby.apiKey());
    req.headers.set("Content-Type", "application/json");
    req.body = std::move(body);
    auto res = http.send(Context::background(), std::move(req));
    EXPECT_TRUE(res) << res.error().message();
    return res ? Answer{res->status, res->body} : Answer{};
  };
  // The accounts used here have their name plus "-password" as password, such as "alice-password".
  // The access token is returned so that it can be tried after the restart.
  auto signIn = [&](const FakeEmby& emby, std::string user, std::string deviceId) {
    auto a = send(emby, "POST", "/Users/AuthenticateByName", std::move(deviceId),
                  R"({"Username":")" + user + R"(","Pw":")" + user + R"(-password"})");
    EXPECT_EQ(a.status, 200) << a.body;
    return member(a.body, "AccessToken");
  };
  auto deviceIds = [&](const FakeEmby& emby) {
    std::set<std::string> out;
    for (const auto& d : items(get(emby, "/Devices", {}, emby.apiKey())))
      out.insert(member(d, "ReportedDeviceId"));
    return out;
  };

  std::string alice, bob;
  {
    // This instance lives in a block of its own, so it is destroyed before the second one opens
    // the same state file.
    FakeEmby emby(FakeEmbyOptions{.stateFile = file});
    ASSERT_TRUE(emby.status());
    alice = signIn(emby, "alice", "tv-1");
    bob = signIn(emby, "bob", "tv-2");
    std::string bobDevice;
    // Deleting takes the server's own Id for a device, not the id the device reported, so Bob's
    // "tv-2" is looked up first.
    for (const auto& d : items(get(emby, "/Devices", {}, emby.apiKey())))
      if (member(d, "ReportedDeviceId") == "tv-2") bobDevice = member(d, "Id");
    EXPECT_EQ(send(emby, "DELETE", "/Devices?Id=" + bobDevice, "admin", "").status, 204);
  }
  struct stat st {};
  // The file holds sign-in tokens, so its mode must let the owner alone read and write it. The
  // mask drops the file type bits before the comparison.
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  FakeEmby again(FakeEmbyOptions{.stateFile = file});
  ASSERT_TRUE(again.status());
  EXPECT_EQ(get(again, "/Users/" + again.userID("alice") + "/Items", {}, alice).status, 200);
  // Deleting Bob's device also ended his sign-in, and the restart must not bring it back. Alice's
  // token, issued before the restart, still works.
  EXPECT_EQ(get(again, "/Users/" + again.userID("bob") + "/Items", {}, bob).status, 401);
  EXPECT_TRUE(deviceIds(again).contains("tv-1"));
  EXPECT_FALSE(deviceIds(again).contains("tv-2"));
  // A token counter that began again after the restart could hand out an old token. Comparing with
  // Bob's as well covers a token whose sign-in was deleted.
  const std::string later = signIn(again, "alice", "tv-3");
  EXPECT_NE(later, alice);
  EXPECT_NE(later, bob);

  // A file that is not the stand-in's stops the start rather than being overwritten.
  { std::ofstream(file) << "not json"; }
  // The temporary stream above is closed at the end of its statement, so this start reads the
  // complete text.
  FakeEmby broken(FakeEmbyOptions{.stateFile = file});
  EXPECT_FALSE(broken.status());
  std::filesystem::remove_all(dir);
}

TEST_F(FakeEmbyTest, EveryListTheGatewayAsksForHasData) {
  FakeEmby emby;
  ASSERT_TRUE(emby.status());
  const std::string alice = emby.userID("alice");
  const std::string token = emby.signIn("alice");
  auto q = [](std::initializer_list<std::pair<std::string, std::string>> kv) {
    Values v;
    for (const auto& [k, val] : kv) v.set(k, val);
    return v;
  };
  std::string person;
  {
    // Takes a real person id from the catalogue for the filmography case. People has to be named
    // in Fields for the item to carry it, and the id is copied out before the parsed document goes
    // away.
    auto one = items(get(emby, "/Users/" + alice + "/Items",
                         q({{"Recursive", "true"},
                            {"IncludeItemTypes", "Movie"},
                            {"Fields", "People"},
                            {"Limit", "1"}}),
                         token));
    ASSERT_EQ(one.size(), 1u);
    auto doc = json::parse(one[0]);
    json::Value first = *doc->root().find("People")->elements().begin();
    person = std::string(*first.find("Id")->asString());
  }
  // The window is counted back from the current time, so the "latest movies" case needs a seeded
  // movie that premiered within 180 days of the run.
  const std::string recent = platform::Time::now().utc().addDate(0, 0, -180).formatRFC3339();
  struct Case {
    std::string name, path;
    Values query;
  };
  // The filters, sort orders and paths here need different seeded data: favourites, played and
  // half-watched titles, backdrops, genres and people. Seed data that loses one of these kinds
  // fails the case named after it.
  const std::vector<Case> cases = {
      {"favourites", "/Users/" + alice + "/Items",
       q({{"Filters", "IsFavorite"},
          {"IncludeItemTypes", "Movie,Series"},
          {"Recursive", "true"},
          {"SortBy", "SortName"}})},
      {"latest movies", "/Users/" + alice + "/Items",
       q({{"IncludeItemTypes", "Movie"},
          {"Recursive", "true"},
          {"MinPremiereDate", recent},
          {"SortBy", "PremiereDate"},
          {"SortOrder", "Descending"}})},
      {"played episodes", "/Users/" + alice + "/Items",
       q({{"IncludeItemTypes", "Episode"},
          {"Recursive", "true"},
          {"Filters", "IsPlayed"},
          {"SortBy", "DatePlayed"},
          {"SortOrder", "Descending"},
          {"Fields", "SeriesId"}})},
      {"resumable", "/Users/" + alice + "/Items",
       q({{"Filters", "IsResumable"},
          {"IncludeItemTypes", "Movie,Episode"},
          {"Recursive", "true"}})},
      {"unplayed by genre", "/Users/" + alice + "/Items",
       q({{"IncludeItemTypes", "Movie,Series"},
          {"Recursive", "true"},
          {"Filters", "IsUnplayed"},
          {"Genres", "Drama|Comedy|Thriller"},
          {"SortBy", "CommunityRating"},
          {"SortOrder", "Descending"}})},
      {"search", "/Users/" + alice + "/Items",
       q({{"SearchTerm", "the"},
          {"IncludeItemTypes", "Movie,Series,Episode"},
          {"Recursive", "true"}})},
      {"screensaver", "/Users/" + alice + "/Items",
       q({{"IncludeItemTypes", "Movie,Series"},
          {"Recursive", "true"},
          {"Filters", "HasBackdrop"},
          {"SortBy", "Random"}})},
      {"filmography", "/Users/" + alice + "/Items",
       q({{"PersonIds", person},
          {"IncludeItemTypes", "Movie,Series"},
          {"Recursive", "true"},
          {"SortBy", "ProductionYear,SortName"},
          {"SortOrder", "Descending"}})},
      {"resume", "/Users/" + alice + "/Items/Resume",
       q({{"Recursive", "true"}, {"MediaTypes", "Video"}})},
      {"next up", "/Shows/NextUp", q({{"UserId", alice}, {"Limit", "20"}})},
      {"similar", "/Items/" + emby.ids("Movie").at(0) + "/Similar",
       q({{"UserId", alice}, {"Limit", "12"}})},
      {"episodes", "/Shows/" + emby.ids("Series").at(0) + "/Episodes", q({{"UserId", alice}})},
  };
  // Uses EXPECT and prints the case name, so one run reports all the lists that came back empty
  // instead of stopping at the first.
  for (const auto& c : cases) {
    Answer a = get(emby, c.path, c.query, token);
    EXPECT_EQ(a.status, 200) << c.name;
    EXPECT_FALSE(items(a).empty()) << c.name;
  }
}

TEST_F(FakeEmbyTest, AHiddenTitleIsGoneForThatUserOnly) {
  FakeEmby emby;
  ASSERT_TRUE(emby.status());
  // The indexes keep the chosen titles apart: movie 3 gets hidden, while movie 4 stays visible as
  // the control.
  const std::string movie = emby.ids("Movie").at(3), series = emby.ids("Series").at(0);
  const std::string episode = emby.ids("Episode").at(0);  // of the first series
  // Hiding takes the user's name, while the request paths below take the id from userID.
  emby.hideFromUser("alice", movie);
  emby.hideFromUser("alice", series);
  const std::string alice = emby.userID("alice"), bob = emby.userID("bob");
  const std::string aliceToken = emby.signIn("alice"), bobToken = emby.signIn("bob");

  Values byIds;
  // Asks for four ids: the hidden movie, the hidden series, an episode of that series and a
  // visible movie. Alice gets back one of them and Bob all four, so hiding a series hides its
  // episodes too.
  byIds.set("Ids", movie + "," + series + "," + episode + "," + emby.ids("Movie").at(4));
  byIds.set("Recursive", "true");
  auto ids = [](const Answer& a) {
    std::set<std::string> out;
    for (const auto& item : items(a)) {
      out.insert(std::string(*json::parse(item)->root().find("Id")->asString()));
    }
    return out;
  };
  EXPECT_EQ(ids(get(emby, "/Users/" + alice + "/Items", byIds, aliceToken)),
            std::set<std::string>{emby.ids("Movie").at(4)});
  EXPECT_EQ(ids(get(emby, "/Users/" + bob + "/Items", byIds, bobToken)).size(), 4u);
  // A direct request for a hidden title answers 404, as if it did not exist, rather than 403.
  EXPECT_EQ(get(emby, "/Users/" + alice + "/Items/" + movie, {}, aliceToken).status, 404);
  EXPECT_EQ(get(emby, "/Users/" + alice + "/Items/" + episode, {}, aliceToken).status, 404);
  EXPECT_EQ(get(emby, "/Users/" + bob + "/Items/" + movie, {}, bobToken).status, 200);

  // A title whose similar list holds the hidden movie for Bob lacks it for Alice.
  Values similar;
  // The high limit keeps a short list from being the reason the hidden movie is absent for Alice.
  similar.set("Limit", "1000");
  int compared = 0;
  // Tries up to ten movies, skipping the hidden one, until Bob's similar list contains it. Alice's
  // list for that same movie is then checked, and the count ends the loop.
  for (std::size_t i = 0; i < 10 && compared == 0; ++i) {
    const std::string other = emby.ids("Movie").at(i);
    if (other == movie) continue;
    similar.set("UserId", bob);
    if (!ids(get(emby, "/Items/" + other + "/Similar", similar, bobToken)).contains(movie))
      continue;
    similar.set("UserId", alice);
    EXPECT_FALSE(
        ids(get(emby, "/Items/" + other + "/Similar", similar, aliceToken)).contains(movie));
    ++compared;
  }
  // Without this check the test would pass having compared nothing, if none of the ten lists held
  // the movie.
  EXPECT_EQ(compared, 1);
}

}  // namespace
}  // namespace halvo::testing
