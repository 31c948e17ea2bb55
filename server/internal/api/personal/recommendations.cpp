// The viewer's recommendation shelves and For You rows: the per-user row cache
// ("r:<user>:rows:v3", the engine's shelves before any per-request step), its synchronous and
// background builds with one background build per user at a time, GET /v1/recommendations and
// GET /v1/for-you.
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "api/personal/personal_area.h"
#include "api/personal/ratings_area.h"
#include "api/personal/rows.h"
#include "api/respond.h"
#include "api/route_table.h"
#include "api/sessions.h"
#include "cache/cache.h"
#include "foryou/service.h"
#include "platform/json/decode.h"
#include "platform/json/json.h"
#include "recommend/engine.h"

namespace halvo::api {

namespace json = platform::json;
using recommend::Row;

namespace {

// The longest live For You window, in minutes.
constexpr std::int64_t kMaxForYouMinutes = 360;
// For You marks that may wait to be written beside the answers.
constexpr std::size_t kForYouMarkLaneLimit = 4096;
// 4 << 20 is 4,194,304 bytes. Spread over 4096 marks that is 1024 bytes each, so marks with larger
// sessions reach this limit before the row limit.
constexpr std::size_t kForYouMarkLaneBytes = std::size_t{4} << 20;

// The text is returned even when writing failed, so the caller must look at ok before storing it.
std::string encodeRowList(const std::vector<Row>& rows, bool& ok) {
  std::string out;
  json::Writer w(out);
  w.beginArray();
  for (const Row& row : rows) recommend::writeJSON(w, row);
  w.endArray();
  ok = w.ok();
  return out;
}

// {"rows": [...]}, never null.
void answerRows(ResponseWriter& w, const std::vector<Row>& rows) {
  writeJSON(w, 200, [&](json::Writer& jw) {
    jw.beginObject().key("rows").beginArray();
    for (const Row& row : rows) recommend::writeJSON(jw, row);
    jw.endArray().endObject();
  });
}

}  // namespace

// --- build slots -------------------------------------------------------------------------------

bool personal::RecommendationBuilds::begin(std::string_view user) {
  std::lock_guard lock(mu_);
  // emplace reports false when the user is already in the set. Testing and claiming happen under
  // one lock, so of two simultaneous callers just one gets the slot.
  return running_.emplace(user).second;
}

// A user without a slot is ignored, so calling this twice does no harm.
void personal::RecommendationBuilds::done(std::string_view user) {
  std::lock_guard lock(mu_);
  if (auto it = running_.find(user); it != running_.end()) running_.erase(it);
}

// The answer may be out of date as soon as the lock is released. Code that wants to start a build
// must go by what begin returns.
bool personal::RecommendationBuilds::running(std::string_view user) const {
  std::lock_guard lock(mu_);
  return running_.contains(user);
}

// --- the row cache -----------------------------------------------------------------------------

PersonalArea::PersonalArea(Gateway& gateway, emby::Client* emby, store::Store* store,
                           cache::Cache* cache, recommend::Engine* recommender,
                           foryou::Service* forYou, RatingsArea& ratings)
    : gateway_(gateway),
      cfg_(gateway.cfg()),
      log_(gateway.log()),
      emby_(emby),
      store_(store),
      cache_(cache),
      recommender_(recommender),
      forYou_(forYou),
      ratings_(ratings),
      forYouMarks_(
          gateway.bookkeeping(),
          {.kind = "for_you_marks", .rows = kForYouMarkLaneLimit, .bytes = kForYouMarkLaneBytes},
          [this](const Context& ctx, std::vector<ForYouMarkRow>& rows) {
            // Writes a batch of queued marks. The function after it sizes a mark as the struct
            // plus the heap bytes of its session, which is what the byte limit counts.
            return writeForYouMarks(ctx, rows);
          },
          [](const ForYouMarkRow& r) { return sizeof(r) + sessionHeapBytes(r.session); }) {}

// Background builds hold this object's pointer and use its members up to their last line, so they
// must end before the members are destroyed.
PersonalArea::~PersonalArea() { gateway_.waitBackground(); }

void PersonalArea::routes(RouteTable& r) {
  using P = PersonalArea;
  r.device("GET /v1/recommendations", *this, &P::handleRecommendations);
  // PUT and DELETE of an action share one handler, as PUT and GET of the preferences do further
  // down. Only the routes that take a body carry a size limit.
  r.device("PUT /v1/recommendations/{id}/action", *this, &P::handleRecommendationAction,
           RouteBody::upTo(kActionBodyLimit));
  r.device("DELETE /v1/recommendations/{id}/action", *this, &P::handleRecommendationAction);
  r.device("PUT /v1/recommendations/preferences", *this, &P::handleRecommendationPreferences,
           RouteBody::upTo(kOnboardingBodyLimit));
  r.device("GET /v1/recommendations/preferences", *this, &P::handleRecommendationPreferences);
  r.device("GET /v1/for-you", *this, &P::handleForYou);
  r.device("POST /v1/analytics/rows", *this, &P::handleRowAnalytics,
           RouteBody::upTo(kRowBodyLimit));
  r.device("POST /v1/analytics/events", *this, &P::handleJourneyAnalytics,
           RouteBody::upTo(kJourneyBodyLimit));
}

std::optional<std::vector<Row>> PersonalArea::cachedRecommendations(
    const Context& ctx, std::string_view embyUserID) const {
  // Every way of not having usable rows gives nullopt: no cache, a failed read, text that doesn't
  // parse, a root that isn't an array, or rows that don't decode. The caller then builds, so a bad
  // entry is replaced and not reported.
  if (cache_ == nullptr) return std::nullopt;
  auto bytes = cache_->Get(ctx, cache::RecommendationsKey(embyUserID));
  if (!bytes) return std::nullopt;
  // A cached JSON null is a miss; an empty array is a hit.
  auto parsed = json::parse(std::move(*bytes));
  if (!parsed || !parsed->root().isArray()) return std::nullopt;
  // Shared ownership, because the items below refer into this document and may outlive this
  // function.
  const auto doc = std::make_shared<const json::Document>(std::move(*parsed));
  std::vector<Row> rows;
  if (!json::decode(doc->root(), rows)) return std::nullopt;
  // Each item shares this one parse instead of being copied out and parsed again by the steps
  // that read it. The decoding took the row's "items" member as findFold finds it.
  std::size_t r = 0;
  // Walks the JSON and the decoded rows side by side; rows[r] belongs to element r because
  // decoding keeps the array's order.
  for (const json::Value row : doc->root().elements()) {
    Row& decoded = rows[r++];
    const auto items = row.findFold("items");
    // With a different count the positions would not match, so the row keeps the copies it was
    // decoded with.
    if (!items || !items->isArray() || items->size() != decoded.Items.size()) continue;
    std::size_t i = 0;
    for (const json::Value item : items->elements()) {
      recommend::RawJSON& slot = decoded.Items[i++];
      // The slot is swapped only when its bytes equal the element's own text, so this changes
      // where an item is held and never what it says.
      if (item.raw() == slot.bytes()) slot = recommend::RawJSON(doc, item);
    }
  }
  return rows;
}

Result<std::vector<Row>> PersonalArea::buildRecommendations(const Context& ctx,
                                                            const store::Session& session) const {
  // Without an engine this is an ordinary error, which callers handle like a failed build.
  if (recommender_ == nullptr) return platform::Fail("recommendations: no engine");
  auto rows = recommender_->BuildRowsForUser(ctx, credentials(session), session.Username);
  if (!rows) return platform::Fail(rows.error());
  bool ok = false;
  std::string encoded = encodeRowList(*rows, ok);
  // Caching is optional: if encoding or the write fails, the caller still gets the rows and the
  // next request builds again.
  if (ok && cache_ != nullptr) {
    if (auto st = cache_->Set(ctx, cache::RecommendationsKey(session.EmbyUserID), encoded,
                              cfg_.RecommendTTL);
        !st) {
      gateway_.loggerFor(ctx).warn("recommendation cache write failed", {{"error", st.error()}});
    }
  }
  return rows;
}

void PersonalArea::refreshRecommendationsInBackground(const store::Session& session) {
  // Claims the user's slot, or leaves if a build is already running. From here on, each path must
  // give the slot back, or this user would get no more background builds.
  if (!recommendationBuilds_.begin(session.EmbyUserID)) return;
  // The session is captured by value because the job can run after the request that asked for it
  // has ended.
  gateway_.background(
      [this, session] {
        // Uses the job context, not a request's, so a viewer who leaves doesn't cancel the build;
        // the timeout still bounds it.
        auto scope = gateway_.jobContext().withTimeout(cfg_.RecommendTimeout);
        // A steady clock, so that setting the system time can't distort the measured duration.
        const auto started = std::chrono::steady_clock::now();
        auto rows = buildRecommendations(scope.ctx(), session);
        if (!rows) {
          log_.warn("recommendation build failed",
                    {{"user", session.EmbyUserID}, {"error", rows.error()}});
        } else {
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - started)
                              .count();
          log_.info("recommendations rebuilt", {{"user", session.EmbyUserID},
                                                {"rows", static_cast<std::int64_t>(rows->size())},
                                                {"ms", static_cast<std::int64_t>(ms)}});
        }
        // Released after success and failure alike, and only once the cache write is over, so two
        // background builds never write one user's rows together.
        recommendationBuilds_.done(session.EmbyUserID);
      },
      [this, user = session.EmbyUserID] {
        // The next page without shelves asks again.
        recommendationBuilds_.done(user);
      });
}

// --- GET /v1/recommendations -------------------------------------------------------------------

void PersonalArea::handleRecommendations(ResponseWriter& w, Request& req, store::Session session) {
  const Context& ctx = req.ctx();
  // The cache holds the engine's shelves as built; what the viewer may see and the ratings
  // shown are worked out per request.
  const auto answer = [&](std::vector<Row> rows) {
    // Filtering comes first, so ratings are looked up only for rows this viewer may see.
    rows = filterRecommendationPermissions(ctx, session, std::move(rows));
    ratings_.decorateRowRatings(ctx, rows);
    answerRows(w, rows);
  };
  // "refresh=1" skips only the read. The build below still writes the cache, so later pages get
  // the fresh rows too.
  if (req.query().get("refresh") != "1") {
    if (auto rows = cachedRecommendations(ctx, session.EmbyUserID)) {
      // Has to be set before answer, which writes the response.
      w.header().set("X-Halvo-Cache", "hit");
      return answer(std::move(*rows));
    }
  }
  // The deadline covers the build alone; filtering and ratings afterwards run on the request's own
  // context.
  auto build = ctx.withTimeout(cfg_.RecommendTimeout);
  // Takes no build slot, so it may run beside a background build for the same user.
  auto rows = buildRecommendations(build.ctx(), session);
  if (!rows)
    return gateway_.writeUpstreamError(ctx, w, rows.error(), "could not build recommendations");
  w.header().set("X-Halvo-Cache", "miss");
  answer(std::move(*rows));
}

// --- GET /v1/for-you ---------------------------------------------------------------------------

void PersonalArea::handleForYou(ResponseWriter& w, Request& req, store::Session session) {
  const Context& ctx = req.ctx();
  // The same number goes to the prepared pool and to the live build, so both paths aim at the same
  // length of viewing time.
  const std::int64_t minutes = queryInt(req, "minutes", 0, kMaxForYouMinutes);
  // The prepared pool exists only with Tracearr configured; "refresh=1" asks for the live row.
  if (forYou_ != nullptr && req.query().get("refresh") != "1") {
    // There are three outcomes: an error is logged and falls through to the live build, a hit is
    // answered here, and a miss marks the user dirty and then also falls through.
    auto prepared = forYou_->PreparedRows(ctx, session, minutes);
    if (!prepared) {
      gateway_.loggerFor(ctx).warn(
          "prepared For You read failed; using live fallback",
          {{"emby_user", session.EmbyUserID}, {"error", prepared.error()}});
    } else if (prepared->Hit) {
      // Prepared rows still pass through the per-request step that the live ones get, since they
      // were made before this request.
      std::vector<Row> rows = personalizeRows(ctx, session, std::move(prepared->Rows));
      w.header().set("X-Halvo-For-You", "prepared");
      ratings_.decorateRowRatings(ctx, rows);
      // Stale rows are shown as they are, and the mark is all that is added; the viewer doesn't
      // wait for a live build.
      if (prepared->Stale) markForYouDirty(ctx, session);
      return answerRows(w, rows);
    } else {
      markForYouDirty(ctx, session);
    }
  }
  // Checked only now, so a prepared hit can be answered even without an engine.
  if (recommender_ == nullptr) {
    return writeError(w, 503, "recommendations are not available");
  }
  auto build = ctx.withTimeout(cfg_.RecommendTimeout);
  // Calls the engine directly and caches nothing here, so each request that gets this far pays for
  // a full build.
  auto rows = recommender_->BuildForYou(build.ctx(), credentials(session), session.Username,
                                        recommend::ForYouOptions{.AvailableMinutes = minutes});
  if (!rows) {
    return gateway_.writeUpstreamError(ctx, w, rows.error(),
                                       "could not build For You recommendations");
  }
  std::vector<Row> personalised = personalizeRows(ctx, session, std::move(*rows));
  // Also sent when no prepared pool exists or "refresh=1" was given, so it doesn't by itself mean
  // that something failed.
  w.header().set("X-Halvo-For-You", "live-fallback");
  ratings_.decorateRowRatings(ctx, personalised);
  answerRows(w, personalised);
}

}  // namespace halvo::api
