// One connection attempt: the URL with the client id and the token, the handshake, the new
// connection's channels, the flush of queued values and the connection's tasks.
#pragma once

#include <string>
#include <string_view>

#include "base/async.h"
#include "base/error.h"
#include "websocket/client.h"

namespace zephyn::websocket {

// The configured URL as a WHATWG parser gives it to the server, its query kept, then
// "clientId" and (when there is a token) "Token" appended form-encoded. Fails with
// "Invalid WebSocket URL '{}': {}" (InvalidArgument).
AppResult<std::string> build_connection_url(const std::string& url, const std::string& client_id,
                                            const std::optional<std::string>& token);

// The URL with the value of every "Token=" pair shown as "***".
std::string mask_token(std::string_view url);

// Connects once; on success the connection's tasks run and the state is Connected. A failed
// connection keeps the transport's kind; a disconnection during the handshake is Cancelled.
Awaitable<AppResult<>> establish_connection(WsClient client);

// The message synchronisation after a replaced connection; its outcome is only logged.
Awaitable<void> sync_after_reconnect(WsClient client);

}  // namespace zephyn::websocket
