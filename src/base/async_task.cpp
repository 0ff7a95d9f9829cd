#include "base/async_task.h"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <vector>

#include "base/async_wait.h"
#include "base/log.h"

namespace zephyn {

namespace asio = boost::asio;

namespace detail {

struct TaskState {
  explicit TaskState(TaskExecutor::Strand s) : strand(std::move(s)) {}

  TaskExecutor::Strand strand;
  std::shared_ptr<std::atomic<bool>> aborted = std::make_shared<std::atomic<bool>>(false);
  // Used on the strand only.
  asio::cancellation_signal signal;

  std::mutex mu;
  bool finished = false;
  std::vector<std::shared_ptr<Waiter<int>>> joiners;

  void finish() {
    std::vector<std::shared_ptr<Waiter<int>>> js;
    {
      std::lock_guard lk(mu);
      finished = true;
      js.swap(joiners);
    }
    for (auto& j : js) {
      if (j->claim()) j->complete({}, 0);
    }
  }
};

namespace {

// Marks the task finished when destroyed. It is a parameter of the task's outermost
// coroutine, so it goes with that frame however the frame goes: return, exception, or
// destruction after abort(), even an abort() that came before the task first ran.
class FinishOnExit {
 public:
  explicit FinishOnExit(std::shared_ptr<TaskState> st) : st_(std::move(st)) {}
  FinishOnExit(FinishOnExit&& o) noexcept : st_(std::move(o.st_)) {}
  FinishOnExit& operator=(FinishOnExit&&) = delete;
  ~FinishOnExit() {
    if (st_) st_->finish();
  }

 private:
  std::shared_ptr<TaskState> st_;
};

Awaitable<void> run_task(FinishOnExit on_exit, Awaitable<void> body) {
  try {
    co_await std::move(body);
  } catch (const std::exception& e) {
    logging::error("zephyn_app_lib::base::async", "task ended by an exception: {}", e.what());
  } catch (...) {
    logging::error("zephyn_app_lib::base::async", "task ended by an exception");
  }
}

}  // namespace

// The completion handler of a spawned task. It keeps the state (whose signal holds the
// coroutine's cancellation state) alive until the coroutine machinery is done with it,
// letting go only in a later turn of the strand. It carries its cancellation slot as a
// member and names no executor, so co_spawn forwards abort()'s signal straight to the
// coroutine instead of posting it through the task's executor, which after an abort
// would drop it.
struct SpawnDone {
  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return keep->signal.slot(); }

  explicit SpawnDone(std::shared_ptr<TaskState> st) : keep(std::move(st)) {}
  SpawnDone(SpawnDone&&) noexcept = default;
  SpawnDone& operator=(SpawnDone&&) = delete;
  // Dropped unrun (the task was aborted): the same deferred release.
  ~SpawnDone() { release(); }

  void operator()(std::exception_ptr) { release(); }

  void release() {
    if (!keep) return;
    auto strand = keep->strand;
    asio::post(strand, [last = std::move(keep)] {});
  }

  std::shared_ptr<TaskState> keep;
};

}  // namespace detail

Task spawn(asio::any_io_executor ex, Awaitable<void> body) {
  // Spawned from inside another task (its executor comes from this_coro::executor): run
  // on the plain executor underneath, so the new task neither shares the parent's strand
  // nor dies with the parent when that one is aborted.
  if (const auto* parent = ex.target<detail::TaskExecutor>())
    ex = parent->strand().get_inner_executor();
  auto st = std::make_shared<detail::TaskState>(asio::make_strand(ex));
  detail::TaskExecutor tex(st->strand, st->aborted);
  asio::co_spawn(asio::any_io_executor(tex),
                 detail::run_task(detail::FinishOnExit(st), std::move(body)),
                 detail::SpawnDone(st));
  return Task(std::move(st));
}

void Task::abort() const {
  if (!state_) return;
  if (state_->aborted->exchange(true)) return;
  // The cancellation signal belongs to the task's strand; emitting it there wakes the
  // pending operation, whose resumption the TaskExecutor then drops.
  asio::post(state_->strand, [st = state_] {
    bool done;
    {
      std::lock_guard lk(st->mu);
      done = st->finished;
    }
    if (!done) st->signal.emit(asio::cancellation_type::terminal);
  });
}

bool Task::finished() const {
  if (!state_) return true;
  std::lock_guard lk(state_->mu);
  return state_->finished;
}

namespace {

Awaitable<void> wait_finished(std::shared_ptr<detail::TaskState> st) {
  if (!st) co_return;
  // Named, not temporaries inside the co_await: GCC 12 destroys such temporaries twice.
  auto park = [st](std::shared_ptr<detail::Waiter<int>> w) {
    {
      std::lock_guard lk(st->mu);
      if (!st->finished) {
        w->queued = true;
        st->joiners.push_back(std::move(w));
        return;
      }
    }
    if (w->claim()) w->complete({}, 0);
  };
  auto cancel = [st](const std::shared_ptr<detail::Waiter<int>>& w) {
    {
      std::lock_guard lk(st->mu);
      std::erase(st->joiners, w);
    }
    if (w->claim()) w->complete(asio::error::operation_aborted, 0);
  };
  co_await detail::async_park<int>(std::move(park), std::move(cancel), asio::use_awaitable);
}

}  // namespace

Awaitable<void> Task::join() const {
  // Not a coroutine itself: the handle may be gone by the time the wait ends.
  return wait_finished(state_);
}

}  // namespace zephyn
