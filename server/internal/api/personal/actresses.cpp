// Names of well-known film actresses, lower-cased. Emby lists every cast member as "Actor";
// this list only decides which of them the onboarding questionnaire offers under "actresses".
// A name missing here moves that person to "actors", nothing more.
#include <array>
#include <string_view>
#include <unordered_set>

#include "api/personal/rows.h"

namespace halvo::api::personal {

namespace {

// Each entry is compared byte for byte, so it must be stored the way a lookup arrives:
// lower-cased, without outer spaces, and with the same accents, hyphens and apostrophes as the
// library uses. The count in the type must grow with the list: one name more than it allows does
// not compile, and a count that is too high pads the array with empty views.
constexpr std::array<std::string_view, 103> kActresses = {
    "meryl streep",        "cate blanchett",       "nicole kidman",       "julia roberts",
    "sandra bullock",      "scarlett johansson",   "natalie portman",     "emma stone",
    "jennifer lawrence",   "kate winslet",         "viola davis",         "frances mcdormand",
    "charlize theron",     "amy adams",            "anne hathaway",       "emma thompson",
    "judi dench",          "helen mirren",         "maggie smith",        "julianne moore",
    "reese witherspoon",   "halle berry",          "angelina jolie",      "jodie foster",
    "sigourney weaver",    "susan sarandon",       "glenn close",         "michelle pfeiffer",
    "diane keaton",        "jessica lange",        "holly hunter",        "kathy bates",
    "sally field",         "jane fonda",           "audrey hepburn",      "katharine hepburn",
    "ingrid bergman",      "bette davis",          "grace kelly",         "marilyn monroe",
    "elizabeth taylor",    "vivien leigh",         "sophia loren",        "catherine deneuve",
    "isabelle huppert",    "juliette binoche",     "marion cotillard",    "penélope cruz",
    "salma hayek",         "olivia colman",        "tilda swinton",       "saoirse ronan",
    "florence pugh",       "zendaya",              "margot robbie",       "emily blunt",
    "keira knightley",     "rachel weisz",         "rachel mcadams",      "jessica chastain",
    "octavia spencer",     "lupita nyong'o",       "regina king",         "taraji p. henson",
    "michelle yeoh",       "gong li",              "zhang ziyi",          "maggie cheung",
    "tang wei",            "kim min-hee",          "bae doona",           "aishwarya rai",
    "deepika padukone",    "priyanka chopra",      "gal gadot",           "brie larson",
    "elisabeth moss",      "laura dern",           "toni collette",       "naomi watts",
    "gwyneth paltrow",     "winona ryder",         "uma thurman",         "drew barrymore",
    "cameron diaz",        "jennifer aniston",     "kirsten dunst",       "jennifer connelly",
    "mila kunis",          "anya taylor-joy",      "lily gladstone",      "carey mulligan",
    "ruth negga",          "thandiwe newton",      "sophie okonedo",      "claire foy",
    "vanessa kirby",       "jamie lee curtis",     "michelle williams",   "annette bening",
    "kristen stewart",     "dakota johnson",       "jennifer hudson",
};

}  // namespace

// Expects a name already trimmed and lower-cased, as recommendationOnboardingPeople prepares it;
// "Zendaya" is not found, "zendaya" is.
bool isOnboardingActress(std::string_view lowerName) {
  // Built on the first call and kept for the life of the process; the language makes that first
  // construction safe between threads. The set holds views, not copies, which is sound because the
  // names are string literals and outlive it.
  static const std::unordered_set<std::string_view> names(kActresses.begin(), kActresses.end());
  // The lookup hashes the view itself, so no string is allocated for each person asked about.
  return names.contains(lowerName);
}

}  // namespace halvo::api::personal
