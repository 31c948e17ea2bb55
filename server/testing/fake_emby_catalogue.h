// The stand-in Emby's catalogue: generation, item JSON in Emby's shape, and the media files it
// serves (JPEG images, BIF trick-play files, subtitles). Internal to the stand-in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/timeutil.h"
#include "platform/json/json.h"
#include "testing/fake_emby.h"

namespace halvo::testing::fakeemby {

using platform::Time;

struct SubtitleTrack {
  int index = 0;
  std::string codec;     // "subrip", "PGSSUB"
  std::string language;  // "eng"
  std::string title;
  bool external = false;
  bool text = true;
  bool isDefault = false;
  bool forced = false;
  bool hearingImpaired = false;
};

struct Entity {
  std::string id;
  std::string type;  // CollectionFolder, Movie, Series, Season, Episode, Trailer, Person
  std::string name;
  std::string sortName;
  std::string overview;
  std::string tagline;
  std::string officialRating;
  std::optional<double> communityRating;
  int productionYear = 0;
  Time premiereDate;  // zero: none
  Time endDate;       // zero: none (ended series)
  Time dateCreated;
  Time lastSaved;
  std::int64_t runTimeTicks = 0;
  std::vector<std::string> genres;
  std::vector<std::size_t> studios;                         // indices into Catalogue::studios
  std::vector<std::pair<std::size_t, std::string>> people;  // person entity index, role
  std::vector<std::pair<std::string, std::string>> providerIds;
  std::string parentId;
  std::string seriesId, seriesName, seasonId, seasonName;
  int indexNumber = 0;
  int parentIndexNumber = 0;
  int childCount = 0;
  int recursiveItemCount = 0;
  std::string status;          // series: "Continuing" or "Ended"
  std::string collectionType;  // views: "movies", "tvshows"
  std::string personType;      // people: "Actor", "Director", "Writer"
  // Media.
  std::string container;
  std::string videoCodec, videoProfile;
  int videoLevel = 0, width = 0, height = 0;
  std::string audioCodec;
  int audioChannels = 0;
  std::vector<SubtitleTrack> subtitles;
  bool trickplay = false;
  // Images.
  bool primary = true, backdrop = false, logo = false, thumb = false;
  std::vector<std::string> localTrailers;                           // trailer entity ids
  std::vector<std::pair<std::string, std::string>> remoteTrailers;  // url, name
  std::optional<std::vector<FakeEmbyChapter>> chapters;             // unset: defaultChapters
  // An item added verbatim by a test: listed as these bytes.
  std::optional<std::string> raw;
  bool removed = false;

  bool isVideo() const { return type == "Movie" || type == "Episode" || type == "Trailer"; }
  bool isFolder() const {
    return type == "Series" || type == "Season" || type == "CollectionFolder";
  }
};

struct Studio {
  std::string id;
  std::string name;
};

using UserData = FakeEmbyUserData;

struct Catalogue {
  std::string serverId;
  std::vector<Entity> entities;  // views first, then in creation order
  std::vector<Studio> studios;
  std::unordered_map<std::string, std::size_t> byId;
  std::string moviesViewId, showsViewId;

  const Entity* find(std::string_view id) const;
  Entity* find(std::string_view id);
};

struct SeedUser {
  std::string name;
  std::string password;
  bool administrator;
  bool disabled;
};

// The catalogue with `items` movies, series and episodes, plus the user data seeded for the
// users (by index into `userIds`: 0 has the most history, 1 a little, the others none).
Catalogue generateCatalogue(int items, const Time& now);
void seedUserData(const Catalogue& c, const std::vector<std::string>& userIds, const Time& now,
                  std::unordered_map<std::string, UserData>& out);
// The key of one user's data about one item.
std::string userDataKey(std::string_view userId, std::string_view itemId);

// What a listing asked for: which optional fields, images and user data to include.
struct RenderOptions {
  bool allFields = false;
  std::set<std::string, std::less<>> fields;
  bool images = true;
  std::set<std::string, std::less<>> imageTypes;  // empty: every type
  int imageTypeLimit = -1;                        // -1: no limit
  bool userData = true;
};

// A local trailer's media: two and a half minutes of 1080p H.264 with stereo AAC in MP4.
void trailerMedia(Entity& trailer);
// The item in Emby's JSON shape. `data` is the requesting user's data (null: none recorded).
std::string renderItem(const Catalogue& c, const Entity& e, const RenderOptions& opts,
                       const UserData* data);
// How PlaybackInfo delivers subtitles: the media source, the token for delivery URLs and the
// device profile's subtitle methods by lower-case format.
struct SubtitleDelivery {
  std::string mediaSourceId;
  std::string apiKey;
  std::map<std::string, std::string> methodByFormat;
};
// How the profile delivers one subtitle track: its method for the track's format, "Encode"
// (burnt in) when it names none or for an image format.
std::string subtitleDeliveryMethod(const SubtitleTrack& track, const SubtitleDelivery& delivery);
// The item's MediaStreams array (video, audio, subtitles); with `delivery`, each subtitle also
// gets its DeliveryMethod and, for "External", its DeliveryUrl.
void writeMediaStreams(platform::json::Writer& w, const Entity& e,
                       const SubtitleDelivery* delivery);
// UserItemDataDto as Emby answers the user data endpoints.
std::string renderUserData(const Entity& e, const UserData& d, bool withKey);
// Emby's time text: "2021-03-04T12:34:56.0000000Z".
std::string embyTime(const Time& t);
// The image tag of one image of an item (stable per item, type and content).
std::string imageTag(const Entity& e, std::string_view type);

// --- Media ---------------------------------------------------------------------------------

// A baseline greyscale JPEG of one flat shade (decodable by any JPEG reader).
std::string flatJpeg(int width, int height, int shade);
// A small flat JPEG grown to `bytes` bytes (up to 3 fewer; its own size when that is larger)
// with comment segments after its start marker.
std::string paddedJpeg(std::size_t bytes);
// The pixel size of an item's image of this type; {0,0} when the item has none.
std::pair<int, int> imageSize(const Entity& e, std::string_view type);
// The BIF trick-play file of a video at width 320: a frame every 10 s.
std::string bifFile(const Entity& e);
// A BIF file of `frames` flat JPEG frames of width x height, `intervalSeconds` apart.
std::string bifOf(std::uint32_t frames, int width, int height, std::uint32_t intervalSeconds);
// The chapters of a video the test did not set: one every 10 minutes, and for episodes
// (most of them) the intro markers and a credits chapter near the end.
std::vector<FakeEmbyChapter> defaultChapters(const Entity& e);
// A subtitle of the video in SubRip ("srt") or WebVTT ("vtt") form.
std::string subtitleText(const Entity& e, const SubtitleTrack& track, std::string_view format);

}  // namespace halvo::testing::fakeemby
