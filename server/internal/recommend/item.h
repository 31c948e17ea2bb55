// The two shapes that carry Emby items through the recommendation engine and out to the
// television: Item, the decoded read-only view of one Emby item document, and Row, one shelf.
//
// Emby documents are never re-modelled. An Item keeps the document it was decoded from, byte
// for byte (Raw), and whatever reaches the television is that document, never a re-encoding of
// the decoded fields. Raw is shared, not copied: copying an Item copies its decoded fields and
// shares the same bytes, so Items are cheap enough to pass and return by value.
//
// Decode is used by the engine and by the APIs (browsing, personalisation, admin) to filter,
// re-rank and de-duplicate rows; it never fails and never logs: a document that does not decode
// is simply left out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"

namespace halvo::platform::json {
class Document;
class Value;
class Writer;
template <class T>
class Binding;
}  // namespace halvo::platform::json

namespace halvo::recommend {

// One complete JSON document exactly as received; immutable and shared by every copy. The
// document is parsed at most once, whichever copy asks first (value()), and every step that
// reads the item afterwards (filtering, ranking, de-duplication, the featured row) reads that
// one parse. A document that is one value of a larger parse (an item of an upstream list) can
// share that parse instead: neither copied nor parsed again.
class RawJSON {
 public:
  RawJSON() = default;
  explicit RawJSON(std::string bytes);
  // `value`, a value of `parse`: its bytes and its parse are those of `parse`, kept alive by
  // every copy.
  RawJSON(std::shared_ptr<const platform::json::Document> parse,
          const platform::json::Value& value);
  RawJSON(const RawJSON&) = default;
  RawJSON& operator=(const RawJSON&) = default;
  // A moved-from RawJSON is empty, as a default-constructed one.
  RawJSON(RawJSON&& other) noexcept
      : held_(std::move(other.held_)), bytes_(std::exchange(other.bytes_, {})) {}
  RawJSON& operator=(RawJSON&& other) noexcept {
    held_ = std::move(other.held_);
    bytes_ = std::exchange(other.bytes_, {});
    return *this;
  }

  // The document's bytes; empty for a default-constructed RawJSON.
  std::string_view bytes() const noexcept { return bytes_; }
  bool empty() const noexcept { return bytes_.empty(); }
  friend bool operator==(const RawJSON& a, const RawJSON& b) noexcept {
    return a.bytes() == b.bytes();
  }

  // The parsed value (parsed now when no copy has asked before); null when the bytes are not
  // exactly one valid JSON value. Thread-safe; the value lives as long as any copy.
  const platform::json::Value* value() const;
  // Whether the bytes are known to be valid JSON without parsing them now: some copy has
  // already parsed them.
  bool knownValid() const noexcept;

 private:
  struct Held;
  std::shared_ptr<Held> held_;
  std::string_view bytes_;  // into held_
};

// One entry of an item's "People": cast and crew.
struct Person {
  std::string ID;               // "Id"
  std::string Name;             // "Name"
  std::string Type;             // "Type": the person's part ("Actor", "Director", "Writer", ...)
  std::string Role;             // "Role": the character played
  std::string PrimaryImageTag;  // "PrimaryImageTag"
};

// One entry of "Studios".
struct Studio {
  std::string Name;  // "Name"
};

// One entry of "MediaStreams"; only kind and codec are read.
struct MediaStream {
  std::string Type;   // "Type"
  std::string Codec;  // "Codec"
};

// The requesting user's state for an item ("UserData"); all zero when the document has none.
struct UserData {
  bool Played = false;                     // "Played"
  std::int64_t PlayCount = 0;              // "PlayCount"
  std::int64_t PlaybackPositionTicks = 0;  // "PlaybackPositionTicks" (100 ns ticks)
  bool IsFavorite = false;                 // "IsFavorite"
};

// One Emby item. Each field comes from the top-level member named beside it; a member that is
// absent or null leaves the field at its zero value.
struct Item {
  std::string ID;                         // "Id"; never empty in a decoded Item
  std::string Name;                       // "Name"; an episode's own title
  std::string Type;                       // "Type" as sent ("Movie", "Series", "Episode", ...)
  std::string SeriesID;                   // "SeriesId" of an episode
  std::string SeriesName;                 // "SeriesName" of an episode
  std::int64_t ProductionYear = 0;        // "ProductionYear"; 0 when unknown
  std::vector<std::string> Genres;        // "Genres", in Emby's order and spelling
  double CommunityRating = 0;             // "CommunityRating", 0 to 10; 0 when unknown
  std::int64_t RunTimeTicks = 0;          // "RunTimeTicks" (100 ns ticks)
  std::string OfficialRating;             // "OfficialRating"
  std::string CollectionName;             // "CollectionName": the box set
  std::string PremiereDate;               // "PremiereDate", as sent
  std::string DateCreated;                // "DateCreated", as sent
  std::int64_t IndexNumber = 0;           // "IndexNumber": episode number
  std::int64_t ParentIndexNumber = 0;     // "ParentIndexNumber": season number
  std::string Container;                  // "Container"
  std::vector<MediaStream> MediaStreams;  // "MediaStreams"
  std::vector<Studio> Studios;            // "Studios", in Emby's order
  std::vector<Person> People;             // "People", in Emby's order
  halvo::recommend::UserData UserData;    // "UserData"
  RawJSON Raw;  // the whole document, exactly as received; never decoded or encoded

  // Whole minutes of running time: RunTimeTicks / 600,000,000, truncated; 0 for 0 or less.
  std::int64_t RuntimeMinutes() const noexcept;
  // The normalised title (NormalizeTitle) of the item, or of its series for an "Episode"
  // (exact case) whose SeriesName is not blank. May be empty.
  std::string TitleKey() const;
  // How a title counts as already seen across sources: the TitleKey; for a "Movie" (any case)
  // with a ProductionYear above 0, the TitleKey, "|" and the year ("heat|1995"). Empty when the
  // TitleKey is.
  std::string SeenKey() const;
};

// The title rule shared by every source of viewing history: the text lower-cased character by
// character (simple Unicode mapping), keeping only Unicode letters (category L) and decimal
// digits (Nd); everything else, invalid UTF-8 included, is dropped.
// "The Office (US)" gives "theofficeus"; "Spider-Man: Part 2" gives "spidermanpart2".
std::string NormalizeTitle(std::string_view title);

// Decodes each document into an Item, in input order, leaving out every document that is not
// a JSON object, does not decode, or has an empty "Id". A document fails to decode when it is
// not valid JSON or when a member read above (nested ones included; member names matched as
// Go's decoding matches them, exact or else ignoring case) has another JSON type than its
// field, or an integer field holds a fraction, an exponent or a number beyond 64 bits; a
// number beyond the range of a double (1e400) fails too. null is always accepted; members not
// read are ignored. Duplicate ids are kept. The documents are moved into the items' Raw.
std::vector<Item> Decode(std::vector<std::string> documents);
// Decode over documents already held: each is parsed once for all its copies (or not again
// when it was), and the items' Raw share them.
std::vector<Item> DecodeShared(const std::vector<RawJSON>& documents);

// The Raw documents of `items`, one per item, in order.
std::vector<RawJSON> Raws(const std::vector<Item>& items);

// One shelf for the television. JSON: an object with exactly "id", "title", "kind" and
// "items", in that order; the items are the documents written into the array byte for byte.
// Producers give ids a stable meaning: "similar:", "curated:" and "for-you:" prefixes and the
// id "recommended" mark recommendation rows, which the personalisation API filters by the
// viewer's permissions.
struct Row {
  std::string ID;
  std::string Title;
  std::string Kind;            // presentation kind ("similar", "recommended", "shows", ...)
  std::vector<RawJSON> Items;  // Emby item documents in display order

  friend bool operator==(const Row&, const Row&) = default;
};

// Writes the Row's JSON form. Items are spliced unchanged; each must be one valid JSON value.
void writeJSON(platform::json::Writer& w, const Row& row);
// Reading a Row back from its JSON form (platform::json::decode / unmarshal, with Go's rules:
// member names matched exactly or else ignoring case, null leaves a field as it was, a member
// of the wrong type is an error). Each element of "items" is kept as its exact bytes.
const platform::json::Binding<Row>& jsonBinding(const Row*);

}  // namespace halvo::recommend
