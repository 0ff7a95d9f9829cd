/*
 * Implements the real clock on the standard library's clocks and an Asio steady timer, and a
 * manual clock whose time moves only through advance(). ManualClock keeps its sleepers in a
 * multimap keyed by deadline, guarded by mu_. park() queues a waiter or completes it at once,
 * cancel() takes it out and completes it with operation_aborted, and advance() moves both times
 * and completes every waiter now due. Waiters are always completed after mu_ is released, and
 * claim() decides whether a given call gets to complete one.
 */
#include "base/clock.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace zephyn {

namespace asio = boost::asio;

Clock& Clock::system() {
  // A function-local static: built once, on the first call, and shared by every caller after that.
  static SystemClock clock;
  return clock;
}

std::int64_t SystemClock::now_millis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Clock::Instant SystemClock::now() const { return std::chrono::steady_clock::now(); }

namespace {
// Read while the program loads, before anything of this process can have been stored.
const std::int64_t g_process_start = SystemClock().now_millis();
}  // namespace

std::int64_t process_start_millis() { return g_process_start; }

Awaitable<void> SystemClock::sleep_until(Instant deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

ManualClock::ManualClock(std::int64_t wall_millis)
    : now_(Instant{} + std::chrono::hours(24)), wall_millis_(wall_millis) {}

std::int64_t ManualClock::now_millis() const {
  std::lock_guard lk(mu_);
  return wall_millis_;
}

Clock::Instant ManualClock::now() const {
  std::lock_guard lk(mu_);
  return now_;
}

void ManualClock::park(WaiterPtr w, Instant deadline) {
  {
    std::lock_guard lk(mu_);
    // A deadline at or before now_ is never queued: the waiter is completed at once, outside the
    // lock.
    if (deadline > now_) {
      w->queued = true;
      sleepers_.emplace(deadline, std::move(w));
      return;
    }
  }
  if (w->claim()) w->complete({}, 0);
}

void ManualClock::cancel(const WaiterPtr& w) {
  {
    std::lock_guard lk(mu_);
    // When the waiter is not queued, advance() has already taken it out, and cancel() does
    // nothing; the completion from advance() stands.
    if (!w->queued) return;
    // This is a linear search, because the map is keyed by deadline and not by waiter.
    for (auto it = sleepers_.begin(); it != sleepers_.end(); ++it) {
      if (it->second == w) {
        sleepers_.erase(it);
        break;
      }
    }
    w->queued = false;
  }
  if (w->claim()) w->complete(asio::error::operation_aborted, 0);
}

Awaitable<void> ManualClock::sleep_until(Instant deadline) {
  // Named functors: GCC 12 destroys temporaries of a co_await twice.
  auto park_fn = [this, deadline](WaiterPtr w) { park(std::move(w), deadline); };
  auto cancel_fn = [this](const WaiterPtr& w) { cancel(w); };
  co_await detail::async_park<int>(std::move(park_fn), std::move(cancel_fn), asio::use_awaitable);
}

void ManualClock::advance(Duration d) {
  std::vector<WaiterPtr> due;
  {
    std::lock_guard lk(mu_);
    now_ += d;
    // Each call truncates d to whole milliseconds, so two advances of 1500us move now_ by 3ms but
    // the wall time by only 2ms.
    wall_millis_ += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // upper_bound makes every deadline at or before now_ due, including one exactly at it; the
    // multimap hands out equal deadlines in the order they were parked.
    auto end = sleepers_.upper_bound(now_);
    for (auto it = sleepers_.begin(); it != end; ++it) {
      it->second->queued = false;
      due.push_back(std::move(it->second));
    }
    sleepers_.erase(sleepers_.begin(), end);
  }
  // These completions run with mu_ released, so a woken sleeper can call back into this
  // non-recursive mutex's clock.
  for (auto& w : due) {
    if (w->claim()) w->complete({}, 0);
  }
}

void ManualClock::set_millis(std::int64_t wall_millis) {
  std::lock_guard lk(mu_);
  wall_millis_ = wall_millis;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_.size();
}

Awaitable<void> sleep_for(Clock& clock, Clock::Duration d) {
  return clock.sleep_until(clock.now() + d);
}

Awaitable<void> sleep_until(Clock& clock, Clock::Instant deadline) {
  return clock.sleep_until(deadline);
}

}  // namespace zephyn
