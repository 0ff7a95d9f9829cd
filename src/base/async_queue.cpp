#include "base/async_queue.h"

#include <algorithm>

namespace zephyn::detail {

Grant& Grant::operator=(Grant&& o) noexcept {
  if (this != &o) {
    if (q_) q_->release(kind_);
    q_ = std::exchange(o.q_, nullptr);
    kind_ = o.kind_;
  }
  return *this;
}

Grant::~Grant() {
  if (q_) q_->release(kind_);
}

bool AdmissionQueue::try_acquire(int kind) {
  std::lock_guard lk(mu_);
  if (!queue_.empty() || !can_admit(kind)) return false;
  admit(kind);
  return true;
}

void AdmissionQueue::release(int kind) {
  std::vector<WaiterPtr> admitted;
  {
    std::lock_guard lk(mu_);
    on_release(kind);
    admit_front(admitted);
  }
  hand_over(admitted);
}

void AdmissionQueue::admit_front(std::vector<WaiterPtr>& out) {
  while (!queue_.empty() && can_admit(queue_.front()->kind)) {
    WaiterPtr w = std::move(queue_.front());
    queue_.pop_front();
    w->queued = false;
    admit(w->kind);
    out.push_back(std::move(w));
  }
}

void AdmissionQueue::hand_over(std::vector<WaiterPtr>& admitted) {
  for (auto& w : admitted) {
    // Only queued waiters are admitted, and leaving the queue happens under the mutex,
    // so the claim cannot fail; the check keeps the invariant explicit.
    if (w->claim()) w->complete({}, Grant(this, w->kind));
  }
}

void AdmissionQueue::park(WaiterPtr w) {
  std::vector<WaiterPtr> admitted;
  {
    std::lock_guard lk(mu_);
    if (queue_.empty() && can_admit(w->kind)) {
      admit(w->kind);
      admitted.push_back(std::move(w));
    } else {
      w->queued = true;
      queue_.push_back(std::move(w));
    }
  }
  hand_over(admitted);
}

void AdmissionQueue::cancel(const WaiterPtr& w) {
  std::vector<WaiterPtr> admitted;
  {
    std::lock_guard lk(mu_);
    if (!w->queued) return;  // already admitted: the grant travels with its completion
    queue_.erase(std::find(queue_.begin(), queue_.end(), w));
    w->queued = false;
    // A cancelled writer at the front may have been holding back readers behind it.
    admit_front(admitted);
  }
  if (w->claim()) w->complete(boost::asio::error::operation_aborted, Grant());
  hand_over(admitted);
}

Awaitable<void> AdmissionQueue::acquire(int kind) {
  // The functors are named locals: GCC 12 destroys temporaries of a co_await twice.
  auto park_fn = [this, kind](WaiterPtr w) {
    w->kind = kind;
    park(std::move(w));
  };
  auto cancel_fn = [this](const WaiterPtr& w) { cancel(w); };
  Grant g = co_await async_park<Grant>(std::move(park_fn), std::move(cancel_fn),
                                       boost::asio::use_awaitable);
  g.keep();
}

void AdmissionQueue::acquire_blocking(int kind) {
  auto w = std::make_shared<ThreadWaiter<Grant>>();
  w->kind = kind;
  park(w);
  w->wait().keep();
}

std::size_t AdmissionQueue::waiting() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

}  // namespace zephyn::detail
