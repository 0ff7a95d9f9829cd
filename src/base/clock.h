// Clock: where time comes from. Code that reads the time or sleeps takes a Clock so that
// tests can substitute a ManualClock and drive time themselves instead of waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/async_runtime.h"
#include "base/async_wait.h"

namespace zephyn {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  // Wall-clock UTC time in milliseconds since the Unix epoch. May jump (the user sets the
  // system clock); use it for timestamps, never for measuring intervals.
  virtual std::int64_t now_millis() const = 0;

  // Monotonic time, for intervals and deadlines.
  virtual Instant now() const = 0;

  // Suspends until now() reaches deadline. It always suspends, even for a deadline that
  // has passed, so a loop of sleeps gives other coroutines (and abort()) their turn.
  // Cancellable: a cancelled sleep ends with operation_aborted.
  virtual Awaitable<void> sleep_until(Instant deadline) = 0;

  // The real clock, shared by the whole process.
  static Clock& system();
};

// The wall-clock time (as Clock::system().now_millis() gives it) when this process started.
std::int64_t process_start_millis();

class SystemClock final : public Clock {
 public:
  std::int64_t now_millis() const override;
  Instant now() const override;
  Awaitable<void> sleep_until(Instant deadline) override;
};

// A clock that moves only when told to. Sleepers wake when advance() passes their
// deadline, in deadline order; their coroutines then resume on their own executors.
class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary monotonic instant and at wall time `wall_millis`.
  explicit ManualClock(std::int64_t wall_millis = 1'700'000'000'000);

  std::int64_t now_millis() const override;
  Instant now() const override;
  Awaitable<void> sleep_until(Instant deadline) override;

  // Moves both the monotonic and the wall time forward by d and wakes every sleeper whose
  // deadline is now due.
  void advance(Duration d);
  // Sets the wall time alone (as a user changing the system clock would), backwards too.
  void set_millis(std::int64_t wall_millis);

  // Coroutines asleep on this clock now.
  std::size_t sleepers() const;

 private:
  using WaiterPtr = std::shared_ptr<detail::Waiter<int>>;
  void park(WaiterPtr w, Instant deadline);
  void cancel(const WaiterPtr& w);

  mutable std::mutex mu_;
  Instant now_;
  std::int64_t wall_millis_;
  std::multimap<Instant, WaiterPtr> sleepers_;
};

// Suspends for d (at least one turn of the executor, even for zero).
Awaitable<void> sleep_for(Clock& clock, Clock::Duration d);
Awaitable<void> sleep_until(Clock& clock, Clock::Instant deadline);
// The same on the system clock, for code that has no clock to be driven by tests.
Awaitable<void> sleep_for(Clock::Duration d);

}  // namespace zephyn
