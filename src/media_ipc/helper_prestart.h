// Starts the program's media helper ahead of its first use, on a thread of its own, a while
// after the program is ready: neither start-up nor a command waits for it, and a program
// that ends sooner never pays for it. The helper then ends after its idle time as ever, and a
// later call starts another as before.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "media_ipc/media_helper_client.h"

namespace zephyn::media_ipc {

class HelperPrestart {
 public:
  using Done = std::function<void(const Result<void, JobFailure>&)>;

  // `done` is told how the warm-up went, on the prestart's thread, unless stop() came first.
  HelperPrestart(MediaHelper& helper, std::chrono::milliseconds delay, Done done = {});
  ~HelperPrestart();
  HelperPrestart(const HelperPrestart&) = delete;
  HelperPrestart& operator=(const HelperPrestart&) = delete;

  // Nothing starts after this returns: a prestart still waiting is dropped and one under way
  // stops waiting for its helper, which is ended. Safe to call more than once.
  void stop();

 private:
  void run(std::chrono::milliseconds delay);

  MediaHelper& helper_;
  Done done_;
  std::mutex mu_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  int socket_ = -1;  // the warm-up job's, while its answer is awaited
  std::thread thread_;
};

}  // namespace zephyn::media_ipc
