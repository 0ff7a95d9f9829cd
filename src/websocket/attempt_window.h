// The rate limit on connection attempts: at most `limit` of them start in any span of
// `window`, whatever the back-off says, so that a peer whose connections end at once (or a
// back-off base of zero) cannot make the client hammer it.
#pragma once

#include <cstdint>
#include <deque>

#include "base/clock.h"

namespace zephyn::websocket {

class AttemptWindow {
 public:
  // How long the next attempt must wait from `now`; zero when it may start at once.
  Clock::Duration wait_before_next(Clock::Instant now, std::uint32_t limit,
                                   Clock::Duration window) const;
  // Notes an attempt starting at `now`; only the last `limit` starts are kept.
  void record(Clock::Instant now, std::uint32_t limit);

 private:
  std::deque<Clock::Instant> starts_;
};

}  // namespace zephyn::websocket
