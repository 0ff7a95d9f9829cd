// Timers on a Clock: a periodic Ticker and a time limit for any awaitable.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/async_runtime.h"
#include "base/clock.h"

namespace zephyn {

// Ticks at a fixed period on a schedule anchored where the ticker was made: the first
// tick comes at once, tick n is due at start + n * period. Ticks missed because the
// caller was held up (the computer slept, say) come at once, one per tick() call, and
// later ticks keep to the original schedule.
class Ticker {
 public:
  // A period of zero would make every tick due at once forever; it is raised to 1 ms.
  Ticker(Clock& clock, Clock::Duration period);

  // Waits for the next tick and returns the instant it was due.
  Awaitable<Clock::Instant> tick();

  Clock::Duration period() const { return period_; }

 private:
  Clock* clock_;
  Clock::Duration period_;
  Clock::Instant next_;
};

// Runs op on a strand of its own made from the caller's executor and waits for it there.
// Asio's awaitable operators (a || b) run their branches side by side and are safe only
// when those branches share one strand; on the runtime's several threads they would not.
// Cancelling the caller cancels op. (Asio needs the result to be default-constructible.)
template <class T>
requires std::is_default_constructible_v<T> Awaitable<T> on_own_strand(Awaitable<T> op) {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(op),
                                           boost::asio::use_awaitable);
}

namespace detail {
// op raced against a sleep of limit, on the caller's own executor.
template <class T>
Awaitable<std::optional<T>> race_with_sleep(Clock& clock, Clock::Duration limit, Awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || clock.sleep_until(clock.now() + limit));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

inline Awaitable<bool> race_with_sleep(Clock& clock, Clock::Duration limit, Awaitable<void> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || clock.sleep_until(clock.now() + limit));
  co_return r.index() == 0;
}
}  // namespace detail

// Runs op with a time limit: its result, or nullopt (for void ops: false) when the limit
// ran out first, in which case op was cancelled at its suspension point. An op that
// cannot be cancelled (blocking()) is still waited for to the end.
template <class T>
requires(!std::is_void_v<T>) Awaitable<std::optional<T>> with_timeout(Clock& clock,
                                                                      Clock::Duration limit,
                                                                      Awaitable<T> op) {
  co_return co_await on_own_strand(detail::race_with_sleep(clock, limit, std::move(op)));
}

// The void form: true when op finished within the limit.
inline Awaitable<bool> with_timeout(Clock& clock, Clock::Duration limit, Awaitable<void> op) {
  co_return co_await on_own_strand(detail::race_with_sleep(clock, limit, std::move(op)));
}

}  // namespace zephyn
