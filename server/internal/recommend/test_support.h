// Test helpers of the recommend package: Emby item documents built from a few fields, and
// scripted in-memory sources that record what the engine asked.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/json.h"
#include "recommend/engine.h"

namespace halvo::recommend::testsupport {

struct PersonSpec {
  std::string name;
  std::string type = "Actor";
};

// The fields of one test item; the document is written as Emby writes items.
struct ItemSpec {
  std::string id;
  std::string name;
  std::string type = "Movie";
  std::vector<std::string> genres;
  std::vector<std::string> studios;
  std::vector<PersonSpec> people;
  double rating = 0;  // 0: no CommunityRating member
  int year = 0;       // 0: no ProductionYear member
  std::string seriesId;
  std::string seriesName;
  bool played = false;
  bool favourite = false;
  std::int64_t positionTicks = 0;
  std::int64_t runtimeMinutes = 0;  // 0: no RunTimeTicks member
  std::string officialRating;       // empty: no member (likewise the texts below)
  std::string collectionName;
  std::string premiereDate;
  std::string dateCreated;
  std::vector<std::pair<std::string, std::string>> streams;  // MediaStreams: type, codec
};

inline std::string itemJSON(const ItemSpec& s) {
  std::string out;
  platform::json::Writer w(out);
  w.beginObject();
  w.key("Name").string(s.name);
  w.key("ServerId").string("server-1");
  w.key("Id").string(s.id);
  w.key("Type").string(s.type);
  if (s.year > 0) w.key("ProductionYear").int64(s.year);
  if (s.rating > 0) w.key("CommunityRating").float64(s.rating);
  w.key("Genres").beginArray();
  for (const auto& g : s.genres) w.string(g);
  w.endArray();
  w.key("Studios").beginArray();
  for (std::size_t i = 0; i < s.studios.size(); ++i) {
    w.beginObject()
        .key("Name")
        .string(s.studios[i])
        .key("Id")
        .int64(static_cast<std::int64_t>(i + 1))
        .endObject();
  }
  w.endArray();
  w.key("People").beginArray();
  for (const auto& p : s.people) {
    w.beginObject()
        .key("Name")
        .string(p.name)
        .key("Id")
        .string("p-" + p.name)
        .key("Type")
        .string(p.type)
        .endObject();
  }
  w.endArray();
  if (s.runtimeMinutes > 0) w.key("RunTimeTicks").int64(s.runtimeMinutes * 600'000'000);
  if (!s.officialRating.empty()) w.key("OfficialRating").string(s.officialRating);
  if (!s.collectionName.empty()) w.key("CollectionName").string(s.collectionName);
  if (!s.premiereDate.empty()) w.key("PremiereDate").string(s.premiereDate);
  if (!s.dateCreated.empty()) w.key("DateCreated").string(s.dateCreated);
  if (!s.streams.empty()) {
    w.key("MediaStreams").beginArray();
    for (const auto& [type, codec] : s.streams) {
      w.beginObject().key("Codec").string(codec).key("Type").string(type).endObject();
    }
    w.endArray();
  }
  if (!s.seriesId.empty()) w.key("SeriesId").string(s.seriesId);
  if (!s.seriesName.empty()) w.key("SeriesName").string(s.seriesName);
  w.key("UserData").beginObject();
  w.key("PlaybackPositionTicks").int64(s.positionTicks);
  w.key("PlayCount").int64(s.played ? 1 : 0);
  w.key("IsFavorite").boolean(s.favourite);
  w.key("Played").boolean(s.played);
  w.endObject();
  w.endObject();
  return out;
}

inline Item item(const ItemSpec& s) {
  auto items = Decode({itemJSON(s)});
  return items.empty() ? Item{} : items.front();
}

inline std::vector<std::string> docs(const std::vector<ItemSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(itemJSON(s));
  return out;
}

inline std::vector<std::string> ids(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.ID);
  return out;
}

// The ids of a row's documents.
inline std::vector<std::string> ids(const Row& row) {
  std::vector<std::string> out;
  for (const RawJSON& raw : row.Items) {
    auto doc = platform::json::parse(std::string(raw.bytes()));
    out.push_back(doc ? std::string(*doc->root().find("Id")->asString()) : "?");
  }
  return out;
}

inline std::string value(const Query& q, std::string_view key) {
  for (const auto& [k, v] : q) {
    if (k == key) return v;
  }
  return "<absent>";
}

// One scripted answer: items, or an error text.
struct Answer {
  std::vector<std::string> items;
  std::optional<std::string> error;
};

// The item source: Items answered by the query's "Filters" value (the history reads) or, for
// other queries, by `otherItems`; Similar by item id. Every call is recorded.
class FakeSource : public Source {
 public:
  struct Call {
    std::string op;  // "Items" or "Similar"
    std::string id;  // Similar's item id
    Query query;
  };

  std::map<std::string, Answer> itemsByFilter;  // "IsResumable", "IsPlayed", "IsFavorite"
  Answer otherItems;
  std::map<std::string, Answer> similar;

  Result<emby::ItemsResult> Items(const Context& ctx, const emby::Credentials&,
                                  const Query& query) const override {
    record({"Items", "", query});
    if (auto err = ctx.err()) return platform::Fail(*err);
    auto it = itemsByFilter.find(value(query, "Filters"));
    return answer(it != itemsByFilter.end() ? it->second : otherItems);
  }
  Result<emby::ItemsResult> Similar(const Context& ctx, const emby::Credentials&,
                                    std::string_view id, const Query& query) const override {
    record({"Similar", std::string(id), query});
    if (auto err = ctx.err()) return platform::Fail(*err);
    auto it = similar.find(std::string(id));
    if (it == similar.end()) return emby::ItemsResult{};
    return answer(it->second);
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Call> calls(std::string_view op) const {
    std::vector<Call> out;
    for (auto& c : calls()) {
      if (c.op == op) out.push_back(c);
    }
    return out;
  }

 private:
  static Result<emby::ItemsResult> answer(const Answer& a) {
    if (a.error) return platform::Fail(*a.error);
    return emby::ItemsResult{a.items, static_cast<std::int64_t>(a.items.size())};
  }
  void record(Call c) const {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex mu_;
  mutable std::vector<Call> calls_;
};

// A library offering the plain candidate read only.
class FakeLibrary : public LibrarySource {
 public:
  Answer candidates;
  mutable std::vector<std::pair<std::vector<std::string>, int>> asked;  // genres, limit

  Result<std::vector<std::string>> LibraryCandidates(const Context&,
                                                     std::span<const std::string> genres,
                                                     int limit) const override {
    asked.emplace_back(std::vector<std::string>(genres.begin(), genres.end()), limit);
    if (candidates.error) return platform::Fail(*candidates.error);
    return candidates.items;
  }
};

// A library with the curated and genre capabilities too.
class FakeFullLibrary : public FakeLibrary, public CuratedLibrarySource, public GenreLibrarySource {
 public:
  // Curated candidates by definition: keyed by the first genre, else the first studio.
  std::map<std::string, Answer> curated;
  std::map<std::string, Answer> genresByType;  // "Series", "Movie"
  mutable std::vector<std::string> curatedAsked;

  Result<std::vector<std::string>> CuratedCandidates(const Context&, std::span<const std::string>,
                                                     std::span<const std::string> genres,
                                                     std::span<const std::string> studios,
                                                     int) const override {
    std::string key = !genres.empty() ? genres.front() : studios.empty() ? "" : studios.front();
    curatedAsked.push_back(key);
    auto it = curated.find(key);
    if (it == curated.end()) return std::vector<std::string>{};
    if (it->second.error) return platform::Fail(*it->second.error);
    return it->second.items;
  }
  Result<std::vector<std::string>> LibraryGenres(const Context&, std::span<const std::string> types,
                                                 int) const override {
    auto it = genresByType.find(types.empty() ? "" : types.front());
    if (it == genresByType.end()) return std::vector<std::string>{};
    if (it->second.error) return platform::Fail(*it->second.error);
    return it->second.items;
  }
};

// A library that also offers the whole catalogue for the prepared pool.
class FakePreparedLibrary : public FakeLibrary, public PreparedLibrarySource {
 public:
  Answer all;
  Result<std::vector<std::string>> AllRecommendationCandidates(const Context&) const override {
    if (all.error) return platform::Fail(*all.error);
    return all.items;
  }
};

// The item source with Next Up too; Next Up queries are recorded like the others.
class FakeNextUpSource : public FakeSource, public NextUpSource {
 public:
  Answer nextUp;
  mutable std::vector<Query> nextUpAsked;
  Result<emby::ItemsResult> NextUp(const Context&, const emby::Credentials&,
                                   const Query& query) const override {
    nextUpAsked.push_back(query);
    if (nextUp.error) return platform::Fail(*nextUp.error);
    return emby::ItemsResult{nextUp.items, static_cast<std::int64_t>(nextUp.items.size())};
  }
};

// What the viewer browsed: a scripted answer.
class FakeBehavior : public BehaviorSource {
 public:
  Answer answer;
  Result<std::vector<std::string>> BrowsingCandidates(const Context&, std::string_view,
                                                      const platform::Time&, int) const override {
    if (answer.error) return platform::Fail(*answer.error);
    return answer.items;
  }
};

// A Tracearr source answering from a list, or failing; it records who was asked for how many.
class FakeTracearrSource : public TracearrSource {
 public:
  std::vector<tracearr::Session> sessions;
  std::optional<std::string> error;
  mutable std::vector<std::pair<std::string, int>> asked;

  Result<std::vector<tracearr::Session>> History(const Context&, std::string_view username,
                                                 int limit) const override {
    asked.emplace_back(std::string(username), limit);
    if (error) return platform::Fail(*error);
    return sessions;
  }
};

}  // namespace halvo::recommend::testsupport
