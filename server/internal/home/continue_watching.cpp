/*
 * Builds the order of home page items and rows from raw item JSON and viewing statistics. Items
 * are decoded just far enough to get ids and play dates, which the merge uses to interleave
 * resumable and next-up items; a map of series play dates fills in where an item has no date.
 * Separate functions lift shows airing today, rank rows by use and relabel prepared For You rows.
 * No state is kept between calls, and an item that does not decode still stays in the merged and
 * lifted lists.
 */
#include "home/continue_watching.h"

#include <algorithm>
#include <unordered_set>

#include "home/item_json.h"
#include "platform/core/text.h"

namespace halvo::home {

namespace json = platform::json;
using detail::parseItem;
using detail::readString;

std::optional<Time> parsePlayedAt(std::string_view text) {
  text = platform::trimSpace(text);
  // A date of year 1 counts as no date, so such an item is treated as undated instead of as
  // extremely old.
  if (text.empty() || text.starts_with("0001-01-01")) return std::nullopt;
  if (auto t = Time::parseRFC3339(text)) return *t;
  // Emby sometimes writes its dates without a zone; those are UTC.
  if (auto t = Time::parseRFC3339(std::string(text) + "Z")) return *t;
  return std::nullopt;
}

namespace {

// SeriesId and UserData.LastPlayedDate (and Id), or nothing when the item does not decode.
struct PlayMembers {
  std::string id;
  std::string seriesId;
  std::string lastPlayed;
};
std::optional<PlayMembers> playMembersIn(const json::Value& root) {
  const auto kind = root.kind();
  // A null root passes this check, while an array, string or number makes the whole item
  // undecodable.
  if (kind != json::Kind::Object && kind != json::Kind::Null) return std::nullopt;
  PlayMembers m;
  if (!readString(root, "Id", m.id) || !readString(root, "SeriesId", m.seriesId))
    return std::nullopt;
  if (auto ud = detail::member(root, "UserData")) {
    if (!ud->isObject()) return std::nullopt;
    if (!readString(*ud, "LastPlayedDate", m.lastPlayed)) return std::nullopt;
  }
  return m;
}

std::optional<PlayMembers> playMembers(std::string_view item) {
  auto doc = parseItem(item);
  if (!doc) return std::nullopt;
  return playMembersIn(doc->root());
}

std::optional<SeriesPlay> seriesPlayedFrom(std::optional<PlayMembers> m) {
  // Both a series id and a readable date are needed, since the result becomes one entry of the
  // series map.
  if (!m || m->seriesId.empty()) return std::nullopt;
  auto at = parsePlayedAt(m->lastPlayed);
  if (!at) return std::nullopt;
  return SeriesPlay{std::move(m->seriesId), *at};
}

}  // namespace

std::optional<SeriesPlay> seriesPlayedAt(std::string_view item) {
  return seriesPlayedFrom(playMembers(item));
}

PlayedSeries playedSeriesFrom(const std::vector<std::string>& episodes) {
  PlayedSeries out;
  for (const auto& e : episodes) {
    // The first dated episode of a series wins and later ones are ignored, even when newer, so the
    // order of the input decides which date is kept.
    if (auto p = seriesPlayedAt(e)) out.try_emplace(std::move(p->seriesId), p->at);
  }
  return out;
}

PlayedSeries playedSeriesFrom(const std::vector<json::Value>& episodes) {
  PlayedSeries out;
  for (const json::Value& e : episodes) {
    if (auto p = seriesPlayedFrom(playMembersIn(e))) out.try_emplace(std::move(p->seriesId), p->at);
  }
  return out;
}

ContinueFields continueItemFields(std::string_view item, const PlayedSeries& played) {
  auto m = playMembers(item);
  if (!m) return {};
  ContinueFields f{std::move(m->id), std::move(m->seriesId), parsePlayedAt(m->lastPlayed)};
  // The item's own date has priority; the series date is used only when that is missing or
  // unreadable.
  if (!f.at && !f.seriesId.empty()) {
    if (auto it = played.find(f.seriesId); it != played.end()) f.at = it->second;
  }
  return f;
}

// Merges the two lists by play date without sorting either. Resume items are all kept; a next-up
// item is dropped when its id or series was already seen in either list. With resume dates 10, 5
// and next-up dates 8, 12 the result is 10, 8, 12, 5, because only the two heads are compared.
std::vector<std::string> mergeContinueWatching(const std::vector<std::string>& resume,
                                               const std::vector<std::string>& nextUp,
                                               const PlayedSeries& played) {
  struct Entry {
    // Points into the caller's vectors, so an item's text is copied only once, into the output.
    const std::string* raw;
    std::optional<Time> at;
  };
  std::unordered_set<std::string> seenItems, seenSeries;
  auto remember = [&](const ContinueFields& f) {
    if (!f.itemId.empty()) seenItems.insert(f.itemId);
    if (!f.seriesId.empty()) seenSeries.insert(f.seriesId);
  };
  std::vector<Entry> r, n;
  r.reserve(resume.size());
  for (const auto& item : resume) {
    auto f = continueItemFields(item, played);
    remember(f);
    r.push_back({&item, f.at});
  }
  for (const auto& item : nextUp) {
    auto f = continueItemFields(item, played);
    if ((!f.itemId.empty() && seenItems.contains(f.itemId)) ||
        (!f.seriesId.empty() && seenSeries.contains(f.seriesId)))
      continue;
    remember(f);
    n.push_back({&item, f.at});
  }
  std::vector<std::string> out;
  out.reserve(r.size() + n.size());
  std::size_t i = 0, j = 0;
  while (i < r.size() && j < n.size()) {
    const Entry& R = r[i];
    const Entry& N = n[j];
    // A tie goes to the resume item. A dated next-up item passes an undated resume item, while an
    // undated next-up item waits until the resume list is used up.
    if (N.at && (!R.at || *N.at > *R.at)) {
      out.push_back(*N.raw);
      ++j;
    } else {
      out.push_back(*R.raw);
      ++i;
    }
  }
  for (; i < r.size(); ++i) out.push_back(*r[i].raw);
  for (; j < n.size(); ++j) out.push_back(*n[j].raw);
  return out;
}

// Reduces a title to its lower-cased letters and digits so that spacing and punctuation do not
// prevent a match: "Late Show: Part 2" becomes "lateshowpart2".
std::string normalizedShowKey(std::string_view text) {
  const std::string lower = platform::toLower(text);
  std::string out;
  out.reserve(lower.size());
  std::string_view rest = lower;
  while (!rest.empty()) {
    const auto d = platform::decodeRune(rest);
    if (platform::isLetter(d.rune) || platform::isDigit(d.rune)) platform::appendRune(out, d.rune);
    // Advancing by at least one byte guarantees that the loop ends.
    rest.remove_prefix(d.width == 0 ? 1 : d.width);
  }
  return out;
}

std::vector<std::string> prioritizeAiringTodayContinue(
    std::vector<std::string> items, const std::vector<std::string>* scheduleItems) {
  if (items.size() < 2 || scheduleItems == nullptr) return items;
  std::unordered_set<std::string> today;
  for (const auto& s : *scheduleItems) {
    auto doc = parseItem(s);
    if (!doc) continue;
    std::string name, label;
    if (!readString(doc->root(), "Name", name) ||
        !readString(doc->root(), "HalvoAirDayLabel", label))
      continue;
    if (!platform::equalFold(label, "Today")) continue;
    // A title without letters or digits gives an empty key, which would match every other such
    // title, so it is left out.
    if (auto key = normalizedShowKey(name); !key.empty()) today.insert(std::move(key));
  }
  if (today.empty()) return items;
  std::vector<std::string> promoted, rest;
  for (auto& item : items) {
    bool lift = false;
    if (auto doc = parseItem(item)) {
      std::string name, type, seriesName;
      const json::Value root = doc->root();
      if (readString(root, "Name", name) && readString(root, "Type", type) &&
          readString(root, "SeriesName", seriesName)) {
        const bool episode = platform::equalFold(type, "Episode");
        const bool show = episode || platform::equalFold(type, "Series");
        // An episode is matched by its series name, and by its own name only when the series name
        // is blank.
        const std::string& showName =
            episode && !platform::trimSpace(seriesName).empty() ? seriesName : name;
        lift = show && today.contains(normalizedShowKey(showName));
      }
    }
    (lift ? promoted : rest).push_back(std::move(item));
  }
  // Both groups keep their incoming order, so lifting changes nothing else.
  promoted.insert(promoted.end(), std::make_move_iterator(rest.begin()),
                  std::make_move_iterator(rest.end()));
  return promoted;
}

double homeRowScore(const RowStat* s) {
  // Rows with too little data get a neutral 1. Beyond that, 10 impressions with 2 selects, 4
  // focuses and 60,000 ms of dwell give (12 + 4 + 2 + 2) / 12, about 1.67, while 10 impressions
  // without any use give 2 / 12, about 0.17, and sink below unmeasured rows.
  if (s == nullptr || s->Impressions < 5) return 1;
  return (6 * static_cast<double>(s->Selects) + static_cast<double>(s->Focuses) +
          static_cast<double>(s->DwellMs) / 30000 + 2) /
         (static_cast<double>(s->Impressions) + 2);
}

std::vector<Row> personalizeHomeRows(std::vector<Row> rows, const std::vector<RowStat>& stats) {
  if (rows.size() < 2 || stats.empty()) return rows;
  std::unordered_map<std::string_view, const RowStat*> byId;
  // When a row id occurs twice in the statistics, the last entry counts.
  for (const auto& s : stats) byId[s.RowID] = &s;
  struct Ranked {
    std::size_t position;
    double score;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto it = byId.find(rows[i].ID);
    double score = homeRowScore(it == byId.end() ? nullptr : it->second);
    // These fixed scores replace whatever the statistics gave, putting "continue" ahead of the
    // pick-up row.
    if (rows[i].ID == "continue") score = 1000;
    if (rows[i].ID == "for-you:pick-up") score = 900;
    ranked.push_back({i, score});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.position < b.position;
  });
  std::vector<Row> out;
  out.reserve(rows.size());
  for (const auto& r : ranked) out.push_back(std::move(rows[r.position]));
  return out;
}

HomeForYouWindow homeForYouWindowAt(const Time& local) {
  const int h = local.hour();
  if (h >= 5 && h <= 11) return {"morning", "Quick morning picks for you", 30};
  if (h >= 12 && h <= 16) return {"afternoon", "An hour for your afternoon", 60};
  if (h >= 17 && h <= 22) return {"evening", "Tonight's picks for you", 120};
  // Reached for hours 23 and 0 to 4; the hour must already be in the viewer's zone, as nothing is
  // converted here.
  return {"late-night", "Late-night picks for you", 60};
}

std::vector<Row> homeForYouRows(std::vector<Row> prepared, const HomeForYouWindow& window) {
  std::vector<Row> out;
  for (auto& row : prepared) {
    if (row.ID == "for-you:picks") {
      row.ID = "for-you:home:" + window.ID;
      row.Title = window.Title;
    } else if (row.ID == "for-you:pick-up") {
      // The id stays unchanged, so personalizeHomeRows still recognises this row and gives it its
      // fixed score.
      row.Title = "Pick this show up again";
    } else {
      continue;
    }
    if (row.Items.size() > kForYouHomeItems) row.Items.resize(kForYouHomeItems);
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace halvo::home
