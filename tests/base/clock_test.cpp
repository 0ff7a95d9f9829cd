// Clocks, sleeps, the ticker's schedule and time limits, all on a driven clock.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/async.h"
#include "support/async_test.h"

namespace zephyn {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

using testing::drain;

TEST(SystemClock, WallTimeIsUnixMillisecondsAndMonotonicTimeDoesNotGoBack) {
  SystemClock c;
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::int64_t ms = c.now_millis();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  const auto t1 = c.now();
  EXPECT_GE(c.now(), t1);
}

TEST(ManualClock, MovesOnlyWhenDriven) {
  ManualClock c(5'000);
  const auto t0 = c.now();
  EXPECT_EQ(c.now_millis(), 5'000);
  c.advance(1500ms);
  EXPECT_EQ(c.now() - t0, 1500ms);
  EXPECT_EQ(c.now_millis(), 6'500);
  c.set_millis(1'000);  // the user sets the wall clock back
  EXPECT_EQ(c.now_millis(), 1'000);
  EXPECT_EQ(c.now() - t0, 1500ms) << "monotonic time is unaffected";
}

Awaitable<void> sleep_and_log(Clock& c, Clock::Duration d, std::vector<std::string>& log,
                              std::string name) {
  co_await sleep_for(c, d);
  log.push_back(name);
}

TEST(ManualClock, SleepersWakeAtTheirDeadlineInDeadlineOrder) {
  asio::io_context ioc;
  ManualClock c;
  std::vector<std::string> log;
  spawn(ioc.get_executor(), sleep_and_log(c, 300ms, log, "300"));
  spawn(ioc.get_executor(), sleep_and_log(c, 100ms, log, "100"));
  spawn(ioc.get_executor(), sleep_and_log(c, 200ms, log, "200"));
  drain(ioc);
  EXPECT_EQ(c.sleepers(), 3u);

  c.advance(99ms);
  drain(ioc);
  EXPECT_TRUE(log.empty()) << "1 ms early is not due";
  c.advance(1ms);
  drain(ioc);
  EXPECT_EQ(log, (std::vector<std::string>{"100"})) << "due exactly at the deadline";
  c.advance(1h);
  drain(ioc);
  EXPECT_EQ(log, (std::vector<std::string>{"100", "200", "300"}));
  EXPECT_EQ(c.sleepers(), 0u);
}

TEST(ManualClock, ZeroSleepStillYields) {
  asio::io_context ioc;
  ManualClock c;
  std::vector<std::string> log;
  spawn(ioc.get_executor(), sleep_and_log(c, 0ms, log, "slept"));
  EXPECT_TRUE(log.empty());
  drain(ioc);
  EXPECT_EQ(log, (std::vector<std::string>{"slept"}));
}

// --- Ticker ---------------------------------------------------------------------------

struct TickLog {
  std::vector<Clock::Duration> at;  // due instant of each tick, relative to the start
};

Awaitable<void> tick_forever(ManualClock& c, Clock::Duration period, TickLog& log) {
  const auto start = c.now();
  Ticker t(c, period);
  for (;;) {
    const auto due = co_await t.tick();
    log.at.push_back(due - start);
  }
}

TEST(Ticker, FirstTickAtOnceMissedTicksAtOnceScheduleAnchoredAtStart) {
  asio::io_context ioc;
  ManualClock c;
  TickLog log;
  Task task = spawn(ioc.get_executor(), tick_forever(c, 100ms, log));
  drain(ioc);
  EXPECT_EQ(log.at, (std::vector<Clock::Duration>{0ms})) << "the first tick comes at once";

  c.advance(99ms);
  drain(ioc);
  EXPECT_EQ(log.at.size(), 1u);
  c.advance(1ms);
  drain(ioc);
  EXPECT_EQ(log.at.back(), 100ms);

  // Held up for three and a half periods (say the computer slept): the three missed ticks
  // come one after another at once, each with its own due time.
  c.advance(350ms);
  drain(ioc);
  EXPECT_EQ(log.at, (std::vector<Clock::Duration>{0ms, 100ms, 200ms, 300ms, 400ms}));

  // The schedule stays anchored at the start: the next tick is due at 500 ms, only 50 ms
  // from now, not a full period after the late ticks.
  c.advance(49ms);
  drain(ioc);
  EXPECT_EQ(log.at.size(), 5u);
  c.advance(1ms);
  drain(ioc);
  EXPECT_EQ(log.at.back(), 500ms);
  task.abort();
  drain(ioc);
}

TEST(Ticker, ZeroPeriodDoesNotSpin) {
  asio::io_context ioc;
  ManualClock c;
  TickLog log;
  Task task = spawn(ioc.get_executor(), tick_forever(c, 0ms, log));
  drain(ioc);
  EXPECT_EQ(log.at.size(), 1u);
  c.advance(3ms);
  drain(ioc);
  EXPECT_EQ(log.at, (std::vector<Clock::Duration>{0ms, 1ms, 2ms, 3ms}));
  task.abort();
  drain(ioc);
}

// --- with_timeout ---------------------------------------------------------------------

Awaitable<int> value_after(Clock& c, Clock::Duration d, int v) {
  co_await sleep_for(c, d);
  co_return v;
}

Awaitable<void> limited(Clock& c, Clock::Duration work, Clock::Duration limit,
                        std::optional<int>& out, bool& done) {
  out = co_await with_timeout(c, limit, value_after(c, work, 7));
  done = true;
}

TEST(WithTimeout, ResultWhenInTimeNothingWhenLate) {
  struct Case {
    const char* name;
    Clock::Duration work, limit;
    std::optional<int> expected;
  };
  const Case cases[] = {
      {"finishes first", 10ms, 20ms, 7},
      {"limit runs out first", 30ms, 20ms, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    asio::io_context ioc;
    ManualClock c;
    std::optional<int> out;
    bool done = false;
    spawn(ioc.get_executor(), limited(c, k.work, k.limit, out, done));
    drain(ioc);
    c.advance(std::min(k.work, k.limit));
    drain(ioc);
    EXPECT_TRUE(done);
    EXPECT_EQ(out, k.expected);
    EXPECT_EQ(c.sleepers(), 0u) << "the losing side is cancelled, not left asleep";
  }
}

Awaitable<void> lock_with_limit(AsyncMutex<int>& m, Clock& c, bool& got) {
  got = (co_await with_timeout(c, 1s, m.lock())).has_value();
}

TEST(WithTimeout, GivingUpOnALockLeavesItsQueue) {
  asio::io_context ioc;
  ManualClock c;
  AsyncMutex<int> m;
  auto held = m.try_lock();
  bool got = true;
  spawn(ioc.get_executor(), lock_with_limit(m, c, got));
  drain(ioc);
  EXPECT_EQ(m.waiting(), 1u);
  c.advance(1s);
  drain(ioc);
  EXPECT_FALSE(got);
  EXPECT_EQ(m.waiting(), 0u);
  held.reset();
  EXPECT_TRUE(m.try_lock().has_value()) << "the mutex was not handed to the waiter that gave up";
}

// On a pool of threads the two sides of the race must not run at once: the op sees a strand
// as its executor, and a burst of races ending side by side all give an answer (run under
// ThreadSanitizer, this burst is what showed the two sides touching the group together).
Awaitable<int> yield_then(int v, std::atomic<int>& unstranded) {
  auto ex = co_await asio::this_coro::executor;
  if (ex.target<asio::strand<asio::any_io_executor>>() == nullptr) unstranded.fetch_add(1);
  co_await asio::post(ex, asio::use_awaitable);
  co_return v;
}

// A zero limit makes the sleep end as the op does, so both sides finish together.
Awaitable<void> race_once(Clock& c, int v, std::atomic<int>& unstranded,
                          std::atomic<int>& answered) {
  co_await with_timeout(c, 0ms, yield_then(v, unstranded));
  answered.fetch_add(1);
}

TEST(WithTimeout, SidesOfTheRaceShareAStrandOnAThreadPool) {
  asio::io_context ioc;
  SystemClock c;
  std::atomic<int> unstranded{0}, answered{0};
  constexpr int kRaces = 300;
  for (int i = 0; i < kRaces; ++i) {
    spawn(ioc.get_executor(), race_once(c, i, unstranded, answered));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&ioc] { ioc.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kRaces);
  EXPECT_EQ(unstranded.load(), 0);
}

}  // namespace
}  // namespace zephyn
