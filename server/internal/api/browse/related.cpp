// The related-titles shelf of the item page: the recommendation engine's reasons and related
// titles for one item, limited to what the viewer may see.
#include <chrono>

#include "api/browse/browse_area.h"
#include "api/personal/ratings_area.h"
#include "api/respond.h"
#include "api/sessions.h"
#include "cache/cache.h"
#include "emby/client.h"
#include "platform/json/decode.h"
#include "platform/json/json.h"
#include "recommend/engine.h"
#include "recommend/item.h"
#include "store/store.h"

namespace halvo::api {

namespace json = platform::json;

namespace {

// The item page's fields and the studios, which the engine's reasons read.
constexpr std::string_view kSubjectFields =
    "Overview,Genres,MediaStreams,People,ProductionYear,OfficialRating,CommunityRating,"
    "RunTimeTicks,SeriesId,SeriesName,Status,ParentIndexNumber,IndexNumber,"
    "PrimaryImageAspectRatio,CollectionName,Studios";
constexpr int kRelatedLimit = 12;
constexpr std::size_t kVisibleBatch = 100;
// An empty shelf is asked again soon: the viewer's history or Emby may have more by then.
constexpr platform::Duration kEmptyRelatedTTL = std::chrono::seconds(60);

int embyStatus(const platform::Error& err) {
  const auto* api = err.as<emby::APIError>();
  return api == nullptr ? 0 : api->StatusCode;
}

// The one item a document decodes to, if it does.
std::optional<recommend::Item> decodeOne(std::string document) {
  std::vector<std::string> docs;
  docs.push_back(std::move(document));
  auto items = recommend::Decode(std::move(docs));
  if (items.empty()) return std::nullopt;
  return std::move(items.front());
}

// The "Id" of an Emby item document; empty when it has none.
std::string documentID(std::string_view document) {
  auto doc = json::parse(std::string(document));
  if (!doc) return {};
  auto id = doc->root().findFold("Id");
  if (!id) return {};
  auto text = id->asString();
  return text ? std::string(*text) : std::string();
}

}  // namespace

Result<std::unordered_set<std::string>> BrowseArea::visibleItemIDs(
    const Context& ctx, const store::Session& session, const std::vector<std::string>& ids) const {
  std::unordered_set<std::string> visible;
  const emby::Credentials cred = credentials(session);
  for (std::size_t start = 0; start < ids.size(); start += kVisibleBatch) {
    std::string batch;
    for (std::size_t i = start; i < ids.size() && i < start + kVisibleBatch; ++i) {
      if (!batch.empty()) batch += ',';
      batch += ids[i];
    }
    platform::http::Values query;
    query.set("Ids", batch);
    query.set("Recursive", "true");
    query.set("IncludeItemTypes", "Movie,Series");
    auto answer = emby_->Items(ctx, cred, query);
    if (!answer) return platform::Fail(answer.error());
    for (const auto& item : answer->Items) {
      if (auto id = documentID(item); !id.empty()) visible.insert(std::move(id));
    }
  }
  return visible;
}

std::optional<recommend::Item> BrowseArea::relatedSubject(ResponseWriter& w, Request& req,
                                                          const store::Session& session,
                                                          const std::string& id) {
  const Context& ctx = req.ctx();
  const logging::Logger log = gateway_.loggerFor(ctx);
  auto fetched = emby_->Item(ctx, credentials(session), id, kSubjectFields);
  if (fetched) {
    if (auto item = decodeOne(std::move(*fetched))) return item;
  } else {
    const platform::Error& err = fetched.error();
    if (clientGaveUp(ctx, err)) {
      log.debug("related request abandoned", {{"item", id}});
      return std::nullopt;
    }
    const int status = embyStatus(err);
    // A refused session is refused, whatever the library holds. A 404 is Emby saying this
    // viewer may not see the item (or nobody may): the imported library, read with the
    // gateway's own access, must not stand in for it and show the viewer what their own
    // access hides. Any other failure (a busy or broken Emby, one that cannot be reached) is
    // stood in for by the library.
    if (status == 401 || status == 403 || status == 404) {
      gateway_.writeUpstreamError(ctx, w, err, "could not load the item");
      return std::nullopt;
    }
  }

  if (store_ != nullptr) {
    const std::string ids[] = {id};
    if (auto stored = store_->LibraryItemsByID(ctx, ids); stored) {
      for (auto& document : *stored) {
        if (auto item = decodeOne(std::move(document))) {
          if (fetched) {
            log.warn("related item served from the imported catalogue", {{"item", id}});
          } else {
            log.warn("related item served from the imported catalogue",
                     {{"item", id}, {"error", fetched.error()}});
          }
          return item;
        }
      }
    }
  }
  if (fetched) {
    writeError(w, 404, "item not found");
  } else {
    gateway_.writeUpstreamError(ctx, w, fetched.error(), "could not load the item");
  }
  return std::nullopt;
}

void BrowseArea::handleRelated(ResponseWriter& w, Request& req, store::Session session) {
  const std::string id(req.pathValue("id"));
  if (id.empty()) {
    writeError(w, 400, "item id is required");
    return;
  }
  const Context& ctx = req.ctx();
  const logging::Logger log = gateway_.loggerFor(ctx);
  const std::string key = cache::UserKey(session.EmbyUserID, "related:v2:" + id);
  if (writeCachedPage(ctx, w, key)) return;

  auto subject = relatedSubject(w, req, session, id);
  if (!subject) return;

  auto related = recommender_->RelatedTo(ctx, credentials(session), *subject, kRelatedLimit);
  // The engine answers its reasons without titles when the context ends during its similarity
  // read: that shelf is not the item's, so it is neither answered nor kept.
  if (related && ctx.done()) related = platform::Fail(*ctx.err());
  if (!related) {
    if (clientGaveUp(ctx, related.error())) {
      log.debug("related request abandoned", {{"item", id}});
      return;
    }
    gateway_.writeUpstreamError(ctx, w, related.error(), "could not load related titles");
    return;
  }

  std::vector<std::string> items;
  std::vector<std::string> ids;
  items.reserve(related->Items.size());
  for (const auto& item : related->Items) {
    items.emplace_back(item.Raw.bytes());
    ids.push_back(item.ID);
  }
  // The engine may offer titles from the imported library, which holds every library of the
  // household: keep only those the viewer's own Emby query returns.
  if (!items.empty()) {
    auto visible = visibleItemIDs(ctx, session, ids);
    if (!visible && clientGaveUp(ctx, visible.error())) {
      log.debug("related request abandoned", {{"item", id}});
      return;
    }
    if (!visible) {
      log.warn("related permission check failed; hiding titles",
               {{"item", id}, {"error", visible.error()}});
      items.clear();
    } else {
      std::vector<std::string> kept;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (visible->contains(ids[i])) kept.push_back(std::move(items[i]));
      }
      items = std::move(kept);
    }
  }
  ratings_.decorateItemRatings(ctx, {&items});

  std::string body;
  json::Writer out(body);
  out.beginObject().key("reasons").beginArray();
  for (const auto& reason : related->Reasons) out.string(reason);
  out.endArray().key("items").beginArray();
  for (const auto& item : items) out.raw(item);
  out.endArray().endObject();
  if (!out.ok()) {
    writeError(w, 500, "could not encode related titles");
    return;
  }
  writeFreshPage(ctx, w, key, body, items.empty() ? kEmptyRelatedTTL : cfg_.ItemTTL,
                 "related cache write failed");
}

}  // namespace halvo::api
