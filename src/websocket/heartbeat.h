// The heartbeat of a live connection: a heartbeat frame every period, the age of the last
// response judged at each tick, and `connected` cleared after too many time-outs in a row.
#pragma once

#include <cstdint>

#include "base/async.h"
#include "websocket/client.h"

namespace zephyn::websocket {

// The period the heartbeat actually uses: never below the floor (a zero period would spin),
// 0 meaning the default. Logs a warning when it changes the value.
std::uint64_t effective_heartbeat_interval(std::uint64_t interval_ms, const WsTiming& timing);

// Serves the connection `generation` until it is no longer current, the client stops or
// the connection is declared dead. Logs "Heartbeat task ended" unless it was aborted.
Awaitable<void> run_heartbeat_task(WsClient client, std::uint64_t generation,
                                   std::uint64_t interval_ms, std::uint64_t timeout_ms);

}  // namespace zephyn::websocket
