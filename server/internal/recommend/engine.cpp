/*
 * Builds the engine's starting state without reading any source: the constructor, and the table of
 * built-in curated shelves. engine.h uses that table as the initial value of CuratedRows, so each
 * Engine gets its own copy, which start-up wiring may change before threads share it. Two builders
 * fix the fields that movie shelves have in common and a local lambda does the same for shows,
 * leaving the table to give just IDs, names and filters.
 */
#include "recommend/engine.h"

namespace halvo::recommend {

// Keeps the address of `source`, so a temporary passed here would dangle once the call ends. Every
// other setting comes from the member initialisers in the header.
Engine::Engine(const Source& source, logging::Logger log)
    : source_(&source), log_(std::move(log)) {}

// `genre` serves as both heading text and filter, so rewording it for display also changes which
// titles qualify. `slug` goes into the ID alone: "science-fiction" gives
// "curated:movies:genre:science-fiction".
CuratedRow movieGenreRow(std::string_view slug, std::string_view genre) {
  return CuratedRow{
      .ID = "curated:movies:genre:" + std::string(slug),
      .Title = std::string(genre) + " Movies",
      .Kind = "movies",
      .ItemTypes = {"Movie"},
      .Genres = {std::string(genre)},
      .Studios = {},
      .RequireAffinity = true,
  };
}

// Here `displayName` is heading text only and `studios` does the matching, so the list must carry
// each spelling the library may hold.
CuratedRow movieStudioRow(std::string_view slug, std::string_view displayName,
                          std::vector<std::string> studios) {
  return CuratedRow{
      .ID = "curated:movies:studio:" + std::string(slug),
      .Title = "More from " + std::string(displayName),
      .Kind = "movies",
      .ItemTypes = {"Movie"},
      .Genres = {},
      .Studios = std::move(studios),
      .RequireAffinity = true,
  };
}

std::vector<CuratedRow> defaultCuratedRows() {
  // Show IDs are passed whole because they have no genre or studio segment to build from.
  auto showRow = [](std::string id, std::string title, std::vector<std::string> genres,
                    std::vector<std::string> studios) {
    return CuratedRow{.ID = std::move(id),
                      .Title = std::move(title),
                      .Kind = "shows",
                      .ItemTypes = {"Series"},
                      .Genres = std::move(genres),
                      .Studios = std::move(studios),
                      .RequireAffinity = false};
  };
  // Positions matter to the tests: shows take indexes 0 to 3, movie genres 4 to 17 and movie
  // studios 18 to 26.
  return {
      showRow("curated:apple-tv", "Apple TV+ Shows", {},
              {"Apple TV+", "Apple TV Plus", "Apple Studios"}),
      showRow("curated:drama-shows", "Drama Shows", {"Drama"}, {}),
      showRow("curated:comedy-shows", "Comedy Shows", {"Comedy"}, {}),
      showRow("curated:horror-shows", "Horror Shows", {"Horror"}, {}),
      movieGenreRow("action", "Action"),
      movieGenreRow("adventure", "Adventure"),
      movieGenreRow("animation", "Animation"),
      movieGenreRow("comedy", "Comedy"),
      movieGenreRow("crime", "Crime"),
      movieGenreRow("documentary", "Documentary"),
      movieGenreRow("drama", "Drama"),
      movieGenreRow("family", "Family"),
      movieGenreRow("fantasy", "Fantasy"),
      movieGenreRow("horror", "Horror"),
      movieGenreRow("mystery", "Mystery"),
      movieGenreRow("romance", "Romance"),
      movieGenreRow("science-fiction", "Science Fiction"),
      movieGenreRow("thriller", "Thriller"),
      movieStudioRow("pixar", "Pixar", {"Pixar", "Pixar Animation Studios"}),
      movieStudioRow("disney", "Disney",
                     {"Disney", "Walt Disney Pictures", "Walt Disney Animation Studios"}),
      movieStudioRow("marvel", "Marvel Studios", {"Marvel Studios"}),
      movieStudioRow("lucasfilm", "Lucasfilm", {"Lucasfilm", "Lucasfilm Ltd."}),
      movieStudioRow("dreamworks", "DreamWorks",
                     {"DreamWorks", "DreamWorks Pictures", "DreamWorks Animation"}),
      movieStudioRow("warner-bros", "Warner Bros.",
                     {"Warner Bros.", "Warner Bros. Pictures", "Warner Brothers"}),
      movieStudioRow("universal", "Universal", {"Universal Pictures", "Universal Studios"}),
      movieStudioRow("a24", "A24", {"A24"}),
      movieStudioRow("studio-ghibli", "Studio Ghibli", {"Studio Ghibli"}),
  };
}

}  // namespace halvo::recommend
