// Title search and the viewer's search history.
#include <fmt/format.h>

#include "api/browse/browse.h"
#include "api/browse/browse_area.h"
#include "api/logcontext.h"
#include "api/personal/personal_area.h"
#include "api/personal/ratings_area.h"
#include "api/respond.h"
#include "api/sessions.h"
#include "cache/cache.h"
#include "emby/client.h"
#include "platform/core/text.h"
#include "platform/json/decode.h"
#include "store/store.h"

namespace halvo::api {

namespace json = platform::json;

namespace {

// Searches titles for a viewer and keeps the history of what was searched. handleSearch notes the
// text, then answers from the page cache or from Emby, with the hits personalized and rated before
// they are cached. Noting a text only queues it: writeSearches later stores a batch and marks its
// rows in recordedSearches_, which lets recordSearchQuery skip repeats for a while.
// handleSearchHistory writes directly instead, because its client is told whether the write
// worked, and handleRecentSearches reads the history back.
constexpr std::int64_t kDefaultSearchLimit = 40;
constexpr std::int64_t kMaxSearchLimit = 100;
// Shorter texts match nearly everything and are not searched at all.
constexpr std::size_t kMinSearchBytes = 2;
// What the history keeps, in characters once trimmed.
constexpr std::size_t kMinHistoryChars = 2;
constexpr std::size_t kMaxHistoryChars = 200;
constexpr int kRecentSearches = 10;
// 720 hours are 30 days.
constexpr auto kRecentSearchWindow = std::chrono::hours(720);

// Counts characters, not bytes, so the limits are the same for every script. The caller trims
// first: " a " counts as one character and is refused.
bool historyLength(std::string_view trimmed) {
  const std::size_t n = platform::runeCount(trimmed);
  return n >= kMinHistoryChars && n <= kMaxHistoryChars;
}

struct SearchHistoryRequest {
  std::string query;
};

// Built once, on first use. The pointer parameter is never read; its type alone selects this
// binding.
const json::Binding<SearchHistoryRequest>& jsonBinding(const SearchHistoryRequest*) {
  static const auto b = json::Binding<SearchHistoryRequest>("api.searchHistoryRequest")
                            .field("query", &SearchHistoryRequest::query);
  return b;
}

}  // namespace

void BrowseArea::handleSearch(ResponseWriter& w, Request& req, store::Session session) {
  const Context& ctx = req.ctx();
  const std::string text(req.query().get("q"));
  // This limit is in bytes: a lone "é" takes two in UTF-8 and is searched, yet as one character it
  // is too short for the history.
  if (text.size() < kMinSearchBytes) {
    writeJSON(w, 200, [](json::Writer& jw) {
      jw.beginObject().key("items").beginArray().endArray().endObject();
    });
    return;
  }
  const std::int64_t limit = queryInt(req, "limit", kDefaultSearchLimit, kMaxSearchLimit);
  // The key holds everything the answer varies with. Limit 40, text "dune" and device "tv" give
  // "search:40:dune:dtv". The text is not trimmed, so "dune " has a page of its own.
  const std::string key = cache::UserKey(
      session.EmbyUserID, fmt::format("search:{}:{}:d{}", limit, text, session.DeviceID));

  // Before the cache, so that searches answered from it are remembered too.
  recordSearchQuery(text, session);

  if (writeCachedPage(ctx, w, key)) return;

  platform::http::Values query;
  query.set("SearchTerm", text);
  query.set("IncludeItemTypes", "Movie,Series,Episode");
  query.set("Recursive", "true");
  query.set("Limit", std::to_string(limit));
  query.set("Fields", std::string(browse::kListFields));
  query.set("ImageTypeLimit", "1");
  query.set("EnableImages", "true");
  query.set("EnableImageTypes", "Backdrop,Primary,Logo");
  query.set("EnableTotalRecordCount", "false");
  query.set("EnableUserData", "true");
  auto found = emby_->Items(ctx, credentials(session), query);
  if (!found) {
    gateway_.writeUpstreamError(ctx, w, found.error(), "search failed");
    return;
  }
  std::vector<std::string> hits =
      personal_.personalizeSearch(ctx, text, std::move(found->Items), limit, session);
  // The ratings become part of the stored page, so a hit shows them as they were when it was
  // built.
  ratings_.decorateItemRatings(ctx, {&hits});
  gateway_.loggerFor(ctx).debug("search", {{"query", text}, {"results", hits.size()}});

  const std::string page = browse::itemsDocument(hits);
  writeFreshPage(ctx, w, key, page, cfg_.SearchTTL, "search cache write failed");
}

void BrowseArea::recordSearchQuery(std::string_view text, const store::Session& session) {
  if (store_ == nullptr) return;
  const std::string_view trimmed = platform::trimSpace(text);
  // A text no column could hold (a NUL, invalid UTF-8) is searched for but not remembered.
  if (!historyLength(trimmed) || !storableText(trimmed)) return;
  // Typing and paging repeat the same text; one stored within the window is not queued again.
  if (recordedSearches_.fresh(session.EmbyUserID, trimmed, browse::RecentRecordings::Clock::now()))
    return;
  (void)searches_.push({session.EmbyUserID, std::string(trimmed)});
}

Status BrowseArea::writeSearches(const Context& ctx, std::vector<store::SearchRecord>& rows) {
  // Taken before the write, so that a slow statement shortens the window instead of stretching it.
  const auto sent = browse::RecentRecordings::Clock::now();
  if (auto st = store_->RecordSearches(ctx, rows); !st) return st;
  // Reached only after a successful write: rows of a failed batch stay unmarked, and the next
  // search for them is queued again.
  for (const store::SearchRecord& r : rows) recordedSearches_.remember(r.UserID, r.Query, sent);
  return platform::Ok();
}

namespace browse {

std::string RecentRecordings::key(std::string_view user, std::string_view text) {
  std::string k(user);
  // The separator keeps pairs apart that would otherwise join to the same key, such as "a" with
  // "bc" and "ab" with "c".
  k.push_back('\0');
  k.append(text);
  return k;
}

bool RecentRecordings::fresh(std::string_view user, std::string_view text,
                             Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = sent_.find(key(user, text));
  // An entry exactly kWindow old no longer counts, which matches the bound remember() uses to
  // erase.
  return it != sent_.end() && now - it->second < kWindow;
}

void RecentRecordings::remember(std::string_view user, std::string_view text,
                                Clock::time_point sent) {
  std::lock_guard lock(mu_);
  if (sent_.size() >= kMaxEntries) {
    // Forgetting only costs a statement the store skips anyway.
    std::erase_if(sent_, [&](const auto& e) { return Clock::now() - e.second >= kWindow; });
    // If every entry is still inside the window, erasing frees nothing, so the map is emptied to
    // keep its size bounded.
    if (sent_.size() >= kMaxEntries) sent_.clear();
  }
  sent_[key(user, text)] = sent;
}

}  // namespace browse

void BrowseArea::handleRecentSearches(ResponseWriter& w, Request& req, store::Session session) {
  if (store_ == nullptr) {
    writeError(w, 500, "could not load recent searches");
    return;
  }
  const platform::Time since = platform::Time::now().add(-kRecentSearchWindow);
  auto recent = store_->RecentSearches(req.ctx(), session.EmbyUserID, since, kRecentSearches);
  if (!recent) {
    gateway_.loggerFor(req.ctx()).error("search history read failed", {{"error", recent.error()}});
    writeError(w, 500, "could not load recent searches");
    return;
  }
  writeJSON(w, 200, [&](json::Writer& jw) {
    jw.beginObject().key("queries").beginArray();
    for (const auto& q : *recent) jw.string(q);
    jw.endArray().endObject();
  });
}

void BrowseArea::handleSearchHistory(ResponseWriter& w, Request& req, store::Session session) {
  SearchHistoryRequest body;
  auto doc = readJSONBody(req);
  // A body that is not JSON and one that does not fit the request type get the same 400.
  if (!doc || !json::decode(doc->root(), body)) {
    writeError(w, 400, "invalid search history request");
    return;
  }
  // A view into body.query, which must stay unchanged until the write below is done.
  const std::string_view trimmed = platform::trimSpace(body.query);
  if (!historyLength(trimmed)) {
    writeError(w, 400, "search query length is invalid");
    return;
  }
  if (store_ == nullptr) {
    writeError(w, 500, "could not record search");
    return;
  }
  // Neither the queue nor recordedSearches_ is involved, so a repeated text reaches the store each
  // time.
  if (auto st = store_->RecordSearch(req.ctx(), session.EmbyUserID, trimmed); !st) {
    gateway_.loggerFor(req.ctx()).error("search history write failed", {{"error", st.error()}});
    writeError(w, 500, "could not record search");
    return;
  }
  w.WriteHeader(204);
}

}  // namespace halvo::api
