// The sending, receiving and supervising tasks of one live connection. Each carries the
// connection's generation: a task of a connection that is no longer current never clears
// `connected`, `heartbeat_active` or `sender`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/async.h"
#include "websocket/client.h"
#include "websocket/transport.h"

namespace zephyn::websocket {

// At most this many frames, or about this many bytes, go to the transport in one turn.
inline constexpr std::size_t kWriteTurnFrames = 64;
inline constexpr std::size_t kWriteTurnBytes = std::size_t{256} << 10;

// Writes every frame of the queue in order, counting each out of `budget` once written;
// closes the connection on the close signal. Frames already waiting when the writer comes
// round are written together in one turn (see kWriteTurnFrames).
Awaitable<void> run_send_task(WsClient client, std::uint64_t generation,
                              std::shared_ptr<Transport> transport, Receiver<std::string> frames,
                              Receiver<CloseSignal> close, std::shared_ptr<FrameBudget> budget);

// The connection's way around its frame queue (see FrameShortcut): a frame queued from the
// connection's strand (the reader's answer to a frame) while nothing else is queued or being
// written goes to the transport at once, so it leaves before the reader makes the frame's
// events instead of waiting for the sending task. Frames are not taken once `stop` is set.
// A failed write ends the connection as one of the sending task does.
FrameShortcut direct_writes(const WsClient& client, std::uint64_t generation,
                            std::weak_ptr<Transport> transport,
                            std::shared_ptr<FrameBudget> budget);

// Hands every text (and every binary frame that is UTF-8) to handle_text_message, one at
// a time, until the peer closes or the connection fails.
Awaitable<void> run_receive_task(WsClient client, std::uint64_t generation,
                                 std::shared_ptr<Transport> transport);

// Waits for the sending or receiving task to end or for `stop`, then withdraws the sender.
Awaitable<void> supervise_connection_tasks(WsClient client, std::uint64_t generation, Task send,
                                           Task receive);

}  // namespace zephyn::websocket
