// A stand-in Emby server for tests and local runs: an HTTP server on loopback that speaks the
// part of Emby's API the gateway uses, over a seeded, deterministic catalogue.
//
//   halvo::testing::FakeEmby emby;                      // listens on 127.0.0.1:<free port>
//   emby::Client client({.baseURL = emby.url(), .publicURL = emby.url()});
//   std::string token = emby.signIn("alice");
//   ... client.Items(ctx, {.UserID = emby.userID("alice"), .Token = token}, query) ...
//   auto got = emby.requests("GET", "/Users/" + emby.userID("alice") + "/Items");
//   EXPECT_EQ(got.at(0).rawQuery, "...");
//
// What it serves (answers follow Emby 4.8's published API document; member names and nesting
// as Emby writes them):
//   GET  /System/Info/Public                      public, no token needed
//   POST /Users/AuthenticateByName                {"Username","Pw"}; registers the device
//   POST /Sessions/Logout                         ends the token's session
//   GET  /Devices, DELETE /Devices?Id=            devices that signed in (and seeded ones)
//   GET  /Users                                   the seeded users
//   GET  /Users/{u}/Items                         the catalogue with Emby's query parameters:
//        IncludeItemTypes, ExcludeItemTypes, MediaTypes, Recursive (without it and without
//        ParentId/Ids: the two library views), ParentId, Ids, ExcludeItemIds, SearchTerm,
//        Genres, Studios, PersonIds, Person, Years, Filters (IsFavorite, IsPlayed, IsUnplayed,
//        IsResumable, HasBackdrop, IsFolder, IsNotFolder), IsPlayed, IsFavorite,
//        MinPremiereDate, MaxPremiereDate, MinDateLastSaved, AnyProviderIdEquals, SortBy
//        (SortName, Name, DateCreated, PremiereDate, ProductionYear, CommunityRating,
//        DatePlayed, PlayCount, Runtime, Random; comma-separated), SortOrder, StartIndex,
//        Limit, Fields, EnableImages, EnableImageTypes, ImageTypeLimit, EnableUserData,
//        EnableTotalRecordCount
//   GET  /Users/{u}/Items/Resume                  started, unfinished titles, latest first
//   GET  /Users/{u}/Items/{id}                    one item (every field, the user's data; videos
//                                                 list their Chapters, with Emby's MarkerType,
//                                                 titles their RemoteTrailers)
//   GET  /Users/{u}/Items/{id}/LocalTrailers      a JSON array
//   POST /Users/{u}/Items/{id}/HideFromResume?Hide=true
//   POST|DELETE /Users/{u}/FavoriteItems/{id}, /Users/{u}/PlayedItems/{id}
//   GET  /Shows/NextUp                            (UserId, SeriesId, StartIndex, Limit)
//   GET  /Shows/{id}/Episodes                     (Season, SeasonId, AdjacentTo, StartIndex,
//                                                 Limit)
//   GET  /Items/{id}/Similar                      titles sharing genres
//   POST /Items/{id}/PlaybackInfo                 media sources decided from the DeviceProfile:
//                                                 direct play, direct stream (codecs playable,
//                                                 container not) or an HLS transcode (also for a
//                                                 chosen SubtitleStreamIndex that must be burnt
//                                                 in); subtitles delivered by the profile's
//                                                 SubtitleProfiles (External or Encode)
//   POST /Items/{id}/Refresh                      204
//   POST /Sessions/Playing[/Progress|/Stopped]    204; progress and stop move the resume point
//   GET  /Items/{id}/Images/{type}[/{index}]      a JPEG (MaxWidth/MaxHeight/Width/Height; Tag
//                                                 and Quality accepted and ignored)
//   GET  /Videos/{id}/index.bif?Width=320         a BIF trick-play file (a 320x180 JPEG frame
//                                                 every 10 s, or one set by the test); honours
//                                                 Range, answering exactly the bytes asked
//   GET  /Videos/{id}/{source}/Subtitles/{i}[/{ticks}]/Stream.{srt|vtt}
// Paths may carry Emby's "/emby" prefix; fixed path words match without regard to case; ids
// in paths are read segment by segment, so an escaped "/" stays inside its id.
//
// Identity: every call but the two public ones needs a known token (X-Emby-Token, or the
// api_key query parameter): the API key (acts as an administrator) or a session token from a
// sign-in. A missing or unknown token answers 401; a non-administrator's token acting for
// another user answers 403.
//
// Seeded users (name / password): "alice" / "alice-password" (administrator),
// "bob" / "bob-password", "carol" with no password, "dave" / "dave-password" (disabled).
// Alice has watched episodes (so Next Up has entries), titles in progress, played titles and
// favourites; Bob a little; Carol nothing. hideFromUser takes a title away from one user.
//
// Scripting: addFault() makes matching requests answer with a status of the test's choosing
// (401, 403, 404, 429 with or without Retry-After, 500, ...), slowly, with a body cut off
// half-way (the connection closes early), or ignoring Range.
//
// Thread-safe: tests call it while the gateway's threads talk to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/timeutil.h"
#include "platform/http/types.h"

namespace halvo::testing {

struct FakeEmbyOptions {
  // Where to listen ("127.0.0.1:0" picks a free port).
  std::string addr = "127.0.0.1:0";
  // Number of movies, series and episodes in the catalogue (seasons, trailers, people and the
  // two library views come on top). About 45% are series with their episodes, the rest movies.
  int catalogueItems = 300;
  // The key that acts as an administrator (Emby's API key).
  std::string apiKey = "fake-emby-api-key";
  // Keep a record of every request (tests); a long local run switches it off.
  bool recordRequests = true;
  // Above 0: every image answers one JPEG of about this many bytes (padded with comments),
  // made once and served from memory, whatever item, type or size is asked (benchmarks).
  std::size_t imageBytes = 0;
  // Told one line per answered request ("GET /Users/... 200"); may be empty.
  std::function<void(const std::string&)> log;
  // Where the sign-ins (access tokens) and devices are kept across restarts (a local run's);
  // empty: in memory only. Read at start when the file exists, rewritten (mode 0600) after
  // every sign-in, sign-out and device removal. A file that cannot be read stops the start.
  std::string stateFile;
};

// One request as the stand-in received it.
struct RecordedRequest {
  std::string method;
  std::string path;      // percent-decoded
  std::string rawPath;   // as sent
  std::string rawQuery;  // as sent, without "?"
  platform::http::Values query;
  platform::http::Header header;
  std::string body;
  int status = 0;  // what the stand-in answered (0 while it is answering)

  // X-Emby-Token, or "" when absent.
  std::string token() const { return std::string(header.get("X-Emby-Token")); }
  // The key="value" pairs of X-Emby-Authorization ("Client", "Device", "DeviceId", "Version").
  std::map<std::string, std::string> authorization() const;
};

// A scripted answer for the requests that match it.
struct FakeEmbyFault {
  std::string method;            // empty: any method
  std::string path;              // percent-decoded path; a final "*" matches a prefix; empty: any
  platform::http::Values query;  // each key's first value must equal the given first value
  int skip = 0;                  // matching requests let through before the fault applies
  int times = 1;                 // matching requests it applies to after that; 0: every one

  int status = 0;  // answer with this status and `body`; 0: the normal answer
  std::string body;
  std::string retryAfter;          // Retry-After header when not empty
  platform::http::Header headers;  // further headers of the scripted answer (a redirect's Location)
  std::string contentType = "text/plain; charset=utf-8";
  std::chrono::milliseconds delay{0};  // answer this long after the request arrived
  bool delayMidBody = false;           // ... or after sending half of the body
  bool cutBody = false;                // announce the whole length, send half, close the connection
  bool chunked = false;                // send the body in chunks without a length (with cutBody:
                                       // half of it, then the connection ends, no last chunk)
  bool ignoreRange = false;            // answer 200 with the whole body despite a Range header
  // Answer only once this context has ended (after `delay`): a test releases the answer by
  // cancelling it, after doing what must happen while the request waits.
  std::optional<platform::Context> holdUntil;
};

struct FakeEmbyUser {
  std::string id;
  std::string name;
  std::string password;
  bool administrator = false;
  bool disabled = false;
};

// One subtitle stream of an item (its index counts among the item's media streams: 0 is the
// video, 1 the audio).
struct FakeEmbySubtitle {
  int index = 2;
  std::string codec = "subrip";  // "subrip", "ass", "PGSSUB", ...
  std::string language;          // "eng"
  std::string title;
  bool external = false;
  bool text = true;  // false: an image format, only ever burnt in
  bool isDefault = false;
  bool forced = false;
  bool hearingImpaired = false;
};

// What PlaybackInfo decides from: the file's container and codecs, and its subtitle streams.
struct FakeEmbyMedia {
  std::string container;   // "mkv", "mp4", "avi", ...
  std::string videoCodec;  // "h264", "hevc"
  std::string audioCodec;  // "aac", "ac3", ...
  std::vector<FakeEmbySubtitle> subtitles;
};

struct FakeEmbyDevice {
  std::string id;                // Emby's own id
  std::string reportedDeviceId;  // the id the device announced
  std::string name;
  std::string appName;
  std::string appVersion;
  std::string lastUserId;
  std::string lastUserName;
};

// One user's data about one item.
struct FakeEmbyUserData {
  bool played = false;
  int playCount = 0;
  bool favorite = false;
  std::int64_t positionTicks = 0;
  platform::Time lastPlayed;  // zero: never
};

// One chapter of a video as Emby lists it (ChapterInfo).
struct FakeEmbyChapter {
  std::int64_t startTicks = 0;
  std::string name;
  std::string markerType = "Chapter";  // "Chapter", "IntroStart", "IntroEnd", "CreditsStart"
};

// A baseline greyscale JPEG of this size and shade (decodable by any JPEG reader).
std::string FakeJpeg(int width, int height, int shade = 128);
// A BIF trick-play file of `frames` JPEG frames of width x height, `intervalSeconds` apart
// (timestamps in seconds, multiplier 1000).
std::string FakeBIF(std::uint32_t frames, int width, int height,
                    std::uint32_t intervalSeconds = 10);

class FakeEmby {
 public:
  explicit FakeEmby(FakeEmbyOptions options = {});
  ~FakeEmby();
  FakeEmby(const FakeEmby&) = delete;
  FakeEmby& operator=(const FakeEmby&) = delete;

  // Whether it is listening; the listener's failure otherwise ("listen tcp <addr>: ...").
  platform::Status status() const;
  // "http://127.0.0.1:<port>" ("" when it could not listen).
  std::string url() const;
  const std::string& serverID() const;
  const std::string& apiKey() const;

  // --- Recording -------------------------------------------------------------------------
  std::vector<RecordedRequest> requests() const;
  // The requests with this method and decoded path, in arrival order.
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  void clearRequests();

  // --- Scripting -------------------------------------------------------------------------
  void addFault(FakeEmbyFault fault);
  void clearFaults();
  // Serves `file` as the BIF trick-play file of `id` at width 320 (any id, in the catalogue or
  // not), in place of the generated one.
  void setTrickplayFile(std::string_view id, std::string file);
  // Replaces a video's chapters (false for an unknown id); its run time too when given (0
  // leaves RunTimeTicks out of the item).
  bool setChapters(std::string_view id, std::vector<FakeEmbyChapter> chapters,
                   std::optional<std::int64_t> runTimeTicks = std::nullopt);
  // Replaces a title's remote trailer links (url, name), listed in this order.
  bool setRemoteTrailers(std::string_view id,
                         std::vector<std::pair<std::string, std::string>> links);
  // Drops a title's local trailers; addLocalTrailer adds one of this name and gives its id (""
  // for an unknown title).
  bool clearLocalTrailers(std::string_view id);
  std::string addLocalTrailer(std::string_view titleId, std::string name);

  // --- Users, sessions and devices ---------------------------------------------------------
  const std::vector<FakeEmbyUser>& users() const;
  // The id of the seeded user with this name ("" when there is none).
  std::string userID(std::string_view name) const;
  // A session token for the user, as a sign-in from `deviceId` would give (without a request).
  std::string signIn(std::string_view userName, std::string_view deviceId = "test-device");
  bool tokenValid(std::string_view token) const;
  void addDevice(FakeEmbyDevice device);
  std::vector<FakeEmbyDevice> devices() const;

  // --- Catalogue ---------------------------------------------------------------------------
  // Movies, series and episodes (what a library import sees), raw items included.
  std::size_t itemCount() const;
  // Ids of one type ("Movie", "Series", "Season", "Episode", "Trailer", "Person",
  // "CollectionFolder") in the order of their creation date.
  std::vector<std::string> ids(std::string_view type) const;
  // The item as GET /Users/{u}/Items/{id} answers it for `userName` (every field).
  std::optional<std::string> itemJSON(std::string_view id, std::string_view userName = "") const;
  // An item listed verbatim after the catalogue (any JSON text, for odd items).
  void addRawItem(std::string type, std::string json);
  // Catalogue changes as an import would see them; each returns false for an unknown id.
  bool removeItem(std::string_view id);
  bool touchItem(std::string_view id);  // saved now: listed by MinDateLastSaved from now on
  bool renameItem(std::string_view id, std::string name);  // also touches it
  void setUserData(std::string_view userName, std::string_view itemId, FakeEmbyUserData data);
  // Takes an item away from one user, as Emby's library access and parental controls do: it
  // (and, for a series, each of its episodes) is left out of every listing and Similar answer
  // for that user, and GET /Users/{u}/Items/{id} answers 404. Other users still see it.
  void hideFromUser(std::string_view userName, std::string_view itemId);
  FakeEmbyUserData userData(std::string_view userName, std::string_view itemId) const;
  // A video's media (nullopt for an unknown id or one that is no video), and a replacement
  // for it (false for such an id).
  std::optional<FakeEmbyMedia> media(std::string_view id) const;
  bool setMedia(std::string_view id, FakeEmbyMedia media);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace halvo::testing
