// Business frames: each backend frame type becomes its own "ws-" front-end event, for every
// window or for "home" only; received chat messages are acknowledged first.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/error.h"
#include "base/log.h"
#include "websocket/client.h"

namespace zephyn::websocket {

struct FanOutRow {
  std::string_view type;   // matched byte for byte
  std::string_view event;  // the "ws-" event
  bool home_only;          // "home" only, else every window
  std::optional<logging::Level> level;
  std::string_view text;
};

// The table of business frame types, in the backend's order.
std::span<const FanOutRow> fan_out_table();

// Emits the event of the frame's type (the whole frame as "ws-unknown-message" when no row
// matches), acknowledging a "receiveMessage" first through the holder's client. Never fails.
Awaitable<void> handle_business_message(const nlohmann::json& frame, ClientHost& host,
                                        WsClientHolder& holder);

// Sends {"data":{"msgId":id,"timestamp":now},"type":"15"} with up to three attempts, the
// same copy each time; fails with the last attempt's error.
Awaitable<AppResult<>> send_message_ack(WsClient client, std::string message_id);

// Emits to the window labelled "home" only.
AppResult<> emit_to_home(ClientHost& host, std::string_view event, const nlohmann::json& payload);

}  // namespace zephyn::websocket
