/*
 * Lets a receiving coroutine sleep until one of several channel cores holds an item or has lost
 * every sender. Each core keeps at most one parked waiter, and whichever core claims it first
 * completes it with that core's index.
 */
#include "base/async_channel.h"

#include <random>
#include <vector>

namespace zephyn::detail {

void ChannelCoreBase::wake(std::unique_lock<std::mutex>& lk) {
  WaiterPtr w = std::move(waiter_);
  waiter_.reset();
  const std::size_t index = waiter_index_;
  // The lock is released before completing, so the waiter's completion never runs under the
  // channel mutex.
  lk.unlock();
  if (w && w->claim()) w->complete({}, index);
}

void ChannelCoreBase::park(const WaiterPtr& w, std::size_t index) {
  std::unique_lock lk(mu);
  // Readiness is checked under the same mutex that send() pushes under, so an item sent just
  // before parking is not missed.
  if (ready_locked()) {
    lk.unlock();
    if (w->claim()) w->complete({}, index);
    return;
  }
  waiter_ = w;
  waiter_index_ = index;
}

void ChannelCoreBase::unpark(const WaiterPtr& w) {
  std::lock_guard lk(mu);
  if (waiter_ == w) waiter_.reset();
}

Awaitable<std::size_t> wait_ready(ChannelCoreBase* const* cores, std::size_t count,
                                  std::size_t first) {
  for (std::size_t k = 0; k < count; ++k) {
    // The scan wraps from `first`: with count 2 and first 1, it checks core 1, then core 0.
    const std::size_t i = (first + k) % count;
    std::lock_guard lk(cores[i]->mu);
    if (cores[i]->ready_locked()) co_return i;
  }
  std::vector<ChannelCoreBase*> cs(cores, cores + count);
  auto parked = std::make_shared<ChannelCoreBase::WaiterPtr>();
  // Named functors: GCC 12 destroys temporaries of a co_await twice.
  auto park_fn = [cs, first, parked](ChannelCoreBase::WaiterPtr w) {
    *parked = w;
    for (std::size_t k = 0; k < cs.size(); ++k)
      cs[(first + k) % cs.size()]->park(w, (first + k) % cs.size());
  };
  auto cancel_fn = [cs](const ChannelCoreBase::WaiterPtr& w) {
    for (auto* c : cs) c->unpark(w);
    if (w->claim()) w->complete(boost::asio::error::operation_aborted, 0);
  };
  const std::size_t which = co_await async_park<std::size_t>(
      std::move(park_fn), std::move(cancel_fn), boost::asio::use_awaitable);
  // Only the core that woke the waiter cleared its own slot, so the waiter is removed from the
  // others here.
  for (auto* c : cs) c->unpark(*parked);
  co_return which;
}

std::size_t random_start(std::size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  // For n of 0 or 1 it returns 0 without drawing a random number.
  return n <= 1 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

}  // namespace zephyn::detail
