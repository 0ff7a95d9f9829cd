// AsyncMutex throughput: coroutines on a runtime contending for one mutex (every unlock
// hands it to the next waiter), beside threads contending for a std::mutex on the same
// work. Also the uncontended lock/unlock cost of each.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/async.h"

namespace {

using namespace zephyn;
namespace asio = boost::asio;

constexpr int kRounds = 500;

// Each holder yields the worker while it holds the mutex, so the others queue behind it
// and every unlock is a hand-over to the oldest waiter.
Awaitable<void> contend(AsyncMutex<long>& m, int rounds) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) {
    auto g = co_await m.lock();
    ++*g;
    co_await asio::post(ex, asio::use_awaitable);
  }
}

Awaitable<void> contend_all(AsyncMutex<long>& m, int contenders, int rounds) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<Task> tasks;
  for (int c = 0; c < contenders; ++c) tasks.push_back(spawn(ex, contend(m, rounds)));
  for (auto& t : tasks) co_await t.join();
}

void BM_AsyncMutexContended(benchmark::State& state) {
  const int contenders = static_cast<int>(state.range(0));
  Runtime rt(2, 1);
  AsyncMutex<long> m(0);
  for (auto _ : state) {
    asio::co_spawn(rt.executor(), contend_all(m, contenders, kRounds), asio::use_future).get();
  }
  state.SetItemsProcessed(state.iterations() * contenders * kRounds);
}
BENCHMARK(BM_AsyncMutexContended)->Arg(2)->Arg(16)->Arg(256)->UseRealTime();

// Baseline: the same number of increments under a std::mutex, each holder yielding its
// thread inside the critical section, one thread per contender (capped at four: more
// threads only add switching).
void BM_StdMutexContended(benchmark::State& state) {
  const int contenders = static_cast<int>(state.range(0));
  const int threads = std::min(contenders, 4);
  const int rounds = kRounds * contenders / threads;
  std::mutex m;
  long value = 0;
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
          std::lock_guard lk(m);
          ++value;
          std::this_thread::yield();
        }
      });
    }
    for (auto& t : ts) t.join();
  }
  benchmark::DoNotOptimize(value);
  state.SetItemsProcessed(state.iterations() * threads * rounds);
}
BENCHMARK(BM_StdMutexContended)->Arg(2)->Arg(16)->Arg(256)->UseRealTime();

Awaitable<void> lock_unlock_loop(AsyncMutex<long>& m, long n) {
  for (long i = 0; i < n; ++i) {
    auto g = co_await m.lock();
    ++*g;
  }
}

void BM_AsyncMutexUncontended(benchmark::State& state) {
  Runtime rt(1, 1);
  AsyncMutex<long> m(0);
  for (auto _ : state) {
    asio::co_spawn(rt.executor(), lock_unlock_loop(m, 10000), asio::use_future).get();
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_AsyncMutexUncontended)->UseRealTime();

void BM_StdMutexUncontended(benchmark::State& state) {
  std::mutex m;
  long value = 0;
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) {
      std::lock_guard lk(m);
      ++value;
    }
  }
  benchmark::DoNotOptimize(value);
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_StdMutexUncontended)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
