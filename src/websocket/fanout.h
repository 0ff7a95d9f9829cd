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

// The acknowledgement of a chat message, on its way before anything else of the message
// was done (see write_ack_first).
struct AckWritten {
  ReadGuard<std::optional<WsClient>> held;  // the holder, read-locked until the event
  std::string id;
  std::string text;  // the frame as written, kept only while frame texts are logged
  std::string summary;
};

// Writes the acknowledgement of a "receiveMessage" frame that carries an id at once, before
// the frame's records and events, when it would be the connection's next frame anyway: the
// holder's client is connected and nothing else is queued, being written, or holding a lock
// it needs. Otherwise nothing happens and handle_business_message sends it as before.
std::optional<AckWritten> write_ack_first(const nlohmann::json& frame, WsClientHolder& holder);

// What the fan-out did with a frame's "data": written once as the event's text when the frame's
// "websocket-event" may carry the very same text (see fan_out_now).
struct FannedOut {
  std::optional<std::string> data_text;
};

// The fan-out of handle_business_message when nothing on its way waits: a frame of an unknown
// type or of a type that is no chat message, or a chat message whose acknowledgement is
// `written` (taken from it). Returns nothing, having done nothing, for any other chat message.
// With `from_text` (the frame was parsed from a text, so its strings are UTF-8) the "data" is
// written once when its event and the frame's record write it alike, and handed back.
std::optional<FannedOut> fan_out_now(const nlohmann::json& frame, ClientHost& host,
                                     std::optional<AckWritten>& written, bool from_text);

// Emits the event of the frame's type (the whole frame as "ws-unknown-message" when no row
// matches), acknowledging a "receiveMessage" first through the holder's client (or making
// the records of the acknowledgement `written` already). Never fails.
Awaitable<void> handle_business_message(const nlohmann::json& frame, ClientHost& host,
                                        WsClientHolder& holder,
                                        std::optional<AckWritten> written = std::nullopt);

// Sends {"data":{"msgId":id,"timestamp":now},"type":"15"} with up to three attempts, the
// same copy each time; fails with the last attempt's error.
Awaitable<AppResult<>> send_message_ack(WsClient client, std::string message_id);

// Emits to the window labelled "home" only.
AppResult<> emit_to_home(ClientHost& host, std::string_view event, const nlohmann::json& payload);

}  // namespace zephyn::websocket
