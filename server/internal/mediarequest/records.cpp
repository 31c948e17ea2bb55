/*
 * Converts what Radarr and Sonarr report into the two record kinds sent to a client: candidates of
 * a search and a user's own requests. For a search, movieCandidates and seriesCandidates build the
 * list, settleCandidates adds what depends on the library and the user, sortByMatch orders it and
 * writeLookupAnswer writes it; settling has to come before writing, as it fills in the status. For
 * own requests, a catalogue indexed by outside id supplies the entry that describeRequest merges
 * with the recorded request. The functions share no state and work only on their arguments.
 */
#include "mediarequest/records.h"

#include <algorithm>

namespace halvo::mediarequest {

// Only an empty poster address is left out; the other members are written even when empty or zero.
// HasFile is not written, as it serves only to work out the status.
void writeJSON(platform::json::Writer& w, const Candidate& c) {
  w.beginObject();
  w.key("mediaType").string(c.MediaType);
  w.key("foreignId").int64(c.ForeignID);
  w.key("title").string(c.Title);
  w.key("year").int64(c.Year);
  w.key("overview").string(c.Overview);
  if (!c.PosterURL.empty()) w.key("posterUrl").string(c.PosterURL);
  w.key("alreadyAdded").boolean(c.AlreadyAdded);
  w.key("inLibrary").boolean(c.InLibrary);
  w.key("status").string(c.Status);
  w.key("statusLabel").string(c.StatusLabel);
  w.key("mine").boolean(c.Mine);
  w.key("released").boolean(c.Released);
  w.endObject();
}

std::vector<Candidate> movieCandidates(const std::vector<radarr::Movie>& found) {
  std::vector<Candidate> out;
  for (const radarr::Movie& m : found) {
    // Counts the candidates kept, not the titles looked at, so skipped ones do not use up places.
    if (out.size() >= kCandidatesPerService) break;
    // Without a TMDb id there is nothing to request the title by or to compare with the library.
    if (m.TMDBID == 0) continue;
    // An ID above 0 means Radarr already holds the movie. InLibrary, Mine, Status and StatusLabel
    // are left to settleCandidates.
    out.push_back(Candidate{.MediaType = std::string(kMovie),
                            .ForeignID = m.TMDBID,
                            .Title = m.Title,
                            .Year = m.Year,
                            .Overview = m.Overview,
                            .PosterURL = posterURL(m.Images),
                            .AlreadyAdded = m.ID > 0,
                            .Released = movieReleased(m.Status),
                            .HasFile = m.HasFile});
  }
  return out;
}

std::vector<Candidate> seriesCandidates(const std::vector<sonarr::Series>& found,
                                        const platform::Time& now) {
  std::vector<Candidate> out;
  for (const sonarr::Series& s : found) {
    if (out.size() >= kCandidatesPerService) break;
    if (s.TVDBID == 0) continue;
    // Unlike for movies, HasFile is not set from the service. `now` is needed because whether a
    // series counts as released is judged with its next airing.
    out.push_back(Candidate{.MediaType = std::string(kSeries),
                            .ForeignID = s.TVDBID,
                            .Title = s.Title,
                            .Year = s.Year,
                            .Overview = s.Overview,
                            .PosterURL = posterURL(s.Images),
                            .AlreadyAdded = s.ID > 0,
                            .Released = seriesReleased(s.Status, s.NextAiring, now)});
  }
  return out;
}

// Fills in the fields that the service's answer cannot give. It overwrites them on every call, so
// running it again with newer sets is fine.
void settleCandidates(std::vector<Candidate>& candidates,
                      const std::set<std::int64_t>& moviesInLibrary,
                      const std::set<std::int64_t>& seriesInLibrary,
                      const std::set<std::string>& mine) {
  for (Candidate& c : candidates) {
    // The two sets must stay apart because movie and series ids come from different catalogues and
    // the same number can occur in both. Any type other than kMovie is looked up as a series.
    const auto& present = c.MediaType == kMovie ? moviesInLibrary : seriesInLibrary;
    c.InLibrary = present.contains(c.ForeignID);
    c.Mine = mine.contains(requestKey(c.MediaType, c.ForeignID));
    // Built after InLibrary has been set above; earlier, the status would be worked out from the
    // old value.
    const Subject subject{.Tracked = c.AlreadyAdded,
                          .HasFile = c.HasFile,
                          .InLibrary = c.InLibrary,
                          .Released = c.Released};
    c.Status = std::string(lookupStatusFor(subject, c.Mine));
    c.StatusLabel = std::string(requestStatusLabel(c.Status));
  }
}

// Puts the lowest score first. The sort is stable, so equal scores keep the order they came in:
// scores 2, 0, 2 give the second candidate, then the first, then the third.
void sortByMatch(std::vector<Candidate>& candidates, std::string_view term) {
  std::vector<std::pair<int, Candidate>> scored;
  scored.reserve(candidates.size());
  for (Candidate& c : candidates) {
    // Taken before the move on the next line, which may leave the title empty. Scoring once here
    // also spares the sort from doing it at each comparison.
    const int score = requestMatchScore(term, c.Title);
    scored.emplace_back(score, std::move(c));
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The elements are moved-from by now, so they are dropped before the sorted ones are put back.
  candidates.clear();
  for (auto& [score, c] : scored) candidates.push_back(std::move(c));
}

void writeLookupAnswer(platform::json::Writer& w, const std::vector<Candidate>& candidates) {
  w.beginObject().key("candidates");
  // An empty list is written as null and not as [], so a reader has to accept both forms.
  if (candidates.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const Candidate& c : candidates) writeJSON(w, c);
    w.endArray();
  }
  w.endObject();
}

// Indexes the movies by TMDb id, leaving out those without one. If an id occurs twice, the later
// movie replaces the earlier.
Catalogue movieCatalogue(const std::vector<radarr::Movie>& movies) {
  Catalogue out;
  for (const radarr::Movie& m : movies) {
    if (m.TMDBID == 0) continue;
    out[m.TMDBID] = CatalogueEntry{.HasFile = m.HasFile,
                                   .Released = movieReleased(m.Status),
                                   .Overview = m.Overview,
                                   .Poster = posterURL(m.Images)};
  }
  return out;
}

Catalogue seriesCatalogue(const std::vector<sonarr::Series>& series, const platform::Time& now) {
  Catalogue out;
  for (const sonarr::Series& s : series) {
    if (s.TVDBID == 0) continue;
    // HasFile is fixed to false for a series, so its state has to come from the other facts, such
    // as a library item.
    out[s.TVDBID] = CatalogueEntry{.HasFile = false,
                                   .Released = seriesReleased(s.Status, s.NextAiring, now),
                                   .Overview = s.Overview,
                                   .Poster = posterURL(s.Images)};
  }
  return out;
}

void writeJSON(platform::json::Writer& w, const MyRequest& r) {
  w.beginObject();
  w.key("mediaType").string(r.MediaType);
  w.key("foreignId").int64(r.ForeignID);
  w.key("title").string(r.Title);
  // Here a zero year is left out, whereas a candidate's year is written even when it is 0.
  if (r.Year != 0) w.key("year").int64(r.Year);
  if (!r.Overview.empty()) w.key("overview").string(r.Overview);
  if (!r.PosterURL.empty()) w.key("posterUrl").string(r.PosterURL);
  // Converted to UTC first, so the text does not depend on the time zone the stored time carries.
  w.key("requestedAt").string(r.RequestedAt.utc().formatRFC3339());
  w.key("status").string(r.Status);
  w.key("statusLabel").string(r.StatusLabel);
  w.key("statusDetail").string(r.StatusDetail);
  if (!r.EmbyItemID.empty()) w.key("embyItemId").string(r.EmbyItemID);
  w.endObject();
}

// `entry` may be null when the catalogue has no such title: tracked, file and released then count
// as false, and the overview stays empty. An empty `libraryItem` means that the title is not in
// the library.
MyRequest describeRequest(const Recorded& recorded, const CatalogueEntry* entry,
                          std::string_view libraryItem) {
  const Subject subject{.Tracked = entry != nullptr && entry->Tracked,
                        .HasFile = entry != nullptr && entry->HasFile,
                        .InLibrary = !libraryItem.empty(),
                        .Released = entry != nullptr && entry->Released};
  // Title and year come from the recorded request, so it can still be shown when the service no
  // longer lists the title.
  MyRequest out{.MediaType = recorded.MediaType,
                .ForeignID = recorded.ForeignID,
                .Title = recorded.Title,
                .Year = recorded.Year,
                .Overview = entry != nullptr ? entry->Overview : std::string(),
                .PosterURL = recorded.PosterURL,
                .RequestedAt = recorded.RequestedAt,
                .EmbyItemID = std::string(libraryItem)};
  // The recorded poster has precedence; the catalogue's only fills a gap.
  if (out.PosterURL.empty() && entry != nullptr) out.PosterURL = entry->Poster;
  // Set before the label and the detail, which are both derived from it.
  out.Status = std::string(requestStatusFor(subject));
  out.StatusLabel = std::string(requestStatusLabel(out.Status));
  out.StatusDetail = requestStatusDetail(out.Status, recorded.MediaType);
  return out;
}

}  // namespace halvo::mediarequest
