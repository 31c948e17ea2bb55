// The operator's subtitle settings: POST /admin/api/subtitle-settings (the provider switches,
// the OpenSubtitles key and account, clearing the stored subtitles) and POST
// /admin/api/subtitle-test (does each configured provider answer). The key and the password are
// read and written only through the store and never shown, returned or logged.
#include "api/subtitles/admin_settings.h"

#include "api/features.h"
#include "api/respond.h"
#include "api/subtitles/subtitle_options.h"
#include "api/subtitles/subtitles_area.h"
#include "bazarr/client.h"
#include "opensubtitles/client.h"
#include "platform/core/text.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "store/store.h"

namespace halvo::api {

namespace json = platform::json;

namespace {

// A failed probe as the console shows it: the operator asked what the service answers, so a
// status error quotes the whole answer its client kept, where the error's text (what log lines
// quote) has only its beginning.
std::string probeFailure(const platform::Error& err) {
  std::string text = err.message();
  const auto whole = [&text](const auto* answer) {
    if (answer == nullptr) return;
    const std::string brief = answer->message();
    if (const auto at = text.find(brief); at != std::string::npos) {
      text.replace(at, brief.size(), answer->wholeMessage());
    }
  };
  whole(err.as<bazarr::APIError>());
  whole(err.as<opensubtitles::APIError>());
  return text;
}

struct SubtitleSettingsRequest {
  std::string Action;
  bool BazarrEnabled = false;
  bool OpenSubtitlesEnabled = false;
  std::string OpenSubtitlesAPIKey;
  bool ClearOpenSubtitlesAPIKey = false;
  std::string OpenSubtitlesUsername;
  std::string OpenSubtitlesPassword;
  bool ClearOpenSubtitlesLogin = false;
};

const json::Binding<SubtitleSettingsRequest>& jsonBinding(const SubtitleSettingsRequest*) {
  using R = SubtitleSettingsRequest;
  static const auto b = json::Binding<R>("api.subtitleSettingsRequest")
                            .field("action", &R::Action)
                            .field("bazarrEnabled", &R::BazarrEnabled)
                            .field("openSubtitlesEnabled", &R::OpenSubtitlesEnabled)
                            .field("openSubtitlesApiKey", &R::OpenSubtitlesAPIKey)
                            .field("clearOpenSubtitlesApiKey", &R::ClearOpenSubtitlesAPIKey)
                            .field("openSubtitlesUsername", &R::OpenSubtitlesUsername)
                            .field("openSubtitlesPassword", &R::OpenSubtitlesPassword)
                            .field("clearOpenSubtitlesLogin", &R::ClearOpenSubtitlesLogin);
  return b;
}

struct Probe {
  std::string Provider;
  bool OK = false;
  std::string Message;
};

bool blank(std::string_view s) { return platform::trimSpace(s).empty(); }

}  // namespace

platform::Status writeJSON(json::Writer& w, const SubtitleAdminSettings& s) {
  w.beginObject();
  w.key("bazarrConfigured").boolean(s.BazarrConfigured);
  w.key("bazarrEnabled").boolean(s.BazarrEnabled);
  if (!s.BazarrURL.empty()) w.key("bazarrUrl").string(s.BazarrURL);
  w.key("openSubtitlesEnabled").boolean(s.OpenSubtitlesEnabled);
  w.key("openSubtitlesKeyConfigured").boolean(s.OpenSubtitlesKeyConfigured);
  w.key("openSubtitlesAccount").boolean(s.OpenSubtitlesAccount);
  if (!s.OpenSubtitlesUsername.empty()) w.key("openSubtitlesUsername").string(s.OpenSubtitlesUsername);
  w.key("featureEnabled").boolean(s.FeatureEnabled);
  w.key("available").boolean(s.Available);
  w.key("stored");
  if (auto st = store::writeJSON(w, s.Stored); !st) return st;
  w.endObject();
  return w.status();
}

SubtitleAdminSettings SubtitlesArea::subtitleAdminSettings(const Context& ctx) {
  const store::SubtitlePolicy policy = subtitleOptions_.subtitlePolicy(ctx);
  const SubtitleSources sources = subtitleOptions_.subtitleSources(ctx);
  SubtitleAdminSettings view{
      .BazarrConfigured = bazarr_ != nullptr,
      .BazarrEnabled = policy.BazarrEnabled,
      // Shown as the start-up log shows it: a password in the address stays out.
      .BazarrURL = platform::http::redactURL(cfg_.BazarrURL),
      .OpenSubtitlesEnabled = policy.OpenSubtitlesEnabled,
      .OpenSubtitlesKeyConfigured = !policy.OpenSubtitlesAPIKey.empty(),
      .OpenSubtitlesAccount =
          !policy.OpenSubtitlesUsername.empty() && !policy.OpenSubtitlesPassword.empty(),
      .OpenSubtitlesUsername = policy.OpenSubtitlesUsername,
      .FeatureEnabled = features_.featureEnabled(ctx, "subtitle_download"),
      .Available = sources.any(),
  };
  if (store_ != nullptr) {
    auto stats = store_->DownloadedSubtitleStats(gateway_.storeCall(ctx));
    if (stats) {
      view.Stored = *stats;
    } else {
      gateway_.loggerFor(ctx).warn("downloaded subtitle stats failed", {{"error", stats.error()}});
    }
  }
  return view;
}

void SubtitlesArea::handleAdminSubtitleSettings(ResponseWriter& w, Request& req) {
  const Context& ctx = req.ctx();
  const logging::Logger log = gateway_.loggerFor(ctx);
  SubtitleSettingsRequest body;
  auto doc = readJSONBody(req);
  if (!doc || !json::decode(doc->root(), body)) return writeError(w, 400, "malformed request body");

  if (platform::trimSpace(body.Action) == "clear-stored") {
    auto removed = store_ != nullptr ? store_->ClearDownloadedSubtitles(gateway_.storeCall(ctx))
                                     : Result<std::int64_t>(0);
    if (!removed) {
      log.error("clearing stored subtitles failed", {{"error", removed.error()}});
      return writeError(w, 500, "could not clear stored subtitles");
    }
    log.info("stored subtitles cleared", {{"removed", *removed}});
    return writeJSON(w, 200, subtitleAdminSettings(ctx));
  }

  if (store_ == nullptr) return writeError(w, 500, "could not read subtitle settings");
  auto stored = store_->SubtitlePolicy(gateway_.storeCall(ctx));
  if (!stored) return writeError(w, 500, "could not read subtitle settings");
  store::SubtitlePolicy policy = std::move(*stored);
  policy.BazarrEnabled = body.BazarrEnabled;
  policy.OpenSubtitlesEnabled = body.OpenSubtitlesEnabled;
  if (body.ClearOpenSubtitlesAPIKey) {
    policy.OpenSubtitlesAPIKey.clear();
  } else if (!blank(body.OpenSubtitlesAPIKey)) {
    policy.OpenSubtitlesAPIKey = std::string(platform::trimSpace(body.OpenSubtitlesAPIKey));
  }
  if (body.ClearOpenSubtitlesLogin) {
    policy.OpenSubtitlesUsername.clear();
    policy.OpenSubtitlesPassword.clear();
  } else if (!blank(body.OpenSubtitlesUsername)) {
    policy.OpenSubtitlesUsername = std::string(platform::trimSpace(body.OpenSubtitlesUsername));
    if (!body.OpenSubtitlesPassword.empty()) policy.OpenSubtitlesPassword = body.OpenSubtitlesPassword;
  }
  if (auto st = store_->SetSubtitlePolicy(gateway_.storeCall(ctx), policy); !st) {
    log.error("subtitle policy write failed", {{"error", st.error()}});
    return writeError(w, 500, "could not save subtitle settings");
  }
  log.info("subtitle providers changed",
           {{"bazarr", policy.BazarrEnabled},
            {"opensubtitles", body.OpenSubtitlesEnabled},
            {"opensubtitles_account", !platform::trimSpace(policy.OpenSubtitlesUsername).empty()}});
  writeJSON(w, 200, subtitleAdminSettings(ctx));
}

void SubtitlesArea::handleAdminSubtitleTest(ResponseWriter& w, Request& req) {
  const Context& ctx = req.ctx();
  std::vector<Probe> results;
  const auto failed = [](std::string provider, const platform::Error& err) {
    return Probe{std::move(provider), false, "Did not answer: " + probeFailure(err)};
  };
  if (bazarr_ != nullptr) {
    auto st = bazarr_->Ping(ctx);
    results.push_back(st ? Probe{"Bazarr", true, "Reachable."} : failed("Bazarr", st.error()));
  }
  if (auto client = openSubtitlesClient(ctx)) {
    auto st = client->Ping(ctx);
    if (!st) {
      results.push_back(failed("OpenSubtitles", st.error()));
    } else {
      results.push_back(Probe{
          "OpenSubtitles", true,
          client->HasAccount() ? "Reachable, signed in."
                               : "Reachable, but with no account \u2014 downloads use the small "
                                 "anonymous allowance."});
    }
  }
  writeJSON(w, 200, [&](json::Writer& jw) {
    jw.beginObject().key("results").beginArray();
    for (const auto& p : results) {
      jw.beginObject()
          .key("provider").string(p.Provider)
          .key("ok").boolean(p.OK)
          .key("message").string(p.Message)
          .endObject();
    }
    jw.endArray().endObject();
  });
}

}  // namespace halvo::api
