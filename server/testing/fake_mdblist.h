// A stand-in MDBList: the one endpoint the gateway uses, the ratings of a title by its TMDb or
// IMDb id, over a small seeded set of titles that tests replace or extend.
//
//   halvo::testing::FakeMDBList mdblist;
//   mdblist::Client client(mdblist.url(), 20s);
//   auto ratings = client.Media(ctx, mdblist.apiKey(), "tmdb", "603", "movie");
//   EXPECT_EQ(mdblist.requests().size(), 1u);
//
// What it serves: GET /<provider>/<media type>/<id>/?apikey=<key> (the trailing "/" optional):
//   - a key other than apiKey(): 401 {"error": "Invalid API key"};
//   - a title it knows: 200 {"title", "year", "type", "ids", "ratings": [...]}, the ratings as
//     scripted (any JSON text, so odd values and shapes go through here);
//   - any other title: 404 {"error": "Not found"}.
// Seeded titles: movie tmdb 603 "The Matrix" (imdb 8.7, tomatoes 83, audience 85, metacritic 73,
// letterboxd 4.2, tmdb 8.2, trakt 87, popcorn 99, score 80); show imdb tt0944947 "Game of Thrones"
// (imdb 9.2, tomatoes 89); movie tmdb 1 "Known but Unrated" with no ratings at all.
//
// Scripting: faults (stand_in.h) give any status (402, 429, 500), a slow or cut answer, or an
// oversized body; hold faults keep answers back until release().
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "testing/stand_in.h"

namespace halvo::testing {

class FakeMDBList : public StandIn {
 public:
  explicit FakeMDBList(std::string apiKey = "fake-mdblist-key");
  ~FakeMDBList();
  FakeMDBList(const FakeMDBList&) = delete;
  FakeMDBList& operator=(const FakeMDBList&) = delete;

  const std::string& apiKey() const;

  // Makes a title known (or replaces it) with this JSON text as its "ratings" member.
  void setRatings(std::string_view provider, std::string_view mediaType, std::string_view id,
                  std::string ratingsJSON);
  // Forgets a title: it answers 404 from now on.
  void forget(std::string_view provider, std::string_view mediaType, std::string_view id);

  // The lookups received for a title (the requests whose path names it).
  std::size_t lookups(std::string_view provider, std::string_view mediaType,
                      std::string_view id) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace halvo::testing
