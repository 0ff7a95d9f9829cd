// Semaphore: a count of permits that coroutines take and give back, first come, first
// served. With one permit (the default) it is a guard that callers try without waiting.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "base/async_queue.h"

namespace zephyn {

class Semaphore;

// One permit, given back when destroyed. Movable.
class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  void release();

 private:
  friend class Semaphore;
  explicit SemaphorePermit(Semaphore* s) : s_(s) {}
  Semaphore* s_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits = 1) : q_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // A permit if one is free now (and nobody is waiting for one); never waits.
  std::optional<SemaphorePermit> try_acquire();
  Awaitable<SemaphorePermit> acquire();

  std::size_t available() const;
  // Coroutines in line for a permit, in the order they came.
  std::size_t waiting() const { return q_.waiting(); }

 private:
  friend class SemaphorePermit;
  class Queue final : public detail::AdmissionQueue {
   public:
    explicit Queue(std::size_t n) : free_(n) {}
    std::size_t free() const {
      return locked([this] { return free_; });
    }

   private:
    bool can_admit(int) const override { return free_ > 0; }
    void admit(int) override { --free_; }
    void on_release(int) override { ++free_; }
    std::size_t free_;
  };
  Queue q_;
};

}  // namespace zephyn
