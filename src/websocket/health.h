// The connection's health as the front end sees it, the foreground/background mode, and
// the check that repairs a connection when the application returns to the foreground.
#pragma once

#include "base/async.h"
#include "websocket/client.h"

namespace zephyn::websocket {

Awaitable<WsHealth> build_ws_health(WsClient client);

// Records the mode; entering the background resets its time-out counter, returning to the
// foreground starts check_connection_health. A repeat of the current mode does nothing.
// Returns once the mode is recorded on the client's lane.
Awaitable<void> apply_background_state(WsClient client, bool is_background);

// Repairs a connection that is down or silent, or sends a test heartbeat; a failure is
// reported on "ws-connection-lost".
Awaitable<void> check_connection_health(WsClient client);

}  // namespace zephyn::websocket
