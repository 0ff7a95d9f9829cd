#include "im_request_client/transfer_thread.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace zephyn::im_request_client::detail {
namespace {

struct Registry {
  std::mutex mu;
  std::condition_variable idle;
  std::size_t active = 0;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::thread> threads;
  std::vector<std::uint64_t> finished;

  void reap() {
    std::vector<std::thread> done;
    {
      std::lock_guard lk(mu);
      for (auto id : finished) {
        auto it = threads.find(id);
        if (it == threads.end()) continue;
        done.push_back(std::move(it->second));
        threads.erase(it);
      }
      finished.clear();
    }
    for (auto& t : done) t.join();  // each has returned already; this waits for its exit only
  }

  // At exit nothing starts or waits any more: the finished threads are joined and the running
  // ones let go, so that no thread is left neither joined nor detached.
  void release_at_exit() {
    std::vector<std::thread> done;
    {
      std::lock_guard lk(mu);
      for (auto& [id, thread] : threads) {
        if (std::find(finished.begin(), finished.end(), id) != finished.end()) {
          done.push_back(std::move(thread));
        } else {
          thread.detach();  // one that ends later finds itself no longer listed
        }
      }
      threads.clear();
      finished.clear();
    }
    for (auto& t : done) t.join();
  }
};

Registry& registry() {
  // Outlives threads still ending at exit.
  static Registry* r = [] {
    auto* reg = new Registry;
    std::atexit([] { registry().release_at_exit(); });
    return reg;
  }();
  return *r;
}

}  // namespace

Result<void, std::string> start_transfer_thread(std::function<void()> work) {
  Registry& reg = registry();
  reg.reap();
  try {
    // Started under the registry's lock, so the thread is listed before it can finish.
    std::lock_guard lk(reg.mu);
    const std::uint64_t id = ++reg.next_id;
    reg.threads.emplace(id, std::thread([work = std::move(work), id, &reg]() mutable {
                          work();
                          work =
                              nullptr;  // drops what the work held before the thread counts as gone
                          // Frees this thread's TLS library state now rather than in a
                          // thread-exit hook.
                          OPENSSL_thread_stop();
                          std::lock_guard lk(reg.mu);
                          reg.finished.push_back(id);
                          if (--reg.active == 0) reg.idle.notify_all();
                        }));
    ++reg.active;
  } catch (const std::system_error& e) {
    return Err(std::string(e.what()));
  }
  return {};
}

std::size_t active_transfer_threads() {
  std::lock_guard lk(registry().mu);
  return registry().active;
}

bool wait_transfer_threads_idle(std::chrono::milliseconds timeout) {
  Registry& reg = registry();
  {
    std::unique_lock lk(reg.mu);
    if (!reg.idle.wait_for(lk, timeout, [&] { return reg.active == 0; })) return false;
  }
  reg.reap();
  return true;
}

}  // namespace zephyn::im_request_client::detail
