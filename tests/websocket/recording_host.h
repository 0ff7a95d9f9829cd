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
#include <type_traits>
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
    auto stop = [](ConnectionCore& core) {
      core.stop = true;
      core.heartbeat_active = false;
    };
    run(with_core(client, stop));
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
  // The same on the client's lane, for the steps that run only there.
  template <class T>
  T run_on_lane(Awaitable<T> aw) {
    return run(on_lane(client, std::move(aw)));
  }
  // Spawns a task of the client on its lane, as the client spawns its own.
  Task spawn_on_lane(Awaitable<void> body) {
    Task t = zephyn::spawn(client->lane, std::move(body));
    drain();
    return t;
  }
  // Runs fn(core) on the client's lane and returns its result.
  template <class F>
  auto lane(F fn) {
    return run(with_core(client, std::move(fn)));
  }
  // One member of the lane-owned state.
  template <class M>
  M get(M ConnectionCore::*member) {
    return lane([member](ConnectionCore& core) { return core.*member; });
  }
  template <class M>
  void set(M ConnectionCore::*member, std::type_identity_t<M> value) {
    lane([member, &value](ConnectionCore& core) { core.*member = value; });
  }
  template <class T>
  std::future<T> start_on_lane(Awaitable<T> aw) {
    return start(on_lane(client, std::move(aw)));
  }
  // The state as it is, without the event and the line set_connection_state makes.
  void set_state(ConnectionState state) {
    lane([this, state](ConnectionCore&) { client->set_state(state); });
  }
  // The published members change only through the client's setters.
  void set_sender(std::optional<FrameSender> sender) {
    lane([this, &sender](ConnectionCore&) { client->set_sender(std::move(sender)); });
  }
  void set_connected(bool connected) {
    lane([this, connected](ConnectionCore&) { client->set_connected(connected); });
  }

  boost::asio::io_context ioc;
  ManualClock clock;
  WsClientHolder holder;
  std::shared_ptr<RecordingHost> host;
  WsClient client;
};

// Runs fn(core) on the lane of a client of `runtime`, from a thread outside it.
template <class F>
auto on_lane_of(Runtime& runtime, const WsClient& client, F fn) {
  return zephyn::testing::block_on(runtime.executor(), with_core(client, std::move(fn)));
}

// A frame queue installed as the client's sender: the test reads what the client queued.
struct InstalledFrames {
  Receiver<std::string> frames;
  std::shared_ptr<FrameBudget> budget;
};
inline InstalledFrames install_frames(DrivenClient& d, FrameQueueLimits limits = {}) {
  FrameQueue queue = make_frame_queue(limits);
  d.set_sender(std::move(queue.sender));
  return InstalledFrames{std::move(queue.receiver), std::move(queue.budget)};
}

// The frame texts the client holds back while it connects, oldest first.
inline std::vector<std::string> pending_texts(DrivenClient& d) {
  return d.lane([](ConnectionCore& core) {
    const auto& texts = core.pending_messages.texts();
    return std::vector<std::string>(texts.begin(), texts.end());
  });
}

}  // namespace zephyn::websocket::testing
