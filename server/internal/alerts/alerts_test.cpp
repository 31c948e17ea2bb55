// The alert records and rules: the stored document, the catalogue, aired episodes and Radarr
// imports.
#include "alerts/alerts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halvo::alerts {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The parse result is dereferenced without a check, so the text passed in must be valid RFC 3339.
Time at(std::string_view rfc3339) { return *Time::parseRFC3339(rfc3339); }

// The date is passed on as raw text, so a test can hand in an empty or unreadable one; the other
// texts are fillers that no ordering depends on.
ClientAlert dated(std::string id, std::string airedAt) {
  return ClientAlert{.ID = std::move(id), .Kind = "k", .Title = "t", .Message = "m",
                     .AiredAt = std::move(airedAt)};
}

// Reducing a list to its ids in their original order lets one ElementsAre check both which alerts
// are left and how they are sorted.
std::vector<std::string> ids(const std::vector<ClientAlert>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.ID);
  return out;
}
std::vector<std::string> ids(const std::vector<StoredAlert>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.Alert.ID);
  return out;
}

// Nine entries are published a minute apart and each lives an hour from its own publication. When
// a9 arrives at now+9 min, a1 still has until now+61 min, so a1 is dropped by the limit of eight
// and not by its expiry.
TEST(AlertDocument, KeepsTheEightNewestLiveEntriesWithoutRepeatingAnId) {
  const Time now = at("2026-03-14T09:00:00Z");
  std::vector<StoredAlert> doc;
  for (int i = 1; i <= 9; ++i) {
    const Time published = now.add(std::chrono::minutes(i));
    // Each returned list is the input of the next call, as a stored document would be. The last
    // two arguments are the expiry of the new entry and the time of publication, against which
    // older entries are judged.
    doc = appendAlert(doc, dated("a" + std::to_string(i), published.formatRFC3339()),
                      published.add(1h), published);
  }
  EXPECT_THAT(ids(doc), ElementsAre("a9", "a8", "a7", "a6", "a5", "a4", "a3", "a2"));

  // The same id replaces its entry; an expired entry goes at the next publication.
  const Time later = now.add(70min);  // a1..a9 expire at now+61..69 min, except republished a5
  doc = appendAlert(doc, dated("a5", later.formatRFC3339()), later.add(1h), later);
  // The last of the old entries, a9, expired at now+69 min, so at now+70 min the republished a5
  // stands alone.
  EXPECT_THAT(ids(doc), ElementsAre("a5"));

  // An entry with the same id but older keeps only the newest copy; entries without a date sort
  // last.
  doc = appendAlert(doc, dated("undated", ""), later.add(1h), later);
  doc = appendAlert(doc, dated("a5", later.add(-1h).formatRFC3339()), later.add(1h), later);
  EXPECT_THAT(ids(doc), ElementsAre("a5", "undated"));
  // The copy that stays carries the earlier date, an hour before the one it replaced. Under a
  // repeated id the last publication wins, not the latest AiredAt.
  EXPECT_EQ(doc[0].Alert.AiredAt, later.add(-1h).formatRFC3339());
}

// The exact text of the encoded document is checked as well as the round trip, because a changed
// member name or order could go unnoticed if only decoding what was just encoded were tested.
TEST(AlertDocument, LiveAlertsAndTheEncodedForm) {
  const Time now = at("2026-03-14T09:00:00Z");
  std::vector<StoredAlert> doc = {
      {dated("expired", "2026-03-14T08:00:00Z"), now},  // expiring now is not live
      {ClientAlert{.ID = "radarr:1:file:2", .Kind = "radarr-import", .Label = "NEW MOVIE ADDED",
                   .Title = "A & B", .Message = "m", .ItemID = "radarr:1", .ImageTag = "radarr",
                   .AiredAt = "2026-03-14T08:30:00Z"},
       now.add(std::chrono::milliseconds(1500))},
  };
  EXPECT_THAT(ids(liveAlerts(doc, now)), ElementsAre("radarr:1:file:2"));
  // Encoding does not filter, so the expired entry is written too. The first entry shows that an
  // empty label, itemId and imageTag are left out; the second that an ampersand is escaped and
  // that 1500 ms past the second is written as 01.5, without trailing zeros.
  const std::string encoded = encodeDocument(doc);
  EXPECT_EQ(encoded,
            R"([{"alert":{"id":"expired","kind":"k","title":"t","message":"m",)"
            R"("airedAt":"2026-03-14T08:00:00Z"},"expiresAt":"2026-03-14T09:00:00Z"},)"
            R"({"alert":{"id":"radarr:1:file:2","kind":"radarr-import","label":"NEW MOVIE ADDED",)"
            R"("title":"A \u0026 B","message":"m","itemId":"radarr:1","imageTag":"radarr",)"
            R"("airedAt":"2026-03-14T08:30:00Z"},"expiresAt":"2026-03-14T09:00:01.5Z"}])");
  auto back = decodeDocument(encoded);
  ASSERT_TRUE(back) << back.error().message();
  // The size is asserted before the entry at index 1 is read, since indexing past the end would be
  // undefined.
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].Alert, doc[1].Alert);
  // The half second has to survive the trip through text; an expiry cut to whole seconds would
  // fail here.
  EXPECT_EQ((*back)[1].ExpiresAt, doc[1].ExpiresAt);

  // A wrong type is refused at each level: the document, an entry and a member of the alert. Even
  // a JSON null is an error and does not count as an empty list.
  for (std::string_view bad : {"null", "{}", "[1]", "[{\"alert\":{\"id\":3}}]", "not json"}) {
    EXPECT_FALSE(decodeDocument(bad)) << bad;
  }
}

TEST(AlertDocument, ItsLifetimeCoversTheLongestLiveEntry) {
  const Time now = at("2026-03-14T09:00:00Z");
  // A three-hour import alert stored earlier, then a ten-minute reachability alert.
  auto doc = appendAlert({}, dated("import", now.formatRFC3339()), now.add(3h), now);
  // Twice the three-hour window is 6 h, which is more than the 3 h the entry has left, so the
  // window decides.
  EXPECT_EQ(documentLifetime(doc, 3h, now), 6h);
  const Time later = now.add(5min);
  doc = appendAlert(doc, dated("emby", later.formatRFC3339()), later.add(10min), later);
  // Now the older entry decides: twice ten minutes is only 20 min, while the import alert still
  // has 2 h 55 min to live. A lifetime taken from the new alert alone would lose the import alert
  // early.
  EXPECT_EQ(documentLifetime(doc, 10min, later), 3h - 5min);
  // Alone, a publication keeps twice its window.
  EXPECT_EQ(documentLifetime(appendAlert({}, dated("x", ""), later.add(10min), later), 10min, later),
            20min);
}

// Dates are compared as instants and not as text. In the tie below, 22:00 at +13:00 is 09:00Z, the
// same moment as the published alert, although its text sorts later.
TEST(AlertMerge, NewestFirstUndatedLastAtMostThree) {
  const std::vector<ClientAlert> published = {dated("deploy", "2026-03-14T09:00:00Z"),
                                              dated("undated", "")};
  const std::vector<ClientAlert> aired = {dated("aired", "2026-03-14T07:00:00+00:00"),
                                          dated("bad", "yesterday")};
  // Four alerts go in and three come out. The undated one takes the last place, and the one whose
  // date cannot be read is missing.
  EXPECT_THAT(ids(mergeAlerts({published, aired})), ElementsAre("deploy", "aired", "undated"));
  // Equal times keep the given order, published first.
  EXPECT_THAT(ids(mergeAlerts({{dated("p", "2026-03-14T09:00:00Z")},
                               {dated("s", "2026-03-14T22:00:00+13:00")}})),
              ElementsAre("p", "s"));
  EXPECT_TRUE(mergeAlerts({{}, {}}).empty());
}

TEST(AlertCatalogue, PublishedAlerts) {
  // At +13:00 this is 20:07:42.9 UTC on the day before, so the expected dates show both the
  // conversion to UTC and the dropped fraction of a second.
  const Time now = at("2026-03-14T09:07:42.9+13:00");
  const ClientAlert deploy = deploymentAlert(now);
  EXPECT_EQ(deploy.ID, "deploy:1773432462");
  EXPECT_EQ(deploy.AiredAt, "2026-03-13T20:07:42Z");
  EXPECT_EQ(deploy.Title, "Halvo server in deployment mode");

  // The library id is built from the start of the minute: 1773432462 less the 42 seconds gives
  // 1773432420. The deployment and reachability ids keep the seconds.
  EXPECT_EQ(libraryAlert(now, 1).ID, "library:1773432420");
  EXPECT_EQ(libraryAlert(now, 1).Title, "1 title added or updated");
  EXPECT_EQ(libraryAlert(now, 12).Title, "12 titles added or updated");
  EXPECT_EQ(libraryAlert(now, 12).Message,
            "Halvo has finished refreshing \u2014 it is on the home screen now.");

  // Both reachability alerts are made for the same second, so only the down or up part of the id
  // keeps them apart.
  const ClientAlert down = reachabilityAlert(false, now);
  EXPECT_EQ(down.ID, "emby:down:1773432462");
  EXPECT_EQ(down.Label, "SERVER NOT RESPONDING");
  const ClientAlert up = reachabilityAlert(true, now);
  EXPECT_EQ(up.ID, "emby:up:1773432462");
  EXPECT_EQ(up.Kind, "server-restored");
  EXPECT_EQ(up.Label, "SERVER BACK ONLINE");
}

// Of nine episodes three are announced. The window includes its far edge, so an episode from
// exactly 3 h ago counts and one from a second earlier does not. Future, empty and unreadable air
// times are left out, and so are the episodes marked available or upcoming.
TEST(AiredAlerts, WindowAvailabilityAndOrder) {
  const Time now = at("2026-03-14T21:00:00+13:00");
  const auto item = [](std::string id, std::string airs, std::string availability,
                       std::string title = "Pilot") {
    return AiredEpisode{.Id = std::move(id),
                        .Name = "Night Desk",
                        .ImageTags = {{"Primary", "sonarr"}},
                        .HalvoAirsAt = std::move(airs),
                        .HalvoEpisodeCode = "S02E05",
                        .HalvoEpisodeTitle = std::move(title),
                        .HalvoAvailability = std::move(availability)};
  };
  std::vector<AiredEpisode> items = {
      item("sonarr:1:1", "2026-03-14T18:00:00+13:00", "awaiting"),      // exactly 3 h ago
      item("sonarr:1:2", "2026-03-14T17:59:59+13:00", "awaiting"),      // a second too early
      item("sonarr:1:3", "2026-03-14T21:00:01+13:00", "awaiting"),      // still to come
      item("sonarr:1:4", "2026-03-14T20:30:00+13:00", "downloading", ""),
      item("sonarr:1:5", "2026-03-14T20:00:00+13:00", "available"),
      item("sonarr:1:6", "", "awaiting"),
      item("sonarr:1:7", "tonight", "awaiting"),
      item("sonarr:1:8", "2026-03-14T19:00:00+13:00", "upcoming"),
      item("sonarr:1:9", "2026-03-14T20:59:00+13:00", "awaiting"),
  };
  // The first item loses its images, so that its alert, the oldest and therefore last in the
  // result, can show an empty ImageTag.
  items[0].ImageTags.clear();
  const auto alerts = buildSonarrAlerts(items, now, 3h);
  ASSERT_THAT(ids(alerts), ElementsAre("sonarr:1:9:aired", "sonarr:1:4:aired", "sonarr:1:1:aired"));
  EXPECT_EQ(alerts[0].Message, "S02E05 \u2014 Pilot aired at 8:59 PM and will be in Emby soon.");
  // The wording follows the availability: downloading here, awaiting in the alert before. Without
  // an episode title the dash disappears along with it.
  EXPECT_EQ(alerts[1].Message, "S02E05 aired at 8:30 PM and is downloading now.");
  EXPECT_EQ(alerts[1].Kind, "sonarr-aired");
  EXPECT_EQ(alerts[1].Label, "JUST AIRED");
  EXPECT_EQ(alerts[1].Title, "Night Desk");
  EXPECT_EQ(alerts[1].ItemID, "sonarr:1:4");
  EXPECT_EQ(alerts[1].ImageTag, "sonarr");
  EXPECT_EQ(alerts[1].AiredAt, "2026-03-14T20:30:00+13:00");
  EXPECT_EQ(alerts[2].ImageTag, "");
  // With a window of zero even the episode that aired a minute ago is too old.
  EXPECT_TRUE(buildSonarrAlerts(items, now, 0s).empty());
  // The clock is read in the offset the air time carries.
  EXPECT_EQ(*airedMessage(items[3], at("2026-03-14T07:30:00Z")),
            "S02E05 aired at 7:30 AM and is downloading now.");
}

// The limit is 100 characters including the ellipsis: a name of 100 stays whole, while one of 101
// becomes its first 99 and the ellipsis.
TEST(AlertTexts, NamesFromAPeerAreCutToWhatABannerShows) {
  // The count is in units, so with a multi-byte character n is the number of characters and not of
  // bytes.
  const auto repeat = [](std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  struct Case {
    std::string name, want;
  };
  // In the last case the leading x counts as one of the 99 kept characters, which leaves room for
  // 98 of the four-byte ones, and it shifts them off a multiple of four bytes.
  const std::vector<Case> cases = {
      {"Dune", "Dune"},
      {repeat("a", 100), repeat("a", 100)},
      {repeat("a", 101), repeat("a", 99) + "\u2026"},
      // Cut between characters, never inside one: two-, three- and four-byte ones.
      {repeat("\u00e9", 101), repeat("\u00e9", 99) + "\u2026"},
      {repeat("\u6f22", 5000), repeat("\u6f22", 99) + "\u2026"},
      {"x" + repeat("\U0001F3AC", 200), "x" + repeat("\U0001F3AC", 98) + "\u2026"},
  };
  // Only the first 20 bytes of a name go into the failure message, as one of them is 15,000 bytes
  // long.
  for (const Case& c : cases) EXPECT_EQ(shownName(c.name), c.want) << c.name.substr(0, 20);

  // A series, an episode title and a film of 200 KB each reach the alerts cut.
  const std::string huge = repeat("\u00e9", 100 * 1024);
  const std::string cut = repeat("\u00e9", 99) + "\u2026";
  const Time now = at("2026-03-14T21:00:00+13:00");
  const AiredEpisode episode{.Id = "sonarr:1:1",
                             .Name = huge,
                             .HalvoAirsAt = "2026-03-14T20:30:00+13:00",
                             .HalvoEpisodeCode = "S01E01",
                             .HalvoEpisodeTitle = huge,
                             .HalvoAvailability = "awaiting"};
  const auto aired = buildSonarrAlerts({episode}, now, 3h);
  ASSERT_EQ(aired.size(), 1u);
  EXPECT_EQ(aired[0].Title, cut);
  EXPECT_EQ(aired[0].Message, "S01E01 \u2014 " + cut + " aired at 8:30 PM and will be in Emby soon.");
  // The spaces around the title have to go before the cut; otherwise the leading one would take
  // the place of a character and the result would differ from cut.
  const auto film = radarrImportAlert(
      now, {.EventType = "Download", .Movie = {.ID = 7, .Title = " " + huge + " ", .Year = 2024}});
  EXPECT_TRUE(film.announceable);
  // The year is added after the cut, so this title is 107 characters long and the year is never
  // cut off.
  EXPECT_EQ(film.alert.Title, cut + " (2024)");
  EXPECT_EQ(film.alert.Message, cut + " will be available in Emby shortly.");
}

TEST(RadarrImports, WhatIsAnnouncedAndHow) {
  const Time now = at("2026-03-14T09:00:00Z");
  const auto payload = [](std::string event, std::int64_t movie, std::string title,
                          std::int64_t year, std::int64_t file, bool upgrade = false) {
    return RadarrWebhookPayload{.EventType = std::move(event),
                                .IsUpgrade = upgrade,
                                .Movie = {.ID = movie, .Title = std::move(title), .Year = year},
                                .MovieFile = {.ID = file, .Quality = "Bluray-1080p"}};
  };
  struct Case {
    std::string name;
    RadarrWebhookPayload p;
    bool announceable;
    std::string id, title;
  };
  // The id and title are filled in even when the import is not announceable, so the flag is what a
  // caller must test. A year of 0 leaves out the brackets, and a file id of 0 puts the Unix time
  // of the call into the id, where 1773478800 is 09:00:00Z.
  const std::vector<Case> cases = {
      {"download with a file", payload("Download", 7, " Dune ", 2024, 31), true,
       "radarr:7:file:31", "Dune (2024)"},
      {"spaced event, no year", payload(" download ", 7, "Dune", 0, 31), true, "radarr:7:file:31",
       "Dune"},
      {"file imported, no file id", payload("MovieFileImported", 7, "Dune", 0, 0), true,
       "radarr:7:imported:1773478800", "Dune"},
      {"an upgrade", payload("Download", 7, "Dune", 0, 31, true), false, "radarr:7:file:31",
       "Dune"},
      {"no movie id", payload("Download", 0, "Dune", 0, 31), false, "radarr:0:file:31", "Dune"},
      {"blank title", payload("Download", 7, "  ", 0, 31), false, "radarr:7:file:31", ""},
      {"another event", payload("Grab", 7, "Dune", 0, 31), false, "radarr:7:file:31", "Dune"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RadarrImport got = radarrImportAlert(now, c.p);
    EXPECT_EQ(got.announceable, c.announceable);
    EXPECT_EQ(got.alert.ID, c.id);
    EXPECT_EQ(got.alert.Title, c.title);
  }
  const ClientAlert a = radarrImportAlert(now, cases[0].p).alert;
  EXPECT_EQ(a.Message, "Dune will be available in Emby shortly.");
  EXPECT_EQ(a.Kind, "radarr-import");
  EXPECT_EQ(a.Label, "NEW MOVIE ADDED");
  EXPECT_EQ(a.ItemID, "radarr:7");
  EXPECT_EQ(a.ImageTag, "radarr");
  EXPECT_EQ(a.AiredAt, "2026-03-14T09:00:00Z");

  // The test event is matched without regard to case but with its spaces kept, unlike the import
  // event above, where a name with spaces around it is accepted.
  EXPECT_TRUE(isRadarrTestEvent("test"));
  EXPECT_TRUE(isRadarrTestEvent("TEST"));
  EXPECT_FALSE(isRadarrTestEvent(" Test"));
}

// Members of the message that the alerts do not use, such as folderPath and size, must not make
// decoding fail.
TEST(RadarrImports, PayloadDecodesLikeRadarrSendsIt) {
  RadarrWebhookPayload p;
  ASSERT_TRUE(platform::json::unmarshal(
      R"({"eventType":"Download","isUpgrade":false,"instanceName":"Radarr",)"
      R"("movie":{"id":7,"title":"Dune","year":2024,"tmdbId":438631,"folderPath":"/m"},)"
      R"("movieFile":{"id":31,"quality":"Bluray-1080p","size":1}})",
      p));
  EXPECT_EQ(p.Movie.TMDBID, 438631);
  EXPECT_EQ(p.MovieFile.Quality, "Bluray-1080p");
  RadarrWebhookPayload wrong;
  // Wrong types are errors and are not converted: neither a string for a boolean nor a quoted
  // number for an id is accepted.
  EXPECT_FALSE(platform::json::unmarshal(R"({"eventType":"Download","isUpgrade":"no"})", wrong));
  EXPECT_FALSE(platform::json::unmarshal(R"({"movie":{"id":"7"}})", wrong));
}

}  // namespace
}  // namespace halvo::alerts
