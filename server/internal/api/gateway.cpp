#include "api/gateway.h"

#include <array>
#include <chrono>
#include <span>

#include "adminevents/bus.h"
#include "api/logcontext.h"
#include "api/respond.h"
#include "api/revocations.h"
#include "api/sessions.h"
#include "cache/cache.h"
#include "store/store.h"

namespace halvo::api {

namespace {

// Rows that may wait in a lane of sign-in records or admin events, and the bytes they may
// weigh. A guesser's flood fills the failures' lanes only, and the successes' keep their own
// room; rows of long texts (a user name in every one) fill a lane's bytes before its rows.
// Rows of common texts weigh about 400 bytes: the rows' bound is the one they meet.
constexpr std::size_t kAuditRows = 4096;
constexpr std::size_t kAuditBytes = std::size_t{4} << 20;
constexpr std::size_t kFloodRows = 16384;
constexpr std::size_t kFloodBytes = std::size_t{8} << 20;
// The admin events' lanes wait for the same lock in the store (the feed's ids in order), so a
// statement held there holds one book-keeping writer, not both.
constexpr std::string_view kAdminEventsGroup = "admin_events";

std::size_t loginBytes(const store::LoginEvent& e) {
  std::size_t bytes = sizeof(e);
  for (const std::string* text :
       {&e.EmbyUserID, &e.Username, &e.DeviceID, &e.DeviceName, &e.ClientVersion, &e.ClientProtocol,
        &e.IPAddress, &e.Method, &e.FailureReason})
    bytes += heapBytes(*text);
  return bytes;
}

// A lane's write that is one of the gateway's own.
template <class Row>
Bookkeeping::Write<Row> laneWrite(Gateway* g,
                                  Status (Gateway::*write)(const Context&, std::vector<Row>&)) {
  return [g, write](const Context& ctx, std::vector<Row>& rows) { return (g->*write)(ctx, rows); };
}

}  // namespace

Gateway::Gateway(config::Config cfg, const Deps& deps)
    : cfg_(std::move(cfg)),
      store_(deps.Store),
      cache_(deps.Cache),
      log_(deps.Log),
      now_(deps.Now),
      storeBudget_(deps.StoreBudget > platform::Duration::zero() ? deps.StoreBudget : kStoreBudget),
      doorKeys_(deps.DoorKeys),
      ownTasks_(deps.Tasks == nullptr ? std::make_unique<platform::TaskPool>() : nullptr),
      tasks_(deps.Tasks != nullptr ? deps.Tasks : ownTasks_.get()),
      adminEvents_(deps.AdminEvents),
      bookkeeping_(deps.Log, {}),
      logins_(bookkeeping_, {.kind = "logins", .rows = kAuditRows, .bytes = kAuditBytes},
              laneWrite(this, &Gateway::writeLogins), loginBytes),
      failedLogins_(bookkeeping_,
                    {.kind = "failed_logins", .rows = kFloodRows, .bytes = kFloodBytes},
                    laneWrite(this, &Gateway::writeLogins), loginBytes),
      adminEventLane_(bookkeeping_,
                      {.kind = "admin_events",
                       .rows = kAuditRows,
                       .bytes = kAuditBytes,
                       .group = std::string(kAdminEventsGroup)},
                      laneWrite(this, &Gateway::publish), store::footprint),
      refusalEvents_(bookkeeping_,
                     {.kind = "failed_login_events",
                      .rows = kFloodRows,
                      .bytes = kFloodBytes,
                      .group = std::string(kAdminEventsGroup)},
                     laneWrite(this, &Gateway::publishRefusals), store::footprint),
      jobLife_(Context::background().withCancel()) {
  if (cache_ != nullptr) {
    PendingRevocations::Journal journal;
    if (store_ != nullptr) {
      journal.record = [store = store_](const Context& ctx, std::string_view tokenHash,
                                        platform::Clock::duration left) {
        return store->RecordPendingRevocation(ctx, tokenHash, left);
      };
      journal.forget = [store = store_](const Context& ctx,
                                        const std::vector<std::string>& hashes) {
        return store->ForgetPendingRevocations(ctx, hashes);
      };
      journal.load = [store = store_](
                         const Context& ctx) -> Result<std::vector<PendingRevocations::Recorded>> {
        auto rows = store->PendingRevocations(ctx);
        if (!rows) return platform::Fail(rows.error());
        std::vector<PendingRevocations::Recorded> out;
        out.reserve(rows->size());
        for (store::PendingRevocation& r : *rows) {
          std::string key = sessionKey(r.TokenHash);
          out.push_back({std::move(r.TokenHash), std::move(key), r.Left});
        }
        return out;
      };
    }
    revocations_ = std::make_unique<PendingRevocations>(
        [cache = cache_](const Context& ctx, const std::vector<std::string>& keys) {
          return cache->Delete(ctx, keys);
        },
        std::move(journal));
  }
}

Gateway::~Gateway() = default;

Context Gateway::storeCall(const Context& ctx) const {
  if (platform::pg::hasCallLimit(ctx)) return ctx;
  return store::WithCallLimit(ctx, storeBudget_);
}

void Gateway::recordLogin(store::LoginEvent event) {
  if (store_ == nullptr) return;
  if (event.Success) {
    (void)logins_.push(std::move(event));
  } else {
    (void)failedLogins_.push(std::move(event));
  }
}

void Gateway::announce(store::AdminEvent event, bool refusal) {
  if (adminEvents_ == nullptr) return;
  (void)(refusal ? refusalEvents_ : adminEventLane_).push(std::move(event));
}

Status Gateway::writeLogins(const Context& ctx, std::vector<store::LoginEvent>& rows) {
  return store_->RecordLogins(ctx, rows);
}

namespace {

Status publishBatch(adminevents::Bus& bus, const Context& ctx, std::vector<store::AdminEvent>& rows,
                    adminevents::Priority priority) {
  auto published = bus.PublishAll(ctx, rows, priority);
  // Another transaction holds the feed's lock: the batch waits in its lane meanwhile.
  if (!published && published.error().is(store::ErrAdminEventsBusy))
    return platform::Fail(ErrLaneBusy);
  return published;
}

}  // namespace

Status Gateway::publish(const Context& ctx, std::vector<store::AdminEvent>& rows) {
  return publishBatch(*adminEvents_, ctx, rows, adminevents::Priority::kNormal);
}

Status Gateway::publishRefusals(const Context& ctx, std::vector<store::AdminEvent>& rows) {
  return publishBatch(*adminEvents_, ctx, rows, adminevents::Priority::kLow);
}

void Gateway::finish(platform::Clock::time_point deadline) {
  jobLife_.cancel();
  bookkeeping_.finish(deadline);
}

platform::Time Gateway::now() const { return now_ ? now_() : platform::Time::now(); }

std::size_t Gateway::pendingRevocations() const { return revocations_ ? revocations_->size() : 0; }

void runEvery(const Context& ctx, platform::Duration interval, const std::function<void()>& tick) {
  if (interval <= platform::Duration::zero()) return;
  auto next = platform::Clock::now() + interval;
  while (!ctx.waitUntil(next)) {
    next += interval;
    tick();
    const auto now = platform::Clock::now();
    if (next < now) next = now + interval;
  }
}

// --- request logging ----------------------------------------------------------------------------

namespace {

// What the handler writes, unless it answers 5xx to a client that has gone: that answer is the
// client's departure (499 "the request was abandoned"), and the rest of what the handler
// writes goes nowhere. A half-closed request is one the engine cannot tell from a hang-up (both
// are the client's end of the stream), so it is answered the same way, and its client, if it is
// still reading, is told so.
class DepartingWriter final : public platform::http::ResponseWriter {
 public:
  DepartingWriter(platform::http::ResponseWriter& inner, Context request)
      : inner_(inner), request_(std::move(request)) {}

  platform::http::Header& header() override { return inner_.header(); }
  void WriteHeader(int code) override {
    if (code >= 500 && !inner_.wroteHeader() && requestAbandoned(request_)) {
      departed_ = true;
      inner_.header().del("Content-Length");
      writeError(inner_, 499, "the request was abandoned");
      return;
    }
    if (!departed_) inner_.WriteHeader(code);
  }
  platform::Status write(std::string_view data) override {
    return departed_ ? platform::Ok() : inner_.write(data);
  }
  platform::Status writeShared(platform::http::SharedBytes bytes) override {
    return departed_ ? platform::Ok() : inner_.writeShared(std::move(bytes));
  }
  void sendFrom(std::unique_ptr<platform::http::BodySource> body) override {
    if (!departed_) inner_.sendFrom(std::move(body));
  }
  bool beginStream() override { return inner_.beginStream(); }
  void Flush() override { inner_.Flush(); }
  bool wroteHeader() const override { return inner_.wroteHeader(); }
  int status() const override { return inner_.status(); }
  void Abort() override { inner_.Abort(); }

 private:
  platform::http::ResponseWriter& inner_;
  Context request_;
  bool departed_ = false;
};

}  // namespace

template <class Run>
void Gateway::logged(ResponseWriter& w, Request& req, Run&& run) {
  const auto start = platform::Clock::now();
  auto id = withRequestIdentity(req);
  // Every store call of the request draws on one budget, however deep it is made (the ranking
  // engine's reads under a search included) and on whatever thread, so a database that
  // stopped answering costs the request one budget in all. The admin API's reports may scan
  // long tables and are left to their own limits.
  if (!req.path().starts_with("/admin/")) {
    req.setContext(store::WithCallLimit(req.ctx(), storeBudget_));
  }
  StatusRecorder rec(w);
  DepartingWriter answer(rec, req.ctx());
  if (!run(static_cast<ResponseWriter&>(answer))) return;

  // The console polls its page of captured events; logging those polls would fill the very
  // page it reads.
  if (req.path() == "/admin/api/events") return;
  const int status = rec.recorded();
  // A throttle's tally of refusals speaks for the ones it counted.
  const logging::Level level =
      id->tallied ? logging::Level::kDebug : requestLogLevel(req.path(), status);
  if (!log_.enabled(level)) return;

  const platform::Duration took = requestDuration(platform::Clock::now() - start);
  std::array<logging::Attr, 11> attrs;
  std::size_t n = 0;
  attrs[n++] = {"component", id->component};
  if (!id->user.empty()) attrs[n++] = {"user", id->user};
  if (!id->device.empty()) attrs[n++] = {"device", id->device};
  attrs[n++] = {"client", clientLogValue(id->client)};
  attrs[n++] = {"protocol", clientLogValue(id->protocol)};
  attrs[n++] = {"method", req.method()};
  // The path only: the query may carry the gateway token ("t").
  attrs[n++] = {"path", req.path()};
  attrs[n++] = {"status", status};
  attrs[n++] = {"duration", took};
  const std::string_view cacheResult = rec.header().get("X-Halvo-Cache");
  if (!cacheResult.empty()) attrs[n++] = {"cache", cacheResult};
  log_.log(level, "request", std::span<const logging::Attr>(attrs.data(), n));
}

Handler Gateway::withLogging(Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& req) {
    logged(w, req, [&](ResponseWriter& answer) {
      next(answer, req);
      return true;
    });
  };
}

platform::http::HeaderJudge Gateway::judgeWithLogging(platform::http::HeaderJudge judge) {
  return [this, judge = std::move(judge)](ResponseWriter& w, Request& req) {
    bool letIn = false;
    logged(w, req, [&](ResponseWriter& answer) {
      letIn = judge(answer, req);
      return !letIn;
    });
    return letIn;
  };
}

logging::Logger Gateway::loggerFor(const Context& ctx) const {
  const RequestIdentity* id = identityOf(ctx);
  const auto attrs = id == nullptr ? std::vector<logging::Attr>{} : id->attrs();
  return departureAware(attrs.empty() ? log_ : log_.with(attrs), ctx);
}

bool Gateway::letIn(ResponseWriter& w, Request& req, std::string_view holder,
                    platform::http::Trust trust) const {
  if (req.setMemoryHolder(holder, trust)) return true;
  if (RequestIdentity* id = identityOf(req.ctx())) id->tallied = true;
  platform::http::refuseBusy(w);
  return false;
}

std::string Gateway::clientIP(const Request& req) const {
  return requestClientIP(req, cfg_.TrustedProxies);
}

}  // namespace halvo::api
