// Integrations, subtitle policy and Tracearr import state: normalisers, redaction and their
// storage with sealed credentials.
#include "store/service_documents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "store/store.h"
#include "store/test_support.h"

namespace halvo::store {
namespace {

using platform::Time;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Checks the settings documents at two levels: the normalisers and the redaction on plain values,
// then round trips through PostgreSQL. The database tests empty app_settings, write through the
// store or insert raw JSON with put(), and compare what the store returns with the raw text from
// stored(), which tells sealed storage from clear reading. Integrations built by the helper here
// start enabled and, unless told otherwise, with an address, so one found switched off was
// switched off by the code under test.
Integration integration(std::string id, std::string url = "https://hooks.example/1/tok") {
  Integration i;
  i.ID = std::move(id);
  i.URL = std::move(url);
  i.Enabled = true;
  return i;
}

using testing::encoded;

TEST(NormalizeIntegrations, KeepsTheFirstTwentyDistinctIdsAndFillsDefaults) {
  IntegrationSettings s;
  s.Integrations.push_back(integration("   "));  // no id: dropped, does not count
  for (int i = 0; i < 21; ++i) s.Integrations.push_back(integration("id-" + std::to_string(i)));
  // Placed right after the first id-0, making 23 entries in all: the blank one, the repeat and
  // id-0 to id-20. Twenty distinct ids fill the list, so id-20 is the one cut.
  s.Integrations.insert(s.Integrations.begin() + 2, integration(" id-0 "));  // a repeat
  s = normalizeIntegrations(s);
  // Fatal on a mismatch, because front() and back() must not be called on an empty list.
  ASSERT_EQ(s.Integrations.size(), 20u);
  EXPECT_EQ(s.Integrations.front().ID, "id-0");
  EXPECT_EQ(s.Integrations.back().ID, "id-19");

  Integration bare = integration("x", "  ");
  bare.Name = std::string(70, 'n');
  bare.Kind = "";
  Integration kept = integration("y");
  kept.Kind = " Slack ";  // any other kind is kept untouched
  kept.Name = "  ";
  for (int i = 0; i < 41; ++i) kept.Events.push_back("e" + std::to_string(i));
  // Of these 44 events the first trims to e0, the blank one and two further e0 are dropped, and e1
  // to e39 complete the forty. Only e40 is beyond the limit.
  kept.Events.insert(kept.Events.begin(), {" e0 ", "", "e0"});
  auto out = normalizeIntegrations({{bare, kept}, {}}).Integrations;
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Kind, "discord");
  EXPECT_EQ(out[0].Name, std::string(60, 'n'));
  EXPECT_FALSE(out[0].Enabled);  // no address
  EXPECT_EQ(out[0].URL, "");
  EXPECT_EQ(out[1].Kind, " Slack ");
  EXPECT_EQ(out[1].Name, "Discord");
  ASSERT_EQ(out[1].Events.size(), 40u);
  EXPECT_EQ(out[1].Events.front(), "e0");
  EXPECT_EQ(out[1].Events.back(), "e39");
}

TEST(WebhookHint, ShowsTheIdBeforeTheTokenAndNothingElse) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://discord.com/api/webhooks/123456/s3cr3t-token", "\u2026/123456"},
      {"https://discord.com/api/webhooks/123456/s3cr3t-token/", "\u2026/123456"},
      {"  https://h/abc/tok  ", "\u2026/abc"},
      {"https://h//tok", "configured"},  // the part before the token is empty
      {"https://h/123456789012345678901234567890123/tok", "configured"},  // 33 bytes
      {"https://h/12345678901234567890123456789012/tok", "\u2026/12345678901234567890123456789012"},
      {"no-slashes-at-all", "configured"},
      {"   ", ""},
  };
  // The address is added to the message so that a failure names its case.
  for (auto [address, hint] : cases) EXPECT_EQ(webhookHint(address), hint) << address;

  Integration i = integration("w1", "https://discord.com/api/webhooks/77/secret-token");
  i.Events = {"server.started"};
  RedactedIntegration r = Redact(i);
  EXPECT_TRUE(r.HasURL);
  // Comparing the whole text pins the order of members and the absence of "url". Kind and name are
  // empty because Redact does not normalise.
  EXPECT_EQ(encoded(r),
            R"({"id":"w1","kind":"","name":"","enabled":true,"events":["server.started"],)"
            R"("createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z",)"
            R"("hasUrl":true,"hint":"…/77"})");
  EXPECT_THAT(encoded(r), Not(HasSubstr("secret")));
  EXPECT_FALSE(Redact(integration("w2", "")).HasURL);
  EXPECT_THAT(encoded(Redact(integration("w2", ""))), Not(HasSubstr("hint")));
}

TEST(NormalizeSubtitlePolicy, NoKeyMeansNoOpenSubtitles) {
  SubtitlePolicy p;
  p.OpenSubtitlesEnabled = true;
  p.OpenSubtitlesAPIKey = "   ";
  p.OpenSubtitlesUsername = " me ";
  p.OpenSubtitlesPassword = " pw ";
  p = normalizeSubtitlePolicy(p);
  EXPECT_FALSE(p.OpenSubtitlesEnabled);
  EXPECT_EQ(p.OpenSubtitlesAPIKey, "");
  EXPECT_EQ(p.OpenSubtitlesUsername, "me");
  EXPECT_EQ(p.OpenSubtitlesPassword, " pw ");
  // The default is not the same as a bare SubtitlePolicy, which has Bazarr off.
  EXPECT_TRUE(DefaultSubtitlePolicy().BazarrEnabled);
  EXPECT_FALSE(DefaultSubtitlePolicy().OpenSubtitlesEnabled);
}

class ServiceDocuments : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The base SetUp can skip or fail without ending this function, and the table must not be
    // emptied then.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE app_settings");
  }
  // Stores documents that the store itself would not write, such as clear addresses or wrongly
  // typed members. It is a plain INSERT, so a test empties the table before putting the same key
  // again.
  void put(std::string_view key, std::string_view json) {
    exec("INSERT INTO app_settings (key, value) VALUES ($1, $2::jsonb)", {key, json});
  }
  // PostgreSQL prints jsonb in its own layout, with a space after each colon and comma, so
  // expected texts are written that way rather than as the encoder writes them.
  std::string stored(std::string_view key) {
    return scalar<std::string>("SELECT value::text FROM app_settings WHERE key = $1", {key});
  }
};

TEST_F(ServiceDocuments, AnEmptyTableReadsTheDefaults) {
  auto integrations = store->Integrations(ctx);
  ASSERT_TRUE(integrations.has_value());
  EXPECT_THAT(integrations->Integrations, IsEmpty());
  // The list is written as [] even when no row exists.
  EXPECT_EQ(encoded(*integrations),
            R"({"integrations":[],"updatedAt":"0001-01-01T00:00:00Z"})");

  auto policy = store->SubtitlePolicy(ctx);
  ASSERT_TRUE(policy.has_value());
  EXPECT_TRUE(policy->BazarrEnabled);
  EXPECT_FALSE(policy->OpenSubtitlesEnabled);

  auto state = store->TracearrImportState(ctx);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(encoded(*state), "{}");
  // Reading a default must not create its row.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM app_settings"), 0);
}

TEST_F(ServiceDocuments, WebhookAddressesAreSealedAtRestAndReadInClear) {
  IntegrationSettings s;
  // The second w1 repeats the trimmed first id and is dropped, so w2 moves up to index 1, where
  // the query on its address looks for it.
  s.Integrations = {integration(" w1 ", " https://discord.com/api/webhooks/9/tok-9 "),
                    integration("w1"), integration("w2", "")};
  ASSERT_TRUE(store->SetIntegrations(ctx, s).has_value());
  EXPECT_THAT(stored("integrations"), Not(HasSubstr("tok-9")));
  EXPECT_THAT(scalar<std::string>("SELECT value #>> '{integrations,0,url}' FROM app_settings "
                                  "WHERE key = 'integrations'"),
              StartsWith("enc:v1:"));
  // An empty address stays visibly empty.
  EXPECT_EQ(scalar<std::string>("SELECT value #>> '{integrations,1,url}' FROM app_settings "
                                "WHERE key = 'integrations'"),
            "");

  auto read = store->Integrations(ctx);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_EQ(read->Integrations.size(), 2u);
  EXPECT_EQ(read->Integrations[0].ID, "w1");
  // The spaces given around the address are gone, as it was trimmed before it was sealed.
  EXPECT_EQ(read->Integrations[0].URL, "https://discord.com/api/webhooks/9/tok-9");
  EXPECT_FALSE(read->Integrations[1].Enabled);
  // The time was never set in s, so a value here shows that the write stamped it.
  EXPECT_FALSE(read->UpdatedAt.isZero());

  // An address stored in clear by an earlier build reads unchanged; a sealed one that does
  // not open reads as no address: that integration is off until one is entered again, the
  // others go on.
  exec("TRUNCATE app_settings");
  put("integrations", R"({"integrations": [{"id": "a", "url": "https://h/1/t"}]})");
  EXPECT_EQ(store->Integrations(ctx)->Integrations.at(0).URL, "https://h/1/t");
  exec("TRUNCATE app_settings");
  // The first address has the sealed prefix but cannot be opened; the second is in clear. Reading
  // both shows that the failure stays with its own entry.
  put("integrations", R"({"integrations": [{"id": "a", "enabled": true, )"
                      R"("url": "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAA"}, )"
                      R"({"id": "b", "enabled": true, "url": "https://h/2/t"}]})");
  auto unopened = store->Integrations(ctx);
  ASSERT_TRUE(unopened.has_value()) << unopened.error().message();
  ASSERT_EQ(unopened->Integrations.size(), 2u);
  EXPECT_EQ(unopened->Integrations[0].URL, "");
  EXPECT_FALSE(unopened->Integrations[0].Enabled);
  EXPECT_EQ(unopened->Integrations[1].URL, "https://h/2/t");
  EXPECT_TRUE(unopened->Integrations[1].Enabled);
}

TEST_F(ServiceDocuments, OpenSubtitlesCredentialsAreSealedAtRest) {
  SubtitlePolicy p;
  // The opposite of the default, so a read that fell back to the default would be noticed.
  p.BazarrEnabled = false;
  p.OpenSubtitlesEnabled = true;
  p.OpenSubtitlesAPIKey = " os-key ";
  p.OpenSubtitlesUsername = " viewer ";
  p.OpenSubtitlesPassword = " pass word ";
  ASSERT_TRUE(store->SetSubtitlePolicy(ctx, p).has_value());
  const std::string doc = stored("subtitle_policy");
  EXPECT_THAT(doc, Not(HasSubstr("os-key")));
  EXPECT_THAT(doc, Not(HasSubstr("pass word")));
  // The user name is trimmed but not sealed, so it can be read in the stored text.
  EXPECT_THAT(doc, HasSubstr(R"("openSubtitlesUsername": "viewer")"));

  auto read = store->SubtitlePolicy(ctx);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_FALSE(read->BazarrEnabled);
  EXPECT_TRUE(read->OpenSubtitlesEnabled);
  EXPECT_EQ(read->OpenSubtitlesAPIKey, "os-key");
  // The password keeps its outer spaces through sealing and opening, while the key above lost its
  // own.
  EXPECT_EQ(read->OpenSubtitlesPassword, " pass word ");

  // Switched on with a key of spaces reads back off, with no key.
  p.OpenSubtitlesAPIKey = "   ";
  // OpenSubtitlesEnabled is still true in p, so reading it back as false is the work of the
  // normaliser.
  ASSERT_TRUE(store->SetSubtitlePolicy(ctx, p).has_value());
  read = store->SubtitlePolicy(ctx);
  EXPECT_FALSE(read->OpenSubtitlesEnabled);
  EXPECT_EQ(read->OpenSubtitlesAPIKey, "");

  exec("TRUNCATE app_settings");
  // A string where a boolean belongs fails the read with an error naming the document, instead of
  // giving the default.
  put("subtitle_policy", R"({"bazarrEnabled": "yes"})");
  EXPECT_THAT(store->SubtitlePolicy(ctx).error().message(),
              StartsWith("store: decode subtitle policy: json: cannot unmarshal string"));
}

TEST_F(ServiceDocuments, TheImportStateIsStoredExactlyAsGiven) {
  TracearrImportState s;
  s.LastError = "tracearr history: status 502: bad gateway";
  ASSERT_TRUE(store->SetTracearrImportState(ctx, s).has_value());
  // The whole text is compared to show that unset times are left out and that no updatedAt is
  // added.
  EXPECT_EQ(stored("tracearr_import_state"),
            R"({"lastError": "tracearr history: status 502: bad gateway"})");
  auto read = store->TracearrImportState(ctx);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->LastIncrementalAt.has_value());
  EXPECT_FALSE(read->LastFullAt.has_value());
  EXPECT_EQ(read->LastError, s.LastError);

  s.LastError.clear();
  s.LastFullAt = *Time::parseRFC3339("2026-03-01T04:00:00Z");
  // This is 15:05:06.5 UTC on the day before, earlier than the full import above. It is stored all
  // the same, and both the offset and the half second must survive the round trip.
  s.LastIncrementalAt = *Time::parseRFC3339("2026-03-01T04:05:06.5+13:00");
  ASSERT_TRUE(store->SetTracearrImportState(ctx, s).has_value());
  read = store->TracearrImportState(ctx);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->LastIncrementalAt->formatRFC3339Nano(), "2026-03-01T04:05:06.5+13:00");
  EXPECT_EQ(read->LastFullAt->formatRFC3339Nano(), "2026-03-01T04:00:00Z");
  // A write replaces the whole document, so the earlier error does not linger.
  EXPECT_EQ(read->LastError, "");
}

TEST_F(ServiceDocuments, AFailedReadOrWriteNamesTheDocument) {
  // With the store closed each call below must fail at the database, and the start of its message
  // must tell a read from a write.
  store->Close();
  EXPECT_THAT(store->Integrations(ctx).error().message(), StartsWith("store: read integrations: "));
  EXPECT_THAT(store->SubtitlePolicy(ctx).error().message(),
              StartsWith("store: read subtitle policy: "));
  EXPECT_THAT(store->TracearrImportState(ctx).error().message(),
              StartsWith("store: read tracearr import state: "));
  EXPECT_THAT(store->SetTracearrImportState(ctx, {}).error().message(),
              StartsWith("store: write tracearr import state: "));
  // An empty policy passes normalising and sealing, so the error comes from the write itself.
  EXPECT_THAT(store->SetSubtitlePolicy(ctx, {}).error().message(),
              StartsWith("store: write subtitle policy: "));
}

}  // namespace
}  // namespace halvo::store
