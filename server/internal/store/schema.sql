-- The gateway's whole schema. Applied at every start as one script in one implicit
-- transaction: every statement is a no-op once its effect is present, so the script both
-- creates a new database and upgrades an older one in place; there is no version table.
-- Keep each table's statements together and in this order (for_you_candidates refers to
-- library_items, so that one must come first).

-- Gateway sessions: one row per (Emby user, device); only the SHA-256 of the bearer token is
-- kept, and the Emby token is sealed by the store before it gets here.
CREATE TABLE IF NOT EXISTS sessions (
  token_hash BYTEA PRIMARY KEY,
  emby_user_id TEXT NOT NULL,
  emby_token TEXT NOT NULL,
  username TEXT NOT NULL,
  server_id TEXT NOT NULL DEFAULT '',
  device_id TEXT NOT NULL DEFAULT '',
  device_name TEXT NOT NULL DEFAULT 'Halvo TV',
  client_version TEXT NOT NULL DEFAULT '',
  client_protocol TEXT NOT NULL DEFAULT '',
  client_capabilities TEXT[] NOT NULL DEFAULT '{}',
  created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  last_seen_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
-- Databases made before devices had names and client identities get them here; existing
-- rows take the defaults.
ALTER TABLE sessions ADD COLUMN IF NOT EXISTS device_name TEXT NOT NULL DEFAULT 'Halvo TV';
ALTER TABLE sessions ADD COLUMN IF NOT EXISTS client_version TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN IF NOT EXISTS client_protocol TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN IF NOT EXISTS client_capabilities TEXT[] NOT NULL DEFAULT '{}';
-- Older builds could keep several rows for one user on one device; the unique index below
-- can't be built over them. Keep the most recently seen row (on a tie, the one with the
-- greatest token hash); once the index exists this finds nothing to delete.
DELETE FROM sessions s
USING sessions o
WHERE o.emby_user_id = s.emby_user_id
  AND o.device_id = s.device_id
  AND (o.last_seen_at > s.last_seen_at
       OR (o.last_seen_at = s.last_seen_at AND o.token_hash > s.token_hash));
CREATE INDEX IF NOT EXISTS sessions_emby_user_idx ON sessions (emby_user_id);
CREATE INDEX IF NOT EXISTS sessions_last_seen_idx ON sessions (last_seen_at);
CREATE UNIQUE INDEX IF NOT EXISTS sessions_user_device_idx ON sessions (emby_user_id, device_id);
-- The sign-in guard's question: which televisions hold a session under a typed user name.
CREATE INDEX IF NOT EXISTS sessions_username_idx ON sessions (lower(username));
-- Gateways keep sessions they read here in memory while Redis is out of reach, and drop one
-- as soon as its row is deleted or changes what a copy holds: each such change is announced,
-- once it commits, on the channel "halvo_sessions" with the (old) token hash in hex, and an
-- emptied table with "*". A touch (last_seen_at only) announces nothing. The triggers are
-- dropped and made again (PostgreSQL 12 and 13 have no CREATE OR REPLACE TRIGGER); inside the
-- script's one transaction no change to sessions can slip between the two.
CREATE OR REPLACE FUNCTION halvo_session_changed() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'TRUNCATE' THEN
    PERFORM pg_notify('halvo_sessions', '*');
  ELSE
    PERFORM pg_notify('halvo_sessions', encode(OLD.token_hash, 'hex'));
  END IF;
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS sessions_deleted ON sessions;
CREATE TRIGGER sessions_deleted AFTER DELETE ON sessions
  FOR EACH ROW EXECUTE FUNCTION halvo_session_changed();
DROP TRIGGER IF EXISTS sessions_changed ON sessions;
CREATE TRIGGER sessions_changed
  AFTER UPDATE OF token_hash, emby_user_id, emby_token, username, server_id, device_id,
    device_name, client_version, client_protocol, client_capabilities ON sessions
  FOR EACH ROW
  WHEN ((OLD.token_hash, OLD.emby_user_id, OLD.emby_token, OLD.username, OLD.server_id,
         OLD.device_id, OLD.device_name, OLD.client_version, OLD.client_protocol,
         OLD.client_capabilities)
        IS DISTINCT FROM
        (NEW.token_hash, NEW.emby_user_id, NEW.emby_token, NEW.username, NEW.server_id,
         NEW.device_id, NEW.device_name, NEW.client_version, NEW.client_protocol,
         NEW.client_capabilities))
  EXECUTE FUNCTION halvo_session_changed();
DROP TRIGGER IF EXISTS sessions_emptied ON sessions;
CREATE TRIGGER sessions_emptied AFTER TRUNCATE ON sessions
  FOR EACH STATEMENT EXECUTE FUNCTION halvo_session_changed();

-- Sessions that ended while their Redis copy could not be deleted (Redis out of reach): the
-- copy would keep the token working until it expires. Kept here, not only in memory, so that a
-- gateway started meanwhile still ignores the copy and goes on deleting it. A row goes once
-- Redis has taken the deletion or the copy has expired (expires_at).
CREATE TABLE IF NOT EXISTS pending_revocations (
  token_hash BYTEA PRIMARY KEY,
  expires_at TIMESTAMPTZ NOT NULL
);

-- Installer and console browser sessions signed out before their end. Such a session lives only
-- in its signed cookie, so without this a copy of the cookie would go on opening the console
-- until it expires. Keyed by the session's id (the random part of its cookie, which renewals
-- keep); a row outlives every cookie of that session (expires_at), then goes with the next
-- sign-out.
CREATE TABLE IF NOT EXISTS installer_sign_outs (
  session_id BYTEA PRIMARY KEY,
  expires_at TIMESTAMPTZ NOT NULL
);

-- The client addresses that proved a token door's credential (the admin token or a console
-- session at "admin", Radarr's token at "webhook", the release token at "release"), for which
-- the door keeps room when a flood fills its throttle: kept here so that the room outlasts a
-- restart and holds at every gateway on the database. An address is kept as the throttle counts
-- it (an IPv4 address, an IPv6 /64 as "2001:db8:1:2::/64"), never with the credential. proven_at
-- is its latest proof as written (renewed once it is over a minute old). Bounded per door by the
-- writer, which drops the least recently proven past the door's bound; no age ends a row, as none
-- ends the room it keeps.
CREATE TABLE IF NOT EXISTS proven_sources (
  door TEXT NOT NULL,
  address TEXT NOT NULL,
  proven_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  PRIMARY KEY (door, address)
);
CREATE INDEX IF NOT EXISTS proven_sources_door_time_idx ON proven_sources (door, proven_at DESC);

-- Every app version a television has reported; it belongs to the set, not the user, so it
-- survives sign-outs.
CREATE TABLE IF NOT EXISTS device_versions (
  device_id TEXT NOT NULL,
  client_version TEXT NOT NULL,
  first_seen_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  last_seen_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  PRIMARY KEY (device_id, client_version)
);
CREATE INDEX IF NOT EXISTS device_versions_recent_idx ON device_versions (device_id, last_seen_at DESC);

-- The mirror of the Emby catalogue. Search uses the 'simple' configuration: titles are proper
-- nouns, and stemming them does more harm than good.
CREATE TABLE IF NOT EXISTS library_items (
  id TEXT PRIMARY KEY,
  type TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  series_id TEXT NOT NULL DEFAULT '',
  series_name TEXT NOT NULL DEFAULT '',
  production_year INT,
  community_rating REAL,
  genres TEXT[] NOT NULL DEFAULT '{}',
  studios TEXT[] NOT NULL DEFAULT '{}',
  date_created TIMESTAMPTZ,
  search_text TEXT NOT NULL DEFAULT '',
  payload JSONB NOT NULL,
  synced_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  search_tsv TSVECTOR GENERATED ALWAYS AS (to_tsvector('simple', search_text)) STORED
);
CREATE INDEX IF NOT EXISTS library_items_search_idx ON library_items USING GIN (search_tsv);
CREATE INDEX IF NOT EXISTS library_items_genres_idx ON library_items USING GIN (genres);
CREATE INDEX IF NOT EXISTS library_items_type_created_idx ON library_items (type, date_created DESC);
CREATE INDEX IF NOT EXISTS library_items_synced_idx ON library_items (synced_at);

-- External ratings, keyed by a title's identity at an outside catalogue; the whole list is
-- kept and filtered when read.
CREATE TABLE IF NOT EXISTS external_media_ratings (
  media_type TEXT NOT NULL,
  provider TEXT NOT NULL,
  provider_id TEXT NOT NULL,
  ratings JSONB NOT NULL DEFAULT '[]'::jsonb,
  fetched_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  PRIMARY KEY (media_type, provider, provider_id)
);
CREATE INDEX IF NOT EXISTS external_media_ratings_fetched_idx ON external_media_ratings (fetched_at);

-- Which outside identity an Emby item has, learned while browsing. No foreign key: items the
-- import hasn't read yet may be named here.
CREATE TABLE IF NOT EXISTS item_rating_refs (
  item_id TEXT PRIMARY KEY,
  media_type TEXT NOT NULL,
  provider TEXT NOT NULL,
  provider_id TEXT NOT NULL,
  updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- Library import runs.
CREATE TABLE IF NOT EXISTS sync_runs (
  id BIGSERIAL PRIMARY KEY,
  kind TEXT NOT NULL,
  trigger TEXT NOT NULL DEFAULT 'schedule',
  status TEXT NOT NULL,
  started_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  finished_at TIMESTAMPTZ,
  items_seen INT NOT NULL DEFAULT 0,
  items_upserted INT NOT NULL DEFAULT 0,
  items_removed INT NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS sync_runs_started_idx ON sync_runs (started_at DESC);

-- Operator settings: one JSON document per key.
CREATE TABLE IF NOT EXISTS app_settings (
  key TEXT PRIMARY KEY,
  value JSONB NOT NULL,
  updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- Home-row engagement, append-only; reports aggregate it when read.
CREATE TABLE IF NOT EXISTS row_events (
  id BIGSERIAL PRIMARY KEY,
  occurred_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  emby_user_id TEXT NOT NULL,
  row_id TEXT NOT NULL,
  row_kind TEXT NOT NULL DEFAULT '',
  event TEXT NOT NULL,
  item_id TEXT NOT NULL DEFAULT '',
  dwell_ms INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS row_events_time_idx ON row_events (occurred_at DESC);
CREATE INDEX IF NOT EXISTS row_events_row_idx ON row_events (row_id, occurred_at DESC);
CREATE INDEX IF NOT EXISTS row_events_user_time_idx ON row_events (emby_user_id, occurred_at DESC);

-- Steps of app visits. No free text but item names belongs here (no search terms, no
-- setting values).
CREATE TABLE IF NOT EXISTS journey_events (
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
  item_name TEXT NOT NULL DEFAULT '',
  item_type TEXT NOT NULL DEFAULT '',
  outcome TEXT NOT NULL DEFAULT ''
);
ALTER TABLE journey_events ADD COLUMN IF NOT EXISTS item_name TEXT NOT NULL DEFAULT '';
CREATE UNIQUE INDEX IF NOT EXISTS journey_events_journey_sequence_idx ON journey_events (emby_user_id, journey_id, sequence);
CREATE INDEX IF NOT EXISTS journey_events_user_time_idx ON journey_events (emby_user_id, occurred_at DESC);
CREATE INDEX IF NOT EXISTS journey_events_feature_time_idx ON journey_events (feature, occurred_at DESC);
-- The console's reports read journey steps by period: all of them, and the steps that open a
-- visit (the views report).
CREATE INDEX IF NOT EXISTS journey_events_time_idx ON journey_events (occurred_at DESC);
CREATE INDEX IF NOT EXISTS journey_events_opening_time_idx ON journey_events (occurred_at DESC)
  WHERE action IN ('home_open', 'journey_start');

-- What each viewer typed into search.
CREATE TABLE IF NOT EXISTS search_history (
  id BIGSERIAL PRIMARY KEY,
  occurred_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  emby_user_id TEXT NOT NULL,
  query TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS search_history_user_time_idx ON search_history (emby_user_id, occurred_at DESC);

-- Series a viewer follows.
CREATE TABLE IF NOT EXISTS user_shows (
  emby_user_id TEXT NOT NULL,
  item_id TEXT NOT NULL,
  title TEXT NOT NULL,
  year INT,
  image_tag TEXT NOT NULL DEFAULT '',
  added_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  PRIMARY KEY (emby_user_id, item_id)
);
CREATE INDEX IF NOT EXISTS user_shows_user_added_idx ON user_shows (emby_user_id, added_at);

-- Each viewer's notification settings.
CREATE TABLE IF NOT EXISTS user_notification_preferences (
  emby_user_id TEXT PRIMARY KEY,
  enabled BOOLEAN NOT NULL DEFAULT true,
  show_return_alerts BOOLEAN NOT NULL DEFAULT true,
  lead_days INT NOT NULL DEFAULT 7 CHECK (lead_days BETWEEN 1 AND 30),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- A viewer's notifications. The writer's source key makes an announcement idempotent: the
-- same event is never announced twice, however often the app refreshes.
CREATE TABLE IF NOT EXISTS user_notifications (
  id BIGSERIAL PRIMARY KEY,
  emby_user_id TEXT NOT NULL,
  source_key TEXT NOT NULL,
  kind TEXT NOT NULL,
  item_id TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL,
  message TEXT NOT NULL,
  event_at TIMESTAMPTZ,
  created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  read_at TIMESTAMPTZ,
  dismissed_at TIMESTAMPTZ,
  UNIQUE (emby_user_id, source_key)
);
CREATE INDEX IF NOT EXISTS user_notifications_user_created_idx ON user_notifications (emby_user_id, created_at DESC);

-- Change-only history of the lifecycle status Sonarr reports for each series.
CREATE TABLE IF NOT EXISTS sonarr_series_status_history (
  id BIGSERIAL PRIMARY KEY,
  series_key TEXT NOT NULL,
  sonarr_series_id INT NOT NULL DEFAULT 0,
  tvdb_id INT NOT NULL DEFAULT 0,
  title TEXT NOT NULL,
  year INT NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  observed_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS sonarr_series_status_history_series_time_idx ON sonarr_series_status_history (series_key, observed_at DESC, id DESC);

-- At most one row: when the first lifecycle scan recorded its baseline.
CREATE TABLE IF NOT EXISTS sonarr_lifecycle_scan_state (
  singleton BOOLEAN PRIMARY KEY DEFAULT true CHECK (singleton),
  seeded_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- Household viewing history imported from Tracearr, keyed by the source's own ids so that
-- re-imported pages deduplicate here.
CREATE TABLE IF NOT EXISTS tracearr_sessions (
  server_id TEXT NOT NULL DEFAULT '',
  tracearr_session_id TEXT NOT NULL,
  tracearr_user_id TEXT NOT NULL DEFAULT '',
  username TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT '',
  media_type TEXT NOT NULL DEFAULT '',
  media_title TEXT NOT NULL DEFAULT '',
  show_title TEXT NOT NULL DEFAULT '',
  season_number INT,
  episode_number INT,
  production_year INT,
  started_at TIMESTAMPTZ,
  stopped_at TIMESTAMPTZ,
  duration_ms BIGINT NOT NULL DEFAULT 0,
  progress_ms BIGINT NOT NULL DEFAULT 0,
  total_duration_ms BIGINT NOT NULL DEFAULT 0,
  watched BOOLEAN NOT NULL DEFAULT false,
  device TEXT NOT NULL DEFAULT '',
  player TEXT NOT NULL DEFAULT '',
  product TEXT NOT NULL DEFAULT '',
  platform TEXT NOT NULL DEFAULT '',
  is_transcode BOOLEAN NOT NULL DEFAULT false,
  video_decision TEXT NOT NULL DEFAULT '',
  audio_decision TEXT NOT NULL DEFAULT '',
  source_video_codec TEXT NOT NULL DEFAULT '',
  source_audio_codec TEXT NOT NULL DEFAULT '',
  emby_item_id TEXT NOT NULL DEFAULT '',
  emby_series_id TEXT NOT NULL DEFAULT '',
  source_fingerprint BYTEA NOT NULL,
  source_seen_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  imported_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  PRIMARY KEY (server_id, tracearr_session_id)
);
CREATE INDEX IF NOT EXISTS tracearr_sessions_user_time_idx ON tracearr_sessions (tracearr_user_id, started_at DESC);
CREATE INDEX IF NOT EXISTS tracearr_sessions_username_time_idx ON tracearr_sessions (lower(username), started_at DESC);
CREATE INDEX IF NOT EXISTS tracearr_sessions_emby_item_idx ON tracearr_sessions (emby_item_id) WHERE emby_item_id <> '';
CREATE INDEX IF NOT EXISTS tracearr_sessions_emby_series_idx ON tracearr_sessions (emby_series_id) WHERE emby_series_id <> '';

-- One derived recommendation profile per Emby user. The affinity maps stay JSON: the builder
-- reads and replaces the whole profile and no query looks inside them.
CREATE TABLE IF NOT EXISTS recommendation_user_profiles (
  emby_user_id TEXT PRIMARY KEY,
  tracearr_user_id TEXT NOT NULL DEFAULT '',
  tracearr_username TEXT NOT NULL DEFAULT '',
  source_session_count INT NOT NULL DEFAULT 0,
  mean_completion_ratio REAL NOT NULL DEFAULT 0,
  typical_session_minutes INT NOT NULL DEFAULT 0,
  genre_affinity JSONB NOT NULL DEFAULT '{}'::jsonb,
  title_affinity JSONB NOT NULL DEFAULT '{}'::jsonb,
  studio_affinity JSONB NOT NULL DEFAULT '{}'::jsonb,
  context_affinity JSONB NOT NULL DEFAULT '{}'::jsonb,
  codec_outcomes JSONB NOT NULL DEFAULT '{}'::jsonb,
  weighted_profile JSONB NOT NULL DEFAULT '{}'::jsonb,
  algorithm_version TEXT NOT NULL DEFAULT '',
  signals_through TIMESTAMPTZ,
  built_at TIMESTAMPTZ,
  pool_built_at TIMESTAMPTZ,
  dirty_since TIMESTAMPTZ DEFAULT now(),
  last_error TEXT NOT NULL DEFAULT ''
);
ALTER TABLE recommendation_user_profiles ADD COLUMN IF NOT EXISTS context_affinity JSONB NOT NULL DEFAULT '{}'::jsonb;
ALTER TABLE recommendation_user_profiles ADD COLUMN IF NOT EXISTS algorithm_version TEXT NOT NULL DEFAULT '';
ALTER TABLE recommendation_user_profiles ADD COLUMN IF NOT EXISTS weighted_profile JSONB NOT NULL DEFAULT '{}'::jsonb;

-- A viewer's explicit feedback on one title; 'not_for_me' excludes it for that viewer only.
CREATE TABLE IF NOT EXISTS recommendation_actions (
  emby_user_id TEXT NOT NULL,
  item_id TEXT NOT NULL,
  action TEXT NOT NULL CHECK (action IN ('more_like_this', 'not_for_me')),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  PRIMARY KEY (emby_user_id, item_id)
);
CREATE INDEX IF NOT EXISTS recommendation_actions_user_idx ON recommendation_actions (emby_user_id, updated_at DESC);

-- A viewer's onboarding answers, one opaque document.
CREATE TABLE IF NOT EXISTS recommendation_onboarding (
  emby_user_id TEXT PRIMARY KEY,
  preferences JSONB NOT NULL DEFAULT '{}'::jsonb,
  updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS recommendation_profiles_dirty_idx ON recommendation_user_profiles (dirty_since) WHERE dirty_since IS NOT NULL;

-- Each user's prepared For You pool; a title removed from the library leaves every pool.
CREATE TABLE IF NOT EXISTS for_you_candidates (
  emby_user_id TEXT NOT NULL,
  item_id TEXT NOT NULL REFERENCES library_items (id) ON DELETE CASCADE,
  base_rank INT NOT NULL,
  base_score REAL NOT NULL DEFAULT 0,
  runtime_minutes INT NOT NULL DEFAULT 0,
  affinity_score REAL NOT NULL DEFAULT 0,
  compatibility_score REAL NOT NULL DEFAULT 0,
  compatibility_label TEXT NOT NULL DEFAULT '',
  reason_kind TEXT NOT NULL DEFAULT '',
  reason_genre TEXT NOT NULL DEFAULT '',
  reason_source_session_id TEXT NOT NULL DEFAULT '',
  reason_source_item_id TEXT NOT NULL DEFAULT '',
  reason_source_title TEXT NOT NULL DEFAULT '',
  recommendation_reason TEXT NOT NULL DEFAULT '',
  built_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  PRIMARY KEY (emby_user_id, item_id)
);
CREATE UNIQUE INDEX IF NOT EXISTS for_you_candidates_user_rank_idx ON for_you_candidates (emby_user_id, base_rank);
CREATE INDEX IF NOT EXISTS for_you_candidates_user_runtime_rank_idx ON for_you_candidates (emby_user_id, runtime_minutes, base_rank);

-- A viewer's television settings: one opaque document with a revision that every accepted
-- write raises, so televisions notice changes made elsewhere.
CREATE TABLE IF NOT EXISTS user_preferences (
  emby_user_id TEXT PRIMARY KEY,
  preferences JSONB NOT NULL DEFAULT '{}'::jsonb,
  revision BIGINT NOT NULL DEFAULT 0,
  updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  source TEXT NOT NULL DEFAULT 'device'
);

-- Every accepted preference write, whole, so an operator can put an earlier one back.
CREATE TABLE IF NOT EXISTS user_preference_revisions (
  emby_user_id TEXT NOT NULL,
  revision BIGINT NOT NULL,
  preferences JSONB NOT NULL,
  source TEXT NOT NULL DEFAULT 'device',
  device_id TEXT NOT NULL DEFAULT '',
  device_name TEXT NOT NULL DEFAULT '',
  client_version TEXT NOT NULL DEFAULT '',
  restored_from BIGINT,
  created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  PRIMARY KEY (emby_user_id, revision)
);
CREATE INDEX IF NOT EXISTS user_preference_revisions_user_idx ON user_preference_revisions (emby_user_id, revision DESC);

-- Which television actually fetched which revision (being told of one proves nothing).
CREATE TABLE IF NOT EXISTS user_preference_acks (
  emby_user_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  revision BIGINT NOT NULL,
  device_name TEXT NOT NULL DEFAULT '',
  client_version TEXT NOT NULL DEFAULT '',
  acked_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  PRIMARY KEY (emby_user_id, device_id, revision)
);
CREATE INDEX IF NOT EXISTS user_preference_acks_user_revision_idx ON user_preference_acks (emby_user_id, revision DESC);

-- Themes an operator allows a viewer; a viewer with no rows may choose any theme.
CREATE TABLE IF NOT EXISTS user_themes (
  emby_user_id TEXT NOT NULL,
  theme_id TEXT NOT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  PRIMARY KEY (emby_user_id, theme_id)
);

-- Subtitle files the gateway fetched or re-timed itself; durable, so a provider's download
-- quota isn't spent twice on the same file.
CREATE TABLE IF NOT EXISTS downloaded_subtitles (
  id TEXT PRIMARY KEY,
  item_id TEXT NOT NULL,
  language TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  forced BOOLEAN NOT NULL DEFAULT false,
  hearing_impaired BOOLEAN NOT NULL DEFAULT false,
  format TEXT NOT NULL DEFAULT 'srt',
  provider TEXT NOT NULL DEFAULT '',
  content BYTEA NOT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS downloaded_subtitles_item_idx ON downloaded_subtitles (item_id);

-- Who asked for which title; the status lives in Radarr and Sonarr.
CREATE TABLE IF NOT EXISTS media_requests (
  emby_user_id TEXT NOT NULL,
  media_type TEXT NOT NULL,
  foreign_id INTEGER NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  year INTEGER NOT NULL DEFAULT 0,
  poster_url TEXT NOT NULL DEFAULT '',
  requested_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  PRIMARY KEY (emby_user_id, media_type, foreign_id)
);
CREATE INDEX IF NOT EXISTS media_requests_user_requested_idx ON media_requests (emby_user_id, requested_at DESC);

-- Every sign-in attempt, refused ones included (they carry no user id, only the typed name).
CREATE TABLE IF NOT EXISTS login_events (
  id BIGSERIAL PRIMARY KEY,
  occurred_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  emby_user_id TEXT NOT NULL DEFAULT '',
  username TEXT NOT NULL DEFAULT '',
  device_id TEXT NOT NULL DEFAULT '',
  device_name TEXT NOT NULL DEFAULT '',
  client_version TEXT NOT NULL DEFAULT '',
  client_protocol TEXT NOT NULL DEFAULT '',
  ip_address TEXT NOT NULL DEFAULT '',
  success BOOLEAN NOT NULL,
  method TEXT NOT NULL DEFAULT 'password',
  failure_reason TEXT NOT NULL DEFAULT '',
  new_device BOOLEAN NOT NULL DEFAULT false
);
CREATE INDEX IF NOT EXISTS login_events_time_idx ON login_events (occurred_at DESC);
CREATE INDEX IF NOT EXISTS login_events_device_time_idx ON login_events (device_id, occurred_at DESC);
CREATE INDEX IF NOT EXISTS login_events_user_time_idx ON login_events (emby_user_id, occurred_at DESC);
CREATE INDEX IF NOT EXISTS login_events_ip_idx ON login_events (ip_address);
-- The sign-in guard's question: which addresses and devices signed in as a typed user name, in
-- any letter case. Successes only, so a flood of refused attempts never grows it.
CREATE INDEX IF NOT EXISTS login_events_signed_in_name_idx ON login_events (lower(username)) WHERE success;

-- The admin activity feed. There is one operator read state, not one per account.
CREATE TABLE IF NOT EXISTS admin_events (
  id BIGSERIAL PRIMARY KEY,
  occurred_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  type TEXT NOT NULL,
  severity TEXT NOT NULL DEFAULT 'info',
  title TEXT NOT NULL DEFAULT '',
  summary TEXT NOT NULL DEFAULT '',
  actor TEXT NOT NULL DEFAULT '',
  target TEXT NOT NULL DEFAULT '',
  link TEXT NOT NULL DEFAULT '',
  metadata JSONB NOT NULL DEFAULT '{}'::jsonb,
  read_at TIMESTAMPTZ
);
CREATE INDEX IF NOT EXISTS admin_events_time_idx ON admin_events (occurred_at DESC);
CREATE INDEX IF NOT EXISTS admin_events_unread_idx ON admin_events (occurred_at DESC) WHERE read_at IS NULL;
CREATE INDEX IF NOT EXISTS admin_events_type_time_idx ON admin_events (type, occurred_at DESC);

-- Runs of scheduled tasks: what happened must survive a restart.
CREATE TABLE IF NOT EXISTS scheduled_task_runs (
  id BIGSERIAL PRIMARY KEY,
  task_id TEXT NOT NULL,
  trigger TEXT NOT NULL DEFAULT 'schedule',
  status TEXT NOT NULL,
  started_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  finished_at TIMESTAMPTZ,
  duration_ms BIGINT NOT NULL DEFAULT 0,
  detail TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS scheduled_task_runs_task_idx ON scheduled_task_runs (task_id, started_at DESC);
CREATE INDEX IF NOT EXISTS scheduled_task_runs_time_idx ON scheduled_task_runs (started_at DESC);

-- Operator overrides of tasks; no row means the task runs as declared.
CREATE TABLE IF NOT EXISTS scheduled_task_settings (
  task_id TEXT PRIMARY KEY,
  enabled BOOLEAN NOT NULL DEFAULT true,
  interval_seconds INT NOT NULL DEFAULT 0,
  updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- Webhook delivery attempts. The message body isn't kept: it can be rebuilt from the event,
-- and keeping it would put the webhook's address (which can hold a secret) in the database.
CREATE TABLE IF NOT EXISTS integration_deliveries (
  id BIGSERIAL PRIMARY KEY,
  integration_id TEXT NOT NULL,
  event_type TEXT NOT NULL DEFAULT '',
  attempted_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  success BOOLEAN NOT NULL,
  status_code INT NOT NULL DEFAULT 0,
  duration_ms BIGINT NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS integration_deliveries_idx ON integration_deliveries (integration_id, attempted_at DESC);
