// ResponseStream: one HTTP exchange whose reply body is read chunk by chunk, as the network
// delivers it (streamed AI answers). The transfer runs on a thread of its own rather than on
// the blocking pool, so that a long answer never holds a pool worker; cancelling the stream,
// or dropping it, ends the transfer at once, a silent one included, and closes its socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/async.h"
#include "base/result.h"
#include "im_request_client/http_client.h"

namespace zephyn::im_request_client {

namespace detail {
struct StreamItem;
struct StreamControl;
}  // namespace detail

class ResponseStream {
 public:
  // Sends `request` with the client's default headers (those the request does not set
  // itself) and its connect and stall time-outs, and completes once the reply's head has
  // arrived. Fails with a Request error when no head arrives.
  static Awaitable<Result<ResponseStream, HttpError>> open(const HttpClient& client,
                                                           HttpRequest request);

  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;
  ~ResponseStream();  // cancel()s

  long status() const { return status_; }
  const HeaderList& headers() const { return headers_; }
  // The client's limit on one event, for the caller's event parser.
  std::size_t max_event_bytes() const { return max_event_bytes_; }

  // The next chunk of the body as it arrived; nullopt at the body's end; a Body error when
  // reading failed (the stream is over then).
  Awaitable<Result<std::optional<std::string>, HttpError>> next();

  // Ends the transfer. Safe to call more than once.
  void cancel();

  // Transfers whose thread is still running, for leak checks.
  static std::size_t active_transfers();
  // Waits until no transfer thread runs; false when `timeout` passed first.
  static bool wait_until_idle(std::chrono::milliseconds timeout);

 private:
  ResponseStream() = default;

  std::shared_ptr<detail::StreamControl> control_;
  std::unique_ptr<Receiver<detail::StreamItem>> items_;
  long status_ = 0;
  HeaderList headers_;
  std::size_t max_event_bytes_ = 0;
  bool done_ = false;
};

}  // namespace zephyn::im_request_client
