/*
 * Serves subtitle search, sign-in, metered downloads and one-time file links from memory. A login
 * issues a token, the token names the account a download is counted against, and the download
 * issues a link whose key the file route accepts once. One State holds the subtitles, tokens,
 * links and counters. Its route method locks the mutex for the whole request, so the methods it
 * calls run with the lock held and must not take it again. The setters take the same lock, so a
 * change lands between requests.
 */
#include "testing/fake_opensubtitles.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>

#include "platform/core/text.h"
#include "platform/http/types.h"
#include "platform/json/json.h"

namespace halvo::testing {

namespace json = platform::json;

namespace {

// A search must carry exactly one of these. Season, episode, language and type are not listed
// because they narrow a search and cannot start one.
constexpr std::string_view kIdKeys[] = {"imdb_id", "tmdb_id", "parent_imdb_id", "parent_tmdb_id",
                                        "query"};

StandInReply message(int status, std::string_view text) {
  std::string body;
  json::Writer(body)
      .beginObject()
      .key("message")
      .string(text)
      .key("status")
      .int64(status)
      .endObject();
  return {status, std::move(body)};
}

// An IMDb id without "tt" and leading zeros, so "tt0000001", "0000001" and "1" are one id.
std::string imdbKey(std::string_view id) {
  // The size check below keeps one digit, so "tt0000" becomes "0" rather than an empty text, which
  // is what a subtitle without an id has.
  if (id.starts_with("tt")) id.remove_prefix(2);
  while (id.size() > 1 && id.front() == '0') id.remove_prefix(1);
  return std::string(id);
}

// Turns a failed parse into an empty optional, so callers can compare the result or test it
// without handling an error.
std::optional<std::int64_t> intValue(std::string_view v) {
  auto n = platform::parseInt64(v);
  if (!n) return std::nullopt;
  return *n;
}

// Matches whole entries after trimming spaces, so "en, fr" holds "fr" but not "f". Case counts,
// and an empty list holds nothing.
bool listHas(std::string_view list, std::string_view value) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (platform::trimSpace(list.substr(0, comma)) == value) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

struct FakeOpenSubtitles::State {
  // A link remembers its file as well as its use, so a key issued for one file does not open
  // another.
  struct Link {
    std::int64_t fileId;
    bool used = false;
  };

  FakeOpenSubtitlesOptions opts;
  std::string url;
  mutable std::mutex mu;
  std::vector<FakeSubtitle> subtitles;
  int anonymousAllowance = 5, accountAllowance = 20;
  // The counts are kept apart from the allowances, so lowering an allowance below a caller's count
  // exhausts it at once, and raising it frees downloads again.
  std::map<std::string, int> used;  // downloads by caller ("" for anonymous, else the account)
  std::map<std::string, std::string> tokens;  // token -> account
  std::map<std::string, Link> links;          // one-time key -> file
  FakeQuotaAnswer quotaAnswer = FakeQuotaAnswer::kStatus406;
  std::string resetTime = "5 hours";
  std::optional<std::string> linkOverride;
  int logins = 0;
  // Feeds both login tokens and link keys, so a number is not reused between them: a first login
  // gives "token-1" and a download after it gives "k2".
  std::uint64_t counter = 0;

  // The first subtitle with the id wins if two share it. The pointer leads into the vector, which
  // may move its elements when one is added, so it must not be kept after the lock is released.
  const FakeSubtitle* byFile(std::int64_t id) const {
    for (const auto& s : subtitles) {
      for (auto f : s.fileIds) {
        if (f == id) return &s;
      }
    }
    return nullptr;
  }

  // A parameter that is absent does not restrict the result; those present must all match. With
  // the seeded subtitles, imdb_id=tt0000001 and languages=fr leaves just 5002.
  bool matches(const FakeSubtitle& s, const platform::http::Values& q) const {
    if (q.has("imdb_id") && imdbKey(q.get("imdb_id")) != imdbKey(s.imdbId)) return false;
    if (q.has("tmdb_id") && q.get("tmdb_id") != s.tmdbId) return false;
    if (q.has("parent_imdb_id") && imdbKey(q.get("parent_imdb_id")) != imdbKey(s.parentImdbId)) {
      return false;
    }
    if (q.has("parent_tmdb_id") && q.get("parent_tmdb_id") != s.parentTmdbId) return false;
    // The query may appear anywhere in the title and case is ignored, so "MOVIE" finds "Example
    // Movie".
    if (q.has("query") &&
        platform::toLower(s.title).find(platform::toLower(q.get("query"))) == std::string::npos) {
      return false;
    }
    if (q.has("season_number") && intValue(q.get("season_number")) != s.season) return false;
    if (q.has("episode_number") && intValue(q.get("episode_number")) != s.episode) return false;
    if (q.has("languages") && !listHas(q.get("languages"), s.language)) return false;
    if (q.has("type") && q.get("type") != "all" && q.get("type") != s.type) return false;
    return true;
  }

  StandInReply search(const StandInRequest& r) const {
    int ids = 0;
    // Counts which keys are present, whatever their values. An imdb_id sent together with a query
    // makes 2 and is refused, as is a search with none of them.
    for (auto key : kIdKeys) ids += r.query.has(key) ? 1 : 0;
    if (ids != 1) return message(400, "exactly one of imdb_id, tmdb_id, parent ids or query");
    std::string out;
    json::Writer w(out);
    // Counted while writing, since the total comes after the array in the answer. All matches go
    // on one page, even when there are more than the stated 60.
    std::int64_t count = 0;
    w.beginObject().key("data").beginArray();
    for (const auto& s : subtitles) {
      if (!matches(s, r.query)) continue;
      ++count;
      w.beginObject().key("id").string(s.subtitleId).key("type").string("subtitle");
      w.key("attributes")
          .beginObject()
          .key("subtitle_id")
          .string(s.subtitleId)
          .key("language")
          .string(s.language)
          .key("download_count")
          .int64(s.downloads)
          .key("new_download_count")
          .int64(0)
          .key("hearing_impaired")
          .boolean(s.hearingImpaired)
          .key("hd")
          .boolean(true)
          .key("fps")
          .float64(23.976)
          .key("votes")
          .int64(3)
          .key("ratings")
          .float64(s.ratings)
          .key("from_trusted")
          .boolean(s.fromTrusted)
          .key("foreign_parts_only")
          .boolean(s.foreignPartsOnly)
          .key("upload_date")
          .string("2023-05-01T10:00:00Z")
          .key("ai_translated")
          .boolean(false)
          .key("machine_translated")
          .boolean(s.machineTranslated)
          .key("release")
          .string(s.release)
          .key("uploader")
          .beginObject()
          .key("uploader_id")
          .int64(42)
          .key("name")
          .string("uploader")
          .key("rank")
          .string("trusted")
          .endObject()
          .key("files")
          .beginArray();
      // A subtitle can have several files; they share its file name and differ in file_id.
      for (auto id : s.fileIds) {
        w.beginObject()
            .key("file_id")
            .int64(id)
            .key("cd_number")
            .int64(1)
            .key("file_name")
            .string(s.fileName)
            .endObject();
      }
      w.endArray().endObject().endObject();
    }
    w.endArray()
        .key("total_pages")
        .int64(1)
        .key("total_count")
        .int64(count)
        .key("per_page")
        .int64(60)
        .key("page")
        .int64(1)
        .endObject();
    return {200, std::move(out)};
  }

  StandInReply download(const StandInRequest& r, const std::string& account) {
    // A body that does not parse and one without file_id both leave fileId empty and end in the
    // same 400.
    auto doc = json::parse(r.body);
    std::optional<std::int64_t> fileId;
    if (doc) {
      if (auto v = doc->root().find("file_id")) fileId = v->asInt64();
    }
    if (!fileId) return message(400, "file_id is required");
    const FakeSubtitle* s = byFile(*fileId);
    // File id 0 is refused even though seeded subtitle 5004 lists it, so a client can meet an id
    // in a search that cannot be downloaded.
    if (s == nullptr || *fileId == 0) return message(404, "file not found");

    int allowance = account.empty() ? anonymousAllowance : accountAllowance;
    // A caller seen for the first time starts at 0. The entry is a reference, so the increment
    // below is stored. Requests refused before this point cost nothing.
    int& count = used[account];
    std::string out;
    json::Writer w(out);
    // With an allowance of 5, the fifth download reports 0 remaining. The sixth finds count at 5
    // and is refused, reporting 6 requests. The stored count stays at 5, so further refusals
    // report the same numbers.
    if (count >= allowance) {
      std::string text = fmt::format(
          "You have downloaded your allowed {} subtitles for 24h.Your quota will be renewed in {}",
          allowance, resetTime);
      if (quotaAnswer == FakeQuotaAnswer::kStatus406) {
        w.beginObject()
            .key("requests")
            .int64(count + 1)
            .key("remaining")
            .int64(-1)
            .key("message")
            .string(text)
            .key("reset_time")
            .string(resetTime)
            .key("reset_time_utc")
            .string("2030-01-01T00:00:00.000Z")
            .endObject();
        return {406, std::move(out)};
      }
      // The other form of refusal is a 200 with an empty link, so a client has to look at the link
      // and not just the status.
      w.beginObject()
          .key("link")
          .string("")
          .key("file_name")
          .string("")
          .key("requests")
          .int64(count + 1)
          .key("remaining")
          .int64(0)
          .key("message")
          .string(text)
          .key("reset_time")
          .string(resetTime)
          .key("reset_time_utc")
          .string("2030-01-01T00:00:00.000Z")
          .endObject();
      return {200, std::move(out)};
    }
    ++count;
    // The key is stored even when a link override is set, so such a download uses up allowance in
    // the same way.
    std::string key = fmt::format("k{}", ++counter);
    links[key] = Link{*fileId};
    // The file name is escaped to stay one path segment. It is there for the client; the file
    // route goes by the id and the key.
    std::string link = linkOverride ? *linkOverride
                                    : fmt::format("{}/files/{}/{}/{}", url, *fileId, key,
                                                  platform::http::pathEscape(s->fileName));
    w.beginObject()
        .key("link")
        .string(link)
        .key("file_name")
        .string(s->fileName)
        .key("requests")
        .int64(count)
        .key("remaining")
        .int64(allowance - count)
        .key("message")
        .string("Your quota will be renewed in 23 hours and 59 minutes")
        .key("reset_time")
        .string("23 hours and 59 minutes")
        .key("reset_time_utc")
        .string("2030-01-01T00:00:00.000Z")
        .endObject();
    return {200, std::move(out)};
  }

  StandInReply file(const StandInRequest& r) {
    // /files/<id>/<key>/<name>
    std::string_view rest = std::string_view(r.path).substr(7);
    // The prefix removed above is the seven characters of "/files/", which route has already
    // matched. From "1001/k1/a.srt" this takes id 1001, and the next steps take key "k1".
    auto slash = rest.find('/');
    auto id = intValue(rest.substr(0, slash));
    // With no slash the rest becomes empty, and so does the key, which matches no issued link.
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    std::string key(rest.substr(0, rest.find('/')));
    auto it = links.find(key);
    // An unknown key, a key for another file and a used key all get the same 410.
    if (!id || it == links.end() || it->second.fileId != *id || it->second.used) {
      return {410, "link expired", "text/plain; charset=utf-8"};
    }
    // Marked before the content is returned, so a second fetch of the link gets 410 and needs a
    // new download, which counts again.
    it->second.used = true;
    // byFile finds the subtitle because links are issued for known files and nothing here removes
    // subtitles.
    return {200, byFile(*id)->content, "application/x-subrip"};
  }

  StandInReply login(const StandInRequest& r) {
    // Counted before the credentials are checked, so failed sign-ins are included.
    ++logins;
    auto doc = json::parse(r.body);
    // A missing or non-string field stays empty and is compared like any other text, so a
    // malformed body is answered as a failed sign-in rather than with 400.
    std::string user, password;
    if (doc) {
      if (auto v = doc->root().find("username"); v && v->isString()) user = *v->asString();
      if (auto v = doc->root().find("password"); v && v->isString()) password = *v->asString();
    }
    if (user != opts.username || password != opts.password) {
      return message(401, "Error, invalid username/password");
    }
    std::string token = fmt::format("token-{}", ++counter);
    // Earlier tokens stay valid. Several tokens of one account lead to the same user name and so
    // draw on one download count.
    tokens[token] = user;
    std::string out;
    json::Writer(out)
        .beginObject()
        .key("user")
        .beginObject()
        .key("allowed_downloads")
        .int64(accountAllowance)
        .key("level")
        .string("Sub leecher")
        .key("user_id")
        .int64(7)
        .key("vip")
        .boolean(false)
        .endObject()
        .key("base_url")
        .string("api.opensubtitles.com")
        .key("token")
        .string(token)
        .key("status")
        .int64(200)
        .endObject();
    return {200, std::move(out)};
  }

  StandInReply route(const StandInRequest& r) {
    std::lock_guard lock(mu);
    // File links come before the key check because the one-time key in the path is what admits
    // them; a client can fetch one without the Api-Key header.
    if (r.method == "GET" && r.path.starts_with("/files/")) return file(r);
    if (r.header.get("Api-Key") != opts.apiKey) {
      return message(403, "You cannot consume this service");
    }
    std::string account;
    // No Authorization header means an anonymous caller. A header that is present but is not a
    // known Bearer token gives 401 rather than falling back to anonymous, and that applies to a
    // login request too.
    if (std::string_view auth = r.header.get("Authorization"); !auth.empty()) {
      auto it =
          auth.starts_with("Bearer ") ? tokens.find(std::string(auth.substr(7))) : tokens.end();
      if (it == tokens.end()) return message(401, "invalid token");
      account = it->second;
    }
    if (r.method == "GET" && r.path == "/subtitles") return search(r);
    if (r.method == "POST" && r.path == "/download") return download(r, account);
    if (r.method == "POST" && r.path == "/login") return login(r);
    if (r.method == "GET" && r.path == "/infos/formats") {
      return {200, R"({"data":{"output_formats":["ass","copy","srt","ssa","sub","txt","vtt"]}})"};
    }
    return message(404, "not found");
  }
};

FakeOpenSubtitles::FakeOpenSubtitles(FakeOpenSubtitlesOptions options)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.opts = std::move(options);
  // The seeds vary what a client must cope with: spaces around a release name, a WebVTT file, an
  // episode known by its parent ids, and a file id of 0. They are set before serving starts, so no
  // lock is needed here.
  s.subtitles = {
      {.subtitleId = "5001",
       .imdbId = "0000001",
       .tmdbId = "101",
       .title = "Example Movie",
       .language = "en",
       .release = " Example.Movie.2019.1080p.BluRay ",
       .fromTrusted = true,
       .downloads = 15000,
       .ratings = 9.2,
       .fileIds = {1001},
       .fileName = "Example.Movie.2019.1080p.srt",
       .content = "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n"},
      {.subtitleId = "5002",
       .imdbId = "0000001",
       .tmdbId = "101",
       .title = "Example Movie",
       .language = "fr",
       .release = "Example.Movie.2019.FR",
       .hearingImpaired = true,
       .downloads = 10,
       .fileIds = {1002},
       .fileName = "Example.Movie.2019.FR.vtt",
       .content = "WEBVTT\n\n00:01.000 --> 00:02.000\nBonjour\n"},
      {.subtitleId = "5003",
       .parentImdbId = "0000002",
       .parentTmdbId = "202",
       .title = "Example Show",
       .type = "episode",
       .season = 1,
       .episode = 2,
       .language = "en",
       .release = "Example.Show.S01E02.720p",
       .foreignPartsOnly = true,
       .downloads = 1000,
       .ratings = 6,
       .fileIds = {2001},
       .fileName = "Example.Show.S01E02.srt",
       .content = "1\n00:00:05,000 --> 00:00:06,000\nOui\n\n"},
      {.subtitleId = "5004",
       .imdbId = "0000001",
       .tmdbId = "101",
       .title = "Example Movie",
       .language = "de",
       .machineTranslated = true,
       .fileIds = {0, 3001},
       .fileName = "Example.Movie.DE.srt",
       .content = "1\n00:00:01,000 --> 00:00:02,000\nHallo\n\n"},
  };
  // The handler keeps its own share of State, so State lives as long as the handler does.
  serve([st = state_](const StandInRequest& r) { return st->route(r); });
  // Requests may already be running once serve has been called, so the address that download links
  // are built from is stored under the lock.
  std::lock_guard lock(s.mu);
  s.url = url();
}

FakeOpenSubtitles::~FakeOpenSubtitles() = default;

// Returns a reference without locking, which works because the options are not changed after
// construction.
const std::string& FakeOpenSubtitles::apiKey() const { return state_->opts.apiKey; }

void FakeOpenSubtitles::addSubtitle(FakeSubtitle subtitle) {
  std::lock_guard lock(state_->mu);
  state_->subtitles.push_back(std::move(subtitle));
}

void FakeOpenSubtitles::setAllowance(int anonymous, int account) {
  std::lock_guard lock(state_->mu);
  // Downloads already counted stay counted, so a test can exhaust a caller by setting the
  // allowance to what it has used, or to 0.
  state_->anonymousAllowance = anonymous;
  state_->accountAllowance = account;
}

void FakeOpenSubtitles::setQuotaAnswer(FakeQuotaAnswer answer, std::string resetTime) {
  std::lock_guard lock(state_->mu);
  state_->quotaAnswer = answer;
  // This text appears in refusals; successful downloads keep their own fixed reset time.
  state_->resetTime = std::move(resetTime);
}

void FakeOpenSubtitles::setLink(std::string link) {
  std::lock_guard lock(state_->mu);
  // An empty link removes the override and brings back the generated one-time links, so an empty
  // link cannot be scripted this way.
  if (link.empty()) {
    state_->linkOverride.reset();
  } else {
    state_->linkOverride = std::move(link);
  }
}

int FakeOpenSubtitles::logins() const {
  std::lock_guard lock(state_->mu);
  return state_->logins;
}

}  // namespace halvo::testing
