/*
 * Answers rating lookups from a map of titles keyed by provider, type and id. A request passes the
 * method, key and path checks before the map is read, and the stored ratings text goes into the
 * answer as it stands. The request handler and the scripting methods share one State and take its
 * mutex around the map. Lookup counts are not stored: they come from parsing the recorded request
 * paths with the parser that routing uses.
 */
#include "testing/fake_mdblist.h"

#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "platform/http/types.h"
#include "platform/json/json.h"

namespace halvo::testing {

namespace {

using TitleKey = std::tuple<std::string, std::string, std::string>;  // provider, type, id

// The ratings text is not checked, so malformed text makes the whole answer malformed, which lets
// a test script such an answer.
struct Title {
  std::string name;
  int year = 0;
  std::string ratings;  // JSON text of the "ratings" member
};

StandInReply error(int status, std::string_view message) {
  std::string body;
  platform::json::Writer w(body);
  w.beginObject().key("error").string(message).endObject();
  return {status, std::move(body)};
}

// "/tmdb/movie/603/" (or without the last "/"), as sent, as its three decoded parts, so an id
// holding an escaped "/" stays one part; nothing for another shape.
std::optional<TitleKey> titleOf(std::string_view rawPath) {
  if (!rawPath.starts_with('/')) return std::nullopt;
  rawPath.remove_prefix(1);
  if (rawPath.ends_with('/')) rawPath.remove_suffix(1);
  std::string parts[3];
  for (int i = 0; i < 3; ++i) {
    const auto slash = rawPath.find('/');
    // The first two parts must be followed by a slash and the third must not. "tmdb/movie" fails
    // at the second part, and "tmdb/movie/603/x" at the third.
    if ((i < 2) != (slash != std::string_view::npos)) return std::nullopt;
    auto part = platform::http::pathUnescape(rawPath.substr(0, slash));
    if (!part) return std::nullopt;
    parts[i] = std::move(*part);
    // After the third part slash is npos, so the remainder is set to empty rather than computed
    // from it.
    rawPath = i < 2 ? rawPath.substr(slash + 1) : std::string_view();
  }
  return TitleKey{parts[0], parts[1], parts[2]};
}

}  // namespace

struct FakeMDBList::State {
  std::string apiKey;
  mutable std::mutex mu;
  // The seeds differ in shape on purpose of coverage: null votes, entries without "score", and an
  // empty list.
  std::map<TitleKey, Title> titles = {
      {{"tmdb", "movie", "603"},
       {"The Matrix", 1999,
        R"([{"source":"imdb","value":8.7,"score":87,"votes":2100000},)"
        R"({"source":"tomatoes","value":83,"score":83,"votes":160},)"
        R"({"source":"audience","value":85,"score":85,"votes":33000000},)"
        R"({"source":"metacritic","value":73,"score":73,"votes":35},)"
        R"({"source":"letterboxd","value":4.2,"score":84,"votes":900000},)"
        R"({"source":"tmdb","value":8.2,"score":82,"votes":25000},)"
        R"({"source":"trakt","value":87,"score":87,"votes":60000},)"
        R"({"source":"popcorn","value":99,"score":99,"votes":10},)"
        R"({"source":"score","value":80,"score":80,"votes":null}])"}},
      {{"imdb", "show", "tt0944947"},
       {"Game of Thrones", 2011,
        R"([{"source":"imdb","value":9.2,"votes":2300000},)"
        R"({"source":"tomatoes","value":89,"votes":500}])"}},
      {{"tmdb", "movie", "1"}, {"Known but Unrated", 2020, "[]"}},
  };

  StandInReply route(const StandInRequest& r) {
    if (r.method != "GET") return error(405, "Method not allowed");
    // The key is checked before the path, so a wrong key gives 401 even for an unknown title.
    if (r.query.get("apikey") != apiKey) return error(401, "Invalid API key");
    auto key = titleOf(r.rawPath);
    if (!key) return error(404, "Not found");
    // Held until the answer is written, because t points into the map and a scripting call could
    // change or erase that entry.
    std::lock_guard lock(mu);
    auto t = titles.find(*key);
    if (t == titles.end()) return error(404, "Not found");
    std::string body;
    platform::json::Writer w(body);
    w.beginObject()
        .key("title")
        .string(t->second.name)
        .key("year")
        .int64(t->second.year)
        .key("type")
        .string(std::get<1>(*key))
        .key("ids")
        .beginObject()
        .key(std::get<0>(*key))
        .string(std::get<2>(*key))
        .endObject()
        .key("ratings")
        .raw(t->second.ratings)
        .endObject();
    return {200, std::move(body)};
  }
};

FakeMDBList::FakeMDBList(std::string apiKey) : state_(std::make_shared<State>()) {
  state_->apiKey = std::move(apiKey);
  // The handler holds its own share of State, so State lives as long as the handler. The key is
  // set before serving starts, which is why route reads it without the lock.
  serve([s = state_](const StandInRequest& r) { return s->route(r); });
}

FakeMDBList::~FakeMDBList() = default;

const std::string& FakeMDBList::apiKey() const { return state_->apiKey; }

void FakeMDBList::setRatings(std::string_view provider, std::string_view mediaType,
                             std::string_view id, std::string ratingsJSON) {
  std::lock_guard lock(state_->mu);
  // Creates the entry if it is missing, with year 0 and the placeholder name. A known title keeps
  // its name and year and gets new ratings.
  Title& t = state_->titles[TitleKey{provider, mediaType, id}];
  if (t.name.empty()) t.name = "Scripted Title";
  t.ratings = std::move(ratingsJSON);
}

void FakeMDBList::forget(std::string_view provider, std::string_view mediaType,
                         std::string_view id) {
  std::lock_guard lock(state_->mu);
  state_->titles.erase(TitleKey{provider, mediaType, id});
}

std::size_t FakeMDBList::lookups(std::string_view provider, std::string_view mediaType,
                                 std::string_view id) const {
  std::size_t n = 0;
  for (const StandInRequest& r : requests()) {
    // Counts by path alone, whatever the method or key. A path that does not parse equals no
    // title.
    if (titleOf(r.rawPath) == TitleKey{provider, mediaType, id}) ++n;
  }
  return n;
}

}  // namespace halvo::testing
