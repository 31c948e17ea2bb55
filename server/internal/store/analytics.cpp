// Analytics events: the retention prune of row engagement and journey events.
#include "store/detail.h"
#include "store/store.h"

namespace halvo::store {

PruneCount Store::PruneRowEvents(const Context& ctx, platform::Duration olderThan) {
  // An age of zero would delete every event the gateway ever captured.
  if (olderThan <= platform::Duration::zero()) olderThan = kDefaultAnalyticsRetention;
  std::string age = detail::intervalText(olderThan);
  PruneCount out;
  auto rows =
      pool_.exec(ctx, "DELETE FROM row_events WHERE occurred_at < now() - $1::interval", {age});
  if (!rows) {
    out.Err = platform::Fail(rows.error());
    return out;
  }
  out.Removed = *rows;
  auto journeys =
      pool_.exec(ctx, "DELETE FROM journey_events WHERE occurred_at < now() - $1::interval", {age});
  if (!journeys) {
    out.Err = platform::Fail(journeys.error());
    return out;
  }
  out.Removed += *journeys;
  return out;
}

}  // namespace halvo::store
