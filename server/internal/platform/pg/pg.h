// PostgreSQL access over libpq: a connection pool, bound parameters, typed row reads,
// transactions with advisory locks, pipelined batches and multi-statement scripts.
//
//   auto pool = pg::Pool::create(url);                       // parses only; connects lazily
//   auto n = pool->exec(ctx, "DELETE FROM sessions WHERE token_hash = $1", {hash});
//   auto row = pool->queryRow(ctx, "SELECT username, last_seen_at FROM sessions ...", {id});
//   if (!row && row.error().is(pg::ErrNoRows)) ...          // absent row
//   std::string name; pg::Timestamp seen;
//   if (auto st = row->scan(name, seen); !st) ...
//
// Every value travels as a bound parameter; statement text never carries outside input.
// Every call takes a Context: waiting for a free connection, connecting and running a statement
// all end when the context does. A statement interrupted that way is cancelled on the server and
// its connection is closed, never reused.
//
// Errors: a failure reported by the server reads like "ERROR: relation "x" does not exist
// (SQLSTATE 42P01)" and carries a PgError detail (find it with err.as<pg::PgError>() or
// pg::sqlState(err)). Client-side failures (connecting, a lost connection, a value that cannot
// be read into the destination) are plain texts. No error text ever holds the URL's password.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/duration.h"
#include "platform/core/error.h"
#include "platform/core/timeutil.h"

namespace halvo::platform::pg {

// --- errors ------------------------------------------------------------------------------------

// queryRow found no row.
inline const Error ErrNoRows = Error::sentinel("no rows in result set");
// The pool was closed before or during the call.
inline const Error ErrClosed = Error::sentinel("closed pool");
// The transaction was already committed or rolled back.
inline const Error ErrTxClosed = Error::sentinel("tx is closed");
// COMMIT found the transaction failed earlier; the server rolled it back instead.
inline const Error ErrCommitRollback = Error::sentinel("commit unexpectedly resulted in rollback");
// The connection was lost or closed after a cancelled statement; the call did not run.
inline const Error ErrConnClosed = Error::sentinel("conn closed");

// SQLSTATE codes callers test for.
inline constexpr std::string_view kUniqueViolation = "23505";
inline constexpr std::string_view kForeignKeyViolation = "23503";
inline constexpr std::string_view kCheckViolation = "23514";
inline constexpr std::string_view kQueryCanceled = "57014";

// An error reported by the server. message() is "<severity>: <text> (SQLSTATE <code>)".
class PgError : public ErrorDetail {
 public:
  std::string severity;  // "ERROR", "FATAL", ...
  std::string code;      // SQLSTATE
  std::string text;      // the primary message
  std::string detail;
  std::string hint;
  std::string schema;
  std::string table;
  std::string column;
  std::string constraint;

  std::string message() const override;
};

// The SQLSTATE of the first server error in err's chain; empty when there is none.
std::string_view sqlState(const Error& err);

// A connection that cannot be made as configured, however long one waits: a value libpq
// refuses before it reaches any server (parseConfig), the server's refusal of the role or its
// password (SQLSTATE class 28, and 42501, a right the role lacks), of the database (3D000) or
// of a session setting sent with the connection (class 22, 42601, 42704, 55P02), or TLS that
// sslmode requires and the server cannot give (it answers that it speaks none, or the handshake
// is refused by TLS's checks: a certificate that fails sslmode's, say). A server starting up or
// shutting down, out of connection slots, unreachable, or a connection closed or reset while
// TLS was being agreed (a proxy in front whose database is not up yet) gives no such detail:
// waiting may mend those. Found with err.as<pg::Refused>(); the error's text is `text`.
class Refused : public ErrorDetail {
 public:
  Refused(std::string message, std::string settingName, std::string sqlState = {})
      : text(std::move(message)), setting(std::move(settingName)), code(std::move(sqlState)) {}
  std::string message() const override { return text; }

  std::string text;
  // The environment variable libpq took the value at fault from, the URL holding none of it
  // ("PGSSLMODE", "PGOPTIONS", "PGUSER", "PGPASSWORD", "PGDATABASE", "PGTZ", ...); empty when
  // the URL holds it, or is where it belongs.
  std::string setting;
  // The server's SQLSTATE; empty when libpq refused, or the server speaks no TLS.
  std::string code;
};

// --- values ------------------------------------------------------------------------------------

// timestamptz as a bare instant, microsecond precision. PostgreSQL keeps no offset with a
// timestamptz: the platform Time reads one in the process's local zone (as Go's driver does),
// a Timestamp is a UTC instant.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;
// bytea.
using Bytes = std::vector<std::uint8_t>;

// One bound parameter. Built implicitly from the value:
//   text     std::string, std::string_view, const char*   (sent untyped, so the server infers
//            the type from the statement exactly as for a quoted literal: "$1::interval",
//            "occurred_at >= $1" with a time text, or a text column all work; where the
//            statement gives no type, as in "$1 IS NULL", write "$1::text")
//   int4     int32 and smaller integers;  int8: int64 and unsigned ones (must fit in int64)
//   bool, float8 (double, float)
//   bytea    Bytes, std::span<const uint8_t>, std::array<uint8_t, N>;  Param::bytea(string_view)
//   text[]   std::vector<std::string>, std::vector<std::string_view>, std::span<const std::string>,
//            std::vector<std::optional<std::string>> (nullopt elements are NULL)
//   int8[]   std::vector<int64_t>
//   timestamptz  Time, std::chrono::sys_time<D> (below microseconds: truncated toward the past)
//   jsonb    Param::jsonb(raw JSON text)
//   NULL     std::nullopt (untyped), or an empty std::optional<T> (typed as T)
// A value that cannot be sent (a text with a NUL byte, an unsigned value beyond int64) makes the
// statement fail before anything is sent.
class Param {
 public:
  Param(std::nullopt_t) {}  // NOLINT: implicit by design, as for every constructor below
  Param(std::string_view s);
  Param(const std::string& s) : Param(std::string_view(s)) {}
  Param(const char* s);

  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t>)
      Param(T v) {
    if constexpr (std::is_signed_v<T> && sizeof(T) <= 4) {
      setInt4(static_cast<std::int32_t>(v));
    } else if constexpr (std::is_signed_v<T>) {
      setInt8(static_cast<std::int64_t>(v));
    } else if (static_cast<std::uint64_t>(v) >
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      invalid_ = "unsigned value out of range for int8";
    } else {
      setInt8(static_cast<std::int64_t>(v));
    }
  }
  template <std::same_as<bool> T>
  Param(T v) {
    setBool(v);
  }
  Param(double v);
  Param(float v) : Param(static_cast<double>(v)) {}

  Param(std::span<const std::uint8_t> bytes);
  Param(const Bytes& bytes) : Param(std::span<const std::uint8_t>(bytes)) {}
  template <std::size_t N>
  Param(const std::array<std::uint8_t, N>& bytes) : Param(std::span<const std::uint8_t>(bytes)) {}

  Param(std::span<const std::string> texts);
  Param(const std::vector<std::string>& texts) : Param(std::span<const std::string>(texts)) {}
  Param(const std::vector<std::string_view>& texts);
  Param(const std::vector<std::optional<std::string>>& texts);
  Param(const std::vector<std::int64_t>& values);

  Param(const Time& t);
  template <class D>
  Param(std::chrono::sys_time<D> t) {
    setTimestamp(std::chrono::floor<std::chrono::microseconds>(t));
  }

  template <class T>
  Param(const std::optional<T>& v) : Param(v ? Param(*v) : Param(T{})) {
    if (!v) setNull();
  }

  static Param jsonb(std::string_view rawJson);
  static Param bytea(std::string_view bytes);

  // For the driver.
  std::uint32_t oid() const { return oid_; }
  bool binary() const { return binary_; }
  bool isNull() const { return null_; }
  const std::string& bytes() const { return bytes_; }
  const std::string& invalid() const { return invalid_; }

 private:
  void setInt4(std::int32_t v);
  void setInt8(std::int64_t v);
  void setBool(bool v);
  void setTimestamp(Timestamp t);
  void setNull() {
    null_ = true;
    bytes_.clear();
  }

  std::uint32_t oid_ = 0;  // 0: let the server infer the type
  bool binary_ = false;
  bool null_ = true;
  std::string bytes_;
  std::string invalid_;
};

using Params = std::vector<Param>;

namespace detail {
struct ResultData;
}

// One row of a result. Cheap to copy; keeps the result it came from alive.
//
// Reading converts the column's server type into the destination:
//   std::string          text, varchar, char(n), name, json, jsonb (raw JSON text)
//   std::int64_t         int2, int4, int8, numeric without fraction
//   std::int32_t         int2, int4, int8 and numeric that fit
//   bool                 bool
//   double               float4, float8, numeric, int2/4/8
//   Bytes                bytea
//   std::vector<std::string>   text[] and varchar[] (a NULL element is an error)
//   std::vector<std::optional<std::string>>
//   std::vector<std::int64_t>  int2[], int4[], int8[] (a NULL element is an error)
//   Time                 timestamptz, in Location::local()
//   Timestamp (and any std::chrono::sys_time<D>)  timestamptz
//   std::optional<T>     any of the above; NULL gives nullopt
// A NULL into a non-optional destination, a type mismatch or a value out of range fails with
// "can't scan into dest[<i>] (<column>): <reason>".
class Row {
 public:
  int columns() const;
  std::string_view columnName(int col) const;
  bool isNull(int col) const;

  template <class T>
  Result<T> get(int col) const {
    T v{};
    if (auto st = read(col, v); !st) return std::unexpected(st.error());
    return v;
  }

  // Reads the columns in order into the destinations; their number must equal the columns'.
  template <class... T>
  Status scan(T&... out) const {
    if (auto st = checkCount(static_cast<int>(sizeof...(T))); !st) return st;
    int col = 0;
    Status st;
    (void)((st = read(col++, out), st.has_value()) && ...);
    return st;
  }

  Status read(int col, std::string& out) const;
  Status read(int col, std::int64_t& out) const;
  Status read(int col, std::int32_t& out) const;
  Status read(int col, bool& out) const;
  Status read(int col, double& out) const;
  Status read(int col, Bytes& out) const;
  Status read(int col, std::vector<std::string>& out) const;
  Status read(int col, std::vector<std::optional<std::string>>& out) const;
  Status read(int col, std::vector<std::int64_t>& out) const;
  Status read(int col, Timestamp& out) const;
  Status read(int col, Time& out) const;
  template <class D>
  Status read(int col, std::chrono::sys_time<D>& out) const {
    Timestamp t;
    if (auto st = read(col, t); !st) return st;
    out = std::chrono::time_point_cast<D>(t);
    return {};
  }
  template <class T>
  Status read(int col, std::optional<T>& out) const {
    if (auto st = checkColumn(col); !st) return st;
    if (isNull(col)) {
      out.reset();
      return {};
    }
    T v{};
    if (auto st = read(col, v); !st) return st;
    out = std::move(v);
    return {};
  }

 private:
  friend class Rows;
  Row(std::shared_ptr<const detail::ResultData> res, int row) : res_(std::move(res)), row_(row) {}
  Status checkCount(int n) const;
  Status checkColumn(int col) const;

  std::shared_ptr<const detail::ResultData> res_;
  int row_ = 0;
};

// The rows of one statement, held in memory.
class Rows {
 public:
  Rows() = default;
  // Made by the driver; the result type is opaque outside it.
  explicit Rows(std::shared_ptr<const detail::ResultData> res) : res_(std::move(res)) {}
  int size() const;
  bool empty() const { return size() == 0; }
  Row operator[](int i) const { return Row(res_, i); }
  // Rows inserted, updated, deleted or selected, from the command tag (0 when it has none).
  std::int64_t rowsAffected() const;
  // The command tag's verb and counts, e.g. "INSERT 0 1", "ROLLBACK".
  std::string_view commandTag() const;
  int columns() const;
  std::string_view columnName(int col) const;

  class Iterator {
   public:
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Row operator*() const { return (*rows_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      auto old = *this;
      ++i_;
      return old;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    friend class Rows;
    Iterator(const Rows* r, int i) : rows_(r), i_(i) {}
    const Rows* rows_ = nullptr;
    int i_ = 0;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

 private:
  std::shared_ptr<const detail::ResultData> res_;
};

// Statements sent together in one exchange (libpq pipeline mode). Run through Pool::sendBatch
// they form one transaction: all apply or none. After a failing statement the server skips
// the rest; the batch's error is the first failure.
class Batch {
 public:
  void queue(std::string sql, Params params = {});
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  struct Item {
    std::string sql;
    Params params;
  };
  const std::vector<Item>& items() const { return items_; }

 private:
  std::vector<Item> items_;
};

// --- pool --------------------------------------------------------------------------------------

// What Pool::create makes of a URL.
// Durations are in Go's text ("90s", "1h30m").
struct PoolConfig {
  std::string conninfo;   // the URL handed to libpq: the pool_* parameters taken out
  std::string maskedUrl;  // the URL with any password shown as "xxxxx", for logs and errors
  int maxConns = 4;       // pool_max_conns
  int minConns = 0;       // pool_min_conns
  Clock::duration maxConnLifetime = std::chrono::hours(1);      // pool_max_conn_lifetime
  Clock::duration maxConnLifetimeJitter{};                      // pool_max_conn_lifetime_jitter
  Clock::duration maxConnIdleTime = std::chrono::minutes(30);   // pool_max_conn_idle_time
  Clock::duration healthCheckPeriod = std::chrono::minutes(1);  // pool_health_check_period
  std::optional<Clock::duration> connectTimeout;                // connect_timeout (seconds)
  std::vector<std::string> secrets;  // password spellings masked out of every error text
};

// Parses a postgres:// or postgresql:// URL. The pool parameters (pool_max_conns,
// pool_min_conns, pool_max_conn_lifetime, pool_max_conn_lifetime_jitter,
// pool_max_conn_idle_time, pool_health_check_period; durations like "90s" or "1h30m") are
// taken out and applied by the pool; everything else is left to libpq, which refuses what it
// does not know. Unset, the pool keeps at most max(4, CPUs) connections, opens none ahead,
// retires a connection after an hour and an idle one after 30 minutes, checking every minute.
// Errors read "cannot parse `<masked url>`: <reason>", or "<VARIABLE>: <reason>" when libpq
// took the value it refuses from an environment variable (PGSSLMODE, PGPORT, ...), the URL
// holding none of it; each carries a Refused detail naming that variable (or none).
Result<PoolConfig> parseConfig(std::string_view url);

// The URL with its password (in the user part or a password parameter) replaced by "xxxxx".
std::string maskUrl(std::string_view url);

// Where libpq takes the value of `keyword` ("user", "sslmode", ...) from for `url`: the
// environment variable ("PGUSER") when the URL holds none of it; "" when the URL holds it, when
// neither gives one (the URL is then where to add it), or when the URL cannot be read.
std::string optionSource(std::string_view url, std::string_view keyword);
// Where libpq takes the server's address for `url` from, when not from the URL: the environment
// variables that gave its host (PGHOSTADDR, else PGHOST) and its port (PGPORT), in that order,
// each only when it holds a value the URL does not; none when the URL holds both, when neither
// is given (the URL is then where to add them), or when the URL cannot be read.
std::vector<std::string> serverSources(std::string_view url);
// The server `url` leads to, as "host:port", for a log line: nothing else of the URL (never its
// user or password). Each is the URL's, else its environment variable's, as libpq takes them:
// the numeric address where one is given, else the host name, else libpq's socket folder; the
// port, else 5432. An IPv6 address is bracketed ("[::1]:5432"); several hosts are separated by
// commas. "" when the URL cannot be read.
std::string serverAddress(std::string_view url);

// What a PostgreSQL 15 server makes of `value` as a session's TimeZone, which libpq sends at
// every connection when PGTZ is set (unless to "default"), judged by the server's own rules
// without asking one (time_zone.cpp). In the server's order:
//   "interval '<text>'" (any letter case): the text read as the server reads an interval, in
//     its own grammar ("5 hours 30 minutes", "-08:00") or else in ISO 8601 ("PT5H30M",
//     "P0000-00-00T05:30:00"), of hours, minutes and seconds; refused are a form that is not
//     "interval" and a quoted text, an interval with days or months, and one the server cannot
//     read ("interval 'x': invalid input syntax for type interval");
//   a number as C's strtod reads it whole ("-7", "5.5", "0x10"): hours east of UTC;
//   a zone name, letter case aside ("utc", "europe/berlin"); a folder of zones and a zone that
//     counts leap seconds are refused ("unknown time zone Europe: <folder> is a folder");
//   a POSIX rule, read as the server reads one ("UTC+3", "<+03>-3", "EST5EDT,M3.2.0,M11.1.0";
//     its name may be empty, an offset holds at most 167 hours), whose offset at 2000-01-01
//     00:00 UTC has no seconds (else "time zone \"X\" appears to use leap seconds").
// An offset of 168 hours or more, west or east, is refused ("UTC offset out of range: 2023");
// so are an empty value ("empty") and anything else ("unknown time zone 5x5x5";
// "Local" is the gateway's word, not the server's).
Status checkTimeZone(std::string_view value);

// --- call limits -------------------------------------------------------------------------------

// The context with one store budget for every call made under it (and under every context
// derived from it, on whatever thread): the budget runs down while at least one of those calls
// is in flight (waiting for a connection, connecting, running), side-by-side calls on one
// clock. When it has run out, the calls in flight end with ErrDeadlineExceeded and every later
// call fails at once without taking a connection, so a request facing a database that stopped
// answering waits `limit` in all, not once per statement or per parallel task. A call that ends
// by the caller's own cancellation or deadline has spent only the time it took. A limit set
// again (also on a context derived from a limited one) starts afresh: work that outlives a
// request sets its own.
Context withCallLimit(const Context& ctx, Clock::duration limit);
// Whether calls under the context draw on a budget set by withCallLimit.
bool hasCallLimit(const Context& ctx);

class Tx;

namespace detail {
struct PoolImpl;
struct Lease;
}  // namespace detail

// A pool of connections, safe to share between threads. Each call takes a connection for its
// own duration, waiting (as long as the context allows) while pool_max_conns are in use.
class Pool {
 public:
  // Builds the pool without connecting (a background thread opens pool_min_conns, if any).
  static Result<Pool> create(std::string_view url);

  Pool(Pool&&) noexcept;
  Pool& operator=(Pool&&) noexcept;
  ~Pool();  // closes

  // Checks that the server answers on a pooled connection.
  Status ping(const Context& ctx);

  // Runs one statement; returns the rows it affected.
  Result<std::int64_t> exec(const Context& ctx, std::string_view sql, const Params& params = {});
  // Runs one statement and returns all its rows.
  Result<Rows> query(const Context& ctx, std::string_view sql, const Params& params = {});
  // The first row of the statement's result; ErrNoRows when there is none.
  Result<Row> queryRow(const Context& ctx, std::string_view sql, const Params& params = {});
  // Runs the batch as one transaction; one Rows per statement, in order. An empty batch sends
  // nothing.
  Result<std::vector<Rows>> sendBatch(const Context& ctx, const Batch& batch);
  // Runs a text of several statements, without parameters, in one simple-protocol exchange;
  // the server applies it as one implicit transaction (unless it holds its own BEGIN/COMMIT),
  // stopping at the first failing statement.
  Status execScript(const Context& ctx, std::string_view sql);

  // Starts a transaction on a connection held until the Tx ends.
  Result<Tx> begin(const Context& ctx);

  // Closes idle connections and refuses new calls with ErrClosed; connections in use close when
  // their call ends, and one being opened ahead (pool_min_conns) is given up. Idempotent.
  void close();

  struct Stats {
    int total = 0;  // open or opening
    int idle = 0;
    int acquired = 0;  // in use by a call or a transaction
    int maxConns = 0;
  };
  Stats stats() const;
  const PoolConfig& config() const;

 private:
  explicit Pool(std::shared_ptr<detail::PoolImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::PoolImpl> impl_;
};

// A transaction (read committed) on one connection. Rolled back when destroyed without a
// commit; after a failed statement the server refuses the rest until rollback. Not for use by
// two threads at once.
class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();

  Result<std::int64_t> exec(const Context& ctx, std::string_view sql, const Params& params = {});
  Result<Rows> query(const Context& ctx, std::string_view sql, const Params& params = {});
  Result<Row> queryRow(const Context& ctx, std::string_view sql, const Params& params = {});
  // Sends the batch in one exchange inside this transaction; a failure aborts the transaction.
  Result<std::vector<Rows>> sendBatch(const Context& ctx, const Batch& batch);

  // Takes the transaction-scoped advisory lock of a text key
  // (pg_advisory_xact_lock(hashtextextended(key, 0))), waiting while another transaction holds
  // it; released when this transaction ends.
  Status advisoryLock(const Context& ctx, std::string_view key);

  // Commits. ErrCommitRollback when the transaction had failed. The Tx is closed afterwards
  // whatever the outcome.
  Status commit(const Context& ctx);
  // Rolls back; the Tx is closed afterwards.
  Status rollback(const Context& ctx);

 private:
  friend class Pool;
  explicit Tx(std::unique_ptr<detail::Lease> lease);
  std::unique_ptr<detail::Lease> lease_;
};

}  // namespace halvo::platform::pg
