// The live For You row and the television compatibility model.
#include "recommend/for_you.h"

#include <algorithm>
#include <cmath>

#include "platform/core/text.h"
#include "platform/json/json.h"
#include "recommend/engine.h"
#include "recommend/members.h"
#include "recommend/numbers.h"

namespace halvo::recommend {

namespace json = platform::json;
using platform::Time;
using platform::trimSpace;

namespace {

// Reason texts join their parts with a space, the middle dot U+00B7 and a space.
constexpr std::string_view kReasonSeparator = " \u00b7 ";

// The fields requested when candidates come from Emby. MediaStreams carries the codecs that
// compatibilityScore reads; without it those titles would all score 0.
constexpr std::string_view kForYouFields =
    "Genres,Studios,People,CollectionName,OfficialRating,CommunityRating,ProductionYear,"
    "PremiereDate,DateCreated,RunTimeTicks,RecursiveItemCount,PrimaryImageAspectRatio,"
    "MediaStreams,Container";

// Uses find because operator[] would insert missing codecs and cannot be called on a const map; an
// unknown codec counts as 0.
std::int64_t tallyOf(const CodecTally& tally, std::string_view codec) {
  auto it = tally.find(codec);
  return it == tally.end() ? 0 : it->second;
}

// Shared by explainRecommendation and EnrichPreparedRecommendation, so the wording stays the same
// in both.
std::string fitsWindow(std::int64_t minutes) {
  return "fits your " + std::to_string(minutes) + "-minute window";
}

}  // namespace

// --- Compatibility ----------------------------------------------------------------------------

CompatibilityProfile buildCompatibilityProfile(std::span<const tracearr::Session> sessions) {
  // Counts, per codec, how often television sessions played it directly and how often they
  // transcoded it. compatibilityScore later weighs the two tallies against each other.
  CompatibilityProfile p;
  for (const tracearr::Session& s : sessions) {
    if (!s.IsTelevisionSession()) continue;
    // One mark is enough to count the whole session as transcoded: if only the audio was
    // converted, the video codec is added to TranscodeCodecs as well.
    const bool transcoded = s.IsTranscode || platform::equalFold(s.VideoDecision, "transcode") ||
                            platform::equalFold(s.AudioDecision, "transcode");
    CodecTally& tally = transcoded ? p.TranscodeCodecs : p.DirectCodecs;
    for (const std::string* codec : {&s.SourceVideoCodec, &s.SourceAudioCodec}) {
      // Keys are trimmed and lowercased here and again in compatibilityScore; the two must stay
      // alike or the lookups miss.
      std::string key = platform::toLower(trimSpace(*codec));
      if (!key.empty()) tally[std::move(key)]++;
    }
  }
  return p;
}

// Averages (d - t) / (d + t) over the video and audio streams with a known codec, giving -1 to 1.
// A codec with 3 direct and 1 transcoded session gives 0.5, one with 0 and 2 gives -1, and the
// average of -0.25 is labelled as transcode.
double compatibilityScore(const Item& item, const CompatibilityProfile& profile) {
  double sum = 0;
  std::int64_t known = 0;
  for (const MediaStream& stream : item.MediaStreams) {
    if (!platform::equalFold(stream.Type, "Video") && !platform::equalFold(stream.Type, "Audio")) {
      continue;
    }
    const std::string key = platform::toLower(trimSpace(stream.Codec));
    const std::int64_t d = tallyOf(profile.DirectCodecs, key);
    const std::int64_t t = tallyOf(profile.TranscodeCodecs, key);
    // An unseen codec is left out of the average, not counted as 0, so it does not pull a known
    // one towards the middle. It also keeps the division below from dividing by zero.
    if (d + t <= 0) continue;
    sum += static_cast<double>(d - t) / static_cast<double>(d + t);
    known++;
  }
  // No known codec gives 0, which compatibilityLabelForScore turns into the unknown label.
  return known == 0 ? 0 : sum / static_cast<double>(known);
}

std::string_view compatibilityLabelForScore(double score) {
  // Both bounds are strict, so exactly 0.2 or -0.2 is still unknown.
  if (score > 0.2) return kCompatibilityDirect;
  if (score < -0.2) return kCompatibilityTranscode;
  return kCompatibilityUnknown;
}

// --- Ranking and explaining -------------------------------------------------------------------

std::vector<Item> rankForYouAt(const Profile& profile, const std::vector<Item>& candidates,
                               std::int64_t availableMinutes,
                               const CompatibilityProfile& compatibility, int limit,
                               const ContextAffinityProfile& contextAffinity, const Time& now,
                               const std::optional<platform::Location>& location) {
  struct Scored {
    const Item* item;
    double score;
    double contextRaw;
    double confidence;
  };
  std::vector<Scored> kept;
  KeySet met;
  double maxContext = 0;
  for (const Item& c : candidates) {
    // The first candidate with an ID decides: a later duplicate is skipped even if the first was
    // rejected by the checks below.
    if (!met.insert(c.ID).second) continue;
    const double base = profile.Score(c);
    // A negative taste score removes the title outright; a score of 0 stays in the running.
    if (base < 0) continue;
    const std::int64_t runtime = c.RuntimeMinutes();
    // With a time window set, a title of unknown length is dropped along with those that are too
    // long.
    if (availableMinutes > 0 && !(runtime > 0 && runtime <= availableMinutes)) continue;
    const double compat = compatibilityScore(c, compatibility);
    const auto [contextRaw, confidence] = contextAffinity.Score(c, now, location);
    // Compatibility lies between -1 and 1, so it moves the score by at most 1.4 either way.
    double score = base + 1.4 * compat;
    if (availableMinutes > 0) {
      // Favours titles that fill the window: 90 of 120 minutes adds 0.75 * 0.35, about 0.26, and a
      // full fit adds 0.35.
      score += static_cast<double>(runtime) / static_cast<double>(availableMinutes) * 0.35;
    }
    // A NaN would break the strict ordering that the sort needs, and an infinite context score
    // would spoil maxContext for all the others.
    if (!std::isfinite(score) || !std::isfinite(contextRaw)) continue;
    // Stores a pointer into candidates, which outlives kept; items are copied only after the cut
    // to limit.
    kept.push_back({&c, score, contextRaw, confidence});
    maxContext = std::max(maxContext, contextRaw);
  }
  // A second pass, because the largest context score is known only once all candidates are judged.
  // Half the maximum at confidence 0.8 adds 0.8 * 1.5 * 0.5 = 0.6. A maximum of 0 skips the
  // division.
  if (maxContext > 0) {
    for (Scored& s : kept) s.score += s.confidence * 1.5 * s.contextRaw / maxContext;
  }
  // Equal scores are ordered by name, and equal names keep their candidate order, so the same
  // input gives the same row.
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return std::string_view(a.item->Name) < std::string_view(b.item->Name);
  });
  if (limit > 0 && static_cast<std::size_t>(limit) < kept.size()) {
    kept.resize(static_cast<std::size_t>(limit));
  }
  std::vector<Item> out;
  out.reserve(kept.size());
  for (const Scored& s : kept) out.push_back(*s.item);
  return out;
}

std::pair<std::string, std::string> explainRecommendation(const Profile& profile, const Item& item,
                                                          std::int64_t availableMinutes,
                                                          const CompatibilityProfile& compatibility,
                                                          bool browsed) {
  std::optional<std::string> matched;
  // The order of the user's top genres decides, not the order on the item, while the text uses the
  // item's own spelling.
  for (const std::string& top : profile.TopGenres(5)) {
    auto it = std::find_if(item.Genres.begin(), item.Genres.end(),
                           [&](const std::string& g) { return platform::equalFold(g, top); });
    if (it != item.Genres.end()) {
      matched = *it;
      break;
    }
  }
  std::string reason;
  // The most specific ground wins: recent browsing, then a shared genre, then the first seed
  // title, and a general phrase when there is none of these.
  if (browsed) {
    reason = "You explored this recently";
  } else if (matched) {
    reason = "Matches your " + *matched + " viewing";
  } else if (!profile.Seeds.empty()) {
    reason = "Inspired by " + profile.Seeds.front().Name;
  } else {
    reason = "Matches your recent viewing";
  }
  // The runtime is not compared with the window here; BuildForYou passes items that rankForYouAt
  // has already held to it.
  if (availableMinutes > 0 && item.RuntimeMinutes() > 0) {
    reason += kReasonSeparator;
    reason += fitsWindow(availableMinutes);
  }
  const double s = compatibilityScore(item, compatibility);
  // The same bound as in compatibilityLabelForScore; change both together, or text and label will
  // disagree. A poor score appears in the label alone, not in the sentence.
  if (s > 0.2) {
    reason += kReasonSeparator;
    reason += kCompatibilityDirect;
  }
  return {std::move(reason), std::string(compatibilityLabelForScore(s))};
}

RawJSON enrichRecommendation(const RawJSON& raw, std::string_view reason,
                             std::string_view compatibility) {
  detail::WithMembers enriched = detail::withMembers(
      raw.bytes(), {"HalvoRecommendationReason", "HalvoCompatibility"}, [&](json::Writer& w) {
        w.key("HalvoRecommendationReason").string(reason);
        w.key("HalvoCompatibility").string(compatibility);
      });
  // Any outcome other than a written document returns the original bytes, so a title is shown
  // without its reason rather than lost.
  if (enriched.outcome != detail::WithMembers::Outcome::kWritten) return raw;
  return RawJSON(std::move(enriched.document));
}

RawJSON EnrichPreparedRecommendation(const RawJSON& raw, std::string_view reason,
                                     std::string_view compatibility, std::int64_t minutes) {
  // Without a window the reason is used as it stands. With 90 minutes, "Top pick" becomes "Top
  // pick · fits your 90-minute window".
  if (minutes <= 0) return enrichRecommendation(raw, reason, compatibility);
  std::string extended(reason);
  extended += kReasonSeparator;
  extended += fitsWindow(minutes);
  return enrichRecommendation(raw, extended, compatibility);
}

// --- Tracearr sessions ------------------------------------------------------------------------

std::string tracearrSeenKey(const tracearr::Session& session) {
  std::string key = session.TitleKey();
  // Only movies with a positive year get the suffix, which keeps films of the same title apart: a
  // title key "heat" with 1995 gives "heat|1995". Anything else is known by its title key alone,
  // and an empty key stays empty.
  if (!key.empty() && platform::equalFold(session.MediaType, "movie") && session.Year &&
      *session.Year > 0) {
    key += '|';
    key += std::to_string(*session.Year);
  }
  return key;
}

std::vector<tracearr::Session> recommendationSessions(std::vector<tracearr::Session> sessions) {
  // Matches on the start of the title key, so any session whose key begins with "preroll" is
  // removed.
  std::erase_if(sessions,
                [](const tracearr::Session& s) { return s.TitleKey().starts_with("preroll"); });
  return sessions;
}

std::optional<Time> parseTracearrTime(std::string_view text) {
  auto t = Time::parseRFC3339(trimSpace(text));
  if (!t) return std::nullopt;
  return *t;
}

// --- Engine -----------------------------------------------------------------------------------

ContextAffinityProfile Engine::applyTracearrSignals(
    Profile& profile, const std::vector<Item>& history,
    const std::vector<tracearr::Session>& sessions) const {
  ContextAffinityProfile affinity;
  // A title key that normalises to nothing names no title, so it matches nothing.
  std::unordered_map<std::string, const Item*, TextHash, std::equal_to<>> byTitle;
  for (const Item& item : history) {
    // When history items share a title key the last one wins. The map points into history, which
    // must stay alive and unchanged during the loop below.
    if (std::string key = item.TitleKey(); !key.empty()) byTitle.insert_or_assign(key, &item);
  }
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const tracearr::Session& session = sessions[i];
    const double c = session.Completion();
    // Any progress marks the title as seen, before and regardless of the match against the Emby
    // history, so titles known only to Tracearr count too.
    if (c > 0) {
      if (std::string seen = tracearrSeenKey(session); !seen.empty()) {
        profile.SeenTitles.insert(std::move(seen));
      }
    }
    const std::string key = session.TitleKey();
    if (key.empty()) continue;
    auto it = byTitle.find(key);
    if (it == byTitle.end()) continue;
    const auto position = static_cast<std::int64_t>(i);
    // Weight falls by 1.5% with each place in the list, and the 0.2 gives even an unplayed session
    // a little. A finished session at index 0 weighs 1.2; a half-watched one at index 10 weighs
    // 0.86 * 0.7, about 0.60.
    profile.absorbTaste(*it->second, powInt(0.985, position) * (0.2 + c));
    // An unreadable start time costs the session its context affinity only; the taste above is
    // already absorbed.
    if (auto started = parseTracearrTime(session.StartedAt)) {
      affinity.Add(*it->second, *started, c, position, Location);
    }
  }
  return affinity;
}

std::optional<TracearrSignals> Engine::applyTracearrStep(const Context& ctx, Profile& profile,
                                                         const std::vector<Item>& history,
                                                         std::string_view username,
                                                         std::string_view failureMessage) const {
  // No Tracearr is a normal setup and stays silent, while a failed read is logged. Both give
  // nullopt, and the caller goes on with the Emby signals.
  if (Tracearr == nullptr) return std::nullopt;
  auto sessions = Tracearr->History(ctx, username, 300);
  if (!sessions) {
    log_.warn(failureMessage, {{"error", sessions.error()}});
    return std::nullopt;
  }
  TracearrSignals out;
  // Prerolls go first because applyTracearrSignals takes a session's index as its age; left in,
  // they would push real sessions down and lower their weight.
  out.Sessions = recommendationSessions(std::move(*sessions));
  out.ContextAffinity = applyTracearrSignals(profile, history, out.Sessions);
  return out;
}

std::vector<Item> Engine::libraryCandidatesForYou(const Context& ctx, const emby::Credentials& cred,
                                                  const std::vector<std::string>& genres) const {
  if (Library != nullptr) {
    auto docs = Library->LibraryCandidates(ctx, genres, RowSize * 12);
    if (!docs) {
      log_.warn("for-you library candidates failed; falling back to emby",
                {{"error", docs.error()}});
    } else if (!docs->empty()) {
      // Only a non-empty answer is final: an empty library falls through to the Emby query just as
      // a failed one does, but without a warning.
      return Decode(std::move(*docs));
    }
  }
  std::string joined;
  for (const std::string& g : genres) {
    if (!joined.empty()) joined += '|';
    joined += g;
  }
  // Sorted by rating because the limit cuts the list: what is lost is the lowest rated. Titles
  // already played are left out by Emby itself.
  const Query query{
      {"IncludeItemTypes", "Movie,Series"},
      {"Recursive", "true"},
      {"Filters", "IsUnplayed"},
      {"Genres", joined},
      {"SortBy", "CommunityRating"},
      {"SortOrder", "Descending"},
      {"Limit", std::to_string(RowSize * 8)},
      {"Fields", std::string(kForYouFields)},
      {"ImageTypeLimit", "1"},
      {"EnableImages", "true"},
      {"EnableImageTypes", "Backdrop,Primary,Logo"},
      {"EnableUserData", "true"},
  };
  auto answer = source().Items(ctx, cred, query);
  if (!answer) {
    log_.warn("for-you emby candidates failed", {{"error", answer.error()}});
    // The failure ends here as an empty list, which BuildForYou answers with no row instead of an
    // error.
    return {};
  }
  return Decode(std::move(answer->Items));
}

Result<std::vector<Row>> Engine::BuildForYou(const Context& ctx, const emby::Credentials& cred,
                                             std::string_view username,
                                             const ForYouOptions& options) const {
  auto signals = gatherSignals(ctx, cred);
  // Unlike RelatedTo, a failure to read the signals is passed on, since the row depends on the
  // user's genres.
  if (!signals) return platform::Fail(signals.error());
  Profile profile = BuildProfile(signals->History, signals->Favourites);

  // Runs before TopGenres is read, because the sessions add taste to the profile and so influence
  // which genres are fetched.
  std::optional<TracearrSignals> tracearr = applyTracearrStep(
      ctx, profile, signals->History, username, "tracearr history unavailable; using emby signals");
  KeySet browsed;
  for (const Item& item :
       applyBrowsingSignals(ctx, profile, cred.UserID, 30, "browsing signals unavailable")) {
    browsed.insert(item.ID);
  }

  const std::vector<std::string> genres = profile.TopGenres(4);
  // Without a genre there is nothing to ask for, so no candidates are read.
  if (genres.empty()) return std::vector<Row>{};
  const std::vector<Item> candidates = libraryCandidatesForYou(ctx, cred, genres);
  if (candidates.empty()) return std::vector<Row>{};

  // Without Tracearr the tallies are empty: every title scores 0, ranking is unaffected and the
  // label is unknown.
  const CompatibilityProfile compatibility =
      tracearr ? buildCompatibilityProfile(tracearr->Sessions) : CompatibilityProfile{};
  const ContextAffinityProfile noAffinity;
  const std::int64_t minutes = options.AvailableMinutes;
  const std::vector<Item> ranked =
      rankForYouAt(profile, candidates, minutes, compatibility, RowSize,
                   tracearr ? tracearr->ContextAffinity : noAffinity, now(), Location);
  // Too few titles give no row at all, not a short one. The max keeps a negative MinRowItems from
  // wrapping to a huge size.
  if (ranked.size() < static_cast<std::size_t>(std::max(0, MinRowItems))) {
    return std::vector<Row>{};
  }

  Row row;
  row.ID = "for-you:picks";
  row.Kind = "for-you";
  row.Title = minutes > 0 ? "Top picks that fit in " + std::to_string(minutes) + " minutes"
                          : "Top picks for you";
  row.Items.reserve(ranked.size());
  for (const Item& item : ranked) {
    // Uses the same minutes and compatibility as the ranking, so the reason agrees with what put
    // the title in the row.
    auto [reason, label] =
        explainRecommendation(profile, item, minutes, compatibility, browsed.contains(item.ID));
    row.Items.push_back(enrichRecommendation(item.Raw, reason, label));
  }
  return std::vector<Row>{std::move(row)};
}

}  // namespace halvo::recommend
