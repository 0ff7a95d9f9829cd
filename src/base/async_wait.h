// Building blocks of the awaitable primitives: a parked waiter that holds a suspended
// coroutine's completion handler (and so no thread), and the asio operation that parks
// one with cancellation support.
#pragma once

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zephyn::detail {

// One parked waiter. Whoever first claim()s it completes it, exactly once.
template <class P>
class Waiter {
 public:
  virtual ~Waiter() = default;

  bool claim() { return !done_.exchange(true, std::memory_order_acq_rel); }

  // Resumes the waiter with ec and payload. Called by the claimant, never under a lock
  // the waiter's own code may take.
  virtual void complete(boost::system::error_code ec, P payload) = 0;

  int kind = 0;         // what it waits for, as its owner defines it
  bool queued = false;  // guarded by the owner's mutex

 private:
  std::atomic<bool> done_{false};
};

// A waiter whose completion is an asio handler: completion posts the handler to its own
// executor, so the coroutine resumes where it runs (and not on the completing thread).
template <class P, class Handler>
class HandlerWaiter final : public Waiter<P> {
 public:
  explicit HandlerWaiter(Handler h) : handler_(std::move(h)) {}

  void complete(boost::system::error_code ec, P payload) override {
    auto ex = boost::asio::get_associated_executor(*handler_);
    boost::asio::post(ex, [h = std::move(*handler_), ec, p = std::move(payload)]() mutable {
      std::move(h)(ec, std::move(p));
    });
    handler_.reset();
  }

 private:
  std::optional<Handler> handler_;
};

// A waiter for a plain thread: complete() wakes wait().
template <class P>
class ThreadWaiter final : public Waiter<P> {
 public:
  void complete(boost::system::error_code ec, P payload) override {
    std::lock_guard lk(mu_);
    ec_ = ec;
    payload_.emplace(std::move(payload));
    cv_.notify_all();
  }

  P wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return payload_.has_value(); });
    return std::move(*payload_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  boost::system::error_code ec_;
  std::optional<P> payload_;
};

template <class P, class Cancel>
class CancelHandler {
 public:
  CancelHandler(std::shared_ptr<Waiter<P>> w, Cancel c)
      : waiter_(std::move(w)), cancel_(std::move(c)) {}
  void operator()(boost::asio::cancellation_type_t type) {
    if (type == boost::asio::cancellation_type::none) return;
    cancel_(waiter_);
  }

 private:
  std::shared_ptr<Waiter<P>> waiter_;
  Cancel cancel_;
};

// Parks the caller: makes a waiter from the completion handler, hooks the handler's
// cancellation slot to cancel(waiter), then hands it to park(waiter), which either
// completes it at once or stores it for a later completion. Signature
// void(error_code, P); a cancelled wait completes with operation_aborted.
template <class P, class Park, class Cancel, class Token>
auto async_park(Park park, Cancel cancel, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, P)>(
      [](auto handler, Park park, Cancel cancel) {
        using H = std::decay_t<decltype(handler)>;
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        std::shared_ptr<Waiter<P>> w = std::make_shared<HandlerWaiter<P, H>>(std::move(handler));
        // The cancellation hook is in place before anyone else can see the waiter.
        if (slot.is_connected())
          slot.template emplace<CancelHandler<P, Cancel>>(w, std::move(cancel));
        park(std::move(w));
      },
      token, std::move(park), std::move(cancel));
}

}  // namespace zephyn::detail
