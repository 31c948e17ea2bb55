// The ratings warmer: titles whose stored ratings are missing or stale are fetched from MDBList
// in the background, one every 2 s at most, 400 per 24 hours, and not at all for an hour after
// MDBList answers 402 or 429. The viewer's requests only offer keys; they never wait for it.
#include <system_error>

#include "api/personal/ratings_area.h"
#include "mdblist/client.h"

namespace halvo::api {

namespace {

constexpr auto kWarmFetchTimeout = std::chrono::seconds(20);
constexpr auto kWarmPause = std::chrono::hours(1);

}  // namespace

// --- the warmer ----------------------------------------------------------------------------------

RatingsWarmer::RatingsWarmer(WarmFunc warm)
    : warm_(std::move(warm)),
      life_(platform::Context::background().withCancel()),
      pace_([](const platform::Context& life, platform::Duration pace) { (void)life.waitFor(pace); }) {}

RatingsWarmer::~RatingsWarmer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  life_.cancel();
  if (thread_.joinable()) thread_.join();
}

void RatingsWarmer::offer(std::span<const store::RatingKey> keys) {
  bool added = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { loop(); });
      } catch (const std::system_error&) {
        return;  // no thread to be had: nothing is warmed, and the next offer tries again
      }
    }
    for (const store::RatingKey& key : keys) {
      if (!key.valid() || queued_.contains(key) || queue_.size() >= kCapacity) continue;
      queued_.insert(key);
      queue_.push_back(key);
      added = true;
    }
  }
  if (added) wake_.notify_one();
}

void RatingsWarmer::loop() {
  for (;;) {
    store::RatingKey key;
    PaceFunc pace;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      key = std::move(queue_.front());
      queue_.pop_front();
      // From here the key may be queued again, even while it is being fetched.
      queued_.erase(key);
      pace = pace_;
    }
    try {
      warm_(key, life_.ctx());
    } catch (...) {  // a failed warm costs its key, never the loop
    }
    pace(life_.ctx(), kPace);
  }
}

bool RatingsWarmer::claim(const platform::Time& now) {
  std::lock_guard lock(mu_);
  if (now < blockedTil_) return false;
  if (windowFrom_.isZero() || now.sub(windowFrom_) >= kBudgetWindow) {
    windowFrom_ = now;
    spent_ = 0;
  }
  if (spent_ >= kBudget) return false;
  ++spent_;
  return true;
}

void RatingsWarmer::block(const platform::Time& until) {
  std::lock_guard lock(mu_);
  blockedTil_ = until;
}

void RatingsWarmer::setPace(PaceFunc pace) {
  std::lock_guard lock(mu_);
  pace_ = std::move(pace);
}

bool RatingsWarmer::started() const {
  std::lock_guard lock(mu_);
  return thread_.joinable();
}

std::size_t RatingsWarmer::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// --- the Server's side -----------------------------------------------------------------------

void RatingsArea::warmRatings(std::span<const store::RatingKey> keys) {
  if (mdblist_ == nullptr || store_ == nullptr || keys.empty()) return;
  ratingsWarm_.offer(keys);
}

void RatingsArea::warmOne(const store::RatingKey& key, const Context& life) {
  const platform::CancelScope scope = life.withTimeout(kWarmFetchTimeout);
  const MDBListSettingsRead read = mdblistSettings(scope);
  if (!read.usable) return;
  if (!ratingsWarm_.claim(gateway_.now())) return;
  const logging::Logger log = log_.with({{"component", "ratings"}});
  auto fetched = fetchAndStoreRatings(scope, read.settings.APIKey, key);
  if (fetched) {
    log.debug("MDBList rating stored", {{"provider", key.Provider}, {"id", key.ProviderID}});
    return;
  }
  if (const auto* api = fetched.error().as<mdblist::APIError>();
      api != nullptr && (api->StatusCode == 429 || api->StatusCode == 402)) {
    ratingsWarm_.block(gateway_.now().add(kWarmPause));
  }
  log.debug("MDBList warm failed",
            {{"provider", key.Provider}, {"id", key.ProviderID}, {"error", fetched.error()}});
}

}  // namespace halvo::api
