/*
 * Semaphore's out-of-line members: acquiring tries the queue at once and waits in it only when
 * that fails, and a permit returns its slot to the queue through release().
 */
#include "base/async_semaphore.h"

namespace zephyn {

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::exchange(o.s_, nullptr);
  }
  return *this;
}

void SemaphorePermit::release() {
  // Clearing s_ first makes a second release, or the destructor after it, do nothing.
  if (s_) std::exchange(s_, nullptr)->q_.release(0);
}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  if (!q_.try_acquire(0)) return std::nullopt;
  return SemaphorePermit(this);
}

Awaitable<SemaphorePermit> Semaphore::acquire() {
  if (!q_.try_acquire(0)) co_await q_.acquire(0);
  co_return SemaphorePermit(this);
}

std::size_t Semaphore::available() const { return q_.free(); }

}  // namespace zephyn
