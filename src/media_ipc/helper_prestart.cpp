/*
 * Runs one delayed warm-up of the media helper on its own thread. run() waits out the delay unless
 * stop() sets stopped_ first, then calls prestart(), recording the job's socket under mu_ so that
 * stop() can shut it down and end the wait.
 */
#include "media_ipc/helper_prestart.h"

#include <sys/socket.h>

namespace zephyn::media_ipc {

HelperPrestart::HelperPrestart(MediaHelper& helper, std::chrono::milliseconds delay, Done done)
    : helper_(helper), done_(std::move(done)), thread_([this, delay] { run(delay); }) {}

HelperPrestart::~HelperPrestart() { stop(); }

void HelperPrestart::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
  }
  stopping_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void HelperPrestart::run(std::chrono::milliseconds delay) {
  {
    std::unique_lock lock(mu_);
    if (stopping_.wait_for(lock, delay, [this] { return stopped_; })) return;
  }
  auto result = helper_.prestart([this](int socket) {
    std::lock_guard lock(mu_);
    socket_ = socket;
    // stop() may have run between the wait and this callback; shutting the socket down here ends a
    // wait that stop() could not reach.
    if (stopped_ && socket >= 0) ::shutdown(socket, SHUT_RDWR);
  });
  std::lock_guard lock(mu_);
  if (!stopped_ && done_) done_(result);
}

}  // namespace zephyn::media_ipc
