// One WebSocket connection over TCP, or TLS for "wss://", with Boost.Beast. One reader and
// one writer at a time (the close handshake counts as a write); every operation runs on the
// connection's own strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/error.h"

namespace zephyn::websocket {

struct Incoming {
  enum class Kind {
    Text,
    Binary,
    Close,  // the peer's close frame
    Error,  // the connection failed, a TCP end without a close frame included
    Ended,  // the connection had already been closed on this side
  };
  Kind kind = Kind::Ended;
  std::string data;  // the payload, or the error text
};

struct TransportOptions {
  // Required: where the connection's work runs, on a strand made over it; a strand (an
  // io_context's, or a general one) is used as it is.
  boost::asio::any_io_executor executor;
  // One deadline for name lookup, TCP, TLS and the upgrade together.
  std::chrono::milliseconds handshake_timeout{15000};
  // How long a close waits for the peer's answer before the socket is closed anyway.
  std::chrono::milliseconds close_wait{1000};
  // Trust anchors in PEM; unset: $CURL_CA_BUNDLE when set, else the system store.
  std::optional<std::filesystem::path> ca_file;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // The next data frame; pings and pongs are answered and skipped inside.
  virtual Awaitable<Incoming> read() = 0;
  virtual Awaitable<AppResult<>> write_text(std::string text) = 0;
  // Writes the frames in their order in one turn of the connection, stopping at the first
  // that fails. A burst then costs one hop to the strand, and leaves in full packets.
  virtual Awaitable<AppResult<>> write_texts(std::vector<std::string> texts);
  // Starts writing the frame at once when called from the connection's strand with no other
  // write or close under way, calling `done` on the strand once it is written; true when it
  // took the text (moved from), false when it left it alone (always, unless overridden).
  // The reader answers a frame this way without waiting for the writer to come round;
  // writes and the close that come meanwhile wait for it to end.
  virtual bool write_now(std::string& text, std::function<void(AppResult<>)> done);
  // The close handshake; the socket is closed when it ends or close_wait has passed.
  virtual Awaitable<AppResult<>> close() = 0;
  // Closes the socket now, without a close frame. Any thread.
  virtual void abandon() = 0;
  // Closes the socket once `limit` has passed, unless it is closed before: a write the peer
  // does not take then fails instead of holding its task and queue for ever. Any thread.
  virtual void close_within(std::chrono::milliseconds limit) = 0;
  // Where the connection's reader and writer run best: the connection's own strand, so a
  // frame read and the answer it queues pass without waking another thread. Empty: anywhere.
  virtual boost::asio::any_io_executor executor() const { return {}; }
};

// Opens a full "ws://" or "wss://" URL (query included) and performs the upgrade, adding
// no header of its own. TLS verifies the peer and its host name, and sends SNI for names.
// A URL it cannot use is InvalidArgument, a handshake past its deadline TimedOut, the
// connection's own failures Network; writes and the close fail as Network.
Awaitable<AppResult<std::shared_ptr<Transport>>> open_transport(std::string url,
                                                                TransportOptions options);

}  // namespace zephyn::websocket
