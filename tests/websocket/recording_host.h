// A ClientHost that records every emitted event as exact text, and a driven io_context with a
// ManualClock on which a test runs a client step by step.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "base/json_kind.h"
#include "shell/ipc.h"
#include "support/async_test.h"
#include "websocket/client.h"

namespace zephyn::websocket::testing {

struct EmittedEvent {
  std::string target;  // "*" for every window, else the label
  std::string name;
  std::string payload;  // written as the back end writes it
  bool operator==(const EmittedEvent&) const = default;
};
// Failures show the event as text, not as bytes.
inline void PrintTo(const EmittedEvent& e, std::ostream* os) {
  *os << e.target << " " << e.name << " " << e.payload;
}

class RecordingHost final : public ClientHost {
 public:
  AppResult<> emit(std::string_view event, const nlohmann::json& payload) override {
    return record("*", event, payload);
  }
  AppResult<> emit_to(std::string_view label, std::string_view event,
                      const nlohmann::json& payload) override {
    return record(std::string(label), event, payload);
  }
  Awaitable<AppResult<>> sync_messages() override {
    syncs.fetch_add(1);
    co_return AppResult<>();
  }

  std::vector<EmittedEvent> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Payloads of one event name, in order.
  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  void clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }
  template <class Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return pred(events_); });
  }
  // Waits for the n-th "websocket-event" whose payload contains `needle`.
  bool wait_for(std::string_view needle, std::size_t n = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return wait_until(
        [&](const std::vector<EmittedEvent>& evs) {
          std::size_t k = 0;
          for (const auto& e : evs)
            if (e.payload.find(needle) != std::string::npos || e.name == needle) ++k;
          return k >= n;
        },
        timeout);
  }

  bool fail_emits = false;
  std::atomic<int> syncs{0};
  // Called with each event's name as it is emitted, on the emitting thread; set it before
  // the client runs.
  std::function<void(std::string_view name)> on_emit;

 private:
  AppResult<> record(std::string target, std::string_view name, const nlohmann::json& payload) {
    if (on_emit) on_emit(name);
    // As the application does: a payload nested past the limit is refused, not delivered.
    if (zephyn::json::deeper_than(payload, zephyn::json::kMaxDepth))
      return fail(AppError::Kind::InvalidArgument, "nested too deep");
    {
      std::lock_guard lk(mu_);
      events_.push_back({std::move(target), std::string(name), shell::write_json(payload)});
    }
    cv_.notify_all();
    if (fail_emits) return fail(AppError::Kind::InvalidArgument, "window gone");
    return AppResult<>();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<EmittedEvent> events_;
};

// The text of a connectionStateChanged event.
inline std::string state_event(std::string_view state, bool is_reconnection) {
  return std::string(R"({"type":"connectionStateChanged","state":")") + std::string(state) +
         R"(","is_reconnection":)" + (is_reconnection ? "true" : "false") + "}";
}

// A client on a driven io_context and a ManualClock, with its own holder.
struct DrivenClient {
  explicit DrivenClient(WsTiming timing = {}, AttemptFn attempt = {})
      : host(std::make_shared<RecordingHost>()), client(host, [&] {
          ClientEnv env;
          env.clock = &clock;
          env.executor = ioc.get_executor();
          env.timing = timing;
          env.attempt = std::move(attempt);
          env.holder = &holder;
          return env;
        }()) {}

  // Lets every task of the client run to its end, so none is left suspended.
  ~DrivenClient() {
    client->stop.store(true);
    client->heartbeat_active.store(false);
    for (int i = 0; i < 3; ++i) advance(std::chrono::hours(24));
  }

  // Runs what is ready now.
  void drain() { zephyn::testing::drain(ioc); }
  void advance(std::chrono::milliseconds d) {
    clock.advance(d);
    drain();
  }
  // Runs aw to its end (it must not wait for the clock) and returns its result.
  template <class T>
  T run(Awaitable<T> aw) {
    auto f = zephyn::testing::start_on(ioc.get_executor(), std::move(aw));
    drain();
    return f.get();
  }
  template <class T>
  std::future<T> start(Awaitable<T> aw) {
    auto f = zephyn::testing::start_on(ioc.get_executor(), std::move(aw));
    drain();
    return f;
  }

  boost::asio::io_context ioc;
  ManualClock clock;
  WsClientHolder holder;
  std::shared_ptr<RecordingHost> host;
  WsClient client;
};

// A frame queue installed as the client's sender: the test reads what the client queued.
struct InstalledFrames {
  Receiver<std::string> frames;
  std::shared_ptr<FrameBudget> budget;
};
inline InstalledFrames install_frames(DrivenClient& d, FrameQueueLimits limits = {}) {
  FrameQueue queue = make_frame_queue(limits);
  d.run([](WsClient c, FrameSender s) -> Awaitable<void> {
    *(co_await c->sender.write()) = std::move(s);
  }(d.client, std::move(queue.sender)));
  return InstalledFrames{std::move(queue.receiver), std::move(queue.budget)};
}

// The frame texts the client holds back while it connects, oldest first.
inline std::vector<std::string> pending_texts(DrivenClient& d) {
  return d.run([](WsClient c) -> Awaitable<std::vector<std::string>> {
    auto g = co_await c->pending_messages.read();
    co_return std::vector<std::string>(g->texts().begin(), g->texts().end());
  }(d.client));
}

}  // namespace zephyn::websocket::testing
