// Tasks and the runtime: silent abort at the suspension point, join, failure of a task,
// the blocking pool and the lane.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/async.h"
#include "support/async_test.h"

namespace zephyn {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

using testing::block_on;
using testing::drain;

Awaitable<void> join_and_copy(Task task, int& source, int& seen);

struct Trace {
  std::vector<std::string> steps;
  bool frame_destroyed = false;
};

struct MarksDestruction {
  Trace* t;
  ~MarksDestruction() { t->frame_destroyed = true; }
};

Awaitable<void> sleep_then_step(Trace& t, Clock& clock) {
  MarksDestruction mark{&t};
  t.steps.push_back("before");
  co_await sleep_for(clock, 1s);
  t.steps.push_back("after");
}

Awaitable<void> timer_reporting_errors_as_values(Trace& t) {
  MarksDestruction mark{&t};
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  t.steps.push_back("before");
  // The error comes back as a value here, so only the runtime can keep this code from
  // running after an abort.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  t.steps.push_back("after: " + ec.message());
}

Awaitable<void> channel_wait(Trace& t, Receiver<int>& rx) {
  MarksDestruction mark{&t};
  t.steps.push_back("before");
  (void)co_await rx.recv();
  t.steps.push_back("after");
}

TEST(Task, AbortEndsTheTaskSilentlyAtItsSuspensionPoint) {
  struct Case {
    const char* name;
    std::function<Awaitable<void>(Trace&, ManualClock&, Receiver<int>&)> body;
  };
  const Case cases[] = {
      {"clock sleep",
       [](Trace& t, ManualClock& c, Receiver<int>&) { return sleep_then_step(t, c); }},
      {"asio timer with error as value",
       [](Trace& t, ManualClock&, Receiver<int>&) { return timer_reporting_errors_as_values(t); }},
      {"channel receive",
       [](Trace& t, ManualClock&, Receiver<int>& rx) { return channel_wait(t, rx); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    ManualClock clock;
    auto [tx, rx] = make_channel<int>();
    Trace t;
    Task task = spawn(ioc.get_executor(), c.body(t, clock, rx));
    drain(ioc);
    ASSERT_EQ(t.steps, std::vector<std::string>{"before"});
    EXPECT_FALSE(task.finished());

    task.abort();
    drain(ioc);
    EXPECT_TRUE(task.finished());
    EXPECT_TRUE(t.frame_destroyed) << "locals are destroyed when the task ends";
    clock.advance(1s);
    tx.send(1);
    drain(ioc);
    EXPECT_EQ(t.steps, std::vector<std::string>{"before"})
        << "nothing after the suspension point runs";
    EXPECT_EQ(clock.sleepers(), 0u) << "the pending sleep was cancelled, not left behind";
  }
}

TEST(Task, AbortBeforeTheFirstRunStillFinishesTheTask) {
  asio::io_context ioc;
  ManualClock clock;
  Trace t;
  Task task = spawn(ioc.get_executor(), sleep_then_step(t, clock));
  task.abort();  // nothing of the body has run yet
  drain(ioc);
  EXPECT_TRUE(task.finished());
  EXPECT_TRUE(t.steps.empty());
  EXPECT_FALSE(t.frame_destroyed) << "the body never started, so its locals never existed";
  int marker = 1, copy = 0;
  Task j = spawn(ioc.get_executor(), join_and_copy(task, marker, copy));
  drain(ioc);
  EXPECT_EQ(copy, 1) << "join() completes for it";
}

Awaitable<void> abort_self(std::optional<Task>& self, Trace& t) {
  MarksDestruction mark{&t};
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  std::optional<Task> me = std::move(self);  // the test keeps no handle
  me->abort();
  t.steps.push_back("runs on to the next suspension point");
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  t.steps.push_back("never");
}

TEST(Task, TaskThatAbortsItselfStopsAtItsNextSuspensionPoint) {
  asio::io_context ioc;
  Trace t;
  std::optional<Task> self;
  self = spawn(ioc.get_executor(), abort_self(self, t));
  drain(ioc);
  EXPECT_EQ(t.steps, std::vector<std::string>{"runs on to the next suspension point"});
  EXPECT_TRUE(t.frame_destroyed);
}

Awaitable<void> blocking_then_step(Trace& t, std::promise<void>& started,
                                   std::future<void>& release) {
  MarksDestruction mark{&t};
  co_await blocking([&] {
    started.set_value();
    release.wait();
  });
  t.steps.push_back("after");
}

TEST(Task, AbortDuringBlockingWorkWaitsForItButRunsNothingAfter) {
  Runtime rt(1, 1);
  Trace t;
  std::promise<void> started, release_p;
  std::future<void> release = release_p.get_future();
  Task task = spawn(rt.executor(), blocking_then_step(t, started, release));
  started.get_future().wait();
  task.abort();
  EXPECT_FALSE(task.finished()) << "the blocking function still runs and may use the frame";
  release_p.set_value();
  block_on(rt.executor(), task.join());
  EXPECT_TRUE(task.finished());
  EXPECT_TRUE(t.steps.empty());
  EXPECT_TRUE(t.frame_destroyed);
}

Awaitable<void> finish_after_sleep(Clock& clock, int& result) {
  co_await sleep_for(clock, 5s);
  result = 42;
}

Awaitable<void> join_and_copy(Task task, int& source, int& seen) {
  co_await task.join();
  seen = source;
}

TEST(Task, JoinCompletesWhenTheTaskEndsHoweverItEnds) {
  asio::io_context ioc;
  ManualClock clock;
  int result = 0, seen = -1;
  Task worker = spawn(ioc.get_executor(), finish_after_sleep(clock, result));
  Task joiner = spawn(ioc.get_executor(), join_and_copy(worker, result, seen));
  drain(ioc);
  EXPECT_FALSE(joiner.finished());
  clock.advance(5s);
  drain(ioc);
  EXPECT_EQ(seen, 42);
  EXPECT_TRUE(joiner.finished());

  // Joining a task that already ended, an aborted one, and an empty handle.
  Task aborted = spawn(ioc.get_executor(), finish_after_sleep(clock, result));
  drain(ioc);
  aborted.abort();
  for (Task t : {worker, aborted, Task()}) {
    int marker = 7, copy = 0;
    Task j = spawn(ioc.get_executor(), join_and_copy(t, marker, copy));
    drain(ioc);
    EXPECT_TRUE(j.finished());
    EXPECT_EQ(copy, 7);
  }
}

Awaitable<void> throws_after_step(Trace& t) {
  MarksDestruction mark{&t};
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("boom");
}

TEST(Task, ExceptionEndsOnlyThatTask) {
  asio::io_context ioc;
  Trace t;
  Task failing = spawn(ioc.get_executor(), throws_after_step(t));
  drain(ioc);
  EXPECT_TRUE(failing.finished());
  EXPECT_TRUE(t.frame_destroyed);
  failing.abort();  // aborting a finished task is harmless
  drain(ioc);
}

Awaitable<void> count_forever(std::atomic<long>& n) {
  for (;;) {
    ++n;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

TEST(Task, AbortFromAnotherThreadStopsARunningTask) {
  Runtime rt(2, 1);
  std::vector<std::atomic<long>> counters(8);
  std::vector<Task> tasks;
  for (auto& c : counters) tasks.push_back(spawn(rt.executor(), count_forever(c)));
  for (auto& c : counters) {
    while (c.load() < 10) std::this_thread::yield();
  }
  for (auto& t : tasks) t.abort();
  for (auto& t : tasks) block_on(rt.executor(), t.join());
  std::vector<long> frozen;
  for (auto& c : counters) frozen.push_back(c.load());
  // One more round trip through every worker: a task that were still running would move.
  for (int i = 0; i < 4; ++i) block_on(rt.executor(), []() -> Awaitable<int> { co_return 0; }());
  for (std::size_t i = 0; i < counters.size(); ++i) EXPECT_EQ(counters[i].load(), frozen[i]);
}

Awaitable<void> spawn_child_then_wait(Clock& clock, Trace& child_trace, Task& child) {
  child = spawn(co_await asio::this_coro::executor, sleep_then_step(child_trace, clock));
  co_await sleep_for(clock, 1h);
}

TEST(Task, ChildSpawnedFromATaskOutlivesItsAbortedParent) {
  asio::io_context ioc;
  ManualClock clock;
  Trace child_trace;
  Task child;
  Task parent = spawn(ioc.get_executor(), spawn_child_then_wait(clock, child_trace, child));
  drain(ioc);
  ASSERT_TRUE(child.valid());
  parent.abort();
  drain(ioc);
  EXPECT_TRUE(parent.finished());
  EXPECT_FALSE(child.finished());
  clock.advance(1s);
  drain(ioc);
  EXPECT_EQ(child_trace.steps, (std::vector<std::string>{"before", "after"}));
  EXPECT_TRUE(child.finished());
}

// --- Runtime and blocking pool ----------------------------------------------------------

struct Placement {
  bool body_on_worker = false;
  bool fn_on_worker = true;
  bool resumed_on_worker = false;
  int value = 0;
};

Awaitable<Placement> observe_blocking(Runtime& rt) {
  Placement p;
  p.body_on_worker = rt.in_worker_thread();
  p.value = co_await blocking([&] {
    p.fn_on_worker = rt.in_worker_thread();
    return 21 * 2;
  });
  p.resumed_on_worker = rt.in_worker_thread();
  co_return p;
}

TEST(Runtime, BlockingRunsOffTheWorkersAndResumesOnThem) {
  Runtime rt(2, 2);
  Placement p = block_on(rt.executor(), observe_blocking(rt));
  EXPECT_TRUE(p.body_on_worker);
  EXPECT_FALSE(p.fn_on_worker);
  EXPECT_TRUE(p.resumed_on_worker);
  EXPECT_EQ(p.value, 42);
}

Awaitable<bool> on_worker(Runtime& rt) { co_return rt.in_worker_thread(); }

// Workers start when the executor is first asked for: blocking work alone starts none, and a
// runtime stopped before then never starts any.
TEST(Runtime, WorkersStartWhenTheExecutorIsFirstAskedFor) {
  {
    Runtime idle(2, 1);
    EXPECT_EQ(idle.worker_count(), 0u);
    idle.stop();
    (void)idle.executor();
    EXPECT_EQ(idle.worker_count(), 0u);
  }
  Runtime rt(2, 1);
  std::promise<void> ran;
  rt.post_blocking([&ran] { ran.set_value(); });
  ran.get_future().wait();
  EXPECT_EQ(rt.worker_count(), 0u);
  auto ex = rt.executor();
  EXPECT_EQ(rt.worker_count(), 2u);
  EXPECT_TRUE(block_on(ex, on_worker(rt)));
  (void)rt.executor();
  EXPECT_EQ(rt.worker_count(), 2u);
}

Awaitable<long> blocking_with_owned_state(std::shared_ptr<std::string> shared) {
  auto work = [shared, copy = std::string(64, 'x')] {
    return static_cast<long>(shared->size() + copy.size());
  };
  const long n = co_await blocking(std::move(work));
  co_return n * 100 + shared.use_count();
}

TEST(Runtime, BlockingOwnsItsFunctionAndReleasesItAfterTheRun) {
  Runtime rt(1, 1);
  auto shared = std::make_shared<std::string>("abc");
  // 67 characters seen by the function; afterwards only the caller's and the
  // coroutine's own references remain, the function's copy is gone.
  EXPECT_EQ(block_on(rt.executor(), blocking_with_owned_state(shared)), 67 * 100 + 2);
  EXPECT_EQ(shared.use_count(), 1);
}

// Blocking threads start as work needs them: none at first, one more while every started
// one is busy, never past the limit; the jobs beyond it wait their turn.
TEST(Runtime, BlockingThreadsStartAsWorkArrivesUpToTheLimit) {
  Runtime rt(1, 2);
  EXPECT_EQ(rt.blocking_thread_count(), 0u);

  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::vector<std::promise<void>> started(3);
  std::vector<std::future<void>> started_f;
  for (auto& p : started) started_f.push_back(p.get_future());
  std::promise<void> all_done;
  std::atomic<int> left{3};
  for (auto& p : started) {
    rt.post_blocking([&p, gate, &left, &all_done] {
      p.set_value();
      gate.wait();
      if (--left == 0) all_done.set_value();
    });
  }
  started_f[0].wait();
  started_f[1].wait();
  // Two jobs hold both threads; the third is queued, not given a thread of its own.
  EXPECT_EQ(rt.blocking_thread_count(), 2u);
  EXPECT_EQ(started_f[2].wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  all_done.get_future().wait();
  EXPECT_EQ(rt.blocking_thread_count(), 2u);
}

Awaitable<int> blocking_value(int v) {
  auto fn = [v] { return v; };
  co_return co_await blocking(std::move(fn));
}

// A job posted before any thread exists starts one; later jobs reuse it while it is idle.
// A runtime whose pool never saw work stops and goes away with no thread to join.
TEST(Runtime, BlockingThreadStartedByFirstJobServesTheNext) {
  {
    Runtime idle(1, 4);
    EXPECT_EQ(idle.blocking_thread_count(), 0u);
    idle.stop();
    EXPECT_EQ(idle.blocking_thread_count(), 0u);
  }
  Runtime rt(1, 4);
  for (int round = 0; round < 3; ++round) {
    std::promise<std::thread::id> ran;
    rt.post_blocking([&ran] { ran.set_value(std::this_thread::get_id()); });
    EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
    // The job has answered; it stops counting as busy once its function returns.
    while (rt.blocking_pool().pending() != 0) std::this_thread::yield();
    EXPECT_EQ(rt.blocking_thread_count(), 1u) << "round " << round;
  }
  // Coroutines reach the same lazily started thread through blocking().
  EXPECT_EQ(block_on(rt.executor(), blocking_value(5)), 5);
  while (rt.blocking_pool().pending() != 0) std::this_thread::yield();
  EXPECT_EQ(rt.blocking_thread_count(), 1u);
}

// Jobs posted at once from several threads each get a thread of their own while the limit
// allows: every job waits until all of them are running, so one left queued would hang.
TEST(Runtime, ConcurrentFirstJobsEachStartAThread) {
  constexpr int kJobs = 4;
  for (int round = 0; round < 20; ++round) {
    Runtime rt(1, kJobs);
    std::latch all_running(kJobs);
    std::latch all_done(kJobs);
    std::latch go(1);
    std::vector<std::thread> posters;
    for (int i = 0; i < kJobs; ++i) {
      posters.emplace_back([&] {
        go.wait();
        rt.post_blocking([&] {
          all_running.arrive_and_wait();
          all_done.count_down();
        });
      });
    }
    go.count_down();
    for (auto& t : posters) t.join();
    all_done.wait();
    EXPECT_EQ(rt.blocking_thread_count(), static_cast<std::size_t>(kJobs)) << "round " << round;
  }
}

Awaitable<std::string> blocking_that_throws() {
  try {
    co_await blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  } catch (const std::runtime_error& e) {
    co_return e.what();
  }
  co_return "no exception";
}

TEST(Runtime, ExceptionInBlockingWorkReachesTheAwaiter) {
  Runtime rt(1, 1);
  EXPECT_EQ(block_on(rt.executor(), blocking_that_throws()), "disk on fire");
}

// Jobs running on each of two pools, seen from inside a blocking function.
struct PoolLoads {
  std::size_t home = 0;
  std::size_t other = 0;
};

Awaitable<PoolLoads> loads_seen_from_blocking(Runtime& home, Runtime& other) {
  auto fn = [&home, &other] {
    return PoolLoads{home.blocking_pool().pending(), other.blocking_pool().pending()};
  };
  co_return co_await blocking(std::move(fn));
}

TEST(Runtime, TwoRuntimesKeepTheirOwnBlockingPools) {
  Runtime a(1, 2);
  Runtime b(1, 2);
  struct Case {
    const char* name;
    Runtime& home;
    Runtime& other;
  };
  for (const Case& c : {Case{"from a", a, b}, Case{"from b", b, a}}) {
    SCOPED_TRACE(c.name);
    const PoolLoads seen = block_on(c.home.executor(), loads_seen_from_blocking(c.home, c.other));
    EXPECT_EQ(seen.home, 1u);
    EXPECT_EQ(seen.other, 0u);
    while (c.home.blocking_pool().pending() != 0) std::this_thread::yield();
  }
  // One job each, so one thread each: neither pool ran the other's work.
  EXPECT_EQ(a.blocking_thread_count(), 1u);
  EXPECT_EQ(b.blocking_thread_count(), 1u);
}

// Set when the thread that first touched it ends.
struct ThreadEnd {
  std::shared_ptr<std::atomic<bool>> ended;
  ~ThreadEnd() {
    if (ended) ended->store(true);
  }
};

Awaitable<std::thread::id> blocking_marking_its_thread(std::shared_ptr<std::atomic<bool>> ended) {
  auto fn = [ended] {
    thread_local ThreadEnd end;
    end.ended = ended;
    return std::this_thread::get_id();
  };
  co_return co_await blocking(std::move(fn));
}

// A context that no Runtime owns still serves blocking(), from a pool that is its own: the
// pool's thread lives as long as the context and ends with it.
TEST(Runtime, BlockingFromAPlainContextUsesAPoolThatGoesWithIt) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::optional<asio::io_context> ioc(std::in_place);
  auto ran_on = testing::start_on(ioc->get_executor(), blocking_marking_its_thread(ended));
  ioc->run();
  EXPECT_NE(ran_on.get(), std::this_thread::get_id());
  EXPECT_FALSE(ended->load());
  ioc.reset();
  EXPECT_TRUE(ended->load());
}

// --- The lane ---------------------------------------------------------------------------

// What a coroutine on the lane saw at its start, after a timer and after blocking work.
struct LaneSteps {
  std::vector<std::thread::id> threads;
  bool always_on_lane = true;
  bool ever_on_worker = false;
  bool fn_on_lane = true;
  std::size_t jobs_in_runtime_pool = 0;  // seen from the blocking function
};

Awaitable<LaneSteps> walk_the_lane(Runtime& rt) {
  LaneSteps s;
  auto note = [&] {
    s.threads.push_back(std::this_thread::get_id());
    s.always_on_lane = s.always_on_lane && rt.in_lane_thread();
    s.ever_on_worker = s.ever_on_worker || rt.in_worker_thread();
  };
  note();
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
  note();
  auto fn = [&] {
    s.fn_on_lane = rt.in_lane_thread();
    return rt.blocking_pool().pending();
  };
  s.jobs_in_runtime_pool = co_await blocking(std::move(fn));
  note();
  co_return s;
}

Awaitable<bool> in_lane(Runtime& rt) { co_return rt.in_lane_thread(); }

Awaitable<void> tell_if_in_lane(Runtime& rt, std::promise<bool>& told) {
  told.set_value(rt.in_lane_thread());
  co_return;
}

// Every step of a coroutine on the lane runs on the lane's one thread, which is no worker;
// its blocking work runs on the runtime's pool and comes back to the lane.
TEST(Runtime, TheLaneIsOneThreadOfItsOwnAndBlockingWorkComesBackToIt) {
  Runtime rt(2, 1);
  const LaneSteps s = block_on(rt.lane(), walk_the_lane(rt));
  ASSERT_EQ(s.threads.size(), 3u);
  EXPECT_EQ(s.threads[1], s.threads[0]);
  EXPECT_EQ(s.threads[2], s.threads[0]);
  EXPECT_TRUE(s.always_on_lane);
  EXPECT_FALSE(s.ever_on_worker);
  EXPECT_FALSE(s.fn_on_lane);
  EXPECT_EQ(s.jobs_in_runtime_pool, 1u);
  std::promise<bool> task_in_lane;
  spawn(rt.lane(), tell_if_in_lane(rt, task_in_lane));
  EXPECT_TRUE(task_in_lane.get_future().get());
  EXPECT_FALSE(block_on(rt.executor(), in_lane(rt)));
  EXPECT_TRUE(rt.lane() == rt.lane());
}

Awaitable<void> mark_lane_thread(std::shared_ptr<std::atomic<bool>> ended) {
  thread_local ThreadEnd end;
  end.ended = std::move(ended);
  co_return;
}

// stop() joins the lane's thread (its thread-local values are gone when it returns); a lane
// first asked for after stop() starts no thread, so the runtime still goes quietly.
TEST(Runtime, StopJoinsTheLaneAndALaneAskedForAfterwardsStartsNoThread) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  Runtime rt(1, 1);
  block_on(rt.lane(), mark_lane_thread(ended));
  EXPECT_FALSE(ended->load());
  rt.stop();
  EXPECT_TRUE(ended->load());

  auto ran = std::make_shared<std::atomic<bool>>(false);
  {
    Runtime late(1, 1);
    late.stop();
    asio::post(late.lane(), [ran] { ran->store(true); });
  }
  EXPECT_FALSE(ran->load());
}

// Parks on a timer of its own context while holding a strand of the other one (as a task's
// frame holds the handle of a task spawned elsewhere).
Awaitable<void> park_holding_a_strand_of(asio::any_io_executor other, Trace& t,
                                         std::atomic<int>& parked) {
  MarksDestruction mark{&t};
  const auto held = asio::make_strand(other);
  asio::steady_timer here(co_await asio::this_coro::executor, std::chrono::hours(1));
  t.steps.push_back("parked");
  ++parked;
  co_await here.async_wait(asio::use_awaitable);
  t.steps.push_back("after");
}

// Frames left on the lane and on the workers, each holding an object of the other context, are
// dropped when the runtime goes, neither context outliving the other's objects.
TEST(Runtime, DestroyedWithFramesOnTheLaneAndTheWorkersHoldingEachOthersObjects) {
  std::vector<Trace> traces(2);
  {
    Runtime rt(2, 1);
    std::atomic<int> parked{0};
    spawn(rt.lane(), park_holding_a_strand_of(rt.executor(), traces[0], parked));
    spawn(rt.executor(), park_holding_a_strand_of(rt.lane(), traces[1], parked));
    while (parked.load() < 2) std::this_thread::yield();
    rt.stop();
  }
  for (const auto& t : traces) {
    EXPECT_EQ(t.steps, std::vector<std::string>{"parked"});
    EXPECT_TRUE(t.frame_destroyed);
  }
}

Awaitable<void> lock_forever(AsyncMutex<int>& m, Trace& t) {
  MarksDestruction mark{&t};
  auto g = co_await m.lock();
  t.steps.push_back("locked");
  co_await sleep_for(Clock::system(), std::chrono::hours(1));
}

TEST(Runtime, DestroyedWithLockHandOversInFlightLeavesTheMutexFree) {
  // Grants handed to coroutines that will never run again are given back when the
  // runtime drops them, each one passing the mutex on to the next dropped waiter.
  AsyncMutex<int> m;
  std::vector<Trace> traces(3);
  {
    Runtime rt(2, 1);
    auto held = m.lock_blocking();
    for (auto& t : traces) spawn(rt.executor(), lock_forever(m, t));
    while (m.waiting() < traces.size()) std::this_thread::yield();
    rt.stop();
    held.unlock();  // handed to the first waiter, whose runtime no longer runs
  }
  for (auto& t : traces) {
    EXPECT_TRUE(t.steps.empty());
    EXPECT_TRUE(t.frame_destroyed);
  }
  EXPECT_TRUE(m.try_lock().has_value());
}

Awaitable<void> signal_then_wait(std::promise<void>& waiting, Receiver<int>& rx, Trace& t) {
  MarksDestruction mark{&t};
  waiting.set_value();
  (void)co_await rx.recv();
  t.steps.push_back("after");
}

TEST(Runtime, StopWithSuspendedTasksReleasesThem) {
  Trace t;
  {
    Runtime rt(2, 1);
    auto [tx, rx] = make_channel<int>();
    std::promise<void> waiting;
    spawn(rt.executor(), signal_then_wait(waiting, rx, t));
    waiting.get_future().wait();
    rt.stop();
  }
  EXPECT_TRUE(t.steps.empty());
  EXPECT_TRUE(t.frame_destroyed);
}

}  // namespace
}  // namespace zephyn
