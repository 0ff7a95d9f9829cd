#include "websocket/outgoing.h"

#include <fmt/format.h>

#include "base/async_timer.h"
#include "base/json_parse.h"
#include "base/json_write.h"
#include "base/log.h"

namespace zephyn::websocket {
namespace {

constexpr std::chrono::milliseconds kReaderEndWait{2000};

// Appends the frame text; drops the oldest beyond the bound. Logs the length line when asked.
Awaitable<void> queue_value(WsClient& client, std::string text, bool log_length) {
  auto pending = co_await client->pending_messages.write();
  const std::size_t before = pending->size();
  const std::size_t dropped = pending->push(std::move(text), client->timing.pending_limits);
  if (log_length)
    logging::warn(kLogTarget, "正在连接中，消息已加入待发队列 (队列长度: {})", before + 1);
  for (std::size_t i = 0; i < dropped; ++i)
    logging::warn(kLogTarget, "Pending queue full, dropping oldest message");
}

}  // namespace

std::string frame_summary(std::string_view text) {
  return frame_summary(json::parse_or_discarded(text), text.size());
}

std::string frame_summary(const nlohmann::json& parsed, std::size_t size) {
  if (parsed.is_object()) {
    auto it = parsed.find("type");
    if (it != parsed.end() && it->is_string())
      return fmt::format("Text(type \"{}\", {} bytes)", it->get_ref<const std::string&>(), size);
  }
  return fmt::format("Text({} bytes)", size);
}

void log_sending(std::string_view text) {
  if (logging::enabled(kFramesTarget, logging::Level::Debug))
    logging::debug(kFramesTarget, "Message sent {}", text);
}

void log_sent(const std::string& summary) { logging::info(kLogTarget, "Message sent {}", summary); }

Awaitable<AppResult<>> send_ws_message(WsClient client, nlohmann::json value) {
  ConnectionState state;
  {
    auto guard = co_await client->state.read();
    state = *guard;
  }
  switch (state) {
    case ConnectionState::Connected: {
      std::string text = json::dump(value);
      auto sender = co_await client->sender.read();
      if (sender->has_value()) {
        const std::string summary = frame_summary(value, text.size());
        log_sending(text);
        switch ((*sender)->send(std::move(text))) {
          case FramePut::Queued:
            break;
          case FramePut::Full:
            co_return fail(AppError::Kind::LimitReached,
                           fmt::format("Failed to queue message for sending: {}",
                                       queue_full_text((*sender)->budget()->limits())));
          case FramePut::Closed:
            co_return fail(
                AppError::Kind::Network,
                fmt::format("Failed to queue message for sending: {}", kChannelClosedText));
        }
        log_sent(summary);
        co_return AppResult<>();
      }
      logging::warn(kLogTarget,
                    "Connection state is Connected but sender not ready, message queued");
      co_await queue_value(client, std::move(text), false);
      co_return fail(AppError::Kind::Unavailable,
                     "Connection not fully established, message queued");
    }
    case ConnectionState::Connecting:
    case ConnectionState::Reconnecting:
      co_await queue_value(client, json::dump(value), true);
      co_return fail(AppError::Kind::Unavailable, "WebSocket is connecting, message queued");
    case ConnectionState::Disconnected:
    case ConnectionState::Error:
      break;
  }
  logging::warn(kLogTarget, "WebSocket 未连接 (状态: {})，无法发送消息", log_name(state));
  co_return fail(AppError::Kind::Network,
                 fmt::format("WebSocket not connected (state: {})", log_name(state)));
}

bool send_ws_message_now(const WsClient& client, const nlohmann::json& value) {
  auto state = client->state.try_read();
  if (!state || **state != ConnectionState::Connected) return false;
  auto sender = client->sender.try_read();
  if (!sender || !(**sender).has_value()) return false;
  std::string text = json::dump(value);
  const std::string summary = frame_summary(value, text.size());
  // The frame's record comes once the queue has taken the frame: a refusal leaves no trace.
  std::string logged;
  if (logging::enabled(kFramesTarget, logging::Level::Debug)) logged = text;
  if ((**sender)->send(std::move(text)) != FramePut::Queued) return false;
  log_sending(logged);
  log_sent(summary);
  return true;
}

void close_link_soon(const WsClient& client) {
  if (auto transport = client->link.take()) transport->close_within(2 * client->timing.close_wait);
}

Awaitable<void> disconnect_websocket(WsClient client) {
  logging::info(kLogTarget, "Disconnecting WebSocket connection");
  client->stop.store(true);
  client->connected.store(false);
  auto handles = co_await client->task_handles.write();
  std::vector<Task> taken;
  taken.swap(*handles);
  for (const auto& t : taken) t.abort();
  logging::info(kLogTarget, "Cancelled {} async tasks", taken.size());
  {
    auto signal = co_await client->close_signal.write();
    std::optional<Sender<CloseSignal>> s;
    s.swap(*signal);
    if (s) {
      if (s->send(CloseSignal{}))
        logging::info(kLogTarget, "WebSocket close signal sent");
      else
        logging::warn(kLogTarget, "Failed to send close signal, connection may already be closed");
    }
  }
  close_link_soon(client);
  {
    auto sender = co_await client->sender.write();
    sender->reset();
  }
  co_await set_connection_state(client, ConnectionState::Disconnected, false);
  // The closed socket ends the reader; a frame it is handling now is delivered before the
  // disconnection is done, never after. A peer that holds the close up is not waited for.
  Task reader;
  {
    auto slot = co_await client->reader.write();
    std::swap(reader, *slot);
  }
  auto joined = reader.join();
  if (!co_await with_timeout(Clock::system(), kReaderEndWait, std::move(joined)))
    logging::warn(kLogTarget, "The reading task did not end within {}ms", kReaderEndWait.count());
  client->heartbeat_failures.store(0);
  client->reconnect_attempts.store(0);
  client->heartbeat_active.store(false);
  logging::info(kLogTarget, "WebSocket connection completely disconnected");
}

}  // namespace zephyn::websocket
