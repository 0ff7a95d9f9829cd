#include "websocket/health.h"

#include "base/json_write.h"
#include "base/log.h"
#include "websocket/frames.h"
#include "websocket/loop.h"
#include "websocket/outgoing.h"

namespace zephyn::websocket {
namespace {

std::uint64_t age_ms(const WsClient& client, std::int64_t last) {
  return static_cast<std::uint64_t>(client->clock->now_millis()) - static_cast<std::uint64_t>(last);
}

void report_lost(const WsClient& client, const std::string& error, std::string_view reason) {
  nlohmann::json payload{
      {"error", error}, {"reason", reason}, {"timestamp", client->clock->now_millis()}};
  auto sent = client->app_handle->emit("ws-connection-lost", payload);
  if (!sent)
    logging::error(kLogTarget, "Failed to emit connection lost event: {}", sent.error().text());
}

Awaitable<void> reconnect_for_check(WsClient client) {
  auto outcome = co_await force_reconnect(client);
  if (outcome) co_return;
  logging::warn(kLogTarget, "Auto-reconnection failed: {}", outcome.error().text);
  report_lost(client, outcome.error().text, "auto_reconnect_failed");
}

}  // namespace

Awaitable<WsHealth> build_ws_health(WsClient client) {
  const std::int64_t last = client->last_pong_time.load();
  WsHealth health;
  health.consecutiveFailures = client->heartbeat_failures.load();
  if (last != 0) {
    health.isHealthy = age_ms(client, last) < client->timing.healthy_pong_age_ms;
    health.lastPongTime = static_cast<std::uint64_t>(last);
  } else {
    auto state = co_await client->state.read();
    health.isHealthy = *state == ConnectionState::Connected;
  }
  co_return health;
}

void apply_background_state(const WsClient& client, bool is_background) {
  const bool old = client->background.exchange(is_background);
  if (is_background && !old) {
    logging::info(kLogTarget, "App entered background mode");
    client->background_heartbeat_failures.store(0);
  } else if (!is_background && old) {
    logging::info(kLogTarget, "App resumed from background to foreground");
    spawn_on(client, check_connection_health(client));
  }
}

Awaitable<void> check_connection_health(WsClient client) {
  ConnectionState state;
  {
    auto guard = co_await client->state.read();
    state = *guard;
  }
  const std::int64_t last = client->last_pong_time.load();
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
      if (last != 0 && age > client->timing.stale_pong_age_ms) {
        logging::warn(kLogTarget, "Connection may be lost, forcing reconnection");
        co_await reconnect_for_check(client);
        co_return;
      }
      {
        auto sent = co_await send_ws_message(client, nlohmann::json::parse(heartbeat_text()));
        if (sent) {
          logging::info(kLogTarget, "Test heartbeat sent successfully");
        } else {
          logging::warn(kLogTarget, "Test heartbeat failed: {}", sent.error().text());
          report_lost(client, sent.error().text(), "test_heartbeat_failed");
        }
      }
      co_return;
    case ConnectionState::Connecting:
    case ConnectionState::Reconnecting:
      logging::info(kLogTarget, "Connection state: {}, waiting for connection to complete",
                    log_name(state));
      co_return;
  }
}

}  // namespace zephyn::websocket
