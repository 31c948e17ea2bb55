/*
 * Binds the service to its borrowed store, client and engine, tells whether work is in progress,
 * and pages through the Tracearr user list. The constructor points the replaceable pool builder at
 * the engine. The running check reads the import flag and the building set under one lock, so both
 * belong to the same moment.
 */
#include "foryou/service.h"

#include <fmt/format.h>

namespace halvo::foryou {

Service::Service(store::Store& store, const tracearr::Client& tracearr,
                 recommend::Engine& engine, logging::Logger log,
                 platform::Duration minRebuildAge, platform::Duration refreshAge)
    : store_(&store),
      tracearr_(&tracearr),
      engine_(&engine),
      log_(std::move(log)),
      minRebuildAge_(minRebuildAge),
      refreshAge_(refreshAge) {
  prepare = [engine = engine_](const Context& ctx, const emby::Credentials& cred,
                               std::string_view username,
                               std::vector<tracearr::Session> sessions) {
    return engine->PrepareForYou(ctx, cred, username, std::move(sessions));
  };
}

bool Service::Running() const {
  std::lock_guard lock(mu_);
  return importRunning_ || !building_.empty();
}

Result<std::vector<tracearr::User>> Service::allTracearrUsers(const Context& ctx) const {
  std::vector<tracearr::User> users;
  for (std::int64_t page = 1;; ++page) {
    if (page > MaxUserPages) {
      return platform::Fail(
          fmt::format("for you: Tracearr users did not end within {} pages of {} users",
                      MaxUserPages, kImportPageSize));
    }
    auto got = tracearr_->Users(ctx, static_cast<int>(page), kImportPageSize);
    if (!got) return std::unexpected(got.error());
    const bool empty = got->Data.empty();
    users.insert(users.end(), std::make_move_iterator(got->Data.begin()),
                 std::make_move_iterator(got->Data.end()));
    // An empty page ends the listing even when the total claims more. With a total of 250, page 2
    // covers 200 and page 3 reaches 300, so the third request is the last.
    if (empty || page * kImportPageSize >= got->Meta.Total) return users;
  }
}

}  // namespace halvo::foryou
