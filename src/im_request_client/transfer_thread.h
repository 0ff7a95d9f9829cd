// Threads of their own for long transfers (streamed answers, uploads), so that a transfer
// that lasts minutes never holds a runtime or blocking-pool worker. Every such thread is
// listed until it ends; finished ones are joined by the next start or wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "base/result.h"

namespace zephyn::im_request_client::detail {

// Runs `work` on a new thread; fails only when no thread can be started.
Result<void, std::string> start_transfer_thread(std::function<void()> work);

// Transfer threads still running.
std::size_t active_transfer_threads();
// Waits until no transfer thread runs; false when `timeout` passed first.
bool wait_transfer_threads_idle(std::chrono::milliseconds timeout);

}  // namespace zephyn::im_request_client::detail
