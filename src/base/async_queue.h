// The FIFO admission queue shared by AsyncMutex, AsyncRwLock and Semaphore. A request is
// admitted at once only when nobody is queued (no barging past waiters); a release admits
// from the front of the queue, handing ownership straight to the waiter.
#pragma once

#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "base/async_runtime.h"
#include "base/async_wait.h"

namespace zephyn::detail {

class AdmissionQueue;

// Ownership granted to a waiter before it has resumed. If the waiter never resumes (its
// task was aborted, or the runtime went away), dropping the grant gives it back.
class Grant {
 public:
  Grant() = default;
  Grant(AdmissionQueue* q, int kind) : q_(q), kind_(kind) {}
  Grant(Grant&& o) noexcept : q_(std::exchange(o.q_, nullptr)), kind_(o.kind_) {}
  Grant& operator=(Grant&& o) noexcept;
  ~Grant();

  explicit operator bool() const { return q_ != nullptr; }
  // The caller now owns what was granted (and must release it).
  void keep() { q_ = nullptr; }

 private:
  AdmissionQueue* q_ = nullptr;
  int kind_ = 0;
};

class AdmissionQueue {
 public:
  virtual ~AdmissionQueue() = default;

  // Admits at once if nobody is waiting and the policy allows it.
  bool try_acquire(int kind);
  // Gives back one admission of this kind and admits waiters that now fit.
  void release(int kind);

  // Waits in line. Completes with a Grant (which the caller keep()s), or with
  // operation_aborted and no grant when cancelled.
  Awaitable<void> acquire(int kind);
  // The same for a plain thread (not a runtime worker): blocks until admitted.
  void acquire_blocking(int kind);

  std::size_t waiting() const;

 protected:
  // Runs f with the mutex held, for reading policy state.
  template <class F>
  auto locked(F&& f) const {
    std::lock_guard lk(mu_);
    return f();
  }

  // Policy, called with the mutex held.
  virtual bool can_admit(int kind) const = 0;
  virtual void admit(int kind) = 0;
  virtual void on_release(int kind) = 0;

 private:
  using WaiterPtr = std::shared_ptr<Waiter<Grant>>;
  void park(WaiterPtr w);
  void cancel(const WaiterPtr& w);
  void admit_front(std::vector<WaiterPtr>& out);  // mutex held
  void hand_over(std::vector<WaiterPtr>& admitted);

  mutable std::mutex mu_;
  std::list<WaiterPtr> queue_;
};

}  // namespace zephyn::detail
