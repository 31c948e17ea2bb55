/*
 * Maps language texts to the codes of one fixed table and, on top of that, picks the subtitle to
 * switch on and the tracks whose timing can serve a repair; it also writes tracks as JSON.
 * selectSubtitle normalises the viewer's preference and passes the code to bestSubtitleInLanguage,
 * which normalises each track's language, so the two sides meet as table codes.
 * referenceCandidates instead compares the language texts as they stand, ignoring case. The table
 * is the only shared state, and it is built on first use and then only read.
 */
#include "playback/subtitles.h"

#include <algorithm>

#include "platform/core/text.h"
#include "platform/json/json.h"
#include "playback/stored.h"

namespace halvo::playback {

namespace json = platform::json;
using platform::Status;

Status writeJSON(json::Writer& w, const PlayableSubtitle& t) {
  w.beginObject();
  w.key("id").string(t.ID);
  // The URL is written even when empty, unlike the language, label and codec, which are dropped.
  w.key("url").string(t.URL);
  w.key("mimeType").string(t.MimeType);
  if (!t.Language.empty()) w.key("language").string(t.Language);
  if (!t.Label.empty()) w.key("label").string(t.Label);
  w.key("isDefault").boolean(t.IsDefault);
  w.key("isForced").boolean(t.IsForced);
  w.key("isHearingImpaired").boolean(t.IsHearingImpaired);
  w.key("deliveryMethod").string(t.DeliveryMethod);
  if (!t.Codec.empty()) w.key("codec").string(t.Codec);
  w.endObject();
  return w.status();
}

Status writeJSON(json::Writer& w, const std::vector<PlayableSubtitle>& tracks) {
  w.beginArray();
  for (const PlayableSubtitle& t : tracks) writeJSON(w, t);
  w.endArray();
  return w.status();
}

const std::vector<SubtitleLanguage>& subtitleLanguages() {
  // The rows hold views of string literals, which last as long as the program; a view of a
  // temporary string would dangle. Codes and aliases must be lower case and without an inner "-"
  // or "_", because the text compared with them has been lower-cased and cut.
  static const std::vector<SubtitleLanguage> table = {
      {"en", "English", {"eng"}},
      {"it", "Italian", {"ita"}},
      {"es", "Spanish", {"spa", "esp"}},
      {"fr", "French", {"fre", "fra"}},
      {"de", "German", {"ger", "deu"}},
      {"pt", "Portuguese", {"por"}},
      {"nl", "Dutch", {"dut", "nld"}},
      {"sv", "Swedish", {"swe"}},
      {"da", "Danish", {"dan"}},
      {"no", "Norwegian", {"nor", "nob", "nno"}},
      {"fi", "Finnish", {"fin"}},
      {"pl", "Polish", {"pol"}},
      {"cs", "Czech", {"cze", "ces"}},
      {"hu", "Hungarian", {"hun"}},
      {"ro", "Romanian", {"rum", "ron"}},
      {"el", "Greek", {"gre", "ell"}},
      {"ru", "Russian", {"rus"}},
      {"uk", "Ukrainian", {"ukr"}},
      {"tr", "Turkish", {"tur"}},
      {"ar", "Arabic", {"ara"}},
      {"he", "Hebrew", {"heb", "iw"}},
      {"hi", "Hindi", {"hin"}},
      {"ja", "Japanese", {"jpn"}},
      {"ko", "Korean", {"kor"}},
      {"zh", "Chinese", {"chi", "zho", "cmn", "yue"}},
      {"th", "Thai", {"tha"}},
      {"vi", "Vietnamese", {"vie"}},
  };
  return table;
}

std::string normalizeSubtitleLanguage(std::string_view raw) {
  std::string text = platform::toLower(platform::trimSpace(raw));
  if (text.empty()) return text;
  // A region or script suffix ("pt-br", "zh_hant") says nothing about which table row it is.
  const auto cut = text.find_first_of("-_");
  // A separator in first place is left alone: cutting "-en" there would give "", which
  // selectSubtitle takes as no particular language. In "_x-y" the first separator found is the
  // leading one, so the later dash does not cut either.
  if (cut != std::string::npos && cut >= 1) text.resize(cut);
  for (const SubtitleLanguage& row : subtitleLanguages()) {
    if (text == row.Value) return std::string(row.Value);
    for (std::string_view alias : row.Aliases) {
      if (text == alias) return std::string(row.Value);
    }
  }
  return text;
}

std::string subtitleLanguageLabel(std::string_view raw) {
  // Going through the code lets aliases and regional forms find their label: " pt-BR " becomes
  // "pt" and so "Portuguese".
  const std::string code = normalizeSubtitleLanguage(raw);
  for (const SubtitleLanguage& row : subtitleLanguages()) {
    if (row.Value == code) return std::string(row.Label);
  }
  if (!code.empty()) return platform::toUpper(code);
  return "Unknown";
}

std::string firstSubtitleWhere(const std::vector<PlayableSubtitle>& tracks,
                               const std::function<bool(const PlayableSubtitle&)>& test) {
  for (const PlayableSubtitle& t : tracks) {
    if (test(t)) return t.ID;
  }
  // The empty string doubles as "not found", and selectSubtitle moves on to its next rule when it
  // gets one.
  return {};
}

std::string bestSubtitleInLanguage(const std::vector<PlayableSubtitle>& tracks,
                                   std::string_view language) {
  std::string best;
  int bestWeight = 0;
  for (const PlayableSubtitle& t : tracks) {
    // The language must already be a table code: "eng" would match nothing here, since a track
    // marked "eng" is compared as "en".
    if (normalizeSubtitleLanguage(t.Language) != language) continue;
    // In the viewer's own language a full track beats one for the hearing impaired, which
    // beats a forced one that only covers foreign passages.
    int weight = 4;
    // Forced is tested first, so a track that is both forced and default weighs 1, not 5, and
    // loses to a plain track at 4.
    if (t.IsForced) {
      weight = 1;
    } else if (t.IsHearingImpaired) {
      weight = 2;
    } else if (t.IsDefault) {
      weight = 5;
    }
    // The strict comparison keeps the earlier of two equal tracks. Starting from 0, below the
    // lowest weight, lets even a lone forced track win.
    if (weight > bestWeight) {
      bestWeight = weight;
      best = t.ID;
    }
  }
  return best;
}

std::string selectSubtitle(const std::vector<PlayableSubtitle>& tracks, bool enabled,
                           std::string_view language) {
  if (!enabled || tracks.empty()) return {};
  const auto forced = [](const PlayableSubtitle& t) { return t.IsForced; };
  const std::string lang = normalizeSubtitleLanguage(language);
  // The test follows normalising, so " AUTO " and "auto-x" also mean no particular language.
  if (lang.empty() || lang == kAutoLanguage) {
    if (auto id = firstSubtitleWhere(tracks, forced); !id.empty()) return id;
    if (auto id = firstSubtitleWhere(tracks, [](const PlayableSubtitle& t) { return t.IsDefault; });
        !id.empty()) {
      return id;
    }
    return tracks.front().ID;
  }
  if (auto id = bestSubtitleInLanguage(tracks, lang); !id.empty()) return id;
  // Reached when no track is in the wanted language, so a forced one found here is in another:
  // with a French default and a German forced track, "en" gives the German one.
  return firstSubtitleWhere(tracks, forced);
}

std::vector<PlayableSubtitle> referenceCandidates(const PlayableSubtitle& target,
                                                  const std::vector<PlayableSubtitle>& tracks) {
  // The pointers refer to elements of the caller's list and are used only until the copies are
  // made below.
  std::vector<std::pair<int, const PlayableSubtitle*>> ranked;
  for (const PlayableSubtitle& t : tracks) {
    if (t.ID == target.ID || t.IsForced) continue;
    const bool stored = isStoredSubtitleID(t.ID);
    if (!stored && t.URL.empty()) continue;
    int rank = stored ? 3 : 2;
    // The same language outranks the origin, so a stored track in it comes before Emby's others.
    // The texts are compared, not their codes: "eng" and "en" do not count as the same here.
    if (!target.Language.empty() && platform::equalFold(t.Language, target.Language)) rank = 1;
    ranked.emplace_back(rank, &t);
  }
  // The sort has to be stable, as tracks of equal rank are to stay in list order.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PlayableSubtitle> out;
  out.reserve(ranked.size());
  for (const auto& [rank, t] : ranked) out.push_back(*t);
  return out;
}

bool anyRepairReference(const std::vector<PlayableSubtitle>& tracks) {
  // Each track is tried as the target until one has a candidate. A single track never has one,
  // because a target is left out of its own list.
  return std::any_of(tracks.begin(), tracks.end(), [&](const PlayableSubtitle& target) {
    return !referenceCandidates(target, tracks).empty();
  });
}

}  // namespace halvo::playback
