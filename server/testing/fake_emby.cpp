/*
 * Runs an in-process HTTP server that answers like an Emby media server from a generated
 * catalogue, so that tests can drive a client against it. A request is read in full, recorded,
 * matched against the scripted faults and routed to a handler that writes into a recorder; what
 * was recorded is then sent, late, cut or held back if a fault says so. State holds the catalogue,
 * users, sessions, devices and faults, and its mutex covers the building of an answer but not the
 * waiting or sending. The public methods take the same mutex to inspect or change that state while
 * the server runs. The constructor must fill the users before it loads a state file and must be
 * listening before the server thread starts; the destructor closes the server before it joins that
 * thread.
 */
#include "testing/fake_emby.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/core/crypto.h"
#include "platform/http/server.h"
#include "platform/json/json.h"
#include "platform/core/text.h"
#include "platform/core/timeutil.h"
#include "testing/fake_emby_catalogue.h"

namespace halvo::testing {

namespace json = platform::json;
using fakeemby::Catalogue;
using fakeemby::Entity;
using fakeemby::RenderOptions;
using fakeemby::UserData;
using platform::http::asciiEqualFold;
using platform::http::Request;
using platform::http::ResponseRecorder;
using platform::http::ResponseWriter;
using platform::Time;
using platform::http::Values;

namespace {

// 16 << 20 is 16,777,216 bytes, or 16 MiB; handle() passes it as the ceiling when it reads a
// request body.
constexpr std::uint64_t kMaxRequestBody = 16u << 20;

// Cuts at any single character of seps, trims the parts and drops the blank ones: "a, b,," at ","
// gives "a" and "b". The parts are views into the caller's text, so that text must outlive the
// result.
std::vector<std::string_view> split(std::string_view s, std::string_view seps) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto at = s.find_first_of(seps);
    std::string_view part = s.substr(0, at);
    if (!platform::trimSpace(part).empty()) out.push_back(platform::trimSpace(part));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

// Compares whole entries without regard to case, so "movie" is found in "Movie,Series" but "Mov"
// is not. An empty list holds nothing; callers that read an empty filter as "no filter" test for
// that first.
bool listHas(std::string_view list, std::string_view value, std::string_view seps = ",") {
  for (auto v : split(list, seps)) {
    if (asciiEqualFold(v, value)) return true;
  }
  return false;
}

// A missing, an empty and a malformed number all come back as nullopt, so a bad Limit behaves like
// no Limit instead of failing the request.
std::optional<std::int64_t> intParam(const Values& q, std::string_view key) {
  std::string_view v = q.get(key);
  if (v.empty()) return std::nullopt;
  auto n = platform::parseInt64(v);
  if (!n) return std::nullopt;
  return *n;
}

// The fallback serves only a missing or empty value. Any other text than "true" is false, so
// EnableImages=1 turns images off although their fallback is true.
bool boolParam(const Values& q, std::string_view key, bool fallback) {
  std::string_view v = q.get(key);
  if (v.empty()) return fallback;
  return asciiEqualFold(v, "true");
}

// A date that does not parse is treated like a missing one, so the filter that asked for it does
// not apply.
std::optional<Time> timeParam(const Values& q, std::string_view key) {
  std::string_view v = q.get(key);
  if (v.empty()) return std::nullopt;
  auto t = Time::parseRFC3339(v);
  if (!t) return std::nullopt;
  return *t;
}

// Emby reads query keys without regard to case.
Values canonicalQuery(const Values& q) {
  // The spellings that the handlers look up. A new parameter has to be listed here as well, or a
  // client that sends it in another case will not be understood.
  static constexpr std::string_view kKeys[] = {"AdjacentTo",
                                               "AnyProviderIdEquals",
                                               "EnableImageTypes",
                                               "EnableImages",
                                               "EnableTotalRecordCount",
                                               "EnableUserData",
                                               "ExcludeItemIds",
                                               "ExcludeItemTypes",
                                               "Fields",
                                               "Filters",
                                               "Genres",
                                               "Height",
                                               "Hide",
                                               "Id",
                                               "Ids",
                                               "ImageTypeLimit",
                                               "IncludeItemTypes",
                                               "IsFavorite",
                                               "IsPlayed",
                                               "Limit",
                                               "MaxHeight",
                                               "MaxPremiereDate",
                                               "MaxWidth",
                                               "MediaTypes",
                                               "MinDateLastSaved",
                                               "MinPremiereDate",
                                               "NameStartsWith",
                                               "ParentId",
                                               "Person",
                                               "PersonIds",
                                               "Quality",
                                               "Recursive",
                                               "SearchTerm",
                                               "Season",
                                               "SeasonId",
                                               "SeriesId",
                                               "SortBy",
                                               "SortOrder",
                                               "StartIndex",
                                               "StartItemId",
                                               "Studios",
                                               "Tag",
                                               "UserId",
                                               "Width",
                                               "Years"};
  // Unknown keys are carried over as they were sent. Two spellings of one key are merged under the
  // known one: "limit=5" and "Limit=6" both end up as values of Limit.
  Values out;
  for (const auto& [key, values] : q) {
    std::string k = key;
    for (auto known : kKeys) {
      if (asciiEqualFold(known, key)) k = std::string(known);
    }
    for (const auto& v : values) out.add(k, v);
  }
  return out;
}

// Header fields, then status, then body: the order in which an HTTP answer goes out, so a handler
// must add its own header fields before it calls this.
void writeText(ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  (void)w.write(text);
}

// The body must already be finished JSON; it is passed on as it is.
void writeJSON(ResponseWriter& w, int status, std::string_view body) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.write(body);
}

// Emby's authorization header: MediaBrowser Client="...", Device="...", ...
std::map<std::string, std::string> parseAuthorization(std::string_view v) {
  // For MediaBrowser Client="Web", Device="TV" the result is Client=Web and Device=TV. The first
  // word, the scheme, is skipped, and text without a space gives an empty map. When a key comes
  // twice the later value stays.
  std::map<std::string, std::string> out;
  auto sp = v.find(' ');
  if (sp == std::string_view::npos) return out;
  v.remove_prefix(sp + 1);
  while (!v.empty()) {
    while (!v.empty() && (v.front() == ' ' || v.front() == ',')) v.remove_prefix(1);
    // Spaces and commas before the key are already gone here. A tail without "=" ends the parse
    // and keeps the pairs found so far.
    auto eq = v.find('=');
    if (eq == std::string_view::npos) break;
    std::string key(platform::trimSpace(v.substr(0, eq)));
    v.remove_prefix(eq + 1);
    std::string value;
    if (!v.empty() && v.front() == '"') {
      auto end = v.find('"', 1);
      // With "Web" in quotes the closing quote is at 4, so 3 characters from position 1 are taken
      // and 5 are removed. Commas inside the quotes stay in the value, and a missing closing quote
      // makes the rest of the header the value.
      value = std::string(v.substr(1, end == std::string_view::npos ? v.npos : end - 1));
      v.remove_prefix(end == std::string_view::npos ? v.size() : end + 1);
    } else {
      auto end = v.find(',');
      value = std::string(platform::trimSpace(v.substr(0, end)));
      // The comma is left in place for the skipping loop at the top of the next round.
      v.remove_prefix(end == std::string_view::npos ? v.size() : end);
    }
    out[key] = value;
  }
  return out;
}

}  // namespace

// Parsed anew at each call from the recorded header, so the record keeps what the client really
// sent.
std::map<std::string, std::string> RecordedRequest::authorization() const {
  return parseAuthorization(header.get("X-Emby-Authorization"));
}

// Everything behind FakeEmby's public face. The server thread and the test's own thread both reach
// it, so whatever can change after construction is touched with mu held.
struct FakeEmby::State {
  // Holds the user's id and not a pointer, so it can be written to the state file and checked
  // against the users again at each request. The device id is what deleteDevice() uses to find the
  // sessions to end.
  struct Session {
    std::string userId;
    std::string deviceId;
  };
  // A fault with its two counters: seen counts the requests that matched it, applied those it
  // really changed. matchFault() uses the first for skip and the second for times.
  struct ActiveFault {
    FakeEmbyFault fault;
    int seen = 0;
    int applied = 0;
  };
  // For an authenticated call, user is null exactly when apiKey is true, and mayActAs() relies on
  // that. Before route() has authenticated the call both are unset, so the two public handlers
  // must not read it.
  struct Caller {
    bool apiKey = false;
    const FakeEmbyUser* user = nullptr;  // null for the API key
    std::string token;
  };
  // What one handler sees.
  struct Call {
    // Request, writer and body belong to handle() and are only borrowed, so a Call must not
    // outlive the request. The writer is the recorder, not the client's connection.
    Request& req;
    ResponseWriter& w;
    // The path's segments, percent-decoded and without a leading "emby"; route() and the handlers
    // count positions from there.
    std::vector<std::string> seg;
    const std::string& body;
    Values q;  // the query with Emby's spelling of each known key, whatever case was sent
    Caller caller;
    bool ignoreRange = false;
    platform::http::SharedBytes shared;  // the body, when it is the fixed image
  };

  FakeEmbyOptions opts;
  platform::http::SharedBytes fixedImage;  // every image, when opts.imageBytes is set
  // Taken once, so the generated catalogue and the activity dates in users and devices refer to
  // the same moment for the life of the server.
  Time now = Time::now().utc();
  // Mutable so that const readers such as requests() and devices() can lock it too.
  mutable std::mutex mu;
  Catalogue cat;
  // Filled in the constructor and not changed afterwards; pointers to its elements, as in Caller,
  // stay good for that reason.
  std::vector<FakeEmbyUser> users;
  // Keyed by user and item together. An entry appears at the first change, so a missing one means
  // untouched, not an error.
  std::unordered_map<std::string, UserData> userData;
  // Per user id: items the user may not see (library access, parental control).
  std::unordered_map<std::string, std::set<std::string, std::less<>>> hidden;
  std::unordered_map<std::string, Session> sessions;  // by token
  std::vector<FakeEmbyDevice> devices;
  // Starts at 2 because the constructor gives id "1" to the device it seeds.
  int nextDeviceId = 2;
  // Grows by one entry a request while opts.recordRequests is set, until clearRequests() empties
  // it.
  std::vector<RecordedRequest> recorded;
  // Kept in the order they were added, which is also the order in which matchFault() tries them.
  std::vector<ActiveFault> faults;
  std::unordered_map<std::string, std::string> trickplayFiles;  // set by the test, by item id
  // Feeds sign-in tokens, play session ids and the seeds for random sorting. It must not go back
  // while old tokens are valid, since the same number gives the same token again.
  std::uint64_t counter = 0;
  // Stays null when the state file could not be loaded, and the destructor takes that as its sign
  // that there is nothing to stop.
  std::unique_ptr<platform::http::Server> server;
  // The outcome of the start: the failure of the state file or of listen(), or success. It is
  // settled in the constructor.
  platform::Status listened;
  std::thread thread;
  std::string url;

  // --- helpers (called with mu held) -------------------------------------------------------

  const FakeEmbyUser* userById(std::string_view id) const {
    for (const auto& u : users) {
      if (u.id == id) return &u;
    }
    return nullptr;
  }
  const FakeEmbyUser* userByName(std::string_view name) const {
    for (const auto& u : users) {
      if (platform::equalFold(u.name, name)) return &u;
    }
    return nullptr;
  }
  // The first 32 hex digits of the SHA-256 of "token:1", "token:2" and so on. Tokens are therefore
  // repeatable from run to run, and a kept counter stops a restarted server from issuing a number
  // twice.
  std::string newToken() {
    return platform::sha256Hex(fmt::format("token:{}", ++counter)).substr(0, 32);
  }

  // --- the kept sign-ins and devices (opts.stateFile) ---------------------------------------

  platform::Status loadState() {
    std::ifstream in(opts.stateFile, std::ios::binary);
    if (!in) return platform::Ok();  // first start: nothing kept yet
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto bad = [&](std::string_view why) {
      return platform::Fail(fmt::format("state file {}: {}", opts.stateFile, why));
    };
    auto doc = json::parse(std::move(text));
    if (!doc || !doc->root().isObject()) return bad("not a JSON object");
    const auto root = doc->root();
    // A missing member and one that is not a string both read as empty text; the loops below
    // decide whether that matters.
    auto str = [](const json::Value& v, std::string_view key) {
      auto m = v.find(key);
      return m && m->asString() ? std::string(*m->asString()) : std::string();
    };
    auto number = [&](std::string_view key) -> std::optional<std::int64_t> {
      auto m = root.find(key);
      return m ? m->asInt64() : std::nullopt;
    };
    auto tokens = number("tokensIssued");
    auto nextDevice = number("nextDeviceId");
    // The upper bound keeps the device number well inside an int, whose largest value is
    // 2,147,483,647, with room left for the increments to come.
    if (!tokens || *tokens < 0 || !nextDevice || *nextDevice < 1 || *nextDevice > 1'000'000'000)
      return bad("counters missing or out of range");
    auto kept = root.find("sessions");
    auto keptDevices = root.find("devices");
    if (!kept || !kept->isArray() || !keptDevices || !keptDevices->isArray())
      return bad("sessions or devices missing");
    counter = static_cast<std::uint64_t>(*tokens);
    nextDeviceId = static_cast<int>(*nextDevice);
    sessions.clear();
    for (const auto s : kept->elements()) {
      std::string token = str(s, "token");
      // An entry without a token or with an unknown user is dropped and the rest still load. User
      // ids are derived from the names, so those of the built-in users match again after a
      // restart.
      if (token.empty() || userById(str(s, "userId")) == nullptr) continue;
      sessions[token] = Session{str(s, "userId"), str(s, "deviceId")};
    }
    // The file's list replaces the device seeded by the constructor, so that one comes back only
    // if it was saved and has not been deleted.
    devices.clear();
    for (const auto d : keptDevices->elements()) {
      devices.push_back({str(d, "id"), str(d, "reportedDeviceId"), str(d, "name"),
                         str(d, "appName"), str(d, "appVersion"), str(d, "lastUserId"),
                         str(d, "lastUserName")});
    }
    return platform::Ok();
  }

  // Rewrites the state file (mu held); a failure is told on standard error and the answer
  // goes out all the same.
  void saveState() const {
    // Without a configured file nothing is kept, and sign-ins last as long as the object does.
    if (opts.stateFile.empty()) return;
    std::string out;
    json::Writer w(out, {.escapeHTML = false});
    w.beginObject()
        .key("tokensIssued")
        .int64(static_cast<std::int64_t>(counter))
        .key("nextDeviceId")
        .int64(nextDeviceId);
    std::vector<const std::pair<const std::string, Session>*> ordered;
    for (const auto& s : sessions) ordered.push_back(&s);
    // A hash map has no order to rely on. Sorting by token makes the same state produce the same
    // file, whatever order the sessions came in.
    std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->first < b->first; });
    w.key("sessions").beginArray();
    for (const auto* s : ordered) {
      w.beginObject()
          .key("token")
          .string(s->first)
          .key("userId")
          .string(s->second.userId)
          .key("deviceId")
          .string(s->second.deviceId)
          .endObject();
    }
    w.endArray().key("devices").beginArray();
    for (const auto& d : devices) {
      w.beginObject()
          .key("id")
          .string(d.id)
          .key("reportedDeviceId")
          .string(d.reportedDeviceId)
          .key("name")
          .string(d.name)
          .key("appName")
          .string(d.appName)
          .key("appVersion")
          .string(d.appVersion)
          .key("lastUserId")
          .string(d.lastUserId)
          .key("lastUserName")
          .string(d.lastUserName)
          .endObject();
    }
    w.endArray().endObject();
    out += '\n';
    // The tokens are credentials: written to a private file that replaces the old one whole.
    const std::string tmp = opts.stateFile + ".tmp";
    // With mask 077 the file fopen creates gets mode 0600 instead of the usual wider one, so it is
    // private from its first byte. The mask belongs to the whole process, hence it is put back
    // right after the open.
    const mode_t old = ::umask(077);
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    ::umask(old);
    bool ok = f != nullptr && std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // fclose stands on the left so that it runs even when the write fell short. Its result counts
    // too, because buffered bytes may reach the disk only at this point.
    if (f != nullptr) ok = std::fclose(f) == 0 && ok;
    // chmod covers a temporary file left over from earlier, which keeps its old mode when it is
    // opened again. The rename comes last, so a reader finds either the old file or the complete
    // new one.
    if (ok) ok = ::chmod(tmp.c_str(), 0600) == 0 && std::rename(tmp.c_str(), opts.stateFile.c_str()) == 0;
    if (!ok) {
      std::fprintf(stderr, "fake emby: cannot write %s\n", opts.stateFile.c_str());
      // Takes away the partial copy; the previous state file is still in place.
      std::remove(tmp.c_str());
    }
  }

  // The first non-empty source decides: X-Emby-Token, then X-MediaBrowser-Token, then api_key in
  // the query. A wrong token in an earlier place is not made good by a right one in a later place.
  std::optional<Caller> authenticate(const Request& req) const {
    std::string token(req.header().get("X-Emby-Token"));
    if (token.empty()) token = std::string(req.header().get("X-MediaBrowser-Token"));
    if (token.empty()) token = std::string(req.query().get("api_key"));
    if (token.empty()) return std::nullopt;
    // The API key is compared before the sessions are searched, and its caller carries no user.
    if (token == opts.apiKey) return Caller{true, nullptr, token};
    auto it = sessions.find(token);
    if (it == sessions.end()) return std::nullopt;
    const FakeEmbyUser* u = userById(it->second.userId);
    // Checked at each request, so a session held for a disabled account is refused although its
    // token is known.
    if (u == nullptr || u->disabled) return std::nullopt;
    return Caller{false, u, token};
  }
  // The API key and administrators may act for anyone, others only for themselves. apiKey has to
  // be tested first, since user is null in that case.
  static bool mayActAs(const Caller& c, std::string_view userId) {
    return c.apiKey || c.user->administrator || c.user->id == userId;
  }

  // Whether the user may not see the item: it, or the series it belongs to, is hidden from them.
  bool hiddenFrom(std::string_view userId, const Entity& e) const {
    auto it = hidden.find(std::string(userId));
    if (it == hidden.end()) return false;
    return it->second.contains(e.id) || (!e.seriesId.empty() && it->second.contains(e.seriesId));
  }

  // Returns a copy, with default values for an item the user has not touched, so filters and
  // sorting need no special case.
  UserData data(std::string_view userId, std::string_view itemId) const {
    auto it = userData.find(fakeemby::userDataKey(userId, itemId));
    return it == userData.end() ? UserData{} : it->second;
  }
  // For the renderers, which take null as "no data for this user". The pointer leads into userData
  // and is meant for use under the same lock.
  const UserData* dataPtr(std::string_view userId, std::string_view itemId) const {
    auto it = userData.find(fakeemby::userDataKey(userId, itemId));
    return it == userData.end() ? nullptr : &it->second;
  }

  // Name, id, whether a password is set, the administrator flag and the disabled flag come from
  // the user; the rest is the same for everybody. The login and activity dates are the server's
  // start time, not the last real sign-in.
  std::string renderUser(const FakeEmbyUser& u) const {
    std::string out;
    json::Writer w(out, {.escapeHTML = false});
    w.beginObject()
        .key("Name")
        .string(u.name)
        .key("ServerId")
        .string(cat.serverId)
        .key("DateCreated")
        .string("2019-06-01T12:00:00.0000000Z")
        .key("Id")
        .string(u.id)
        .key("HasPassword")
        .boolean(!u.password.empty())
        .key("HasConfiguredPassword")
        .boolean(!u.password.empty())
        .key("HasConfiguredEasyPassword")
        .boolean(false)
        .key("EnableAutoLogin")
        .boolean(false)
        .key("LastLoginDate")
        .string(fakeemby::embyTime(now))
        .key("LastActivityDate")
        .string(fakeemby::embyTime(now))
        .key("Configuration")
        .beginObject()
        .key("PlayDefaultAudioTrack")
        .boolean(true)
        .key("DisplayMissingEpisodes")
        .boolean(false)
        .key("SubtitleMode")
        .string("Default")
        .key("EnableNextEpisodeAutoPlay")
        .boolean(true)
        .key("HidePlayedInLatest")
        .boolean(true)
        .endObject()
        .key("Policy")
        .beginObject()
        .key("IsAdministrator")
        .boolean(u.administrator)
        .key("IsHidden")
        .boolean(false)
        .key("IsHiddenRemotely")
        .boolean(false)
        .key("IsDisabled")
        .boolean(u.disabled)
        .key("EnableRemoteAccess")
        .boolean(true)
        .key("EnableMediaPlayback")
        .boolean(true)
        .key("EnableAudioPlaybackTranscoding")
        .boolean(true)
        .key("EnableVideoPlaybackTranscoding")
        .boolean(true)
        .key("EnablePlaybackRemuxing")
        .boolean(true)
        .key("EnableContentDownloading")
        .boolean(true)
        .key("EnableSubtitleDownloading")
        .boolean(true)
        .key("EnableAllFolders")
        .boolean(true)
        .key("SimultaneousStreamLimit")
        .int64(0)
        .endObject()
        .endObject();
    return out;
  }

  // Turns the query into what renderItem() should include. Images and user data are on unless
  // switched off; without ImageTypeLimit the default of RenderOptions stands.
  RenderOptions renderOptions(const Values& q) const {
    RenderOptions o;
    for (auto f : split(q.get("Fields"), ",")) o.fields.emplace(f);
    o.images = boolParam(q, "EnableImages", true);
    for (auto t : split(q.get("EnableImageTypes"), ",")) o.imageTypes.emplace(t);
    if (auto n = intParam(q, "ImageTypeLimit")) o.imageTypeLimit = static_cast<int>(*n);
    o.userData = boolParam(q, "EnableUserData", true);
    return o;
  }

  // A page of items as Emby's QueryResult.
  std::string page(const std::vector<const Entity*>& list, const Values& q, std::string_view userId,
                   const RenderOptions& o, bool countTotal = true) const {
    // StartIndex is raised to 0 if negative, and a missing Limit means the whole list. For 10
    // items, StartIndex=8 and Limit=5 the loop writes items 8 and 9 and stops at the end of the
    // list.
    std::int64_t start = std::max<std::int64_t>(0, intParam(q, "StartIndex").value_or(0));
    std::int64_t limit = intParam(q, "Limit").value_or(static_cast<std::int64_t>(list.size()));
    std::string out;
    json::Writer w(out, {.escapeHTML = false});
    w.beginObject().key("Items").beginArray();
    for (std::int64_t i = start; i < static_cast<std::int64_t>(list.size()) && i < start + limit;
         ++i) {
      const Entity& e = *list[static_cast<std::size_t>(i)];
      // renderItem() returns finished JSON, which goes in as it is; passing it as a string would
      // quote it.
      w.raw(fakeemby::renderItem(cat, e, o, dataPtr(userId, e.id)));
    }
    w.endArray();
    // The total is the length of the list before paging, so a client can tell how many pages there
    // are. With EnableTotalRecordCount=false the key is still written, as 0.
    bool total = countTotal && boolParam(q, "EnableTotalRecordCount", true);
    w.key("TotalRecordCount").int64(total ? static_cast<std::int64_t>(list.size()) : 0).endObject();
    return out;
  }

  // What a listing may show: films, series, seasons, episodes and the raw items added by a test.
  // Trailers and library folders are left out, and so is a removed item.
  bool listable(const Entity& e) const {
    return !e.removed && (e.type == "Movie" || e.type == "Series" || e.type == "Season" ||
                          e.type == "Episode" || e.raw);
  }

  // The candidates of GET /Users/{u}/Items before filters.
  std::vector<const Entity*> scope(const Values& q) const {
    std::vector<const Entity*> out;
    auto ids = split(q.get("Ids"), ",");
    std::string_view parentId = q.get("ParentId");
    bool recursive = boolParam(q, "Recursive", false);
    // Ids takes precedence over ParentId and Recursive. The result follows the catalogue's order,
    // not that of the ids, and kinds that listable() refuses, such as trailers, can be fetched
    // this way.
    if (!ids.empty()) {
      for (const auto& e : cat.entities) {
        if (e.removed) continue;
        if (std::find(ids.begin(), ids.end(), e.id) != ids.end()) out.push_back(&e);
      }
      return out;
    }
    if (!parentId.empty()) {
      const Entity* parent = cat.find(parentId);
      // An unknown parent gives an empty list, not an error.
      if (parent == nullptr) return out;
      for (const auto& e : cat.entities) {
        // Raw items are passed over because addRawItem() gives them no parent.
        if (!listable(e) || e.raw) continue;
        bool child = e.parentId == parent->id;
        // Recursive adds what lies deeper. An episode whose parentId names its season is found
        // from the series through its seriesId; seen from the shows library, seasons and episodes
        // are included by their type.
        bool below = child || e.seriesId == parent->id ||
                     (parent->id == cat.showsViewId && (e.type == "Season" || e.type == "Episode"));
        if (recursive ? below : child) out.push_back(&e);
      }
      return out;
    }
    // Without a parent and without Recursive the question is for the top level, which is the
    // libraries themselves.
    if (!recursive) {
      for (const auto& e : cat.entities) {
        if (e.type == "CollectionFolder") out.push_back(&e);
      }
      return out;
    }
    for (const auto& e : cat.entities) {
      if (listable(e)) out.push_back(&e);
    }
    return out;
  }

  // All filters must hold together, while inside a list such as Genres one match is enough. The
  // keys are looked up in their known spelling, so q has to come from canonicalQuery().
  bool passes(const Entity& e, const Values& q, std::string_view userId) const {
    // Tested first, so that hiding works on raw items too, which skip most of what follows.
    if (hiddenFrom(userId, e)) return false;
    if (auto inc = q.get("IncludeItemTypes"); !inc.empty() && !listHas(inc, e.type)) return false;
    if (auto exc = q.get("ExcludeItemTypes"); !exc.empty() && listHas(exc, e.type)) return false;
    // Video is the one media type that can match; a query for Audio alone finds nothing.
    if (auto mt = q.get("MediaTypes"); !mt.empty() && !(listHas(mt, "Video") && e.isVideo()))
      return false;
    if (e.raw) return true;  // odd items added by a test pass every other filter
    UserData d = data(userId, e.id);
    // Each name listed in Filters must hold, and a name not known here is passed over without
    // effect.
    for (auto f : split(q.get("Filters"), ",")) {
      if (asciiEqualFold(f, "IsFavorite") && !d.favorite) return false;
      if (asciiEqualFold(f, "IsPlayed") && !d.played) return false;
      if (asciiEqualFold(f, "IsUnplayed") && d.played) return false;
      // Resumable means started but not finished: a position above 0 and no played mark.
      if (asciiEqualFold(f, "IsResumable") && !(d.positionTicks > 0 && !d.played)) return false;
      if (asciiEqualFold(f, "HasBackdrop") && !e.backdrop) return false;
      if (asciiEqualFold(f, "IsFolder") && !e.isFolder()) return false;
      if (asciiEqualFold(f, "IsNotFolder") && e.isFolder()) return false;
    }
    // has() tells "not asked" from "asked for false": without the key played and unplayed items
    // both pass, with IsPlayed=false only the unplayed ones.
    if (q.has("IsPlayed") && boolParam(q, "IsPlayed", false) != d.played) return false;
    if (q.has("IsFavorite") && boolParam(q, "IsFavorite", false) != d.favorite) return false;
    if (auto term = q.get("SearchTerm"); !term.empty()) {
      if (platform::toLower(e.name).find(platform::toLower(term)) == std::string::npos)
        return false;
    }
    if (auto prefix = q.get("NameStartsWith"); !prefix.empty()) {
      // Compares the sort name, whereas SearchTerm above looks anywhere in the display name.
      if (!platform::toLower(e.sortName).starts_with(platform::toLower(prefix))) return false;
    }
    if (auto genres = q.get("Genres"); !genres.empty()) {
      bool any = false;
      // Split at "|" and not at commas, so a genre whose name contains a comma can be asked for.
      for (auto g : split(genres, "|")) {
        for (const auto& have : e.genres) any = any || platform::equalFold(have, g);
      }
      if (!any) return false;
    }
    if (auto studios = q.get("Studios"); !studios.empty()) {
      bool any = false;
      for (auto s : split(studios, "|")) {
        // The item stores positions in cat.studios, not names. People below are stored the same
        // way, as a position in cat.entities together with a role.
        for (auto idx : e.studios) any = any || platform::equalFold(cat.studios[idx].name, s);
      }
      if (!any) return false;
    }
    if (auto persons = q.get("PersonIds"); !persons.empty()) {
      bool any = false;
      for (auto p : split(persons, ",|")) {
        for (const auto& [idx, role] : e.people) any = any || cat.entities[idx].id == p;
      }
      if (!any) return false;
    }
    if (auto person = q.get("Person"); !person.empty()) {
      bool any = false;
      // Person is one whole name and is not split; lists are for PersonIds.
      for (const auto& [idx, role] : e.people)
        any = any || platform::equalFold(cat.entities[idx].name, person);
      if (!any) return false;
    }
    if (auto years = q.get("Years");
        !years.empty() && !listHas(years, std::to_string(e.productionYear))) {
      return false;
    }
    if (auto t = timeParam(q, "MinPremiereDate")) {
      // An item without a premiere date fails as soon as either bound is given. Both bounds
      // include the day named: only strictly earlier or strictly later dates are refused.
      if (e.premiereDate.isZero() || e.premiereDate < *t) return false;
    }
    if (auto t = timeParam(q, "MaxPremiereDate")) {
      if (e.premiereDate.isZero() || e.premiereDate > *t) return false;
    }
    // An item saved exactly at the given time passes, so asking again with the last seen time
    // returns that item once more.
    if (auto t = timeParam(q, "MinDateLastSaved"); t && e.lastSaved < *t) return false;
    if (auto any = q.get("AnyProviderIdEquals"); !any.empty()) {
      bool found = false;
      for (auto pair : split(any, ",")) {
        // Cut at the first dot: "imdb.tt12" asks for provider imdb with the value tt12, both
        // compared without regard to case. Entries without a dot are skipped, and if no entry is
        // left to match, the item fails.
        auto dot = pair.find('.');
        if (dot == std::string_view::npos) continue;
        for (const auto& [k, v] : e.providerIds) {
          found = found || (asciiEqualFold(k, pair.substr(0, dot)) &&
                            asciiEqualFold(v, pair.substr(dot + 1)));
        }
      }
      if (!found) return false;
    }
    if (auto ex = q.get("ExcludeItemIds"); !ex.empty() && listHas(ex, e.id)) return false;
    return true;
  }

  // Orders the list in place by the SortBy keys, where a later key breaks the ties of the earlier
  // ones. Without SortBy the catalogue's order stays. It moves the shared counter, so it is not
  // const and needs the lock.
  void sortItems(std::vector<const Entity*>& list, const Values& q, std::string_view userId) {
    auto keys = split(q.get("SortBy"), ",");
    if (keys.empty()) return;
    // One direction applies to the whole key list.
    bool descending = asciiEqualFold(q.get("SortOrder"), "Descending");
    // A new seed for each sorted request, so two requests with SortBy=Random are shuffled
    // differently, and so are two pages of one random list.
    std::uint64_t seed = ++counter;
    // The keys named once, not at every comparison of a list of thousands.
    enum class Key {
      kSortName, kName, kDateCreated, kPremiereDate, kProductionYear, kCommunityRating,
      kRuntime, kDatePlayed, kPlayCount, kRandom, kNone
    };
    static constexpr std::pair<std::string_view, Key> kNames[] = {
        {"SortName", Key::kSortName},         {"Name", Key::kName},
        {"DateCreated", Key::kDateCreated},   {"PremiereDate", Key::kPremiereDate},
        {"ProductionYear", Key::kProductionYear}, {"CommunityRating", Key::kCommunityRating},
        {"Runtime", Key::kRuntime},           {"DatePlayed", Key::kDatePlayed},
        {"PlayCount", Key::kPlayCount},       {"Random", Key::kRandom}};
    std::vector<Key> kinds;
    for (auto k : keys) {
      // An unknown key stays kNone, which compares as equal and leaves the decision to the next
      // key.
      Key kind = Key::kNone;
      for (const auto& [name, key] : kNames) {
        if (asciiEqualFold(k, name)) kind = key;
      }
      kinds.push_back(kind);
    }
    auto cmp = [&](const Entity* a, const Entity* b) -> int {
      for (Key kind : kinds) {
        int c = 0;
        // Gives -1, 0 or 1 and uses nothing but "<", so it serves text, numbers and times alike.
        auto three = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
        switch (kind) {
          case Key::kSortName:
            c = three(platform::toLower(a->sortName), platform::toLower(b->sortName));
            break;
          case Key::kName:
            c = three(platform::toLower(a->name), platform::toLower(b->name));
            break;
          case Key::kDateCreated:
            c = three(a->dateCreated, b->dateCreated);
            break;
          case Key::kPremiereDate:
            c = three(a->premiereDate, b->premiereDate);
            break;
          case Key::kProductionYear:
            c = three(a->productionYear, b->productionYear);
            break;
          case Key::kCommunityRating:
            // An item without a rating is ranked as if it were rated 0.
            c = three(a->communityRating.value_or(0), b->communityRating.value_or(0));
            break;
          case Key::kRuntime:
            c = three(a->runTimeTicks, b->runTimeTicks);
            break;
          case Key::kDatePlayed:
            c = three(data(userId, a->id).lastPlayed, data(userId, b->id).lastPlayed);
            break;
          case Key::kPlayCount:
            c = three(data(userId, a->id).playCount, data(userId, b->id).playCount);
            break;
          case Key::kRandom: {
            // The hash depends only on the item and the seed, so two items compare the same way
            // throughout one sort. Drawing a fresh random number per comparison would break the
            // consistent order that std::stable_sort requires.
            auto h = [&](const Entity* e) {
              return std::hash<std::string>{}(e->id + std::to_string(seed));
            };
            c = three(h(a), h(b));
            break;
          }
          case Key::kNone:
            break;
        }
        // The first key that differs decides. With ProductionYear descending, 2001 against 1999
        // gives c = 1, turned into -1, so 2001 comes first.
        if (c != 0) return descending ? -c : c;
      }
      return 0;
    };
    // Stable, so items equal in all keys keep the catalogue's order and pages do not shift between
    // requests.
    std::stable_sort(list.begin(), list.end(),
                     [&](const Entity* a, const Entity* b) { return cmp(a, b) < 0; });
  }

  // The entities by descending key, ties in catalogue order.
  template <class Key>
  static std::vector<const Entity*> highestFirst(std::vector<std::pair<Key, const Entity*>> keyed) {
    // Used by nextUp() with times and by similar() with scores. Only the key is compared, never
    // the pointer, which would make ties depend on memory addresses.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<const Entity*> out;
    for (const auto& k : keyed) out.push_back(k.second);
    return out;
  }

  // The series' remaining episodes in viewing order, by season number first and episode number
  // second: (1, 10) comes before (2, 1). nextUp() and episodes() both depend on this order.
  std::vector<const Entity*> episodesOf(std::string_view seriesId) const {
    std::vector<const Entity*> eps;
    for (const auto& e : cat.entities) {
      if (!e.removed && e.type == "Episode" && e.seriesId == seriesId) eps.push_back(&e);
    }
    std::stable_sort(eps.begin(), eps.end(), [](const Entity* a, const Entity* b) {
      return std::pair(a->parentIndexNumber, a->indexNumber) <
             std::pair(b->parentIndexNumber, b->indexNumber);
    });
    return eps;
  }

  // The user a call acts for: the path's or query's user id, checked against the caller.
  // Answers the refusal itself and returns null when the call may not go on.
  const FakeEmbyUser* actingUser(Call& c, std::string_view userId) const {
    // With no id given, a signed-in caller acts for itself. The API key belongs to nobody, so it
    // has to name a user.
    if (userId.empty()) {
      if (c.caller.user != nullptr) return c.caller.user;
      writeText(c.w, 400, "UserId is required");
      return nullptr;
    }
    const FakeEmbyUser* u = userById(userId);
    // Whether the user exists is checked before the caller's rights, so an unknown id gives 404
    // and somebody else's gives 403.
    if (u == nullptr) {
      writeText(c.w, 404, "User not found");
      return nullptr;
    }
    if (!mayActAs(c.caller, userId)) {
      writeText(c.w, 403, "Access denied");
      return nullptr;
    }
    return u;
  }

  // --- handlers -----------------------------------------------------------------------------

  void publicInfo(Call& c) const {
    // Reachable without a token. The address reported is the one the server is really listening
    // on, stored before the server thread starts.
    std::string out;
    json::Writer w(out, {.escapeHTML = false});
    w.beginObject()
        .key("LocalAddress")
        .string(url)
        .key("LocalAddresses")
        .beginArray()
        .string(url)
        .endArray()
        .key("RemoteAddresses")
        .beginArray()
        .endArray()
        .key("ServerName")
        .string("Halvo Stand-in Emby")
        .key("Version")
        .string("4.8.11.0")
        .key("Id")
        .string(cat.serverId)
        .endObject();
    writeJSON(c.w, 200, out);
  }

  // Checks the device header, the body, the password and the disabled flag in that order, then
  // opens a session, updates the device list and saves both. The new token goes back together with
  // the user and a session description.
  void authenticateByName(Call& c) {
    auto auth = parseAuthorization(c.req.header().get("X-Emby-Authorization"));
    // Sessions and devices are tied together by this id; without it deleteDevice() could not sign
    // the session out.
    if (auth.find("DeviceId") == auth.end() || auth["DeviceId"].empty()) {
      return writeText(c.w, 400, "DeviceId is required");
    }
    auto doc = json::parse(c.body);
    if (!doc || !doc->root().isObject()) return writeText(c.w, 400, "Invalid request body");
    auto text = [&](std::string_view key) {
      auto v = doc->root().find(key);
      return v && v->asString() ? std::string(*v->asString()) : std::string();
    };
    const FakeEmbyUser* u = userByName(text("Username"));
    // Pw wins whenever the member is present, even if it is empty; Password is read only in its
    // absence.
    std::string pw = doc->root().find("Pw") ? text("Pw") : text("Password");
    // An unknown name and a wrong password get the same answer. The disabled message comes only
    // after the password was right.
    if (u == nullptr || u->password != pw)
      return writeText(c.w, 401, "Invalid username or password entered.");
    if (u->disabled) return writeText(c.w, 401, "User account has been disabled.");

    std::string token = newToken();
    sessions[token] = Session{u->id, auth["DeviceId"]};
    // One row per reported device id: signing in again from the same device renews its row and
    // adds none, although each sign-in gets its own token.
    auto dev = std::find_if(devices.begin(), devices.end(), [&](const FakeEmbyDevice& d) {
      return d.reportedDeviceId == auth["DeviceId"];
    });
    if (dev == devices.end()) {
      devices.push_back({std::to_string(nextDeviceId++), auth["DeviceId"], "", "", "", "", ""});
      // push_back may move the vector's elements, which makes the old iterator unusable, so it is
      // taken afresh.
      dev = devices.end() - 1;
    }
    // The [] operator supplies empty text for parts the header did not carry, which clears what an
    // earlier sign-in had left there.
    dev->name = auth["Device"];
    dev->appName = auth["Client"];
    dev->appVersion = auth["Version"];
    dev->lastUserId = u->id;
    dev->lastUserName = u->name;
    // Saved before the answer is built, so a token the client holds has already been offered to
    // the state file.
    saveState();

    std::string out;
    json::Writer w(out, {.escapeHTML = false});
    w.beginObject().key("User").raw(renderUser(*u));
    // The session's id is a hash of the token, so it is steady for one sign-in and differs from
    // the token itself.
    w.key("SessionInfo")
        .beginObject()
        .key("PlayableMediaTypes")
        .beginArray()
        .endArray()
        .key("Id")
        .string(platform::sha256Hex(token).substr(0, 32))
        .key("ServerId")
        .string(cat.serverId)
        .key("UserId")
        .string(u->id)
        .key("UserName")
        .string(u->name)
        .key("Client")
        .string(auth["Client"])
        .key("LastActivityDate")
        .string(fakeemby::embyTime(Time::now()))
        .key("DeviceName")
        .string(auth["Device"])
        .key("DeviceId")
        .string(auth["DeviceId"])
        .key("ApplicationVersion")
        .string(auth["Version"])
        .key("SupportsRemoteControl")
        .boolean(false)
        .endObject();
    w.key("AccessToken").string(token).key("ServerId").string(cat.serverId).endObject();
    writeJSON(c.w, 200, out);
  }

  // Ends the one session that made the call; the device stays in the list. Called with the API key
  // it finds no session to erase and still answers 204.
  void logout(Call& c) {
    sessions.erase(c.caller.token);
    saveState();
    c.w.WriteHeader(204);
  }

  // The list is returned whole, without paging. The activity date is the server's start time for
  // each device.
  void listDevices(Call& c) const {
    std::string out;
    json::Writer w(out, {.escapeHTML = false});
    w.beginObject().key("Items").beginArray();
    for (const auto& d : devices) {
      w.beginObject()
          .key("Name")
          .string(d.name)
          .key("Id")
          .string(d.id)
          .key("ReportedDeviceId")
          .string(d.reportedDeviceId)
          .key("LastUserName")
          .string(d.lastUserName)
          .key("AppName")
          .string(d.appName)
          .key("AppVersion")
          .string(d.appVersion)
          .key("LastUserId")
          .string(d.lastUserId)
          .key("DateLastActivity")
          .string(fakeemby::embyTime(now))
          .endObject();
    }
    w.endArray()
        .key("TotalRecordCount")
        .int64(static_cast<std::int64_t>(devices.size()))
        .endObject();
    writeJSON(c.w, 200, out);
  }

  void deleteDevice(Call& c) {
    // This is the id from the device list, such as "1", not the id the device reported for itself.
    std::string id(c.q.get("Id"));
    if (id.empty()) return writeText(c.w, 400, "Id is required");
    auto it = std::find_if(devices.begin(), devices.end(),
                           [&](const FakeEmbyDevice& d) { return d.id == id; });
    if (it == devices.end()) return writeText(c.w, 404, "Device not found");
    // Copied first, because erasing the entry makes the iterator useless, and the sessions are
    // found by this value.
    std::string reported = it->reportedDeviceId;
    devices.erase(it);
    // Deleting a device signs it out.
    std::erase_if(sessions, [&](const auto& s) { return s.second.deviceId == reported; });
    saveState();
    c.w.WriteHeader(204);
  }

  void listUsers(Call& c) const {
    // Emby answers this call with a bare array, not with an Items object. A length above 1 means
    // that something already follows the bracket, so a comma is due.
    std::string out = "[";
    for (const auto& u : users) {
      if (out.size() > 1) out += ",";
      out += renderUser(u);
    }
    out += "]";
    writeJSON(c.w, 200, out);
  }

  // The part of a query that passes() reads: it looks each filter up once per candidate item,
  // so a long query (the library import's has a dozen other keys) is trimmed to them first.
  static Values filterQuery(const Values& q) {
    // Must name each key that passes() reads: one left out would be ignored by items() without a
    // sign. The comparison is exact, so the query has to be canonical already.
    static constexpr std::string_view kKeys[] = {
        "IncludeItemTypes", "ExcludeItemTypes", "MediaTypes",       "Filters",
        "IsPlayed",         "IsFavorite",       "SearchTerm",       "NameStartsWith",
        "Genres",           "Studios",          "PersonIds",        "Person",
        "Years",            "MinPremiereDate",  "MaxPremiereDate",  "MinDateLastSaved",
        "AnyProviderIdEquals", "ExcludeItemIds"};
    Values out;
    for (const auto& [key, values] : q) {
      if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) continue;
      for (const auto& v : values) out.add(key, v);
    }
    return out;
  }

  // The main listing: scope() picks the candidates, passes() filters them, sortItems() orders them
  // and page() cuts out the part wanted. Sorting comes before paging, or the pages would not join
  // up.
  void items(Call& c, std::string_view userId) {
    const FakeEmbyUser* u = actingUser(c, userId);
    if (u == nullptr) return;
    const Values& q = c.q;
    // Serves passes() alone; scope, order and page still need the full query.
    const Values filters = filterQuery(q);
    std::vector<const Entity*> list;
    for (const Entity* e : scope(q)) {
      if (passes(*e, filters, u->id)) list.push_back(e);
    }
    sortItems(list, q, u->id);
    writeJSON(c.w, 200, page(list, q, u->id, renderOptions(q)));
  }

  // Looks through the whole catalogue and not through scope(), so ParentId and Ids do not narrow
  // it. The order is fixed, latest played first, whatever SortBy says.
  void resume(Call& c, std::string_view userId) {
    const FakeEmbyUser* u = actingUser(c, userId);
    if (u == nullptr) return;
    const Values& q = c.q;
    std::vector<const Entity*> list;
    for (const auto& e : cat.entities) {
      if (e.removed || !(e.type == "Movie" || e.type == "Episode")) continue;
      UserData d = data(u->id, e.id);
      // The cheap tests stand first, so passes() runs only for items that were started and not
      // finished.
      if (d.positionTicks <= 0 || d.played || !passes(e, q, u->id)) continue;
      list.push_back(&e);
    }
    std::stable_sort(list.begin(), list.end(), [&](const Entity* a, const Entity* b) {
      return data(u->id, a->id).lastPlayed > data(u->id, b->id).lastPlayed;
    });
    writeJSON(c.w, 200, page(list, q, u->id, renderOptions(q)));
  }

  // Renders with all fields, whatever Fields asks for. A hidden item gets the same 404 as an
  // unknown one, so the answer does not give away that it exists.
  void item(Call& c, std::string_view userId, std::string_view id) const {
    const FakeEmbyUser* u = actingUser(c, userId);
    if (u == nullptr) return;
    const Entity* e = cat.find(id);
    if (e == nullptr || hiddenFrom(u->id, *e)) return writeText(c.w, 404, "Item not found");
    RenderOptions all{.allFields = true};
    writeJSON(c.w, 200, fakeemby::renderItem(cat, *e, all, dataPtr(u->id, e->id)));
  }

  void localTrailers(Call& c, std::string_view userId, std::string_view id) const {
    const FakeEmbyUser* u = actingUser(c, userId);
    if (u == nullptr) return;
    const Entity* e = cat.find(id);
    if (e == nullptr) return writeText(c.w, 404, "Item not found");
    std::string out = "[";
    RenderOptions all{.allFields = true};
    for (const auto& t : e->localTrailers) {
      // An id that is not in the catalogue is skipped, and the rest of the list is still answered.
      if (const Entity* te = cat.find(t)) {
        if (out.size() > 1) out += ",";
        out += fakeemby::renderItem(cat, *te, all, dataPtr(u->id, te->id));
      }
    }
    out += "]";
    writeJSON(c.w, 200, out);
  }

  // Favourite, played and hide-from-resume: change the user's data, answer it.
  void userDataCall(Call& c, std::string_view userId, std::string_view id,
                    const std::function<void(UserData&)>& change) {
    const FakeEmbyUser* u = actingUser(c, userId);
    if (u == nullptr) return;
    const Entity* e = cat.find(id);
    if (e == nullptr) return writeText(c.w, 404, "Item not found");
    // Creates the record at the user's first change. The reference stays good while change() runs,
    // because the lock is held throughout the request.
    UserData& d = userData[fakeemby::userDataKey(u->id, e->id)];
    change(d);
    writeJSON(c.w, 200, fakeemby::renderUserData(*e, d, true));
  }

  // Finds, for each series the user has begun, the first unplayed episode after the last played
  // one. If episodes 1, 2 and 4 are played, the answer is 5 and not 3.
  void nextUp(Call& c) {
    const Values& q = c.q;
    const FakeEmbyUser* u = actingUser(c, q.get("UserId"));
    if (u == nullptr) return;
    std::string_view onlySeries = q.get("SeriesId");
    std::vector<std::pair<Time, const Entity*>> found;
    for (const auto& s : cat.entities) {
      if (s.removed || s.type != "Series" || (!onlySeries.empty() && s.id != onlySeries)) continue;
      auto eps = episodesOf(s.id);
      std::optional<std::size_t> last;
      Time when;
      for (std::size_t k = 0; k < eps.size(); ++k) {
        UserData d = data(u->id, eps[k]->id);
        if (d.played) {
          last = k;
          // The latest play of any episode in the series dates it, so the series watched most
          // recently comes first in the list.
          when = std::max(when, d.lastPlayed);
        }
      }
      // A series with no played episode is left out; one played to the end adds nothing either,
      // since the loop below finds no episode.
      if (!last) continue;
      for (std::size_t k = *last + 1; k < eps.size(); ++k) {
        if (!data(u->id, eps[k]->id).played) {
          found.emplace_back(when, eps[k]);
          break;
        }
      }
    }
    writeJSON(c.w, 200, page(highestFirst(std::move(found)), q, u->id, renderOptions(q)));
  }

  // Scores an item by how many of its genres the subject shares: Drama and Crime against Drama and
  // Comedy scores 1. Items with no genre in common are dropped, and equal scores keep the
  // catalogue's order.
  void similar(Call& c, std::string_view id) {
    const Values& q = c.q;
    const FakeEmbyUser* u = actingUser(c, q.get("UserId"));
    if (u == nullptr) return;
    const Entity* subject = cat.find(id);
    if (subject == nullptr) return writeText(c.w, 404, "Item not found");
    std::vector<std::pair<int, const Entity*>> scored;
    for (const auto& e : cat.entities) {
      if (e.removed || e.raw || &e == subject || hiddenFrom(u->id, e)) continue;
      // Without IncludeItemTypes only items of the subject's own type are compared, so a film is
      // matched with films.
      bool typeOK = q.get("IncludeItemTypes").empty() ? e.type == subject->type
                                                      : listHas(q.get("IncludeItemTypes"), e.type);
      if (!typeOK) continue;
      int shared = 0;
      for (const auto& g : e.genres) {
        shared += std::count(subject->genres.begin(), subject->genres.end(), g) > 0 ? 1 : 0;
      }
      if (shared > 0) scored.emplace_back(shared, &e);
    }
    writeJSON(c.w, 200, page(highestFirst(std::move(scored)), q, u->id, renderOptions(q)));
  }

  // Narrows in steps: season first, then AdjacentTo, then StartItemId, and the page at the end.
  // Each step works on what the one before has left.
  void episodes(Call& c, std::string_view seriesId) {
    const Values& q = c.q;
    const FakeEmbyUser* u = actingUser(c, q.get("UserId"));
    if (u == nullptr) return;
    const Entity* s = cat.find(seriesId);
    if (s == nullptr || s->type != "Series") return writeText(c.w, 404, "Series not found");
    auto eps = episodesOf(s->id);
    std::vector<const Entity*> list;
    auto season = intParam(q, "Season");
    std::string_view seasonId = q.get("SeasonId");
    for (const Entity* e : eps) {
      if (season && e->parentIndexNumber != *season) continue;
      if (!seasonId.empty() && e->seasonId != seasonId) continue;
      list.push_back(e);
    }
    // Keeps the named episode and its neighbours: of E1 to E4, E2 gives E1, E2 and E3, while E1
    // gives E1 and E2. An id that is not in the list gives an empty answer.
    if (auto adjacent = q.get("AdjacentTo"); !adjacent.empty()) {
      auto at = std::find_if(list.begin(), list.end(),
                             [&](const Entity* e) { return e->id == adjacent; });
      std::vector<const Entity*> around;
      if (at != list.end()) {
        if (at != list.begin()) around.push_back(*(at - 1));
        around.push_back(*at);
        if (at + 1 != list.end()) around.push_back(*(at + 1));
      }
      list = std::move(around);
    }
    if (auto startItem = q.get("StartItemId"); !startItem.empty()) {
      auto at = std::find_if(list.begin(), list.end(),
                             [&](const Entity* e) { return e->id == startItem; });
      // Drops what comes before the start item, which itself stays. If the id is not found, at is
      // the end and the whole list goes.
      list.erase(list.begin(), at);
    }
    writeJSON(c.w, 200, page(list, q, u->id, renderOptions(q)));
  }

  // Decides how the item could be played by the profile in the body: directly, as a direct stream
  // or by transcoding. It then builds one media source with the matching URLs, which share a new
  // play session id.
  void playbackInfo(Call& c, std::string_view id) {
    const Values& q = c.q;
    const FakeEmbyUser* u = actingUser(c, q.get("UserId"));
    if (u == nullptr) return;
    const Entity* e = cat.find(id);
    if (e == nullptr || !e->isVideo()) return writeText(c.w, 404, "Item not found");
    auto doc = json::parse(c.body);
    if (!doc || !doc->root().isObject()) return writeText(c.w, 400, "Invalid request body");
    json::Value root = doc->root();
    auto flag = [&](std::string_view key) {
      auto v = root.find(key);
      // Only an explicit false switches an option off; a missing member or one that is not a
      // boolean counts as true.
      return !v || !v->isBool() || *v->asBool();
    };
    auto text = [](const json::Value& obj, std::string_view key) {
      auto v = obj.find(key);
      return v && v->asString() ? std::string(*v->asString()) : std::string();
    };
    // Without a profile neither direct play nor direct streaming is offered, which leaves
    // transcoding.
    std::optional<json::Value> profile = root.find("DeviceProfile");

    // What Emby checks of the profile: containers, codecs and the codec conditions.
    auto conditionHolds = [&](const json::Value& cond) {
      std::string op = text(cond, "Condition"), prop = text(cond, "Property"),
                  value = text(cond, "Value");
      // The item's value as text, in the form the condition compares. A property not listed here
      // holds without a test.
      std::string have;
      if (prop == "VideoProfile")
        have = platform::toLower(e->videoProfile);
      else if (prop == "VideoLevel")
        have = std::to_string(e->videoLevel);
      else if (prop == "Width")
        have = std::to_string(e->width);
      else if (prop == "Height")
        have = std::to_string(e->height);
      else if (prop == "AudioChannels")
        have = std::to_string(e->audioChannels);
      else
        return true;
      if (op == "Equals") return asciiEqualFold(have, value);
      if (op == "NotEquals") return !asciiEqualFold(have, value);
      // The condition's value is a list such as "high|main", and the item's value must be one of
      // its entries.
      if (op == "EqualsAny") return listHas(value, have, "|");
      // Text that is not a number counts as 0 in the two ordered comparisons.
      auto num = [](std::string_view s) { return platform::parseInt64(s).value_or(0); };
      if (op == "LessThanEqual") return num(have) <= num(value);
      if (op == "GreaterThanEqual") return num(have) >= num(value);
      return true;
    };
    // One failed condition of a profile that applies refuses the item. A limit of VideoLevel
    // LessThanEqual 41 against an item of level 51 compares 51 <= 41 and returns false, so neither
    // direct way is offered.
    auto codecsAllowed = [&]() {
      if (!profile) return true;
      auto cps = profile->find("CodecProfiles");
      if (!cps) return true;
      for (json::Value cp : cps->elements()) {
        std::string type = text(cp, "Type"), codec = text(cp, "Codec");
        // An entry of type VideoAudio applies whatever codec it names; a Video entry applies if it
        // names no codec or names the item's. Other types are passed over.
        bool applies = type == "VideoAudio" ||
                       (type == "Video" && (codec.empty() || listHas(codec, e->videoCodec)));
        if (!applies) continue;
        // ApplyConditions decide whether the entry concerns this item at all. If one does not hold
        // the entry is skipped, whereas a failed entry in Conditions below refuses the item.
        if (auto apply = cp.find("ApplyConditions")) {
          bool all = true;
          for (json::Value a : apply->elements()) all = all && conditionHolds(a);
          if (!all) continue;
        }
        if (auto conds = cp.find("Conditions")) {
          for (json::Value cond : conds->elements()) {
            if (!conditionHolds(cond)) return false;
          }
        }
      }
      return true;
    };
    bool directPlay = false, directStream = false;
    if (profile && codecsAllowed()) {
      if (auto dps = profile->find("DirectPlayProfiles")) {
        for (json::Value dp : dps->elements()) {
          std::string vc = text(dp, "VideoCodec"), ac = text(dp, "AudioCodec");
          // Matching codecs are enough for a direct stream; direct play needs the container as
          // well. An mkv with h264 and aac, against an mp4 entry for those codecs, can be direct
          // streamed but not direct played. An empty codec list accepts any codec.
          bool codecs = (vc.empty() || listHas(vc, e->videoCodec)) &&
                        (ac.empty() || listHas(ac, e->audioCodec));
          if (!codecs) continue;
          directStream = true;
          if (listHas(text(dp, "Container"), e->container)) directPlay = true;
        }
      }
    }
    // The switches in the request can only take away what the profile allowed, not add to it.
    directPlay = directPlay && flag("EnableDirectPlay");
    directStream = directStream && flag("EnableDirectStream");

    // The media source id is "mediasource_" and the item's id; subtitle() accepts that form in its
    // path. The caller's token goes along for the delivery of subtitles.
    fakeemby::SubtitleDelivery delivery{"mediasource_" + e->id, c.caller.token, {}};
    if (profile) {
      if (auto subs = profile->find("SubtitleProfiles")) {
        for (json::Value s : subs->elements()) {
          // Formats are stored in lower case, so the profile's spelling does not matter.
          delivery.methodByFormat.emplace(platform::toLower(text(s, "Format")), text(s, "Method"));
        }
      }
    }
    // A chosen subtitle the player cannot be handed must be burnt into a transcode.
    if (auto sub = root.find("SubtitleStreamIndex"); sub && sub->asInt64()) {
      for (const auto& s : e->subtitles) {
        if (s.index == *sub->asInt64() && fakeemby::subtitleDeliveryMethod(s, delivery) == "Encode") {
          directPlay = directStream = false;
        }
      }
    }
    std::string deviceId =
        parseAuthorization(c.req.header().get("X-Emby-Authorization"))["DeviceId"];
    // The prefix "play:" keeps these ids apart from sign-in tokens, which are hashed from the same
    // counter.
    std::string playSession = platform::sha256Hex(fmt::format("play:{}", ++counter)).substr(0, 32);
    // The part of the query that the direct and the transcoding URL have in common; each copies it
    // and adds its own keys.
    Values common;
    common.set("DeviceId", deviceId);
    common.set("MediaSourceId", delivery.mediaSourceId);
    common.set("PlaySessionId", playSession);
    common.set("api_key", c.caller.token);

    std::string out;
    json::Writer w(out, {.escapeHTML = false});
    // Size is made up from the running time at 1,000,000 bytes a second, with 10,000,000 ticks to
    // the second: two hours are 72,000,000,000 ticks, 7,200 seconds and 7,200,000,000 bytes. The
    // chain ends on the key MediaStreams, so the next write must be its value.
    w.beginObject()
        .key("MediaSources")
        .beginArray()
        .beginObject()
        .key("Protocol")
        .string("File")
        .key("Id")
        .string(delivery.mediaSourceId)
        .key("Path")
        .string(fmt::format("/media/{}/{}.{}", e->id, e->id, e->container))
        .key("Type")
        .string("Default")
        .key("Container")
        .string(e->container)
        .key("Size")
        .int64(e->runTimeTicks / 10'000'000 * 1'000'000)
        .key("Name")
        .string(e->name)
        .key("IsRemote")
        .boolean(false)
        .key("RunTimeTicks")
        .int64(e->runTimeTicks)
        .key("SupportsTranscoding")
        .boolean(flag("EnableTranscoding"))
        .key("SupportsDirectStream")
        .boolean(directStream)
        .key("SupportsDirectPlay")
        .boolean(directPlay)
        .key("IsInfiniteStream")
        .boolean(false)
        .key("RequiresOpening")
        .boolean(false)
        .key("RequiresClosing")
        .boolean(false)
        .key("RequiresLooping")
        .boolean(false)
        .key("SupportsProbing")
        .boolean(true)
        .key("MediaStreams");
    fakeemby::writeMediaStreams(w, *e, &delivery);
    // The bitrate does not depend on the item's data beyond its height: 40,640,000 from 2160 lines
    // upwards, 8,640,000 below.
    w.key("Formats")
        .beginArray()
        .endArray()
        .key("Bitrate")
        .int64(e->height >= 2160 ? 40'640'000 : 8'640'000)
        .key("RequiredHttpHeaders")
        .beginObject()
        .endObject();
    // The URL already carries the token as api_key, and so the client is told not to add one.
    if (directStream) {
      Values dq = common;
      dq.set("Static", "true");
      w.key("DirectStreamUrl")
          .string(fmt::format("/videos/{}/original.{}?{}", e->id, e->container, dq.encode()))
          .key("AddApiKeyToDirectStreamUrl")
          .boolean(false);
    }
    // Offered whenever direct play is out, even beside a direct stream URL, unless the request
    // turned transcoding off.
    if (!directPlay && flag("EnableTranscoding")) {
      Values tq = common;
      std::string videoCodec = "h264", audioCodec = "aac";
      if (profile) {
        if (auto tps = profile->find("TranscodingProfiles"); tps && tps->size() > 0) {
          // Only the first transcoding profile is read, and the first codec of each of its lists
          // is taken; h264 and aac stand in where it names none.
          json::Value tp = *tps->elements().begin();
          std::string vc = text(tp, "VideoCodec"), ac = text(tp, "AudioCodec");
          if (auto v = split(vc, ","); !v.empty()) videoCodec = std::string(v.front());
          if (auto a = split(ac, ","); !a.empty()) audioCodec = std::string(a.front());
        }
      }
      tq.set("VideoCodec", videoCodec);
      tq.set("AudioCodec", audioCodec);
      // Told apart by directStream alone: if it is still true the codecs were accepted, which
      // leaves the container as the reason.
      tq.set("TranscodeReasons", directStream ? "ContainerNotSupported" : "VideoCodecNotSupported");
      if (auto start = root.find("StartTimeTicks"); start && start->asInt64()) {
        tq.set("StartTimeTicks", std::to_string(*start->asInt64()));
      }
      if (auto sub = root.find("SubtitleStreamIndex"); sub && sub->asInt64()) {
        tq.set("SubtitleStreamIndex", std::to_string(*sub->asInt64()));
      }
      w.key("TranscodingUrl")
          .string(fmt::format("/videos/{}/master.m3u8?{}", e->id, tq.encode()))
          .key("TranscodingSubProtocol")
          .string("hls")
          .key("TranscodingContainer")
          .string("ts");
    }
    w.key("DefaultAudioStreamIndex").int64(1);
    for (const auto& s : e->subtitles) {
      // Without a default track the key is left out altogether.
      if (s.isDefault) w.key("DefaultSubtitleStreamIndex").int64(s.index);
    }
    w.key("ItemId").string(e->id).endObject().endArray();
    w.key("PlaySessionId").string(playSession).endObject();
    writeJSON(c.w, 200, out);
  }

  // Takes the player's reports. The start is only acknowledged; progress and stop store the
  // position and the time for a signed-in user. An unknown item or a missing position still gets
  // 204, and the played mark is not touched here.
  void playing(Call& c, std::string_view phase) {
    auto doc = json::parse(c.body);
    if (!doc || !doc->root().isObject()) return writeText(c.w, 400, "Invalid request body");
    if (c.caller.user != nullptr && phase != "started") {
      auto item = doc->root().find("ItemId");
      auto pos = doc->root().find("PositionTicks");
      if (item && item->asString() && cat.find(*item->asString()) && pos && pos->asInt64()) {
        UserData& d = userData[fakeemby::userDataKey(c.caller.user->id, *item->asString())];
        d.positionTicks = *pos->asInt64();
        d.lastPlayed = Time::now().utc();
      }
    }
    c.w.WriteHeader(204);
  }

  // Serves either the fixed image or a flat picture in the size asked for. Route() has checked the
  // token already; no user id is needed.
  void image(Call& c, std::string_view id, std::string_view type) const {
    const Entity* e = cat.find(id);
    if (e == nullptr) return writeText(c.w, 404, "Item not found");
    // Comes before the checks on type and size, so with opts.imageBytes set each known item
    // answers the same bytes for whatever image type is requested.
    if (fixedImage) {
      c.w.header().set("Content-Type", "image/jpeg");
      c.w.WriteHeader(200);
      c.shared = fixedImage;  // sent from memory without a copy (see handle)
      return;
    }
    std::string canonical;
    for (auto t : {"Primary", "Backdrop", "Logo", "Thumb"}) {
      // Brings the type into the catalogue's spelling, so "primary" in a path works like
      // "Primary".
      if (asciiEqualFold(type, t)) canonical = t;
    }
    auto [width, height] = fakeemby::imageSize(*e, canonical);
    // A width of 0 is how imageSize() reports that the item has no such picture.
    if (width == 0) return writeText(c.w, 404, "Image not found");
    const Values& q = c.q;
    auto wantW = intParam(q, "Width"), wantH = intParam(q, "Height");
    // Both sizes given are taken as they are, even if that changes the proportions.
    if (wantW && wantH) {
      width = static_cast<int>(*wantW);
      height = static_cast<int>(*wantH);
    } else if (wantW) {
      // One size given keeps the proportions: 1920 by 1080 with Width=640 gives 1080 * 640 / 1920
      // = 360. The other side must be worked out before the old one is overwritten.
      height = static_cast<int>(height * *wantW / width);
      width = static_cast<int>(*wantW);
    } else if (wantH) {
      width = static_cast<int>(width * *wantH / height);
      height = static_cast<int>(*wantH);
    }
    // The two maxima come after the exact sizes and only shrink: 1000 by 1500 with MaxHeight=300
    // becomes 200 by 300.
    if (auto mw = intParam(q, "MaxWidth"); mw && *mw > 0 && width > *mw) {
      height = static_cast<int>(height * *mw / width);
      width = static_cast<int>(*mw);
    }
    if (auto mh = intParam(q, "MaxHeight"); mh && *mh > 0 && height > *mh) {
      width = static_cast<int>(width * *mh / height);
      height = static_cast<int>(*mh);
    }
    std::string tag = fakeemby::imageTag(*e, canonical);
    // A grey value from 30 to 219 taken from the image tag, so one tag gives one shade and
    // pictures of different items can usually be told apart.
    int shade = 30 + static_cast<int>(std::hash<std::string>{}(tag) % 190);
    c.w.header().set("Content-Type", "image/jpeg");
    c.w.header().set("Cache-Control", "public");
    // The quotes belong to the value: HTTP writes an entity tag in quotation marks.
    c.w.header().set("ETag", "\"" + tag + "\"");
    c.w.WriteHeader(200);
    (void)c.w.write(fakeemby::flatJpeg(width, height, shade));
  }

  void trickplay(Call& c, std::string_view id) const {
    const Entity* e = cat.find(id);
    auto width = intParam(c.q, "Width");
    if (!width) return writeText(c.w, 400, "Width is required");
    // A file set by the test is looked up before the entity is judged, so it is served even for an
    // id the catalogue does not know. The width of 320 is the one on offer in both cases.
    if (auto set = trickplayFiles.find(std::string(id)); set != trickplayFiles.end()) {
      if (*width != 320) return writeText(c.w, 404, "Not found");
      return serveRange(c, set->second, "application/octet-stream");
    }
    if (e == nullptr || !e->isVideo() || !e->trickplay || *width != 320) {
      return writeText(c.w, 404, "Not found");
    }
    std::string file = fakeemby::bifFile(*e);
    serveRange(c, file, "application/octet-stream");
  }

  // A byte-range answer: 206 with Content-Range for "bytes=a-b" or "bytes=a-", 416 when it
  // starts beyond the end; 200 with the whole body without Range, with a range that does not
  // parse (a last byte before the first, say: HTTP says to ignore it), or when told to ignore it.
  static void serveRange(Call& c, const std::string& body, std::string_view contentType) {
    c.w.header().set("Content-Type", std::string(contentType));
    c.w.header().set("Accept-Ranges", "bytes");
    std::string_view range = c.req.header().get("Range");
    // Stays unset unless the header holds a usable range, and an unset first is what selects the
    // plain answer with status 200.
    std::optional<std::uint64_t> first, last;
    if (range.starts_with("bytes=") && !c.ignoreRange) {
      range.remove_prefix(6);
      auto dash = range.find('-');
      if (dash != std::string_view::npos) {
        auto f = platform::parseUint64(range.substr(0, dash));
        // An open end such as "bytes=100-" becomes the largest number and is brought down to the
        // body's end further on.
        auto l = dash + 1 < range.size() ? platform::parseUint64(range.substr(dash + 1))
                                         : platform::Result<std::uint64_t>(UINT64_MAX);
        if (f && l && *f <= *l) {
          first = *f;
          last = *l;
        }
      }
    }
    if (!first) {
      c.w.WriteHeader(200);
      (void)c.w.write(body);
      return;
    }
    // Also catches an empty body, where body.size() - 1 below would wrap around.
    if (*first >= body.size()) {
      c.w.header().set("Content-Range", fmt::format("bytes */{}", body.size()));
      return writeText(c.w, 416, "Requested Range Not Satisfiable");
    }
    // For 1000 bytes and "bytes=900-2000" last becomes 999: the header says "bytes 900-999/1000"
    // and 100 bytes are sent, since both ends count.
    last = std::min<std::uint64_t>(*last, body.size() - 1);
    c.w.header().set("Content-Range", fmt::format("bytes {}-{}/{}", *first, *last, body.size()));
    c.w.WriteHeader(206);
    (void)c.w.write(std::string_view(body).substr(*first, *last - *first + 1));
  }

  void subtitle(Call& c, std::string_view id, std::string_view source, std::string_view index,
                std::string_view file) const {
    const Entity* e = cat.find(id);
    if (e == nullptr || !e->isVideo()) return writeText(c.w, 404, "Item not found");
    // The path may name the source by the bare item id or by the "mediasource_" form that
    // PlaybackInfo hands out.
    if (source != e->id && source != "mediasource_" + e->id)
      return writeText(c.w, 404, "Media source not found");
    auto n = platform::parseInt64(index);
    const fakeemby::SubtitleTrack* track = nullptr;
    for (const auto& s : e->subtitles) {
      // An index that is not a number matches no track and ends in the 404 below, as does a track
      // that is not text.
      if (n && s.index == *n) track = &s;
    }
    if (track == nullptr || !track->text) return writeText(c.w, 404, "Subtitle stream not found");
    // Takes what follows the first dot, so "Stream.srt" gives srt; route() has made sure that the
    // name begins with "stream.".
    std::string format = platform::toLower(file.substr(file.find('.') + 1));
    if (format != "srt" && format != "vtt")
      return writeText(c.w, 400, "Unsupported subtitle format");
    c.w.header().set("Content-Type",
                     format == "vtt" ? "text/vtt; charset=utf-8" : "text/plain; charset=utf-8");
    c.w.WriteHeader(200);
    (void)c.w.write(fakeemby::subtitleText(*e, *track, format));
  }

  // --- routing ------------------------------------------------------------------------------

  void route(Call& c) {
    // Picks the handler by the number of segments, their words and the method. The two calls that
    // need no token come first, then authentication, then the rest. A known path with a wrong
    // method gets 405 only for those two; elsewhere it falls through to the 404 at the end.
    auto& s = c.seg;
    const std::string& m = c.req.method();
    // Includes the bounds check, so a position beyond a short path is simply no match. Words
    // compare without regard to case.
    auto is = [&](std::size_t i, std::string_view word) {
      return i < s.size() && asciiEqualFold(s[i], word);
    };
    // HEAD takes the same way as GET.
    bool get = m == "GET" || m == "HEAD", post = m == "POST", del = m == "DELETE";

    if (s.size() == 3 && is(0, "System") && is(1, "Info") && is(2, "Public")) {
      return get ? publicInfo(c) : writeText(c.w, 405, "Method Not Allowed");
    }
    if (s.size() == 2 && is(0, "Users") && is(1, "AuthenticateByName")) {
      return post ? authenticateByName(c) : writeText(c.w, 405, "Method Not Allowed");
    }

    // The gate for everything below: handlers from here on may rely on c.caller being set.
    auto caller = authenticate(c.req);
    if (!caller) return writeText(c.w, 401, "Access token is invalid or expired.");
    c.caller = *caller;

    if (s.size() == 2 && is(0, "Sessions") && is(1, "Logout") && post) return logout(c);
    if (s.size() == 1 && is(0, "Devices") && get) return listDevices(c);
    if (s.size() == 1 && is(0, "Devices") && del) return deleteDevice(c);
    if (s.size() == 1 && is(0, "Users") && get) return listUsers(c);
    if (is(0, "Users") && s.size() >= 3) {
      const std::string& user = s[1];
      if (s.size() == 3 && is(2, "Items") && get) return items(c, user);
      // Must stand before the next line, which has the same number of segments and would take
      // "Resume" for an item id.
      if (s.size() == 4 && is(2, "Items") && is(3, "Resume") && get) return resume(c, user);
      if (s.size() == 4 && is(2, "Items") && get) return item(c, user, s[3]);
      if (s.size() == 5 && is(2, "Items") && is(4, "LocalTrailers") && get)
        return localTrailers(c, user, s[3]);
      if (s.size() == 5 && is(2, "Items") && is(4, "HideFromResume") && post) {
        // Hide has to be given as true or false. Unlike boolParam() this refuses other text
        // instead of reading it as false.
        if (!asciiEqualFold(c.q.get("Hide"), "true") && !asciiEqualFold(c.q.get("Hide"), "false")) {
          return writeText(c.w, 400, "Hide is required");
        }
        bool hide = asciiEqualFold(c.q.get("Hide"), "true");
        return userDataCall(c, user, s[3], [&](UserData& d) {
          // Hiding clears the position, which takes the item out of resume(); Hide=false leaves
          // the data as it is, since the old position is not kept.
          if (hide) d.positionTicks = 0;
        });
      }
      if (s.size() == 4 && is(2, "FavoriteItems") && (post || del)) {
        // POST sets the mark and DELETE removes it, so post itself is the new value.
        return userDataCall(c, user, s[3], [&](UserData& d) { d.favorite = post; });
      }
      if (s.size() == 4 && is(2, "PlayedItems") && (post || del)) {
        // Marking as played counts one more play and dates it; unmarking sets the count to 0 but
        // keeps the last date. Either way the position is cleared.
        return userDataCall(c, user, s[3], [&](UserData& d) {
          d.played = post;
          d.playCount = post ? d.playCount + 1 : 0;
          d.positionTicks = 0;
          if (post) d.lastPlayed = Time::now().utc();
        });
      }
    }
    if (s.size() == 2 && is(0, "Shows") && is(1, "NextUp") && get) return nextUp(c);
    if (s.size() == 3 && is(0, "Shows") && is(2, "Episodes") && get) return episodes(c, s[1]);
    if (is(0, "Items") && s.size() >= 3) {
      if (s.size() == 3 && is(2, "Similar") && get) return similar(c, s[1]);
      if (s.size() == 3 && is(2, "PlaybackInfo") && post) return playbackInfo(c, s[1]);
      // Only checks that the item exists; there is nothing to refresh.
      if (s.size() == 3 && is(2, "Refresh") && post) {
        if (cat.find(s[1]) == nullptr) return writeText(c.w, 404, "Item not found");
        c.w.WriteHeader(204);
        return;
      }
      // A fifth segment, the image's index, is accepted but makes no difference to the picture.
      if ((s.size() == 4 || s.size() == 5) && is(2, "Images") && get) return image(c, s[1], s[3]);
    }
    if (is(0, "Sessions") && is(1, "Playing") && post) {
      if (s.size() == 2) return playing(c, "started");
      if (s.size() == 3 && is(2, "Progress")) return playing(c, "progress");
      if (s.size() == 3 && is(2, "Stopped")) return playing(c, "stopped");
    }
    if (is(0, "Videos") && get) {
      if (s.size() == 3 && is(2, "index.bif")) return trickplay(c, s[1]);
      // The form is Videos, item, source, Subtitles, index, file. With seven segments there is one
      // more between index and file, which is not read; hence the file is taken from the back.
      if ((s.size() == 6 || s.size() == 7) && is(3, "Subtitles") &&
          platform::toLower(s.back()).starts_with("stream.")) {
        return subtitle(c, s[1], s[2], s[4], s.back());
      }
    }
    writeText(c.w, 404, "Not Found");
  }

  // --- one request --------------------------------------------------------------------------

  std::optional<FakeEmbyFault> matchFault(const Request& req) {
    // The first fault in the list that fits and is due wins. One that fits but is still skipping
    // or used up lets the search go on, so several faults can share a path. The result is a copy,
    // and a later clearFaults() does not disturb a request in progress.
    for (auto& a : faults) {
      const FakeEmbyFault& f = a.fault;
      if (!f.method.empty() && !asciiEqualFold(f.method, req.method())) continue;
      if (!f.path.empty()) {
        bool prefix = f.path.back() == '*';
        std::string_view want =
            prefix ? std::string_view(f.path).substr(0, f.path.size() - 1) : f.path;
        if (prefix ? !req.path().starts_with(want) : req.path() != want) continue;
      }
      bool queryOK = true;
      // The request's own query is used here, not the canonical one, so the key must match as the
      // client wrote it.
      for (const auto& [k, v] : f.query)
        queryOK = queryOK && req.query().get(k) == (v.empty() ? "" : v.front());
      if (!queryOK) continue;
      // Counted only after method, path and query have matched. With skip 1 and times 2 the first
      // match passes, the second and third are changed and the fourth passes again.
      if (++a.seen <= f.skip) continue;
      // With times at 0 there is no limit.
      if (f.times > 0 && a.applied >= f.times) continue;
      ++a.applied;
      return f;
    }
    return std::nullopt;
  }

  void handle(ResponseWriter& out, Request& req) {
    // A scripted delay counts from the request's arrival, as a slow Emby's would: the answers
    // this stand-in builds one at a time under its lock are not added to it.
    const auto arrived = std::chrono::steady_clock::now();
    std::string body;
    // A body that cannot be read or is over the limit is taken as empty and the request goes on;
    // handlers that need JSON then answer 400.
    if (auto b = req.readAllBody(kMaxRequestBody)) body = std::move(*b);

    std::optional<std::size_t> recordIndex;
    std::optional<FakeEmbyFault> fault;
    // Answers are collected here first, so a fault can cut or delay them and no slow client holds
    // the lock.
    ResponseRecorder rec;
    platform::http::SharedBytes shared;
    {
      // Held while the request is recorded and answered, which makes a handler's changes appear as
      // one step to other requests and to the test. It is released before any waiting, so a
      // delayed answer does not stop the others.
      std::lock_guard lock(mu);
      if (opts.recordRequests) {
        RecordedRequest r{req.method(), req.path(),   req.rawPath(), req.rawQuery(),
                          req.query(),  req.header(), body,          0};
        // A position rather than a pointer, since the vector may move its elements when it grows.
        // The status is filled in under the same lock, before clearRequests() could get in
        // between.
        recordIndex = recorded.size();
        recorded.push_back(std::move(r));
      }
      fault = matchFault(req);
      // A fault with a status answers in place of the handler: nothing is routed, so no token is
      // checked and no state changes.
      if (fault && fault->status != 0) {
        rec.header().set("Content-Type", fault->contentType);
        if (!fault->retryAfter.empty()) rec.header().set("Retry-After", fault->retryAfter);
        for (const auto& h : fault->headers.fields()) rec.header().add(h.name, h.value);
        rec.WriteHeader(fault->status);
        (void)rec.write(fault->body);
      } else {
        std::vector<std::string> seg;
        // Split before decoding, so a "%2F" inside an id becomes part of that segment and does not
        // open a new one. A segment that cannot be decoded is used as it came.
        for (auto part : split(req.rawPath(), "/")) {
          auto decoded = platform::http::pathUnescape(part);
          seg.push_back(decoded ? *decoded : std::string(part));
        }
        // The prefix is optional: "/emby/Users" and "/Users" lead to the same handler.
        if (!seg.empty() && asciiEqualFold(seg.front(), "emby")) seg.erase(seg.begin());
        Call call{req,
                  rec,
                  std::move(seg),
                  body,
                  canonicalQuery(req.query()),
                  {},
                  fault && fault->ignoreRange};
        route(call);
        shared = std::move(call.shared);
        // A scripted fault cuts or delays the body it has in hand.
        if (shared && fault) (void)rec.write(*std::exchange(shared, nullptr));
      }
      if (recordIndex) recorded[*recordIndex].status = rec.code();
    }
    // Called after the lock is released, so a slow log function does not hold up other requests.
    if (opts.log) opts.log(fmt::format("{} {} {}", req.method(), req.path(), rec.code()));

    // The delay before the first byte. If the request ends during the wait there is nobody to
    // answer, so nothing is sent.
    if (fault && fault->delay.count() > 0 && !fault->delayMidBody) {
      if (req.ctx().waitUntil(arrived + fault->delay)) return;
    }
    if (fault && fault->holdUntil) {
      // Whichever ends first: the hold, or the client hanging up.
      auto either = req.ctx().withCancel();
      auto release = fault->holdUntil->onDone([&either] { either.cancel(); });
      either.ctx().waitUntilDone();
      // The wait is over for one of two reasons; if the request itself has ended, sending is
      // pointless.
      if (req.ctx().done()) return;
    }
    for (const auto& f : rec.sentHeader().fields()) out.header().add(f.name, f.value);
    const std::string& bytes = rec.body();
    if (fault && fault->cutBody) {
      // Announces the full length and then sends half: of 1000 bytes the client gets 500 and sees
      // the body break off. In the chunked case no length is given.
      if (!fault->chunked) out.header().set("Content-Length", std::to_string(bytes.size()));
      out.WriteHeader(rec.code());
      (void)out.write(std::string_view(bytes).substr(0, bytes.size() / 2));
      out.Flush();
      // Fewer bytes than announced, or a chunked body without its last chunk: the connection
      // closes under the reader.
      if (fault->chunked) out.Abort();
      return;
    }
    int code = rec.code();
    // Answers with status 204 or 304 have no body and so get no length. A chunked fault goes
    // without one on purpose, since a known length would rule out chunked transfer.
    if (code >= 200 && code != 204 && code != 304 && !(fault && fault->chunked)) {
      // The size has to be read before writeShared() below takes the pointer away.
      out.header().set("Content-Length", std::to_string(shared ? shared->size() : bytes.size()));
    }
    out.WriteHeader(code);
    if (shared) {
      (void)out.writeShared(std::move(shared));
      return;
    }
    // Sends the header before the body, so that the answer goes out without a length.
    if (fault && fault->chunked) out.Flush();
    // The delay in the middle: of 1001 bytes, 500 go out at once and the other 501 after the wait.
    // The flush makes sure the first half is really with the client by then.
    if (fault && fault->delay.count() > 0 && fault->delayMidBody) {
      (void)out.write(std::string_view(bytes).substr(0, bytes.size() / 2));
      out.Flush();
      if (req.ctx().waitFor(fault->delay)) return;
      (void)out.write(std::string_view(bytes).substr(bytes.size() / 2));
      return;
    }
    (void)out.write(bytes);
  }
};

// Builds the state first and starts the server last, since requests may arrive as soon as the
// thread runs. It does not throw for a bad state file or a failed listen; the caller has to ask
// status().
FakeEmby::FakeEmby(FakeEmbyOptions options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.opts = std::move(options);
  s.cat = fakeemby::generateCatalogue(s.opts.catalogueItems, s.now);
  // Derived from the name alone, so ids are the same in each run and saved sessions find their
  // users again.
  auto userId = [](std::string_view name) {
    return platform::sha256Hex(fmt::format("fake-emby-user:{}", name)).substr(0, 32);
  };
  s.users = {
      {userId("alice"), "alice", "alice-password", true, false},
      {userId("bob"), "bob", "bob-password", false, false},
      {userId("carol"), "carol", "", false, false},
      {userId("dave"), "dave", "dave-password", false, true},
  };
  // The first two users start with some history; the others have none.
  fakeemby::seedUserData(s.cat, {s.users[0].id, s.users[1].id}, s.now, s.userData);
  // Built once and shared by all image answers, which spares making and copying a large picture
  // for each request.
  if (s.opts.imageBytes > 0)
    s.fixedImage = std::make_shared<const std::string>(fakeemby::paddedJpeg(s.opts.imageBytes));
  s.devices.push_back(
      {"1", "emby-web-alice", "Firefox", "Emby Web", "4.8.11.0", s.users[0].id, "alice"});
  // Comes after users and devices are filled: the first are needed to check the sessions, the
  // second are replaced by the saved list.
  if (!s.opts.stateFile.empty()) {
    s.listened = s.loadState();
    // Leaves without a server, so url() stays empty and the destructor has nothing to stop.
    if (!s.listened) return;
  }

  // The handler captures this object, which must therefore stay where it is and outlive the
  // server; the destructor sees to the second part.
  s.server = std::make_unique<platform::http::Server>(
      platform::http::ServerOptions{.addr = s.opts.addr},
      [this](platform::http::ResponseWriter& w, platform::http::Request& r) { state_->handle(w, r); });
  // Listening begins here and not in the thread, so a client may connect as soon as the
  // constructor returns, and the address is known for url.
  s.listened = s.server->listen();
  if (!s.listened) return;
  s.url = "http://" + s.server->address();
  s.thread = std::thread([this] { (void)state_->server->serve(); });
}

// The order matters: close() makes serve() return, join() waits for that, and only then may the
// server that the thread was using be destroyed. After a failed listen there is no thread, hence
// the test for joinable.
FakeEmby::~FakeEmby() {
  if (!state_->server) return;  // the start stopped at the state file
  state_->server->close();
  if (state_->thread.joinable()) state_->thread.join();
  state_->server.reset();
}

// Read without the lock, like the next three: these values are set in the constructor and do not
// change afterwards.
platform::Status FakeEmby::status() const { return state_->listened; }

std::string FakeEmby::url() const { return state_->url; }
const std::string& FakeEmby::serverID() const { return state_->cat.serverId; }
const std::string& FakeEmby::apiKey() const { return state_->opts.apiKey; }

// A copy, so the caller can look through it while further requests arrive.
std::vector<RecordedRequest> FakeEmby::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->recorded;
}

// Method and path must match exactly, and the path is the one the client sent, including "/emby"
// if it was there.
std::vector<RecordedRequest> FakeEmby::requests(std::string_view method,
                                                std::string_view path) const {
  std::lock_guard lock(state_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : state_->recorded) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

void FakeEmby::clearRequests() {
  std::lock_guard lock(state_->mu);
  state_->recorded.clear();
}

// Goes to the end of the list with its counters at 0, so a fault added earlier is tried first.
void FakeEmby::addFault(FakeEmbyFault fault) {
  std::lock_guard lock(state_->mu);
  state_->faults.push_back({std::move(fault)});
}

// Requests that have already picked up their fault carry on with their own copy of it.
void FakeEmby::clearFaults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
}

// Setting a file again for the same id replaces the earlier one.
void FakeEmby::setTrickplayFile(std::string_view id, std::string file) {
  std::lock_guard lock(state_->mu);
  state_->trickplayFiles[std::string(id)] = std::move(file);
}

// False for an unknown item or one that is not a video. The item's lastSaved stays as it was, so
// call touchItem() as well if a MinDateLastSaved query is to find the change.
bool FakeEmby::setChapters(std::string_view id, std::vector<FakeEmbyChapter> chapters,
                           std::optional<std::int64_t> runTimeTicks) {
  std::lock_guard lock(state_->mu);
  Entity* e = state_->cat.find(id);
  if (e == nullptr || !e->isVideo()) return false;
  e->chapters = std::move(chapters);
  if (runTimeTicks) e->runTimeTicks = *runTimeTicks;
  return true;
}

bool FakeEmby::setRemoteTrailers(std::string_view id,
                                 std::vector<std::pair<std::string, std::string>> links) {
  std::lock_guard lock(state_->mu);
  Entity* e = state_->cat.find(id);
  if (e == nullptr) return false;
  e->remoteTrailers = std::move(links);
  return true;
}

// Only breaks the link from the title; the trailer entities stay in the catalogue and can still be
// fetched by id.
bool FakeEmby::clearLocalTrailers(std::string_view id) {
  std::lock_guard lock(state_->mu);
  Entity* e = state_->cat.find(id);
  if (e == nullptr) return false;
  e->localTrailers.clear();
  return true;
}

// Adds a trailer entity and links it to the title. Returns its id, or empty text when the title is
// unknown, in which case nothing is added.
std::string FakeEmby::addLocalTrailer(std::string_view titleId, std::string name) {
  std::lock_guard lock(state_->mu);
  Catalogue& c = state_->cat;
  if (c.find(titleId) == nullptr) return "";
  Entity t;
  // Unique because the catalogue only grows here: removeItem() marks an entity and does not take
  // it out.
  t.id = fmt::format("trailer-{}", c.entities.size());
  t.type = "Trailer";
  t.name = std::move(name);
  t.sortName = t.name;
  t.parentId = std::string(titleId);
  t.dateCreated = t.lastSaved = Time::now().utc();
  fakeemby::trailerMedia(t);
  std::string id = t.id;
  // The size before the push is the position the new entity will get, so the index must be written
  // first.
  c.byId[id] = c.entities.size();
  c.entities.push_back(std::move(t));
  // Looked up only now, because adding an entity may move the others and leave an earlier pointer
  // dangling.
  c.find(titleId)->localTrailers.push_back(id);
  return id;
}

std::string FakeJpeg(int width, int height, int shade) {
  return fakeemby::flatJpeg(width, height, shade);
}

std::string FakeBIF(std::uint32_t frames, int width, int height, std::uint32_t intervalSeconds) {
  return fakeemby::bifOf(frames, width, height, intervalSeconds);
}

// Hands out a reference without a lock, which works because the users do not change after
// construction.
const std::vector<FakeEmbyUser>& FakeEmby::users() const { return state_->users; }

std::string FakeEmby::userID(std::string_view name) const {
  const FakeEmbyUser* u = state_->userByName(name);
  return u == nullptr ? std::string() : u->id;
}

// A shortcut past the login call: it checks no password and adds nothing to the device list. A
// token made this way for a disabled user is still refused by authenticate().
std::string FakeEmby::signIn(std::string_view userName, std::string_view deviceId) {
  std::lock_guard lock(state_->mu);
  const FakeEmbyUser* u = state_->userByName(userName);
  if (u == nullptr) return {};
  std::string token = state_->newToken();
  state_->sessions[token] = State::Session{u->id, std::string(deviceId)};
  return token;
}

// The API key counts as valid too. A session's token stops counting once logout or the deletion of
// its device has removed it.
bool FakeEmby::tokenValid(std::string_view token) const {
  std::lock_guard lock(state_->mu);
  return token == state_->opts.apiKey || state_->sessions.contains(std::string(token));
}

// The id is taken as given and nextDeviceId does not move, so choose one that will not collide;
// deleteDevice() acts on the first match.
void FakeEmby::addDevice(FakeEmbyDevice device) {
  std::lock_guard lock(state_->mu);
  state_->devices.push_back(std::move(device));
}

std::vector<FakeEmbyDevice> FakeEmby::devices() const {
  std::lock_guard lock(state_->mu);
  return state_->devices;
}

// Seasons, trailers, people and folders are not counted. A raw item is, if it was added under one
// of these three types.
std::size_t FakeEmby::itemCount() const {
  std::lock_guard lock(state_->mu);
  std::size_t n = 0;
  for (const auto& e : state_->cat.entities) {
    if (!e.removed && (e.type == "Movie" || e.type == "Series" || e.type == "Episode")) ++n;
  }
  return n;
}

// The type must be spelled exactly, as in "Movie"; the ids come in catalogue order.
std::vector<std::string> FakeEmby::ids(std::string_view type) const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& e : state_->cat.entities) {
    if (!e.removed && e.type == type) out.push_back(e.id);
  }
  return out;
}

// Renders the item with all fields, as item() does, but without the check for hidden items. An
// unknown user gives the item without user data, an unknown item gives nullopt.
std::optional<std::string> FakeEmby::itemJSON(std::string_view id,
                                              std::string_view userName) const {
  std::lock_guard lock(state_->mu);
  const Entity* e = state_->cat.find(id);
  if (e == nullptr) return std::nullopt;
  const FakeEmbyUser* u = state_->userByName(userName);
  return fakeemby::renderItem(state_->cat, *e, RenderOptions{.allFields = true},
                              u == nullptr ? nullptr : state_->dataPtr(u->id, e->id));
}

// For items the generator would not produce. Having no parent, they show up in recursive listings
// without ParentId or when asked for by id, and passes() tests only hiding and the type filters on
// them.
void FakeEmby::addRawItem(std::string type, std::string json) {
  std::lock_guard lock(state_->mu);
  Catalogue& c = state_->cat;
  Entity e;
  e.id = fmt::format("raw-{}", c.entities.size());
  e.type = std::move(type);
  e.raw = std::move(json);
  e.dateCreated = e.lastSaved = Time::now().utc();
  c.byId[e.id] = c.entities.size();
  c.entities.push_back(std::move(e));
}

// Marks the entity and leaves it in place, because byId, people and other references work by
// position in the list and would point at the wrong entity after an erase.
bool FakeEmby::removeItem(std::string_view id) {
  std::lock_guard lock(state_->mu);
  Entity* e = state_->cat.find(id);
  if (e == nullptr) return false;
  e->removed = true;
  return true;
}

// Makes the item count as changed for MinDateLastSaved without changing anything else in it.
bool FakeEmby::touchItem(std::string_view id) {
  std::lock_guard lock(state_->mu);
  Entity* e = state_->cat.find(id);
  if (e == nullptr) return false;
  e->lastSaved = Time::now().utc();
  return true;
}

// The sort name follows, so sorting and NameStartsWith agree with the new name. The change also
// counts as a save.
bool FakeEmby::renameItem(std::string_view id, std::string name) {
  std::lock_guard lock(state_->mu);
  Entity* e = state_->cat.find(id);
  if (e == nullptr) return false;
  e->name = std::move(name);
  e->sortName = e->name;
  e->lastSaved = Time::now().utc();
  return true;
}

// Replaces the whole record and does not merge; an unknown user is ignored without a sign.
void FakeEmby::setUserData(std::string_view userName, std::string_view itemId,
                           FakeEmbyUserData data) {
  std::lock_guard lock(state_->mu);
  const FakeEmbyUser* u = state_->userByName(userName);
  if (u != nullptr) state_->userData[fakeemby::userDataKey(u->id, itemId)] = data;
}

// Hiding a series hides what belongs to it too, since hiddenFrom() looks at the seriesId as well.
void FakeEmby::hideFromUser(std::string_view userName, std::string_view itemId) {
  std::lock_guard lock(state_->mu);
  const FakeEmbyUser* u = state_->userByName(userName);
  if (u != nullptr) state_->hidden[u->id].insert(std::string(itemId));
}

// An unknown user and an untouched item both give the default values, so the result does not tell
// them apart.
FakeEmbyUserData FakeEmby::userData(std::string_view userName, std::string_view itemId) const {
  std::lock_guard lock(state_->mu);
  const FakeEmbyUser* u = state_->userByName(userName);
  return u == nullptr ? FakeEmbyUserData{} : state_->data(u->id, itemId);
}

// A copy in the public types, which can be edited and given back to setMedia().
std::optional<FakeEmbyMedia> FakeEmby::media(std::string_view id) const {
  std::lock_guard lock(state_->mu);
  const Entity* e = state_->cat.find(id);
  if (e == nullptr || !e->isVideo()) return std::nullopt;
  FakeEmbyMedia m{e->container, e->videoCodec, e->audioCodec, {}};
  for (const auto& t : e->subtitles) {
    m.subtitles.push_back({t.index, t.codec, t.language, t.title, t.external, t.text, t.isDefault,
                           t.forced, t.hearingImpaired});
  }
  return m;
}

// Replaces container, codecs and the full subtitle list, and so steers what playbackInfo()
// decides. Picture size, video profile and level are left as they are, and so is lastSaved.
bool FakeEmby::setMedia(std::string_view id, FakeEmbyMedia media) {
  std::lock_guard lock(state_->mu);
  Entity* e = state_->cat.find(id);
  if (e == nullptr || !e->isVideo()) return false;
  e->container = std::move(media.container);
  e->videoCodec = std::move(media.videoCodec);
  e->audioCodec = std::move(media.audioCodec);
  e->subtitles.clear();
  for (auto& t : media.subtitles) {
    e->subtitles.push_back({t.index, std::move(t.codec), std::move(t.language),
                            std::move(t.title), t.external, t.text, t.isDefault, t.forced,
                            t.hearingImpaired});
  }
  return true;
}

}  // namespace halvo::testing
