#include "base/async_runtime.h"

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace zephyn {

namespace asio = boost::asio;

namespace detail {

std::size_t default_blocking_threads() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(cores * 2, 4, 16);
}

// The blocking pool of an io_context, found by blocking() from any executor on it. A Runtime
// registers its own pool here; any other context gets one of its own on first use, owned by
// this service and so ended with the context.
class BlockingPoolService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  // Made by use_service for a context without a Runtime: the pool is the service's own.
  explicit BlockingPoolService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx),
        owned_(std::make_unique<BlockingPool>(default_blocking_threads())),
        pool_(owned_.get()) {}
  BlockingPoolService(asio::execution_context& ctx, BlockingPool& pool)
      : asio::execution_context::service(ctx), pool_(&pool) {}

  BlockingPool& pool() const { return *pool_; }

 private:
  // Joins an owned pool's threads before the context drops its handlers; the pool itself
  // goes with the service, after them, since dropping a handler may still post to it.
  void shutdown() override {
    if (owned_) owned_->stop();
  }
  std::unique_ptr<BlockingPool> owned_;
  BlockingPool* pool_;
};

BlockingPool& blocking_pool_for(const asio::any_io_executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<BlockingPoolService>(ctx).pool();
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

// An io_context that can drop its queued handlers without being destroyed (what its
// destructor does first), so that a second context's handlers, which may hold objects of
// this one, can be dropped while this one still exists.
class OwnedContext : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void drop_handlers() { shutdown(); }
};

}  // namespace detail

namespace {

std::size_t default_workers() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(cores, 2, 4);
}

thread_local const Runtime* tls_current_runtime = nullptr;
thread_local const Runtime* tls_lane_runtime = nullptr;

}  // namespace

struct Runtime::Lane {
  detail::OwnedContext ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads) {
  if (threads == 0) threads = default_workers();
  if (blocking_threads == 0) blocking_threads = detail::default_blocking_threads();
  threads_ = threads;
  ioc_ = std::make_unique<detail::OwnedContext>(static_cast<int>(threads));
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
  // them while the blocking pool (which they may post to) still exists. A frame on one
  // context may hold objects of the other (a connection's socket on the lane, a task's
  // strand on the workers' context): both drop their handlers before either goes, and the
  // first again for what dropping the second posted to it.
  if (lane_) {
    lane_->ioc.drop_handlers();
    ioc_->drop_handlers();
    lane_->ioc.drop_handlers();
  }
  ioc_.reset();
  lane_.reset();
  pool_.reset();
}

asio::any_io_executor Runtime::executor() {
  start_workers();
  return ioc_->get_executor();
}

asio::io_context& Runtime::context() {
  start_workers();
  return *ioc_;
}

asio::any_io_executor Runtime::lane() {
  if (Lane* ready = lane_ready_.load(std::memory_order_acquire)) return ready->ioc.get_executor();
  std::lock_guard lock(workers_mu_);
  if (!lane_) {
    lane_ = std::make_unique<Lane>();
    asio::make_service<detail::BlockingPoolService>(lane_->ioc, *pool_);
    if (!stopped_) {
      lane_->work.emplace(lane_->ioc.get_executor());
      lane_->thread = std::thread([this, ctx = &lane_->ioc] {
        tls_lane_runtime = this;
        ctx->run();
        tls_lane_runtime = nullptr;
      });
    }
    lane_ready_.store(lane_.get(), std::memory_order_release);
  }
  return lane_->ioc.get_executor();
}

bool Runtime::in_lane_thread() const { return tls_lane_runtime == this; }

std::size_t Runtime::worker_count() const {
  std::lock_guard lock(workers_mu_);
  return workers_.size();
}

void Runtime::stop() {
  std::vector<std::thread> workers;
  std::thread lane;
  {
    std::lock_guard lock(workers_mu_);
    if (stopped_) return;
    stopped_ = true;
    workers.swap(workers_);
    if (lane_) {
      lane.swap(lane_->thread);
      lane_->work.reset();
      lane_->ioc.stop();
    }
  }
  work_.reset();
  ioc_->stop();
  for (auto& t : workers) {
    if (t.joinable()) t.join();
  }
  if (lane.joinable()) lane.join();
  pool_->stop();
}

bool Runtime::in_worker_thread() const { return tls_current_runtime == this; }

}  // namespace zephyn
