// The WebSocket client's plain values: connection state, configuration, timing constants,
// the health record and the four "websocket-event" payloads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"

namespace zephyn::websocket {

inline constexpr std::string_view kLogTarget = "zephyn_app_lib::websocket::client";
// Whole frame texts, at debug only: frames carry chat content and credentials.
inline constexpr std::string_view kFramesTarget = "zephyn_app_lib::websocket::frames";

enum class ConnectionState { Disconnected, Connecting, Connected, Reconnecting, Error };

// "DISCONNECTED", ... as the front end sees it.
std::string_view front_end_name(ConnectionState s);
// "Disconnected", ... as log lines show it.
std::string_view log_name(ConnectionState s);

struct WsConfig {
  std::string url;
  std::string clientId;
  std::optional<std::string> token;
  std::uint64_t heartbeatInterval = 9900;
  std::uint64_t heartbeatTimeout = 15000;
  std::uint64_t reconnectDelayMs = 1000;
  std::uint32_t maxReconnectAttempts = 0;
};

// A bound on queued frames: how many, and how many bytes in all.
struct FrameQueueLimits {
  std::size_t frames = 1000;
  std::size_t bytes = std::size_t{16} << 20;
};

// Every period, wait and limit of the client in one place, so tests can shrink them.
struct WsTiming {
  std::chrono::milliseconds watch_period{100};      // connection loop's look at a live link
  std::chrono::milliseconds supervise_period{100};  // supervisor's look at `stop`
  std::chrono::milliseconds ack_retry_base{100};    // wait after failed ACK attempt n: base << n
  std::uint32_t ack_attempts = 3;
  std::uint64_t background_timeout_ms = 120000;
  std::uint32_t foreground_limit = 3;
  std::uint32_t background_limit = 5;
  std::uint64_t backoff_cap_ms = 15000;
  unsigned doubling_cap = 10;
  std::uint64_t min_reconnect_delay_ms = 10;
  std::uint64_t min_heartbeat_interval_ms = 1000;
  std::uint64_t default_heartbeat_interval_ms = 9900;
  std::chrono::milliseconds handshake_timeout{15000};  // TCP, TLS and upgrade together
  std::chrono::milliseconds close_wait{1000};          // for the peer's close answer
  std::uint64_t healthy_pong_age_ms = 30000;
  std::uint64_t stale_pong_age_ms = 60000;
  // A connection that ends sooner than this after its upgrade counts as a failed attempt.
  std::chrono::milliseconds short_connection{5000};
  // At most window_attempts connection attempts start in any span of attempt_window (0: no
  // limit).
  std::uint32_t window_attempts = 5;
  std::chrono::milliseconds attempt_window{10000};
  FrameQueueLimits frame_limits;                                // a live connection's frames
  FrameQueueLimits pending_limits{100, std::size_t{16} << 20};  // held while connecting
};

struct WsHealth {
  bool isHealthy = false;
  std::optional<std::uint64_t> lastPongTime;
  std::uint32_t consecutiveFailures = 0;
  std::optional<std::uint64_t> roundTripTime;
};
const json::RecordInfo& describe(json::Tag<WsHealth>);

// The "websocket-event" payloads; "type" is always the first key.
struct ConnectionStateChanged {
  std::string type = "connectionStateChanged";
  std::string state;
  bool is_reconnection = false;
};
struct MessageReceived {
  std::string type = "messageReceived";
  nlohmann::json message;
};
struct HeartbeatStatusChanged {
  std::string type = "heartbeatStatusChanged";
  WsHealth health;
};
struct ErrorEvent {
  std::string type = "error";
  std::string message;
  std::optional<nlohmann::json> details;
};
const json::RecordInfo& describe(json::Tag<ConnectionStateChanged>);
const json::RecordInfo& describe(json::Tag<MessageReceived>);
const json::RecordInfo& describe(json::Tag<HeartbeatStatusChanged>);
const json::RecordInfo& describe(json::Tag<ErrorEvent>);

using WsClientEvent =
    std::variant<ConnectionStateChanged, MessageReceived, HeartbeatStatusChanged, ErrorEvent>;

// The event's record text, in declared key order.
std::string event_text(const WsClientEvent& event);

// event_text(MessageReceived{frame}) for an object `frame` whose "data" member is written
// already: `data_text` is json::write_value's text of it, spliced in as it stands.
std::string message_received_text(const nlohmann::json& frame, std::string_view data_text);

}  // namespace zephyn::websocket
