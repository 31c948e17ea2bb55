// Trailers of a title: the candidates from Emby's remote trailer links (YouTube and Apple only)
// and local trailer items, their order and ids, and the manifest kept per viewer. The pure part
// of the trailer endpoints (trailers.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/json/json.h"

namespace halvo::api {

// One playable trailer.
struct TrailerCandidate {
  std::string ID;         // trailerCandidateID of provider and source
  std::string Provider;   // "apple", "youtube" or "local"
  std::string Name;       // Emby's remote trailer name (trimmed), or the local item's Name
  std::string SourceURL;  // a remote trailer's link, trimmed
  std::string LocalItem;  // a local trailer's Emby item JSON, byte for byte
  int Priority = 0;       // lower is better
  bool operator==(const TrailerCandidate&) const = default;
};

// The candidates of one title for one viewer, in preference order.
struct TrailerManifest {
  std::string SubjectID;
  std::string Title;  // the title's Emby Name, trimmed; empty when the item could not be read
  std::vector<TrailerCandidate> Candidates;
  bool operator==(const TrailerManifest&) const = default;
};

// What the television plays (the resolve answer).
struct TrailerPlayback {
  std::string CandidateID;
  std::string Provider;
  std::string URL;  // always written; empty for a remote trailer
  std::string SourceURL;
  std::string Title;
  std::string ItemID;
  std::string MediaSourceID;
  std::string PlaySessionID;
  std::string PlayMethod;
};

// Priorities: an Apple link first, then an official YouTube trailer, a local trailer, any other
// YouTube link.
inline constexpr int kApplePriority = 0;
inline constexpr int kOfficialYouTubePriority = 10;
inline constexpr int kLocalTrailerPriority = 20;
inline constexpr int kYouTubePriority = 30;

// "youtube" for a YouTube link (tested first), "apple" for an Apple one, "" for any other.
std::string trailerProvider(std::string_view link);
// The priority of a remote trailer of this provider and name.
int remoteTrailerPriority(std::string_view provider, std::string_view name);
// provider + "-" + the first 8 bytes, in hex, of SHA-256(provider, NUL, trimmed source): the
// same for every request and viewer, so the television can send it back.
std::string trailerCandidateID(std::string_view provider, std::string_view source);
// "<title> trailer", else the candidate's name, else "Trailer".
std::string trailerTitle(std::string_view subjectTitle, std::string_view candidateName);

// The manifest of a title from what Emby gave: its item JSON (null when that call failed) and
// its local trailer items (null when that call failed). Remote links first, then local
// trailers, each in Emby's order; repeated ids dropped (the first kept); then a stable sort by
// priority.
TrailerManifest buildTrailerManifest(std::string_view subjectId, const std::string* itemJSON,
                                     const std::vector<std::string>* localItems);

// The candidates with the one whose id is `rememberedId` moved to the front (others keep their
// order); unchanged when no candidate has that id.
std::vector<TrailerCandidate> preferCandidate(std::vector<TrailerCandidate> candidates,
                                              std::string_view rememberedId);

// The manifest as cached.
void writeJSON(platform::json::Writer& w, const TrailerManifest& m);
platform::Result<TrailerManifest> decodeTrailerManifest(std::string_view json);
void writeJSON(platform::json::Writer& w, const TrailerPlayback& p);

}  // namespace halvo::api
