#include "websocket/connection.h"

#include <fmt/format.h>

#include <boost/url/url.hpp>

#include "base/json_write.h"
#include "base/log.h"
#include "base/text.h"
#include "websocket/heartbeat.h"
#include "websocket/tasks.h"
#include "websocket/transport.h"

namespace zephyn::websocket {
namespace {

std::string_view default_port(std::string_view scheme) {
  if (scheme == "ws" || scheme == "http") return "80";
  if (scheme == "wss" || scheme == "https") return "443";
  return {};
}

bool is_special(std::string_view scheme) { return !default_port(scheme).empty(); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// RFC 3986 section 5.2.4, on the encoded path.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const auto cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const auto next = in.find('/', in.starts_with('/') ? 1 : 0);
      const auto seg = in.substr(0, next);
      out.append(seg);
      in.remove_prefix(seg.size());
    }
  }
  return out;
}

// Puts the queued values into the new connection's queue ahead of anything later; what
// cannot go goes back to the front of the queue.
AppResult<> flush_pending(WsClient& client) {
  ConnectionCore& core = client->core();
  if (core.pending_messages.empty()) return AppResult<>();
  logging::info(kLogTarget, "Preparing to send {} pending messages", core.pending_messages.size());
  std::deque<std::string> taken = core.pending_messages.take_all();
  if (!core.sender) {
    core.pending_messages.push_front(std::move(taken));
    logging::warn(kLogTarget, "Sender not ready, messages re-queued");
    return fail(AppError::Kind::NotInitialised, "Message sender not ready");
  }
  const FrameSender& sender = *core.sender;
  std::deque<std::string> refused;
  for (auto& text : taken) {
    std::string copy = text;
    switch (sender.queue(std::move(copy))) {
      case FramePut::Queued:
        continue;
      case FramePut::Full:
        logging::error(kLogTarget, " Failed to send pending message: {}",
                       queue_full_text(sender.budget()->limits()));
        break;
      case FramePut::Closed:
        logging::error(kLogTarget, " Failed to send pending message: {}", kChannelClosedText);
        break;
    }
    refused.push_back(std::move(text));
  }
  if (!refused.empty()) {
    core.pending_messages.push_front(std::move(refused));
    return fail(AppError::Kind::LimitReached, "Some pending messages failed to send");
  }
  logging::info(kLogTarget, "All pending messages sent");
  return AppResult<>();
}

}  // namespace

AppResult<std::string> build_connection_url(const std::string& url, const std::string& client_id,
                                            const std::optional<std::string>& token) {
  auto parsed = text::parse_url(url);
  if (!parsed) {
    return fail(AppError::Kind::InvalidArgument,
                fmt::format("Invalid WebSocket URL '{}': {}", url, parsed.error()));
  }
  const boost::urls::url& u = *parsed;
  // Rebuilt the way a browser's parser hands it to the server: lower-case scheme and host,
  // no default port, "/" for an empty path, no dot segments.
  const std::string scheme = ascii_lower(u.scheme());
  std::string out = scheme + ":";
  if (u.has_authority()) {
    out += "//";
    if (u.has_userinfo()) out += std::string(u.encoded_userinfo()) + "@";
    out += u.host_type() == boost::urls::host_type::name ? ascii_lower(u.encoded_host())
                                                         : std::string(u.encoded_host());
    if (u.has_port() && !u.port().empty() && u.port() != default_port(scheme))
      out += ":" + std::string(u.port());
  }
  std::string path = remove_dot_segments(u.encoded_path());
  if (path.empty() && is_special(scheme)) path = "/";
  out += path;
  std::string query = u.has_query() ? std::string(u.encoded_query()) : std::string();
  if (!query.empty()) query += '&';
  query += "clientId=" + text::form_encode(client_id);
  if (token) query += "&Token=" + text::form_encode(*token);
  out += "?" + query;
  return out;
}

std::string mask_token(std::string_view url) {
  static constexpr std::string_view kKey = "Token=";
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = url.find(kKey, pos);
    if (at == std::string_view::npos) break;
    out.append(url.substr(pos, at - pos));
    out.append("Token=***");
    const std::size_t end = url.find('&', at);
    pos = end == std::string_view::npos ? url.size() : end;
  }
  out.append(url.substr(pos));
  return out;
}

Awaitable<void> sync_after_reconnect(WsClient client) {
  auto synced = co_await client->app_handle->sync_messages();
  if (synced)
    logging::info(kLogTarget, "Post-reconnect message sync completed");
  else
    logging::warn(kLogTarget, "Post-reconnect message sync failed: {}", synced.error().text());
}

namespace {

Awaitable<AppResult<>> establish_on_lane(WsClient client) {
  const WsConfig config = client->core().config;
  auto full = build_connection_url(config.url, config.clientId, config.token);
  if (!full) co_return Err(std::move(full.error()));
  const std::string masked = mask_token(*full);
  logging::info(kLogTarget, "Connecting to WebSocket: {}", masked);
  co_await set_connection_state(client, ConnectionState::Connecting, false);

  TransportOptions options;
  options.executor = client->lane;
  options.handshake_timeout = client->timing.handshake_timeout;
  options.close_wait = client->timing.close_wait;
  options.ca_file = client->ca_file;
  auto opened = co_await open_transport(*full, std::move(options));
  if (!opened) {
    co_return Err(
        opened.error().with_prefix(fmt::format("Failed to connect to WebSocket '{}'", masked)));
  }
  std::shared_ptr<Transport> transport = std::move(*opened);

  // A new connection: tasks of the older ones stop touching the shared flags, and the
  // heartbeat data of the old one is not held against it.
  ConnectionCore& core = client->core();
  const std::uint64_t generation = ++core.generation;
  core.heartbeat_failures = 0;
  core.background_heartbeat_failures = 0;
  core.last_pong_time = 0;

  auto frames = make_frame_queue(client->timing.frame_limits);
  frames.sender.set_shortcut(direct_writes(client, generation, transport, frames.budget));
  auto closes = make_channel<CloseSignal>();
  client->set_sender(frames.sender);
  core.close_signal = closes.sender;
  closes.sender.reset();
  core.link = transport;
  if (core.stop) {
    // A disconnection came while the handshake ran and found nothing to close: this
    // connection is not wanted. One that comes later finds the close signal installed.
    client->set_sender(std::nullopt);
    core.close_signal.reset();
    (void)co_await transport->close();
    co_return fail(AppError::Kind::Cancelled, "WebSocket was disconnected while connecting");
  }

  const bool was_reconnecting = std::exchange(client->core().reconnecting, false);
  co_await set_connection_state(client, ConnectionState::Connected, was_reconnecting);
  if (was_reconnecting) spawn_on(client, sync_after_reconnect(client));
  client->set_connected(true);

  auto flushed = flush_pending(client);
  if (!flushed) {
    transport->abandon();
    co_return flushed;
  }

  // An older heartbeat task still marked active ends at its next tick (its generation is
  // gone), so each connection starts its own.
  client->core().heartbeat_active = true;
  {
    const WsConfig& timing = client->core().config;
    Task heartbeat = spawn_on_lane(
        client,
        run_heartbeat_task(client, generation, timing.heartbeatInterval, timing.heartbeatTimeout));
    client->core().task_handles.push_back(std::move(heartbeat));
  }
  // The reader and the writer run on the lane, which is the connection's strand: an
  // acknowledgement queued while a frame is handled is written by the same thread once the
  // reader waits again.
  Task send =
      spawn_on_lane(client, run_send_task(client, generation, transport, std::move(frames.receiver),
                                          std::move(closes.receiver), std::move(frames.budget)));
  Task receive = spawn_on_lane(client, run_receive_task(client, generation, transport));
  Task supervisor =
      spawn_on_lane(client, supervise_connection_tasks(client, generation, send, receive));
  client->core().task_handles.push_back(std::move(supervisor));
  client->core().reader = receive;
  logging::info(kLogTarget, "WebSocket connection and background tasks started");
  co_return AppResult<>();
}

}  // namespace

Awaitable<AppResult<>> establish_connection(WsClient client) {
  co_return co_await on_lane(client, establish_on_lane(client));
}

}  // namespace zephyn::websocket
