// How many store budgets (withCallLimit) ran out under a context, for tests: how many times a
// request waited out a whole budget, which the time it took cannot tell on a loaded machine.
#pragma once

#include <atomic>
#include <memory>

#include "platform/core/context.h"

namespace halvo::platform::pg {

struct CallLimitTally {
  std::atomic<int> ranOut{0};
};

// The context under which a budget that runs out (for a call made under it, or under any
// context derived from it) is counted in `tally`.
Context tallyCallLimits(const Context& ctx, std::shared_ptr<CallLimitTally> tally);

}  // namespace halvo::platform::pg
