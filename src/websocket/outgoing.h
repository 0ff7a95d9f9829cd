// Outgoing frames and disconnection: sending a value now, queueing it while a connection
// is being made, or refusing it; and stopping the client.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/async.h"
#include "base/error.h"
#include "websocket/client.h"

namespace zephyn::websocket {

// Sends the value as compact JSON text, queues it, or refuses it, by the current state.
// Two of the errors (Unavailable) report that the value was queued. A live connection whose
// frame queue is full refuses it (LimitReached): "Failed to queue message for sending:
// outgoing queue full (...)"; a closed one, or no connection at all, is Network.
Awaitable<AppResult<>> send_ws_message(WsClient client, nlohmann::json value);

// The send of send_ws_message when it needs no hop to the lane: on a connection published as
// Connected whose frame queue takes the value. True when the value is on its way (its records
// written as send_ws_message writes them); false, having taken, queued and written nothing,
// otherwise. Any thread.
bool send_ws_message_now(const WsClient& client, const nlohmann::json& value);

// The records of a value sent on a live connection (see send_ws_message): the frame's text
// (a debug record of the frames target) before it is handed over, its summary once taken.
void log_sending(std::string_view text);
void log_sent(const std::string& summary);

// Stops the client: sets `stop`, aborts the connection's tasks, signals the sending task to
// close, withdraws the sender, reports Disconnected and resets the counters. Never fails.
Awaitable<void> disconnect_websocket(WsClient client);

// Ends the current connection's socket within twice the close wait, whatever its sending
// task is doing; called where the close signal is sent.
void close_link_soon(const WsClient& client);

// One line summary of a frame for info logs: its type and size, never its content.
std::string frame_summary(std::string_view text);
// The same from the frame already parsed (a discarded value when it is not JSON), so a
// frame is read once.
std::string frame_summary(const nlohmann::json& parsed, std::size_t size);

}  // namespace zephyn::websocket
