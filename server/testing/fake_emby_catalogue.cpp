/*
 * Builds a made-up media library in memory from a fixed random seed and writes its entries as
 * Emby-style JSON. generateCatalogue drives a Builder that appends entities in creation order: the
 * two library views, then people, then movies interleaved with series; later entities point at
 * earlier ones by id or by position. seedUserData reads the finished catalogue and fills a
 * separate map of per-user records under userDataKey, and renderItem joins an entity with one such
 * record. Because positions are shared, removal is a flag that find honours, not an erase. The
 * sequence of random draws is part of the result, so one added or dropped draw changes the titles
 * generated after it.
 */
#include "testing/fake_emby_catalogue.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/core/crypto.h"
#include "platform/json/json.h"

namespace halvo::testing::fakeemby {

namespace json = platform::json;
using std::chrono::hours;
using std::chrono::minutes;

namespace {

// Emby counts time in ticks of 100 ns, 10,000,000 to the second, so a minute is 600,000,000 ticks.
constexpr std::int64_t kTicksPerMinute = 60LL * 10'000'000LL;

// A small deterministic generator: the same catalogue on every run.
struct Rng {
  std::uint64_t s;
  // This is the SplitMix64 step: the state advances by a fixed odd constant and the output is a
  // scrambled copy of it, so the seed alone decides the whole sequence.
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1. n must be above zero, since the remainder by zero is undefined.
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  template <class List>
  const auto& pick(const List& l) {
    // Costs one draw and takes the remainder by the list's length, so lengthening or reordering a
    // word table changes the picks made from it. The list must not be empty.
    return l[static_cast<std::size_t>(below(static_cast<int>(std::size(l))))];
  }
};

constexpr std::array<std::string_view, 20> kAdjectives = {
    "Silent",   "Crimson",  "Hidden",   "Last",      "Broken",  "Golden", "Distant",
    "Midnight", "Frozen",   "Burning",  "Lonely",    "Endless", "Wild",   "Quiet",
    "Savage",   "Electric", "Northern", "Forgotten", "Secret",  "Scarlet"};
constexpr std::array<std::string_view, 20> kNouns = {
    "Harbor", "Empire",  "Garden",  "Signal",  "River",   "Frontier", "Orchard",
    "Mirror", "Kingdom", "Voyage",  "Lantern", "Summit",  "Archive",  "Meridian",
    "Tide",   "Compass", "Citadel", "Horizon", "Station", "Canyon"};
constexpr std::array<std::string_view, 8> kShowSuffixes = {
    "Chronicles", "Files", "Street", "Diaries", "Bay", "Heights", "Division", "Legacy"};
// The position of a genre here is also its numeric id in the JSON: renderItem writes 500 plus the
// index, so "Drama" at index 6 is 506. Inserting in the middle renumbers the genres after it.
constexpr std::array<std::string_view, 15> kGenres = {
    "Action",      "Adventure", "Animation", "Comedy",          "Crime",
    "Documentary", "Drama",     "Family",    "Fantasy",         "History",
    "Horror",      "Mystery",   "Romance",   "Science Fiction", "Thriller"};
// generateCatalogue copies these into the catalogue in this order, and credits picks an index by
// this table's size, so the two lists have to stay aligned.
constexpr std::array<std::string_view, 10> kStudios = {
    "Northwind Pictures", "Blue Harbor Films", "Lumen Studios",       "Red Kite Television",
    "Parallax Media",     "Ironbridge",        "Cobalt Broadcasting", "Aster & Vine",
    "Seventh Lantern",    "Halcyon Network"};
constexpr std::array<std::string_view, 16> kFirstNames = {
    "Ava",  "Liam",  "Mara", "Jonas",  "Ines", "Theo", "Noor",    "Emil",
    "Zara", "Oskar", "Lena", "Rafael", "Ida",  "Milo", "Saoirse", "Kenji"};
constexpr std::array<std::string_view, 8> kLastNames = {
    "Lindqvist", "Okafor", "Moreau", "Castellanos", "Novak", "Fitzgerald", "Tanaka", "Adeyemi"};
// The order matters: movies draw from the first four entries only, which keeps television ratings
// off films.
constexpr std::array<std::string_view, 7> kRatings = {"G",     "PG",    "PG-13", "R",
                                                      "TV-14", "TV-MA", "NR"};

// The first 32 hex digits of the SHA-256 of the seed, half of the digest. The same text gives the
// same id on every run, without touching the random generator.
std::string hex32(std::string_view seed) { return platform::sha256Hex(seed).substr(0, 32); }

// Time as Emby writes it, with seven fraction digits.
std::string fractionTime(const Time& t) {
  // Converted to UTC first because the text ends in a literal "Z". Nanoseconds divided by 100 give
  // the seven digits: 5,000,000 ns becomes 50000 and is padded to "0050000".
  auto c = t.utc().civil();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:07}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, c.nanosecond / 100);
}

// Holds the catalogue while it grows, together with the counters that give the next entity its id
// and creation date. It keeps a reference to the given time, so that Time has to outlive the
// builder.
struct Builder {
  Catalogue c;
  Rng rng{42};
  int nextId = 1000;
  // The creation date the next entity will get. It starts at the beginning of 2020 and moves
  // forward with each add, so ids and creation dates rise together.
  Time created;
  const Time& now;

  explicit Builder(const Time& n) : now(n) {
    created = Time::date(2020, 1, 1, 0, 0, 0, 0, platform::Location::utc());
  }

  // Appends an entity with the next id and returns a reference to it in the catalogue. A later add
  // may move the stored entities, so callers finish with the reference, or copy out ids and names,
  // before they add again.
  Entity& add(std::string type, std::string name) {
    Entity e;
    e.id = std::to_string(nextId++);
    e.type = std::move(type);
    e.name = std::move(name);
    // Only a leading "The " is dropped, with exactly this case: "The Silent Harbor" sorts as
    // "Silent Harbor".
    e.sortName = e.name.starts_with("The ") ? e.name.substr(4) : e.name;
    e.dateCreated = created;
    e.lastSaved = created;
    // The step keeps creation dates distinct, so sorting by them has no ties: the first entity is
    // dated 00:00 and the second 00:37 on the same day.
    created = created.add(minutes(37));
    // The position is taken before the push, when the current size is the index the new entity is
    // about to get.
    c.byId[e.id] = c.entities.size();
    c.entities.push_back(std::move(e));
    return c.entities.back();
  }

  // Gives one to three different genres. A repeated pick is thrown away and drawn again, so the
  // number of draws varies; the loop ends because the table holds far more than three.
  std::vector<std::string> genres() {
    std::vector<std::string> out;
    int n = 1 + rng.below(3);
    while (static_cast<int>(out.size()) < n) {
      std::string g(rng.pick(kGenres));
      if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
    }
    return out;
  }

  // Links a title to studios and people by position: studios into Catalogue::studios, people into
  // Catalogue::entities. The people must already stand in one unbroken run of personCount entries
  // from firstPerson, and personCount must be above zero.
  void credits(Entity& e, std::size_t firstPerson, std::size_t personCount) {
    std::size_t s = static_cast<std::size_t>(rng.below(static_cast<int>(kStudios.size())));
    e.studios.push_back(s);
    // One title in three on average gets a second studio. The offset of 3 within ten studios means
    // it cannot be the same as the first.
    if (rng.below(3) == 0) e.studios.push_back((s + 3) % kStudios.size());
    int cast = 3 + rng.below(3);
    std::size_t start = static_cast<std::size_t>(rng.below(static_cast<int>(personCount)));
    for (int k = 0; k < cast; ++k) {
      // Steps through the people seven at a time, wrapping at the end. With 60 people and at most
      // five credits no one is credited twice: a start of 55 gives 55, 2, 9, 16 and so on.
      std::size_t p = firstPerson + (start + static_cast<std::size_t>(k) * 7) % personCount;
      const Entity& person = c.entities[p];
      std::string role = person.personType == "Actor" ? fmt::format("Character {}", k + 1) : "";
      e.people.emplace_back(p, role);
    }
  }

  // Derives the file's properties from the variant number by remainders, with no random draws, so
  // a given variant yields the same media. For example, movie variant 11 is 4K HEVC in mkv with
  // six-channel AC3, subtitle streams 2 and 5, and a trick-play file.
  void media(Entity& e, int variant) {
    // Only movies can be HEVC. An episode with the same variant stays H.264 at 1080p, so the type
    // has to be set before this is called.
    bool hevc = e.type == "Movie" && variant % 3 == 2;
    e.container = variant % 4 == 1 ? "mp4" : "mkv";
    e.videoCodec = hevc ? "hevc" : "h264";
    e.videoProfile = hevc ? "Main 10" : "High";
    e.videoLevel = hevc ? 153 : 41;
    e.width = hevc ? 3840 : 1920;
    e.height = hevc ? 2160 : 1080;
    static constexpr std::array<std::pair<std::string_view, int>, 5> kAudio = {
        {{"aac", 2}, {"ac3", 6}, {"eac3", 6}, {"dts", 6}, {"truehd", 8}}};
    e.audioCodec = std::string(kAudio[static_cast<std::size_t>(variant % 5)].first);
    e.audioChannels = kAudio[static_cast<std::size_t>(variant % 5)].second;
    // Stream 2 is present in every variant. The others keep their fixed numbers whether or not
    // their neighbours exist, so indexes can have gaps: variant 3 has 2, 4 and 5. A subtitle has
    // to be found by its index field, not by its place in the vector.
    e.subtitles.push_back({2, "subrip", "eng", "English", false, true, true, false});
    if (variant % 2 == 0)
      e.subtitles.push_back({3, "subrip", "spa", "Español", true, true, false, false});
    if (variant % 3 == 0)
      e.subtitles.push_back({4, "PGSSUB", "fre", "Français", false, false, false, false});
    if (variant % 4 == 3)
      e.subtitles.push_back({5, "subrip", "eng", "English SDH", true, true, false, false, true});
    // One variant in five goes without a trick-play file, so that case occurs in the catalogue
    // too.
    e.trickplay = variant % 5 != 4;
  }

  // Two prefix letters and seven digits, from 0100000 to 9099999, at the cost of one draw. Nothing
  // here checks for repeats.
  std::string imdb(char prefix1, char prefix2) {
    return fmt::format("{}{}{:07}", prefix1, prefix2, 100000 + rng.below(9'000'000));
  }
};

// Three fixed positions return names with markup characters, quotes and non-Latin letters, which
// exercise escaping and encoding. They return before any draw, so turning one into an ordinary
// title would shift the random values after it.
std::string movieName(int i, Rng& rng) {
  switch (i) {
    case 3:
      return "Amélie & the Café <Noir>";
    case 7:
      return "The \"Quoted\" Heist";
    case 12:
      return "Tōkyō Nights: 東京";
    default:
      break;
  }
  std::string name = fmt::format("The {} {}", rng.pick(kAdjectives), rng.pick(kNouns));
  // Numbers the titles once the index passes the 400 possible word pairs: 400 to 799 end in " 2",
  // 800 to 1199 in " 3". The pairs are drawn at random, so equal names can still occur; ids tell
  // movies apart.
  if (i >= 400) name += fmt::format(" {}", i / 400 + 1);
  return name;
}

}  // namespace

const Entity* Catalogue::find(std::string_view id) const {
  auto it = byId.find(std::string(id));
  // A removed entity keeps its slot and its map entry, because erasing it would shift the
  // positions that byId and the people credits hold. To callers it looks the same as an unknown
  // id.
  if (it == byId.end() || entities[it->second].removed) return nullptr;
  return &entities[it->second];
}

Entity* Catalogue::find(std::string_view id) {
  // Reuses the const lookup so the removal rule lives in one place. Casting the const away is
  // sound because this overload is called on a catalogue that is not const.
  return const_cast<Entity*>(static_cast<const Catalogue*>(this)->find(id));
}

std::string userDataKey(std::string_view userId, std::string_view itemId) {
  return std::string(userId) + "/" + std::string(itemId);
}

std::string embyTime(const Time& t) { return fractionTime(t); }

// The tag depends only on the entity's id and the exact spelling of the image type. Renaming an
// item therefore leaves its tags unchanged, and two types of one item get different tags.
std::string imageTag(const Entity& e, std::string_view type) {
  return hex32(fmt::format("image:{}:{}", e.id, type));
}

// Builds the whole catalogue; `items` counts movies, series and episodes, while views, people,
// seasons and trailers are extra. Most of the result is fixed by the seed, but every tenth movie's
// premiere is measured back from `now`.
Catalogue generateCatalogue(int items, const Time& now) {
  Builder b(now);
  Catalogue& c = b.c;
  c.serverId = hex32("fake-emby-server");
  // Studio ids run from 900 to 909 in table order. They must be numeric text, since renderItem
  // parses them back into integers.
  for (auto s : kStudios)
    c.studios.push_back({std::to_string(900 + c.studios.size()), std::string(s)});

  Entity& movies = b.add("CollectionFolder", "Movies");
  movies.collectionType = "movies";
  c.moviesViewId = movies.id;
  Entity& shows = b.add("CollectionFolder", "TV Shows");
  shows.collectionType = "tvshows";
  c.showsViewId = shows.id;

  // People first: titles point at them.
  const std::size_t firstPerson = c.entities.size();
  constexpr std::size_t kPeople = 60;
  // Names repeat every 16 people, as both indexes come round together: p = 0 and p = 16 are both
  // "Ava Lindqvist". Use ids to tell people apart.
  for (std::size_t p = 0; p < kPeople; ++p) {
    Entity& e = b.add("Person", fmt::format("{} {}", kFirstNames[p % kFirstNames.size()],
                                            kLastNames[(p / 2 + p) % kLastNames.size()]));
    // In each ten people one is a director, one a writer and eight are actors. credits reads this
    // type to decide who gets a character name.
    e.personType = p % 10 == 0 ? "Director" : p % 10 == 5 ? "Writer" : "Actor";
    e.overview = fmt::format("{} is a performer known for bold choices.", e.name);
    e.primary = p % 4 != 3;
    e.providerIds = {{"Imdb", b.imdb('n', 'm')}, {"Tmdb", std::to_string(10000 + p)}};
    // Days stop at 28 here and in the random dates below, so any combination of year and month is
    // a real date.
    e.premiereDate =
        Time::date(1950 + static_cast<int>(p % 50), 1 + static_cast<int>(p % 12),
                   1 + static_cast<int>(p % 28), 0, 0, 0, 0, platform::Location::utc());
  }

  // How the items split: series blocks (a series, its seasons' episodes) up to ~45%, movies
  // for the rest, spread between the series.
  std::vector<std::pair<int, int>> blocks;  // seasons, episodes per season
  int serial = 0;
  // Series may take up to 45% of the items, rounded down. Below 20 items there are none, and the
  // whole catalogue is movies.
  const int serialBudget = items >= 20 ? items * 45 / 100 : 0;
  // Adds blocks of a varying shape until the next one would exceed the budget. Seasons are left
  // out of the size. With 300 items the budget is 135: sizes 4, 17, 16, 11 and so on reach 129
  // after eleven series, and the twelfth, of 31, no longer fits.
  for (int k = 0;; ++k) {
    int seasons = 1 + k % 3;
    int episodes = 3 + (k * 5) % 8;
    int size = 1 + seasons * episodes;
    if (serial + size > serialBudget) break;
    blocks.emplace_back(seasons, episodes);
    serial += size;
  }
  const int movieCount = std::max(0, items - serial);
  // One run of movies goes before each series and one after the last, so eleven series make twelve
  // gaps.
  const int gaps = static_cast<int>(blocks.size()) + 1;

  int movieIndex = 0;
  int episodeVariant = 0;
  // Adds the next n movies, continuing the shared movieIndex across calls. The remainders of that
  // index decide which movies lack a rating, backdrop, logo or thumb and which have trailers, so
  // both cases turn up however the movies are split into runs.
  auto addMovies = [&](int n) {
    for (int k = 0; k < n; ++k, ++movieIndex) {
      int i = movieIndex;
      Entity& m = b.add("Movie", movieName(i, b.rng));
      m.parentId = c.moviesViewId;
      m.genres = b.genres();
      m.overview = fmt::format("A {} tale of the {} and what it costs.", b.rng.pick(kAdjectives),
                               b.rng.pick(kNouns));
      m.tagline = fmt::format("Some {} never fade.", b.rng.pick(kNouns));
      m.officialRating = std::string(kRatings[static_cast<std::size_t>(b.rng.below(4))]);
      // Ratings run from 5.0 to 8.9 in tenths. A movie left unrated also skips the draw, so
      // changing this condition alters later titles.
      if (i % 13 != 5) m.communityRating = (50 + b.rng.below(40)) / 10.0;
      // Every tenth movie is a recent release: index 0 premiered yesterday, index 10 two days ago,
      // up to 150 days back, after which the count starts again. This keeps some titles inside
      // "recent" date filters whenever the server runs.
      if (i % 10 == 0) {
        m.premiereDate = now.utc().startOfDay().addDate(0, 0, -((i / 10) % 150 + 1));
      } else {
        m.premiereDate = Time::date(1970 + b.rng.below(55), 1 + b.rng.below(12),
                                    1 + b.rng.below(28), 0, 0, 0, 0, platform::Location::utc());
      }
      m.productionYear = static_cast<int>(m.premiereDate.year());
      m.runTimeTicks = (85 + b.rng.below(66)) * kTicksPerMinute;
      m.providerIds = {{"Imdb", b.imdb('t', 't')}, {"Tmdb", std::to_string(20000 + i)}};
      b.credits(m, firstPerson, kPeople);
      b.media(m, i);
      m.backdrop = i % 11 != 10;
      m.logo = i % 2 == 0;
      m.thumb = i % 3 == 0;
      if (i % 3 == 0) {
        // Eleven characters is the length of a YouTube video id. They are cut from a hash of the
        // movie's id, so the link is stable and costs no draw.
        m.remoteTrailers.emplace_back(
            fmt::format("https://www.youtube.com/watch?v={}", hex32(m.id).substr(0, 11)),
            "Official Trailer");
      }
      if (i % 4 == 0) {
        // Adding the trailer may move the entities and leave `m` dangling, so what is still needed
        // is copied first and the movie is looked up again by id afterwards.
        std::string movieId = m.id, name = m.name, year = std::to_string(m.productionYear);
        Entity& t = b.add("Trailer", name + " (Trailer)");
        trailerMedia(t);
        t.parentId = movieId;
        t.productionYear = std::stoi(year);
        c.find(movieId)->localTrailers.push_back(t.id);
      }
    }
  };

  for (std::size_t k = 0; k < blocks.size(); ++k) {
    // The difference of two rounded-down shares spreads the movies evenly without losing any. With
    // 171 movies and twelve gaps the first runs are 14, 14, 14 and then 15.
    addMovies(movieCount * static_cast<int>(k + 1) / gaps -
              movieCount * static_cast<int>(k) / gaps);
    auto [seasons, episodes] = blocks[k];
    int i = static_cast<int>(k);
    // Steps of 7 through 20 nouns and of 1 through 8 suffixes repeat only after 40 series, which
    // is when the number starts: index 0 is "Harbor Chronicles" and index 40 is "Harbor Chronicles
    // 2". Series names are therefore unique.
    Entity& s = b.add(
        "Series", fmt::format("{} {}", kNouns[static_cast<std::size_t>(i * 7) % kNouns.size()],
                              kShowSuffixes[static_cast<std::size_t>(i) % kShowSuffixes.size()]) +
                      (i >= 40 ? fmt::format(" {}", i / 40 + 1) : ""));
    std::string seriesId = s.id;
    s.parentId = c.showsViewId;
    s.genres = b.genres();
    s.overview =
        fmt::format("Lives collide around the {}, season after season.", b.rng.pick(kNouns));
    s.officialRating = i % 2 == 0 ? "TV-14" : "TV-MA";
    s.communityRating = (60 + b.rng.below(35)) / 10.0;
    s.premiereDate = Time::date(1995 + b.rng.below(29), 1 + b.rng.below(12), 1 + b.rng.below(28), 0,
                                0, 0, 0, platform::Location::utc());
    s.productionYear = static_cast<int>(s.premiereDate.year());
    s.status = i % 2 == 0 ? "Continuing" : "Ended";
    // An ended series closes as many years after its premiere as it has seasons. A continuing one
    // keeps a zero end date, which renderItem leaves out.
    if (s.status == "Ended") s.endDate = s.premiereDate.addDate(seasons, 0, 0);
    s.providerIds = {{"Imdb", b.imdb('t', 't')},
                     {"Tmdb", std::to_string(60000 + i)},
                     {"Tvdb", std::to_string(300000 + i)}};
    b.credits(s, firstPerson, kPeople);
    s.backdrop = s.logo = s.thumb = true;
    s.childCount = seasons;
    s.recursiveItemCount = seasons * episodes;
    // Copied before the first season is added, because that add may move the series and invalidate
    // `s`. The season loop does the same with its own id and premiere.
    Time seriesPremiere = s.premiereDate;
    std::string seriesName = s.name;
    std::vector<std::string> seriesGenres = s.genres;
    std::string rating = s.officialRating;
    for (int season = 1; season <= seasons; ++season) {
      Entity& se = b.add("Season", fmt::format("Season {}", season));
      std::string seasonId = se.id;
      se.parentId = seriesId;
      se.seriesId = seriesId;
      se.seriesName = seriesName;
      se.indexNumber = season;
      se.childCount = episodes;
      se.recursiveItemCount = episodes;
      // Seasons start a year apart and their episodes follow weekly, so premiere order agrees with
      // episode order within a series.
      se.premiereDate = seriesPremiere.addDate(season - 1, 0, 0);
      se.productionYear = static_cast<int>(se.premiereDate.year());
      Time seasonPremiere = se.premiereDate;
      // episodeVariant runs on across seasons and series, so short seasons still reach all the
      // media variants and missing-image cases between them.
      for (int ep = 1; ep <= episodes; ++ep, ++episodeVariant) {
        std::string name = season == 1 && ep == 1
                               ? std::string("Pilot")
                               : fmt::format("{} {}", b.rng.pick(kAdjectives), b.rng.pick(kNouns));
        Entity& e = b.add("Episode", name);
        e.parentId = seasonId;
        e.seriesId = seriesId;
        e.seriesName = seriesName;
        e.seasonId = seasonId;
        e.seasonName = fmt::format("Season {}", season);
        e.indexNumber = ep;
        e.parentIndexNumber = season;
        e.genres = seriesGenres;
        e.officialRating = rating;
        e.overview =
            fmt::format("Episode {} of season {}: the {} shifts.", ep, season, b.rng.pick(kNouns));
        if (episodeVariant % 9 != 4) e.communityRating = (65 + b.rng.below(30)) / 10.0;
        e.premiereDate = seasonPremiere.addDate(0, 0, 7 * (ep - 1));
        e.productionYear = static_cast<int>(e.premiereDate.year());
        e.runTimeTicks = (22 + b.rng.below(39)) * kTicksPerMinute;
        e.providerIds = {{"Imdb", b.imdb('t', 't')},
                         {"Tvdb", std::to_string(5'000'000 + episodeVariant)}};
        b.media(e, episodeVariant);
        e.primary = episodeVariant % 7 != 6;
      }
    }
  }
  // The last gap takes whatever remains; with no series at all this is the call that adds every
  // movie.
  addMovies(movieCount - movieIndex);
  // The catalogue is a member of the builder, not a local variable, so without the explicit move
  // it would be copied.
  return std::move(b.c);
}

// Gives the first user a varied history, the second a short one and any further users nothing, by
// their order in userIds. Titles are chosen by position in creation order, and the size checks
// skip those a small catalogue does not have. The pointers gathered here need the catalogue to
// stay unchanged during the call.
void seedUserData(const Catalogue& c, const std::vector<std::string>& userIds, const Time& now,
                  std::unordered_map<std::string, UserData>& out) {
  std::vector<const Entity*> movies, series;
  for (const auto& e : c.entities) {
    if (e.type == "Movie") movies.push_back(&e);
    if (e.type == "Series") series.push_back(&e);
  }
  auto episodesOf = [&](const std::string& seriesId) {
    std::vector<const Entity*> out;
    for (const auto& e : c.entities) {
      if (e.type == "Episode" && e.seriesId == seriesId) out.push_back(&e);
    }
    return out;
  };
  int hoursAgo = 1;
  // Stores a record, stamping it an hour older than the one before if it was played or started.
  // The counter is shared by both users, so the order of calls is the order of recency: in a full
  // catalogue the first show's two episodes are 1 and 2 hours old, the second show's three are 3
  // to 5.
  auto at = [&](std::string_view user, const Entity* e, UserData d) {
    if (d.played || d.positionTicks > 0) d.lastPlayed = now.utc().add(-hours(hoursAgo++));
    out[userDataKey(user, e->id)] = d;
  };
  auto playedData = UserData{.played = true, .playCount = 1};

  if (!userIds.empty()) {
    const std::string& u = userIds[0];
    // Watched the opening episodes of a few shows: Next Up has something for each.
    for (std::size_t s = 0; s < series.size() && s < 4; ++s) {
      auto eps = episodesOf(series[s]->id);
      for (std::size_t k = 0; k < eps.size() && k < 2; ++k) at(u, eps[k], playedData);
      // The second show also gets its third episode stopped a third of the way in, so it has an
      // episode in progress right after watched ones.
      if (s == 1 && eps.size() > 2) {
        at(u, eps[2], UserData{.positionTicks = eps[2]->runTimeTicks / 3});
      }
    }
    for (std::size_t m : {1u, 4u, 9u}) {
      if (m < movies.size())
        at(u, movies[m], UserData{.positionTicks = movies[m]->runTimeTicks * 3 / 10});
    }
    for (std::size_t m : {0u, 2u, 5u, 6u, 11u, 15u}) {
      if (m < movies.size()) at(u, movies[m], playedData);
    }
    for (std::size_t m : {2u, 3u, 8u}) {
      if (m < movies.size()) {
        // Starts from the stored record instead of a new one, because movie 2 was marked played
        // above and must stay so. Movies 3 and 8 have no record yet and start from an empty one.
        UserData d = out[userDataKey(u, movies[m]->id)];
        d.favorite = true;
        out[userDataKey(u, movies[m]->id)] = d;
      }
    }
    for (std::size_t s : {1u, 4u}) {
      if (s < series.size()) out[userDataKey(u, series[s]->id)] = UserData{.favorite = true};
    }
  }
  if (userIds.size() > 1) {
    const std::string& u = userIds[1];
    for (std::size_t m : {6u, 7u}) {
      if (m < movies.size()) at(u, movies[m], playedData);
    }
    if (movies.size() > 10) out[userDataKey(u, movies[10]->id)] = UserData{.favorite = true};
  }
}

namespace {

void writeImages(json::Writer& w, const Catalogue& c, const Entity& e, const RenderOptions& o) {
  auto wanted = [&](std::string_view type) {
    // An empty set of types means no restriction, not that no image is wanted.
    return o.imageTypes.empty() || o.imageTypes.contains(type);
  };
  // A limit of zero leaves both containers empty but present, so the keys can still be read.
  // Higher limits need no handling, as an entity has at most one backdrop.
  auto limited = o.imageTypeLimit == 0;
  w.key("ImageTags").beginObject();
  if (!limited) {
    if (e.primary && wanted("Primary")) w.key("Primary").string(imageTag(e, "Primary"));
    if (e.logo && wanted("Logo")) w.key("Logo").string(imageTag(e, "Logo"));
    if (e.thumb && wanted("Thumb")) w.key("Thumb").string(imageTag(e, "Thumb"));
  }
  w.endObject();
  w.key("BackdropImageTags").beginArray();
  if (!limited && e.backdrop && wanted("Backdrop")) w.string(imageTag(e, "Backdrop"));
  w.endArray();
  if (e.type == "Episode" || e.type == "Season") {
    // Episodes and seasons also carry their series' images. The tags are written without
    // consulting the series' image flags; generateCatalogue sets backdrop, logo and thumb on every
    // series. If the series was removed, find gives null and the inherited keys are left out.
    if (const Entity* s = c.find(e.seriesId)) {
      if (wanted("Primary")) w.key("SeriesPrimaryImageTag").string(imageTag(*s, "Primary"));
      if (wanted("Backdrop")) {
        w.key("ParentBackdropItemId").string(s->id).key("ParentBackdropImageTags").beginArray();
        w.string(imageTag(*s, "Backdrop")).endArray();
      }
      if (wanted("Logo")) {
        w.key("ParentLogoItemId")
            .string(s->id)
            .key("ParentLogoImageTag")
            .string(imageTag(*s, "Logo"));
      }
      if (wanted("Thumb")) {
        w.key("ParentThumbItemId")
            .string(s->id)
            .key("ParentThumbImageTag")
            .string(imageTag(*s, "Thumb"));
      }
    }
  }
}

}  // namespace

std::string renderUserData(const Entity& e, const UserData& d, bool withKey) {
  std::string out;
  json::Writer w(out, {.escapeHTML = false});
  w.beginObject();
  // The run time check prevents a division by zero when an item has no length. A position of
  // 300,000,000 in 1,000,000,000 ticks gives 30.
  if (d.positionTicks > 0 && e.runTimeTicks > 0) {
    w.key("PlayedPercentage")
        .float64(100.0 * static_cast<double>(d.positionTicks) /
                 static_cast<double>(e.runTimeTicks));
  }
  w.key("PlaybackPositionTicks").int64(d.positionTicks).key("PlayCount").int64(d.playCount);
  w.key("IsFavorite").boolean(d.favorite);
  if (!d.lastPlayed.isZero()) w.key("LastPlayedDate").string(embyTime(d.lastPlayed));
  w.key("Played").boolean(d.played);
  if (withKey) w.key("Key").string(e.id).key("ItemId").string(e.id);
  w.endObject();
  return out;
}

// Looks up the track's codec in lower case, then the general format "srt" or "pgs"; the first hit
// wins, and with none the subtitle is burnt in. Since the codec is lowered, the map's keys must be
// lower case to match.
std::string subtitleDeliveryMethod(const SubtitleTrack& s, const SubtitleDelivery& delivery) {
  std::string codec = s.codec;
  std::transform(codec.begin(), codec.end(), codec.begin(),
                 [](char ch) { return static_cast<char>(std::tolower(ch)); });
  std::string method = "Encode";
  for (const std::string& f : {codec, std::string(s.text ? "srt" : "pgs")}) {
    if (auto it = delivery.methodByFormat.find(f); it != delivery.methodByFormat.end()) {
      method = it->second;
      break;
    }
  }
  // An image subtitle cannot be handed out as a text file, so External is turned into Encode: a
  // "PGSSUB" track matched through "pgs" is burnt in even if the profile asks for External.
  if (!s.text && method == "External") method = "Encode";
  return method;
}

// Writes the streams as one array: video at index 0, audio at 1, then subtitles under their own
// indexes. Pass a null delivery for a plain item listing; with one, each subtitle also says how it
// will be delivered.
void writeMediaStreams(json::Writer& w, const Entity& e, const SubtitleDelivery* delivery) {
  w.beginArray();
  w.beginObject()
      .key("Codec")
      .string(e.videoCodec)
      .key("TimeBase")
      .string("1/1000")
      .key("VideoRange")
      .string(e.videoCodec == "hevc" ? "HDR 10" : "SDR")
      .key("DisplayTitle")
      .string(fmt::format("{} {}", e.height >= 2160 ? "4K" : "1080p",
                          e.videoCodec == "hevc" ? "HEVC" : "H264"))
      .key("IsInterlaced")
      .boolean(false)
      .key("BitRate")
      .int64(e.height >= 2160 ? 40'000'000 : 8'000'000)
      .key("BitDepth")
      .int64(e.videoCodec == "hevc" ? 10 : 8)
      .key("IsDefault")
      .boolean(true)
      .key("IsForced")
      .boolean(false)
      .key("IsHearingImpaired")
      .boolean(false)
      .key("Height")
      .int64(e.height)
      .key("Width")
      .int64(e.width)
      .key("AverageFrameRate")
      .float64(23.976)
      .key("Profile")
      .string(e.videoProfile)
      .key("Type")
      .string("Video")
      .key("AspectRatio")
      .string("16:9")
      .key("Index")
      .int64(0)
      .key("IsExternal")
      .boolean(false)
      .key("IsTextSubtitleStream")
      .boolean(false)
      .key("SupportsExternalStream")
      .boolean(false)
      .key("Protocol")
      .string("File")
      .key("PixelFormat")
      .string(e.videoCodec == "hevc" ? "yuv420p10le" : "yuv420p")
      .key("Level")
      .int64(e.videoLevel)
      .endObject();
  // The layout counts one channel as the subwoofer: 6 channels read "5.1" and 8 read "7.1". The
  // bit rate grows by 128,000 per channel, so 6 channels give 768,000.
  w.beginObject()
      .key("Codec")
      .string(e.audioCodec)
      .key("Language")
      .string("eng")
      .key("TimeBase")
      .string("1/1000")
      .key("DisplayTitle")
      .string(
          fmt::format("English {} {} (Default)", e.audioCodec,
                      e.audioChannels == 2 ? "stereo" : fmt::format("{}.1", e.audioChannels - 1)))
      .key("DisplayLanguage")
      .string("English")
      .key("ChannelLayout")
      .string(e.audioChannels == 2 ? "stereo" : fmt::format("{}.1", e.audioChannels - 1))
      .key("BitRate")
      .int64(e.audioChannels * 128'000)
      .key("Channels")
      .int64(e.audioChannels)
      .key("SampleRate")
      .int64(48000)
      .key("IsDefault")
      .boolean(true)
      .key("IsForced")
      .boolean(false)
      .key("IsHearingImpaired")
      .boolean(false)
      .key("Type")
      .string("Audio")
      .key("Index")
      .int64(1)
      .key("IsExternal")
      .boolean(false)
      .key("IsTextSubtitleStream")
      .boolean(false)
      .key("SupportsExternalStream")
      .boolean(false)
      .key("Protocol")
      .string("File")
      .endObject();
  // The label in brackets follows the text flag and not the codec, so an "ass" track is shown as
  // SUBRIP as well.
  for (const auto& s : e.subtitles) {
    w.beginObject()
        .key("Codec")
        .string(s.codec)
        .key("Language")
        .string(s.language)
        .key("DisplayTitle")
        .string(fmt::format("{} ({}){}", s.title, s.text ? "SUBRIP" : "PGSSUB",
                            s.external ? " External" : ""))
        .key("DisplayLanguage")
        .string(s.title)
        .key("IsDefault")
        .boolean(s.isDefault)
        .key("IsForced")
        .boolean(s.forced)
        .key("IsHearingImpaired")
        .boolean(s.hearingImpaired)
        .key("Type")
        .string("Subtitle")
        .key("Index")
        .int64(s.index)
        .key("IsExternal")
        .boolean(s.external);
    if (delivery != nullptr) {
      const std::string method = subtitleDeliveryMethod(s, *delivery);
      w.key("DeliveryMethod").string(method);
      if (method == "External") {
        // The link is relative to the server and carries the key in its query, so it can be
        // fetched without a token header. The 0 before the file name is the start position in
        // ticks.
        w.key("DeliveryUrl")
            .string(fmt::format("/Videos/{}/{}/Subtitles/{}/0/Stream.srt?api_key={}", e.id,
                                delivery->mediaSourceId, s.index, delivery->apiKey))
            .key("IsExternalUrl")
            .boolean(false);
      }
    }
    w.key("IsTextSubtitleStream")
        .boolean(s.text)
        .key("SupportsExternalStream")
        .boolean(s.text)
        .key("Protocol")
        .string("File");
    if (s.external) w.key("Path").string(fmt::format("/media/{}.{}.srt", e.id, s.language));
    w.endObject();
  }
  w.endArray();
}

void trailerMedia(Entity& t) {
  t.runTimeTicks = 2 * kTicksPerMinute + 30 * 10'000'000LL;
  t.container = "mp4";
  t.videoCodec = "h264";
  t.videoProfile = "High";
  t.videoLevel = 40;
  t.width = 1920;
  t.height = 1080;
  t.audioCodec = "aac";
  t.audioChannels = 2;
}

// Writes one entity as JSON. Properties behind has() appear only when asked for or when allFields
// is set; the others depend just on the type and on having a value. Without `data` the item is
// rendered as if the user had never touched it.
std::string renderItem(const Catalogue& c, const Entity& e, const RenderOptions& o,
                       const UserData* data) {
  // A raw item goes out exactly as it was given, so options and user data have no effect on it.
  if (e.raw) return *e.raw;
  auto has = [&](std::string_view f) { return o.allFields || o.fields.contains(f); };
  std::string out;
  json::Writer w(out, {.escapeHTML = false});
  w.beginObject()
      .key("Name")
      .string(e.name)
      .key("ServerId")
      .string(c.serverId)
      .key("Id")
      .string(e.id);
  if (has("DateCreated")) w.key("DateCreated").string(embyTime(e.dateCreated));
  if (e.isVideo()) w.key("Container").string(e.container);
  if (has("SortName")) w.key("SortName").string(e.sortName);
  if (!e.premiereDate.isZero()) w.key("PremiereDate").string(embyTime(e.premiereDate));
  if (has("Path") && (e.isVideo() || e.type == "Series")) {
    w.key("Path").string(e.isVideo() ? fmt::format("/media/{}/{}.{}", e.id, e.id, e.container)
                                     : fmt::format("/media/shows/{}", e.id));
  }
  if (!e.officialRating.empty()) w.key("OfficialRating").string(e.officialRating);
  if (has("Overview") && !e.overview.empty()) w.key("Overview").string(e.overview);
  if (has("Taglines") && e.type == "Movie")
    w.key("Taglines").beginArray().string(e.tagline).endArray();
  if (has("Genres") && e.type != "Person" && e.type != "CollectionFolder") {
    w.key("Genres").beginArray();
    for (const auto& g : e.genres) w.string(g);
    w.endArray();
  }
  if (e.communityRating) w.key("CommunityRating").float64(*e.communityRating);
  if (e.runTimeTicks > 0) w.key("RunTimeTicks").int64(e.runTimeTicks);
  if (e.productionYear > 0) w.key("ProductionYear").int64(e.productionYear);
  if (e.type == "Season" || e.type == "Episode") w.key("IndexNumber").int64(e.indexNumber);
  if (e.type == "Episode") w.key("ParentIndexNumber").int64(e.parentIndexNumber);
  // A movie gets the array even when it has no links, while other types get the key only when they
  // have some.
  if (has("RemoteTrailers") && (e.type == "Movie" || !e.remoteTrailers.empty())) {
    w.key("RemoteTrailers").beginArray();
    for (const auto& [url, name] : e.remoteTrailers) {
      w.beginObject().key("Url").string(url).key("Name").string(name).endObject();
    }
    w.endArray();
  }
  if (has("ProviderIds")) {
    w.key("ProviderIds").beginObject();
    for (const auto& [k, v] : e.providerIds) w.key(k).string(v);
    w.endObject();
  }
  w.key("IsFolder").boolean(e.isFolder());
  if (has("ParentId") && !e.parentId.empty()) w.key("ParentId").string(e.parentId);
  w.key("Type").string(e.type);
  if (has("People") && !e.people.empty()) {
    w.key("People").beginArray();
    for (const auto& [p, role] : e.people) {
      // Read by position and not through find, so a removed person stays in the credits of
      // existing titles.
      const Entity& person = c.entities[p];
      w.beginObject().key("Name").string(person.name).key("Id").string(person.id);
      if (!role.empty()) w.key("Role").string(role);
      w.key("Type").string(person.personType);
      if (person.primary) w.key("PrimaryImageTag").string(imageTag(person, "Primary"));
      w.endObject();
    }
    w.endArray();
  }
  if (has("Studios") && (e.type == "Movie" || e.type == "Series")) {
    w.key("Studios").beginArray();
    for (auto s : e.studios) {
      w.beginObject()
          .key("Name")
          .string(c.studios[s].name)
          .key("Id")
          .int64(std::stoll(c.studios[s].id))
          .endObject();
    }
    w.endArray();
  }
  if (has("Genres") && !e.genres.empty()) {
    w.key("GenreItems").beginArray();
    for (const auto& g : e.genres) {
      // Turns the genre's place in kGenres into its id, so "Science Fiction" at 13 becomes 513. A
      // name outside the table would get 515, the position past the end.
      auto pos = std::find(kGenres.begin(), kGenres.end(), g);
      w.beginObject()
          .key("Name")
          .string(g)
          .key("Id")
          .int64(500 + (pos - kGenres.begin()))
          .endObject();
    }
    w.endArray();
  }
  if (has("Chapters") && e.isVideo()) {
    w.key("Chapters").beginArray();
    // Chapters that were set replace the default ones even when the list is empty; that item then
    // shows an empty array.
    const auto chapters = e.chapters ? *e.chapters : defaultChapters(e);
    for (std::size_t k = 0; k < chapters.size(); ++k) {
      w.beginObject()
          .key("StartPositionTicks")
          .int64(chapters[k].startTicks)
          .key("Name")
          .string(chapters[k].name)
          .key("MarkerType")
          .string(chapters[k].markerType)
          .key("ChapterIndex")
          .int64(static_cast<std::int64_t>(k))
          .endObject();
    }
    w.endArray();
  }
  if (e.type == "Movie")
    w.key("LocalTrailerCount").int64(static_cast<std::int64_t>(e.localTrailers.size()));
  if (o.userData && e.type != "Person" && e.type != "CollectionFolder") {
    // The key is written even without a record, filled with defaults, so a reader can rely on
    // UserData being there for titles when user data was requested.
    w.key("UserData").raw(renderUserData(e, data ? *data : UserData{}, false));
  }
  if (has("RecursiveItemCount") && (e.type == "Series" || e.type == "Season")) {
    w.key("RecursiveItemCount").int64(e.recursiveItemCount);
  }
  if (e.type == "Series" || e.type == "Season") w.key("ChildCount").int64(e.childCount);
  if (!e.seriesId.empty())
    w.key("SeriesName").string(e.seriesName).key("SeriesId").string(e.seriesId);
  if (e.type == "Episode")
    w.key("SeasonId").string(e.seasonId).key("SeasonName").string(e.seasonName);
  if (has("PrimaryImageAspectRatio") && e.primary) {
    auto [pw, ph] = imageSize(e, "Primary");
    // The height check avoids dividing by zero, and the cast keeps the ratio from being cut to a
    // whole number.
    if (ph > 0) w.key("PrimaryImageAspectRatio").float64(static_cast<double>(pw) / ph);
  }
  if (e.type == "Series") w.key("Status").string(e.status);
  if (!e.endDate.isZero()) w.key("EndDate").string(embyTime(e.endDate));
  if (has("MediaStreams") && e.isVideo()) {
    w.key("MediaStreams");
    writeMediaStreams(w, e, nullptr);
  }
  if (o.images) writeImages(w, c, e, o);
  w.key("LocationType").string("FileSystem");
  if (e.isVideo()) w.key("MediaType").string("Video");
  if (!e.collectionType.empty()) w.key("CollectionType").string(e.collectionType);
  w.endObject();
  return out;
}

}  // namespace halvo::testing::fakeemby
