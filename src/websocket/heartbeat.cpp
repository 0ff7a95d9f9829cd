#include "websocket/heartbeat.h"

#include <chrono>

#include "base/log.h"
#include "websocket/frames.h"

namespace zephyn::websocket {
namespace {

// One pass after the heartbeat went out: false when the connection is declared dead.
bool judge_pong_age(const WsClient& client, std::uint64_t generation, std::uint64_t timeout_ms) {
  ConnectionCore& core = client->core();
  const std::int64_t last = core.last_pong_time;
  if (last == 0) return true;  // no response yet: nothing to judge
  const auto elapsed =
      static_cast<std::uint64_t>(client->clock->now_millis()) - static_cast<std::uint64_t>(last);
  const bool background = core.background;
  const std::uint64_t limit = background ? client->timing.background_timeout_ms : timeout_ms;
  if (elapsed <= limit) return true;
  auto& counter = background ? core.background_heartbeat_failures : core.heartbeat_failures;
  const std::uint32_t n = ++counter;
  logging::warn(kLogTarget,
                "Heartbeat timeout ({} mode, consecutive failures: {}, last heartbeat {}ms ago)",
                background ? "background" : "foreground", n, elapsed);
  const std::uint32_t max =
      background ? client->timing.background_limit : client->timing.foreground_limit;
  if (n < max) return true;
  logging::error(kLogTarget, "Consecutive heartbeat timeouts, triggering reconnection");
  if (core.generation == generation) client->set_connected(false);
  return false;
}

}  // namespace

std::uint64_t effective_heartbeat_interval(std::uint64_t interval_ms, const WsTiming& timing) {
  if (interval_ms == 0) {
    logging::warn(kLogTarget, "Heartbeat interval 0ms is not usable; using {}ms",
                  timing.default_heartbeat_interval_ms);
    return timing.default_heartbeat_interval_ms;
  }
  if (interval_ms < timing.min_heartbeat_interval_ms) {
    logging::warn(kLogTarget, "Heartbeat interval {}ms is below {}ms; using {}ms", interval_ms,
                  timing.min_heartbeat_interval_ms, timing.min_heartbeat_interval_ms);
    return timing.min_heartbeat_interval_ms;
  }
  return interval_ms;
}

Awaitable<void> run_heartbeat_task(WsClient client, std::uint64_t generation,
                                   std::uint64_t interval_ms, std::uint64_t timeout_ms) {
  const std::uint64_t period = effective_heartbeat_interval(interval_ms, client->timing);
  Ticker ticker(*client->clock, std::chrono::milliseconds(period));
  const std::string frame = heartbeat_text();
  auto current = [&] { return client->core().generation == generation; };
  while (client->core().heartbeat_active && !client->core().stop && current()) {
    co_await ticker.tick();
    // A task that slept through a reconnection leaves the new connection to its own task.
    if (!current()) break;
    {
      const std::optional<FrameSender>& sender = client->core().sender;
      if (!sender) {
        logging::warn(kLogTarget, "Heartbeat send failed: connection not established");
        break;
      }
      const FramePut put = sender->queue(frame);
      if (put == FramePut::Closed) {
        logging::error(kLogTarget, " Failed to send heartbeat: {}", kChannelClosedText);
        break;
      }
      // Behind a full queue a heartbeat would prove nothing: the age of the last response
      // is still judged, and a peer that stopped reading is given up by its time-outs.
      if (put == FramePut::Full)
        logging::warn(kLogTarget, "Heartbeat skipped: {}",
                      queue_full_text(sender->budget()->limits()));
    }
    if (!judge_pong_age(client, generation, timeout_ms)) break;
  }
  logging::info(kLogTarget, "Heartbeat task ended");
}

}  // namespace zephyn::websocket
