// AsyncMutex, AsyncRwLock and Semaphore: hand-over order, fairness, cancellation and
// abort while queued, and that waiting holds no thread.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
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

// Appends while holding the guard, so the vector records the order in which the lock was granted.
Awaitable<void> lock_and_record(AsyncMutex<std::vector<int>>& m, int id) {
  auto g = co_await m.lock();
  g->push_back(id);
}

TEST(AsyncMutex, HandsOverInArrivalOrderAndAllowsNoBarging) {
  asio::io_context ioc;
  AsyncMutex<std::vector<int>> m;
  auto held = m.try_lock();
  ASSERT_TRUE(held.has_value());

  // All five park, because the test still holds the only guard.
  for (int id = 0; id < 5; ++id) spawn(ioc.get_executor(), lock_and_record(m, id));
  drain(ioc);
  EXPECT_EQ(m.waiting(), 5u);
  EXPECT_FALSE(m.try_lock().has_value()) << "a free-standing try_lock must not jump the queue";

  held.reset();  // unlock: the mutex goes to the oldest waiter, then on down the line
  drain(ioc);
  auto g = m.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(**g, (std::vector<int>{0, 1, 2, 3, 4}));
}

// lock_blocking joins the same first-in-first-out queue as coroutine waiters.
TEST(AsyncMutex, PlainThreadWaitsInLineWithCoroutines) {
  asio::io_context ioc;
  AsyncMutex<std::vector<int>> m;
  auto held = m.try_lock();
  spawn(ioc.get_executor(), lock_and_record(m, 0));
  drain(ioc);
  std::thread outside([&] {
    auto g = m.lock_blocking();
    g->push_back(1);
  });
  while (m.waiting() < 2) std::this_thread::yield();
  spawn(ioc.get_executor(), lock_and_record(m, 2));
  drain(ioc);
  ASSERT_EQ(m.waiting(), 3u);

  held.reset();
  drain(ioc);      // 0 runs and hands the mutex to the thread
  outside.join();  // which hands it on to 2
  drain(ioc);
  auto g = m.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(**g, (std::vector<int>{0, 1, 2}));
}

// Moving a guard moves the ownership with it; only the current holder releases, and unlock()
// releases before the guard is destroyed.
TEST(AsyncMutex, GuardsMoveAndUnlockEarly) {
  AsyncMutex<std::string> m("a");
  auto g1 = m.try_lock();
  ASSERT_TRUE(g1);
  MutexGuard<std::string> g2 = std::move(*g1);
  g2->append("b");
  EXPECT_FALSE(m.try_lock()) << "the moved-from guard must not have released";
  g1.reset();
  EXPECT_FALSE(m.try_lock());
  g2.unlock();
  auto g3 = m.try_lock();
  ASSERT_TRUE(g3);
  EXPECT_EQ(**g3, "ab");
}

// inside counts tasks in the critical section, so a non-zero value on entry means two tasks held
// the lock at once. The read, suspend, write of v would also lose increments if exclusion failed,
// which the final total catches.
Awaitable<void> increment_with_yield(AsyncMutex<long>& m, std::atomic<int>& inside,
                                     std::atomic<bool>& overlap, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto g = co_await m.lock();
    if (inside.fetch_add(1) != 0) overlap = true;
    const long v = *g;
    // Suspend while holding the lock so other workers get a chance to break in.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    *g = v + 1;
    inside.fetch_sub(1);
  }
}

TEST(AsyncMutex, ExcludesAcrossWorkerThreads) {
  Runtime rt(4, 1);
  AsyncMutex<long> m(0);
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<Task> tasks;
  for (int i = 0; i < 40; ++i)
    tasks.push_back(spawn(rt.executor(), increment_with_yield(m, inside, overlap, 50)));
  for (auto& t : tasks) {
    while (!t.finished()) std::this_thread::yield();
  }
  EXPECT_FALSE(overlap.load());
  // 40 tasks × 50 rounds = 2000 increments if none was lost.
  EXPECT_EQ(*m.lock_blocking(), 40 * 50);
}

Awaitable<void> lock_then_flag(AsyncMutex<int>& m, bool& got) {
  auto g = co_await m.lock();
  got = true;
}

// Aborting a queued waiter removes it from the queue, so the count drops from 2 to 1 and the later
// unlock goes straight to b.
TEST(AsyncMutex, AbortedWaiterLeavesTheQueueAndTheNextOneGetsTheLock) {
  asio::io_context ioc;
  AsyncMutex<int> m;
  auto held = m.try_lock();
  bool a_got = false, b_got = false;
  Task a = spawn(ioc.get_executor(), lock_then_flag(m, a_got));
  Task b = spawn(ioc.get_executor(), lock_then_flag(m, b_got));
  drain(ioc);
  ASSERT_EQ(m.waiting(), 2u);

  a.abort();
  drain(ioc);
  EXPECT_TRUE(a.finished());
  EXPECT_EQ(m.waiting(), 1u);

  held.reset();
  drain(ioc);
  EXPECT_FALSE(a_got);
  EXPECT_TRUE(b_got);
  EXPECT_TRUE(m.try_lock().has_value()) << "b's guard is gone, so the mutex is free";
}

TEST(AsyncMutex, LockHandedToAnAbortedWaiterIsPassedOn) {
  // The unlock hands the mutex to `a` before `a` has resumed; `a` is then aborted and
  // never resumes. The hand-over must not be lost with it.
  asio::io_context ioc;
  AsyncMutex<int> m;
  auto held = m.try_lock();
  bool a_got = false, b_got = false;
  Task a = spawn(ioc.get_executor(), lock_then_flag(m, a_got));
  Task b = spawn(ioc.get_executor(), lock_then_flag(m, b_got));
  drain(ioc);

  held.reset();  // granted to a; its resumption is queued, not run
  a.abort();
  drain(ioc);
  EXPECT_FALSE(a_got);
  EXPECT_TRUE(a.finished());
  // b can only get the lock if the grant made to the aborted a was passed on rather than lost.
  EXPECT_TRUE(b_got);
  EXPECT_TRUE(m.try_lock().has_value());
}

// Holding the guard across a posted suspension widens the gap between a grant and the resumption
// it triggers, where an abort can land.
Awaitable<void> lock_in_a_loop(AsyncMutex<long>& m, int rounds) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) {
    auto g = co_await m.lock();
    ++*g;
    co_await asio::post(ex, asio::use_awaitable);  // hold it across a suspension
  }
}

TEST(AsyncMutex, AbortsRacingWithHandOversNeverStrandTheMutex) {
  Runtime rt(4, 1);
  AsyncMutex<long> m(0);
  std::vector<Task> tasks;
  for (int i = 0; i < 48; ++i) tasks.push_back(spawn(rt.executor(), lock_in_a_loop(m, 200)));
  // Abort every other task while the mutex is being handed around among all of them.
  for (std::size_t i = 0; i < tasks.size(); i += 2) tasks[i].abort();
  // Each join is awaited in a coroutine on the runtime and its future is waited on from the test
  // thread; aborted tasks must finish too.
  for (auto& t : tasks) asio::co_spawn(rt.executor(), t.join(), asio::use_future).get();
  auto g = m.try_lock();
  ASSERT_TRUE(g.has_value()) << "no grant may be left with an aborted task";
  // The 24 tasks that were not aborted add 200 each, so the counter is at least 4800. Aborted
  // tasks may have added some before stopping, hence GE rather than EQ.
  EXPECT_GE(**g, 24 * 200) << "the tasks that were not aborted all finished";
  EXPECT_EQ(m.waiting(), 0u);
}

// Counts this process's threads as the entries of /proc/self/task, skipping "." and ".."; gives 0
// if that folder can't be opened.
std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

Awaitable<void> lock_and_count(AsyncMutex<int>& m, std::atomic<int>& done) {
  auto g = co_await m.lock();
  ++*g;
  ++done;
}

TEST(AsyncMutex, ThousandWaitersUseNoExtraThreads) {
  Runtime rt(2, 2);
  const auto ex = rt.executor();  // the workers start here
  AsyncMutex<int> m(0);
  // Held by the test thread, so all 1000 coroutines must queue.
  auto held = m.lock_blocking();
  const std::size_t before = thread_count();
  std::atomic<int> done{0};
  for (int i = 0; i < 1000; ++i) spawn(ex, lock_and_count(m, done));
  while (m.waiting() < 1000) std::this_thread::yield();
  // Parked waiters take no thread: the count after queuing 1000 equals the count before.
  EXPECT_EQ(thread_count(), before);
  EXPECT_EQ(done.load(), 0);

  held.unlock();
  while (done.load() < 1000) std::this_thread::yield();
  // Each of the 1000 waiters incremented once after the unlock.
  EXPECT_EQ(*m.lock_blocking(), 1000);
  EXPECT_EQ(thread_count(), before);
}

// --- AsyncRwLock ----------------------------------------------------------------------

struct RwProbe {
  AsyncRwLock<int> lock{0};
  std::vector<std::string> log;  // "<name>+" on entry
  // Keeps each reader's guard alive after its coroutine ends; resetting an element releases that
  // reader.
  std::vector<std::optional<ReadGuard<int>>> readers;
  std::optional<WriteGuard<int>> writer;
};

Awaitable<void> probe_read(RwProbe& p, std::string name) {
  auto g = co_await p.lock.read();
  p.log.push_back(name + "+");
  p.readers.emplace_back(std::move(g));
}

Awaitable<void> probe_write(RwProbe& p, std::string name) {
  auto g = co_await p.lock.write();
  p.log.push_back(name + "+");
  p.writer.emplace(std::move(g));
}

// Once w waits, newer readers and try_read are refused even though the lock is only read-held, so
// a stream of readers can't starve the writer.
TEST(AsyncRwLock, WaitingWriterHoldsBackLaterReadersAndGetsInAfterEarlierOnes) {
  asio::io_context ioc;
  RwProbe p;
  auto ex = ioc.get_executor();
  spawn(ex, probe_read(p, "r1"));
  spawn(ex, probe_read(p, "r2"));
  drain(ioc);
  EXPECT_EQ(p.log, (std::vector<std::string>{"r1+", "r2+"})) << "readers share the lock";

  spawn(ex, probe_write(p, "w"));
  spawn(ex, probe_read(p, "r3"));
  drain(ioc);
  EXPECT_EQ(p.log.size(), 2u) << "w waits for r1 and r2; r3 waits behind w";
  EXPECT_FALSE(p.lock.try_read().has_value());

  p.readers[0].reset();
  drain(ioc);
  EXPECT_EQ(p.log.size(), 2u) << "w still waits for r2";
  p.readers[1].reset();
  drain(ioc);
  EXPECT_EQ(p.log.back(), "w+");

  spawn(ex, probe_read(p, "r4"));
  drain(ioc);
  p.writer.reset();
  drain(ioc);
  EXPECT_EQ(p.log, (std::vector<std::string>{"r1+", "r2+", "w+", "r3+", "r4+"}))
      << "the readers queued behind the writer enter together once it leaves";
}

TEST(AsyncRwLock, WritersQueueBehindEachOtherAndGuardsGiveAccess) {
  asio::io_context ioc;
  RwProbe p;
  auto ex = ioc.get_executor();
  spawn(ex, probe_write(p, "w1"));
  drain(ioc);
  **p.writer = 7;
  spawn(ex, probe_write(p, "w2"));
  spawn(ex, probe_read(p, "r"));
  drain(ioc);
  EXPECT_EQ(p.log, (std::vector<std::string>{"w1+"}));
  // w2 queued before r, so it gets the lock first even though r only wants to read.
  p.writer.reset();
  drain(ioc);
  EXPECT_EQ(p.log, (std::vector<std::string>{"w1+", "w2+"}));
  p.writer.reset();
  drain(ioc);
  EXPECT_EQ(p.log.back(), "r+");
  EXPECT_EQ(**p.readers.back(), 7);
}

// with_timeout gives an empty optional if the 100 ms pass before the write lock is granted.
Awaitable<void> write_with_limit(AsyncRwLock<int>& l, ManualClock& clock, bool& timed_out) {
  auto g = co_await with_timeout(clock, 100ms, l.write());
  timed_out = !g.has_value();
}

// r2 was held back only because the writer was waiting; when that writer times out, r2 must join
// r1 at once and nothing may stay queued.
TEST(AsyncRwLock, WriterThatGivesUpLetsTheReadersBehindItIn) {
  asio::io_context ioc;
  ManualClock clock;
  RwProbe p;
  auto ex = ioc.get_executor();
  spawn(ex, probe_read(p, "r1"));
  drain(ioc);
  bool timed_out = false;
  spawn(ex, write_with_limit(p.lock, clock, timed_out));
  spawn(ex, probe_read(p, "r2"));
  drain(ioc);
  EXPECT_EQ(p.log, (std::vector<std::string>{"r1+"}));

  clock.advance(100ms);
  drain(ioc);
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(p.log, (std::vector<std::string>{"r1+", "r2+"}));
  EXPECT_EQ(p.lock.waiting(), 0u);
}

// The value is odd only between the two increments of one write, so a reader that sees an odd
// value saw a write half done.
Awaitable<void> write_in_two_steps(AsyncRwLock<long>& l, int rounds) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) {
    auto g = co_await l.write();
    ++*g;  // odd while a writer is inside
    co_await asio::post(ex, asio::use_awaitable);
    ++*g;
  }
}

Awaitable<void> read_and_check(AsyncRwLock<long>& l, int rounds, std::atomic<int>& torn) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) {
    auto g = co_await l.read();
    if (*g % 2 != 0) ++torn;
    co_await asio::post(ex, asio::use_awaitable);
    if (*g % 2 != 0) ++torn;
  }
}

TEST(AsyncRwLock, ReadersNeverSeeAWriteInProgressAcrossWorkerThreads) {
  Runtime rt(4, 1);
  AsyncRwLock<long> l(0);
  std::atomic<int> torn{0};
  std::vector<Task> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(spawn(rt.executor(), write_in_two_steps(l, 100)));
    tasks.push_back(spawn(rt.executor(), read_and_check(l, 100, torn)));
    tasks.push_back(spawn(rt.executor(), read_and_check(l, 100, torn)));
  }
  for (auto& t : tasks) asio::co_spawn(rt.executor(), t.join(), asio::use_future).get();
  EXPECT_EQ(torn.load(), 0);
  // 8 writers × 100 rounds × 2 increments = 1600.
  EXPECT_EQ(*l.read_blocking(), 8 * 100 * 2);
}

// --- Semaphore ------------------------------------------------------------------------

TEST(Semaphore, TryAcquireTakesTheOnlyPermitWithoutWaiting) {
  // A default-constructed Semaphore has one permit, as the checks below show.
  Semaphore s;
  auto p1 = s.try_acquire();
  ASSERT_TRUE(p1.has_value());
  EXPECT_FALSE(s.try_acquire().has_value());
  EXPECT_EQ(s.available(), 0u);
  SemaphorePermit moved = std::move(*p1);
  p1.reset();
  EXPECT_FALSE(s.try_acquire().has_value()) << "moving a permit keeps it taken";
  moved.release();
  EXPECT_EQ(s.available(), 1u);
  EXPECT_TRUE(s.try_acquire().has_value());
  EXPECT_EQ(s.available(), 1u) << "a permit dropped at once is given back";
}

Awaitable<void> acquire_and_record(Semaphore& s, std::vector<int>& order,
                                   std::vector<SemaphorePermit>& keep, int id) {
  auto permit = co_await s.acquire();
  order.push_back(id);
  keep.push_back(std::move(permit));
}

TEST(Semaphore, WaitersGetPermitsInArrivalOrder) {
  asio::io_context ioc;
  // Two permits: ids 0 and 1 get them at once, while 2 and 3 queue.
  Semaphore s(2);
  std::vector<int> order;
  std::vector<SemaphorePermit> keep;
  for (int id = 0; id < 4; ++id) spawn(ioc.get_executor(), acquire_and_record(s, order, keep, id));
  drain(ioc);
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  EXPECT_FALSE(s.try_acquire().has_value())
      << "two are waiting, so try_acquire must not jump ahead";
  // Dropping the first kept permit frees one, which goes to the oldest waiter, id 2.
  keep.erase(keep.begin());
  drain(ioc);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  keep.clear();
  drain(ioc);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace zephyn
