// What the viewer tells the recommendations: feedback on one title (PUT and DELETE
// /v1/recommendations/{id}/action) and the onboarding questionnaire (GET and PUT
// /v1/recommendations/preferences). Both are read back by every ranking (rankingContext), so
// each write clears the viewer's cached pages.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "api/personal/personal_area.h"
#include "api/personal/rows.h"
#include "api/respond.h"
#include "cache/cache.h"
#include "platform/core/text.h"
#include "platform/json/decode.h"
#include "platform/json/json.h"
#include "recommend/weighted_profile.h"
#include "store/store.h"

namespace halvo::api {

namespace json = platform::json;
using recommend::Item;
using recommend::RawJSON;

namespace {

// A word other than the two the recommender knows: the answer names them.
constexpr std::string_view kUnknownActionMessage =
    "invalid recommendation action: use more_like_this or not_for_me";
// Leaves room above what is asked: the questionnaire offers at most 32 titles.
constexpr std::size_t kMaxRatings = 40;
// Counts the three lists together. The questionnaire offers at most 16 names in each, 48 in all,
// so choosing everyone still fits.
constexpr std::size_t kMaxPeople = 60;
// Measured in bytes, so accented or non-Latin names reach it with fewer letters.
constexpr std::size_t kMaxPersonName = 160;
// Eight more than the 32 finally shown, as spares for titles the permission filter takes away.
constexpr int kQuestionnaireTitles = 40;
constexpr std::size_t kQuestionnaireItems = 32;
constexpr std::size_t kQuestionnaireKind = 16;
constexpr std::size_t kQuestionnairePeople = 16;

// The action of a feedback body, decoded as a record with one text member "action" (matched
// ignoring case, as a decoder of records matches it); nullopt when the body does not decode.
std::optional<std::string> actionOf(const json::Document& doc) {
  // Three outcomes matter to the caller. A body of null, or an object whose action is absent or
  // null, gives an empty word, which then goes to the store like any other word. A body such as []
  // or {"action": 5} gives nullopt and is refused before the store is asked.
  const json::Value root = doc.root();
  if (root.isNull()) return std::string();
  if (!root.isObject()) return std::nullopt;
  auto action = root.findFold("action");
  if (!action || action->isNull()) return std::string();
  auto text = action->asString();
  if (!text) return std::nullopt;
  return std::string(*text);
}

// A null pointer is written as JSON null and an empty list as [], so the client can tell "no list"
// from "nothing left in it".
void writeRawList(json::Writer& w, const std::vector<RawJSON>* docs) {
  if (docs == nullptr) {
    w.null();
    return;
  }
  w.beginArray();
  // The bytes are copied in as they are, without escaping, so each document must already be one
  // complete JSON value.
  for (const RawJSON& d : *docs) w.raw(d.bytes());
  w.endArray();
}

void writePeople(json::Writer& w, const std::vector<personal::OnboardingPerson>& people) {
  w.beginArray();
  for (const personal::OnboardingPerson& p : people) {
    w.beginObject()
        .key("id")
        .string(p.ID)
        .key("name")
        .string(p.Name)
        .key("imageTag")
        .string(p.ImageTag)
        .endObject();
  }
  w.endArray();
}

// The map is ordered, so the members come out sorted by title id and the same ratings give the
// same text.
void writeRatings(json::Writer& w, const std::map<std::string, std::int64_t>& ratings) {
  w.beginObject();
  for (const auto& [id, rating] : ratings) w.key(id).int64(rating);
  w.endObject();
}

}  // namespace

// --- after a write -----------------------------------------------------------------------------

void PersonalArea::afterRecommendationWrite(const Context& ctx, const store::Session& session) {
  // The result is ignored on purpose: the viewer's answer is already stored, and a cache failure
  // must not turn it into an error.
  if (cache_ != nullptr) (void)cache_->InvalidateUser(ctx, session.EmbyUserID);
  // The pool is rebuilt from these answers; the viewer's next request reads the mark, which
  // must land even when the viewer has already gone.
  markBeforeAnswer(ctx, session, true);
}

// --- feedback ----------------------------------------------------------------------------------

void PersonalArea::handleRecommendationAction(ResponseWriter& w, Request& req,
                                              store::Session session) {
  const Context& ctx = req.ctx();
  const std::string itemID(platform::trimSpace(req.pathValue("id")));
  if (itemID.empty()) return writeError(w, 400, "item id is required");
  // An id with a NUL or invalid UTF-8 ("m1%00", "%FF%FE") names no title, and no column could
  // hold it.
  if (!storableText(itemID)) return writeError(w, 400, "item id is required");
  // Comes after the id checks, so a bad id gets 400 even when there is no store.
  if (store_ == nullptr) return writeError(w, 503, "store unavailable");
  // Every method other than DELETE is handled as a write of an action.
  if (req.method() == "DELETE") {
    if (auto st = store_->ClearRecommendationAction(ctx, session.EmbyUserID, itemID); !st) {
      gateway_.loggerFor(ctx).error("recommendation feedback delete failed",
                                    {{"error", st.error()}});
      return writeError(w, 500, "could not remove recommendation feedback");
    }
  } else {
    auto doc = readJSONBody(req);
    std::optional<std::string> action = doc ? actionOf(*doc) : std::nullopt;
    if (!action) return writeError(w, 400, "invalid recommendation action");
    // Outer spaces are forgiven: " not_for_me " is saved as "not_for_me".
    const std::string word(platform::trimSpace(*action));
    // The store decides whether the word is valid. The comparison inside the branch runs only
    // after a failure and just chooses between 400 and 500, so a known word that fails is reported
    // as a server error.
    if (auto st = store_->SetRecommendationAction(ctx, session.EmbyUserID, itemID, word); !st) {
      // The store refuses a word outside the two before touching the database; that refusal
      // is the viewer's mistake. Anything else is ours.
      if (word != store::kActionMoreLikeThis && word != store::kActionNotForMe) {
        gateway_.loggerFor(ctx).debug("recommendation feedback refused", {{"error", st.error()}});
        return writeError(w, 400, kUnknownActionMessage);
      }
      gateway_.loggerFor(ctx).error("recommendation feedback write failed",
                                    {{"error", st.error()}});
      return writeError(w, 500, "could not save recommendation feedback");
    }
  }
  // Reached only when the store accepted the change; each failure above has returned, leaving
  // cache and mark untouched.
  afterRecommendationWrite(ctx, session);
  w.WriteHeader(204);
}

// --- onboarding answers ------------------------------------------------------------------------

void PersonalArea::handleRecommendationPreferences(ResponseWriter& w, Request& req,
                                                   store::Session session) {
  // GET shares this route and leaves here; whatever follows treats the request as a write.
  if (req.method() == "GET") return handleRecommendationPreferencesGet(w, req, std::move(session));
  const Context& ctx = req.ctx();
  recommend::OnboardingPreferences prefs;
  auto doc = readJSONBody(req);
  if (!doc || !json::unmarshal(doc->text(), prefs)) {
    return writeError(w, 400, "invalid onboarding preferences");
  }
  if (prefs.Ratings.size() > kMaxRatings) return writeError(w, 400, "too many onboarding ratings");
  // One bad entry refuses the whole body, so nothing is saved in part. Ratings 1 and 5 pass, 0 and
  // 6 do not, and an empty map is accepted.
  for (const auto& [id, rating] : prefs.Ratings) {
    if (platform::trimSpace(id).empty() || rating < 1 || rating > 5) {
      return writeError(w, 400, "ratings must be between 1 and 5");
    }
  }
  // For example 30 actors, 20 actresses and 11 directors make 61 and are refused, though no single
  // list is long.
  if (prefs.Actors.size() + prefs.Actresses.size() + prefs.Directors.size() > kMaxPeople) {
    return writeError(w, 400, "too many onboarding people");
  }
  for (const auto* list : {&prefs.Actors, &prefs.Actresses, &prefs.Directors}) {
    for (const std::string& name : *list) {
      if (platform::trimSpace(name).empty() || name.size() > kMaxPersonName) {
        return writeError(w, 400, "invalid onboarding person");
      }
    }
  }
  // Both flags are set whatever the client sent, so even an empty set of answers finishes the
  // questionnaire and the next GET offers no titles.
  prefs.Completed = true;
  prefs.Prompted = true;
  std::string encoded;
  json::Writer jw(encoded);
  // The order of the conditions matters: the text is encoded first, then the store is tested for
  // null, and only then is it called with the finished text. Any of the three failures leads to
  // the same 500.
  if (auto st = recommend::writeJSON(jw, prefs); !st || store_ == nullptr ||
                                                 !store_->SetRecommendationOnboarding(
                                                     ctx, session.EmbyUserID, encoded)) {
    gateway_.loggerFor(ctx).error("onboarding preferences write failed",
                                  {{"emby_user", session.EmbyUserID}});
    return writeError(w, 500, "could not save onboarding preferences");
  }
  afterRecommendationWrite(ctx, session);
  w.WriteHeader(204);
}

// --- the questionnaire -------------------------------------------------------------------------

void PersonalArea::handleRecommendationPreferencesGet(ResponseWriter& w, Request& req,
                                                      store::Session session) {
  const Context& ctx = req.ctx();
  recommend::OnboardingPreferences prefs;
  if (store_ != nullptr) {
    // A failed read is not reported; the request goes on with the preferences as they were
    // constructed.
    if (auto doc = store_->RecommendationOnboarding(ctx, session.EmbyUserID)) {
      (void)json::unmarshal(*doc, prefs);
    }
  }

  const std::vector<RawJSON> none;
  // Both exits of this handler answer through here, so they share one shape. The prompted flag and
  // the ratings come from the stored preferences; the rest is passed in.
  auto answer = [&](bool completed, const std::vector<RawJSON>* items,
                    const std::vector<RawJSON>& movies, const std::vector<RawJSON>& shows,
                    const personal::OnboardingPeople& people) {
    writeJSON(w, 200, [&](json::Writer& jw) {
      jw.beginObject().key("completed").boolean(completed).key("prompted").boolean(prefs.Prompted);
      jw.key("ratings");
      writeRatings(jw, prefs.Ratings);
      jw.key("items");
      writeRawList(jw, items);
      jw.key("movies");
      writeRawList(jw, &movies);
      jw.key("shows");
      writeRawList(jw, &shows);
      jw.key("actors");
      writePeople(jw, people.Actors);
      jw.key("actresses");
      writePeople(jw, people.Actresses);
      jw.key("directors");
      writePeople(jw, people.Directors);
      jw.endObject();
    });
  };

  // A viewer who was never prompted is also told "completed", with empty lists, so there is
  // nothing to ask. The library is read only for someone prompted who has not yet answered.
  if (prefs.Completed || !prefs.Prompted) return answer(true, &none, none, none, {});

  // A missing store is turned into a failed result, so the check below covers it together with a
  // failed read.
  auto library = store_ == nullptr
                     ? Result<std::vector<std::string>>(platform::Fail("store unavailable"))
                     : store_->AllRecommendationCandidates(ctx);
  if (!library) {
    gateway_.loggerFor(ctx).error("onboarding choices unavailable", {{"error", library.error()}});
    return writeError(w, 500, "could not load rating choices");
  }
  std::vector<Item> chosen = personal::recommendationOnboardingCandidates(
      recommend::Decode(std::move(*library)), kQuestionnaireTitles);
  // The titles are wrapped in a row because the permission filter takes and returns rows; this row
  // itself is never sent.
  recommend::Row row{.ID = "for-you:onboarding", .Title = "", .Kind = "for-you", .Items = {}};
  // An empty choice stays "no list", as no title was ever offered.
  std::optional<std::vector<RawJSON>> offered;
  if (!chosen.empty()) {
    row.Items = recommend::Raws(chosen);
    std::vector<recommend::Row> rows{std::move(row)};
    rows = filterRecommendationPermissions(ctx, session, std::move(rows));
    // Relies on the filter handing the row back even when it has removed all its titles, because
    // front() on an empty vector is undefined.
    std::vector<RawJSON>& items = rows.front().Items;
    // Cut after filtering so that spares fill the gaps: if 5 of 40 titles are removed, 32 of the
    // remaining 35 are kept. Cutting first would leave only 27 if those 5 were among the first 32.
    if (items.size() > kQuestionnaireItems) items.resize(kQuestionnaireItems);
    // From here the list exists even when the filter emptied it, and is written as [] instead of
    // null.
    offered = std::move(items);
  }
  std::vector<std::string> docs;
  if (offered) {
    for (const RawJSON& d : *offered) docs.emplace_back(d.bytes());
  }
  // Decoded again from the permitted documents, so that movies, shows and people are drawn only
  // from titles this viewer may see.
  const std::vector<Item> decoded = recommend::Decode(std::move(docs));
  std::vector<RawJSON> movies, shows;
  for (const Item& item : decoded) {
    // A full list drops further titles of its kind here, but they remain in "items". With 20
    // movies and 5 series offered, "items" has 25 and "movies" 16.
    if (platform::equalFold(item.Type, "Movie") && movies.size() < kQuestionnaireKind) {
      movies.push_back(item.Raw);
    } else if (platform::equalFold(item.Type, "Series") && shows.size() < kQuestionnaireKind) {
      shows.push_back(item.Raw);
    }
  }
  // People are counted over all the offered titles, including those beyond the 16 of their kind.
  answer(false, offered ? &*offered : nullptr, movies, shows,
         personal::recommendationOnboardingPeople(decoded, kQuestionnairePeople));
}

// --- choosing titles and people ----------------------------------------------------------------

namespace personal {

// Picks up to `limit` titles, best rated first, in one greedy pass, with caps that stop one genre
// or era from filling the choice. The result can be shorter than the limit when the caps or the
// library leave too few.
std::vector<Item> recommendationOnboardingCandidates(std::vector<Item> items, int limit) {
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.CommunityRating != b.CommunityRating) return a.CommunityRating > b.CommunityRating;
    if (a.ProductionYear != b.ProductionYear) return a.ProductionYear > b.ProductionYear;
    return std::string_view(a.Name) < std::string_view(b.Name);
  });
  // With a limit of 40 these are 20 titles of each kind, 5 of one genre and 10 of one era, so 20
  // movies need at least two eras. The lower bounds keep small limits usable: a limit of 2 gives
  // 1, 2 and 3.
  const int quota = std::max(1, limit / 2);
  const int genreCap = std::max(2, quota / 4);
  const int eraCap = std::max(3, quota / 2);
  std::vector<Item> movies, series;
  // Holds genre and era tallies together. The kind leads each key, so "movie:drama" and
  // "series:drama" are counted apart.
  std::map<std::string, int, std::less<>> counts;
  for (Item& item : items) {
    if (static_cast<int>(movies.size() + series.size()) >= limit) break;
    const std::string kind = platform::toLower(platform::trimSpace(item.Type));
    if (kind != "movie" && kind != "series") continue;
    // Written as a negation so that a rating that is not a number is skipped along with zero and
    // negative ones.
    if (!(item.CommunityRating > 0)) continue;
    std::vector<Item>& list = kind == "movie" ? movies : series;
    // Goes on instead of stopping, because the other kind may still have room.
    if (static_cast<int>(list.size()) >= quota) continue;
    // Only the first genre counts: a title listed as drama and crime uses up a place under drama
    // alone.
    const std::string genre =
        item.Genres.empty() ? "" : platform::toLower(platform::trimSpace(item.Genres.front()));
    const std::string genreKey = kind + ":" + genre;
    const std::int64_t year = item.ProductionYear;
    // Each boundary year belongs to the newer era: 2020 is "current", 2019 "modern", 1999
    // "catalogue" and 1979 "classic". A year of 0 also lands in "classic".
    const char* era = year >= 2020 ? "current" : year >= 2000 ? "modern" : year >= 1980 ? "catalogue" : "classic";
    const std::string eraKey = kind + ":" + era;
    // Both caps are tested before either tally is raised, so a refused title uses up no place. An
    // empty genre skips this cap and is held back by its era alone.
    if (!genre.empty() && counts[genreKey] >= genreCap) continue;
    if (counts[eraKey] >= eraCap) continue;
    ++counts[genreKey];
    ++counts[eraKey];
    list.push_back(std::move(item));
  }
  std::vector<Item> out;
  out.reserve(movies.size() + series.size());
  // Alternates the kinds, so a later cut keeps them balanced: movies A, B, C and series X come out
  // as A, X, B, C. When one list runs out the other continues, and a turn that adds nothing ends
  // the loop.
  for (std::size_t i = 0;; ++i) {
    if (static_cast<int>(out.size()) >= limit) break;
    bool added = false;
    if (i < movies.size()) {
      out.push_back(std::move(movies[i]));
      added = true;
    }
    if (i < series.size()) {
      out.push_back(std::move(series[i]));
      added = true;
    }
    if (!added) break;
  }
  return out;
}

// Gathers the cast and directors of the given titles into three groups and returns the first
// `limit` of each, most frequent first. Types other than actor and director are left out.
OnboardingPeople recommendationOnboardingPeople(const std::vector<Item>& items, std::size_t limit) {
  struct Tally {
    OnboardingPerson person;
    std::int64_t appearances = 0;
    double bestRating = 0;
  };
  using Group = std::map<std::string, Tally, std::less<>>;
  Group actors, actresses, directors;
  for (const Item& item : items) {
    // Renewed for each title, so a name counts once per title however often it is listed there.
    // The first listing decides: someone listed as actor and then as director counts only as an
    // actor.
    std::unordered_set<std::string> seen;
    for (const recommend::Person& p : item.People) {
      const std::string name(platform::trimSpace(p.Name));
      if (name.empty()) continue;
      const std::string lower = platform::toLower(name);
      if (!seen.insert(lower).second) continue;
      const std::string type = platform::toLower(platform::trimSpace(p.Type));
      Group* group = nullptr;
      if (type == "actor") {
        // The library's type does not separate actors from actresses, so the name list does; it
        // needs the lower-cased name.
        group = isOnboardingActress(lower) ? &actresses : &actors;
      } else if (type == "director") {
        group = &directors;
      } else {
        continue;
      }
      // The lower-cased name is the key, which joins different capitalisations into one person;
      // the spelling met first is the one shown.
      auto [it, fresh] = group->try_emplace(lower);
      Tally& t = it->second;
      if (fresh) t.person = {p.ID, name, p.PrimaryImageTag};
      ++t.appearances;
      if (item.CommunityRating > t.bestRating) t.bestRating = item.CommunityRating;
      // Fills in an id that earlier titles lacked. The image tag is replaced with it, so that both
      // come from the same entry.
      if (t.person.ID.empty() && !p.ID.empty()) {
        t.person.ID = p.ID;
        t.person.ImageTag = p.PrimaryImageTag;
      }
    }
  }
  auto ordered = [limit](Group& group) {
    // Only pointers are sorted. They stay valid because a map does not move its nodes and nothing
    // is inserted from here on.
    std::vector<std::pair<const std::string*, Tally*>> list;
    for (auto& [key, tally] : group) list.emplace_back(&key, &tally);
    // Appearances outweigh rating: three titles with a best of 7.0 come before two with a best of
    // 9.0. The last comparison is on unique keys, so the order is fully determined.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      if (a.second->appearances != b.second->appearances) {
        return a.second->appearances > b.second->appearances;
      }
      if (a.second->bestRating != b.second->bestRating) {
        return a.second->bestRating > b.second->bestRating;
      }
      return *a.first < *b.first;
    });
    std::vector<OnboardingPerson> out;
    // The limit applies to each group by itself, so a limit of 16 can return 48 people.
    for (std::size_t i = 0; i < list.size() && i < limit; ++i) out.push_back(list[i].second->person);
    return out;
  };
  return {ordered(actors), ordered(actresses), ordered(directors)};
}

}  // namespace personal

}  // namespace halvo::api
