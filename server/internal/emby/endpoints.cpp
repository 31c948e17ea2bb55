// Every Emby operation of the gateway: method, path, query and body, and how the answer is
// read.
#include <fmt/format.h>

#include <limits>
#include <utility>

#include "emby/client.h"
#include "emby/detail.h"
#include "platform/json/json.h"
#include "platform/core/text.h"

namespace halvo::emby {

namespace json = platform::json;
using platform::Fail;
using platform::http::pathEscape;

namespace {
// The receive buffer of an image read (ClientRequest::readBuffer).
constexpr std::size_t kImageReadBuffer = 256 * 1024;
}  // namespace

// Turns each operation into a request built by newRequest from method, path, query and
// credentials, and hands it to the helper that suits the answer. send gives the body for decoding,
// call reports only success or failure, raw passes on JSON text, items and readItems read lists,
// and open leaves the body to be streamed. Errors from these helpers go back to the caller
// unchanged. Ids given as arguments are escaped before they enter a path, so each remains one
// segment. The operations are const and keep nothing between calls.
Result<AuthResult> Client::Authenticate(const Context& ctx, const Credentials& cred,
                                        std::string_view username,
                                        std::string_view password) const {
  // Only the device identity is announced: a sign-in carries no user id and no token.
  Credentials device{.DeviceID = cred.DeviceID,
                     .DeviceName = cred.DeviceName,
                     .ClientVersion = cred.ClientVersion,
                     .Gateway = cred.Gateway};
  std::string body;
  // The writer fills body through a reference, so the text may be moved into the request only
  // after endObject.
  json::Writer(body)
      .beginObject()
      .key("Pw")
      .string(password)
      .key("Username")
      .string(username)
      .endObject();
  auto req = newRequest("POST", "/Users/AuthenticateByName", nullptr, device);
  detail::setJSONBody(req, std::move(body));

  auto answer = send(ctx, std::move(req));
  if (!answer) return Fail(answer.error());
  AuthResult out;
  if (auto st = detail::decodeAnswer(*answer, out); !st) return Fail(st.error());
  // A success answer can decode without error and still be useless: "{}" leaves both fields empty.
  // The user id matters as much as the token, since later paths are built from it.
  if (out.AccessToken.empty() || out.User.ID.empty()) {
    return Fail("emby: authentication returned no access token");
  }
  return out;
}

// The body of a success answer is not decoded, so even one that is not JSON counts as signed out.
Status Client::Logout(const Context& ctx, const Credentials& cred) const {
  return call(ctx, newRequest("POST", "/Sessions/Logout", nullptr, cred));
}

// Works in two steps, because the id a device reports is not the one Emby deletes by: the list is
// fetched first and searched for matches. Several entries may carry the same reported id, and each
// is deleted in turn. No match is a success, so repeating the call does no harm. The first failed
// deletion ends the loop, and entries deleted before it stay deleted.
Status Client::DeleteDevice(const Context& ctx, const Credentials& cred,
                            std::string_view reportedDeviceID) const {
  auto answer = send(ctx, newRequest("GET", "/Devices", nullptr, cred));
  if (!answer) return Fail(answer.error());
  DevicesResult devices;
  if (auto st = detail::decodeAnswer(*answer, devices); !st) return Fail(st.error());
  for (const Device& d : devices.Items) {
    // An entry without an Emby id is passed over, as there would be nothing to name in the DELETE.
    if (d.ReportedDeviceID != reportedDeviceID || d.ID.empty()) continue;
    Values query;
    query.set("Id", d.ID);
    if (auto st = call(ctx, newRequest("DELETE", "/Devices", &query, cred)); !st) return st;
  }
  return platform::Ok();
}

// Decodes straight into a vector because this answer is a bare array, without the Items and
// TotalRecordCount around it that the list calls have.
Result<std::vector<User>> Client::Users(const Context& ctx, const Credentials& cred) const {
  auto answer = send(ctx, newRequest("GET", "/Users", nullptr, cred));
  if (!answer) return Fail(answer.error());
  std::vector<User> out;
  if (auto st = detail::decodeAnswer(*answer, out); !st) return Fail(st.error());
  return out;
}

// The user is part of the path, so the caller's query is sent as it is and can stay const. Each
// item comes back as a copy of its JSON text.
Result<ItemsResult> Client::Items(const Context& ctx, const Credentials& cred,
                                  const Values& query) const {
  return items(ctx, cred, userPath(cred) + "/Items", &query);
}

Result<ItemsResult> Client::ResumeItems(const Context& ctx, const Credentials& cred,
                                        const Values& query) const {
  return items(ctx, cred, userPath(cred) + "/Items/Resume", &query);
}

// The user goes into the query here, not the path. UserId is written into the caller's own object,
// which still holds it after the call; use a separate Values if that matters.
Result<ItemsResult> Client::NextUp(const Context& ctx, const Credentials& cred,
                                   Values& query) const {
  query.set("UserId", cred.UserID);
  return items(ctx, cred, "/Shows/NextUp", &query);
}

// Asks for the same address as ResumeItems but reads the items in place, giving access to their
// bytes through raw() instead of a string copy of each.
Result<ItemsPage> Client::ReadResumeItems(const Context& ctx, const Credentials& cred,
                                          const Values& query) const {
  return readItems(ctx, cred, userPath(cred) + "/Items/Resume", &query);
}

// Changes the caller's query in the same way as NextUp.
Result<ItemsPage> Client::ReadNextUp(const Context& ctx, const Credentials& cred,
                                     Values& query) const {
  query.set("UserId", cred.UserID);
  return readItems(ctx, cred, "/Shows/NextUp", &query);
}

// Like NextUp, sets UserId in the caller's query, as the path names only the item.
Result<ItemsResult> Client::Similar(const Context& ctx, const Credentials& cred,
                                    std::string_view id, Values& query) const {
  query.set("UserId", cred.UserID);
  return items(ctx, cred, "/Items/" + pathEscape(id) + "/Similar", &query);
}

Result<ItemsResult> Client::Episodes(const Context& ctx, const Credentials& cred,
                                     std::string_view seriesID, Values& query) const {
  query.set("UserId", cred.UserID);
  return items(ctx, cred, "/Shows/" + pathEscape(seriesID) + "/Episodes", &query);
}

// Emby answers this one with a bare array, which items() is not made for, so the list and its
// total are put together by hand.
Result<ItemsResult> Client::LocalTrailers(const Context& ctx, const Credentials& cred,
                                          std::string_view id) const {
  auto answer =
      send(ctx, newRequest("GET", userPath(cred) + "/Items/" + pathEscape(id) + "/LocalTrailers",
                           nullptr, cred));
  if (!answer) return Fail(answer.error());
  auto doc = detail::firstValue(*answer);
  if (!doc) return Fail(doc.error());
  json::Value root = doc->root();
  ItemsResult out;
  // A JSON null is taken as no trailers and gives an empty result with a total of 0. Any other
  // value that is not an array is an error, an object with an Items member included.
  if (!root.isNull()) {
    if (!root.isArray()) {
      return Fail(fmt::format("json: cannot unmarshal {} into Go value of type []json.RawMessage",
                              json::kindName(root)));
    }
    out.Items.reserve(root.size());
    // Each element is copied into a string of its own, so the result does not depend on doc, which
    // ends with this function.
    for (json::Value e : root.elements()) out.Items.emplace_back(e.raw());
  }
  // The array carries no total, so its length serves: three trailers give 3.
  out.TotalRecordCount = static_cast<std::int64_t>(out.Items.size());
  return out;
}

// Returns the item's JSON text without decoding it into a record. With empty fields the parameter
// is left out altogether instead of being sent blank.
Result<std::string> Client::Item(const Context& ctx, const Credentials& cred, std::string_view id,
                                 std::string_view fields) const {
  Values query;
  if (!fields.empty()) query.set("Fields", std::string(fields));
  return raw(ctx, newRequest("GET", userPath(cred) + "/Items/" + pathEscape(id), &query, cred));
}

// Setting and clearing share one path, and only the method tells them apart. Emby's JSON answer is
// handed back as text.
Result<std::string> Client::SetFavorite(const Context& ctx, const Credentials& cred,
                                        std::string_view id, bool favorite) const {
  return raw(ctx, newRequest(favorite ? "POST" : "DELETE",
                             userPath(cred) + "/FavoriteItems/" + pathEscape(id), nullptr, cred));
}

Result<std::string> Client::SetPlayed(const Context& ctx, const Credentials& cred,
                                      std::string_view id, bool played) const {
  return raw(ctx, newRequest(played ? "POST" : "DELETE",
                             userPath(cred) + "/PlayedItems/" + pathEscape(id), nullptr, cred));
}

// Goes one way only: Hide is fixed to "true", and there is no argument for showing the item again.
Result<std::string> Client::HideFromResume(const Context& ctx, const Credentials& cred,
                                           std::string_view id) const {
  Values query;
  query.set("Hide", "true");
  return raw(ctx,
             newRequest("POST", userPath(cred) + "/Items/" + pathEscape(id) + "/HideFromResume",
                        &query, cred));
}

Status Client::RefreshItem(const Context& ctx, const Credentials& cred, std::string_view id) const {
  // Enough for Emby to notice a subtitle file stored beside the media, without touching images
  // or replacing metadata.
  Values query;
  query.set("ImageRefreshMode", "None");
  query.set("MetadataRefreshMode", "Default");
  query.set("Recursive", "false");
  // This and the next parameter keep what is already stored: the refresh may add, but not replace.
  query.set("ReplaceAllImages", "false");
  query.set("ReplaceAllMetadata", "false");
  return call(ctx, newRequest("POST", "/Items/" + pathEscape(id) + "/Refresh", &query, cred));
}

// The phase selects the address and is checked before a request is built, so an unknown one sends
// nothing. The comparison is exact: "Started" is refused. positionTicks is in Emby's ticks of 100
// ns, so 90 seconds is 900000000.
Status Client::ReportPlayback(const Context& ctx, const Credentials& cred, std::string_view phase,
                              std::string_view id, std::string_view mediaSourceID,
                              std::string_view playSessionID, std::string_view playMethod,
                              std::string_view eventName, std::int64_t positionTicks,
                              bool isPaused) const {
  std::string_view path;
  if (phase == "started") {
    path = "/Sessions/Playing";
  } else if (phase == "progress") {
    path = "/Sessions/Playing/Progress";
  } else if (phase == "stopped") {
    path = "/Sessions/Playing/Stopped";
  } else {
    return Fail("emby: unknown playback phase " + platform::quote(phase));
  }
  std::string body;
  json::Writer w(body);
  // CanSeek here and IsMuted below are constants; callers have no say in them.
  w.beginObject().key("CanSeek").boolean(true);
  // In the other two phases eventName is ignored, whatever the caller passed.
  if (phase == "progress") w.key("EventName").string(eventName);
  w.key("IsMuted")
      .boolean(false)
      .key("IsPaused")
      .boolean(isPaused)
      .key("ItemId")
      .string(id)
      .key("MediaSourceId")
      .string(mediaSourceID)
      .key("PlayMethod")
      .string(playMethod)
      .key("PlaySessionId")
      .string(playSessionID)
      .key("PositionTicks")
      .int64(positionTicks)
      .endObject();
  auto req = newRequest("POST", path, nullptr, cred);
  detail::setJSONBody(req, std::move(body));
  return call(ctx, std::move(req));
}

// Success means that the answer's header was accepted, not that the picture arrived. The body is
// still to be read from the stream, and the client's time limit can still cut it there, so the
// reader must handle errors as well.
Result<platform::http::ClientStream> Client::ImageResponse(const Context& ctx, const Credentials& cred,
                                                     std::string_view id,
                                                     std::string_view imageType,
                                                     const Values& query) const {
  auto req = newRequest("GET", "/Items/" + pathEscape(id) + "/Images/" + pathEscape(imageType),
                        &query, cred);
  // A picture is passed on as it comes: in pieces as large as the engine sends at once (1 MiB
  // through the proxy took 64 reads and sends with the default buffer).
  req.readBuffer = kImageReadBuffer;
  return open(ctx, std::move(req));
}

// Both offsets are inclusive, as in an HTTP Range header: 0 to 99 asks for 100 bytes.
Status Client::TrickplayBytes(const Context& ctx, const Credentials& cred, std::string_view id,
                              int width, std::int64_t from, std::int64_t to,
                              std::string& out) const {
  // The offsets come from a BIF index that Emby served: they are checked before use, and the
  // length they span only bounds the read (memory grows with the bytes that arrive).
  if (from < 0) return Fail(fmt::format("emby: invalid byte range {}-{}", from, to));
  Values query;
  query.set("Width", std::to_string(width));
  auto req = newRequest("GET", "/Videos/" + pathEscape(id) + "/index.bif", &query, cred);
  req.headers.set("Range", fmt::format("bytes={}-{}", from, to));
  auto stream = open(ctx, std::move(req));
  if (!stream) return Fail(stream.error());
  // A range that ends before it starts holds no bytes, so out is left alone. The check comes after
  // open, which lets a refused request still be reported. It also protects the subtraction below:
  // 10 to 5 would give -5, which turns into a limit close to 2^64 when cast.
  if (to < from) return platform::Ok();
  // to - from cannot overflow with both offsets non-negative; the + 1 is done unsigned.
  std::uint64_t length = static_cast<std::uint64_t>(to - from) + 1;
  // Matters only where size_t is narrower than 64 bits; there a plain cast would drop the upper
  // bits and yield a limit that is too small.
  std::size_t limit = length > std::numeric_limits<std::size_t>::max()
                          ? std::numeric_limits<std::size_t>::max()
                          : static_cast<std::size_t>(length);
  return stream->readInto(out, limit);
}

// Adds the file to the end of out, after whatever the caller already has there.
Status Client::SubtitleBytes(const Context& ctx, const Credentials& cred, std::string_view id,
                             std::string_view mediaSourceID, int index, std::string& out) const {
  // Without a media source the item's own id takes its place: item 42 with index 3 asks for
  // /Videos/42/42/Subtitles/3/Stream.srt.
  std::string_view source = mediaSourceID.empty() ? id : mediaSourceID;
  auto stream = open(ctx, newRequest("GET",
                                     fmt::format("/Videos/{}/{}/Subtitles/{}/Stream.srt",
                                                 pathEscape(id), pathEscape(source), index),
                                     nullptr, cred));
  if (!stream) return Fail(stream.error());
  // One byte past the cap tells a file that fits from one that would be cut: a cut subtitle
  // would be re-timed and stored without its tail.
  const std::size_t before = out.size();
  if (auto st = stream->readInto(out, kSubtitleLimit + 1); !st) return st;
  // Counts only what this call added. With the 4 MiB named in the message, 4194304 bytes pass and
  // 4194305 fail.
  if (out.size() - before > kSubtitleLimit) {
    // Takes back the partial file but keeps the text that was in out before the call.
    out.resize(before);
    return Fail("emby: subtitle file larger than 4 MiB");
  }
  return platform::Ok();
}

// Uses the public address with the gateway's identity and no token. A success shows that Emby
// answers, but says nothing about whether any key or user token is valid.
Status Client::Ping(const Context& ctx) const {
  return call(ctx, newRequest("GET", "/System/Info/Public", nullptr, Credentials{.Gateway = true}));
}

}  // namespace halvo::emby
