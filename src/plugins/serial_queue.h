// Jobs that must run one after another in the order they were posted (the statements of one
// database, the calls on one open file), each on the blocking pool: at most one pool thread
// works for a queue at a time, and none waits while the queue is empty.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace zephyn {
class Runtime;
}  // namespace zephyn

namespace zephyn::plugins {

class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
 public:
  using Job = std::function<void()>;

  static std::shared_ptr<SerialQueue> make() {
    return std::shared_ptr<SerialQueue>(new SerialQueue);
  }

  // Runs `job` on `runtime`'s blocking pool after every job posted before it. Any thread.
  void post(Runtime& runtime, Job job);

 private:
  SerialQueue() = default;
  void drain();

  std::mutex mu_;
  std::deque<Job> jobs_;
  bool running_ = false;
};

}  // namespace zephyn::plugins
