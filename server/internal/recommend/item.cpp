#include "recommend/item.h"

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/core/text.h"
#include "platform/json/decode.h"
#include "platform/json/json.h"
#include "recommend/detail.h"
#include "tracearr/session.h"

namespace halvo::recommend {

namespace json = platform::json;
using detail::isASCII;
using platform::equalFoldASCII;

namespace {

constexpr std::int64_t kTicksPerMinute = 600'000'000;

// --- Reading one document with Go's decoding rules ------------------------------------------
//
// Each reader returns false when the value cannot go into its field (the document is then left
// out); null leaves the field as it is, except that it empties a list.

bool readString(const json::Value& v, std::string& out) {
  if (v.isNull()) return true;
  auto s = v.asString();
  if (!s) return false;
  out.assign(*s);
  return true;
}

bool readInt(const json::Value& v, std::int64_t& out) {
  if (v.isNull()) return true;
  auto n = v.asInt64();
  if (!n) return false;
  out = *n;
  return true;
}

bool readDouble(const json::Value& v, double& out) {
  if (v.isNull()) return true;
  auto d = v.asDouble();
  if (!d) return false;
  out = *d;
  return true;
}

bool readBool(const json::Value& v, bool& out) {
  if (v.isNull()) return true;
  auto b = v.asBool();
  if (!b) return false;
  out = *b;
  return true;
}

template <class T, class ReadElement>
bool readList(const json::Value& v, std::vector<T>& out, ReadElement&& readElement) {
  if (v.isNull()) {
    out.clear();
    return true;
  }
  if (!v.isArray()) return false;
  out.clear();
  out.reserve(v.size());
  for (json::Value e : v.elements()) {
    out.emplace_back();
    if (!readElement(e, out.back())) return false;
  }
  return true;
}

// The field a member name selects, as Go's decoding picks it: the field of that exact name,
// else one whose name equals it under Unicode case folding ("id" reads into Id). The names of
// one record never fold to each other, so the first match is the only one.
template <std::size_t N>
int fieldIndex(const std::array<std::string_view, N>& names, std::string_view key) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  // Folding can only join an ASCII name to a text of the same length, or to one holding the
  // non-ASCII members of the folding orbits of "k" and "s" (KELVIN SIGN, LONG S).
  const bool ascii = isASCII(key);
  for (std::size_t i = 0; i < N; ++i) {
    if (ascii ? equalFoldASCII(names[i], key) : platform::equalFold(names[i], key)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Walks an object's members, handing each member's field index to `read`. null leaves the
// record as it is; another kind than an object fails.
template <std::size_t N, class Read>
bool readRecord(const json::Value& v, const std::array<std::string_view, N>& names, Read&& read) {
  if (v.isNull()) return true;
  if (!v.isObject()) return false;
  for (json::Member m : v.members()) {
    int f = fieldIndex(names, m.key);
    if (f >= 0 && !read(f, m.value)) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 5> kPersonFields = {"Id", "Name", "Type", "Role",
                                                           "PrimaryImageTag"};

bool readPerson(const json::Value& v, Person& p) {
  return readRecord(v, kPersonFields, [&](int f, const json::Value& x) {
    switch (f) {
      case 0:
        return readString(x, p.ID);
      case 1:
        return readString(x, p.Name);
      case 2:
        return readString(x, p.Type);
      case 3:
        return readString(x, p.Role);
      default:
        return readString(x, p.PrimaryImageTag);
    }
  });
}

constexpr std::array<std::string_view, 1> kStudioFields = {"Name"};

bool readStudio(const json::Value& v, Studio& s) {
  return readRecord(v, kStudioFields,
                    [&](int, const json::Value& x) { return readString(x, s.Name); });
}

constexpr std::array<std::string_view, 2> kStreamFields = {"Type", "Codec"};

bool readStream(const json::Value& v, MediaStream& s) {
  return readRecord(v, kStreamFields, [&](int f, const json::Value& x) {
    return f == 0 ? readString(x, s.Type) : readString(x, s.Codec);
  });
}

constexpr std::array<std::string_view, 4> kUserDataFields = {"Played", "PlayCount",
                                                             "PlaybackPositionTicks", "IsFavorite"};

bool readUserData(const json::Value& v, UserData& d) {
  return readRecord(v, kUserDataFields, [&](int f, const json::Value& x) {
    switch (f) {
      case 0:
        return readBool(x, d.Played);
      case 1:
        return readInt(x, d.PlayCount);
      case 2:
        return readInt(x, d.PlaybackPositionTicks);
      default:
        return readBool(x, d.IsFavorite);
    }
  });
}

constexpr std::array<std::string_view, 20> kItemFields = {"Id",
                                                          "Name",
                                                          "Type",
                                                          "SeriesId",
                                                          "SeriesName",
                                                          "ProductionYear",
                                                          "Genres",
                                                          "CommunityRating",
                                                          "RunTimeTicks",
                                                          "OfficialRating",
                                                          "CollectionName",
                                                          "PremiereDate",
                                                          "DateCreated",
                                                          "IndexNumber",
                                                          "ParentIndexNumber",
                                                          "Container",
                                                          "MediaStreams",
                                                          "Studios",
                                                          "People",
                                                          "UserData"};

bool readItem(const json::Value& v, Item& it) {
  if (!v.isObject()) return false;  // null included: Go leaves the item zero, without an id
  return readRecord(v, kItemFields, [&](int f, const json::Value& x) {
    switch (f) {
      case 0:
        return readString(x, it.ID);
      case 1:
        return readString(x, it.Name);
      case 2:
        return readString(x, it.Type);
      case 3:
        return readString(x, it.SeriesID);
      case 4:
        return readString(x, it.SeriesName);
      case 5:
        return readInt(x, it.ProductionYear);
      case 6:
        return readList(x, it.Genres, readString);
      case 7:
        return readDouble(x, it.CommunityRating);
      case 8:
        return readInt(x, it.RunTimeTicks);
      case 9:
        return readString(x, it.OfficialRating);
      case 10:
        return readString(x, it.CollectionName);
      case 11:
        return readString(x, it.PremiereDate);
      case 12:
        return readString(x, it.DateCreated);
      case 13:
        return readInt(x, it.IndexNumber);
      case 14:
        return readInt(x, it.ParentIndexNumber);
      case 15:
        return readString(x, it.Container);
      case 16:
        return readList(x, it.MediaStreams, readStream);
      case 17:
        return readList(x, it.Studios, readStudio);
      case 18:
        return readList(x, it.People, readPerson);
      default:
        return readUserData(x, it.UserData);
    }
  });
}

}  // namespace

// --- RawJSON ----------------------------------------------------------------------------------

struct RawJSON::Held {
  std::string text;  // own bytes; empty for a value of a shared parse
  std::once_flag once;
  std::optional<json::Document> doc;            // the own parse, when the text is valid JSON
  std::shared_ptr<const json::Document> shared;  // or the parse the value belongs to
  std::optional<json::Value> root;              // once parsed, when valid
  std::atomic<bool> parsed{false};
};

RawJSON::RawJSON(std::string bytes) : held_(std::make_shared<Held>()) {
  held_->text = std::move(bytes);
  bytes_ = held_->text;
}

RawJSON::RawJSON(std::shared_ptr<const json::Document> parse, const json::Value& value)
    : held_(std::make_shared<Held>()) {
  held_->shared = std::move(parse);
  held_->root.emplace(value);
  held_->parsed.store(true, std::memory_order_release);
  bytes_ = value.raw();
}

const json::Value* RawJSON::value() const {
  if (!held_) return nullptr;
  Held& h = *held_;
  if (!h.parsed.load(std::memory_order_acquire)) {
    std::call_once(h.once, [&h] {
      // The parse keeps a copy of the text: the bytes stay where every copy's view points.
      if (auto d = json::parse(h.text)) {
        h.doc.emplace(std::move(*d));
        h.root.emplace(h.doc->root());
      }
      h.parsed.store(true, std::memory_order_release);
    });
  }
  return h.root ? &*h.root : nullptr;
}

bool RawJSON::knownValid() const noexcept {
  return held_ && held_->parsed.load(std::memory_order_acquire) && held_->root.has_value();
}

// --- Item -------------------------------------------------------------------------------------

std::int64_t Item::RuntimeMinutes() const noexcept {
  return RunTimeTicks <= 0 ? 0 : RunTimeTicks / kTicksPerMinute;
}

// One rule for every source of viewing history: the Tracearr client's, so that a title watched
// anywhere meets its library item.
std::string NormalizeTitle(std::string_view title) { return tracearr::normalizeTitle(title); }

std::string Item::TitleKey() const {
  if (Type == "Episode" && !platform::trimSpace(SeriesName).empty()) {
    return NormalizeTitle(SeriesName);
  }
  return NormalizeTitle(Name);
}

std::string Item::SeenKey() const {
  std::string key = TitleKey();
  if (key.empty()) return key;
  if (ProductionYear > 0 && platform::equalFold(Type, "Movie")) {
    key += '|';
    key += std::to_string(ProductionYear);
  }
  return key;
}

std::vector<Item> Decode(std::vector<std::string> documents) {
  std::vector<Item> out;
  out.reserve(documents.size());
  for (std::string& doc : documents) {
    auto parsed = json::parse(std::move(doc));
    if (!parsed) continue;
    Item item;
    if (!readItem(parsed->root(), item) || item.ID.empty()) continue;
    // The text only: an engine decodes whole libraries, whose trees are not kept.
    item.Raw = RawJSON(std::move(*parsed).takeText());
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<Item> DecodeShared(const std::vector<RawJSON>& documents) {
  std::vector<Item> out;
  out.reserve(documents.size());
  for (const RawJSON& raw : documents) {
    const json::Value* parsed = raw.value();
    if (parsed == nullptr) continue;
    Item item;
    if (!readItem(*parsed, item) || item.ID.empty()) continue;
    item.Raw = raw;
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<RawJSON> Raws(const std::vector<Item>& items) {
  std::vector<RawJSON> out;
  out.reserve(items.size());
  for (const Item& it : items) out.push_back(it.Raw);
  return out;
}

// --- Row --------------------------------------------------------------------------------------

void writeJSON(json::Writer& w, const Row& row) {
  w.beginObject();
  w.key("id").string(row.ID);
  w.key("title").string(row.Title);
  w.key("kind").string(row.Kind);
  w.key("items").beginArray();
  for (const RawJSON& item : row.Items) w.raw(item.bytes());
  w.endArray();
  w.endObject();
}

const json::Binding<Row>& jsonBinding(const Row*) {
  static const auto binding =
      json::Binding<Row>("recommend.Row")
          .field("id", &Row::ID)
          .field("title", &Row::Title)
          .field("kind", &Row::Kind)
          .field("items", [](Row& row, const json::Value& v, json::DecodeState& st) {
            if (v.isNull()) {
              row.Items.clear();
            } else if (!v.isArray()) {
              st.typeError(json::kindName(v), "[]json.RawMessage");
            } else {
              row.Items.clear();
              for (json::Value e : v.elements()) row.Items.emplace_back(std::string(e.raw()));
            }
            return platform::Ok();
          });
  return binding;
}

}  // namespace halvo::recommend
