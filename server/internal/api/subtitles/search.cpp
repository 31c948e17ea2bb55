// GET /v1/items/{id}/subtitles/search: what Bazarr and OpenSubtitles offer for one title,
// asked in parallel, merged, ranked and cut to twelve. Nothing is stored or cached.
#include <mutex>
#include <vector>

#include "api/playback/playback_area.h"
#include "api/prefs/prefs_area.h"
#include "api/respond.h"
#include "api/route_table.h"
#include "api/sessions.h"
#include "api/subtitles/candidates.h"
#include "api/subtitles/subtitle_options.h"
#include "api/subtitles/subtitles_area.h"
#include "emby/client.h"
#include "platform/core/text.h"
#include "platform/json/json.h"

namespace halvo::api {

namespace json = platform::json;

namespace {

// What one provider search hands back.
struct Outcome {
  std::vector<SubtitleCandidate> candidates;
  // Set when the service failed, in which case the candidates are empty and are not read. An
  // Outcome with neither part filled means nothing was found and does not count as a failure.
  std::optional<platform::Error> err;
};

struct SubtitleSearchResponse {
  std::vector<SubtitleCandidate> Results;
  std::string Message;  // only for an empty list
};

// The "results" key is written even for an empty list, so a reader gets [] rather than a missing
// field, while "message" is left out when it is empty.
platform::Status writeJSON(json::Writer& w, const SubtitleSearchResponse& r) {
  w.beginObject().key("results").beginArray();
  for (const auto& c : r.Results) writeJSON(w, c);
  w.endArray();
  if (!r.Message.empty()) w.key("message").string(r.Message);
  w.endObject();
  return w.status();
}

}  // namespace

// The pointers are kept as given, with no check here. The store may be null: handleStoredSubtitle
// tests for that and answers 404.
SubtitlesArea::SubtitlesArea(Gateway& gateway, const FeatureSwitches& features, emby::Client* emby,
                             store::Store* store, cache::Cache* cache, bazarr::Client* bazarr,
                             SubtitleOptions& options, PlaybackArea& playback,
                             const PrefsArea& prefs)
    : gateway_(gateway),
      cfg_(gateway.cfg()),
      features_(features),
      emby_(emby),
      store_(store),
      cache_(cache),
      bazarr_(bazarr),
      subtitleOptions_(options),
      playback_(playback),
      prefs_(prefs) {}

void SubtitlesArea::routes(RouteTable& r) {
  using S = SubtitlesArea;
  r.device("GET /v1/items/{id}/subtitles/search", *this, &S::handleSubtitleSearch);
  r.device("POST /v1/items/{id}/subtitles/download", *this, &S::handleSubtitleDownload,
           RouteBody::upTo(kDownloadBodyLimit));
  r.device("POST /v1/items/{id}/subtitles/fix", *this, &S::handleSubtitleFix,
           RouteBody::upTo(kFixBodyLimit));
  r.device("GET /v1/subtitles/{file}", *this, &S::handleStoredSubtitle);
  r.admin("POST /admin/api/subtitle-settings", *this, &S::handleAdminSubtitleSettings,
          RouteBody::upTo(kSubtitleSettingsBodyLimit));
  r.admin("POST /admin/api/subtitle-test", *this, &S::handleAdminSubtitleTest);
}

// Starts at most one task per service, waits for both, then splits the outcomes into found
// candidates and failures. One service failing does not lose what the other found. With neither
// service usable, no task starts and both lists come back empty.
ProviderSubtitles SubtitlesArea::providerSubtitles(const Context& ctx, SubtitleSources sources,
                                                   const SubtitleTarget& target,
                                                   std::string_view language) {
  // Outcomes are taken in the order they arrive, so whichever service answered first comes
  // first among exact ties of the ranking.
  std::mutex mu;
  std::vector<Outcome> arrived;
  // Both tasks may finish at the same moment, so the lock guards the push. Each path through a
  // task calls this exactly once.
  const auto deliver = [&](Outcome o) {
    std::lock_guard lock(mu);
    arrived.push_back(std::move(o));
  };
  platform::TaskGroup tasks(gateway_.tasks());
  if (sources.Bazarr && target.hasBazarr) {
    // Capturing locals by reference holds only because tasks.wait() runs before this function
    // returns.
    tasks.spawn([&] {
      auto subs = searchBazarr(ctx, target.bazarr);
      if (!subs) return deliver(Outcome{{}, subs.error()});
      deliver(Outcome{bazarrCandidates(*subs), std::nullopt});
    });
  }
  if (sources.OpenSubtitles && target.hasQuery) {
    // The client is fetched on the calling thread and captured by value, so the task holds its own
    // share of it for the whole search.
    std::shared_ptr<opensubtitles::Client> client = openSubtitlesClient(ctx);
    tasks.spawn([&, client] {
      // No client counts as an empty result, not as a failure, so it adds nothing to the log or to
      // the failure message.
      if (client == nullptr) return deliver(Outcome{});
      // The target is const and shared with the caller, so the languages are added to a copy of
      // its query.
      opensubtitles::Query query = target.query;
      query.Languages = openSubtitlesLanguages(language);
      auto subs = client->Search(ctx, query);
      if (!subs) return deliver(Outcome{{}, subs.error()});
      deliver(Outcome{openSubtitlesCandidates(*subs), std::nullopt});
    });
  }
  // After this no task touches the outcomes any more, which is why the loop below reads them
  // without the lock.
  tasks.wait();

  ProviderSubtitles out;
  for (auto& o : arrived) {
    if (o.err) {
      out.failures.push_back(std::move(*o.err));
    } else {
      for (auto& c : o.candidates) out.found.push_back(std::move(c));
    }
  }
  return out;
}

// Answers 400 without an id and 404 when no service may be used. Past those checks the answer is a
// 200, with a message in place of results when there is nothing to offer, even if the title lookup
// or both services failed.
void SubtitlesArea::handleSubtitleSearch(ResponseWriter& w, Request& req, store::Session session) {
  const Context& ctx = req.ctx();
  const std::string itemId(req.pathValue("id"));
  if (itemId.empty()) return writeError(w, 400, "item id is required");
  // Worked out once and passed on, so the title lookup, the search and the log line agree on the
  // services even if the policy changes meanwhile.
  const SubtitleSources sources = subtitleOptions_.subtitleSources(ctx);
  if (!sources.any()) return writeError(w, 404, "subtitle downloads are not available");

  const logging::Logger log = gateway_.loggerFor(ctx);
  auto target = resolveSubtitleTarget(ctx, credentials(session), itemId, sources);
  if (!target) {
    log.warn("subtitle target lookup failed", {{"item", itemId}, {"error", target.error()}});
    return writeJSON(w, 200,
                     SubtitleSearchResponse{{}, "Halvo could not work out which title this is."});
  }

  // A blank parameter such as "  " trims to empty and falls back to the stored preference. That
  // may be empty too, and the log then says "unknown".
  std::string language(platform::trimSpace(req.query().get("language")));
  if (language.empty()) language = prefs_.subtitlePreferenceFor(ctx, session).Language;

  ProviderSubtitles found = providerSubtitles(ctx, sources, *target, language);
  for (const auto& err : found.failures) {
    log.warn("subtitle search failed",
             {{"item", itemId}, {"title", target->Title}, {"error", err}});
  }
  // Counted before the list is moved into the ranking below. With 20 candidates found, the log
  // shows found 20 and offered at most 12.
  const std::size_t foundCount = found.found.size();
  SubtitleSearchResponse answer{rankMergedCandidates(std::move(found.found), language), ""};
  log.info("subtitle search", {{"title", target->Title},
                               {"item", itemId},
                               {"language", language.empty() ? "unknown" : language},
                               {"bazarr", sources.Bazarr && target->hasBazarr},
                               {"opensubtitles", sources.OpenSubtitles && target->hasQuery},
                               {"found", static_cast<std::int64_t>(foundCount)},
                               {"offered", static_cast<std::int64_t>(answer.Results.size())}});
  // Failures reach the caller only when nothing is left to offer; otherwise they are only logged
  // above.
  if (answer.Results.empty()) answer.Message = subtitleFailureMessage(found.failures);
  writeJSON(w, 200, answer);
}

}  // namespace halvo::api
