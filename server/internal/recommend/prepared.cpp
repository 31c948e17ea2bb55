// The prepared For You pool builder: the whole catalogue ranked against one viewer's taste,
// the best kept and explained, pick-ups in front; and the stored documents of its profile.
#include "recommend/prepared.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "platform/core/text.h"
#include "platform/json/json.h"
#include "recommend/engine.h"
#include "recommend/household_history.h"
#include "recommend/numbers.h"

namespace halvo::recommend {

using platform::Fail;

namespace {

// Browsing of the last 30 days, at most this many titles.
constexpr int kBrowsedLimit = 30;
// A finished title is cited by at most this many "completed-title" reasons in one pool.
constexpr int kCitationCap = 4;

// A finished title that may be cited in a "Because you finished" reason.
struct PreparedEvidence {
  std::string SessionID;  // empty for a title of the Emby history
  std::string ItemID;
  std::string Title;
  std::vector<std::string> Genres;
};

// Completed-title evidence by lower-cased genre: Emby history titles first, then Tracearr
// titles in session order, each title at most once per genre.
class EvidenceCollector {
 public:
  // Files a finished title under each of its genres. An episode stands for its series when the
  // series has a name, so ten finished episodes of one show give a single entry per genre, not
  // ten.
  void collect(const Item& item, std::string_view sessionID) {
    std::string_view title = item.Name;
    std::string_view cited = item.ID;
    if (platform::equalFold(item.Type, "Episode") &&
        !platform::trimSpace(item.SeriesName).empty()) {
      title = item.SeriesName;
      // Without a series id the episode's own id is cited, though the title shown is still that of
      // the series.
      cited = item.SeriesID.empty() ? std::string_view(item.ID) : std::string_view(item.SeriesID);
    }
    for (const std::string& genre : item.Genres) {
      std::string key = platform::toLower(platform::trimSpace(genre));
      if (key.empty() || cited.empty()) continue;
      // The NUL keeps the two halves apart: without it, genre "ab" with id "c" and genre "a" with
      // id "bc" would make the same key.
      std::string pair = key;
      pair.push_back('\0');
      pair.append(cited);
      // The first call for a title wins within a genre, so its session id is the one kept. The
      // order of the calls to collect therefore decides which source is cited.
      if (!seen_.insert(std::move(pair)).second) continue;
      byGenre_[std::move(key)].push_back(
          {std::string(sessionID), std::string(cited), std::string(title), item.Genres});
    }
  }
  // Expects a trimmed, lower-cased key, as collect stores them. Explanations keep pointers to
  // elements of the returned list, and a later collect may move these, so all collecting has to be
  // done before the first lookup.
  const std::vector<PreparedEvidence>* forGenre(const std::string& key) const {
    auto it = byGenre_.find(key);
    return it == byGenre_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<std::string, std::vector<PreparedEvidence>> byGenre_;
  std::unordered_set<std::string> seen_;  // "<genre key>\0<cited id>"
};

bool isBroadGenre(std::string_view key) {
  static constexpr std::array<std::string_view, 5> kBroad = {"drama", "action", "comedy",
                                                             "thriller", "adventure"};
  return std::find(kBroad.begin(), kBroad.end(), key) != kBroad.end();
}

// Two shared genres, or one that is not a broad genre, make a finished title worth citing.
bool strongEvidenceMatch(const Item& item, const PreparedEvidence& evidence) {
  // Sharing only "Drama" fails (count 1, all broad), sharing only "Western" passes, and so does
  // sharing "Drama" and "Comedy" (count 2).
  int count = 0;
  bool allBroad = true;
  for (const std::string& genre : item.Genres) {
    const std::string_view g = platform::trimSpace(genre);
    const bool shared = std::any_of(evidence.Genres.begin(), evidence.Genres.end(),
                                    [&](const std::string& e) {
                                      return platform::equalFold(g, platform::trimSpace(e));
                                    });
    if (!shared) continue;
    ++count;
    if (!isBroadGenre(platform::toLower(g))) allBroad = false;
  }
  return count >= 2 || (count == 1 && !allBroad);
}

// The cited pointer refers to an entry owned by the EvidenceCollector. It is left set only for a
// completed-title reason, and the caller fills the source fields of the candidate only when it is
// set.
struct Explanation {
  std::string reason;
  std::string label;
  std::string_view kind;
  std::string genre;
  const PreparedEvidence* cited = nullptr;
};

// Picks the reason by precedence: browsed, completed title, genre, recent title, generic. Each
// completed-title reason raises the shared count of the cited title, so the outcome for one item
// depends on the items explained before it.
Explanation explainPreparedRecommendation(
    const Profile& profile, const std::vector<std::string>& topGenres, const Item& item,
    const CompatibilityProfile& compatibility, bool browsed, const EvidenceCollector& evidence,
    std::unordered_map<std::string, int>& completedReasonCounts) {
  Explanation out;
  // The first top genre the item carries decides genre and evidence.
  const std::vector<PreparedEvidence>* list = nullptr;
  bool found = false;
  // The viewer's genres form the outer loop, so their order wins over the item's: with top genres
  // Western, Drama and an item listing Drama, Western, the genre is Western.
  for (const std::string& top : topGenres) {
    for (const std::string& genre : item.Genres) {
      if (platform::equalFold(genre, top)) {
        out.genre = genre;
        // May be null when no finished title carries this genre. The search still stops here, and
        // the later top genres are not tried for evidence.
        list = evidence.forGenre(platform::toLower(platform::trimSpace(top)));
        found = true;
        break;
      }
    }
    if (found) break;
  }
  if (list != nullptr) {
    std::vector<const PreparedEvidence*> strong;
    for (const PreparedEvidence& e : *list) {
      if (strongEvidenceMatch(item, e)) strong.push_back(&e);
    }
    if (!strong.empty()) {
      // Hashing the item id spreads the citations over the strong matches, yet gives the same pick
      // on each rebuild as long as the matches stay the same. A hash of 10 with 4 matches takes
      // index 2.
      out.cited = strong[fnv1a32(item.ID) % static_cast<std::uint32_t>(strong.size())];
    }
  }
  bool completed = false;
  if (out.cited != nullptr) {
    // A second hash, mixed with a fixed text, leaves items with remainder 0, about a third, to the
    // genre reason, so the pool does not repeat one kind of sentence. A title not yet cited starts
    // at count 0, so counts 0 to 3 pass and the fifth citation is refused.
    const std::uint32_t g = fnv1a32(item.ID, fnv1a32("reason-kind:"));
    completed = g % 3 != 0 && completedReasonCounts[out.cited->ItemID] < kCitationCap;
  }

  if (browsed) {
    out.kind = kReasonBrowsed;
    out.reason = "You explored this recently";
    // Drops the citation, so a browsed entry names no source title and uses up none of that
    // title's allowance. The genre found above stays set.
    out.cited = nullptr;
  } else if (completed) {
    out.kind = kReasonCompletedTitle;
    out.reason = "Because you finished " + out.cited->Title;
    ++completedReasonCounts[out.cited->ItemID];
  } else {
    out.cited = nullptr;
    if (!out.genre.empty()) {
      out.kind = kReasonGenre;
      out.reason = "Matches your " + out.genre + " viewing";
    } else if (!profile.Seeds.empty()) {
      out.kind = kReasonRecentTitle;
      out.reason = "Inspired by " + profile.Seeds.front().Name;
    } else {
      out.kind = kReasonGeneric;
      out.reason = "Matches your recent viewing";
    }
  }

  // The label is set whatever the reason is. The suffix needs a score above 0.2, so exactly 0.2
  // does not get it.
  const double c = compatibilityScore(item, compatibility);
  out.label = std::string(compatibilityLabelForScore(c));
  if (c > 0.2) {
    out.reason += " · ";
    out.reason += kCompatibilityDirect;
  }
  return out;
}

// Points into the catalogue, which must not grow or be reordered while entries exist.
struct RankedEntry {
  const Item* item;
  double score;   // the taste profile's
  double compat;  // the compatibility score
  double rank;    // score + 1.4 x compat
};

}  // namespace

// --- Stored documents -------------------------------------------------------------------------

platform::Status writeJSON(platform::json::Writer& w, const PreparedTitleAffinity& a) {
  w.beginObject();
  w.key("weight").float64(a.Weight);
  w.key("title").string(a.Title);
  if (!a.SessionID.empty()) w.key("sessionId").string(a.SessionID);
  w.endObject();
  return w.status();
}

platform::Result<PreparedProfileDocuments> encodePreparedProfile(const PreparedProfile& p) {
  namespace json = platform::json;
  const auto weights = [](json::Writer& w, double v) { w.float64(v); };
  const auto counts = [](json::Writer& w, std::int64_t v) { w.int64(v); };
  // Paired by index with the outs array below: a document added or moved in one must be added or
  // moved in the other, or its text lands in the wrong field.
  const std::array<std::function<platform::Status(json::Writer&)>, 6> writers = {
      [&](json::Writer& w) { return w.sortedObject(p.GenreAffinity, weights).status(); },
      [&](json::Writer& w) {
        // The callback can drop the result of writeJSON because that is only the writer's own
        // status, and the status of the whole object is what is returned here.
        return w
            .sortedObject(p.TitleAffinity,
                          [](json::Writer& out, const PreparedTitleAffinity& a) {
                            (void)writeJSON(out, a);
                          })
            .status();
      },
      [&](json::Writer& w) { return w.sortedObject(p.StudioAffinity, weights).status(); },
      [&](json::Writer& w) {
        return w
            .sortedObject(p.CodecOutcomes,
                          [&](json::Writer& out, const CodecTally& t) {
                            out.sortedObject(t, counts);
                          })
            .status();
      },
      [&](json::Writer& w) { return writeJSON(w, p.ContextAffinity); },
      [&](json::Writer& w) { return writeJSON(w, p.Weighted); },
  };
  PreparedProfileDocuments docs;
  const std::array<std::string*, 6> outs = {&docs.GenreAffinity,   &docs.TitleAffinity,
                                            &docs.StudioAffinity,  &docs.CodecOutcomes,
                                            &docs.ContextAffinity, &docs.WeightedProfile};
  for (std::size_t k = 0; k < writers.size(); ++k) {
    json::Writer w(*outs[k]);
    if (auto st = writers[k](w); !st) return Fail(st.error());
  }
  return docs;
}

// --- The builder ------------------------------------------------------------------------------

Result<PreparedResult> Engine::PrepareForYou(const Context& ctx, const emby::Credentials& cred,
                                             std::string_view username,
                                             std::vector<tracearr::Session> sessionsIn) const {
  // Everything below, the positions, the mean and the session count included, works on this
  // filtered list. The argument is moved from and must not be read again.
  const std::vector<tracearr::Session> sessions = recommendationSessions(std::move(sessionsIn));

  auto signals = gatherSignals(ctx, cred);
  if (!signals) return Fail(signals.error());
  Profile profile = BuildProfile(signals->History, signals->Favourites);

  // The cast gives null both for a missing library and for one that cannot list all its
  // candidates, so both end in the same error.
  const auto* library = dynamic_cast<const PreparedLibrarySource*>(Library);
  if (library == nullptr) return Fail(ErrPreparedLibraryUnavailable);
  auto documents = library->AllRecommendationCandidates(ctx);
  if (!documents) return Fail(documents.error());
  // The pool keeps item ids only, so each document is dropped as soon as it is decoded: a
  // large library never holds its documents and their decoded items at once.
  std::vector<Item> catalogue;
  catalogue.reserve(documents->size());
  for (std::string& doc : *documents) {
    std::vector<Item> one = Decode({std::move(doc)});
    // A document that yields no item is skipped and does not fail the build.
    if (one.empty()) continue;
    one.front().Raw = RawJSON();
    catalogue.push_back(std::move(one.front()));
  }
  documents->clear();
  documents->shrink_to_fit();
  // An empty catalogue is an error, not an empty pool, so the caller can tell the two apart.
  if (catalogue.empty()) return Fail(ErrPreparedLibraryUnavailable);

  std::unordered_set<std::string> browsed;
  for (const Item& item : applyBrowsingSignals(ctx, profile, cred.UserID, kBrowsedLimit,
                                               "browsing signals unavailable during For You "
                                               "rebuild")) {
    browsed.insert(item.ID);
  }

  // The index is built over the catalogue and the ranking keeps pointers into it, so the catalogue
  // must stay unchanged from here on.
  const catalogueIndex index(catalogue);
  EvidenceCollector evidence;
  for (const Item& item : signals->History) {
    // History is collected before the sessions, so a title found in both is cited without a
    // session id.
    if (item.UserData.Played) evidence.collect(item, "");
  }

  std::vector<ViewingEvidence> viewing;
  viewing.reserve(signals->History.size() + signals->Favourites.size() + sessions.size());
  for (const Item& item : signals->History) {
    Item e = index.evidenceItem(item);
    double completion = 1;
    // A played item counts as complete whatever its stored position. Otherwise the share watched
    // is used: 30 of 120 minutes gives 0.25, and an unknown runtime gives 0 instead of a division
    // by zero.
    if (!e.UserData.Played) {
      completion = e.RunTimeTicks > 0 ? static_cast<double>(e.UserData.PlaybackPositionTicks) /
                                            static_cast<double>(e.RunTimeTicks)
                                      : 0;
    }
    const std::int64_t repeat = e.UserData.PlayCount < 1 ? 1 : e.UserData.PlayCount;
    viewing.push_back({std::move(e), completion, repeat, {}, 0, false});
  }
  for (const Item& item : signals->Favourites) {
    // Favourites carry no completion and no repeats; the final flag is what marks them.
    viewing.push_back({index.evidenceItem(item), 0, 0, {}, 0, true});
  }

  PreparedResult result;
  PreparedProfile& summary = result.Profile;
  summary.TracearrUsername = std::string(platform::trimSpace(username));
  std::vector<std::int64_t> minutesSeen;
  double completionTotal = 0;
  // Keys are views of the matched items' ids, so those items must outlive the map.
  std::unordered_map<std::string_view, std::int64_t> repeats;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const tracearr::Session& s = sessions[i];
    const double completion = s.Completion();
    const std::int64_t minutes = s.DurationMs / 60'000;
    if (minutes > 0) minutesSeen.push_back(minutes);
    const std::optional<platform::Time> started = parseTracearrTime(s.StartedAt);
    if (started && (!summary.SignalsThrough || *started > *summary.SignalsThrough)) {
      summary.SignalsThrough = started;
    }
    if (summary.TracearrUserID.empty()) {
      summary.TracearrUserID = std::string(platform::trimSpace(s.User.ID));
    }
    if (summary.TracearrUsername.empty()) {
      summary.TracearrUsername = std::string(platform::trimSpace(s.User.Username));
    }
    // Done before matching, so a title that was started is also remembered when its session
    // matches no library item.
    if (completion > 0) {
      if (std::string seen = tracearrSeenKey(s); !seen.empty()) {
        profile.SeenTitles.insert(std::move(seen));
      }
    }
    // Unmatched sessions count here too, because the mean is later divided by the number of all
    // sessions.
    completionTotal += completion;

    const Item* matched = index.match(s);
    if (matched == nullptr) continue;
    // An episode session can match the series itself, whose own id then serves as the series id in
    // the mapping.
    const bool episodeOfSeries =
        platform::equalFold(s.MediaType, "episode") && platform::equalFold(matched->Type, "Series");
    result.Mappings.push_back(
        {s.ServerID, s.ID, matched->ID, episodeOfSeries ? matched->ID : matched->SeriesID});

    const std::int64_t earlier = repeats[matched->ID]++;
    const auto position = static_cast<std::int64_t>(i);
    // Repeats, low completion and a later place in the list all reduce the weight. A full watch at
    // position 0 weighs 1.2; the third session of a title at position 10, also complete, weighs
    // 0.4225 x 1.2 x 0.86, about 0.44. The 0.2 keeps a session with no completion from counting as
    // nothing.
    const double weight = powInt(0.65, earlier) * (0.2 + completion) * powInt(0.985, position);
    // Changes the taste weights, so this loop has to finish before the catalogue is scored and the
    // top genres are read.
    profile.absorbTaste(*matched, weight);
    if (completion > 0) {
      profile.Seen.insert(matched->ID);
      if (!matched->SeriesID.empty()) profile.Seen.insert(matched->SeriesID);
    }
    PreparedTitleAffinity& affinity = summary.TitleAffinity[matched->ID];
    affinity.Weight += weight;
    affinity.Title = matched->Name;
    if (affinity.SessionID.empty()) affinity.SessionID = s.ID;

    // The time-slot profile needs a start time. A session without one still counts as viewing
    // evidence, only undated.
    if (started) {
      summary.ContextAffinity.Add(*matched, *started, completion, position, Location);
      viewing.push_back({*matched, completion, earlier + 1, *started, minutes, false});
    } else {
      viewing.push_back({*matched, completion, earlier + 1, {}, minutes, false});
    }
    if (completion >= 0.9) evidence.collect(*matched, s.ID);
  }

  const CompatibilityProfile compatibility = buildCompatibilityProfile(sessions);

  // Rank the whole catalogue: each id once, titles the viewer has seen left out.
  std::vector<RankedEntry> ranked;
  ranked.reserve(catalogue.size());
  {
    std::unordered_set<std::string_view> walked;
    walked.reserve(catalogue.size());
    for (const Item& item : catalogue) {
      if (item.ID.empty() || !walked.insert(item.ID).second) continue;
      const double score = profile.Score(item);
      // A negative score marks a title to leave out, while 0 is kept. The test is on the score
      // alone, so poor compatibility can push the rank below zero without dropping the title: 0.5
      // with -1 ranks at -0.9.
      if (score < 0) continue;
      const double compat = compatibilityScore(item, compatibility);
      const double rank = score + 1.4 * compat;
      if (!std::isfinite(rank)) continue;  // never let a NaN reach the sort
      ranked.push_back({&item, score, compat, rank});
    }
  }
  // Equal ranks go by name, and equal names keep catalogue order, so the same input gives the same
  // pool.
  std::stable_sort(ranked.begin(), ranked.end(), [](const RankedEntry& a, const RankedEntry& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    return a.item->Name < b.item->Name;
  });
  // Cut before the reasons are made, so titles outside the pool use up no citations.
  if (ranked.size() > kPreparedPoolSize) ranked.resize(kPreparedPoolSize);

  const std::vector<std::string> topGenres = profile.TopGenres(5);
  std::unordered_map<std::string, int> completedReasonCounts;
  std::vector<PreparedCandidate>& candidates = result.Candidates;
  candidates.reserve(ranked.size());
  // Runs from the best rank down, so the limited citations of each finished title go to the
  // highest entries first.
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    const RankedEntry& r = ranked[i];
    Explanation why =
        explainPreparedRecommendation(profile, topGenres, *r.item, compatibility,
                                      browsed.contains(r.item->ID), evidence, completedReasonCounts);
    PreparedCandidate c;
    c.ItemID = r.item->ID;
    c.BaseRank = static_cast<std::int64_t>(i) + 1;
    c.BaseScore = r.rank;
    c.RuntimeMinutes = r.item->RuntimeMinutes();
    c.AffinityScore = r.score;
    c.CompatibilityScore = r.compat;
    c.CompatibilityLabel = std::move(why.label);
    c.ReasonKind = std::string(why.kind);
    c.ReasonGenre = std::move(why.genre);
    if (why.cited != nullptr) {
      c.ReasonSourceSessionID = why.cited->SessionID;
      c.ReasonSourceItemID = why.cited->ItemID;
      c.ReasonSourceTitle = why.cited->Title;
    }
    c.RecommendationReason = std::move(why.reason);
    candidates.push_back(std::move(c));
  }

  // One reading of the clock serves both the pick-up search and the weighted profile, so they
  // agree on the age of a session.
  const platform::Time now = this->now();
  std::vector<PreparedCandidate> pickups =
      prepareAbandonedShows(ctx, cred, index, sessions, compatibility, now);
  if (!pickups.empty()) {
    // Ranks stay continuous from 1: with 3 pick-ups they take 1 to 3 and the former first entry
    // becomes 4. A full pool of 750 then loses its last 3 ranked entries, never a pick-up.
    const auto k = static_cast<std::int64_t>(pickups.size());
    for (std::int64_t j = 0; j < k; ++j) pickups[static_cast<std::size_t>(j)].BaseRank = j + 1;
    for (PreparedCandidate& c : candidates) c.BaseRank += k;
    candidates.insert(candidates.begin(), std::make_move_iterator(pickups.begin()),
                      std::make_move_iterator(pickups.end()));
    if (candidates.size() > kPreparedPoolSize) candidates.resize(kPreparedPoolSize);
  }

  summary.SourceSessionCount = static_cast<std::int64_t>(sessions.size());
  summary.MeanCompletionRatio =
      sessions.empty() ? 0 : completionTotal / static_cast<double>(sessions.size());
  summary.TypicalSessionMinutes = medianInt(minutesSeen);
  // Copied only now, when history, favourites and sessions have all gone into the taste profile.
  summary.GenreAffinity = profile.GenreWeights;
  summary.StudioAffinity = profile.StudioWeights;
  summary.CodecOutcomes.emplace("direct", compatibility.DirectCodecs);
  summary.CodecOutcomes.emplace("transcode", compatibility.TranscodeCodecs);
  summary.Weighted = BuildWeightedProfileWithConfig(viewing, now, Location, WeightedConfig);
  return result;
}

}  // namespace halvo::recommend
