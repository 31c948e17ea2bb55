// The For You pool marks the request handlers set: after a change that alters the viewer's
// taste (sign-in, feedback, a stale pool) the pool is marked and rebuilt in the background;
// after a flag or a chosen card it is only marked, for the next refresh to pick up.
//
// A mark the viewer's next request may read back (after feedback or a chosen card) is written
// before the answer, so that request sees it; only when the store cannot take it then does it go
// beside the answer. A mark nobody reads back at once (a stale pool seen on the home page) goes
// beside the answer from the start: the page does not wait for it.
#include <set>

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

void PersonalArea::markForYouDirtyBeside(const Context&, const store::Session& session) {
  markBeside(session, true);
}

void PersonalArea::markBeforeAnswer(const Context& ctx, const store::Session& session,
                                    bool rebuild) {
  if (forYou_ == nullptr) return;
  // A viewer who hangs up does not stop it; the request's store budget bounds it.
  if (store_ != nullptr && store_->MarkForYouDirty(gateway_.storeCall(ctx.withoutCancel()),
                                                   session.EmbyUserID, session.Username)) {
    if (rebuild) forYou_->RefreshAsync(session, false);
    return;
  }
  markBeside(session, rebuild);
}

void PersonalArea::markBeside(const store::Session& session, bool rebuild) {
  if (forYou_ == nullptr) return;
  (void)forYouMarks_.push({session, rebuild});
}

Status PersonalArea::writeForYouMarks(const Context& ctx, std::vector<ForYouMarkRow>& rows) {
  std::vector<store::ForYouMark> marks;
  marks.reserve(rows.size());
  for (const ForYouMarkRow& r : rows) marks.push_back({r.session.EmbyUserID, r.session.Username});
  const Status written = store_ != nullptr ? store_->MarkForYouDirty(ctx, marks) : platform::Ok();
  // A rebuild is started whatever became of the mark, once per viewer.
  std::set<std::string_view> started;
  for (const ForYouMarkRow& r : rows) {
    if (r.rebuild && started.insert(r.session.EmbyUserID).second)
      forYou_->RefreshAsync(r.session, false);
  }
  return written;
}

}  // namespace halvo::api
