#include "base/async_timer.h"

#include <chrono>

namespace zephyn {

Ticker::Ticker(Clock& clock, Clock::Duration period)
    : clock_(&clock),
      period_(period > Clock::Duration::zero()
                  ? period
                  : std::chrono::duration_cast<Clock::Duration>(std::chrono::milliseconds(1))),
      next_(clock.now()) {}

Awaitable<Clock::Instant> Ticker::tick() {
  const Clock::Instant due = next_;
  co_await clock_->sleep_until(due);
  // Advance only after the wait: a cancelled tick() leaves the same tick due next time.
  next_ = due + period_;
  co_return due;
}

}  // namespace zephyn
