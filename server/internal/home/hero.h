// The featured ("hero") row of the home screen: its candidates' facts read from raw Emby item
// JSON, the score, ranking and six-hourly rotation of organic candidates, the active schedules
// of the hero policy, the merge with pins, and the badge and reason each card carries. Pure
// functions; the gathering of candidates from Radarr, Sonarr and the library lives in the API.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "airing/labels.h"
#include "airing/series_index.h"
#include "platform/core/error.h"
#include "platform/core/timeutil.h"
#include "radarr/radarr.h"
#include "recommend/item.h"
#include "sonarr/sonarr.h"
#include "store/settings.h"

namespace halvo::home {

using platform::Location;
using platform::Time;

inline constexpr int kHeroWindowDays = 21;
inline constexpr std::size_t kHeroPoolLimit = 24;
inline constexpr std::size_t kHeroRowLimit = 8;
inline constexpr int kHeroRotationsPerDay = 4;
inline constexpr std::size_t kHeroCandidateLimit = 240;

enum class HeroKind : int {
  Movie = 0,
  Series = 1,           // a series put forward by a pin or a schedule
  SeriesPremiere = 2,   // season 1 premiered recently
  SeasonPremiere = 3,   // a later season started recently
};

struct HeroCandidate {
  std::string ID;
  std::string Name;
  HeroKind Kind = HeroKind::Movie;
  std::string Item;  // the card's item JSON
  Time ReleasedAt;   // zero: none
  bool Estimated = false;
  double Rating = 0;  // 0 to 1
  bool Rated = false;
};

struct HeroItemFacts {
  std::string ID;
  std::string Name;
  std::string Type;
  Time Premiere;  // zero when absent or unreadable
  bool Playable = false;
  bool Watched = false;
};

// Id, Name, Type, PremiereDate, HalvoSource, HalvoPlayable and UserData.Played; nothing when
// the item does not decode or its Id is blank.
std::optional<HeroItemFacts> heroFactsOf(std::string_view item);
// The same from an item whose parse is shared (its first reader parses it).
std::optional<HeroItemFacts> heroFactsOf(const recommend::RawJSON& item);
// The calendar year of the premiere; 0 without one.
std::int64_t heroYearOf(const HeroItemFacts& facts);
// RFC 3339 with or without a fraction, or a bare date (midnight UTC); "hero: unparsable date".
platform::Result<Time> parseEmbyDate(std::string_view text);

// The external rating sources' maxima by canonical lower-case key.
const std::map<std::string, double, std::less<>>& movieRatingSourceMaxima();
// The mean of the readable HalvoRatings fractions, else CommunityRating / 10 (above 0, at most
// 10), else none.
struct HeroRating {
  double value = 0;
  bool rated = false;
};
HeroRating heroRatingOf(std::string_view item);
HeroRating heroRatingOf(const recommend::RawJSON& item);

double heroRecency(const Time& released, const Time& now);
double heroScore(const HeroCandidate& c, const Time& now);

// The best `limit` candidates by score, first occurrence of an id winning, stable.
std::vector<HeroCandidate> rankHeroCandidates(const std::vector<HeroCandidate>& candidates,
                                              const Time& now, std::ptrdiff_t limit);

// "YYYY-MM-DD#slot" of now's local date and six-hour slot (0 to 3).
std::string heroRotationSlot(const Time& now, const Location& zone);
std::string heroVariationSeed(std::string_view userId, std::string_view slot);
// FNV-1a 64 over seed, a zero byte and value.
std::uint64_t heroVariation(std::string_view seed, std::string_view value);
// One candidate per band of the ranked list (the smallest hash of each band); a list no longer
// than the limit comes back whole.
std::vector<HeroCandidate> rotateHeroCandidates(const std::vector<HeroCandidate>& ranked,
                                                std::string_view seed, std::ptrdiff_t limit);

// The item ids of the enabled schedules for this viewer, now and the local weekday, highest
// priority first, then the later start.
std::vector<std::string> activeHeroScheduleIDs(const std::vector<store::HeroSchedule>& schedules,
                                               std::string_view userId, const Time& now,
                                               const Location& zone);

// Pins (and scheduled titles) first, each replaced by its organic record when the evidence has
// one, then the organic candidates; ids once each; at most `limit`.
std::vector<HeroCandidate> mergePinnedHeroCandidates(std::vector<HeroCandidate> pinned,
                                                     const std::vector<HeroCandidate>& evidence,
                                                     const std::vector<HeroCandidate>& organic,
                                                     std::ptrdiff_t limit);

std::string heroLabel(const HeroCandidate& c, const Time& now);
std::string heroReason(const HeroCandidate& c, const Time& now, const Location& zone);
std::string heroReasonForPosition(const HeroCandidate& c, std::size_t position,
                                  std::string_view primeSubtitle, const Time& now,
                                  const Location& zone);
// "today", "yesterday", "on <weekday>", "last week" or "this month".
std::string heroWhen(const Time& released, const Time& now, const Location& zone);
// The item with HalvoHeroLabel and HalvoHeroReason set (members re-encoded in name order);
// unchanged when both are empty or the item is not an object.
std::string injectHeroFields(std::string_view item, std::string_view label,
                             std::string_view reason);

// The row's cards from the merged candidates.
recommend::Row heroRowOf(const std::vector<HeroCandidate>& merged, std::string_view primeSubtitle,
                         const Time& now, const Location& zone);

// --- candidates from the home rows, Radarr and Sonarr ---------------------------------------

// Unwatched, playable movies of the rows (not of kind "continue", "schedule", "movie-schedule"),
// each id once, at most 240, dated by their Emby premiere; their facts by id.
struct MovieCandidates {
  std::vector<HeroCandidate> candidates;
  std::map<std::string, HeroItemFacts> facts;
};
MovieCandidates heroMovieCandidates(const std::vector<recommend::Row>& rows);

// The TMDB id of a library payload's ProviderIds (the first key equal to "tmdb" ignoring case,
// trimmed); empty without one.
std::string tmdbIdOf(std::string_view payload);

class HeroReleaseIndex {
 public:
  static HeroReleaseIndex build(const std::vector<radarr::Movie>& movies);
  std::optional<airing::RadarrRelease> lookup(std::string_view tmdbId, std::string_view title,
                                              std::int64_t year) const;
  // Whether any release is known by its TMDB id (else a TMDB id never finds one).
  bool knowsTMDB() const noexcept { return !byTMDB_.empty(); }

 private:
  std::map<std::string, airing::RadarrRelease, std::less<>> byTMDB_;
  std::map<std::string, airing::RadarrRelease, std::less<>> byTitle_;
};

// Movie candidates dated by their Radarr release when the index knows them.
void applyReleases(std::vector<HeroCandidate>& movies,
                   const std::map<std::string, HeroItemFacts>& facts,
                   const std::map<std::string, std::string>& tmdbIds,
                   const HeroReleaseIndex& index);

struct HeroPremiere {
  std::string EmbySeriesID;
  std::int64_t SeasonNumber = 0;
  Time AiredAt;
};
// Season premieres with their file aired within [from, until], one per library series (the
// latest), newest first.
std::vector<HeroPremiere> sonarrPremieres(const std::vector<sonarr::Episode>& episodes,
                                          const airing::SeriesIndex& index, const Time& from,
                                          const Time& until);
// Candidates of the premieres from the series' library payloads (by Id), newest first.
std::vector<HeroCandidate> premiereCandidates(const std::vector<HeroPremiere>& premieres,
                                              const std::vector<std::string>& payloads);
// Pinned or scheduled titles from their library payloads, one per requested id that is a
// playable film or series (an id asked twice, twice).
std::vector<HeroCandidate> pinnedCandidatesFrom(const std::vector<std::string>& ids,
                                                const std::vector<std::string>& payloads);
// Whether a library payload may be pinned: readable facts, playable, a Movie or Series.
bool admissibleHeroTitle(const std::optional<HeroItemFacts>& facts);

}  // namespace halvo::home
