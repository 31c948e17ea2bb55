// Feature flags (the catalogue, their evaluation, the television's view and the console's
// changes) and the remote configuration document.
#include "api/features.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/status/status_area.h"
#include "api/test_support.h"
#include "platform/json/json.h"

namespace halvo::api {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::HasSubstr;
using testing::serve;
using ::testing::StartsWith;

// Every capability the catalogue names, as a header value.
std::string allCapabilities() {
  std::string out;
  // The result ends in a comma, and auto_my_shows_v1 appears twice because two flags name it, so
  // the tests that send this header also cover an empty last item and a repeated one.
  for (const auto& d : featureCatalogue()) out += d.Capability + ",";
  return out;
}

TEST(FeatureCatalogue, ThirteenFlagsAllOnButTheGenreBrowser) {
  ASSERT_EQ(featureCatalogue().size(), 13u);
  for (const auto& d : featureCatalogue()) {
    // One comparison covers both sides: genre_browser must default to off and each other key to
    // on.
    EXPECT_EQ(d.DefaultEnabled, d.Key != "genre_browser") << d.Key;
    EXPECT_EQ(d.MinimumProtocol, 1) << d.Key;
  }
  EXPECT_EQ(featureCatalogue().front().Key, "sonarr_preroll");
  EXPECT_EQ(featureCatalogue().back().Key, "install_permission_prompt");
  // Only the capital T differs from a real key, which pins the lookup as case-sensitive.
  EXPECT_EQ(knownFeature("Trickplay"), nullptr);
  ASSERT_NE(knownFeature("trickplay"), nullptr);
}

// Each row runs through featurePayload, so the capability filter is tested together with
// evaluateFeature. The rows where several reasons apply at once fix which of them is reported.
TEST(FeatureEvaluation, SourceTieBreaks) {
  const FeatureDefinition& trick = *knownFeature("trickplay");
  const FeatureDefinition& genre = *knownFeature("genre_browser");
  // An empty list differs from the null used in the "no capability list" row: the empty one turns
  // trickplay off, the null one leaves it on.
  const std::vector<std::string> none;
  const std::vector<std::string> has = {"genre_browser_v1", "trickplay_v1"};
  struct Case {
    const char* name;
    std::map<std::string, bool> overrides;
    bool safe;
    std::int64_t protocol;
    const FeatureDefinition* def;
    const std::vector<std::string>* caps;
    bool enabled;
    const char* source;
    bool compatible;
  };
  // The last two trickplay rows both have safe mode on and protocol 0. With the capability present
  // the source is "incompatible_client"; with it absent the source is "missing_capability".
  // Together they give the order: capability, then protocol, then safe mode.
  const Case cases[] = {
      {"default on", {}, false, 1, &trick, &has, true, "default", true},
      {"default off", {}, false, 1, &genre, &has, false, "default", true},
      {"override on", {{"genre_browser", true}}, false, 1, &genre, &has, true, "override", true},
      {"override equal to default",
       {{"trickplay", true}},
       false,
       1,
       &trick,
       &has,
       true,
       "override",
       true},
      {"safe mode", {{"genre_browser", true}}, true, 1, &genre, &has, false, "safe_mode", true},
      {"old protocol", {}, true, 0, &trick, &has, false, "incompatible_client", false},
      {"no capability list", {}, false, 1, &trick, nullptr, true, "default", true},
      {"capability missing", {}, true, 0, &trick, &none, false, "missing_capability", false},
  };
  for (const auto& c : cases) {
    store::FeaturePolicy p;
    p.Overrides = c.overrides;
    p.SafeMode = c.safe;
    auto payload = featurePayload(p, c.protocol, c.caps);
    // Points into payload, which lives until the end of this pass of the loop. The assertion below
    // stops the test before a null could be dereferenced.
    const EvaluatedFeature* f = nullptr;
    for (const auto& e : payload.Features)
      if (e.Definition.Key == c.def->Key) f = &e;
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Enabled, c.enabled) << c.name;
    EXPECT_EQ(f->Source, c.source) << c.name;
    EXPECT_EQ(f->Compatible, c.compatible) << c.name;
  }
  // The client's map always filters by capabilities.
  store::FeaturePolicy p;
  auto m = featureMap(p, 1, none);
  // Flags that are off stay in the map with the value false; a client missing every capability
  // still gets all 13 keys.
  EXPECT_EQ(m.size(), 13u);
  for (const auto& [key, on] : m) EXPECT_FALSE(on) << key;
}

class Features : public testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // tested here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Removes any policy left by an earlier test, so each test begins at revision 0 with nothing
    // to roll back to.
    exec("DELETE FROM app_settings WHERE key = 'feature_policy'");
  }
  // Calls the handler directly instead of going through routes(), so these tests cover the policy
  // changes and not what the router does before the handler.
  platform::http::ResponseRecorder admin(std::string body) {
    return serve([this](platform::http::ResponseWriter& w,
                        platform::http::Request& r) { statusArea->handleAdminFeaturePolicy(w, r); },
                 "POST", "/admin/api/features", {}, std::move(body));
  }
  // Each flag's "enabled" and "source" as "key=enabled/source".
  static std::vector<std::string> flags(const std::string& body) {
    std::vector<std::string> out;
    auto doc = platform::json::parse(body);
    // A function that returns a value cannot use ASSERT, so the failure is recorded here and the
    // empty list is returned below.
    EXPECT_TRUE(doc.has_value()) << body;
    if (!doc) return out;
    for (auto f : doc->root().find("features")->elements()) {
      // raw() puts the JSON text of the boolean into the string, giving entries such as
      // "trickplay=false/override".
      out.push_back(fmt::format("{}={}/{}", *f.find("key")->asString(), f.find("enabled")->raw(),
                                *f.find("source")->asString()));
    }
    return out;
  }
};

TEST_F(Features, TelevisionViewFollowsProtocolAndCapabilities) {
  signIn("tok-1");
  const std::string caps = allCapabilities();
  auto all = serve(routes(), "GET", "/v1/features",
                   {{"Authorization", "Bearer tok-1"}, {"X-Halvo-Capabilities", caps}});
  ASSERT_EQ(all.code(), 200);
  // Compares the raw text, so the member order, the zero time and the first catalogue entry are
  // all fixed; reordering the writer's calls breaks this.
  EXPECT_THAT(
      all.body(),
      StartsWith(
          R"({"schemaVersion":1,"revision":0,"safeMode":false,"updatedAt":"0001-01-01T00:00:00Z",)"
          R"("canRollback":false,"features":[{"key":"sonarr_preroll","name":"Sonarr upcoming )"
          R"(preroll","description":"Show the fan-art calendar before a fresh episode starts.",)"
          R"("area":"Playback","defaultEnabled":true,"minimumProtocol":1,"capability":)"
          R"("sonarr_preroll_v1","recovery":"Takes effect the next time a title is opened.",)"
          R"("enabled":true,"source":"default","compatible":true},)"));
  auto got = flags(all.body());
  // The capability was announced, so the flag is off by its default and not through the filter.
  EXPECT_THAT(got, Contains("genre_browser=false/default"));
  EXPECT_THAT(got, Contains("trickplay=true/default"));

  // No capabilities announced: everything off.
  auto bare = serve(routes(), "GET", "/v1/features", {{"Authorization", "Bearer tok-1"}});
  EXPECT_THAT(flags(bare.body()), Each(HasSubstr("=false/missing_capability")));

  // No protocol now or stored with the session: incompatible.
  store::Session old = sessionFor("tok-2");
  old.DeviceID = "dev-2";
  // Cleared because the request below sends no protocol header either. The capabilities are still
  // sent: without them the source would be "missing_capability" and hide the reason under test.
  old.ClientProtocol = "";
  signIn(old);
  auto ancient = serve(routes(), "GET", "/v1/features",
                       {{"Authorization", "Bearer tok-2"}, {"X-Halvo-Capabilities", caps}});
  EXPECT_THAT(flags(ancient.body()), Each(HasSubstr("=false/incompatible_client")));
}

// The steps build on each other through the stored revision: save makes 1, the two rollbacks 2 and
// 3, the refusals leave 3, safe mode makes 4 and reset 5. A step added in between shifts every
// expectedRevision after it.
TEST_F(Features, ConsoleSavesRollsBackAndRefusesStaleRevisions) {
  auto saved = admin(R"({"action":"save","expectedRevision":0,"overrides":{"trickplay":false}})");
  ASSERT_EQ(saved.code(), 200) << saved.body();
  EXPECT_THAT(saved.body(), HasSubstr(R"("revision":1,"safeMode":false,)"));
  EXPECT_THAT(saved.body(), HasSubstr(R"("canRollback":true,)"));
  // The console's view is unfiltered by capabilities.
  EXPECT_THAT(flags(saved.body()), Contains("trickplay=false/override"));
  EXPECT_THAT(flags(saved.body()), Contains("skip_intro=true/default"));
  EXPECT_FALSE(features->featureEnabled(ctx, "trickplay"));
  EXPECT_THAT(log.lines(), Contains(AllOf(HasSubstr("feature policy changed"),
                                          HasSubstr("action=save revision=1 safe_mode=false "
                                                    "overrides=1"))));

  // Repeats the first body exactly. The store is at revision 1 by now, so expecting 0 is refused
  // with 409 even though the overrides are the same.
  auto stale = admin(R"({"action":"save","expectedRevision":0,"overrides":{"trickplay":false}})");
  EXPECT_EQ(stale.code(), 409);
  EXPECT_EQ(stale.body(),
            "{\"error\":\"feature flags changed in another admin session; refresh before "
            "saving\"}\n");

  // A rollback is a new change: it restores the earlier content but moves the revision on to 2,
  // not back to 0.
  auto back = admin(R"({"action":"rollback","expectedRevision":1})");
  ASSERT_EQ(back.code(), 200);
  EXPECT_THAT(back.body(), HasSubstr(R"("revision":2,)"));
  EXPECT_TRUE(features->featureEnabled(ctx, "trickplay"));
  // The second rollback restores what the first one replaced, so trickplay is off again. Rolling
  // back twice works as undo and redo, not as two steps into the past.
  auto forth = admin(R"({"action":"rollback","expectedRevision":2})");
  EXPECT_THAT(forth.body(), HasSubstr(R"("revision":3,)"));
  EXPECT_THAT(flags(forth.body()), Contains("trickplay=false/override"));

  struct Case {
    const char* name;
    const char* body;
    int status;
    const char* error;
  };
  // Each row that names a revision uses the current 3, apart from the last. That one is stale and
  // has a bad action too, and its 409 shows that the revision is compared before the action is
  // judged.
  const Case refusals[] = {
      {"unknown flag", R"({"action":"save","expectedRevision":3,"overrides":{"bogus":true}})", 400,
       "unknown feature flag: bogus"},
      {"capitalised action", R"({"action":"Reset","expectedRevision":3})", 400,
       "unknown feature policy action"},
      {"unknown member", R"({"action":"reset","expectedRevision":3,"force":true})", 400,
       "malformed request body"},
      {"not json", "{", 400, "malformed request body"},
      {"stale before a bad action", R"({"action":"nonsense","expectedRevision":1})", 409,
       "feature flags changed in another admin session; refresh before saving"},
  };
  for (const auto& c : refusals) {
    auto rec = admin(c.body);
    EXPECT_EQ(rec.code(), c.status) << c.name;
    EXPECT_EQ(rec.body(), fmt::format("{{\"error\":\"{}\"}}\n", c.error)) << c.name;
  }
  // Confirms that none of the refused requests changed the stored policy; the next step relies on
  // revision 3.
  EXPECT_EQ(store->FeaturePolicy(ctx)->Revision, 3);

  // Safe mode turns every flag off for the server too; a padded "reset" ends it.
  ASSERT_EQ(admin(R"({"action":"safe-mode","expectedRevision":3})").code(), 200);
  for (const auto& d : featureCatalogue()) EXPECT_FALSE(features->featureEnabled(ctx, d.Key));
  // Expects 4 because entering safe mode was itself a saved change.
  auto reset = admin(R"({"action":" reset ","expectedRevision":4})");
  ASSERT_EQ(reset.code(), 200);
  EXPECT_THAT(reset.body(), HasSubstr(R"("revision":5,"safeMode":false,)"));
  // The second rollback had left trickplay overridden to off, so finding it on shows that reset
  // drops the overrides as well as safe mode.
  EXPECT_TRUE(features->featureEnabled(ctx, "trickplay"));
  EXPECT_FALSE(features->featureEnabled(ctx, "genre_browser"));
  EXPECT_FALSE(features->featureEnabled(ctx, "no_such_flag"));
}

TEST_F(Features, NothingToRollBackOnAFreshPolicy) {
  // Leaves out expectedRevision. On a fresh policy that is not taken as stale: the 409 carries the
  // message about having no previous revision, not the one about another session.
  auto rec = admin(R"({"action":"rollback"})");
  EXPECT_EQ(rec.code(), 409);
  EXPECT_EQ(rec.body(), "{\"error\":\"there is no previous feature revision to restore\"}\n");
}

TEST_F(Features, RemoteConfigurationWithEntityTag) {
  cfg.RemoteConfig = config::DefaultRemoteConfig();
  cfg.RemoteConfig.ConfigVersion = 42;
  rebuild();
  auto full = serve(routes(), "GET", "/v1/config");
  ASSERT_EQ(full.code(), 200);
  std::string want;
  // The expected body comes from the same config::writeJSON, so this checks that the document is
  // served unchanged, not that its members are right.
  platform::json::Writer jw(want);
  config::writeJSON(jw, cfg.RemoteConfig);
  EXPECT_EQ(full.body(), want);
  const std::string etag(full.sentHeader().get("ETag"));
  // The tag is a strong one: the quoted text is "rc-" and the first 24 of the 64 hex digits of the
  // body's SHA-256, so any change to the body's bytes should give a new tag.
  EXPECT_EQ(etag, "\"rc-" + platform::sha256Hex(want).substr(0, 24) + "\"");
  EXPECT_EQ(full.sentHeader().get("X-Halvo-Config-Version"), "42");
  EXPECT_EQ(full.sentHeader().get("Cache-Control"), "no-cache");
  EXPECT_EQ(full.sentHeader().get("Content-Type"), "application/json; charset=utf-8");

  auto same = serve(routes(), "GET", "/v1/config", {{"If-None-Match", etag}});
  EXPECT_EQ(same.code(), 304);
  EXPECT_EQ(same.body(), "");
  // The 304 has no body but repeats the tag and the version, so a client can read the version
  // without fetching the document again.
  EXPECT_EQ(same.sentHeader().get("ETag"), etag);
  EXPECT_EQ(same.sentHeader().get("X-Halvo-Config-Version"), "42");
  // Pins that a weak form of the tag, or a list containing it, gets the full document; the 304
  // above came from sending the tag back exactly as received.
  for (const std::string& other : {"W/" + etag, etag + ", \"x\""}) {
    EXPECT_EQ(serve(routes(), "GET", "/v1/config", {{"If-None-Match", other}}).code(), 200)
        << other;
  }
}

}  // namespace
}  // namespace halvo::api
