// The personalisation API's plain pieces: the row personalisation pipeline's steps that need
// no Server (which rows are recommendation candidates, shelf selection, shelf order, removal
// of titles repeated across shelves), the ranking context, the one-build-per-user guard of the
// recommendation row cache, the onboarding questionnaire's choice of titles and people, and the
// analytics event time. Server's own steps are declared in api.h and live in this folder.
//
// Order of the pipeline: filterRecommendationPermissions, personalizeTitles,
// selectPersonalizedRows, personalizeRowsByTitleScores, deduplicateRows. The two middle steps
// read HalvoRecommendationScore, which only exists after personalizeTitles; de-duplication
// runs last so a title stays in the shelf that was ordered highest.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/timeutil.h"
#include "recommend/item.h"
#include "recommend/ranker.h"
#include "recommend/weighted_profile.h"

namespace halvo::api::personal {

// What the ranker knows about one viewer, loaded per request: the stored weighted profile with
// onboarding answers and explicit feedback applied, the viewer's exposures of the last 45 days
// and the household's completion scores of the last 180 days. A part whose read failed is
// empty.
struct RankingContext {
  recommend::WeightedProfile Profile;
  recommend::ExposureMap Exposures;
  recommend::ScoreMap Household;
};

// A row whose id is exactly "recommended" or begins with "for-you:", "curated:" or "similar:"
// (byte-exact): only these pass through the viewer's Emby permission filter.
bool isCandidateRow(std::string_view id);

// Keeps "continue", "favorites" and "latest-movies" always; drops other rows that are empty,
// or whose first six decodable items score below -0.25 on average (strictly).
std::vector<recommend::Row> selectPersonalizedRows(std::vector<recommend::Row> rows);

// Orders rows stably, best first: "continue" 1000, "latest-movies" 90, every other row the
// mean score of its first six decodable items plus 0.05 / (position + 1).
std::vector<recommend::Row> personalizeRowsByTitleScores(std::vector<recommend::Row> rows);

// Shows each title at most once across the rows, in the first row that holds it, keyed by
// SeriesId when not empty, else Id. Items that do not decode leave their row; rows emptied
// stay.
std::vector<recommend::Row> deduplicateRows(std::vector<recommend::Row> rows);

// The mean HalvoRecommendationScore of the row's first six items that decode as JSON objects
// (an object without the member counts 0); nullopt when none decodes.
std::optional<double> leadingTitleScore(const recommend::Row& row);

// One background rebuild of a viewer's recommendation rows at a time.
class RecommendationBuilds {
 public:
  // True when the caller now holds the viewer's slot; false while another build holds it.
  bool begin(std::string_view user);
  // Frees the viewer's slot.
  void done(std::string_view user);
  bool running(std::string_view user) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> running_;
};

// --- the onboarding questionnaire ---------------------------------------------------------------

// A person offered by the questionnaire. JSON: "id", "name", "imageTag".
struct OnboardingPerson {
  std::string ID;
  std::string Name;
  std::string ImageTag;
};
struct OnboardingPeople {
  std::vector<OnboardingPerson> Actors, Actresses, Directors;
};

// Up to `limit` well-rated titles, balanced: sorted by community rating, then year (latest
// first), then name; at most limit / 2 of each kind (Movie, Series), few of one first genre or
// one era per kind; films and series interleaved.
std::vector<recommend::Item> recommendationOnboardingCandidates(std::vector<recommend::Item> items,
                                                                int limit);
// The people of those titles, by group: counted once per title (the first entry of a name in a
// title decides its group), ordered by titles named in, best rating, then lower-cased name;
// at most `limit` per group.
OnboardingPeople recommendationOnboardingPeople(const std::vector<recommend::Item>& items,
                                                std::size_t limit);
// Whether a lower-cased, trimmed name is on the built-in list of film actresses.
bool isOnboardingActress(std::string_view lowerName);

// --- analytics ---------------------------------------------------------------------------------

// The time to store for an event reported at `text` (RFC 3339): that instant in UTC when it
// lies strictly within receipt - 24 h and receipt + 1 h; otherwise the receipt time.
platform::Time analyticsOccurredAt(std::string_view text, const platform::Time& receipt);

}  // namespace halvo::api::personal
