// The console's analytics reports over a household's worth of captured events: 1,000,000 row
// events and 200,000 journey events (20,000 visits of 10 steps by 20 viewers) spread over the 90
// days the analytics retention keeps, stored in the order they happened as the capture appends
// them. Each report is timed (median of several runs) for the
// console's default period and for its longest, and its query plans are read back to name the
// indexes they use: PostgreSQL's auto_explain writes every plan of a first, untimed run into the
// server log (HALVO_BENCH_PG_LOG, set by reports_bench.sh), and the benchmark prints the index
// names found there. The goal: every report under 500 ms.
//
// Usage: reports_bench [runs per report, default 7]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support.h"
#include "platform/pg/pg.h"
#include "store/store.h"

namespace {

using namespace halvo;
using Clock = std::chrono::steady_clock;
// Measures what each report costs through the store's own methods and prints one table row per
// report. The program seeds a throwaway database, builds a list of named closures and runs each
// one in two ways: once on a store whose connection logs its plans, then several times on a store
// that logs none. A byte offset into the server log is carried from report to report, so each plan
// run must be followed by its log reading before the next report starts. A failed step ends the
// process, while a slow report is only printed.
const platform::Context kBg = platform::Context::background();

void exec(platform::pg::Pool& sql, std::string_view statement) {
  auto r = sql.exec(kBg, statement, {});
  if (!r) bench::die(std::string(statement.substr(0, 60)), r.error());
}

// Values come from modulo arithmetic on the series number, so apart from now() and random() each
// seeding gives the same rows and the same mix.
void seed(platform::pg::Pool& sql) {
  // Rows lie 90 days / 1,000,000 = 7.8 s apart, and the jitter of up to 5 minutes mixes
  // neighbours, so the order is nearly but not strictly by time. Row 500,000 lands 45 days back,
  // less its jitter. Its last digit 0 makes it an impression without an item. Digits 0 to 5 are
  // impressions, 6 to 8 focus and 9 select: 60, 30 and 10 percent.
  exec(sql, R"sql(
INSERT INTO row_events (occurred_at, emby_user_id, row_id, row_kind, event, item_id, dwell_ms)
SELECT now() - interval '90 days' * (1000000 - i) / 1000000 - random() * interval '5 minutes',
       'user-' || (i % 20),
       (ARRAY['continue', 'next-up', 'favorites', 'recommended', 'for-you:picks',
              'for-you:short', 'latest-movies'])[1 + i % 7] || CASE WHEN i % 5 = 0
         THEN '' ELSE ':' || (i % 6) END,
       (ARRAY['resume', 'shelf', 'for-you', 'curated'])[1 + i % 4],
       CASE WHEN i % 10 < 6 THEN 'impression' WHEN i % 10 < 9 THEN 'focus' ELSE 'select' END,
       CASE WHEN i % 10 < 6 THEN '' ELSE 'item-' || (i % 5000) END,
       (i * 37) % 8000
FROM generate_series(1, 1000000) AS i)sql");
  // Visits start 90 days / 20,000 = 6.5 minutes apart and last 9 × 30 s = 4.5 minutes, so they
  // don't overlap. The 6 minutes taken off keep the newest visit's last step 90 s in the past.
  // Seven visits in ten close with journey_end; for the others step 9 is an ordinary action, e.g.
  // visit 8 gives 1 + (8 * 7 + 9) % 10 = 6, "pause".
  exec(sql, R"sql(
WITH visits AS (
  SELECT j, now() - interval '90 days' * (20000 - j) / 20000 - interval '6 minutes' AS started
  FROM generate_series(1, 20000) AS j
)
INSERT INTO journey_events (occurred_at, emby_user_id, journey_id, sequence, category, action,
                            screen, feature, source, target, item_name, item_type, outcome)
SELECT v.started + s * interval '30 seconds',
       'user-' || (v.j % 20),
       'journey-' || v.j,
       s,
       (ARRAY['navigation', 'browse', 'playback', 'search', 'settings'])[1 + (v.j + s) % 5],
       CASE WHEN s = 0 THEN 'journey_start' WHEN s = 1 THEN 'home_open'
            WHEN s = 9 AND v.j % 10 < 7 THEN 'journey_end'
            ELSE (ARRAY['screen_view', 'row_scroll', 'item_focus', 'item_open', 'play',
                        'pause', 'search', 'filter', 'subtitle_pick', 'trailer'])[1 + (v.j * 7 + s) % 10]
       END,
       (ARRAY['home', 'details', 'player', 'search', 'settings', 'library'])[1 + (v.j * 3 + s) % 6],
       (ARRAY['', 'rows', 'search', 'player', 'subtitles', 'trailers', 'for-you', 'calendar',
              'my-shows', 'ratings', 'themes', 'requests'])[1 + (v.j + s * 5) % 12],
       'remote',
       (ARRAY['', '', 'details', 'player', 'home'])[1 + (v.j + s) % 5],
       'A Title', 'Movie', ''
FROM visits v, generate_series(0, 9) AS s)sql");
  // The planner chooses by table statistics, so both tables need theirs before the first report is
  // planned or timed.
  exec(sql, "ANALYZE row_events");
  exec(sql, "ANALYZE journey_events");
}

// One table row: the name is printed and also labels a failure, and the closure takes the store as
// an argument so that the same report can run on either store.
struct Report {
  std::string name;
  std::function<platform::Status(store::Store&)> run;
};

// Called inside the closures, so the period is counted back from each run and not from when the
// list was built.
platform::Time daysAgo(int days) {
  return platform::Time::now().add(-std::chrono::hours(24 * days));
}

// Drops the rows and keeps the error, which lets reports with different result types share one
// signature.
template <class T>
platform::Status statusOf(const platform::Result<T>& r) {
  if (!r) return platform::Fail(r.error());
  return {};
}

// The zone is captured by copy, so the list doesn't depend on the caller's object staying alive.
std::vector<Report> reports(const platform::Location& zone) {
  std::vector<Report> out;
  const auto add = [&out](std::string name, auto fn) {
    out.push_back({std::move(name), [fn](store::Store& s) { return statusOf(fn(s)); }});
  };
  for (int days : {7, 90}) {
    const std::string d = std::to_string(days) + " days";
    add("row stats, " + d, [days](store::Store& s) { return s.RowStats(kBg, daysAgo(days)); });
    add("active viewers, " + d,
        [days](store::Store& s) { return s.AnalyticsUsers(kBg, daysAgo(days)); });
  }
  for (int days : {30, 90}) {
    const std::string d = std::to_string(days) + " days";
    add("journey totals, household, " + d,
        [days](store::Store& s) { return s.JourneyStats(kBg, "", daysAgo(days)); });
    add("actions, household, " + d,
        [days](store::Store& s) { return s.JourneyActionStats(kBg, "", daysAgo(days)); });
    add("features, household, " + d,
        [days](store::Store& s) { return s.UserFeatureStats(kBg, "", daysAgo(days)); });
    add("paths, household, " + d,
        [days](store::Store& s) { return s.UserPaths(kBg, "", daysAgo(days)); });
  }
  // Viewer 3 owns the visits whose number leaves 3 when divided by 20: 1,000 visits, 10,000
  // events.
  add("journey totals, one viewer, 90 days",
      [](store::Store& s) { return s.JourneyStats(kBg, "user-3", daysAgo(90)); });
  add("actions, one viewer, 90 days",
      [](store::Store& s) { return s.JourneyActionStats(kBg, "user-3", daysAgo(90)); });
  add("features, one viewer, 90 days",
      [](store::Store& s) { return s.UserFeatureStats(kBg, "user-3", daysAgo(90)); });
  add("paths, one viewer, 90 days",
      [](store::Store& s) { return s.UserPaths(kBg, "user-3", daysAgo(90)); });
  add("journey listing, one viewer, 1000",
      [](store::Store& s) { return s.UserJourneyEvents(kBg, "user-3", daysAgo(90), 1000); });
  add("views report",
      [zone](store::Store& s) { return s.ViewsReport(kBg, platform::Time::now(), zone); });
  return out;
}

// The times of `runs` runs in milliseconds, ascending.
std::vector<double> timed(const Report& r, store::Store& st, int runs) {
  // The clock spans the whole store call, not just the server's execution. `runs` must be at least
  // 1, because the caller reads the last element as the maximum.
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (auto s = r.run(st); !s) bench::die(r.name, s.error());
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

// The index names in the plans the server log gained since `offset`.
std::string indexesSince(const std::string& logPath, std::streamoff& offset) {
  std::ifstream in(logPath);
  if (!in) return "(no server log)";
  in.seekg(offset);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  // Moves past exactly the bytes read: from offset 1000 with 300 new bytes it becomes 1300, so the
  // next call sees only later plans.
  offset += static_cast<std::streamoff>(s.size());
  static const std::regex kIndex(
      R"((?:Index Scan(?: Backward)? using|Index Only Scan(?: Backward)? using|Bitmap Index Scan on) (\w+))");
  // A set, because one report may log several plans that use the same index; it also sorts the
  // names.
  std::set<std::string> names;
  for (std::sregex_iterator it(s.begin(), s.end(), kIndex), end; it != end; ++it) {
    names.insert((*it)[1].str());
  }
  // "-" means the new log text held neither an index scan nor a sequential one.
  if (names.empty()) return s.find("Seq Scan") != std::string::npos ? "(sequential scan)" : "-";
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  if (s.find("Seq Scan") != std::string::npos) out += " (+ sequential scan)";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, and the lower bound turns that into one run, so the
  // median exists.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const char* logEnv = std::getenv("HALVO_BENCH_PG_LOG");
  const std::string logPath = logEnv == nullptr ? "" : logEnv;

  // Declared before the stores and the pool, hence destroyed after them.
  std::unique_ptr<halvo::testing::PgFixture> db;
  std::optional<store::Store> timing;
  bench::openStore("reports bench", db, timing);
  auto sql = platform::pg::Pool::create(db->url());
  if (!sql) bench::die("pool", sql.error());
  const auto seedStart = Clock::now();
  seed(*sql);
  std::printf("seeded 1,000,000 row events and 200,000 journey events in %.1f s\n",
              std::chrono::duration<double>(Clock::now() - seedStart).count());

  auto zone = platform::Location::load("Pacific/Auckland");
  if (!zone) bench::die("zone", zone.error());
  const std::vector<Report> list = reports(*zone);

  // The plans: a store whose connections log each plan (database settings apply to new
  // connections only, so the timing store opened above is unaffected).
  std::optional<store::Store> plans;
  if (!logPath.empty()) {
    exec(*sql,
         "ALTER DATABASE \"" + db->name() + "\" SET session_preload_libraries = 'auto_explain'");
    exec(*sql, "ALTER DATABASE \"" + db->name() + "\" SET auto_explain.log_min_duration = 0");
    // The single connection has to start between the ALTERs above and the reset below, since a
    // session takes the database settings as it starts.
    auto s = store::Store::Open(kBg, db->urlWith("pool_max_conns=1"), "bench key");
    if (!s) bench::die("store", s.error());
    plans.emplace(std::move(*s));
    // Connections that the other pools open from here on start without auto_explain, which keeps
    // plan logging out of the timings.
    exec(*sql, "ALTER DATABASE \"" + db->name() + "\" RESET ALL");
  }
  std::ifstream probe(logPath);
  probe.seekg(0, std::ios::end);
  // Starts at the log's present end, so output from seeding isn't credited to the first report.
  // Without a path the stream never opened and tellg would give -1, hence the 0.
  std::streamoff offset = logPath.empty() ? 0 : static_cast<std::streamoff>(probe.tellg());

  std::printf("%-40s %10s %10s  %s\n", "report", "median ms", "max ms", "indexes in the plan");
  double worst = 0;
  for (const Report& r : list) {
    std::string indexes = "(HALVO_BENCH_PG_LOG not set)";
    if (plans) {
      if (auto st = r.run(*plans); !st) bench::die(r.name, st.error());
      indexes = indexesSince(logPath, offset);
    }
    const std::vector<double> ms = timed(r, *timing, runs);
    worst = std::max(worst, ms.back());
    // With 7 runs index 3 is the true median; with an even number, say 4, index 2 is the upper of
    // the two middle times.
    std::printf("%-40s %10.1f %10.1f  %s\n", r.name.c_str(), ms[ms.size() / 2], ms.back(),
                indexes.c_str());
  }
  // Taken from the maxima and not the medians, so one slow run can exceed the goal although the
  // median column meets it. The exit status stays 0 either way.
  std::printf("slowest single run: %.1f ms (goal: every report under 500 ms)\n", worst);
  double load[3] = {0, 0, 0};
  // Other work on the machine distorts the timings, so its load is printed with them; the line is
  // left out unless all three averages are available.
  if (getloadavg(load, 3) == 3) {
    std::printf("load average during the run: %.1f %.1f %.1f on %u CPUs\n", load[0], load[1],
                load[2], std::thread::hardware_concurrency());
  }
  return 0;
}
