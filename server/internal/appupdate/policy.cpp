/*
 * Turns a stored update policy and one app's version text into the answer that app gets, and
 * converts both to JSON. Decide has parseVersion make lists of numbers out of the version texts,
 * which normalize first strips of white space and "v", and orders the lists with compareParsed;
 * CompareVersions offers the same ordering to other callers. The policy is read through its
 * binding but written member by member, so a new member has to be added in both places. Apart from
 * the binding, built on first use, nothing is kept between calls.
 */
#include "appupdate/policy.h"

#include <algorithm>

#include "platform/json/json.h"
#include "platform/json/decode.h"
#include "platform/json/json_time.h"
#include "platform/core/text.h"

namespace halvo::appupdate {

namespace json = platform::json;

// The pointer only selects the overload and is never read. A name that differs from the key in
// writeJSON below would lose that member when a written policy is read back.
const json::Binding<Policy>& jsonBinding(const Policy*) {
  static const auto b = json::Binding<Policy>("appupdate.Policy")
                            .field("enabled", &Policy::Enabled)
                            .field("latestVersion", &Policy::LatestVersion)
                            .field("minimumVersion", &Policy::MinimumVersion)
                            .field("retireBelowVersion", &Policy::RetireBelowVersion)
                            .field("downloadUrl", &Policy::DownloadURL)
                            .field("sha256", &Policy::SHA256)
                            .field("sizeBytes", &Policy::SizeBytes)
                            .field("notes", &Policy::Notes)
                            .field("updatedAt", &Policy::UpdatedAt);
  return b;
}

platform::Status writeJSON(json::Writer& w, const Policy& p) {
  w.beginObject();
  w.key("enabled").boolean(p.Enabled);
  w.key("latestVersion").string(p.LatestVersion);
  w.key("minimumVersion").string(p.MinimumVersion);
  if (!p.RetireBelowVersion.empty()) w.key("retireBelowVersion").string(p.RetireBelowVersion);
  w.key("downloadUrl").string(p.DownloadURL);
  if (!p.SHA256.empty()) w.key("sha256").string(p.SHA256);
  if (p.SizeBytes != 0) w.key("sizeBytes").int64(p.SizeBytes);
  w.key("notes").string(p.Notes);
  w.key("updatedAt");
  // Returning here leaves the object unclosed in the writer's output.
  if (auto st = platform::writeTime(w, p.UpdatedAt); !st) return st;
  w.endObject();
  return w.status();
}

// Counts bytes, not characters, and leaves the surrounding white space out: 3072 bytes pass, 3073
// do not.
bool notesTooLong(std::string_view notes) {
  return platform::trimSpace(notes).size() > kMaxNotesBytes;
}

std::string notesTooLongError() {
  return "release notes must be at most " + std::to_string(kMaxNotesBytes) + " bytes";
}

std::string normalize(std::string_view version) {
  // Trimming has to come first: in " v2" the blank would otherwise hide the "v". White space after
  // the "v" stays, so "v 2" gives " 2", whose empty first field parseVersion drops.
  std::string_view v = platform::trimSpace(version);
  while (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  return std::string(v);
}

// Reading stops for good at the first field that is not a number: "1..2-rc.3" gives {1, 2}, and
// the 3 behind "rc" is not reached.
std::vector<std::int64_t> parseVersion(std::string_view version) {
  const std::string v = normalize(version);
  std::vector<std::int64_t> parts;
  std::size_t i = 0;
  while (i < v.size()) {
    const std::size_t end = v.find_first_of(".-+ ", i);
    const std::string_view field =
        std::string_view(v).substr(i, end == std::string::npos ? std::string::npos : end - i);
    // Moves past the separator before the field is judged, so that skipping an empty field still
    // advances the loop.
    i = end == std::string::npos ? v.size() : end + 1;
    if (field.empty()) continue;
    // Fields are split at "+" and "-", so a sign can only be a field of its own: digits only.
    if (!std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; }))
      break;
    // Digits alone can still be too large for 64 bits; the numbers read before such a field are
    // kept.
    auto n = platform::parseInt64(field);
    if (!n) break;
    parts.push_back(*n);
  }
  return parts;
}

namespace {

// Lists of different length are compared as if the shorter ended in zeros: {1, 2} against {1, 2,
// 0, 1} differs first at the fourth position, 0 against 1, and gives -1. An empty list therefore
// equals {0}.
int compareParsed(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t x = i < a.size() ? a[i] : 0;
    const std::int64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  return compareParsed(parseVersion(a), parseVersion(b));
}

Decision Decide(const Policy& policy, std::string_view appVersion) {
  if (!policy.Enabled || platform::trimSpace(policy.LatestVersion).empty()) return Decision{};
  const auto app = parseVersion(appVersion);
  // Without this return an unreadable app version would count as 0 and fall below any minimum
  // above zero.
  if (app.empty()) return Decision{};

  // Both kinds of offer carry the same content, so it is filled in once and only the status
  // changes below.
  Decision offer;
  offer.Status = kStatusOptional;
  offer.Version = normalize(policy.LatestVersion);
  offer.Notes = std::string(platform::trimSpace(policy.Notes));
  offer.DownloadURL = std::string(platform::trimSpace(policy.DownloadURL));
  offer.SHA256 = platform::toLower(platform::trimSpace(policy.SHA256));
  offer.SizeBytes = policy.SizeBytes;

  // The minimum is decided first and on its own: an app at the latest version but below the
  // minimum must still update (to the latest version).
  const auto minimum = parseVersion(policy.MinimumVersion);
  if (!minimum.empty() && compareParsed(app, minimum) < 0) {
    offer.Status = kStatusMandatory;
    return offer;
  }
  // A latest version without a number parses to an empty list, which counts as 0; no app is below
  // that, so the answer is "none".
  if (compareParsed(app, parseVersion(policy.LatestVersion)) < 0) return offer;
  return Decision{};
}

platform::Status writeJSON(json::Writer& w, const Decision& d) {
  w.beginObject();
  w.key("status").string(d.Status);
  w.key("version").string(d.Version);
  w.key("notes").string(d.Notes);
  w.key("downloadUrl").string(d.DownloadURL);
  if (!d.SHA256.empty()) w.key("sha256").string(d.SHA256);
  if (d.SizeBytes != 0) w.key("sizeBytes").int64(d.SizeBytes);
  w.endObject();
  return w.status();
}

platform::Status decodeJSON(std::string_view text, Policy& out) {
  return json::unmarshal(text, out);
}

}  // namespace halvo::appupdate
