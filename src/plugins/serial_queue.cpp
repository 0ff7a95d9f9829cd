#include "plugins/serial_queue.h"

#include "base/async_runtime.h"

namespace zephyn::plugins {

void SerialQueue::post(Runtime& runtime, Job job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (running_) return;
    running_ = true;
  }
  // The queue lives while its jobs wait, whoever else lets go of it.
  runtime.post_blocking([self = shared_from_this()] { self->drain(); });
}

void SerialQueue::drain() {
  for (;;) {
    Job job;
    {
      std::lock_guard lock(mu_);
      if (jobs_.empty()) {
        running_ = false;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace zephyn::plugins
