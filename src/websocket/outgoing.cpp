/*
 * Sends JSON values over the client's connection, queues them while it connects, or refuses them,
 * and stops the client. The public calls hop onto the client's lane through on_lane unless they
 * already run there. The lane-side functions then read and change the shared ConnectionCore: its
 * state, sender, pending messages, task handles, close signal, link and reader.
 * send_ws_message_now skips the lane and relies on the published state and its send_if_connected
 * instead. Disconnection runs in a fixed order: set stop, abort tasks, signal close, bound the
 * socket's close, withdraw the sender, report Disconnected, wait briefly for the reader, then
 * reset counters.
 */
#include "websocket/outgoing.h"

#include <fmt/format.h>

#include "base/async_timer.h"
#include "base/json_parse.h"
#include "base/json_write.h"
#include "base/log.h"

namespace zephyn::websocket {
namespace {

// How long disconnection waits for the reader task after the socket is closed; past it a warning
// is logged and disconnection goes on.
constexpr std::chrono::milliseconds kReaderEndWait{2000};

// Appends the frame text; drops the oldest beyond the bound. Logs the length line when asked.
void queue_value(WsClient& client, std::string text, bool log_length) {
  PendingFrames& pending = client->core().pending_messages;
  const std::size_t before = pending.size();
  // push returns how many of the oldest entries it removed to stay within pending_limits; each one
  // gets its own warning line below.
  const std::size_t dropped = pending.push(std::move(text), client->timing.pending_limits);
  if (log_length)
    logging::warn(kLogTarget, "正在连接中，消息已加入待发队列 (队列长度: {})", before + 1);
  for (std::size_t i = 0; i < dropped; ++i)
    logging::warn(kLogTarget, "Pending queue full, dropping oldest message");
}

// `answering`: the send answers a frame being read (an acknowledgement), which may be written
// at once; any other goes through the queue.
AppResult<> send_on_lane(WsClient& client, const nlohmann::json& value, bool answering) {
  const ConnectionState state = client->core().state;
  switch (state) {
    case ConnectionState::Connected: {
      std::string text = json::dump(value);
      const std::optional<FrameSender>& sender = client->core().sender;
      if (sender) {
        const std::string summary = frame_summary(value, text.size());
        log_sending(text);
        // An answering frame goes through send, which may write at once; any other goes through
        // queue. Only Queued falls through to the success records.
        switch (answering ? sender->send(std::move(text)) : sender->queue(std::move(text))) {
          case FramePut::Queued:
            break;
          case FramePut::Full:
            return fail(AppError::Kind::LimitReached,
                        fmt::format("Failed to queue message for sending: {}",
                                    queue_full_text(sender->budget()->limits())));
          case FramePut::Closed:
            return fail(AppError::Kind::Network,
                        fmt::format("Failed to queue message for sending: {}", kChannelClosedText));
        }
        log_sent(summary);
        return AppResult<>();
      }
      // Connected without a sender: the text is kept in the pending queue, and the caller still
      // gets an Unavailable error saying so.
      logging::warn(kLogTarget,
                    "Connection state is Connected but sender not ready, message queued");
      queue_value(client, std::move(text), false);
      return fail(AppError::Kind::Unavailable, "Connection not fully established, message queued");
    }
    case ConnectionState::Connecting:
    case ConnectionState::Reconnecting:
      queue_value(client, json::dump(value), true);
      return fail(AppError::Kind::Unavailable, "WebSocket is connecting, message queued");
    // These two break to the warning and Network error below the switch.
    case ConnectionState::Disconnected:
    case ConnectionState::Error:
      break;
  }
  logging::warn(kLogTarget, "WebSocket 未连接 (状态: {})，无法发送消息", log_name(state));
  return fail(AppError::Kind::Network,
              fmt::format("WebSocket not connected (state: {})", log_name(state)));
}

Awaitable<AppResult<>> send_from_lane(WsClient client, nlohmann::json value) {
  co_return send_on_lane(client, value, false);
}

Awaitable<void> disconnect_on_lane(WsClient client) {
  logging::info(kLogTarget, "Disconnecting WebSocket connection");
  ConnectionCore& core = client->core();
  // stop is set first, so tasks that poll it wind down even if abort or the close signal misses
  // them.
  core.stop = true;
  client->set_connected(false);
  std::vector<Task> taken;
  // Swapping empties core.task_handles before the aborts, so the list is never walked while tasks
  // are being cancelled.
  taken.swap(core.task_handles);
  for (const auto& t : taken) t.abort();
  logging::info(kLogTarget, "Cancelled {} async tasks", taken.size());
  {
    std::optional<Sender<CloseSignal>> s;
    // Taking the close signal out means a second disconnection finds none and sends nothing.
    s.swap(core.close_signal);
    if (s) {
      if (s->send(CloseSignal{}))
        logging::info(kLogTarget, "WebSocket close signal sent");
      else
        logging::warn(kLogTarget, "Failed to send close signal, connection may already be closed");
    }
  }
  close_link_soon(client);
  client->set_sender(std::nullopt);
  co_await set_connection_state(client, ConnectionState::Disconnected, false);
  // The closed socket ends the reader; a frame it is handling now is delivered before the
  // disconnection is done, never after. A peer that holds the close up is not waited for.
  Task reader;
  // The swap leaves an empty Task in the core, so a later disconnection has no reader to join.
  std::swap(reader, client->core().reader);
  auto joined = reader.join();
  if (!co_await with_timeout(Clock::system(), kReaderEndWait, std::move(joined)))
    logging::warn(kLogTarget, "The reading task did not end within {}ms", kReaderEndWait.count());
  // The counters and heartbeat flag are cleared only after the reader has ended or the wait has
  // run out.
  client->core().heartbeat_failures = 0;
  client->core().reconnect_attempts = 0;
  client->core().heartbeat_active = false;
  logging::info(kLogTarget, "WebSocket connection completely disconnected");
}

}  // namespace

std::string frame_summary(std::string_view text) {
  // Text that is not JSON parses to a discarded value, so it is summarised by size alone.
  return frame_summary(json::parse_or_discarded(text), text.size());
}

// For example, {"type":"ping"} of 15 bytes gives Text(type "ping", 15 bytes); a non-string or
// missing type gives Text(15 bytes).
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
  // A send from the lane (an acknowledgement the reader makes) goes without a hop.
  if (client->on_lane()) co_return send_on_lane(client, value, true);
  co_return co_await on_lane(client, send_from_lane(client, std::move(value)));
}

bool send_ws_message_now(const WsClient& client, const nlohmann::json& value) {
  // Checked before dumping, so a value for a client not published as Connected costs no
  // serialisation.
  if (client->published.state() != ConnectionState::Connected) return false;
  std::string text = json::dump(value);
  const std::string summary = frame_summary(value, text.size());
  // The frame's record comes once the queue has taken the frame: a refusal leaves no trace.
  std::string logged;
  // The text is copied only when the debug record is enabled, because the queue may take it.
  if (logging::enabled(kFramesTarget, logging::Level::Debug)) logged = text;
  if (client->published.send_if_connected(text) != FramePut::Queued) return false;
  log_sending(logged);
  log_sent(summary);
  return true;
}

void close_link_soon(const WsClient& client) {
  std::weak_ptr<Transport> link;
  // Swapping empties core.link, so only the first caller can reach the transport.
  link.swap(client->core().link);
  // For example, a close_wait of 500 ms gives the socket 1000 ms. An expired link does nothing.
  if (auto transport = link.lock()) transport->close_within(2 * client->timing.close_wait);
}

Awaitable<void> disconnect_websocket(WsClient client) {
  co_await on_lane(client, disconnect_on_lane(client));
}

}  // namespace zephyn::websocket
