#include "base/async_runtime.h"

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace zephyn {

namespace asio = boost::asio;

namespace detail {

// Ties a Runtime's blocking pool to its io_context, so blocking() finds it from any
// executor on that context.
class BlockingPoolService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit BlockingPoolService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx) {}
  BlockingPoolService(asio::execution_context& ctx, BlockingPool& pool)
      : asio::execution_context::service(ctx), pool_(&pool) {}

  BlockingPool* pool() const { return pool_; }

 private:
  void shutdown() override {}
  BlockingPool* pool_ = nullptr;
};

BlockingPool& blocking_pool_for(const asio::any_io_executor& ex) {
  if (ex) {
    asio::execution_context& ctx = asio::query(ex, asio::execution::context);
    if (asio::has_service<BlockingPoolService>(ctx)) {
      if (auto* pool = asio::use_service<BlockingPoolService>(ctx).pool()) return *pool;
    }
  }
  return Runtime::shared().blocking_pool();
}

BlockingPool::BlockingPool(std::size_t max_threads)
    : max_threads_(std::max<std::size_t>(max_threads, 1)) {
  work_.emplace(ioc_.get_executor());
}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::arrive() {
  const std::size_t busy = busy_.fetch_add(1) + 1;
  if (busy <= started_.load()) return;
  std::lock_guard lock(mu_);
  if (stopped_ || threads_.size() >= max_threads_ || busy_.load() <= threads_.size()) return;
  threads_.emplace_back([this] { ioc_.run(); });
  started_.store(threads_.size());
}

void BlockingPool::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    threads.swap(threads_);
  }
  work_.reset();
  ioc_.stop();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return stopped_ ? 0 : threads_.size();
}

}  // namespace detail

namespace {

std::size_t default_workers() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(cores, 2, 4);
}

std::size_t default_blocking() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(cores * 2, 4, 16);
}

thread_local const Runtime* tls_current_runtime = nullptr;

}  // namespace

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads) {
  if (threads == 0) threads = default_workers();
  if (blocking_threads == 0) blocking_threads = default_blocking();
  threads_ = threads;
  ioc_ = std::make_unique<asio::io_context>(static_cast<int>(threads));
  pool_ = std::make_unique<detail::BlockingPool>(blocking_threads);
  asio::make_service<detail::BlockingPoolService>(*ioc_, *pool_);
  work_.emplace(ioc_->get_executor());
}

void Runtime::start_workers() {
  if (started_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(workers_mu_);
  if (started_.load(std::memory_order_relaxed) || stopped_) return;
  workers_.reserve(threads_);
  for (std::size_t i = 0; i < threads_; ++i) {
    workers_.emplace_back([this] {
      tls_current_runtime = this;
      ioc_->run();
      tls_current_runtime = nullptr;
    });
  }
  started_.store(true, std::memory_order_release);
}

Runtime::~Runtime() {
  stop();
  // Handlers still queued own suspended coroutine frames; destroying the context drops
  // them while the blocking pool (which they may post to) still exists.
  ioc_.reset();
  pool_.reset();
}

Runtime& Runtime::shared() {
  // Never destroyed: suspended coroutines may refer to other statics, which are gone by
  // the time this one would be. Its threads are still stopped at exit, so none runs on
  // into static destruction.
  static Runtime* runtime = new Runtime();
  static struct StopAtExit {
    ~StopAtExit() { runtime->stop(); }
  } stop_at_exit;
  return *runtime;
}

asio::any_io_executor Runtime::executor() {
  start_workers();
  return ioc_->get_executor();
}

asio::io_context& Runtime::context() {
  start_workers();
  return *ioc_;
}

std::size_t Runtime::worker_count() const {
  std::lock_guard lock(workers_mu_);
  return workers_.size();
}

void Runtime::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(workers_mu_);
    if (stopped_) return;
    stopped_ = true;
    workers.swap(workers_);
  }
  work_.reset();
  ioc_->stop();
  for (auto& t : workers) {
    if (t.joinable()) t.join();
  }
  pool_->stop();
}

bool Runtime::in_worker_thread() const { return tls_current_runtime == this; }

}  // namespace zephyn
