#include "websocket/attempt_window.h"

namespace zephyn::websocket {

Clock::Duration AttemptWindow::wait_before_next(Clock::Instant now, std::uint32_t limit,
                                                Clock::Duration window) const {
  if (limit == 0 || starts_.size() < limit) return Clock::Duration::zero();
  // The oldest of the last `limit` starts must have left the window.
  const Clock::Instant free_at = starts_[starts_.size() - limit] + window;
  return free_at > now ? free_at - now : Clock::Duration::zero();
}

void AttemptWindow::record(Clock::Instant now, std::uint32_t limit) {
  starts_.push_back(now);
  while (starts_.size() > limit) starts_.pop_front();
}

}  // namespace zephyn::websocket
