// The connection loop: attempts with exponential back-off, the watch over a live
// connection, the clean-up after a lost one, giving up, and forced reconnection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/error.h"
#include "websocket/client.h"

namespace zephyn::websocket {

inline constexpr std::string_view kGaveUpText = "Max reconnection attempts reached";
inline constexpr std::string_view kNotInitializedText = "WebSocket 未初始化";

// The wait after the n-th consecutive failure: base doubled min(n-1, cap) times, saturating
// at the back-off cap, and never below the floor.
std::uint64_t reconnect_delay_ms(std::uint32_t failures, std::uint64_t base_ms,
                                 const WsTiming& timing);

// Whether the n-th consecutive failure ends the loop (0 never gives up).
bool gives_up(std::uint32_t failures, std::uint32_t max_attempts);

// Runs until `stop` is seen at the top (success) or it gives up (kGaveUpText, LimitReached).
Awaitable<AppResult<>> run_connection_loop(WsClient client);

// Stores the configuration (when one is given) and runs the loop, holding connect_lock for its
// whole life; without one the loop uses what is stored then. A client already connected, or
// retired meanwhile, is left as it is.
Awaitable<void> connect_websocket(WsClient client, std::optional<WsConfig> config);

// Why a forced reconnection ended without success: the client was retired while it waited
// for the running loop (no new loop began; the text is kNotInitializedText), or the new loop
// ended with its own failure.
struct ReconnectFailure {
  enum class Kind { Retired, LoopFailed };
  Kind kind;
  std::string text;
};

// Stops the running loop, then runs a new one on the same client; `started` is called once
// the new loop has begun. Returns when that loop ends.
Awaitable<Result<void, ReconnectFailure>> force_reconnect(WsClient client,
                                                          std::function<void()> started = {});

}  // namespace zephyn::websocket
