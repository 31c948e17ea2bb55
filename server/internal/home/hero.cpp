/*
 * Builds the featured row of the home page from raw item JSON. Items are read into facts and a
 * rating, and candidates come from movies in the other rows, from season premieres matched to
 * library series and from pinned ids. Movie dates can then be replaced from a release index, and
 * candidates are scored by recency and rating, ranked, rotated per viewer and time slot, and
 * merged behind the pinned ones. The last step writes a label and a reason into each item. Time,
 * zone and seed are passed in, so the same input gives the same row.
 */
#include "home/hero.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "home/item_json.h"
#include "platform/core/text.h"
#include "platform/json/json.h"
#include "platform/json/raw_message.h"
#include "recommend/shelves.h"

namespace halvo::home {

namespace json = platform::json;
using detail::member;
using detail::parseItem;
using detail::readBool;
using detail::readNumber;
using detail::readString;

// --- reading items ---------------------------------------------------------------------------

platform::Result<Time> parseEmbyDate(std::string_view text) {
  text = platform::trimSpace(text);
  if (!text.empty()) {
    if (auto t = Time::parseRFC3339(text)) return *t;
    // Only the shape is tested here; the parse below rejects wrong digits. "2025-03-04" is read as
    // midnight UTC of that day. A date with a time but no zone is not accepted and ends in the
    // failure.
    const bool bareDate = text.size() == 10 && text[4] == '-' && text[7] == '-';
    if (bareDate) {
      if (auto t = Time::parseRFC3339(std::string(text) + "T00:00:00Z")) return *t;
    }
  }
  return platform::Fail("hero: unparsable date");
}

namespace {

// A reader that returns false rejects the whole item, so callers get either complete facts or
// none. The optionals tell an unset flag from false, which the defaults further down depend on.
std::optional<HeroItemFacts> heroFactsIn(const json::Value& root) {
  HeroItemFacts f;
  std::string premiere, source;
  std::optional<bool> playable, played;
  if (!readString(root, "Id", f.ID) || !readString(root, "Name", f.Name) ||
      !readString(root, "Type", f.Type) || !readString(root, "PremiereDate", premiere) ||
      !readString(root, "HalvoSource", source) || !readBool(root, "HalvoPlayable", playable))
    return std::nullopt;
  if (auto ud = member(root, "UserData")) {
    if (!ud->isObject() || !readBool(*ud, "Played", played)) return std::nullopt;
  }
  // The id is trimmed only for this test and stored as received, unlike the name.
  if (platform::trimSpace(f.ID).empty()) return std::nullopt;
  f.Name = std::string(platform::trimSpace(f.Name));
  // Any non-blank HalvoSource makes the item unplayable, whatever the flag says. Without a source,
  // an unset HalvoPlayable counts as playable.
  f.Playable = platform::trimSpace(source).empty() && playable.value_or(true);
  f.Watched = played.value_or(false);
  // A missing or unreadable premiere date does not reject the item; Premiere just keeps its
  // default value.
  if (auto t = parseEmbyDate(premiere)) f.Premiere = *t;
  return f;
}

}  // namespace

// The document lives only for this call, and the facts are returned by value.
std::optional<HeroItemFacts> heroFactsOf(std::string_view item) {
  auto doc = parseItem(item);
  if (!doc) return std::nullopt;
  return heroFactsIn(doc->root());
}

std::optional<HeroItemFacts> heroFactsOf(const recommend::RawJSON& item) {
  auto root = detail::itemRoot(item.value());
  if (!root) return std::nullopt;
  return heroFactsIn(*root);
}

// Year 0 stands for unknown: HeroReleaseIndex::lookup skips its title-and-year step for it.
std::int64_t heroYearOf(const HeroItemFacts& facts) {
  return facts.Premiere.isZero() ? 0 : facts.Premiere.year();
}

// The top of each source's scale, by which heroRatingIn divides to bring scores to 0..1. A source
// not listed here does not count towards a rating. The table is built on the first call and shared
// afterwards.
const std::map<std::string, double, std::less<>>& movieRatingSourceMaxima() {
  static const std::map<std::string, double, std::less<>> table{
      {"imdb", 10},    {"tomatoes", 100}, {"audience", 100}, {"metacritic", 100},
      {"letterboxd", 5}, {"rogerebert", 4}, {"tmdb", 10},      {"trakt", 100},
      {"mal", 10},     {"anilist", 100},  {"anidb", 10},     {"kitsu", 100},
      {"score", 100},  {"score_average", 100}};
  return table;
}

namespace {

std::optional<double> parseDecimal(std::string_view s) {
  s = platform::trimSpace(s);
  // std::from_chars does not accept a leading plus sign, so it is taken off first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, so "85%" is no number. The finite check is needed because
  // from_chars also reads "inf" and "nan".
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

// Averages the usable source scores, each as a share of its scale, and falls back to the community
// rating when none is usable. A member of the wrong shape makes the item unrated altogether,
// without that fallback.
HeroRating heroRatingIn(const json::Value& root) {
  std::optional<double> community;
  if (!readNumber(root, "CommunityRating", community)) return {};
  struct Entry {
    std::string source, score;
  };
  std::vector<Entry> entries;
  if (auto ratings = member(root, "HalvoRatings")) {
    if (!ratings->isArray()) return {};
    for (const json::Value e : ratings->elements()) {
      if (e.isNull()) {
        // A null entry becomes an empty one, whose source is not in the table, so the loop below
        // skips it. Any other non-object voids the rating.
        entries.push_back({});
        continue;
      }
      if (!e.isObject()) return {};
      Entry entry;
      if (!readString(e, "source", entry.source) || !readString(e, "score", entry.score))
        return {};
      entries.push_back(std::move(entry));
    }
  }
  double sum = 0;
  int counted = 0;
  const auto& maxima = movieRatingSourceMaxima();
  for (const auto& e : entries) {
    auto it = maxima.find(platform::toLower(platform::trimSpace(e.source)));
    if (it == maxima.end() || it->second <= 0) continue;
    auto score = parseDecimal(e.score);
    // A score above its scale is left out, not clamped: an imdb score of "85" says nothing usable
    // on a scale of 10. Zero and negative scores are left out too.
    if (!score || *score <= 0 || *score > it->second) continue;
    ++counted;
    sum += *score / it->second;
  }
  // imdb "8.0" with tomatoes "90" gives (0.8 + 0.9) / 2 = 0.85. The divisor is the number of
  // scores used, so skipped entries do not pull the mean down.
  if (counted > 0) return {sum / counted, true};
  if (community && *community > 0 && *community <= 10) return {*community / 10, true};
  return {};
}

}  // namespace

HeroRating heroRatingOf(std::string_view item) {
  auto doc = parseItem(item);
  if (!doc) return {};
  return heroRatingIn(doc->root());
}

HeroRating heroRatingOf(const recommend::RawJSON& item) {
  auto root = detail::itemRoot(item.value());
  if (!root) return {};
  return heroRatingIn(*root);
}

// --- score, ranking, rotation ------------------------------------------------------------------

double heroRecency(const Time& released, const Time& now) {
  // An unknown or future release earns no recency, which also keeps the age below from being
  // negative.
  if (released.isZero() || released > now) return 0;
  const auto elapsed = now.sub(released).count();
  constexpr std::int64_t kHour = 3600LL * 1000 * 1000 * 1000;
  // Whole hours and the rest are converted apart, so the large nanosecond count never goes into a
  // double as one number. Ninety minutes give 1 + 0.5 hours.
  const double hours =
      static_cast<double>(elapsed / kHour) + static_cast<double>(elapsed % kHour) / 3.6e12;
  const double age = hours / 24;
  if (age >= kHeroWindowDays) return 0;
  // Falls in a straight line from 1 at release to 0 at kHeroWindowDays; halfway through the window
  // it is 0.5.
  return 1 - age / kHeroWindowDays;
}

double heroScore(const HeroCandidate& c, const Time& now) {
  // An unrated title takes a middling 0.55, so it ranks below well-rated titles but above poor
  // ones of the same age. With recency 0.5 and rating 0.8 the score is 0.275 + 0.36 = 0.635, or
  // 0.515 when the date is only estimated. An old, poorly rated, estimated title can fall below
  // zero.
  const double r = c.Rated ? c.Rating : 0.55;
  const double e = c.Estimated ? 0.12 : 0;
  return 0.55 * heroRecency(c.ReleasedAt, now) + 0.45 * r - e;
}

std::vector<HeroCandidate> rankHeroCandidates(const std::vector<HeroCandidate>& candidates,
                                              const Time& now, std::ptrdiff_t limit) {
  if (limit <= 0) return {};
  struct Ranked {
    const HeroCandidate* c;
    std::size_t position;
    double score;
  };
  std::vector<Ranked> ranked;
  // The views point into the ids of candidates, which outlives the set.
  std::unordered_set<std::string_view> taken;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    // The first usable entry of an id wins. One with an empty Item does not claim its id, so a
    // later entry that has an item can still take the place.
    if (c.ID.empty() || taken.contains(c.ID) || c.Item.empty()) continue;
    taken.insert(c.ID);
    ranked.push_back({&c, i, heroScore(c, now)});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.position < b.position;
  });
  std::vector<HeroCandidate> out;
  for (const auto& r : ranked) {
    if (std::ssize(out) >= limit) break;
    out.push_back(*r.c);
  }
  return out;
}

std::string heroRotationSlot(const Time& now, const Location& zone) {
  const auto c = now.in(zone).civil();
  // The slot number is the local hour scaled to the rotations of a day, rounded down; multiplying
  // first keeps the integer division from losing the hour. Were there 4 rotations, hour 13 would
  // give 52 / 24 = 2. The date is part of the slot, so it also changes at local midnight.
  return fmt::format("{:04d}-{:02d}-{:02d}#{}", c.year, c.month, c.day,
                     c.hour * kHeroRotationsPerDay / 24);
}

// Joins viewer and slot, so picks hold steady for one viewer within a slot and can differ between
// viewers.
std::string heroVariationSeed(std::string_view userId, std::string_view slot) {
  return fmt::format("{}@{}", userId, slot);
}

std::uint64_t heroVariation(std::string_view seed, std::string_view value) {
  // The same variation the recommendation shelves rotate by.
  return recommend::stableVariation(seed, value);
}

std::vector<HeroCandidate> rotateHeroCandidates(const std::vector<HeroCandidate>& ranked,
                                                std::string_view seed, std::ptrdiff_t limit) {
  if (limit <= 0 || ranked.empty()) return {};
  const auto n = std::ssize(ranked);
  // With no more candidates than places there is nothing to choose from, and the ranked order is
  // returned as it is.
  if (n <= limit) return ranked;
  // Cuts the ranking into limit bands and takes one title from each, so the result still runs from
  // strong to weak. Eleven titles for three places give bands of 3, 3 and 5: the last takes the
  // remainder. n is above limit here, so no band is empty.
  const std::ptrdiff_t size = n / limit;
  std::vector<HeroCandidate> out;
  out.reserve(static_cast<std::size_t>(limit));
  for (std::ptrdiff_t b = 0; b < limit; ++b) {
    const std::ptrdiff_t from = b * size;
    const std::ptrdiff_t to = b == limit - 1 ? n : (b + 1) * size;
    std::ptrdiff_t best = from;
    std::uint64_t bestHash = heroVariation(seed, ranked[static_cast<std::size_t>(from)].ID);
    for (std::ptrdiff_t i = from + 1; i < to; ++i) {
      const auto h = heroVariation(seed, ranked[static_cast<std::size_t>(i)].ID);
      // The lowest hash in the band wins; on equal hashes the better ranked title stays.
      if (h < bestHash) {
        bestHash = h;
        best = i;
      }
    }
    out.push_back(ranked[static_cast<std::size_t>(best)]);
  }
  return out;
}

// --- policy ------------------------------------------------------------------------------------

std::vector<std::string> activeHeroScheduleIDs(const std::vector<store::HeroSchedule>& schedules,
                                               std::string_view userId, const Time& now,
                                               const Location& zone) {
  // The weekday is that of the household zone, so a weekday rule turns over at local midnight and
  // not at midnight UTC.
  const int weekday = now.in(zone).weekday();
  std::vector<const store::HeroSchedule*> active;
  for (const auto& s : schedules) {
    if (!s.Enabled) continue;
    // A schedule without a user applies to everyone.
    if (!s.UserID.empty() && s.UserID != userId) continue;
    // The start is included and the end is not, so of two schedules that meet at one instant only
    // the later is active then.
    if (now < s.StartAt || !(now < s.EndAt)) continue;
    if (!s.Weekdays.empty() &&
        std::find(s.Weekdays.begin(), s.Weekdays.end(), weekday) == s.Weekdays.end())
      continue;
    active.push_back(&s);
  }
  // Higher priority goes first, then the later start, then input order. This order decides who
  // leads the row, since the pinned candidates follow the ids returned here.
  std::stable_sort(active.begin(), active.end(), [](const auto* a, const auto* b) {
    if (a->Priority != b->Priority) return a->Priority > b->Priority;
    return a->StartAt > b->StartAt;
  });
  std::vector<std::string> ids;
  ids.reserve(active.size());
  for (const auto* s : active) ids.push_back(s->ItemID);
  return ids;
}

std::vector<HeroCandidate> mergePinnedHeroCandidates(std::vector<HeroCandidate> pinned,
                                                     const std::vector<HeroCandidate>& evidence,
                                                     const std::vector<HeroCandidate>& organic,
                                                     std::ptrdiff_t limit) {
  if (limit < 1) return {};
  std::unordered_map<std::string_view, const HeroCandidate*> index;
  // Keys are views into evidence and values point at its elements, so evidence must stay unchanged
  // while the index is used. For a repeated id the last entry counts.
  for (const auto& e : evidence) index[e.ID] = &e;
  for (auto& p : pinned) {
    auto it = index.find(p.ID);
    if (it == index.end()) continue;
    const HeroCandidate& o = *it->second;
    // Evidence replaces what the pin knew about kind, date, rating and payload, while the pin
    // keeps its place, ID and Name. A pinned series with a season premiere in evidence is thus
    // labelled as a new season and not as a plain series.
    p.Kind = o.Kind;
    p.ReleasedAt = o.ReleasedAt;
    p.Estimated = o.Estimated;
    p.Rating = o.Rating;
    p.Rated = o.Rated;
    p.Item = o.Item;
  }
  std::vector<HeroCandidate> out;
  std::unordered_set<std::string> seen;
  // Shared by both loops, so limit and duplicates are judged over the whole row. With limit 3,
  // pinned A and B and organic B, C and D give A, B, C.
  auto add = [&](const HeroCandidate& c) {
    if (std::ssize(out) >= limit) return;
    if (c.ID.empty() || c.Item.empty() || seen.contains(c.ID)) return;
    seen.insert(c.ID);
    out.push_back(c);
  };
  for (const auto& p : pinned) add(p);
  for (const auto& o : organic) add(o);
  return out;
}

// --- presentation ------------------------------------------------------------------------------

namespace {

bool acclaimed(const HeroCandidate& c) { return c.Rated && c.Rating >= 0.75; }

// Days since the epoch of a civil date (proleptic Gregorian).
std::int64_t civilDays(std::int64_t y, int m, int d) {
  // The year is counted from March, which puts the leap day at its end; January and February
  // belong to the year before.
  y -= m <= 2;
  // Integer division rounds towards zero, so negative years are shifted first to round down to
  // their 400-year era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the days in 400 years, and 719468 moves the zero to 1970-01-01. That date gives era
  // 4 and day 135080 within it: 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

}  // namespace

std::string heroLabel(const HeroCandidate& c, const Time& now) {
  // Premiere kinds are tested before any date, so their label does not depend on how long ago they
  // aired. A plain Series falls through to the recency and rating tests like a movie.
  if (c.Kind == HeroKind::SeriesPremiere) return "SERIES PREMIERE";
  if (c.Kind == HeroKind::SeasonPremiere) return "NEW SEASON";
  if (heroRecency(c.ReleasedAt, now) > 0) return "NEW RELEASE";
  if (acclaimed(c)) return "HIGHLY RATED";
  return "FROM YOUR LIBRARY";
}

std::string heroWhen(const Time& released, const Time& now, const Location& zone) {
  const auto r = airing::localDayStart(released, zone).civil();
  const auto t = airing::localDayStart(now, zone).civil();
  // Counts calendar days in the zone, not spans of 24 hours: released at 23:00 and seen at 01:00
  // the next day is "yesterday". Civil dates also keep a 23- or 25-hour day from shifting the
  // count.
  const std::int64_t days = civilDays(t.year, t.month, t.day) - civilDays(r.year, r.month, r.day);
  // Also catches a release that is still ahead.
  if (days <= 0) return "today";
  if (days == 1) return "yesterday";
  // A weekday name is used only up to 6 days back; at 7 it would be the name of today's weekday.
  if (days <= 6) return "on " + std::string(airing::weekdayName(r.weekday));
  if (days <= 13) return "last week";
  return "this month";
}

std::string heroReason(const HeroCandidate& c, const Time& now, const Location& zone) {
  const bool good = acclaimed(c);
  const bool recent = heroRecency(c.ReleasedAt, now) > 0;
  // A lambda, so the wording of the date is worked out only in the branches that use it.
  auto when = [&] { return heroWhen(c.ReleasedAt, now, zone); };
  if (c.Kind == HeroKind::SeriesPremiere)
    return (good ? "A well-reviewed new series, " : "A new series premiered ") + when();
  // Comes before the rating tests, so a recent plain series gets this sentence even when it is
  // well rated.
  if (c.Kind == HeroKind::Series && recent) return "A new series premiered " + when();
  if (c.Kind == HeroKind::SeasonPremiere) return "A new season started " + when();
  // The recent cases run from most to least specific; moving a shorter condition up would hide the
  // ones below it.
  if (recent && good && c.Estimated) return "Well reviewed, and expected to have landed " + when();
  if (recent && good) return "Well reviewed, released " + when();
  if (recent && c.Estimated) return "Expected to have landed " + when();
  if (recent) return "Released " + when();
  if (good) return "One of the best-reviewed titles in your library";
  // An empty reason makes injectHeroFields write no reason member at all.
  return {};
}

std::string heroReasonForPosition(const HeroCandidate& c, std::size_t position,
                                  std::string_view primeSubtitle, const Time& now,
                                  const Location& zone) {
  const auto prime = platform::trimSpace(primeSubtitle);
  // The given subtitle replaces the reason of the leading title only; when it is blank, that title
  // gets its computed reason like the others.
  if (position == 0 && !prime.empty()) return std::string(prime);
  return heroReason(c, now, zone);
}

std::string injectHeroFields(std::string_view item, std::string_view label,
                             std::string_view reason) {
  if (label.empty() && reason.empty()) return std::string(item);
  auto doc = json::parse(std::string(item));
  // Text that is not a JSON object is passed on unchanged.
  if (!doc || !doc->root().isObject()) return std::string(item);
  // Members end up in key order, not in their original order, and a repeated key keeps its last
  // value. The raw text is copied, so numbers and nested values are not re-encoded.
  std::map<std::string, std::string> members;
  for (const auto& m : doc->root().members()) members[std::string(m.key)] = std::string(m.value.raw());
  auto quoted = [](std::string_view s) {
    std::string out;
    json::Writer w(out);
    w.string(s);
    return out;
  };
  // Assigning by key replaces a label the item already carries and does not add a second one.
  if (!label.empty()) members["HalvoHeroLabel"] = quoted(label);
  if (!reason.empty()) members["HalvoHeroReason"] = quoted(reason);
  std::string out;
  json::Writer w(out);
  // Every value is valid JSON (read from the parse above, or written just now): compacted
  // without being checked again.
  std::string compacted;
  w.sortedObject(members, [&compacted](json::Writer& jw, const std::string& raw) {
    compacted.clear();
    json::appendRawMessageValid(compacted, raw);
    jw.raw(compacted);
  });
  if (!w.ok()) return std::string(item);
  return out;
}

recommend::Row heroRowOf(const std::vector<HeroCandidate>& merged, std::string_view primeSubtitle,
                         const Time& now, const Location& zone) {
  recommend::Row row{.ID = "hero", .Title = "Featured", .Kind = "hero", .Items = {}};
  row.Items.reserve(merged.size());
  for (std::size_t p = 0; p < merged.size(); ++p) {
    const auto& c = merged[p];
    // heroLabel returns text in every case, so each item gets a label, while the reason may be
    // missing.
    row.Items.emplace_back(injectHeroFields(c.Item, heroLabel(c, now),
                                            heroReasonForPosition(c, p, primeSubtitle, now, zone)));
  }
  return row;
}

// --- candidates ----------------------------------------------------------------------------------

MovieCandidates heroMovieCandidates(const std::vector<recommend::Row>& rows) {
  MovieCandidates out;
  for (const auto& row : rows) {
    // Rows of these kinds are skipped as a source; their movies can still come in through another
    // row.
    if (row.Kind == "continue" || row.Kind == "schedule" || row.Kind == "movie-schedule") continue;
    for (const auto& raw : row.Items) {
      // Checked before each item, so the scan stops in the middle of a row once the limit is
      // reached.
      if (out.candidates.size() >= kHeroCandidateLimit) return out;
      auto f = heroFactsOf(raw);
      // The first accepted copy of a movie wins. facts doubles as the set of ids taken, which is
      // why it gets an entry with each candidate.
      if (!f || out.facts.contains(f->ID) || !f->Playable ||
          !platform::equalFold(f->Type, "Movie") || f->Watched)
        continue;
      const auto rating = heroRatingOf(raw);
      out.candidates.push_back({.ID = f->ID,
                                .Name = f->Name,
                                .Kind = HeroKind::Movie,
                                .Item = std::string(raw.bytes()),
                                .ReleasedAt = f->Premiere,
                                .Estimated = false,
                                .Rating = rating.value,
                                .Rated = rating.rated});
      // The facts are moved only now, after the candidate has copied the id, name and date.
      // applyReleases later finds them by the same id.
      out.facts.emplace(f->ID, std::move(*f));
    }
  }
  return out;
}

std::string tmdbIdOf(std::string_view payload) {
  auto doc = parseItem(payload);
  if (!doc) return {};
  auto ids = member(doc->root(), "ProviderIds");
  if (!ids || !ids->isObject()) return {};
  for (const auto& m : ids->members()) {
    // The key is matched in any case, and the first match decides: if its value is not a string
    // the result is empty, with no look at further members.
    if (!platform::equalFold(m.key, "tmdb")) continue;
    auto s = m.value.asString();
    return s ? std::string(platform::trimSpace(*s)) : std::string();
  }
  return {};
}

HeroReleaseIndex HeroReleaseIndex::build(const std::vector<radarr::Movie>& movies) {
  HeroReleaseIndex index;
  for (const auto& m : movies) {
    const auto rel = airing::effectiveRadarrRelease(m);
    if (!rel) continue;
    // For a repeated TMDB id the last movie wins, whereas try_emplace below keeps the first for a
    // title.
    if (m.TMDBID > 0) index.byTMDB_[std::to_string(m.TMDBID)] = *rel;
    const std::string t = airing::normalizeShowTitle(m.Title);
    if (t.empty()) continue;
    // A movie is filed under title and year and also under the bare title, so a query without a
    // year can match. When two movies share a title, the bare key belongs to the first in the
    // list.
    if (m.Year > 0) index.byTitle_.try_emplace(fmt::format("{}|{}", t, m.Year), *rel);
    index.byTitle_.try_emplace(t, *rel);
  }
  return index;
}

std::optional<airing::RadarrRelease> HeroReleaseIndex::lookup(std::string_view tmdbId,
                                                              std::string_view title,
                                                              std::int64_t year) const {
  if (byTMDB_.empty() && byTitle_.empty()) return std::nullopt;
  // Goes from the surest key to the loosest: id, then title with year, then title alone. Each step
  // runs only when the one before found nothing.
  if (!tmdbId.empty()) {
    if (auto it = byTMDB_.find(tmdbId); it != byTMDB_.end()) return it->second;
  }
  const std::string t = airing::normalizeShowTitle(title);
  if (t.empty()) return std::nullopt;
  if (year > 0) {
    if (auto it = byTitle_.find(fmt::format("{}|{}", t, year)); it != byTitle_.end())
      return it->second;
  }
  if (auto it = byTitle_.find(t); it != byTitle_.end()) return it->second;
  return std::nullopt;
}

void applyReleases(std::vector<HeroCandidate>& movies,
                   const std::map<std::string, HeroItemFacts>& facts,
                   const std::map<std::string, std::string>& tmdbIds,
                   const HeroReleaseIndex& index) {
  for (auto& c : movies) {
    auto f = facts.find(c.ID);
    // A candidate without facts, or without a match in the index, keeps the date and the estimate
    // flag it had.
    if (f == facts.end()) continue;
    auto tmdb = tmdbIds.find(c.ID);
    // A movie without a known TMDB id is looked up with an empty one, which leads straight to the
    // title steps.
    const auto rel = index.lookup(tmdb == tmdbIds.end() ? std::string_view() : tmdb->second,
                                  f->second.Name, heroYearOf(f->second));
    if (!rel) continue;
    c.ReleasedAt = rel->at;
    c.Estimated = rel->estimated;
  }
}

std::vector<HeroPremiere> sonarrPremieres(const std::vector<sonarr::Episode>& episodes,
                                          const airing::SeriesIndex& index, const Time& from,
                                          const Time& until) {
  std::vector<HeroPremiere> out;
  // Series id to position in out. A position stays valid when push_back moves the elements; a
  // pointer or reference would not.
  std::unordered_map<std::string, std::size_t> place;
  for (const auto& e : episodes) {
    // Only the opening episode of a numbered season counts, and only once its file is there;
    // season 0 is left out. The date is tested last here and dereferenced just below.
    if (e.EpisodeNumber != 1 || e.SeasonNumber <= 0 || !e.HasFile || !e.AirDateUTC) continue;
    const Time& air = *e.AirDateUTC;
    if (air < from || air > until) continue;
    std::string id = index.lookup(e.Series.Title, e.Series.Year);
    if (id.empty()) continue;
    if (auto it = place.find(id); it != place.end()) {
      HeroPremiere& p = out[it->second];
      // Each series appears once, with its latest premiere: if seasons 1 and 2 both began in the
      // span, it is listed for season 2.
      if (air > p.AiredAt) {
        p.SeasonNumber = e.SeasonNumber;
        p.AiredAt = air;
      }
      continue;
    }
    // The position is recorded before id is moved away and before out grows, so size() is the
    // index of the element about to be added.
    place.emplace(id, out.size());
    out.push_back({std::move(id), e.SeasonNumber, air});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const HeroPremiere& a, const HeroPremiere& b) { return a.AiredAt > b.AiredAt; });
  return out;
}

namespace {

// Payloads by their Id (a later one replacing an earlier); undecodable or id-less ones left out.
std::unordered_map<std::string, const std::string*> payloadsById(
    const std::vector<std::string>& payloads) {
  // The values point into payloads, which must outlive the returned map and stay unmodified.
  std::unordered_map<std::string, const std::string*> out;
  for (const auto& p : payloads) {
    auto doc = parseItem(p);
    if (!doc) continue;
    std::string id;
    if (!readString(doc->root(), "Id", id) || id.empty()) continue;
    out[id] = &p;
  }
  return out;
}

HeroCandidate candidateOf(const HeroItemFacts& f, HeroKind kind, std::string item,
                          const Time& released) {
  // Read before item is moved into the result below, since a moved-from string would no longer
  // hold the JSON.
  const auto rating = heroRatingOf(item);
  return {.ID = f.ID,
          .Name = f.Name,
          .Kind = kind,
          .Item = std::move(item),
          .ReleasedAt = released,
          .Estimated = false,
          .Rating = rating.value,
          .Rated = rating.rated};
}

}  // namespace

std::vector<HeroCandidate> premiereCandidates(const std::vector<HeroPremiere>& premieres,
                                              const std::vector<std::string>& payloads) {
  const auto byId = payloadsById(payloads);
  std::vector<HeroCandidate> out;
  // Candidates keep the order of the premieres; one whose series has no readable payload is
  // skipped.
  for (const auto& p : premieres) {
    auto it = byId.find(p.EmbySeriesID);
    if (it == byId.end()) continue;
    auto f = heroFactsOf(*it->second);
    if (!f) continue;
    // Season 1 marks a new series, any other a new season. The release date is the air date of the
    // premiere, not the series' own first date.
    out.push_back(candidateOf(*f, p.SeasonNumber == 1 ? HeroKind::SeriesPremiere
                                                      : HeroKind::SeasonPremiere,
                              *it->second, p.AiredAt));
  }
  return out;
}

// Accepts an empty optional and refuses it, so callers can pass heroFactsOf's result straight in.
// Watched is not looked at: a pinned title may be one the viewer has seen, while
// heroMovieCandidates drops those.
bool admissibleHeroTitle(const std::optional<HeroItemFacts>& f) {
  return f && f->Playable &&
         (platform::equalFold(f->Type, "Movie") || platform::equalFold(f->Type, "Series"));
}

std::vector<HeroCandidate> pinnedCandidatesFrom(const std::vector<std::string>& ids,
                                                const std::vector<std::string>& payloads) {
  std::unordered_map<std::string, HeroCandidate> byId;
  for (const auto& p : payloads) {
    auto f = heroFactsOf(p);
    if (!admissibleHeroTitle(f)) continue;
    const HeroKind kind =
        platform::equalFold(f->Type, "Series") ? HeroKind::Series : HeroKind::Movie;
    // When two payloads share an id, the later one replaces the earlier.
    byId.insert_or_assign(f->ID, candidateOf(*f, kind, p, f->Premiere));
  }
  std::vector<HeroCandidate> out;
  // The output follows ids, so schedule priority carries over whatever order the payloads came in.
  // Ids without an admissible payload are skipped. Candidates are copied, not moved, because an id
  // may occur twice; mergePinnedHeroCandidates drops the repeat.
  for (const auto& id : ids) {
    if (auto it = byId.find(id); it != byId.end()) out.push_back(it->second);
  }
  return out;
}

}  // namespace halvo::home
