// The For You pool marks the request handlers set: after a change that alters the viewer's
// taste (sign-in, feedback, a stale pool) the pool is marked and rebuilt in the background;
// after a flag or a chosen card it is only marked, for the next refresh to pick up.
#include "api/personal/personal_area.h"
#include "foryou/service.h"

namespace halvo::api {

void PersonalArea::markForYouDirty(const Context& ctx, const store::Session& session) {
  if (forYou_ == nullptr) return;
  forYou_->MarkDirty(ctx, session);
  forYou_->RefreshAsync(session, false);
}

void PersonalArea::markForYouPoolDirty(const Context& ctx, const store::Session& session) {
  if (forYou_ == nullptr) return;
  forYou_->MarkDirty(ctx, session);
}

void PersonalArea::markForYouDirtyBeside(const Context& ctx, const store::Session& session) {
  markBeside(ctx, session, &PersonalArea::markForYouDirty);
}

void PersonalArea::markForYouPoolDirtyBeside(const Context& ctx, const store::Session& session) {
  markBeside(ctx, session, &PersonalArea::markForYouPoolDirty);
}

void PersonalArea::markBeside(const Context& ctx, const store::Session& session,
                              void (PersonalArea::*mark)(const Context&, const store::Session&)) {
  if (forYou_ == nullptr) return;
  const logging::Logger lg = gateway_.loggerFor(ctx);
  gateway_.bookkeeping(
      ctx, [this, session, mark](const Context& limited) { (this->*mark)(limited, session); },
      [lg] {
        lg.warn("For You mark not written", {{"error", kBackgroundQueueFull}});
      });
}

}  // namespace halvo::api
