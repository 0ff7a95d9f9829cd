/*
 * Answers three requests about the connection: its health, the foreground/background mode, and a
 * repair check. Each public function runs a private coroutine on the client's lane through
 * on_lane, so the connection core is read and changed only there. Health is judged from the age of
 * the last pong when there is one, otherwise from the state. The check reconnects a disconnected,
 * failed or silent connection through force_reconnect, or else sends a test heartbeat, and a
 * failure becomes a "ws-connection-lost" event carrying a reason.
 */
#include "websocket/health.h"

#include "base/json_write.h"
#include "base/log.h"
#include "websocket/frames.h"
#include "websocket/loop.h"
#include "websocket/outgoing.h"

namespace zephyn::websocket {
namespace {

std::uint64_t age_ms(const WsClient& client, std::int64_t last) {
  // Both times are made unsigned before subtracting; e.g. now 5000 and last 4200 give 800.
  return static_cast<std::uint64_t>(client->clock->now_millis()) - static_cast<std::uint64_t>(last);
}

void report_lost(const WsClient& client, const std::string& error, std::string_view reason) {
  nlohmann::json payload{
      {"error", error}, {"reason", reason}, {"timestamp", client->clock->now_millis()}};
  // A failed emit is only logged; the caller learns nothing of it.
  auto sent = client->app_handle->emit("ws-connection-lost", payload);
  if (!sent)
    logging::error(kLogTarget, "Failed to emit connection lost event: {}", sent.error().text());
}

Awaitable<void> reconnect_for_check(WsClient client) {
  // force_reconnect returns only when the loop it starts ends, so this waits out that whole loop,
  // and only its failure (retired client or a loop that gave up) is reported.
  auto outcome = co_await force_reconnect(client);
  if (outcome) co_return;
  logging::warn(kLogTarget, "Auto-reconnection failed: {}", outcome.error().text);
  report_lost(client, outcome.error().text, "auto_reconnect_failed");
}

}  // namespace

namespace {

Awaitable<WsHealth> health_on_lane(WsClient client) {
  const ConnectionCore& core = client->core();
  const std::int64_t last = core.last_pong_time;
  WsHealth health;
  health.consecutiveFailures = core.heartbeat_failures;
  // A zero last_pong_time means no pong has arrived yet.
  if (last != 0) {
    // E.g. with healthy_pong_age_ms 30000, a pong 12000ms old is healthy and one 31000ms old is
    // not.
    health.isHealthy = age_ms(client, last) < client->timing.healthy_pong_age_ms;
    health.lastPongTime = static_cast<std::uint64_t>(last);
  } else {
    // Without any pong, the state alone decides.
    health.isHealthy = core.state == ConnectionState::Connected;
  }
  co_return health;
}

Awaitable<void> background_on_lane(WsClient client, bool is_background) {
  const bool old = client->core().background;
  client->set_background(is_background);
  // Only a change of mode acts; repeating the current mode only records it again.
  if (is_background && !old) {
    logging::info(kLogTarget, "App entered background mode");
    // Foreground time-outs are kept; the background count starts afresh.
    client->core().background_heartbeat_failures = 0;
  } else if (!is_background && old) {
    logging::info(kLogTarget, "App resumed from background to foreground");
    // Started, not awaited, so this returns as soon as the mode is recorded.
    spawn_on(client, check_connection_health(client));
  }
  co_return;
}

Awaitable<void> check_on_lane(WsClient client) {
  const ConnectionState state = client->core().state;
  const std::int64_t last = client->core().last_pong_time;
  // With no pong yet the age is logged as 0, and the Connected case below skips the staleness
  // test.
  const std::uint64_t age = last == 0 ? 0 : age_ms(client, last);
  logging::info(kLogTarget, "Checking connection state: {}, last heartbeat: {}ms ago",
                log_name(state), age);
  switch (state) {
    case ConnectionState::Disconnected:
    case ConnectionState::Error:
      logging::info(kLogTarget, "Connection disconnected, attempting to reconnect");
      co_await reconnect_for_check(client);
      co_return;
    case ConnectionState::Connected:
      // E.g. with stale_pong_age_ms 60000, a last pong 75000ms ago forces a reconnection instead
      // of a test heartbeat.
      if (last != 0 && age > client->timing.stale_pong_age_ms) {
        logging::warn(kLogTarget, "Connection may be lost, forcing reconnection");
        co_await reconnect_for_check(client);
        co_return;
      }
      {
        // The heartbeat text is parsed into JSON and sent like any other message.
        auto sent = co_await send_ws_message(client, nlohmann::json::parse(heartbeat_text()));
        if (sent) {
          logging::info(kLogTarget, "Test heartbeat sent successfully");
        } else {
          logging::warn(kLogTarget, "Test heartbeat failed: {}", sent.error().text());
          report_lost(client, sent.error().text(), "test_heartbeat_failed");
        }
      }
      co_return;
    // A connection already being made is left alone.
    case ConnectionState::Connecting:
    case ConnectionState::Reconnecting:
      logging::info(kLogTarget, "Connection state: {}, waiting for connection to complete",
                    log_name(state));
      co_return;
  }
}

}  // namespace

Awaitable<WsHealth> build_ws_health(WsClient client) {
  co_return co_await on_lane(client, health_on_lane(client));
}

Awaitable<void> apply_background_state(WsClient client, bool is_background) {
  co_await on_lane(client, background_on_lane(client, is_background));
}

Awaitable<void> check_connection_health(WsClient client) {
  co_await on_lane(client, check_on_lane(client));
}

}  // namespace zephyn::websocket
