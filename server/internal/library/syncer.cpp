#include "library/syncer.h"

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/json/json.h"
#include "platform/json/decode.h"
#include "platform/json/json_time.h"
#include "platform/core/text.h"
#include "store/store.h"

namespace halvo::library {

namespace json = platform::json;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Status;
using platform::Time;

namespace {

// The import's query: what the index stores, at most one image of each type, no user data (the
// index is shared by the household) and no total count (paging stops at a short page).
constexpr std::string_view kFields =
    "Genres,Studios,Overview,Taglines,ProductionYear,CommunityRating,OfficialRating,RunTimeTicks,"
    "SeriesName,PrimaryImageAspectRatio,DateCreated,PremiereDate,People,CollectionName,"
    "MediaStreams,RecursiveItemCount,ProviderIds";

// Items saved this long before the last successful import started are asked for again, so an
// item saved while that import was reading is not missed.
constexpr auto kIncrementalOverlap = std::chrono::seconds(60);

struct SyncStudio {
  std::string Name;
};

// The members of an Emby item the index has columns for.
struct SyncItem {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string SeriesID;
  std::string SeriesName;
  std::optional<int> ProductionYear;
  std::optional<double> CommunityRating;
  std::vector<std::string> Genres;
  std::vector<SyncStudio> Studios;
  std::optional<Time> DateCreated;
};

const json::Binding<SyncStudio>& jsonBinding(const SyncStudio*) {
  static const auto b =
      json::Binding<SyncStudio>("library.syncStudio").field("Name", &SyncStudio::Name);
  return b;
}

const json::Binding<SyncItem>& jsonBinding(const SyncItem*) {
  static const auto b = json::Binding<SyncItem>("library.syncItem")
                            .field("Id", &SyncItem::ID)
                            .field("Name", &SyncItem::Name)
                            .field("Type", &SyncItem::Type)
                            .field("SeriesId", &SyncItem::SeriesID)
                            .field("SeriesName", &SyncItem::SeriesName)
                            .field("ProductionYear", &SyncItem::ProductionYear, "int")
                            .field("CommunityRating", &SyncItem::CommunityRating)
                            .field("Genres", &SyncItem::Genres)
                            .field("Studios", &SyncItem::Studios)
                            .field("DateCreated", &SyncItem::DateCreated);
  return b;
}

// Names trimmed, blank ones dropped, order kept.
std::vector<std::string> cleanNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& n : names) {
    std::string_view t = platform::trimSpace(n);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// The text the index searches: the name, the series name when it adds something, the year, the
// genres as received (a blank one still adds its separator) and the studios that have a name.
std::string searchText(const SyncItem& item) {
  std::string text = item.Name;
  auto part = [&text](std::string_view p) {
    text.push_back(' ');
    text.append(p);
  };
  if (!item.SeriesName.empty() && !platform::equalFold(item.SeriesName, item.Name)) {
    part(item.SeriesName);
  }
  if (item.ProductionYear) part(std::to_string(*item.ProductionYear));
  for (const std::string& g : item.Genres) part(g);
  for (const SyncStudio& s : item.Studios) {
    if (!s.Name.empty()) part(s.Name);
  }
  return text;
}

// Clears the running flag on every way out of Sync.
class RunningGuard {
 public:
  RunningGuard(std::mutex& mu, bool& running) : mu_(mu), running_(running) {}
  ~RunningGuard() {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;

 private:
  std::mutex& mu_;
  bool& running_;
};

}  // namespace

platform::Status writeJSON(json::Writer& w, const Result& r) {
  w.beginObject()
      .key("kind")
      .string(r.Kind)
      .key("seen")
      .int64(r.Seen)
      .key("upserted")
      .int64(r.Upserted)
      .key("changed")
      .int64(r.Changed)
      .key("removed")
      .int64(r.Removed)
      .key("durationMs")
      .int64(r.DurationMs)
      .endObject();
  return w.status();
}

std::optional<store::LibraryItem> toLibraryItem(std::string raw) {
  SyncItem item;
  if (!json::unmarshal(raw, item) || item.ID.empty()) return std::nullopt;

  std::vector<std::string> studios;
  studios.reserve(item.Studios.size());
  for (const SyncStudio& s : item.Studios) studios.push_back(s.Name);

  store::LibraryItem row;
  row.SearchText = searchText(item);
  row.ID = std::move(item.ID);
  row.Type = std::move(item.Type);
  row.Name = std::move(item.Name);
  row.SeriesID = std::move(item.SeriesID);
  row.SeriesName = std::move(item.SeriesName);
  row.ProductionYear = item.ProductionYear;
  row.CommunityRating = item.CommunityRating;
  row.Genres = cleanNames(item.Genres);
  row.Studios = cleanNames(studios);
  row.DateCreated = item.DateCreated;
  row.Payload = std::move(raw);
  return row;
}

Syncer::Syncer(const emby::Client& emby, store::Store& store, emby::Credentials serviceCred,
               logging::Logger log)
    : emby_(emby), store_(store), serviceCred_(std::move(serviceCred)), log_(std::move(log)) {}

void Syncer::SetAfterSync(AfterSync callback) {
  std::lock_guard lock(mu_);
  afterSync_ = std::move(callback);
}

bool Syncer::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

platform::Result<emby::Credentials> Syncer::credentials(const Context& ctx) {
  if (!serviceCred_.UserID.empty() && !serviceCred_.Token.empty()) return serviceCred_;
  auto session = store_.NewestSession(ctx);
  if (!session) {
    if (session.error().is(store::ErrNotFound)) return Fail(ErrNoCredentials);
    return Fail(session.error());
  }
  emby::Credentials cred;
  cred.UserID = session->EmbyUserID;
  cred.Token = session->EmbyToken;
  cred.DeviceID = std::string(kSyncDeviceID);
  cred.Gateway = true;
  return cred;
}

SyncOutcome Syncer::Sync(const Context& ctx, std::string_view kind, std::string_view trigger) {
  {
    std::lock_guard lock(mu_);
    if (running_) return {{}, Fail("library: a sync is already running")};
    running_ = true;
  }
  RunningGuard guard(mu_, running_);

  auto cred = credentials(ctx);
  if (!cred) return {{}, Fail(cred.error())};

  std::string runKind(kind);
  std::optional<Time> since;
  if (runKind == "incremental") {
    auto last = store_.LastSuccessfulSyncAt(ctx);
    if (!last) return {{}, Fail(last.error())};
    since = *last;
    if (!since) {
      log_.info("no previous sync; upgrading to a full import");
      runKind = "full";
    }
  }

  Time syncedAt = Time::now().utc();
  auto started = platform::Clock::now();
  auto runId = store_.StartSyncRun(ctx, runKind, trigger);
  if (!runId) return {{}, Fail(runId.error())};
  log_.info("library sync started", {{"kind", runKind}, {"trigger", trigger}});

  SyncOutcome out;
  out.Err = run(ctx, *cred, runKind, since, syncedAt, out.Counts);
  Result& res = out.Counts;
  res.Kind = runKind;
  res.Duration = std::chrono::duration_cast<platform::Duration>(platform::Clock::now() - started);
  res.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(res.Duration).count();

  // The record must be written also when the import ended because ctx did.
  store::SyncRun record;
  record.Status = out.Err ? "success" : "failed";
  record.ItemsSeen = static_cast<int>(res.Seen);
  record.ItemsUpserted = static_cast<int>(res.Upserted);
  record.ItemsRemoved = static_cast<int>(res.Removed);
  if (!out.Err) record.Error = out.Err.error().message();
  if (auto st = store_.FinishSyncRun(ctx.withoutCancel(), *runId, record); !st) {
    log_.error("could not record sync run", {{"error", st.error()}});
  }
  if (!out.Err) return out;

  log_.info("library sync finished",
            {{"kind", res.Kind},
             {"trigger", trigger},
             {"seen", res.Seen},
             {"upserted", res.Upserted},
             {"changed", res.Changed},
             {"removed", res.Removed},
             {"duration", std::chrono::round<std::chrono::milliseconds>(res.Duration)}});
  AfterSync callback;
  {
    std::lock_guard lock(mu_);
    callback = afterSync_;
  }
  if (callback) callback(res);
  return out;
}

namespace {

// One page as the fetching side hands it over: how many items Emby sent and the rows they
// mapped to, or the failed request's error.
struct FetchedPage {
  platform::Status err;
  std::size_t count = 0;
  std::vector<store::LibraryItem> rows;
};

}  // namespace

Status Syncer::run(const Context& ctx, const emby::Credentials& cred, std::string_view kind,
                   const std::optional<Time>& since, const Time& syncedAt, Result& res) {
  platform::http::Values query;
  query.set("IncludeItemTypes", "Movie,Series,Episode");
  query.set("Recursive", "true");
  query.set("SortBy", "DateCreated");
  query.set("SortOrder", "Ascending");
  query.set("Limit", std::to_string(kPageSize));
  query.set("Fields", std::string(kFields));
  query.set("ImageTypeLimit", "1");
  query.set("EnableImages", "true");
  query.set("EnableImageTypes", "Backdrop,Primary,Logo,Thumb");
  query.set("EnableTotalRecordCount", "false");
  query.set("EnableUserData", "false");
  if (since) query.set("MinDateLastSaved", since->add(-kIncrementalOverlap).utc().formatRFC3339());

  // The next page is fetched (and mapped) on a thread of its own while this one stores the
  // current page, so Emby and PostgreSQL work at the same time. Pages are still asked for in
  // order, one ahead at most (the next only once the current one is known to be full), so at
  // most two pages are held at once. A failure stops the fetch under way before returning.
  auto fetchScope = ctx.withCancel();
  auto fetch = [&, fctx = fetchScope.ctx()](std::int64_t start) {
    FetchedPage out;
    platform::http::Values q = query;
    q.set("StartIndex", std::to_string(start));
    auto page = emby_.Items(fctx, cred, q);
    if (!page) {
      out.err = Fail(Error::wrap(fmt::format("library: fetch page at {}", start), page.error()));
      return out;
    }
    out.count = page->Items.size();
    out.rows.reserve(out.count);
    for (std::string& raw : page->Items) {
      if (auto row = toLibraryItem(std::move(raw))) out.rows.push_back(std::move(*row));
    }
    return out;
  };
  auto startFetch = [&](std::int64_t start) {
    try {
      return std::async(std::launch::async, fetch, start);
    } catch (const std::system_error&) {
      return std::async(std::launch::deferred, fetch, start);  // no thread to spare: in turn
    }
  };
  std::future<FetchedPage> next = startFetch(0);
  auto stopFetching = [&] {
    fetchScope.cancel();
    if (next.valid()) next.wait();
  };

  // A full import removes the rows it did not see; unchanged rows keep their older stamps, so
  // the ids seen are what tells them apart.
  std::vector<std::string> seen;
  for (std::int64_t start = 0;; start += kPageSize) {
    FetchedPage page = next.get();
    if (!page.err) return page.err;
    if (page.count == 0) break;
    const bool more = page.count >= static_cast<std::size_t>(kPageSize);
    if (more) next = startFetch(start + kPageSize);

    auto changed = store_.UpsertLibraryItems(ctx, page.rows, syncedAt);
    if (!changed) {
      stopFetching();
      return Fail(changed.error());
    }
    if (kind == "full") {
      for (store::LibraryItem& row : page.rows) seen.push_back(std::move(row.ID));
    }

    res.Seen += static_cast<std::int64_t>(page.count);
    res.Upserted += static_cast<std::int64_t>(page.rows.size());
    res.Changed += *changed;
    log_.info(
        "library sync progress",
        {{"kind", kind}, {"seen", res.Seen}, {"upserted", res.Upserted}, {"changed", res.Changed}});
    if (!more) break;
  }

  if (kind == "full") {
    auto removed = store_.DeleteLibraryItemsNotSeen(ctx, syncedAt, seen);
    if (!removed) return Fail(removed.error());
    res.Removed = *removed;
  }
  return Ok();
}

void Syncer::Schedule(const Context& ctx, Duration interval) {
  if (interval <= Duration::zero()) {
    log_.info("library auto-sync disabled");
    return;
  }
  log_.info("library auto-sync scheduled", {{"interval", platform::formatDuration(interval)}});
  auto next = platform::Clock::now() + interval;
  while (!ctx.waitUntil(next)) {
    if (Running()) {
      log_.info("skipping scheduled sync; one is already running");
    } else {
      SyncOutcome out = Sync(ctx, "incremental", "schedule");
      if (!out.Err) {
        if (out.Err.error().is(ErrNoCredentials)) {
          log_.info("skipping scheduled sync; no credentials yet");
        } else {
          log_.error("scheduled sync failed", {{"error", out.Err.error()}});
        }
      }
    }
    // Ticks that fell while the import ran are dropped, not made up.
    auto now = platform::Clock::now();
    next += interval;
    if (next <= now) next += ((now - next) / interval + 1) * interval;
  }
}

}  // namespace halvo::library
