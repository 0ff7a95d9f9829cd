// The asynchronous runtime: an io_context run by a few worker threads, and beside it a
// blocking pool for work that must never hold a worker (SQLite, libcurl, file walks).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zephyn {

template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

namespace detail {
class OwnedContext;

// Threads for blocking work, started as work arrives rather than all at once: a job that
// comes while every started thread is busy starts one more, up to the limit. Jobs run in
// arrival order as threads free up.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads);
  ~BlockingPool();  // stop()s
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  template <class F>
  void post(F&& fn) {
    arrive();
    boost::asio::post(ioc_, [this, fn = std::forward<F>(fn)]() mutable {
      struct Leave {
        BlockingPool* pool;
        ~Leave() { pool->leave(); }
      } leave{this};
      fn();
    });
  }

  // Stops the threads and waits for them; jobs not yet started are not run.
  void stop();
  std::size_t thread_count() const;
  // Jobs posted and not yet finished (a job counts until its function has returned).
  std::size_t pending() const { return busy_.load(); }

 private:
  void arrive();
  void leave() { busy_.fetch_sub(1); }

  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  const std::size_t max_threads_;
  std::atomic<std::size_t> busy_{0};     // posted and not yet finished
  std::atomic<std::size_t> started_{0};  // threads_.size(), readable without the lock
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace detail

class Runtime {
 public:
  // `threads` workers run the io_context; `blocking_threads` serve blocking(). Zero picks
  // a default from the machine's core count. The workers start when the executor (or the
  // context) is first asked for, not here: a program that reaches its first window before
  // it spawns anything pays for no worker thread on the way.
  explicit Runtime(std::size_t threads = 0, std::size_t blocking_threads = 0);
  ~Runtime();  // stop()s
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor();
  boost::asio::io_context& context();
  // An io_context of its own run by one thread beside the workers, started when first asked
  // for: work whose every step should run on one thread (a live connection's reads, the
  // answers it writes, the events it makes) runs there without hand-offs between threads.
  // Nothing may block it; blocking() from it uses this runtime's pool.
  boost::asio::any_io_executor lane();
  // True on the lane's thread.
  bool in_lane_thread() const;
  // Runs a plain function on the blocking pool, for callers that are not coroutines.
  template <class F>
  void post_blocking(F&& fn) {
    pool_->post(std::forward<F>(fn));
  }
  detail::BlockingPool& blocking_pool() { return *pool_; }
  // Blocking-pool threads started so far: none until blocking work first arrives.
  std::size_t blocking_thread_count() const { return pool_->thread_count(); }

  // Stops the workers and the lane and waits for them; handlers not yet run are dropped when
  // the runtime is destroyed. Safe to call more than once, not from a worker or the lane.
  void stop();

  // Worker threads started so far: none until the executor is first asked for.
  std::size_t worker_count() const;
  // True on one of this runtime's worker threads.
  bool in_worker_thread() const;

 private:
  std::unique_ptr<detail::OwnedContext> ioc_;
  std::unique_ptr<detail::BlockingPool> pool_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  void start_workers();

  // The lane's context and thread, made at the first lane() under workers_mu_.
  struct Lane;
  std::unique_ptr<Lane> lane_;
  std::atomic<Lane*> lane_ready_{nullptr};

  std::size_t threads_;
  std::atomic<bool> started_{false};
  mutable std::mutex workers_mu_;  // guards workers_, the lane's making and stopped_
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

namespace detail {

// The blocking pool that serves coroutines running on `ex`: the pool of the Runtime that
// owns ex's io_context, else a pool of that context's own, made on first use and ended
// with the context.
BlockingPool& blocking_pool_for(const boost::asio::any_io_executor& ex);

template <class R>
struct BlockingOutcome {
  std::optional<R> value;
  std::exception_ptr error;
};
template <>
struct BlockingOutcome<void> {
  bool done = false;
  std::exception_ptr error;
};

}  // namespace detail

namespace detail {

// `pool` null: the pool that serves the awaiting coroutine's executor.
template <class R, class F>
Awaitable<R> run_blocking(std::unique_ptr<F> job, BlockingPool* pool) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (pool == nullptr) pool = &detail::blocking_pool_for(ex);
  detail::BlockingOutcome<R> out;
  F* fn = job.get();
  // A named initiation, not a temporary inside the co_await: GCC 12 destroys those twice.
  auto initiation = [&out, fn, pool](auto handler) {
    pool->post([&out, fn, h = std::move(handler)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          (*fn)();
          out.done = true;
        } else {
          out.value.emplace((*fn)());
        }
      } catch (...) {
        out.error = std::current_exception();
      }
      // Back to the coroutine's own executor before it resumes.
      auto home = boost::asio::get_associated_executor(h);
      boost::asio::post(home, std::move(h));
    });
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      std::move(initiation), boost::asio::use_awaitable);
  if (out.error) std::rethrow_exception(out.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out.value);
}

}  // namespace detail

// Runs fn on the blocking pool and resumes the awaiting coroutine on its own executor with
// fn's result; an exception thrown by fn is rethrown there. The wait cannot be cut short:
// fn may hold references into the awaiting frame, so the frame stays until fn returns.
//
// Not a coroutine itself: fn moves to the heap during the call, so nothing depends on how
// long the caller's argument lives. Under GCC 12 a lambda that captures by value must not
// be written inside the co_await expression (see async.h): name it, then move it in.
template <class F>
Awaitable<std::invoke_result_t<std::decay_t<F>&>> blocking(F&& fn) {
  using Fn = std::decay_t<F>;
  return detail::run_blocking<std::invoke_result_t<Fn&>>(std::make_unique<Fn>(std::forward<F>(fn)),
                                                         nullptr);
}

// Threads of its own for one kind of long blocking work (directory walks), so that it never
// takes the threads every short blocking call waits for: at most `max_threads` jobs run at
// once, the others wait in arrival order. Stopping it drops the jobs that have not started.
using LimitedPool = detail::BlockingPool;

// blocking() on `pool` instead of the runtime's blocking pool; the awaiting coroutine still
// resumes on its own executor.
template <class F>
Awaitable<std::invoke_result_t<std::decay_t<F>&>> blocking_on(LimitedPool& pool, F&& fn) {
  using Fn = std::decay_t<F>;
  return detail::run_blocking<std::invoke_result_t<Fn&>>(std::make_unique<Fn>(std::forward<F>(fn)),
                                                         &pool);
}

}  // namespace zephyn
