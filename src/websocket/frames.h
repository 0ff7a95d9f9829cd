// The client's own wire frames (heartbeat, heartbeat response, "Message") and the handling
// of every incoming text: a heartbeat response refreshes the liveness data, anything else
// goes through the business fan-out and reaches the front end as a received message.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "base/async.h"
#include "base/error.h"
#include "websocket/client.h"

namespace zephyn::websocket {

struct Heartbeat {};
struct HeartbeatResponse {
  std::uint64_t timestamp = 0;
};
struct MessageFrame {
  nlohmann::json body;  // the members other than "type", or null
};
using WsMessage = std::variant<Heartbeat, HeartbeatResponse, MessageFrame>;

// Reads a text as a WsMessage: one JSON object whose "type" is "2", "3" or "Message"; a
// "3" needs exactly one non-negative 64-bit integer "timestamp". Nothing otherwise.
std::optional<WsMessage> read_ws_message(std::string_view text);

// The frame as a JSON value; a "Message" holding a non-object, non-null value fails.
AppResult<nlohmann::json> ws_message_to_value(const WsMessage& message);

// {"type":"2"}, as the heartbeat goes on the wire.
std::string heartbeat_text();

// Handles one incoming text of the connection `generation`: a heartbeat response read by
// a connection that is no longer current changes nothing. Completes after the business
// fan-out, acknowledgement retries included.
Awaitable<void> handle_text_message(std::string text, WsClient client, std::uint64_t generation);

}  // namespace zephyn::websocket
