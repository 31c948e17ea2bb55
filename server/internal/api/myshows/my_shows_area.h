// Followed shows ("My Shows") and the viewer's notification inbox with its settings.
//
// Routes (device): GET and POST /v1/my-shows, DELETE /v1/my-shows/{id}, GET and PUT
// /v1/notifications, POST /v1/notifications/{id}/{read|dismiss}. Bodies are decoded strictly
// (64 KiB, no member the record does not define): 400 "invalid request" otherwise. A followed
// show's texts are bounded (after trimming: item id 128 bytes, title 512, image tag 128; 400
// "invalid request" beyond), an item id holding a character not seen as itself (a control or
// format character, a line or paragraph separator, a noncharacter: platform::hasInvisible) is
// refused alike, as is a title or image tag holding a control character or a line or
// paragraph separator, and the number a viewer follows is bounded too
// (store::kMaxFollowedShows: the next new follow answers 400 "too many followed shows").
//
// Followed shows are listed with their standing in Sonarr (read through the shows area's
// cached series catalogue); a Sonarr failure never fails a request (the shows read as not
// found). "show-return" notifications are filed whenever the inbox is read or its settings
// saved, once per show and air date (the store's unique source key), never by a timer.
//
// State: none of its own. Safe for any number of request threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "api/gateway.h"
#include "sonarr/sonarr.h"
#include "store/store.h"

namespace halvo::api {

class RouteTable;
class ShowsArea;

// The longest texts of a followed show a television may send, in bytes after trimming. Emby's
// ids and image tags are 32 characters; no series title comes near the title's bound.
inline constexpr std::size_t kMaxShowIDBytes = 128;
inline constexpr std::size_t kMaxShowTitleBytes = 512;
inline constexpr std::size_t kMaxShowImageTagBytes = 128;


class MyShowsArea {
 public:
  // `sonarr` is null when Sonarr is not configured. Without a store every route answers its
  // store failure.
  MyShowsArea(Gateway& gateway, store::Store* store, const sonarr::Client* sonarr,
          ShowsArea& shows);

  void routes(RouteTable& table);

  // GET /v1/my-shows: {"shows": [...]}; POST: follows (or renames) one show, then the list.
  void handleMyShows(ResponseWriter& w, Request& req, store::Session session);
  // DELETE /v1/my-shows/{id}: unfollows it and dismisses its notifications (204).
  void handleMyShow(ResponseWriter& w, Request& req, store::Session session);
  // GET /v1/notifications, PUT (settings): {"notifications": [...], "preferences": {...}}.
  void handleNotifications(ResponseWriter& w, Request& req, store::Session session);
  // POST /v1/notifications/{id}/{read|dismiss} (204).
  void handleNotificationAction(ResponseWriter& w, Request& req, store::Session session);

 private:
  void listMyShows(ResponseWriter& w, Request& req, const store::Session& session);
  // Files the due "show-return" notifications of the viewer's followed shows whose next episode
  // airs within `leadDays`; every failure only means nothing is filed.
  void syncReturnNotifications(const Context& ctx, std::int64_t leadDays,
                               const store::Session& session);

  Gateway& gateway_;
  store::Store* store_;
  const sonarr::Client* sonarr_;
  ShowsArea& shows_;
};

}  // namespace halvo::api
