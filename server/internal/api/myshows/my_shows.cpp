// GET, POST /v1/my-shows and DELETE /v1/my-shows/{id}.
#include "api/myshows/my_shows_area.h"

#include "api/myshows/strict_body.h"
#include "api/respond.h"
#include "api/shows/shows_area.h"
#include "api/route_table.h"
#include "api/shows/series_match.h"
#include "api/query_params.h"
#include "followed/followed.h"
#include "platform/core/text.h"
#include "platform/json/json_time.h"

namespace halvo::api {

namespace json = platform::json;

namespace {

// A followed show as POST sends it; "addedAt" is accepted and ignored.
struct ShowBody {
  std::string ItemID;
  std::string Title;
  // Unset when the member is missing; a save replaces the whole record, so a rename sent without a
  // year drops the year.
  std::optional<int> Year;
  std::string ImageTag;
  // Bound so that the strict decoder accepts the member and checks its form; the saved show does
  // not take it over.
  platform::Time AddedAt;
};

// The pointer argument is not used; its type picks this overload. The binding is built on the
// first call and shared after that, and C++ runs the initialisation once even when threads arrive
// together.
const json::Binding<ShowBody>& jsonBinding(const ShowBody*) {
  static const auto b = json::Binding<ShowBody>("store.UserShow")
                            .field("itemId", &ShowBody::ItemID)
                            .field("title", &ShowBody::Title)
                            .field("year", &ShowBody::Year)
                            .field("imageTag", &ShowBody::ImageTag)
                            .field("addedAt", &ShowBody::AddedAt);
  return b;
}

// One listed show: the followed show's members, then "sonarrStatus", "nextEpisode" (left out
// when none), "lifecycle", "monitored".
platform::Status writeListed(json::Writer& w, const store::UserShow& show,
                             const sonarr::Series* match) {
  w.beginObject();
  w.key("itemId").string(show.ItemID);
  w.key("title").string(show.Title);
  if (show.Year) w.key("year").int64(*show.Year);
  if (!show.ImageTag.empty()) w.key("imageTag").string(show.ImageTag);
  w.key("addedAt");
  // A time that cannot be written ends the object early, and the returned status stops the caller
  // from going on with the list.
  if (auto st = platform::writeTime(w, show.AddedAt); !st) return st;
  // A null match covers both a show Sonarr does not have and a catalogue that could not be read;
  // the two look the same to the viewer.
  w.key("sonarrStatus")
      .string(match == nullptr ? "Not found" : match->Monitored ? "Monitored" : "Not monitored");
  if (match != nullptr && match->NextAiring) {
    w.key("nextEpisode");
    if (auto st = platform::writeTime(w, *match->NextAiring); !st) return st;
  }
  w.key("lifecycle").string(match == nullptr ? "Unknown" : followed::seriesLifecycle(match->Status));
  w.key("monitored").boolean(match != nullptr && match->Monitored);
  w.endObject();
  return w.status();
}

}  // namespace

MyShowsArea::MyShowsArea(Gateway& gateway, store::Store* store, const sonarr::Client* sonarr,
                 ShowsArea& shows)
    : gateway_(gateway), store_(store), sonarr_(sonarr), shows_(shows) {}

void MyShowsArea::routes(RouteTable& table) {
  table.device("GET /v1/my-shows", *this, &MyShowsArea::handleMyShows);
  table.device("POST /v1/my-shows", *this, &MyShowsArea::handleMyShows,
               RouteBody::upTo(kStrictBodyLimit));
  table.device("DELETE /v1/my-shows/{id}", *this, &MyShowsArea::handleMyShow);
  table.device("GET /v1/notifications", *this, &MyShowsArea::handleNotifications);
  table.device("PUT /v1/notifications", *this, &MyShowsArea::handleNotifications,
               RouteBody::upTo(kStrictBodyLimit));
  table.device("POST /v1/notifications/{id}/{action}", *this, &MyShowsArea::handleNotificationAction);
}

void MyShowsArea::handleMyShows(ResponseWriter& w, Request& req, store::Session session) {
  if (req.method() != "GET" && req.method() != "POST") {
    w.WriteHeader(405);
    return;
  }
  if (req.method() == "POST") {
    ShowBody body;
    // decodeStrict has already answered when it returns false, so nothing more may be written.
    if (!decodeStrict(w, req, body)) return;
    // Trimming comes before the checks: an id of three blanks counts as missing, and 128 bytes
    // with blanks around them still fit. The image tag is taken as sent, and AddedAt is left at
    // its default.
    const store::UserShow show{.ItemID = std::string(platform::trimSpace(body.ItemID)),
                               .Title = std::string(platform::trimSpace(body.Title)),
                               .Year = body.Year,
                               .ImageTag = body.ImageTag};
    if (show.ItemID.empty() || show.Title.empty()) {
      writeError(w, 400, "itemId and title are required");
      return;
    }
    // The id is Emby's, which holds nothing unseen: one that does would look like another show's
    // on a screen or in a log. The title and image tag reach screens and logs as they are, so
    // nothing in them may break a line; a title keeps the marks right-to-left scripts need.
    if (show.ItemID.size() > kMaxShowIDBytes || show.Title.size() > kMaxShowTitleBytes ||
        show.ImageTag.size() > kMaxShowImageTagBytes || platform::hasInvisible(show.ItemID) ||
        platform::hasControlOrSeparator(show.Title) ||
        platform::hasControlOrSeparator(show.ImageTag)) {
      writeError(w, 400, "invalid request");
      return;
    }
    // Starts as a failure so that running without a store ends in the same logged 500 as a failed
    // save.
    platform::Status st = platform::Fail("store: not configured");
    if (store_ != nullptr) {
      st = store_->SaveUserShow(gateway_.storeCall(req.ctx()), session.EmbyUserID, show);
    }
    // Has to be tested before the general failure below, which would log a full list as a server
    // error and answer 500.
    if (!st && st.error().is(store::ErrTooManyShows)) {
      writeError(w, 400, "too many followed shows");
      return;
    }
    if (!st) {
      gateway_.loggerFor(req.ctx()).error("save user show failed", {{"error", st.error()}});
      writeError(w, 500, "could not save show");
      return;
    }
  }
  // A successful save falls through to here, so a POST answers with all the viewer's shows as
  // stored.
  listMyShows(w, req, session);
}

void MyShowsArea::listMyShows(ResponseWriter& w, Request& req, const store::Session& session) {
  const Context& ctx = req.ctx();
  Result<std::vector<store::UserShow>> shows = platform::Fail("store: not configured");
  if (store_ != nullptr) shows = store_->UserShows(gateway_.storeCall(ctx), session.EmbyUserID);
  if (!shows) {
    gateway_.loggerFor(ctx).error("list user shows failed", {{"error", shows.error()}});
    writeError(w, 500, "could not load shows");
    return;
  }
  std::vector<sonarr::Series> series;
  // With nothing followed there is nothing to match, so the catalogue is not asked for.
  if (sonarr_ != nullptr && !shows->empty()) {
    if (auto list = shows_.sonarrSeriesCatalogue(ctx)) {
      series = std::move(*list);
    } else {
      // Only a warning: series stays empty, each show then reads as not found, and the request
      // still answers 200.
      gateway_.loggerFor(ctx).warn("Sonarr status unavailable for My Shows",
                                   {{"error", list.error()}});
    }
  }
  writeJSON(w, 200, [&](json::Writer& jw) -> platform::Status {
    jw.beginObject().key("shows").beginArray();
    for (const store::UserShow& show : *shows) {
      // The match is handed on by pointer and may be null, so series has to stay in place until
      // the list is written.
      if (auto st = writeListed(jw, show, shows::matchSonarrSeries(series, show)); !st) return st;
    }
    jw.endArray().endObject();
    return jw.status();
  });
}

void MyShowsArea::handleMyShow(ResponseWriter& w, Request& req, store::Session session) {
  // Comes back empty for a blank id and for one the database could not hold, such as a NUL or
  // broken UTF-8, so neither reaches the store.
  const std::string id = pathID(req, "id");
  if (id.empty()) {
    writeError(w, 400, "show id is required");
    return;
  }
  platform::Status st = platform::Fail("store: not configured");
  if (store_ != nullptr) {
    // Removing a show that was never followed is no failure and also ends in 204. The session's
    // user id keeps the call to the viewer's own follows.
    st = store_->DeleteUserShow(gateway_.storeCall(req.ctx()), session.EmbyUserID, id);
  }
  if (!st) {
    gateway_.loggerFor(req.ctx()).error("delete user show failed", {{"error", st.error()}});
    writeError(w, 500, "could not remove show");
    return;
  }
  w.WriteHeader(204);
}

}  // namespace halvo::api
