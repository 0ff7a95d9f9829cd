/*
 * Runs the client's connection loop and the two ways into it. Each pass checks stop, waits out the
 * attempt window, makes one attempt, then watches a live connection until it drops and cleans up
 * after it. A drop soon after the upgrade counts as a failure; failures count towards giving up
 * and set the back-off delay. connect_websocket and force_reconnect hold connect_lock while their
 * loop runs, so only one loop runs at a time, and all of it runs on the client's lane through
 * on_lane.
 */
#include "websocket/loop.h"

#include <fmt/format.h>

#include <limits>

#include "base/log.h"
#include "websocket/connection.h"
#include "websocket/outgoing.h"

namespace zephyn::websocket {
namespace {

Awaitable<AppResult<>> attempt_once(WsClient client) {
  // A client's own attempt function, when set, replaces establish_connection.
  if (client->attempt) co_return co_await client->attempt(client);
  co_return co_await establish_connection(client);
}

// After a live connection ended: the heartbeat stops, both channels go, and the sending
// task is told to close the old socket so that no socket or reader is left behind.
void clean_up(WsClient& client) {
  ConnectionCore& core = client->core();
  core.heartbeat_active = false;
  // The sender goes first, so nothing new is queued on the old connection.
  client->set_sender(std::nullopt);
  // The signal goes out before the channel is dropped, so the sending task can still receive it;
  // the send's result is ignored.
  if (core.close_signal) (void)core.close_signal->send(CloseSignal{});
  core.close_signal.reset();
  close_link_soon(client);
  client->set_connected(false);
  logging::info(kLogTarget, "Connection state cleaned up");
}

std::uint32_t count_failure(std::uint32_t& attempts) {
  // Saturates instead of wrapping to 0, which would reset the back-off and the give-up count.
  if (attempts != std::numeric_limits<std::uint32_t>::max()) ++attempts;
  return attempts;
}

Awaitable<AppResult<>> loop_on_lane(WsClient client) {
  Clock& clock = *client->clock;
  const WsTiming& timing = client->timing;
  for (;;) {
    if (client->core().stop) {
      logging::info(kLogTarget, "Received stop signal, exiting connection loop");
      co_return AppResult<>();
    }
    // At most window_attempts attempts may start within attempt_window; a positive wait means the
    // limit is reached.
    const auto wait = client->core().attempt_window.wait_before_next(
        clock.now(), timing.window_attempts, timing.attempt_window);
    if (wait > Clock::Duration::zero()) {
      const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wait);
      logging::info(kLogTarget, "At most {} connection attempts in {}ms: next attempt in {}ms",
                    timing.window_attempts, timing.attempt_window.count(), wait_ms.count());
      co_await sleep_for(clock, wait_ms);
      // Back to the top, so a stop during the wait is seen before any attempt.
      continue;
    }
    // Recorded before the attempt, so failed attempts count against the window too.
    client->core().attempt_window.record(clock.now(), timing.window_attempts);
    auto attempted = co_await attempt_once(client);
    if (attempted) {
      const Clock::Instant established = clock.now();
      logging::info(kLogTarget, "WebSocket connection established");
      // Polls `connected` once every watch_period.
      while (client->core().connected && !client->core().stop)
        co_await sleep_for(clock, timing.watch_period);
      // After a disconnection the last word is Disconnected: no Reconnecting report.
      if (client->core().stop) continue;
      logging::info(kLogTarget, "Connection disconnected, preparing to reconnect...");
      client->core().reconnecting = true;
      // Reconnecting is reported before the clean-up clears `connected`.
      co_await set_connection_state(client, ConnectionState::Reconnecting, true, true);
      clean_up(client);
      // Only a connection that lasted counts as a success: one the peer ends at once is a
      // failed attempt, backed off like a refused one.
      const auto lived =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - established);
      // E.g. with short_connection 5000ms, a connection that lived 1200ms falls through as a
      // failure, while one of 8000ms resets the count.
      if (lived >= timing.short_connection) {
        client->core().reconnect_attempts = 0;
        continue;
      }
      attempted = fail(AppError::Kind::Network,
                       fmt::format("connection ended {}ms after its upgrade", lived.count()));
    }
    // An attempt cut short by a disconnection is no failure: the top of the loop ends it.
    if (client->core().stop) continue;
    const std::uint32_t n = count_failure(client->core().reconnect_attempts);
    const WsConfig& config = client->core().config;
    const std::uint32_t max = config.maxReconnectAttempts;
    // A maximum of 0 is shown as ∞ and never gives up.
    logging::error(kLogTarget, " WebSocket connection failed (attempt {}/{}) : {}", n,
                   max == 0 ? std::string("∞") : std::to_string(max), attempted.error().text());
    // E.g. with maxReconnectAttempts 5, the fifth failure in a row ends the loop.
    if (gives_up(n, max)) {
      ErrorEvent event;
      event.message = "Too many connection failures, stopping retry";
      WsClientEvent gave_up(std::move(event));
      co_await emit_websocket_event(client, std::move(gave_up));
      client->set_connected(false);
      co_await set_connection_state(client, ConnectionState::Error, false);
      co_return fail(AppError::Kind::LimitReached, std::string(kGaveUpText));
    }
    const std::uint64_t delay = reconnect_delay_ms(n, config.reconnectDelayMs, client->timing);
    logging::info(kLogTarget, "Retrying connection in {}ms...", delay);
    // Reported before sleeping, so the front end sees Reconnecting during the back-off.
    co_await set_connection_state(client, ConnectionState::Reconnecting, true, true);
    co_await sleep_for(*client->clock, std::chrono::milliseconds(delay));
  }
}

Awaitable<void> connect_on_lane(WsClient client, std::optional<WsConfig> config) {
  auto lock = co_await client->connect_lock.lock();
  std::string url = config ? config->url : client->core().config.url;
  logging::info(kLogTarget, "Initializing WebSocket connection to: {}", mask_token(url));
  AppResult<> outcome;
  // Checked after the lock is held, so a client retired while this waited is not connected.
  if (client->core().retired) {
    logging::warn(kLogTarget, "WebSocket client was disconnected, not connecting");
    co_return;
  }
  if (client->core().connected) {
    logging::warn(kLogTarget, "WebSocket already connected, ignoring duplicate connection request");
    lock.unlock();
  } else {
    if (config) client->core().config = std::move(*config);
    client->core().stop = false;
    client->core().loop_running = true;
    // The lock is held until the loop ends, so a second connect waits for it.
    outcome = co_await run_connection_loop(client);
    client->core().loop_running = false;
    lock.unlock();
  }
  if (outcome)
    logging::info(kLogTarget, "WebSocket connection initialized successfully");
  else
    logging::error(kLogTarget, " WebSocket connection initialization failed: {}",
                   outcome.error().text());
}

Awaitable<Result<void, ReconnectFailure>> force_on_lane(WsClient client,
                                                        std::function<void()> started) {
  logging::info(kLogTarget, "Force reconnecting");
  client->core().reconnecting = true;
  // The running loop sees `stop` at its next look and frees connect_lock.
  co_await disconnect_websocket(client);
  auto lock = co_await client->connect_lock.lock();
  ConnectionCore& core = client->core();
  if (core.retired) {
    ReconnectFailure retired{ReconnectFailure::Kind::Retired, std::string(kNotInitializedText)};
    co_return Err(std::move(retired));
  }
  core.reconnecting = true;
  core.reconnect_attempts = 0;
  core.stop = false;
  core.loop_running = true;
  // Called after the flags are set, just before the new loop runs.
  if (started) started();
  auto outcome = co_await run_connection_loop(client);
  client->core().loop_running = false;
  if (!outcome) {
    ReconnectFailure failed{ReconnectFailure::Kind::LoopFailed, outcome.error().text()};
    co_return Err(std::move(failed));
  }
  co_return Result<void, ReconnectFailure>();
}

}  // namespace

std::uint64_t reconnect_delay_ms(std::uint32_t failures, std::uint64_t base_ms,
                                 const WsTiming& timing) {
  // E.g. failures 3, base 1000, cap 30000: shifts 2, 30000>>2 is 7500, so the delay is 4000.
  const unsigned shifts =
      std::min<std::uint64_t>(failures == 0 ? 0 : failures - 1, timing.doubling_cap);
  std::uint64_t delay = timing.backoff_cap_ms;
  // Comparing base with cap>>shifts keeps base<<shifts from exceeding the cap; e.g. shifts 9 gives
  // 58, base 1000 is larger, so the cap 30000 stays.
  if (base_ms <= (timing.backoff_cap_ms >> shifts)) delay = base_ms << shifts;
  delay = std::min(delay, timing.backoff_cap_ms);
  return std::max(delay, timing.min_reconnect_delay_ms);
}

bool gives_up(std::uint32_t failures, std::uint32_t max_attempts) {
  // A maximum of 0 means retry forever.
  return max_attempts != 0 && failures >= max_attempts;
}

Awaitable<AppResult<>> run_connection_loop(WsClient client) {
  co_return co_await on_lane(client, loop_on_lane(client));
}

Awaitable<void> connect_websocket(WsClient client, std::optional<WsConfig> config) {
  co_await on_lane(client, connect_on_lane(client, std::move(config)));
}

Awaitable<Result<void, ReconnectFailure>> force_reconnect(WsClient client,
                                                          std::function<void()> started) {
  co_return co_await on_lane(client, force_on_lane(client, std::move(started)));
}

}  // namespace zephyn::websocket
