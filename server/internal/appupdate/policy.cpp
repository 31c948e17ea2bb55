#include "appupdate/policy.h"

#include "platform/json.h"
#include "platform/json_decode.h"
#include "platform/json_time.h"

namespace halvo::appupdate {

namespace json = platform::json;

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
  if (auto st = platform::writeTime(w, p.UpdatedAt); !st) return st;
  w.endObject();
  return w.status();
}

platform::Status decodeJSON(std::string_view text, Policy& out) {
  return json::unmarshal(text, out);
}

}  // namespace halvo::appupdate
