// Channel<T>: an unbounded multi-producer, single-consumer queue between coroutines.
// make_channel<T>() gives the two ends. send() never waits; recv() waits for the next
// item and yields nothing once every Sender is gone and the queue is drained, which is
// how the receiving side learns that the channel is closed.
#pragma once

#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "base/async_runtime.h"
#include "base/async_wait.h"

namespace zephyn {

// The text by which a refused send is reported.
inline constexpr std::string_view kChannelClosedText = "channel closed";

namespace detail {

// What the receiving side parks on: ready when an item is queued or no sender is left.
class ChannelCoreBase {
 public:
  virtual ~ChannelCoreBase() = default;

  using WaiterPtr = std::shared_ptr<Waiter<std::size_t>>;

  std::mutex mu;
  std::size_t senders = 1;
  bool receiver_alive = true;

  // Whether recv() would return at once. Mutex held.
  virtual bool ready_locked() const = 0;

  // Wakes the parked receiver, if any. Called after a change that may make it ready.
  void wake(std::unique_lock<std::mutex>& lk);

  // Parks w on this core as source `index`, or completes it at once when ready.
  void park(const WaiterPtr& w, std::size_t index);
  void unpark(const WaiterPtr& w);

 private:
  WaiterPtr waiter_;
  std::size_t waiter_index_ = 0;
};

// Waits until one of the cores is ready and returns its position in `cores`.
Awaitable<std::size_t> wait_ready(ChannelCoreBase* const* cores, std::size_t count,
                                  std::size_t first);

// A random starting position among n sources, so that none is always looked at first.
std::size_t random_start(std::size_t n);

template <class T>
class ChannelCore final : public ChannelCoreBase {
 public:
  std::deque<T> items;
  bool ready_locked() const override { return !items.empty() || senders == 0; }
};

}  // namespace detail

template <class T>
class Receiver;
template <class T>
struct Channel;
template <class T>
Channel<T> make_channel();

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : c_(o.c_) {
    if (c_) {
      std::lock_guard lk(c_->mu);
      ++c_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(c_, o.c_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues v. False when the receiver is gone (v is dropped); the failure's text is
  // kChannelClosedText.
  bool send(T v) const {
    if (!c_) return false;
    std::unique_lock lk(c_->mu);
    if (!c_->receiver_alive) return false;
    c_->items.push_back(std::move(v));
    c_->wake(lk);
    return true;
  }

  // True once the receiver is gone.
  bool is_closed() const {
    if (!c_) return true;
    std::lock_guard lk(c_->mu);
    return !c_->receiver_alive;
  }

  // Drops this sending end now (as its destructor would).
  void reset() {
    if (!c_) return;
    std::unique_lock lk(c_->mu);
    if (--c_->senders == 0) c_->wake(lk);  // wake() releases the lock
    if (lk.owns_lock()) lk.unlock();
    c_.reset();
  }

 private:
  template <class U>
  friend Channel<U> make_channel();
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> c) : c_(std::move(c)) {}
  std::shared_ptr<detail::ChannelCore<T>> c_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      c_ = std::move(o.c_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item, in the order sent; nullopt once every sender is gone and nothing is
  // left. One recv() at a time. An abort() of the receiving task loses no item, but
  // racing recv() against another operation (operator||, with_timeout) can: the item may
  // already be taken when the other side wins. Race ready() instead, or use select_recv.
  Awaitable<std::optional<T>> recv() {
    for (;;) {
      if (auto r = try_recv(); r.has_value() || closed()) co_return r;
      co_await ready();
    }
  }

  // Completes once recv() would not wait (an item is queued, or the channel is closed).
  // It takes nothing, so it is safe to race or cancel.
  Awaitable<void> ready() {
    detail::ChannelCoreBase* core = c_.get();
    if (!core) co_return;
    co_await detail::wait_ready(&core, 1, 0);
  }

  // The next item if one is queued now.
  std::optional<T> try_recv() {
    if (!c_) return std::nullopt;
    std::lock_guard lk(c_->mu);
    if (c_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(c_->items.front()));
    c_->items.pop_front();
    return v;
  }

  // True once every sender is gone and the queue is empty.
  bool closed() const {
    if (!c_) return true;
    std::lock_guard lk(c_->mu);
    return c_->senders == 0 && c_->items.empty();
  }

  // Refuses further sends and drops what is queued.
  void close() {
    if (!c_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lk(c_->mu);
      c_->receiver_alive = false;
      dropped.swap(c_->items);
    }
    c_.reset();
  }

 private:
  template <class U>
  friend Channel<U> make_channel();
  template <class A, class B>
  friend Awaitable<std::variant<std::optional<A>, std::optional<B>>> select_recv(Receiver<A>&,
                                                                                 Receiver<B>&);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> c) : c_(std::move(c)) {}
  std::shared_ptr<detail::ChannelCore<T>> c_;
};

template <class T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;
};

template <class T>
Channel<T> make_channel() {
  auto c = std::make_shared<detail::ChannelCore<T>>();
  return Channel<T>{Sender<T>(c), Receiver<T>(c)};
}

// Waits on two receivers at once and returns from the first that is ready: index 0 for a,
// 1 for b; an empty optional means that channel is closed (and stays so, so the caller
// drops it from later waits). When both are ready, either may be chosen, at random.
// The other channel keeps its items: nothing is taken from it.
template <class A, class B>
Awaitable<std::variant<std::optional<A>, std::optional<B>>> select_recv(Receiver<A>& a,
                                                                        Receiver<B>& b) {
  using Out = std::variant<std::optional<A>, std::optional<B>>;
  detail::ChannelCoreBase* cores[2] = {a.c_.get(), b.c_.get()};
  if (!cores[0] || !cores[1]) {
    // A receiver that was closed by its owner counts as a closed channel.
    if (!cores[0]) co_return Out(std::in_place_index<0>);
    co_return Out(std::in_place_index<1>);
  }
  const std::size_t which = co_await detail::wait_ready(cores, 2, detail::random_start(2));
  if (which == 0) co_return Out(std::in_place_index<0>, a.try_recv());
  co_return Out(std::in_place_index<1>, b.try_recv());
}

}  // namespace zephyn
