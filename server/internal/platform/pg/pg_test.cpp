#include "platform/pg/pg.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "testing/loopback.h"
#include "testing/pg_fixture.h"
#include "testing/pg_refuser.h"
#include "testing/test_pki.h"

namespace halvo::platform::pg {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const Context kBg = Context::background();

// --- URL handling (no server needed) -----------------------------------------------------------

TEST(PgConfig, PoolParametersAreAppliedAndHiddenFromLibpq) {
  auto cfg = parseConfig(
      "postgres://u:pw@db:5432/halvo?sslmode=disable&pool_max_conns=7&pool_min_conns=2"
      "&pool_max_conn_lifetime=1h30m&pool_max_conn_idle_time=90s&pool_health_check_period=500ms"
      "&pool_max_conn_lifetime_jitter=1m&connect_timeout=5");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->conninfo, "postgres://u:pw@db:5432/halvo?sslmode=disable&connect_timeout=5");
  EXPECT_EQ(cfg->maskedUrl,
            "postgres://u:xxxxx@db:5432/halvo?sslmode=disable&pool_max_conns=7&pool_min_conns=2"
            "&pool_max_conn_lifetime=1h30m&pool_max_conn_idle_time=90s"
            "&pool_health_check_period=500ms&pool_max_conn_lifetime_jitter=1m&connect_timeout=5");
  EXPECT_EQ(cfg->maxConns, 7);
  EXPECT_EQ(cfg->minConns, 2);
  EXPECT_EQ(cfg->maxConnLifetime, 90min);
  EXPECT_EQ(cfg->maxConnIdleTime, 90s);
  EXPECT_EQ(cfg->healthCheckPeriod, 500ms);
  EXPECT_EQ(cfg->maxConnLifetimeJitter, 1min);
  EXPECT_EQ(cfg->connectTimeout, std::optional<Clock::duration>(5s));
}

TEST(PgConfig, DefaultsWithoutParameters) {
  auto cfg = parseConfig("postgresql://localhost/halvo");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->conninfo, "postgresql://localhost/halvo");
  EXPECT_GE(cfg->maxConns, 4);
  EXPECT_EQ(cfg->minConns, 0);
  EXPECT_EQ(cfg->maxConnLifetime, 1h);
  EXPECT_EQ(cfg->maxConnIdleTime, 30min);
  EXPECT_EQ(cfg->healthCheckPeriod, 1min);
  EXPECT_FALSE(cfg->connectTimeout.has_value());
}

TEST(PgConfig, BadUrlsFailWithoutThePassword) {
  struct Case {
    const char* url;
    const char* want;  // part of the error text
  };
  const Case cases[] = {
      {"postgres://u:Sekr3tPw@db/halvo?pool_max_conns=0", "pool_max_conns too small: 0"},
      {"postgres://u:Sekr3tPw@db/halvo?pool_max_conns=many",
       "cannot parse pool_max_conns: invalid syntax \"many\""},
      {"postgres://u:Sekr3tPw@db/halvo?pool_min_conns=5&pool_max_conns=2",
       "pool_min_conns (5) is above pool_max_conns (2)"},
      {"postgres://u:Sekr3tPw@db/halvo?pool_max_conn_lifetime=soon",
       "invalid pool_max_conn_lifetime: time: invalid duration \"soon\""},
      {"postgres://u:Sekr3tPw@db/halvo?pool_health_check_period=0",
       "invalid pool_health_check_period: must be positive"},
      {"postgres://u:Sekr3tPw@db/halvo?pool_bogus=1",
       "invalid URI query parameter: \"pool_bogus\""},
      // libpq echoes the broken token, which here is the password itself.
      {"postgres://u:Sekr3tPw%zz@db/halvo", "invalid percent-encoded token: \"xxxxx\""},
      {"postgres://u@db/halvo?password=Sekr3tPw&bogus=1", "invalid URI query parameter"},
  };
  for (const auto& c : cases) {
    auto cfg = parseConfig(c.url);
    ASSERT_FALSE(cfg.has_value()) << c.url;
    const std::string& msg = cfg.error().message();
    EXPECT_THAT(msg, HasSubstr(c.want)) << c.url;
    EXPECT_THAT(msg, HasSubstr("cannot parse `postgres://u")) << c.url;
    EXPECT_THAT(msg, Not(HasSubstr("Sekr3tPw"))) << msg;
  }
  auto dsn = parseConfig("host=db password=Sekr3tPw");
  ASSERT_FALSE(dsn.has_value());
  EXPECT_EQ(dsn.error().message(),
            "cannot parse database url: want a postgres:// or postgresql:// URL");
}

// What libpq refuses only when it tries to connect is refused by parseConfig too, in libpq's
// own words (checked here against libpq itself, none of these reaching a server); what libpq
// takes passes.
TEST(PgConfig, ValuesLibpqRefusesAtConnectFailTheParse) {
  const std::pair<std::string, std::string> refused[] = {
      {"postgres://u:pw@127.0.0.1:abc/db",
       "invalid integer value \"abc\" for connection option \"port\""},
      {"postgres://u:pw@127.0.0.1:99999/db", "invalid port number: \"99999\""},
      {"postgres://u:pw@127.0.0.1:0/db", "invalid port number: \"0\""},
      {"postgres://u:pw@127.0.0.1:1/db?sslmode=bogus", "invalid sslmode value: \"bogus\""},
      {"postgres://u:pw@127.0.0.1:1/db?gssencmode=x", "invalid gssencmode value: \"x\""},
      {"postgres://u:pw@127.0.0.1:1/db?channel_binding=x", "invalid channel_binding value: \"x\""},
      {"postgres://u:pw@127.0.0.1:1/db?target_session_attrs=x",
       "invalid target_session_attrs value: \"x\""},
      {"postgres://u:pw@127.0.0.1:1/db?ssl_max_protocol_version=SSLv3",
       "invalid ssl_max_protocol_version value: \"SSLv3\""},
      {"postgres://u:pw@127.0.0.1:1/db?ssl_min_protocol_version=TLSv1.3"
       "&ssl_max_protocol_version=tlsv1.2",
       "invalid SSL protocol version range"},
      {"postgres://u:pw@/db?host=a,b&port=1,2,3", "could not match 3 port numbers to 2 hosts"},
      {"postgres://u:pw@127.0.0.1:1/db?hostaddr=10.0.0.1,10.0.0.2",
       "could not match 1 host names to 2 hostaddr values"},
      {"postgres://u:pw@127.0.0.1:1/db?hostaddr=db.lan",
       "could not parse network address \"db.lan\": Name or service not known"},
      {"postgres://u:pw@127.0.0.1:1/db?keepalives=x",
       "invalid integer value \"x\" for connection option \"keepalives\""},
  };
  for (const auto& [url, reason] : refused) {
    auto cfg = parseConfig(url);
    ASSERT_FALSE(cfg.has_value()) << url;
    EXPECT_EQ(cfg.error().message(), "cannot parse `" + maskUrl(url) + "`: " + reason);
    EXPECT_THAT(cfg.error().message(), Not(HasSubstr(":pw@")));
    PGconn* conn = PQconnectStart(url.c_str());
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(PQstatus(conn), CONNECTION_BAD) << url;
    EXPECT_THAT(std::string(PQerrorMessage(conn)), HasSubstr(reason)) << url;
    PQfinish(conn);
  }
  for (const char* url : {"postgres://u@127.0.0.1:+5432/db", "postgres://u@a:1,b:2/db",
                          "postgres://u@/db?host=a,b&port=5432",
                          "postgres://u@db/x?sslmode=verify-full&ssl_min_protocol_version=tlsv1.2",
                          "postgres://u@db/x?hostaddr=10.0.0.1&keepalives=1"}) {
    auto cfg = parseConfig(url);
    EXPECT_TRUE(cfg.has_value()) << url << ": " << cfg.error().message();
  }
}

// An environment variable set for one scope (these tests start no thread that reads it).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A value libpq refuses that it would take from an environment variable, the URL holding none
// of it, is said as that variable's, and the variable named; one in the URL is the URL's.
TEST(PgConfig, AValueRefusedFromTheEnvironmentNamesItsVariable) {
  struct Case {
    std::string variable, value, url, error, setting;
  };
  const Case cases[] = {
      {"PGSSLMODE", "bogus", "postgres://u:pw@127.0.0.1:1/db",
       "PGSSLMODE: invalid sslmode value: \"bogus\"", "PGSSLMODE"},
      {"PGPORT", "abc", "postgres://u:pw@127.0.0.1/db",
       "PGPORT: invalid integer value \"abc\" for connection option \"port\"", "PGPORT"},
      {"PGSSLMODE", "require", "postgres://u:pw@127.0.0.1:1/db?sslmode=bogus",
       "cannot parse `postgres://u:xxxxx@127.0.0.1:1/db?sslmode=bogus`: invalid sslmode value: "
       "\"bogus\"",
       ""},
      {"PGSSLMODE", "bogus", "postgres://u:pw@127.0.0.1:1/db?sslmode=disable", "", ""},
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.variable, c.value);
    auto cfg = parseConfig(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(cfg.has_value()) << c.url << ": " << cfg.error().message();
      continue;
    }
    ASSERT_FALSE(cfg.has_value()) << c.url;
    EXPECT_EQ(cfg.error().message(), c.error);
    const auto* refused = cfg.error().as<Refused>();
    ASSERT_NE(refused, nullptr) << c.error;
    EXPECT_EQ(refused->setting, c.setting) << c.error;
  }
}

TEST(PgConfig, MaskUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgres://user:secret@host/db", "postgres://user:xxxxx@host/db"},
      {"postgresql://user:p%40ss@host:5432/db?sslmode=require",
       "postgresql://user:xxxxx@host:5432/db?sslmode=require"},
      {"postgres://user@host/db", "postgres://user@host/db"},
      {"postgres://host/db?user=u&password=secret&sslmode=disable",
       "postgres://host/db?user=u&password=xxxxx&sslmode=disable"},
      {"postgres://user:a?b#c@host/db", "postgres://user:xxxxx@host/db"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(maskUrl(in), want) << in;
}

// The server a URL leads to, for a log line: its host and port as libpq dials them, nothing else.
TEST(PgConfig, ServerAddressIsTheHostAndPortAlone) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgres://u:Sekr3t@db.lan:6543/halvo?sslmode=disable&password=Sekr3t", "db.lan:6543"},
      {"postgres://u@db/halvo", "db:5432"},
      {"postgres://u@[::1]:5433/halvo", "[::1]:5433"},
      // A port for each host, the default where one is left out, or one port for all.
      {"postgres://u@h1,h2:6000/halvo", "h1:5432,h2:6000"},
      {"postgres://u@h1,h2/halvo?port=7000", "h1:7000,h2:7000"},
      // The numeric address is what is dialled.
      {"postgres://u@db/halvo?hostaddr=192.0.2.7", "192.0.2.7:5432"},
      {"postgres://u@/halvo?host=/run/pg", "/run/pg:5432"},
      {"postgres://u@/halvo", "/var/run/postgresql:5432"},  // Debian's libpq's socket folder
      {"postgres://u:Sekr3t@db/halvo?pool_max_conns=many", ""},
  };
  for (const auto& [url, want] : cases) {
    EXPECT_EQ(serverAddress(url), want) << url;
  }
  ScopedEnv port("PGPORT", "6001");
  EXPECT_EQ(serverAddress("postgres://u@db/halvo"), "db:6001");
}

// --- against the test server -------------------------------------------------------------------

class PgTest : public testing::PgTest {
 protected:
  Pool open(std::string_view params = "") {
    auto p = Pool::create(databaseUrlWith(params));
    if (!p) throw std::runtime_error(p.error().message());
    return std::move(*p);
  }

  // Polls `done` until it holds; false after a minute (a busy machine is slow, not that slow).
  static bool eventually(const std::function<bool()>& done) {
    for (auto until = Clock::now() + 60s; Clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  // Whether `pool` answers `sql` (a count, with one parameter) with a number above zero.
  static bool counted(Pool& pool, std::string_view sql, std::int32_t param) {
    auto n = pool.queryRow(kBg, sql, {param});
    return n.has_value() && n->get<std::int64_t>(0).value_or(0) > 0;
  }
};

TEST_F(PgTest, ValuesRoundTripThroughParametersAndColumns) {
  Pool pool = open();
  ASSERT_TRUE(pool.exec(kBg, R"(CREATE TABLE vals (
      t TEXT, i4 INT, i8 BIGINT, b BOOLEAN, f FLOAT8, by BYTEA, arr TEXT[], ids BIGINT[],
      j JSONB, ts TIMESTAMPTZ))"));

  struct Values {
    std::optional<std::string> t;
    std::optional<std::int32_t> i4;
    std::optional<std::int64_t> i8;
    std::optional<bool> b;
    std::optional<double> f;
    std::optional<Bytes> by;
    std::optional<std::vector<std::string>> arr;
    std::optional<std::vector<std::int64_t>> ids;
    std::optional<std::string> j;
    std::optional<Timestamp> ts;
  };
  const Values cases[] = {
      {"", 0, 0, false, 0.0, Bytes{}, std::vector<std::string>{}, std::vector<std::int64_t>{}, "{}",
       Timestamp{}},
      {"Grüße, \"Welt\" 🎬 \\ '; DROP TABLE vals; --", std::numeric_limits<std::int32_t>::min(),
       std::numeric_limits<std::int64_t>::min(), true, 0.1, Bytes{0, 1, 0, 255, 0},
       std::vector<std::string>{"a,b", "\"q\"", "NULL", "", "{x}", "back\\slash", " sp ", "é"},
       std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::max(), -1, 0},
       R"({"a": [1, 2.5, "x\"y\u00e9"], "b": null})",
       Timestamp(std::chrono::microseconds(1'767'267'000'123'456))},
      {"x", std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int64_t>::max(),
       false, -1.7976931348623157e308, Bytes(1000, 0), std::vector<std::string>{"NULL"},
       std::vector<std::int64_t>{}, "[]",
       Timestamp(std::chrono::microseconds(-62'135'596'800'000'000))},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 4.9e-324, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Values& in = cases[i];
    ASSERT_TRUE(pool.exec(kBg, "DELETE FROM vals"));
    Param j = in.j ? Param::jsonb(*in.j) : Param(std::nullopt);
    auto n = pool.exec(kBg, "INSERT INTO vals VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
                       {in.t, in.i4, in.i8, in.b, in.f, in.by, in.arr, in.ids, j, in.ts});
    ASSERT_TRUE(n.has_value()) << i << ": " << n.error().message();
    EXPECT_EQ(*n, 1);
    auto row = pool.queryRow(kBg, "SELECT t, i4, i8, b, f, by, arr, ids, j, ts FROM vals");
    ASSERT_TRUE(row.has_value()) << row.error().message();
    Values out;
    auto st =
        row->scan(out.t, out.i4, out.i8, out.b, out.f, out.by, out.arr, out.ids, out.j, out.ts);
    ASSERT_TRUE(st.has_value()) << i << ": " << st.error().message();
    EXPECT_EQ(out.t, in.t) << i;
    EXPECT_EQ(out.i4, in.i4) << i;
    EXPECT_EQ(out.i8, in.i8) << i;
    EXPECT_EQ(out.b, in.b) << i;
    EXPECT_EQ(out.f, in.f) << i;
    EXPECT_EQ(out.by, in.by) << i;
    EXPECT_EQ(out.arr, in.arr) << i;
    EXPECT_EQ(out.ids, in.ids) << i;
    EXPECT_EQ(out.ts, in.ts) << i;
    // jsonb keeps the document, in the server's own spelling.
    auto same = pool.queryRow(kBg, "SELECT j IS NOT DISTINCT FROM $1::jsonb FROM vals",
                              {in.j ? Param(*in.j) : Param(std::nullopt)});
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->get<bool>(0), true) << i << ": " << out.j.value_or("NULL");
  }
}

TEST_F(PgTest, TextParametersTakeTheTypeTheStatementNeeds) {
  Pool pool = open();
  // Untyped text: the server reads it as an interval, a timestamptz, a number, as a literal.
  auto row = pool.queryRow(kBg,
                           "SELECT $1::interval = interval '90 seconds', "
                           "timestamptz '2026-01-01 00:00:00Z' >= $2, $3 + 1",
                           {"90 seconds", "2025-12-31T23:00:00-02:00", "41"});
  ASSERT_TRUE(row.has_value()) << row.error().message();
  bool interval = false;
  bool before = true;
  std::int64_t sum = 0;
  ASSERT_TRUE(row->scan(interval, before, sum));
  EXPECT_TRUE(interval);
  EXPECT_FALSE(before);  // 23:00 at -02:00 is 01:00 UTC on 1 January
  EXPECT_EQ(sum, 42);

  // A time written with an offset is the same instant read back in UTC.
  auto ts = pool.queryRow(kBg, "SELECT '2026-01-02 00:30:00.5+13'::timestamptz");
  ASSERT_TRUE(ts.has_value());
  auto t = ts->get<std::chrono::system_clock::time_point>(0);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->time_since_epoch(), std::chrono::seconds(1'767'267'000) + 500ms);

  // The platform Time: the instant goes in (to the microsecond), and comes back in the local zone.
  auto sent = Time::parseRFC3339("2026-01-02T00:30:00.123456789+13:00");
  ASSERT_TRUE(sent.has_value());
  auto back = pool.queryRow(kBg, "SELECT $1::timestamptz, $2::timestamptz", {*sent, Time()});
  ASSERT_TRUE(back.has_value()) << back.error().message();
  Time got;
  Time zero = Time::unixMicro(5);
  ASSERT_TRUE(back->scan(got, zero));
  EXPECT_EQ(got.utc().formatRFC3339Nano(), "2026-01-01T11:30:00.123456Z");
  EXPECT_EQ(got.offsetSeconds(), got.local().offsetSeconds());
  EXPECT_TRUE(zero.isZero());  // Go's zero time survives the trip

  // A text with a NUL byte cannot be sent as text: refused before anything is sent.
  auto nul = pool.exec(kBg, "SELECT $1", {std::string("a\0b", 3)});
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message(), "parameter $1: text parameter contains a NUL byte");
}

TEST_F(PgTest, NumbersReadAcrossIntegerWidthsAndNumeric) {
  Pool pool = open();
  auto row = pool.queryRow(kBg,
                           "SELECT 7::int2, 12.50::numeric, sum(x), 2::float4, -3.000::numeric "
                           "FROM (VALUES (9223372036854775807::int8), (1::int8)) v(x)");
  ASSERT_TRUE(row.has_value()) << row.error().message();
  EXPECT_EQ(row->get<std::int64_t>(0), 7);
  EXPECT_EQ(row->get<double>(1), 12.5);
  EXPECT_EQ(row->get<double>(2), 9223372036854775808.0);
  EXPECT_EQ(row->get<double>(3), 2.0);
  EXPECT_EQ(row->get<std::int64_t>(4), -3);
  auto big = row->get<std::int64_t>(2);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(),
            "can't scan into dest[2] (sum): numeric 9223372036854775808 out of range for int64");
  auto frac = row->get<std::int64_t>(1);
  ASSERT_FALSE(frac.has_value());
  EXPECT_THAT(frac.error().message(), HasSubstr("cannot scan numeric 12.50 into int64"));
}

TEST_F(PgTest, ReadErrorsNameTheColumn) {
  Pool pool = open();
  auto row = pool.queryRow(kBg,
                           "SELECT NULL::text AS a, 5000000000::int8 AS b, 'x'::text AS c, "
                           "ARRAY['a', NULL] AS d");
  ASSERT_TRUE(row.has_value());
  std::string a;
  std::int32_t b = 0;
  bool c = false;
  std::vector<std::string> d;
  const std::pair<Status, const char*> cases[] = {
      {row->read(0, a), "can't scan into dest[0] (a): cannot scan NULL into text"},
      {row->read(1, b),
       "can't scan into dest[1] (b): 5000000000 is greater than maximum value for int32"},
      {row->read(2, c), "can't scan into dest[2] (c): cannot scan text into bool"},
      {row->read(3, d), "can't scan into dest[3] (d): cannot scan a NULL element into text"},
      {row->scan(a, b),
       "number of field descriptions must equal number of destinations, got 4 and 2"},
  };
  for (const auto& [st, want] : cases) {
    ASSERT_FALSE(st.has_value()) << want;
    EXPECT_EQ(st.error().message(), want);
  }
  std::vector<std::optional<std::string>> withNull;
  ASSERT_TRUE(row->read(3, withNull));
  EXPECT_EQ(withNull, (std::vector<std::optional<std::string>>{"a", std::nullopt}));
}

TEST_F(PgTest, RowsAffectedNoRowsAndServerErrors) {
  Pool pool = open();
  ASSERT_TRUE(pool.exec(kBg, "CREATE TABLE items (id INT PRIMARY KEY, name TEXT NOT NULL)"));
  auto rows = pool.query(kBg,
                         "INSERT INTO items SELECT g, 'n' || g FROM generate_series(1, 3) g "
                         "RETURNING id, name");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->rowsAffected(), 3);
  ASSERT_EQ(rows->size(), 3);
  std::vector<std::string> names;
  for (Row r : *rows) names.push_back(*r.get<std::string>(1));
  EXPECT_EQ(names, (std::vector<std::string>{"n1", "n2", "n3"}));
  EXPECT_EQ(pool.exec(kBg, "UPDATE items SET name = $1 WHERE id >= $2", {"m", 2}), 2);

  auto none = pool.queryRow(kBg, "SELECT name FROM items WHERE id = $1", {99});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(ErrNoRows));

  auto missing = pool.exec(kBg, "SELECT * FROM nowhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "ERROR: relation \"nowhere\" does not exist (SQLSTATE 42P01)");
  EXPECT_EQ(sqlState(missing.error()), "42P01");

  auto dup = pool.exec(kBg, "INSERT INTO items VALUES ($1, $2)", {1, "again"});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(sqlState(Error::wrap("store: write", dup.error())), kUniqueViolation);
  const PgError* pe = dup.error().as<PgError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->constraint, "items_pkey");
  EXPECT_EQ(pe->table, "items");
}

TEST_F(PgTest, TransactionsCommitRollBackAndRefuseAFailedCommit) {
  Pool pool = open();
  ASSERT_TRUE(pool.exec(kBg, "CREATE TABLE t (id INT PRIMARY KEY)"));
  auto count = [&] { return *pool.queryRow(kBg, "SELECT count(*) FROM t")->get<std::int64_t>(0); };

  {  // Destroyed without commit: rolled back.
    auto tx = pool.begin(kBg);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->exec(kBg, "INSERT INTO t VALUES (1)"));
  }
  EXPECT_EQ(count(), 0);

  {  // A failed statement: the commit reports the rollback, nothing stays.
    auto tx = pool.begin(kBg);
    ASSERT_TRUE(tx->exec(kBg, "INSERT INTO t VALUES (1)"));
    EXPECT_FALSE(tx->exec(kBg, "INSERT INTO t VALUES (1)").has_value());
    auto later = tx->exec(kBg, "INSERT INTO t VALUES (2)");
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(sqlState(later.error()), "25P02");  // in failed transaction
    auto st = tx->commit(kBg);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().is(ErrCommitRollback));
    EXPECT_TRUE(tx->exec(kBg, "SELECT 1").error().is(ErrTxClosed));
  }
  EXPECT_EQ(count(), 0);

  {
    auto tx = pool.begin(kBg);
    ASSERT_TRUE(tx->exec(kBg, "INSERT INTO t VALUES (3)"));
    ASSERT_TRUE(tx->commit(kBg));
  }
  EXPECT_EQ(count(), 1);
  // Every connection came back idle (none left inside a transaction).
  auto s = pool.stats();
  EXPECT_EQ(s.acquired, 0);
  EXPECT_EQ(s.idle, s.total);
}

TEST_F(PgTest, AdvisoryLocksSerialiseTransactionsOfOneKey) {
  Pool pool = open();
  auto a = pool.begin(kBg);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(a->advisoryLock(kBg, "user-1"));

  // Another key is free.
  {
    auto other = pool.begin(kBg);
    auto scope = kBg.withTimeout(5s);
    EXPECT_TRUE(other->advisoryLock(scope, "user-2"));
  }

  std::atomic<bool> bLocked{false};
  std::atomic<bool> aCommitted{false};
  bool sawCommit = false;
  std::thread b([&] {
    auto tx = pool.begin(kBg);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->advisoryLock(kBg, "user-1"));
    sawCommit = aCommitted.load();
    bLocked = true;
    ASSERT_TRUE(tx->commit(kBg));
  });
  // b's lock request shows on the server, not granted, while a holds the lock.
  EXPECT_TRUE(eventually([&] {
    auto n = pool.queryRow(kBg,
                           "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT "
                           "granted AND database = (SELECT oid FROM pg_database WHERE datname "
                           "= current_database())");
    return n.has_value() && n->get<std::int64_t>(0) == 1;
  }));
  EXPECT_FALSE(bLocked.load());
  aCommitted = true;
  ASSERT_TRUE(a->commit(kBg));
  b.join();
  EXPECT_TRUE(bLocked.load());
  EXPECT_TRUE(sawCommit);
}

TEST_F(PgTest, BatchesApplyWhollyOrNotAtAll) {
  Pool pool = open();
  ASSERT_TRUE(pool.exec(kBg, "CREATE TABLE b (id INT PRIMARY KEY, note TEXT)"));

  Batch ok;
  for (int i = 1; i <= 3; ++i) ok.queue("INSERT INTO b VALUES ($1, $2) RETURNING id", {i, "n"});
  ok.queue("SELECT count(*) FROM b");
  auto res = pool.sendBatch(kBg, ok);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  ASSERT_EQ(res->size(), 4u);
  EXPECT_EQ((*res)[1][0].get<std::int32_t>(0), 2);
  EXPECT_EQ((*res)[3][0].get<std::int64_t>(0), 3);

  Batch bad;
  bad.queue("INSERT INTO b VALUES ($1, $2)", {10, "x"});
  bad.queue("INSERT INTO b VALUES ($1, $2)", {11, "y"});
  bad.queue("INSERT INTO b VALUES ($1, $2)", {1, "duplicate"});
  bad.queue("INSERT INTO b VALUES ($1, $2)", {12, "z"});
  bad.queue("SELECT * FROM nowhere");
  auto failed = pool.sendBatch(kBg, bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(sqlState(failed.error()), kUniqueViolation) << failed.error().message();
  EXPECT_EQ(pool.queryRow(kBg, "SELECT count(*) FROM b")->get<std::int64_t>(0), 3);

  // Inside a transaction the batch is part of it; a failing one aborts the transaction.
  {
    auto tx = pool.begin(kBg);
    Batch more;
    more.queue("INSERT INTO b VALUES (20, 'tx')");
    ASSERT_TRUE(tx->sendBatch(kBg, more));
    ASSERT_FALSE(tx->sendBatch(kBg, bad).has_value());
    EXPECT_TRUE(tx->commit(kBg).error().is(ErrCommitRollback));
  }
  EXPECT_EQ(pool.queryRow(kBg, "SELECT count(*) FROM b")->get<std::int64_t>(0), 3);
  EXPECT_EQ(pool.sendBatch(kBg, Batch())->size(), 0u);
  EXPECT_EQ(pool.stats().acquired, 0);
}

TEST_F(PgTest, RunsOfOneStatementInABatch) {
  // A run of one statement is prepared once; other parameter types start a new run, and the
  // answers still line up with the statements.
  Pool pool = open();
  Batch mixed;
  mixed.queue("SELECT $1::text", {"a"});
  mixed.queue("SELECT $1::text", {"b"});
  mixed.queue("SELECT $1::text", {std::int64_t{7}});
  mixed.queue("SELECT $1::text", {std::int64_t{8}});
  mixed.queue("SELECT 'last'");
  auto res = pool.sendBatch(kBg, mixed);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  std::vector<std::string> got;
  for (const Rows& rows : *res) got.push_back(*rows[0].get<std::string>(0));
  EXPECT_THAT(got, ::testing::ElementsAre("a", "b", "7", "8", "last"));

  // A run whose statement does not parse fails the batch like any other statement.
  Batch broken;
  broken.queue("SELEC $1", {1});
  broken.queue("SELEC $1", {2});
  auto failed = pool.sendBatch(kBg, broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(sqlState(failed.error()), "42601") << failed.error().message();
  EXPECT_EQ(pool.queryRow(kBg, "SELECT 1")->get<std::int32_t>(0), 1);
}

TEST_F(PgTest, ScriptsRunWholeOrNotAtAll) {
  Pool pool = open();
  const char* script = R"(
    -- the first table; a comment with a semicolon; and an apostrophe's
    CREATE TABLE IF NOT EXISTS s1 (id INT PRIMARY KEY);
    /* a block comment; with 'quotes' */
    CREATE TABLE IF NOT EXISTS s2 (note TEXT NOT NULL DEFAULT 'a;b');
    INSERT INTO s2 DEFAULT VALUES;
    CREATE INDEX IF NOT EXISTS s2_note_idx ON s2 (note);
  )";
  ASSERT_TRUE(pool.execScript(kBg, script));
  ASSERT_TRUE(pool.execScript(kBg, script));  // again: no-ops and a second row
  EXPECT_EQ(pool.queryRow(kBg, "SELECT count(*) FROM s2")->get<std::int64_t>(0), 2);

  auto failed = pool.execScript(kBg,
                                "CREATE TABLE s3 (id INT); INSERT INTO s1 VALUES (1); "
                                "INSERT INTO s1 VALUES (1); CREATE TABLE s4 (id INT);");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(sqlState(failed.error()), kUniqueViolation);
  auto left = pool.queryRow(kBg, "SELECT to_regclass('s3') IS NULL, (SELECT count(*) FROM s1)");
  EXPECT_EQ(left->get<bool>(0), true);
  EXPECT_EQ(left->get<std::int64_t>(1), 0);
}

TEST_F(PgTest, PoolLimitHoldsAndWaitingHonoursTheContext) {
  Pool pool = open("pool_max_conns=2");
  auto t1 = pool.begin(kBg);
  auto t2 = pool.begin(kBg);
  ASSERT_TRUE(t1.has_value());
  ASSERT_TRUE(t2.has_value());
  EXPECT_EQ(pool.stats().total, 2);

  {  // Full: a call waits until its context ends.
    auto scope = kBg.withTimeout(100ms);
    auto r = pool.exec(scope, "SELECT 1");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrDeadlineExceeded)) << r.error().message();
  }
  {  // ...or is cancelled.
    auto scope = kBg.withCancel();
    std::thread canceller([&] {
      std::this_thread::sleep_for(50ms);
      scope.cancel();
    });
    auto r = pool.exec(scope, "SELECT 1");
    canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrCanceled));
  }
  // A waiting call gets the connection that comes back.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    (void)t1->commit(kBg);
  });
  auto r = pool.queryRow(kBg, "SELECT 1");
  releaser.join();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(pool.stats().total, 2);
}

TEST_F(PgTest, EveryReturnedConnectionReachesAWaiter) {
  // A returned connection wakes one waiter; waiters that give up meanwhile must not swallow
  // that wake-up, or patient callers would wait for ever (the test would hang).
  Pool pool = open("pool_max_conns=2");
  std::atomic<int> served{0}, gaveUp{0};
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < 12; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          if (t % 3 == 0) {
            auto impatient = kBg.withTimeout(1ms);
            (pool.queryRow(impatient, "SELECT 1") ? served : gaveUp)++;
          } else {
            auto r = pool.queryRow(kBg, "SELECT pg_sleep(0.001)");
            EXPECT_TRUE(r.has_value()) << r.error().message();
            served++;
          }
        }
      });
    }
  }
  EXPECT_EQ(served + gaveUp, 240);
  EXPECT_GE(served, 160);
}

TEST_F(PgTest, AContextCancelsARunningStatementAndThePoolGoesOn) {
  Pool pool = open("pool_max_conns=1");
  auto pid = pool.queryRow(kBg, "SELECT pg_backend_pid()");
  ASSERT_TRUE(pid.has_value());

  auto start = Clock::now();
  {
    // Long enough for the statement to be under way when it passes, even on a busy machine.
    auto scope = kBg.withTimeout(1s);
    auto r = pool.exec(scope, "SELECT pg_sleep(60)");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrDeadlineExceeded)) << r.error().message();
  }
  EXPECT_LT(Clock::now() - start, 10s);  // far below the statement's 60 s
  // The connection was dropped, not given back; the next call gets a fresh one.
  EXPECT_EQ(pool.stats().total, 0);
  auto again = pool.queryRow(kBg, "SELECT pg_backend_pid()");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_NE(*again->get<std::int32_t>(0), *pid->get<std::int32_t>(0));

  // The server stopped the statement too.
  EXPECT_TRUE(eventually([&] {
    return !counted(pool, "SELECT count(*) FROM pg_stat_activity WHERE pid = $1",
                    *pid->get<std::int32_t>(0));
  }));

  // Inside a transaction: the transaction is gone with its connection.
  auto tx = pool.begin(kBg);
  ASSERT_TRUE(tx.has_value());
  auto txPid = tx->queryRow(kBg, "SELECT pg_backend_pid()");
  ASSERT_TRUE(txPid.has_value());
  auto watcher = Pool::create(databaseUrl());
  ASSERT_TRUE(watcher.has_value());
  {
    auto scope = kBg.withCancel();
    std::thread canceller([&] {  // once the statement runs
      eventually([&] {
        return counted(*watcher,
                       "SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND state = "
                       "'active' AND query LIKE '%pg_sleep(60)%'",
                       *txPid->get<std::int32_t>(0));
      });
      scope.cancel();
    });
    auto r = tx->exec(scope, "SELECT pg_sleep(60)");
    canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrCanceled));
  }
  EXPECT_TRUE(tx->exec(kBg, "SELECT 1").error().is(ErrConnClosed));
  EXPECT_TRUE(tx->rollback(kBg));
  EXPECT_TRUE(pool.ping(kBg));
}

TEST_F(PgTest, ACallLimitStopsAStatementAndSpendsItselfForLaterCalls) {
  Pool pool = open("pool_max_conns=2");
  const Context limited = withCallLimit(kBg, 500ms);
  ASSERT_TRUE(pool.queryRow(limited, "SELECT 1")) << "each call has the whole limit";

  auto start = Clock::now();
  auto slow = pool.exec(limited, "SELECT pg_sleep(60)");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().is(ErrDeadlineExceeded)) << slow.error().message();
  EXPECT_LT(Clock::now() - start, 30s);  // far below the statement's 60 s

  // Every later call under the same limit, from whatever context derives from it, fails at
  // once without taking a connection.
  const int before = pool.stats().total;
  auto child = limited.withCancel();
  for (const Context* c : {&limited, &child.ctx()}) {
    EXPECT_TRUE(pool.queryRow(*c, "SELECT 1").error().is(ErrDeadlineExceeded));
    EXPECT_TRUE(pool.begin(*c).error().is(ErrDeadlineExceeded));
    Batch b;
    b.queue("SELECT 1");
    EXPECT_TRUE(pool.sendBatch(*c, b).error().is(ErrDeadlineExceeded));
  }
  EXPECT_EQ(pool.stats().total, before);

  // Work that outlives the request sets a fresh limit; without one, nothing is limited.
  EXPECT_TRUE(pool.queryRow(withCallLimit(limited, 5s), "SELECT 1"));
  EXPECT_TRUE(pool.queryRow(kBg, "SELECT 1"));

  // The caller's own cancellation or deadline does not spend the limit.
  const Context fresh = withCallLimit(kBg, 30s);
  {
    auto mine = fresh.withTimeout(300ms);
    EXPECT_TRUE(pool.exec(mine, "SELECT pg_sleep(60)").error().is(ErrDeadlineExceeded));
  }
  EXPECT_TRUE(pool.queryRow(fresh, "SELECT 1"));

  // Inside a transaction, too.
  const Context txLimited = withCallLimit(kBg, 500ms);
  auto tx = pool.begin(txLimited);
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_TRUE(tx->exec(txLimited, "SELECT pg_sleep(60)").error().is(ErrDeadlineExceeded));
  EXPECT_TRUE(tx->commit(txLimited).error().is(ErrDeadlineExceeded));
}

TEST_F(PgTest, ACallLimitIsOneBudgetForEveryCallUnderIt) {
  Pool pool = open("pool_max_conns=3");
  // Calls one after another draw on it in turn: what the first took is missing for the next.
  {
    const Context limited = withCallLimit(kBg, 3s);
    {
      auto mine = limited.withTimeout(2s);
      EXPECT_TRUE(pool.exec(mine, "SELECT pg_sleep(60)").error().is(ErrDeadlineExceeded));
    }
    const auto start = Clock::now();
    EXPECT_TRUE(pool.exec(limited, "SELECT pg_sleep(60)").error().is(ErrDeadlineExceeded));
    EXPECT_LT(Clock::now() - start, 2s);  // the second left, not the whole limit again
    EXPECT_TRUE(pool.queryRow(limited, "SELECT 1").error().is(ErrDeadlineExceeded));
  }
  // Side by side they run on one clock: a call that starts while another has been waiting
  // ends with it, not a whole limit after its own start.
  {
    const Context limited = withCallLimit(kBg, 3s);
    std::thread first([&] {
      EXPECT_TRUE(
          pool.exec(limited, "SELECT pg_sleep(60) -- first").error().is(ErrDeadlineExceeded));
    });
    // (EXPECT, not ASSERT: the thread is joined whatever happens.)
    EXPECT_TRUE(eventually([&] {
      auto n = pool.queryRow(kBg,
                             "SELECT count(*) FROM pg_stat_activity "
                             "WHERE query = 'SELECT pg_sleep(60) -- first' AND state = 'active'");
      return n.has_value() && n->get<std::int64_t>(0).value_or(0) > 0;
    }));
    // Two seconds of the limit pass while no call of the second thread's own is made.
    EXPECT_TRUE(pool.exec(kBg, "SELECT pg_sleep(2)"));
    const auto second = Clock::now();
    EXPECT_TRUE(pool.exec(limited, "SELECT pg_sleep(60)").error().is(ErrDeadlineExceeded));
    EXPECT_LT(Clock::now() - second, 2s);
    first.join();
  }
}

TEST_F(PgTest, ConnectingHonoursTheContext) {
  // A listener that never answers: the TCP connection opens, the server's greeting never comes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto pool = Pool::create(fmt::format("postgres://halvo:Sekr3tPw@127.0.0.1:{}/x?sslmode=disable",
                                       ntohs(addr.sin_port)));
  ASSERT_TRUE(pool.has_value());
  auto scope = kBg.withTimeout(200ms);
  auto st = pool->ping(scope);
  ::close(fd);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "failed to connect: context deadline exceeded");
  EXPECT_TRUE(st.error().is(ErrDeadlineExceeded));
  EXPECT_EQ(pool->stats().total, 0);
}

// A connection opened ahead (pool_min_conns) to a server that takes it and never answers holds
// the pool's close no longer than it takes to give it up, not for the connect limit (30 s).
TEST(PoolClose, GivesUpAConnectionBeingOpenedAhead) {
  auto silent = halvo::testing::listenOnLoopback();
  ASSERT_TRUE(silent.has_value()) << silent.error().message();
  auto pool = Pool::create(fmt::format(
      "postgres://halvo@127.0.0.1:{}/x?sslmode=disable&pool_min_conns=1", silent->second));
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  // The connection opened ahead has arrived: it now waits for an answer that never comes.
  pollfd arrival{silent->first, POLLIN, 0};
  ASSERT_EQ(::poll(&arrival, 1, 20000), 1);
  const int conn = ::accept(silent->first, nullptr, nullptr);
  const auto began = Clock::now();
  pool->close();
  EXPECT_LT(Clock::now() - began, 10s);
  ::close(conn);
  ::close(silent->first);
}

TEST_F(PgTest, ConnectionFailuresDoNotShowThePassword) {
  const halvo::testing::RefusingPort nobody;
  ASSERT_NE(nobody.port(), 0);
  const std::string urls[] = {
      fmt::format("postgres://halvo:Sekr3tPw@127.0.0.1:{}/x?sslmode=disable", nobody.port()),
      fmt::format("postgres://halvo@127.0.0.1:{}/x?password=Sekr3tPw", nobody.port()),
      "postgres://halvo:Sekr3tPw@no-such-host.invalid/x",
      // A role that does not exist, on the real server.
      databaseUrl().substr(0, databaseUrl().find("://") + 3) + "nobody:Sekr3tPw@" +
          databaseUrl().substr(databaseUrl().find('@') + 1),
  };
  for (const auto& url : urls) {
    auto pool = Pool::create(url);
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    auto scope = kBg.withTimeout(20s);
    auto st = pool->ping(scope);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(), HasSubstr("failed to connect: "));
    EXPECT_THAT(st.error().message(), Not(HasSubstr("Sekr3tPw"))) << st.error().message();
    EXPECT_THAT(pool->config().maskedUrl, Not(HasSubstr("Sekr3tPw")));
  }
}

// A connection the server refuses for good (the role, its password, the database, a setting
// sent with it, TLS it does not speak, a certificate that fails sslmode's checks) fails with a
// Refused detail naming where the value came from, the server's code taken out of the text,
// which reads as libpq's usual one; one that waiting may mend (a server starting up or out of
// slots, none at all, or a front that cuts the TLS handshake short) has none.
TEST_F(PgTest, RefusalsThatLastSayWhereTheValueCameFrom) {
  const std::string url = databaseUrl();
  const std::size_t at = url.find('@');
  const std::string server = url.substr(at + 1, url.find('/', at) - at - 1);  // 127.0.0.1:port
  const std::string port = server.substr(server.find(':') + 1);
  const auto address = [&](const std::string& userAndPath) {
    return "postgres://" + userAndPath.substr(0, userAndPath.find('/')) + "@" + server +
           userAndPath.substr(userAndPath.find('/'));
  };
  auto wrongPassword =
      halvo::testing::PgRefuser::start("28P01", "password authentication failed for user \"u\"");
  auto startingUp = halvo::testing::PgRefuser::start("57P03", "the database system is starting up");
  auto full = halvo::testing::PgRefuser::start("53300", "sorry, too many clients already");
  ASSERT_TRUE(wrongPassword && startingUp && full);
  const auto refuser = [](const auto& r, const std::string& credentials) {
    return fmt::format("postgres://{}@127.0.0.1:{}/db?sslmode=disable", credentials, r->port());
  };
  const halvo::testing::RefusingPort nobody;
  ASSERT_NE(nobody.port(), 0);
  // TLS asked of a front whose database is not up yet, and of a server with TLS.
  using halvo::testing::TlsAnswer;
  const halvo::testing::TestPKI pki, stranger;
  const auto certificate = pki.serverContext();
  auto closing = halvo::testing::PgRefuser::start("", "", {TlsAnswer::kClose});
  auto resetting = halvo::testing::PgRefuser::start("", "", {TlsAnswer::kReset});
  auto agreeing = halvo::testing::PgRefuser::start("", "", {TlsAnswer::kAgreeThenClose});
  auto tls = halvo::testing::PgRefuser::start("", "", {TlsAnswer::kHandshake, certificate.get()});
  ASSERT_TRUE(closing && resetting && agreeing && tls);
  const auto front = [](const auto& r, const std::string& query) {
    return fmt::format("postgres://u@127.0.0.1:{}/db?{}", r->port(), query);
  };
  const std::string systemRoots = "/etc/ssl/certs/ca-certificates.crt";  // none of ours
  const auto verifyCa = [&front](const auto& r, const std::string& root) {
    return front(r, "sslmode=verify-ca&sslrootcert=" + root);
  };

  struct Case {
    std::string name;
    std::string url;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> setting;  // nullopt: not Refused
    std::string code;
    std::string text;  // the whole message, when given
  };
  const std::vector<Case> cases = {
      {"missing database",
       address("halvo/no_such_db?sslmode=disable"),
       {},
       "",
       "3D000",
       "failed to connect: connection to server at \"127.0.0.1\", port " + port +
           " failed: FATAL:  database \"no_such_db\" does not exist"},
      {"missing database named by PGDATABASE",
       "postgres://halvo@" + server + "?sslmode=disable",
       {{"PGDATABASE", "no_such_db"}},
       "PGDATABASE",
       "3D000",
       ""},
      {"unknown role", address("nobody/postgres?sslmode=disable"), {}, "", "28000", ""},
      {"unknown role named by PGUSER",
       "postgres://" + server + "/postgres?sslmode=disable",
       {{"PGUSER", "nobody"}},
       "PGUSER",
       "28000",
       ""},
      {"refused option",
       address("halvo/postgres?sslmode=disable&options=-c%20no_such%3D1"),
       {},
       "",
       "42704",
       ""},
      {"refused PGOPTIONS",
       address("halvo/postgres?sslmode=disable"),
       {{"PGOPTIONS", "-c work_mem=abc"}},
       "PGOPTIONS",
       "22023",
       ""},
      {"refused PGTZ",
       address("halvo/postgres?sslmode=disable"),
       {{"PGTZ", "2023"}},
       "PGTZ",
       "22023",
       ""},
      {"TLS required",
       address("halvo/postgres?sslmode=require"),
       {},
       "",
       "",
       "failed to connect: connection to server at \"127.0.0.1\", port " + port +
           " failed: server does not support SSL, but SSL was required"},
      {"TLS required by PGSSLMODE",
       address("halvo/postgres"),
       {{"PGSSLMODE", "verify-full"}},
       "PGSSLMODE",
       "",
       ""},
      {"wrong password",
       refuser(*wrongPassword, "u:Sekr3tPw"),
       {},
       "",
       "28P01",
       fmt::format("failed to connect: connection to server at \"127.0.0.1\", port {} failed: "
                   "FATAL:  password authentication failed for user \"u\"",
                   (*wrongPassword)->port())},
      {"wrong PGPASSWORD",
       refuser(*wrongPassword, "u"),
       {{"PGPASSWORD", "Sekr3tPw"}},
       "PGPASSWORD",
       "28P01",
       ""},
      {"starting up",
       refuser(*startingUp, "u:Sekr3tPw"),
       {},
       std::nullopt,
       "",
       fmt::format("failed to connect: connection to server at \"127.0.0.1\", port {} failed: "
                   "FATAL:  the database system is starting up",
                   (*startingUp)->port())},
      {"out of slots", refuser(*full, "u:Sekr3tPw"), {}, std::nullopt, "", ""},
      {"nothing listening",
       fmt::format("postgres://u@127.0.0.1:{}/db?sslmode=require", nobody.port()),
       {},
       std::nullopt,
       "",
       ""},
      {"front closes the handshake", front(*closing, "sslmode=require"), {}, std::nullopt, "", ""},
      {"front resets it", front(*resetting, "sslmode=require"), {}, std::nullopt, "", ""},
      {"front closes after agreeing", verifyCa(*agreeing, pki.caFile), {}, std::nullopt, "", ""},
      {"authority not trusted", verifyCa(*tls, systemRoots), {}, "", "", ""},
      {"another key of an authority of that name", verifyCa(*tls, stranger.caFile), {}, "", "", ""},
      {"no root certificate", verifyCa(*tls, "/nonexistent/root.crt"), {}, "", "", ""},
      {"certificate of another name",
       front(*tls, "sslmode=verify-full&sslrootcert=" + pki.caFile),
       {},
       "",
       "",
       ""},
      {"certificate refused, TLS asked by PGSSLMODE",
       front(*tls, "sslrootcert=" + stranger.caFile),
       {{"PGSSLMODE", "verify-ca"}},
       "PGSSLMODE",
       "",
       ""},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    auto pool = Pool::create(c.url);
    ASSERT_TRUE(pool.has_value()) << c.name << ": " << pool.error().message();
    auto scope = kBg.withTimeout(20s);
    auto st = pool->ping(scope);
    ASSERT_FALSE(st.has_value()) << c.name;
    const std::string& msg = st.error().message();
    EXPECT_THAT(msg, StartsWith("failed to connect: ")) << c.name;
    EXPECT_THAT(msg, AllOf(Not(HasSubstr("LOCATION")), Not(HasSubstr("Sekr3tPw")))) << msg;
    if (!c.code.empty()) {
      EXPECT_THAT(msg, Not(HasSubstr(c.code))) << msg;
    }
    if (!c.text.empty()) {
      EXPECT_EQ(msg, c.text) << c.name;
    }
    const auto* refused = st.error().as<Refused>();
    if (!c.setting) {
      EXPECT_EQ(refused, nullptr) << c.name << ": " << msg;
      continue;
    }
    ASSERT_NE(refused, nullptr) << c.name << ": " << msg;
    EXPECT_EQ(refused->setting, *c.setting) << c.name;
    EXPECT_EQ(refused->code, c.code) << c.name;
  }
  // Each front met the TLS request it was there for.
  for (const auto* r : {&*closing, &*resetting, &*agreeing, &*tls})
    EXPECT_GE((*r)->tlsRequests(), 1);
}

TEST_F(PgTest, DeadAndOldConnectionsAreReplaced) {
  Pool pool = open("pool_max_conns=1&pool_max_conn_lifetime=300ms");
  auto pid = [&] {
    auto r = pool.queryRow(kBg, "SELECT pg_backend_pid()");
    if (!r) throw std::runtime_error(r.error().message());
    return *r->get<std::int32_t>(0);
  };
  int first = pid();
  // Closed by the server while idle in the pool: the next call does not fail on it.
  auto admin = Pool::create(databaseUrl());
  ASSERT_TRUE(admin->exec(kBg, "SELECT pg_terminate_backend($1)", {first}));
  // The server needs a moment to close it.
  ASSERT_TRUE(eventually([&] {
    return !counted(*admin, "SELECT count(*) FROM pg_stat_activity WHERE pid = $1", first);
  }));
  int second = pid();
  EXPECT_NE(second, first);
  std::this_thread::sleep_for(350ms);
  EXPECT_NE(pid(), second);  // past its lifetime
}

TEST_F(PgTest, ClosedPoolRefusesCalls) {
  Pool pool = open("pool_max_conns=1");
  auto tx = pool.begin(kBg);
  ASSERT_TRUE(tx.has_value());
  std::optional<Status> waited;
  std::thread waiter([&] { waited = pool.ping(kBg); });
  std::this_thread::sleep_for(50ms);
  pool.close();
  waiter.join();
  ASSERT_TRUE(waited.has_value());
  ASSERT_FALSE(waited->has_value());
  EXPECT_TRUE(waited->error().is(ErrClosed));
  // A transaction under way still ends properly; its connection then closes.
  EXPECT_TRUE(tx->commit(kBg));
  EXPECT_EQ(pool.stats().total, 0);
  auto r = pool.exec(kBg, "SELECT 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "closed pool");
  pool.close();  // again: nothing happens
}

TEST_F(PgTest, MinimumConnectionsAreOpenedAhead) {
  Pool pool = open("pool_min_conns=2&pool_max_conns=3");
  EXPECT_TRUE(eventually([&] { return pool.stats().idle >= 2; }));
  EXPECT_EQ(pool.stats().idle, 2);
  EXPECT_TRUE(pool.ping(kBg));
}

}  // namespace
}  // namespace halvo::platform::pg
