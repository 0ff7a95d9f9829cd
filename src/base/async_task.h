// Task: a handle on a coroutine started with spawn(). The coroutine runs detached; the
// handle can abort it, ask whether it has finished and await its end. Dropping every
// handle does not stop the task.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/async_runtime.h"

namespace zephyn {

namespace detail {

struct TaskState;

// The executor a spawned task runs on: a strand of the caller's executor that drops,
// instead of running, any resumption of the task once it has been aborted. Dropping the
// resumption destroys the suspended frames, so the task ends at its suspension point
// with only destructors run.
class TaskExecutor {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  TaskExecutor(Strand strand, std::shared_ptr<const std::atomic<bool>> aborted)
      : strand_(std::move(strand)), aborted_(std::move(aborted)) {}

  template <class F>
  void execute(F&& f) const {
    strand_.execute([aborted = aborted_, f = std::forward<F>(f)]() mutable {
      if (aborted->load(std::memory_order_acquire)) return;  // f is destroyed unrun
      std::move(f)();
    });
  }

  template <class Property>
  requires boost::asio::can_query<const Strand&, const Property&>::value decltype(auto) query(
      const Property& p) const {
    return boost::asio::query(strand_, p);
  }

  template <class Property>
  requires boost::asio::can_require<const Strand&, const Property&>::value TaskExecutor
  require(const Property& p)
  const { return TaskExecutor(Strand(boost::asio::require(strand_, p)), aborted_); }

  template <class Property>
  requires boost::asio::can_prefer<const Strand&, const Property&>::value TaskExecutor
  prefer(const Property& p)
  const { return TaskExecutor(Strand(boost::asio::prefer(strand_, p)), aborted_); }

  bool operator==(const TaskExecutor& o) const noexcept {
    return strand_ == o.strand_ && aborted_ == o.aborted_;
  }
  bool operator!=(const TaskExecutor& o) const noexcept { return !(*this == o); }

  const Strand& strand() const { return strand_; }

 private:
  Strand strand_;
  std::shared_ptr<const std::atomic<bool>> aborted_;
};

}  // namespace detail

class Task {
 public:
  Task() = default;  // an empty handle: finished, abort() does nothing

  // Ends the task at its next suspension point (or at once if it is suspended now): the
  // pending operation is cancelled and the task never resumes; its frames are destroyed.
  // No error is reported. Safe from any thread, any number of times.
  void abort() const;

  // True once the task has returned, thrown, or been torn down after abort().
  bool finished() const;

  // Completes once the task has finished (at once if it already has).
  Awaitable<void> join() const;

  bool valid() const { return state_ != nullptr; }

 private:
  friend Task spawn(boost::asio::any_io_executor ex, Awaitable<void> body);
  explicit Task(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// Starts body on ex (on a strand of its own, so the task's own steps never run in
// parallel) and returns its handle. An exception that escapes body is logged and ends the
// task. A task spawned from inside another task (ex from this_coro::executor) is
// independent of it: it neither shares its strand nor ends when that one is aborted.
Task spawn(boost::asio::any_io_executor ex, Awaitable<void> body);

}  // namespace zephyn
