/*
 * Answers paged history and user requests over HTTP with JSON built from in-memory state that a
 * test can change while the server runs. The constructor hands the inherited server a handler;
 * each request goes through the key check, the method check and the paging parameters to one of
 * two page builders. These slice either stored items or items made from their index, then wrap the
 * slice with its total. The handler and the setters share one state object, whose mutex covers all
 * of it but the options, which are fixed before serving starts.
 */
#include "testing/fake_tracearr.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "platform/core/text.h"
#include "platform/core/timeutil.h"
#include "platform/json/json.h"

namespace halvo::testing {

namespace json = platform::json;

namespace {

// The newest generated session starts here; each next one a minute earlier.
constexpr std::int64_t kGeneratedBase = 1772323200;  // 2026-03-01T00:00:00Z

// A session of the explicit history, with its filter key taken out once so that a filtered request
// needs no JSON parsing.
struct Stored {
  std::string serverId;  // the session's "serverId" member, for the filter
  std::string json;
};

// Text that does not parse, or whose "serverId" is missing or not a string, is still stored
// unchanged. Its key stays empty, so it appears in unfiltered answers only.
Stored stored(std::string session) {
  Stored s{{}, std::move(session)};
  if (auto doc = json::parse(s.json)) {
    if (auto v = doc->root().find("serverId"); v && v->isString()) s.serverId = *v->asString();
  }
  return s;
}

// Each overload ends with a comma, so the caller must drop the last one before closing the object.
void member(std::string& out, std::string_view key, std::string_view value) {
  json::appendString(out, key);
  out.push_back(':');
  json::appendString(out, value);
  out.push_back(',');
}
void member(std::string& out, std::string_view key, std::int64_t value) {
  json::appendString(out, key);
  out.append(fmt::format(":{},", value));
}
void member(std::string& out, std::string_view key, bool value) {
  json::appendString(out, key);
  out.append(value ? ":true," : ":false,");
}
void member(std::string& out, std::string_view key, const std::optional<std::int64_t>& value) {
  json::appendString(out, key);
  out.append(value ? fmt::format(":{},", *value) : std::string(":null,"));
}

StandInReply reply(int status, std::string body) { return {status, std::move(body)}; }

// The query parameter when it is a number from lo to hi, else `fallback`.
std::int64_t param(const platform::http::Values& q, std::string_view key, std::int64_t fallback,
                   std::int64_t lo, std::int64_t hi) {
  // Out-of-range numbers are not clamped: with a range of 1 to 1000 and a fallback of 100, both 0
  // and 5000 give 100. Text that is not a number gives the fallback too.
  auto n = platform::parseInt64(q.get(key));
  return n && *n >= lo && *n <= hi ? *n : fallback;
}

// Items are pasted in as they stand, so each must already be JSON. An empty page 1 of 100 gives
// {"data":[],"meta":{"total":0,"page":1,"pageSize":100}}.
std::string pageAnswer(const std::vector<std::string_view>& items, std::int64_t total,
                       std::int64_t page, std::int64_t pageSize) {
  std::string out = R"({"data":[)";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(items[i]);
  }
  out.append(fmt::format(R"(],"meta":{{"total":{},"page":{},"pageSize":{}}}}})", total, page,
                         pageSize));
  return out;
}

std::string userJSON(const FakeTracearrUser& u) {
  std::string out = "{";
  member(out, "id", u.id);
  member(out, "username", u.username);
  member(out, "sessionCount", u.sessionCount);
  out.pop_back();
  out.push_back('}');
  return out;
}

}  // namespace

std::string FakeTracearr::session(const FakeTracearrSession& s) {
  std::string out = "{";
  member(out, "id", s.id);
  member(out, "serverId", s.serverId);
  member(out, "state", s.state);
  member(out, "mediaType", s.mediaType);
  member(out, "mediaTitle", s.mediaTitle);
  member(out, "showTitle", s.showTitle);
  member(out, "seasonNumber", s.seasonNumber);
  member(out, "episodeNumber", s.episodeNumber);
  member(out, "year", s.year);
  member(out, "durationMs", s.durationMs);
  member(out, "progressMs", s.progressMs);
  member(out, "totalDurationMs", s.totalDurationMs);
  member(out, "startedAt", s.startedAt);
  member(out, "stoppedAt", s.stoppedAt);
  member(out, "watched", s.watched);
  member(out, "device", s.device);
  member(out, "player", s.player);
  member(out, "product", s.product);
  member(out, "platform", s.platform);
  member(out, "isTranscode", s.isTranscode);
  member(out, "videoDecision", s.videoDecision);
  member(out, "audioDecision", s.audioDecision);
  member(out, "sourceVideoCodec", s.sourceVideoCodec);
  member(out, "sourceAudioCodec", s.sourceAudioCodec);
  // Members Tracearr sends that the gateway does not read.
  member(out, "thumbPath", "/library/metadata/" + s.id + "/thumb");
  member(out, "ipAddress", "192.168.1.20");
  json::appendString(out, "user");
  out.append(":{");
  member(out, "id", s.userId);
  member(out, "username", s.username);
  member(out, "thumbUrl", "");
  // Drops the comma after the last user member. The user object comes last in the session, so the
  // two braces close both and no outer comma is left over.
  out.pop_back();
  out.append("}}");
  return out;
}

// Depends on its two arguments alone, so a page can be rebuilt identically on each request without
// storing anything.
std::string FakeTracearr::generatedSession(std::int64_t index, std::int64_t revision) {
  static constexpr std::string_view kDevices[][4] = {
      {"Living Room TV", "Emby Theater", "Halvo", "Android"},
      {"Bedroom", "Chrome", "Emby Web", "Windows"},
      {"LG webOS TV", "Emby", "Emby for LG", "webOS"},
      {"iPhone", "Emby", "Emby for iOS", "iOS"},
      {"AppleTV", "Infuse", "Infuse", "tvOS"},
  };
  // Since 5 divides 20, a viewer keeps the same device throughout: index 27 is viewer 7 on device
  // row 2, and so is index 47.
  const std::int64_t viewer = index % 20;
  const bool episode = index % 3 == 0;
  const auto& device = kDevices[index % 5];
  // Episodes last 45 minutes, films 100 to 149: index 1 gives 101 minutes, or 6,060,000 ms.
  const std::int64_t total = (episode ? 45 : 100 + index % 50) * 60'000;
  FakeTracearrSession s;
  s.id = fmt::format("session-{}", index);
  s.serverId = index % 7 == 0 ? "" : "server-1";
  s.state = index % 11 == 0 ? "playing" : "stopped";
  s.mediaType = episode ? "episode" : "movie";
  // Films leave season and episode unset and episodes leave the year unset, which session() writes
  // as null.
  if (episode) {
    s.showTitle = fmt::format("Show {}", index % 300);
    s.mediaTitle = fmt::format("Episode {}", index % 10 + 1);
    s.seasonNumber = index % 4 + 1;
    s.episodeNumber = index % 10 + 1;
  } else {
    s.mediaTitle = fmt::format("Movie {} & More", index % 2000);
    s.year = 1980 + index % 40;
  }
  s.totalDurationMs = total;
  // Index 3 at revision 0 gives 111 % 100 = 11 percent of 2,700,000 ms, so 297,000; revision 1
  // gives 24 percent, so 648,000. Revisions 100 apart give the same progress.
  s.progressMs = (total * ((index * 37 + revision * 13) % 100)) / 100;
  // Nine tenths of the progress, so the time watched never exceeds the position reached: 297,000
  // gives 267,300.
  s.durationMs = s.progressMs - s.progressMs / 10;
  const auto started = platform::Time::unix(kGeneratedBase - index * 60);
  s.startedAt = started.formatRFC3339();
  // Playing sessions (index 0, 11, 22 and so on) keep an empty stop time.
  if (s.state == "stopped") s.stoppedAt = started.add(std::chrono::minutes(40)).formatRFC3339();
  s.watched = index % 4 == 0;
  s.device = device[0];
  s.player = device[1];
  s.product = device[2];
  s.platform = device[3];
  s.isTranscode = index % 6 == 0;
  s.videoDecision = s.isTranscode ? "transcode" : "directplay";
  s.sourceVideoCodec = index % 2 == 0 ? "hevc" : "h264";
  s.sourceAudioCodec = index % 5 == 0 ? "eac3" : "aac";
  s.userId = fmt::format("user-{:02}", viewer);
  s.username = fmt::format("Viewer{:02}", viewer);
  return session(s);
}

// opts is read without the lock because it is set before serving starts and not changed
// afterwards; hold mu for every other field.
struct FakeTracearr::State {
  FakeTracearrOptions opts;
  mutable std::mutex mu;
  std::vector<Stored> sessions;
  std::int64_t generated = 0;  // > 0: the history is generated, this many sessions
  std::int64_t revision = 0;
  std::optional<std::int64_t> reportedTotal;
  bool endless = false;
  std::vector<FakeTracearrUser> users;
  bool usersEndless = false;

  StandInReply route(const StandInRequest& r) {
    // The key is checked first, so a POST with a wrong key gets 401, not 405.
    if (r.header.get("Authorization") != "Bearer " + opts.apiKey) {
      return reply(401, R"({"error":"Unauthorized"})");
    }
    if (r.method != "GET") return reply(405, R"({"error":"Method Not Allowed"})");
    const std::int64_t page = param(r.query, "page", 1, 1, INT32_MAX);
    const std::int64_t size = param(r.query, "pageSize", 100, 1, 1000);
    // Zero-based index of the page's first item: page 3 of 100 starts at 200. The limits on both
    // factors keep the product well within 64 bits.
    const std::int64_t first = (page - 1) * size;
    if (r.path == "/api/v1/public/history") return history(r, page, size, first);
    if (r.path == "/api/v1/public/users") return userPage(page, size, first);
    return reply(404, R"({"error":"Not Found"})");
  }

  StandInReply history(const StandInRequest& r, std::int64_t page, std::int64_t size,
                       std::int64_t first) {
    std::lock_guard lock(mu);
    std::vector<std::string> made;  // generated sessions of this page
    std::vector<std::string_view> items;
    std::int64_t total = 0;
    // Endless mode wins over a generated history, which wins over the explicit one. The "serverId"
    // filter applies to the explicit history alone.
    if (endless || generated > 0) {
      // With 250 generated sessions, page 3 of 100 covers 200 to 249; page 4 starts past the end
      // and stays empty.
      const std::int64_t end = endless ? first + size : std::min(first + size, generated);
      for (std::int64_t i = first; i < end; ++i) made.push_back(generatedSession(i, revision));
      // Views are taken only once made is complete, since a push_back that reallocates would leave
      // earlier views dangling.
      for (const std::string& s : made) items.push_back(s);
      total = endless ? 0 : generated;
    } else {
      const std::string_view server = r.query.get("serverId");
      std::int64_t seen = 0;
      for (const Stored& s : sessions) {
        if (!server.empty() && s.serverId != server) continue;
        if (seen >= first && seen < first + size) items.push_back(s.json);
        // Counts every match, on the page or not, so the total covers the whole filtered history.
        // With five matches, page 2 of size 2 takes numbers 2 and 3 and reports 5.
        ++seen;
      }
      total = seen;
    }
    if (reportedTotal) total = *reportedTotal;
    // The body is built while the lock is held, because items may point into sessions.
    return reply(200, pageAnswer(items, total, page, size));
  }

  StandInReply userPage(std::int64_t page, std::int64_t size, std::int64_t first) {
    std::lock_guard lock(mu);
    std::vector<std::string> made;
    if (usersEndless) {
      for (std::int64_t i = first; i < first + size; ++i) {
        made.push_back(userJSON({fmt::format("user-{}", i), fmt::format("user{}", i), 1}));
      }
    } else {
      const auto n = static_cast<std::int64_t>(users.size());
      for (std::int64_t i = first; i < std::min(first + size, n); ++i) {
        made.push_back(userJSON(users[static_cast<std::size_t>(i)]));
      }
    }
    std::vector<std::string_view> items(made.begin(), made.end());
    // Endless: a total always a page ahead of the one asked, so a reader never sees the end.
    const std::int64_t total =
        usersEndless ? (page + 1) * size : static_cast<std::int64_t>(users.size());
    return reply(200, pageAnswer(items, total, page, size));
  }
};

FakeTracearr::FakeTracearr(FakeTracearrOptions options) : state_(std::make_shared<State>()) {
  state_->opts = std::move(options);
  // The handler holds its own reference to the state. The state_ member is destroyed before the
  // StandIn base, so the handler must not depend on it.
  serve([s = state_](const StandInRequest& r) { return s->route(r); });
}

FakeTracearr::~FakeTracearr() = default;

const std::string& FakeTracearr::apiKey() const { return state_->opts.apiKey; }

void FakeTracearr::setSessions(std::vector<std::string> sessions) {
  std::vector<Stored> parsed;
  parsed.reserve(sessions.size());
  // Parsing happens before the lock is taken, so requests wait only for the swap and see either
  // the old list or the new one.
  for (std::string& s : sessions) parsed.push_back(stored(std::move(s)));
  std::lock_guard lock(state_->mu);
  state_->sessions = std::move(parsed);
  // Without this reset a earlier generate() would keep hiding the explicit sessions.
  state_->generated = 0;
}

void FakeTracearr::setSession(std::size_t index, std::string session) {
  Stored s = stored(std::move(session));
  std::lock_guard lock(state_->mu);
  // Throws std::out_of_range for an index past the end, which after generate() means any index, as
  // that empties the list.
  state_->sessions.at(index) = std::move(s);
}

void FakeTracearr::generate(std::int64_t count, std::int64_t revision) {
  std::lock_guard lock(state_->mu);
  state_->sessions.clear();
  // Only the count and revision are kept. A count of 0 leaves an empty history.
  state_->generated = count;
  state_->revision = revision;
}

void FakeTracearr::setReportedTotal(std::optional<std::int64_t> total) {
  std::lock_guard lock(state_->mu);
  // Overrides the total in every history mode without changing which sessions are sent; user pages
  // ignore it.
  state_->reportedTotal = total;
}

void FakeTracearr::setEndless(bool endless) {
  std::lock_guard lock(state_->mu);
  // The stored or generated history is kept, so switching this off brings it back.
  state_->endless = endless;
}

void FakeTracearr::setUsers(std::vector<FakeTracearrUser> users) {
  std::lock_guard lock(state_->mu);
  // Does not switch off endless users, which keep hiding this list until setUsersEndless(false).
  state_->users = std::move(users);
}

void FakeTracearr::setUsersEndless(bool endless) {
  std::lock_guard lock(state_->mu);
  state_->usersEndless = endless;
}

}  // namespace halvo::testing
