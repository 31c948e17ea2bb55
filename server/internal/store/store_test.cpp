// Opening the store, the schema script and credentials at rest.
#include "store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "platform/core/crypto.h"
#include "store/test_support.h"
#include "testing/pg_fixture.h"

namespace halvo::store {

extern const std::string_view kSchemaSql;

namespace {

namespace pg = platform::pg;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kTestSecretsKey;
using ::testing::StartsWith;

const platform::Context kBg = platform::Context::background();

const std::set<std::string> kTables = {"sessions",
                                       "pending_revocations",
                                       "installer_sign_outs",
                                       "proven_sources",
                                       "device_versions",
                                       "library_items",
                                       "external_media_ratings",
                                       "item_rating_refs",
                                       "sync_runs",
                                       "app_settings",
                                       "row_events",
                                       "journey_events",
                                       "search_history",
                                       "user_shows",
                                       "user_notification_preferences",
                                       "user_notifications",
                                       "sonarr_series_status_history",
                                       "sonarr_lifecycle_scan_state",
                                       "tracearr_sessions",
                                       "recommendation_user_profiles",
                                       "recommendation_actions",
                                       "recommendation_onboarding",
                                       "for_you_candidates",
                                       "user_preferences",
                                       "user_preference_revisions",
                                       "user_preference_acks",
                                       "user_themes",
                                       "downloaded_subtitles",
                                       "media_requests",
                                       "login_events",
                                       "admin_events",
                                       "scheduled_task_runs",
                                       "scheduled_task_settings",
                                       "integration_deliveries"};

const std::set<std::string> kIndexes = {"sessions_emby_user_idx",
                                        "sessions_last_seen_idx",
                                        "sessions_user_device_idx",
                                        "sessions_username_idx",
                                        "proven_sources_door_time_idx",
                                        "device_versions_recent_idx",
                                        "library_items_search_idx",
                                        "library_items_genres_idx",
                                        "library_items_type_created_idx",
                                        "library_items_synced_idx",
                                        "external_media_ratings_fetched_idx",
                                        "sync_runs_started_idx",
                                        "row_events_time_idx",
                                        "row_events_row_idx",
                                        "row_events_user_time_idx",
                                        "journey_events_journey_sequence_idx",
                                        "journey_events_user_time_idx",
                                        "journey_events_feature_time_idx",
                                        "journey_events_time_idx",
                                        "journey_events_opening_time_idx",
                                        "search_history_user_time_idx",
                                        "user_shows_user_added_idx",
                                        "user_notifications_user_created_idx",
                                        "sonarr_series_status_history_series_time_idx",
                                        "tracearr_sessions_user_time_idx",
                                        "tracearr_sessions_username_time_idx",
                                        "tracearr_sessions_emby_item_idx",
                                        "tracearr_sessions_emby_series_idx",
                                        "recommendation_actions_user_idx",
                                        "recommendation_profiles_dirty_idx",
                                        "for_you_candidates_user_rank_idx",
                                        "for_you_candidates_user_runtime_rank_idx",
                                        "user_preference_revisions_user_idx",
                                        "user_preference_acks_user_revision_idx",
                                        "downloaded_subtitles_item_idx",
                                        "media_requests_user_requested_idx",
                                        "login_events_time_idx",
                                        "login_events_device_time_idx",
                                        "login_events_user_time_idx",
                                        "login_events_ip_idx",
                                        "login_events_signed_in_name_idx",
                                        "admin_events_time_idx",
                                        "admin_events_unread_idx",
                                        "admin_events_type_time_idx",
                                        "scheduled_task_runs_task_idx",
                                        "scheduled_task_runs_time_idx",
                                        "integration_deliveries_idx"};

// A fresh database of the test's own (the suite database is already migrated), with a store
// and a raw pool on it.
struct FreshDb {
  std::unique_ptr<halvo::testing::PgFixture> fixture;
  std::optional<Store> store;
  std::optional<pg::Pool> raw;

  static FreshDb make(std::string_view label) {
    FreshDb f;
    auto fx = halvo::testing::PgFixture::create(label);
    EXPECT_TRUE(fx.has_value()) << fx.error().message();
    if (!fx) return f;
    f.fixture = std::move(*fx);
    auto s = Store::Open(kBg, f.fixture->url(), kTestSecretsKey);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    if (s) f.store.emplace(std::move(*s));
    auto p = pg::Pool::create(f.fixture->url());
    if (p) f.raw.emplace(std::move(*p));
    return f;
  }
  ~FreshDb() {
    if (store) store->Close();
    if (raw) raw->close();
  }
  FreshDb() = default;
  FreshDb(FreshDb&&) = default;

  void exec(std::string_view sql) {
    auto st = raw->execScript(kBg, sql);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  std::set<std::string> names(std::string_view sql) {
    std::set<std::string> out;
    auto rows = raw->query(kBg, sql);
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    if (!rows) return out;
    for (const pg::Row& r : *rows) out.insert(*r.get<std::string>(0));
    return out;
  }
  // Every column, index, constraint and trigger of the public schema, one per line.
  std::string schemaText() {
    auto row = raw->queryRow(
        kBg,
        "SELECT string_agg(x, E'\\n' ORDER BY x) FROM ("
        "SELECT format('%s.%s %s %s %s', table_name, column_name, data_type, is_nullable, "
        "coalesce(column_default, '')) AS x FROM information_schema.columns "
        "WHERE table_schema = 'public' "
        "UNION ALL SELECT indexdef FROM pg_indexes WHERE schemaname = 'public' "
        "UNION ALL SELECT conrelid::regclass || ' ' || conname || ' ' || "
        "pg_get_constraintdef(oid) FROM pg_constraint "
        "WHERE connamespace = 'public'::regnamespace "
        "UNION ALL SELECT pg_get_triggerdef(oid) FROM pg_trigger WHERE NOT tgisinternal) s");
    EXPECT_TRUE(row.has_value()) << row.error().message();
    return row ? *row->get<std::string>(0) : "";
  }
};

bool skipWithoutDb() { return !halvo::testing::PgFixture::available(); }

// --- schema --------------------------------------------------------------------------------------

TEST(Migrate, FreshDatabaseGetsEveryTableAndIndexAndASecondRunChangesNothing) {
  if (skipWithoutDb()) GTEST_SKIP() << "no PostgreSQL";
  auto db = FreshDb::make("migrate fresh");
  ASSERT_TRUE(db.store);
  auto st = db.store->Migrate(kBg);
  ASSERT_TRUE(st.has_value()) << st.error().message();

  EXPECT_EQ(db.names("SELECT table_name::text FROM information_schema.tables "
                     "WHERE table_schema = 'public'"),
            kTables);
  EXPECT_EQ(db.names("SELECT indexname::text FROM pg_indexes WHERE schemaname = 'public' "
                     "AND indexname LIKE '%\\_idx'"),
            kIndexes);

  const std::string before = db.schemaText();
  for (const char* trigger : {"sessions_changed", "sessions_deleted", "sessions_emptied"}) {
    EXPECT_THAT(before, HasSubstr(std::string("CREATE TRIGGER ") + trigger + " AFTER")) << trigger;
  }
  db.exec(
      "INSERT INTO sessions (token_hash, emby_user_id, emby_token, username, device_id) "
      "VALUES ('\\x01', 'u1', 't', 'ann', 'd1');"
      "INSERT INTO app_settings (key, value) VALUES ('maintenance', '{\"enabled\": true}')");
  st = db.store->Migrate(kBg);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(db.schemaText(), before);
  EXPECT_EQ(db.names("SELECT emby_user_id FROM sessions"), std::set<std::string>{"u1"});
  auto m = db.store->Maintenance(kBg);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->Enabled);
}

// The gateway runs on PostgreSQL 12 and later, so the script may use nothing a later release
// added. Only the statements are read: comments may name anything.
TEST(Migrate, TheScriptKeepsToWhatPostgreSQL12Knows) {
  std::string statements;
  for (std::string_view rest = kSchemaSql; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    statements.append(line.substr(0, line.find("--"))).push_back('\n');
  }
  const struct {
    const char* form;
    const char* since;
  } later[] = {
      {R"(\bOR\s+REPLACE\s+TRIGGER\b)", "14"},
      {R"(\bgen_random_uuid\b)", "13"},
      {R"(\bWITH\s+TIES\b)", "13"},
      {R"(\b(jsonb_set_lax|trim_scale|min_scale)\b)", "13"},
      {R"(\b(range_agg|range_intersect_agg|date_bin|string_to_table|trim_array|unistr|bit_count)\b)",
       "14"},
      {R"(\bmultirange\b|\bCOMPRESSION\b|\bSEARCH\s+(DEPTH|BREADTH)\s+FIRST\b)", "14"},
      {R"(\bNULLS\s+NOT\s+DISTINCT\b|\bMERGE\s+INTO\b)", "15"},
      {R"(\bregexp_(count|like|substr|instr)\b)", "15"},
      {R"(\b(any_value|array_shuffle|array_sample|random_normal)\b|\bIS\s+JSON\b)", "16"},
      {R"(\bjson_(object|array)\s*\()", "16"},
  };
  for (const auto& f : later) {
    const std::regex re(f.form, std::regex::icase);
    std::smatch m;
    EXPECT_FALSE(std::regex_search(statements, m, re))
        << "PostgreSQL " << f.since << " form in the schema: " << m.str();
  }
}

TEST(Migrate, TwoGatewaysStartingTogetherBothSucceed) {
  if (skipWithoutDb()) GTEST_SKIP() << "no PostgreSQL";
  // Unserialised, concurrent CREATE TABLE IF NOT EXISTS statements collide on the catalogue;
  // a few fresh databases make a lucky interleaving unlikely to hide that.
  for (int round = 0; round < 3; ++round) {
    auto db = FreshDb::make("migrate race");
    ASSERT_TRUE(db.store);
    auto second = Store::Open(kBg, db.fixture->url(), kTestSecretsKey);
    ASSERT_TRUE(second.has_value());
    Status a, b;
    std::thread t([&] { a = db.store->Migrate(kBg); });
    b = second->Migrate(kBg);
    t.join();
    second->Close();
    EXPECT_TRUE(a.has_value()) << a.error().message();
    EXPECT_TRUE(b.has_value()) << b.error().message();
    EXPECT_EQ(db.names("SELECT table_name::text FROM information_schema.tables "
                       "WHERE table_schema = 'public'")
                  .size(),
              kTables.size());
  }
}

TEST(Migrate, UpgradesAnOlderDatabaseAndKeepsOneSessionPerUserAndDevice) {
  if (skipWithoutDb()) GTEST_SKIP() << "no PostgreSQL";
  auto db = FreshDb::make("migrate legacy");
  ASSERT_TRUE(db.store);
  // The shape of these tables before devices had names and client identities, with the
  // duplicates older builds could leave behind.
  db.exec(R"sql(
    CREATE TABLE sessions (
      token_hash BYTEA PRIMARY KEY,
      emby_user_id TEXT NOT NULL,
      emby_token TEXT NOT NULL,
      username TEXT NOT NULL,
      server_id TEXT NOT NULL DEFAULT '',
      device_id TEXT NOT NULL DEFAULT '',
      created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
      last_seen_at TIMESTAMPTZ NOT NULL DEFAULT now()
    );
    CREATE INDEX sessions_emby_user_idx ON sessions (emby_user_id);
    CREATE TABLE journey_events (
      id BIGSERIAL PRIMARY KEY,
      occurred_at TIMESTAMPTZ NOT NULL DEFAULT now(),
      emby_user_id TEXT NOT NULL,
      journey_id TEXT NOT NULL,
      sequence INTEGER NOT NULL DEFAULT 0,
      category TEXT NOT NULL,
      action TEXT NOT NULL,
      screen TEXT NOT NULL DEFAULT '',
      feature TEXT NOT NULL DEFAULT '',
      source TEXT NOT NULL DEFAULT '',
      target TEXT NOT NULL DEFAULT '',
      item_id TEXT NOT NULL DEFAULT '',
      item_type TEXT NOT NULL DEFAULT '',
      outcome TEXT NOT NULL DEFAULT ''
    );
    CREATE TABLE recommendation_user_profiles (
      emby_user_id TEXT PRIMARY KEY,
      tracearr_user_id TEXT NOT NULL DEFAULT '',
      tracearr_username TEXT NOT NULL DEFAULT '',
      source_session_count INT NOT NULL DEFAULT 0,
      mean_completion_ratio REAL NOT NULL DEFAULT 0,
      typical_session_minutes INT NOT NULL DEFAULT 0,
      genre_affinity JSONB NOT NULL DEFAULT '{}'::jsonb,
      title_affinity JSONB NOT NULL DEFAULT '{}'::jsonb,
      studio_affinity JSONB NOT NULL DEFAULT '{}'::jsonb,
      codec_outcomes JSONB NOT NULL DEFAULT '{}'::jsonb,
      signals_through TIMESTAMPTZ,
      built_at TIMESTAMPTZ,
      pool_built_at TIMESTAMPTZ,
      dirty_since TIMESTAMPTZ DEFAULT now(),
      last_error TEXT NOT NULL DEFAULT ''
    );
    INSERT INTO recommendation_user_profiles VALUES ('u1');
    INSERT INTO sessions (token_hash, emby_user_id, emby_token, username, device_id, last_seen_at)
    VALUES
      ('\x01', 'u1', 'old-token', 'ann', 'd1', '2025-01-01T10:00:00Z'),
      ('\x02', 'u1', 'newer-token', 'ann', 'd1', '2025-01-01T11:00:00Z'),
      ('\x04', 'u1', 'tie-small', 'ann', 'd2', '2025-01-01T10:00:00Z'),
      ('\x05', 'u1', 'tie-great', 'ann', 'd2', '2025-01-01T10:00:00Z'),
      ('\x03', 'u2', 'only', 'bob', 'd1', '2025-01-01T09:00:00Z');
  )sql");
  auto st = db.store->Migrate(kBg);
  ASSERT_TRUE(st.has_value()) << st.error().message();

  EXPECT_EQ(db.names("SELECT encode(token_hash, 'hex') FROM sessions"),
            (std::set<std::string>{"02", "05", "03"}));
  EXPECT_TRUE(db.names("SELECT indexname::text FROM pg_indexes "
                       "WHERE indexname = 'sessions_user_device_idx'")
                  .contains("sessions_user_device_idx"));

  // Tokens stored in clear by an earlier build read as they are; new columns take defaults.
  auto s = db.store->SessionByTokenHash(kBg, std::string("\x05", 1));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->EmbyToken, "tie-great");
  EXPECT_EQ(s->DeviceName, "Halvo TV");
  EXPECT_EQ(s->ClientVersion, "");
  EXPECT_EQ(s->ClientProtocol, "");
  EXPECT_TRUE(s->ClientCapabilities.empty());

  EXPECT_EQ(db.names("SELECT column_name::text FROM information_schema.columns "
                     "WHERE table_name = 'journey_events' AND column_name = 'item_name' "
                     "UNION ALL SELECT column_name::text FROM information_schema.columns "
                     "WHERE table_name = 'recommendation_user_profiles' AND column_name IN "
                     "('context_affinity', 'algorithm_version', 'weighted_profile')"),
            (std::set<std::string>{"item_name", "context_affinity", "algorithm_version",
                                   "weighted_profile"}));
  EXPECT_EQ(db.names("SELECT context_affinity::text || algorithm_version || "
                     "weighted_profile::text FROM recommendation_user_profiles"),
            std::set<std::string>{"{}{}"});
}

TEST(Migrate, AFailingStatementLeavesTheDatabaseAsItWas) {
  if (skipWithoutDb()) GTEST_SKIP() << "no PostgreSQL";
  auto db = FreshDb::make("migrate failure");
  ASSERT_TRUE(db.store);
  // A table of the same name but another shape: the script gets as far as its index.
  db.exec("CREATE TABLE device_versions (device_id TEXT)");
  auto st = db.store->Migrate(kBg);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "store: migrate: ERROR: column \"last_seen_at\" does not exist (SQLSTATE 42703)");
  EXPECT_EQ(db.names("SELECT table_name::text FROM information_schema.tables "
                     "WHERE table_schema = 'public'"),
            std::set<std::string>{"device_versions"});
}

// --- opening -------------------------------------------------------------------------------------

TEST(Open, FailuresNameTheStepAndHideThePassword) {
  auto bad =
      Store::Open(kBg, "postgres://halvo:Sekr3t@db/halvo?pool_max_conns=many", kTestSecretsKey);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), StartsWith("store: connect: "));
  EXPECT_THAT(bad.error().message(), ::testing::Not(HasSubstr("Sekr3t")));

  // Nothing listens on port 1 of loopback.
  auto refused = Store::Open(kBg, "postgres://halvo:Sekr3t@127.0.0.1:1/halvo?connect_timeout=5",
                             kTestSecretsKey);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), StartsWith("store: ping: "));
  EXPECT_THAT(refused.error().message(), ::testing::Not(HasSubstr("Sekr3t")));

  auto noKey = Store::Open(kBg, "postgres://halvo@127.0.0.1:1/halvo", "");
  ASSERT_FALSE(noKey.has_value());
  EXPECT_EQ(noKey.error().message(), "store: secrets key is empty");
}

// --- credentials at rest -------------------------------------------------------------------------

class Credentials : public testing::StoreTest {};

TEST_F(Credentials, SealedValuesOpenAgainAndNeverRepeat) {
  auto a = store->SealCredential("emby-token-123");
  auto b = store->SealCredential("emby-token-123");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_THAT(*a, StartsWith("enc:v1:"));
  EXPECT_THAT(*a, ::testing::Not(HasSubstr("emby-token-123")));
  EXPECT_NE(*a, *b);  // a fresh nonce each time
  EXPECT_EQ(*store->OpenCredential(*a), "emby-token-123");
  EXPECT_EQ(*store->OpenCredential(*b), "emby-token-123");

  // Values written in clear by an earlier build read as they are; empty stays empty.
  EXPECT_EQ(*store->OpenCredential("https://discord.example/hook"), "https://discord.example/hook");
  EXPECT_EQ(*store->SealCredential(""), "");
  EXPECT_EQ(*store->OpenCredential(""), "");
}

TEST_F(Credentials, AValueThatDoesNotOpenIsAnErrorNeverTheSealedText) {
  auto sealed = *store->SealCredential("secret");
  std::string tampered = sealed;
  // One byte of the ciphertext changed (the middle of the text, clear of base64 padding bits).
  char& c = tampered[kSealedPrefix.size() + 20];
  c = c == 'A' ? 'B' : 'A';

  auto other = Store::Open(ctx, databaseUrl(), "another key");
  ASSERT_TRUE(other.has_value());
  struct Case {
    const Store* store;
    std::string stored;
    std::string want;
  };
  const Case cases[] = {
      {&*store, tampered, "store: open credential: cipher: message authentication failed"},
      {&*other, sealed, "store: open credential: cipher: message authentication failed"},
      {&*store, "enc:v1:c2hvcnQ=", "store: open credential: cipher: message authentication failed"},
      {&*store, "enc:v1:not base64!",
       "store: open credential: illegal base64 data at input byte 3"},
  };
  for (const Case& c : cases) {
    auto r = c.store->OpenCredential(c.stored);
    ASSERT_FALSE(r.has_value()) << c.stored;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(r.error().is(ErrCredentialUnreadable)) << c.stored;
  }
  other->Close();
}

TEST_F(Credentials, SessionTokensAreStoredSealedAndATamperedOneFailsTheRead) {
  exec("TRUNCATE sessions");
  Session s;
  s.TokenHash = platform::sha256("gateway-token");
  s.EmbyUserID = "u1";
  s.EmbyToken = "emby-access-token";
  s.Username = "ann";
  s.DeviceID = "d1";
  s.DeviceName = "Lounge";
  ASSERT_TRUE(store->CreateSession(ctx, s).has_value());

  auto stored = scalar<std::string>("SELECT emby_token FROM sessions");
  EXPECT_THAT(stored, StartsWith("enc:v1:"));
  EXPECT_THAT(stored, ::testing::Not(HasSubstr("emby-access-token")));
  EXPECT_EQ(store->SessionByTokenHash(ctx, s.TokenHash)->EmbyToken, "emby-access-token");

  exec("UPDATE sessions SET emby_token = $1", {stored.substr(0, stored.size() - 4) + "AAA="});
  auto r = store->SessionByTokenHash(ctx, s.TokenHash);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "store: load session: open credential: cipher: message authentication failed");
  EXPECT_TRUE(r.error().is(ErrCredentialUnreadable));
}

TEST_F(Credentials, UnderAnotherSecretsKeyStoredSignInsDoNotOpenAndSettingsCredentialsReadAsUnset) {
  exec("TRUNCATE sessions, app_settings");
  EXPECT_TRUE(store->TryStoredCredential(ctx).has_value());  // nothing sealed yet

  const auto session = [](std::string token, std::string user, std::string device) {
    Session s;
    s.TokenHash = platform::sha256(token);
    s.EmbyUserID = std::move(user);
    s.EmbyToken = "emby-" + token;
    s.Username = "ann";
    s.DeviceID = std::move(device);
    s.DeviceName = "Lounge " + s.DeviceID;
    return s;
  };
  const Session lounge = session("tok-1", "u1", "d1");
  ASSERT_TRUE(store->CreateSession(ctx, lounge).has_value());
  ASSERT_TRUE(store->CreateSession(ctx, session("tok-2", "u2", "d2")).has_value());
  MDBListSettings mdb;
  mdb.Enabled = true;
  mdb.APIKey = "mdb-key";
  mdb.Sources = {"trakt"};
  ASSERT_TRUE(store->SetMDBListSettings(ctx, mdb).has_value());
  store::SubtitlePolicy subs;
  subs.OpenSubtitlesEnabled = true;
  subs.OpenSubtitlesAPIKey = "os-key";
  subs.OpenSubtitlesUsername = "viewer";
  subs.OpenSubtitlesPassword = "pw";
  ASSERT_TRUE(store->SetSubtitlePolicy(ctx, subs).has_value());
  IntegrationSettings hooks;
  Integration hook;
  hook.ID = "w1";
  hook.Enabled = true;
  hook.URL = "https://hooks.example/1/tok";
  hooks.Integrations.push_back(hook);
  ASSERT_TRUE(store->SetIntegrations(ctx, hooks).has_value());
  EXPECT_TRUE(store->TryStoredCredential(ctx).has_value());

  auto other = Store::Open(ctx, databaseUrl(), "another key");
  ASSERT_TRUE(other.has_value());
  auto tried = other->TryStoredCredential(ctx);
  ASSERT_FALSE(tried.has_value());
  EXPECT_TRUE(tried.error().is(ErrCredentialUnreadable)) << tried.error().message();

  // A sign-in: the one lookup says which, the others pass over it.
  auto looked = other->SessionByTokenHash(ctx, lounge.TokenHash);
  ASSERT_FALSE(looked.has_value());
  EXPECT_TRUE(looked.error().is(ErrCredentialUnreadable)) << looked.error().message();
  EXPECT_TRUE(other->NewestSession(ctx).error().is(ErrNotFound));
  EXPECT_THAT(*other->ActiveRecommendationUsers(ctx), IsEmpty());
  auto devices = other->SessionsForUser(ctx, "u1");
  ASSERT_TRUE(devices.has_value()) << devices.error().message();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(devices->front().DeviceID, "d1");
  EXPECT_EQ(devices->front().EmbyToken, "");

  // A television signing in again replaces its row; that sign-in opens, the other still does not.
  Session again = session("tok-3", "u1", "d1");
  ASSERT_TRUE(other->CreateSession(ctx, again).has_value());
  EXPECT_EQ(other->SessionByTokenHash(ctx, again.TokenHash)->EmbyToken, "emby-tok-3");
  EXPECT_EQ(other->NewestSession(ctx)->EmbyToken, "emby-tok-3");
  auto active = other->ActiveRecommendationUsers(ctx);
  ASSERT_TRUE(active.has_value());
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ(active->front().EmbyUserID, "u1");
  EXPECT_TRUE(other->TryStoredCredential(ctx).has_value());  // the newest session opens
  // A gateway holding the first key on the same database then sees u1 on another television:
  // the newest row, which this key cannot open. What this key can open still serves it.
  ASSERT_TRUE(store->CreateSession(ctx, session("tok-4", "u1", "d4")).has_value());
  exec("UPDATE sessions SET last_seen_at = now() + interval '1 minute' WHERE device_id = 'd4'");
  EXPECT_EQ(store->NewestSession(ctx)->EmbyToken, "emby-tok-4");
  EXPECT_EQ(other->NewestSession(ctx)->EmbyToken, "emby-tok-3");
  active = other->ActiveRecommendationUsers(ctx);
  ASSERT_TRUE(active.has_value());
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ(active->front().EmbyToken, "emby-tok-3");
  active = store->ActiveRecommendationUsers(ctx);
  ASSERT_TRUE(active.has_value());
  ASSERT_EQ(active->size(), 2u);
  EXPECT_EQ(active->at(0).EmbyToken, "emby-tok-4");
  EXPECT_EQ(active->at(1).EmbyToken, "emby-tok-2");

  // The settings' credentials read as not set, the rest of each document as it was.
  auto readMDB = other->MDBListSettings(ctx);
  ASSERT_TRUE(readMDB.has_value()) << readMDB.error().message();
  EXPECT_EQ(readMDB->APIKey, "");
  EXPECT_THAT(readMDB->Sources, ElementsAre("trakt"));
  auto readSubs = other->SubtitlePolicy(ctx);
  ASSERT_TRUE(readSubs.has_value()) << readSubs.error().message();
  EXPECT_FALSE(readSubs->OpenSubtitlesEnabled);
  EXPECT_EQ(readSubs->OpenSubtitlesAPIKey, "");
  EXPECT_EQ(readSubs->OpenSubtitlesPassword, "");
  EXPECT_EQ(readSubs->OpenSubtitlesUsername, "viewer");
  auto readHooks = other->Integrations(ctx);
  ASSERT_TRUE(readHooks.has_value()) << readHooks.error().message();
  ASSERT_EQ(readHooks->Integrations.size(), 1u);
  EXPECT_EQ(readHooks->Integrations[0].URL, "");
  EXPECT_FALSE(readHooks->Integrations[0].Enabled);
  // With the sessions gone, a settings document's sealed value is the one tried.
  exec("TRUNCATE sessions");
  EXPECT_FALSE(other->TryStoredCredential(ctx).has_value());
  EXPECT_TRUE(store->TryStoredCredential(ctx).has_value());
  other->Close();
}

}  // namespace
}  // namespace halvo::store
