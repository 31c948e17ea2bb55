// GET /v1/items/{id}/trailers, POST /v1/items/{id}/trailers/resolve and
// POST /v1/items/{id}/trailers/report: whether a title has trailers, the best one the
// television can play (passing over those it reports it could not), and how a playback went.
// The candidates come from two Emby calls made side by side as the viewer; the manifest is kept
// in the viewer's own Redis key space, and the candidate that last started is offered first for
// half an hour.
#include "api/playback/trailers.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include "api/decode_body.h"
#include "api/logcontext.h"
#include "api/playback/playback_area.h"
#include "api/respond.h"
#include "api/sessions.h"
#include "cache/cache.h"
#include "emby/client.h"
#include "platform/core/crypto.h"
#include "platform/core/text.h"
#include "platform/json/decode.h"

namespace halvo::api {

namespace json = platform::json;

namespace {

// How long the candidate that started is offered first.
constexpr auto kRememberedLifetime = std::chrono::minutes(30);

// Gathers a title's trailers from Emby's remote links and local items into one list ordered by
// priority, and answers the three trailer routes from it. Looking and resolving both go through
// trailerManifest, which takes the list from the cache or builds it; resolving then skips the
// excluded candidates and gives the first that can be answered. A "started" report stores a
// candidate ID that later resolves read back, so an ID must come out the same each time the list
// is rebuilt. The remembered candidate is moved to the front only in a copy, never in the cached
// list.
std::string manifestKey(std::string_view userId, std::string_view itemId) {
  return cache::UserKey(userId, "trailers:v2:" + std::string(itemId));
}

// Kept under a key of its own, so it has its own lifetime and outlasts a manifest that expires or
// is rebuilt.
std::string rememberedKey(std::string_view userId, std::string_view itemId) {
  return cache::UserKey(userId, "trailer-success:v1:" + std::string(itemId));
}

// The search is by exact case; the caller lowers the text first to match the lower-case needles.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// The part of the title's Emby item read here.
struct RemoteTrailer {
  std::string Url;
  std::string Name;
};
struct TrailerSubject {
  std::string Name;
  std::vector<RemoteTrailer> RemoteTrailers;
};

// The pointer is never read: its type alone picks the overload. The table is a function static,
// built on the first call and shared by later ones.
const json::Binding<RemoteTrailer>& jsonBinding(const RemoteTrailer*) {
  static const auto b = json::Binding<RemoteTrailer>("api.remoteTrailer")
                            .field("Url", &RemoteTrailer::Url)
                            .field("Name", &RemoteTrailer::Name);
  return b;
}

const json::Binding<TrailerSubject>& jsonBinding(const TrailerSubject*) {
  static const auto b = json::Binding<TrailerSubject>("api.trailerSubject")
                            .field("Name", &TrailerSubject::Name)
                            .field("RemoteTrailers", &TrailerSubject::RemoteTrailers);
  return b;
}

// A candidate as cached: the local item is kept as its raw JSON.
struct CachedCandidate {
  std::string ID, Provider, Name, SourceURL;
  json::RawMessage LocalItem;
  int Priority = 0;
};
// The shape a cached manifest is decoded into, before decodeTrailerManifest moves it into a
// TrailerManifest.
struct CachedManifest {
  std::string SubjectID, Title;
  std::vector<CachedCandidate> Candidates;
};

// These names must stay the ones writeJSON gives a candidate, since the cached text is written
// there and read back here. The same holds for the manifest's binding below.
const json::Binding<CachedCandidate>& jsonBinding(const CachedCandidate*) {
  static const auto b = json::Binding<CachedCandidate>("api.trailerCandidate")
                            .field("id", &CachedCandidate::ID)
                            .field("provider", &CachedCandidate::Provider)
                            .field("name", &CachedCandidate::Name)
                            .field("sourceUrl", &CachedCandidate::SourceURL)
                            .field("localItem", &CachedCandidate::LocalItem)
                            .field("priority", &CachedCandidate::Priority, "int");
  return b;
}

const json::Binding<CachedManifest>& jsonBinding(const CachedManifest*) {
  static const auto b = json::Binding<CachedManifest>("api.trailerManifest")
                            .field("subjectId", &CachedManifest::SubjectID)
                            .field("title", &CachedManifest::Title)
                            .field("candidates", &CachedManifest::Candidates);
  return b;
}

struct ResolveRequest {
  std::vector<std::string> ExcludedCandidateIDs;
};
struct ReportRequest {
  std::string CandidateID, Provider, Phase, Reason;
};

const json::Binding<ResolveRequest>& jsonBinding(const ResolveRequest*) {
  // The IDs are those an earlier resolve answer gave as candidateId.
  static const auto b = json::Binding<ResolveRequest>("api.resolveTrailerRequest")
                            .field("excludedCandidateIds", &ResolveRequest::ExcludedCandidateIDs);
  return b;
}

const json::Binding<ReportRequest>& jsonBinding(const ReportRequest*) {
  static const auto b = json::Binding<ReportRequest>("api.trailerReportRequest")
                            .field("candidateId", &ReportRequest::CandidateID)
                            .field("provider", &ReportRequest::Provider)
                            .field("phase", &ReportRequest::Phase)
                            .field("reason", &ReportRequest::Reason);
  return b;
}

std::string trimmed(std::string_view s) { return std::string(platform::trimSpace(s)); }

// Both sources' failures as one error (their texts on two lines). The chain kept is the first
// that holds an Emby answer, so the status Emby gave decides the gateway's answer.
platform::Error joinFailures(const platform::Error& first, const platform::Error& second) {
  const bool firstFromEmby = first.as<emby::APIError>() != nullptr;
  const bool secondFromEmby = second.as<emby::APIError>() != nullptr;
  // The second error is the cause only when it alone holds an Emby answer; with both or neither
  // the first is kept. If the first is a lost connection and the second an Emby 404, the 404 is
  // the cause.
  return platform::Error::withCause(first.message() + "\n" + second.message(),
                                    firstFromEmby || !secondFromEmby ? first : second);
}

}  // namespace

// --- candidates ---------------------------------------------------------------------------------

std::string trailerProvider(std::string_view link) {
  const std::string lower = platform::toLower(link);
  if (containsAny(lower, {"youtube.com/", "youtube-nocookie.com/", "youtu.be/"})) return "youtube";
  if (containsAny(lower, {"apple.com/", "apple.co/"})) return "apple";
  return "";
}

// A lower number is offered earlier. "Official" in the name, in any case, changes the rank of a
// YouTube link only: "Official Trailer" gets kOfficialYouTubePriority from YouTube, but
// kApplePriority from Apple.
int remoteTrailerPriority(std::string_view provider, std::string_view name) {
  if (provider == "apple") return kApplePriority;
  if (provider == "youtube" && platform::toLower(name).find("official") != std::string::npos) {
    return kOfficialYouTubePriority;
  }
  return kYouTubePriority;
}

// The ID depends on nothing but the provider and the trimmed source, so a rebuilt manifest gives
// the same trailer the same ID. Excluded and remembered IDs rely on this; a change to the recipe
// makes the stored ones match nothing.
std::string trailerCandidateID(std::string_view provider, std::string_view source) {
  std::string data(provider);
  // The zero byte marks where the provider ends, so "ab" with "c" and "a" with "bc" do not hash
  // the same text.
  data.push_back('\0');
  data.append(platform::trimSpace(source));
  // Eight bytes of the hash make 16 hex digits, as in "local-" followed by 16 digits.
  return std::string(provider) + "-" + platform::hexEncode(platform::sha256(data).substr(0, 8));
}

// The subject's title wins: " Alien " gives "Alien trailer". With a blank subject the candidate's
// name is used as it is, without the added word, and with both blank the title is "Trailer".
std::string trailerTitle(std::string_view subjectTitle, std::string_view candidateName) {
  if (auto t = platform::trimSpace(subjectTitle); !t.empty()) return std::string(t) + " trailer";
  if (auto n = platform::trimSpace(candidateName); !n.empty()) return std::string(n);
  return "Trailer";
}

// A null pointer stands for a source that could not be fetched, and its part is passed over. The
// remote links are gathered first and the local items after them; only the sort at the end decides
// the order offered.
TrailerManifest buildTrailerManifest(std::string_view subjectId, const std::string* itemJSON,
                                     const std::vector<std::string>* localItems) {
  TrailerManifest m{.SubjectID = std::string(subjectId), .Title = {}, .Candidates = {}};
  std::vector<TrailerCandidate> found;
  if (itemJSON != nullptr) {
    TrailerSubject subject;
    // An item that cannot be read leaves the title empty and adds no remote trailers, but the
    // local ones are still gathered.
    if (json::unmarshal(*itemJSON, subject)) {
      m.Title = trimmed(subject.Name);
      for (const auto& remote : subject.RemoteTrailers) {
        const std::string provider = trailerProvider(remote.Url);
        if (provider.empty()) continue;
        found.push_back({.ID = trailerCandidateID(provider, remote.Url),
                         .Provider = provider,
                         .Name = trimmed(remote.Name),
                         .SourceURL = trimmed(remote.Url),
                         .LocalItem = {},
                         .Priority = remoteTrailerPriority(provider, remote.Name)});
      }
    }
  }
  if (localItems != nullptr) {
    for (const auto& raw : *localItems) {
      auto item = emby::Summarise(raw);
      // The item ID is needed both for the candidate's ID and later to resolve its stream, so an
      // entry without one is of no use.
      if (!item || item->ID.empty()) continue;
      found.push_back({.ID = trailerCandidateID("local", item->ID),
                       .Provider = "local",
                       .Name = item->Name,
                       .SourceURL = {},
                       .LocalItem = raw,
                       .Priority = kLocalTrailerPriority});
    }
  }
  // Equal IDs mean the same provider and source, such as one link listed twice. The first is kept.
  // The set copies the ID, so the candidate can be moved out afterwards.
  std::set<std::string, std::less<>> seen;
  for (auto& c : found) {
    if (seen.insert(c.ID).second) m.Candidates.push_back(std::move(c));
  }
  // The sort is stable, so candidates of equal priority keep the order in which Emby listed them.
  std::stable_sort(m.Candidates.begin(), m.Candidates.end(),
                   [](const auto& a, const auto& b) { return a.Priority < b.Priority; });
  return m;
}

// Works on its own copy and keeps the order of the rest: a, b, c with c remembered becomes c, a,
// b. An ID that matches no candidate changes nothing.
std::vector<TrailerCandidate> preferCandidate(std::vector<TrailerCandidate> candidates,
                                              std::string_view rememberedId) {
  std::stable_partition(candidates.begin(), candidates.end(),
                        [&](const TrailerCandidate& c) { return c.ID == rememberedId; });
  return candidates;
}

// --- JSON ---------------------------------------------------------------------------------------

void writeJSON(json::Writer& w, const TrailerManifest& m) {
  // This text is the cached form of a manifest, so decodeTrailerManifest must be able to read
  // whatever is written here.
  w.beginObject()
      .key("subjectId")
      .string(m.SubjectID)
      .key("title")
      .string(m.Title)
      .key("candidates")
      .beginArray();
  for (const auto& c : m.Candidates) {
    w.beginObject().key("id").string(c.ID).key("provider").string(c.Provider);
    // Empty members are left out, and a missing one reads back as empty, so the round trip loses
    // nothing.
    if (!c.Name.empty()) w.key("name").string(c.Name);
    if (!c.SourceURL.empty()) w.key("sourceUrl").string(c.SourceURL);
    // The local item is already JSON and goes in as an object, not as a quoted string.
    if (!c.LocalItem.empty()) w.key("localItem").rawMessage(c.LocalItem);
    w.key("priority").int64(c.Priority).endObject();
  }
  w.endArray().endObject();
}

// An error here does not reach the viewer: trailerManifest treats it as a cache miss and builds
// the manifest again.
platform::Result<TrailerManifest> decodeTrailerManifest(std::string_view text) {
  auto doc = json::parse(std::string(text));
  if (!doc) return std::unexpected(doc.error());
  // Text such as "null" or "[]" parses as JSON but holds no manifest, so it is refused before the
  // members are read.
  if (!doc->root().isObject()) return platform::Fail("trailers: cached manifest is not an object");
  CachedManifest cached;
  if (auto st = json::decode(doc->root(), cached); !st) return std::unexpected(st.error());
  TrailerManifest m{.SubjectID = cached.SubjectID, .Title = cached.Title, .Candidates = {}};
  for (auto& c : cached.Candidates) {
    std::string local = std::move(c.LocalItem.bytes);
    // A literal null must become empty, because handleResolveTrailer takes any candidate with a
    // non-empty LocalItem for a local trailer.
    if (local == "null") local.clear();
    m.Candidates.push_back({.ID = std::move(c.ID),
                            .Provider = std::move(c.Provider),
                            .Name = std::move(c.Name),
                            .SourceURL = std::move(c.SourceURL),
                            .LocalItem = std::move(local),
                            .Priority = c.Priority});
  }
  return m;
}

void writeJSON(json::Writer& w, const TrailerPlayback& p) {
  // The candidate, provider, url and title are written even when empty. A remote trailer has an
  // empty url and carries its link in sourceUrl; the other members appear only when filled.
  w.beginObject()
      .key("candidateId")
      .string(p.CandidateID)
      .key("provider")
      .string(p.Provider)
      .key("url")
      .string(p.URL);
  if (!p.SourceURL.empty()) w.key("sourceUrl").string(p.SourceURL);
  w.key("title").string(p.Title);
  if (!p.ItemID.empty()) w.key("itemId").string(p.ItemID);
  if (!p.MediaSourceID.empty()) w.key("mediaSourceId").string(p.MediaSourceID);
  if (!p.PlaySessionID.empty()) w.key("playSessionId").string(p.PlaySessionID);
  if (!p.PlayMethod.empty()) w.key("playMethod").string(p.PlayMethod);
  w.endObject();
}

// --- the manifest and the remembered candidate --------------------------------------------------

Result<TrailerManifest> PlaybackArea::trailerManifest(const Context& ctx,
                                                      const store::Session& session,
                                                      std::string_view itemId) const {
  const std::string key = manifestKey(session.EmbyUserID, itemId);
  if (cache_ != nullptr) {
    // A miss, a failed read and an undecodable value all lead on to the fetch below.
    if (auto cached = cache_->Get(ctx, key)) {
      if (auto m = decodeTrailerManifest(*cached)) return *m;
    }
  }
  // Checked after the cache, so a stored manifest is still served when there is no Emby client.
  if (emby_ == nullptr) return platform::Fail("trailers: no emby server");

  // The two sources are independent: ask for both at once.
  const emby::Credentials cred = credentials(session);
  // The placeholder failure gives the result a value before the task assigns it.
  Result<emby::ItemsResult> local = platform::Fail("trailers: local trailers not fetched");
  platform::TaskGroup localCall(gateway_.tasks());
  // The task writes to local and uses ctx, cred and itemId by reference, so this frame must
  // outlive it and local must not be read before the wait. The item call runs on this thread
  // meanwhile.
  localCall.spawn([&] { local = emby_->LocalTrailers(ctx, cred, itemId); });
  Result<std::string> item = emby_->Item(ctx, cred, itemId, "RemoteTrailers");
  localCall.wait();

  if (!local && !item) return std::unexpected(joinFailures(local.error(), item.error()));
  const bool partial = !local || !item;
  TrailerManifest m = buildTrailerManifest(itemId, item ? &*item : nullptr,
                                           local ? &local->Items : nullptr);
  // With one source failed and the other empty, it is not known whether the title has trailers.
  // The failed source's error is given rather than an empty list, which would read as "none".
  if (partial && m.Candidates.empty()) {
    return std::unexpected(local ? item.error() : local.error());
  }
  // A manifest missing one source is served but never kept: the next request tries both again.
  if (!partial && cache_ != nullptr) {
    // The result of the cache write is ignored: a manifest that could not be stored is still
    // served.
    std::string value;
    json::Writer jw(value);
    writeJSON(jw, m);
    (void)cache_->Set(ctx, key, value, cfg_.ItemTTL);
  }
  return m;
}

std::vector<TrailerCandidate> PlaybackArea::preferredTrailerCandidates(
    const Context& ctx, const store::Session& session, const TrailerManifest& manifest) const {
  if (cache_ == nullptr) return manifest.Candidates;
  // The manifest's SubjectID is the trimmed item ID it was built for, the same text
  // handleTrailerReport stores under, so both sides reach the same key. Without a remembered ID
  // the order stays by priority.
  auto remembered = cache_->Get(ctx, rememberedKey(session.EmbyUserID, manifest.SubjectID));
  if (!remembered || remembered->empty()) return manifest.Candidates;
  return preferCandidate(manifest.Candidates, *remembered);
}

void PlaybackArea::rememberTrailerCandidate(const Context& ctx, std::string_view itemId,
                                            std::string_view candidateId,
                                            const store::Session& session) const {
  // A new start replaces the ID stored before and begins the half hour again.
  if (cache_ == nullptr || candidateId.empty()) return;
  (void)cache_->Set(ctx, rememberedKey(session.EmbyUserID, itemId), candidateId,
                    kRememberedLifetime);
}

Result<TrailerPlayback> PlaybackArea::resolveLocalTrailer(const Context& ctx,
                                                          const store::Session& session,
                                                          const TrailerManifest& manifest,
                                                          const TrailerCandidate& candidate) const {
  // The candidate keeps only the raw JSON, so the item's ID is read from it again here.
  auto item = emby::Summarise(candidate.LocalItem);
  if (!item || item->ID.empty()) return platform::Fail("unreadable local trailer");
  const emby::Credentials cred = credentials(session);
  const PlaybackResolution resolved =
      playbackSubtitles(ctx, cred, item->ID, 0, std::nullopt, false,
                        effectivePlaybackCapabilities(ctx, session));
  std::string url = resolved.URL;
  // When the resolution gives no URL, Emby's stream URL for the item is used instead. The media
  // source, session and play method still come from the resolution, and may then be empty.
  if (url.empty() && emby_ != nullptr) url = emby_->StreamURL(cred, item->ID);
  if (url.empty()) return platform::Fail("empty local trailer stream");
  return TrailerPlayback{.CandidateID = candidate.ID,
                         .Provider = candidate.Provider,
                         .URL = std::move(url),
                         .SourceURL = {},
                         .Title = trailerTitle(manifest.Title, candidate.Name),
                         .ItemID = item->ID,
                         .MediaSourceID = resolved.MediaSourceID,
                         .PlaySessionID = resolved.PlaySessionID,
                         .PlayMethod = resolved.PlayMethod};
}

// --- handlers -----------------------------------------------------------------------------------

void PlaybackArea::handleTrailers(ResponseWriter& w, Request& req, store::Session session) {
  // Trimmed before use, so that all three routes form the same cache keys for one title.
  const std::string itemId = trimmed(req.pathValue("id"));
  if (itemId.empty()) {
    writeError(w, 400, "item id is required");
    return;
  }
  auto manifest = trailerManifest(req.ctx(), session, itemId);
  if (!manifest) {
    gateway_.writeUpstreamError(req.ctx(), w, manifest.error(), "could not inspect trailers");
    return;
  }
  // Each provider is listed once, in order of its best candidate: local, youtube, youtube gives
  // local, youtube. The views point into the manifest's strings, so the manifest must stay
  // unchanged until the answer is written.
  std::vector<std::string_view> providers;
  for (const auto& c : manifest->Candidates) {
    if (std::find(providers.begin(), providers.end(), c.Provider) == providers.end()) {
      providers.push_back(c.Provider);
    }
  }
  // A title without trailers is a normal 200 answer, with available false and an empty list.
  writeJSON(w, 200, [&](json::Writer& jw) {
    jw.beginObject()
        .key("available")
        .boolean(!manifest->Candidates.empty())
        .key("providers")
        .beginArray();
    for (auto p : providers) jw.string(p);
    jw.endArray().endObject();
  });
}

// A client moves down the list by calling again with the IDs that did not play. No position is
// kept between the calls, so it must send all the IDs each time, not just the last.
void PlaybackArea::handleResolveTrailer(ResponseWriter& w, Request& req, store::Session session) {
  const std::string itemId = trimmed(req.pathValue("id"));
  if (itemId.empty()) {
    writeError(w, 400, "item id is required");
    return;
  }
  ResolveRequest body;
  if (!decodeJSONBody(req, body)) {
    writeError(w, 400, "invalid trailer request");
    return;
  }
  std::set<std::string, std::less<>> excluded;
  // IDs are compared exactly later on, so spaces around them are taken off here.
  for (const auto& id : body.ExcludedCandidateIDs) excluded.insert(trimmed(id));

  auto manifest = trailerManifest(req.ctx(), session, itemId);
  if (!manifest) {
    gateway_.writeUpstreamError(req.ctx(), w, manifest.error(), "could not inspect trailers");
    return;
  }
  for (const auto& c : preferredTrailerCandidates(req.ctx(), session, *manifest)) {
    // Exclusion is tested after the reordering, so a remembered candidate that is excluded gives
    // way as well.
    if (excluded.contains(c.ID)) continue;
    // An empty LocalItem marks a remote trailer. It is answered from the manifest alone, without
    // another call to Emby, so whether the link still plays is not known here.
    if (c.LocalItem.empty()) {
      writeJSON(w, 200,
                TrailerPlayback{.CandidateID = c.ID,
                                .Provider = c.Provider,
                                .URL = {},
                                .SourceURL = c.SourceURL,
                                .Title = trailerTitle(manifest->Title, c.Name),
                                .ItemID = {},
                                .MediaSourceID = {},
                                .PlaySessionID = {},
                                .PlayMethod = "DirectPlay"});
      return;
    }
    // A local trailer Emby cannot resolve is passed over: the next candidate may play.
    if (auto playback = resolveLocalTrailer(req.ctx(), session, *manifest, c)) {
      writeJSON(w, 200, *playback);
      return;
    }
  }
  // Reached when the title has no trailers, when all are excluded, or when those left are local
  // ones that could not be resolved.
  writeError(w, 404, "no playable trailer is available");
}

void PlaybackArea::handleTrailerReport(ResponseWriter& w, Request& req, store::Session session) {
  const std::string itemId = trimmed(req.pathValue("id"));
  ReportRequest body;
  // The ID is tested first, so the body is not decoded when the path has none. Both failures give
  // the same answer.
  if (itemId.empty() || !decodeJSONBody(req, body)) {
    writeError(w, 400, "invalid trailer report");
    return;
  }
  const std::string candidate = trimmed(body.CandidateID);
  const std::string provider = platform::toLower(platform::trimSpace(body.Provider));
  // Case and surrounding spaces do not matter: " Started " counts as "started". The candidate's ID
  // is trimmed but keeps its case, since it is compared exactly.
  const std::string phase = platform::toLower(platform::trimSpace(body.Phase));
  if (candidate.empty() || provider.empty() ||
      (phase != "started" && phase != "failed" && phase != "completed")) {
    writeError(w, 400, "invalid trailer report");
    return;
  }
  const std::string reason = trimmed(body.Reason);
  const std::string sourceIP = gateway_.clientIP(req);
  std::vector<logging::Attr> attrs{{"item_id", itemId},
                                   {"provider", provider},
                                   {"candidate", candidate},
                                   {"source_ip", sourceIP}};
  // The reason is optional for every phase, "failed" included, and is logged only when there is
  // one.
  if (!reason.empty()) attrs.push_back({"reason", reason});
  gateway_.loggerFor(req.ctx()).log(logging::Level::kInfo, "trailer playback " + phase, attrs);

  // Only a start is remembered. A later "failed" does not remove it, so the candidate stays first
  // until the half hour ends or another one starts, unless the resolve request excludes it.
  if (phase == "started") rememberTrailerCandidate(req.ctx(), itemId, candidate, session);
  w.WriteHeader(204);
}

}  // namespace halvo::api
