// PageFetch: the HTTP transfers a page starts through the "http" module. Every transfer runs on
// one libcurl multi handle driven by one thread (FetchLoop), however many are in flight. The
// body is pulled as the page reads it: at most `max_buffered` bytes wait per transfer, then the
// transfer pauses until the page takes some. Redirects are followed here, hop by hop, each hop
// asked of the caller first, so a refused hop never receives a byte.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "im_request_client/http_client.h"
#include "shell/budget.h"

namespace zephyn::page_fetch {

// The transport's words for headers and connection options, which a transfer shares with the
// request client.
using im_request_client::HeaderList;
using im_request_client::HttpClientOptions;
using im_request_client::is_valid_header_name;
using im_request_client::is_valid_header_value;

struct FetchProxy {
  std::string url;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> no_proxy;
};

struct FetchParams {
  std::string method;  // a header token; CONNECT and TRACE are refused before this
  std::string url;     // the first hop, already admitted
  HeaderList headers;  // names and values already checked
  std::optional<std::string> body;
  std::optional<std::chrono::milliseconds> connect_timeout;
  unsigned max_redirections = 10;  // 0: a redirect reply is the response
  std::optional<FetchProxy> proxy;
  // Asked before each redirect hop with its absolute URL; an error text ends the transfer with
  // that text before anything is sent there.
  std::function<Result<void, std::string>(std::string_view url)> allow_hop;
  // The bytes received and not yet read of every transfer of one page, each buffer counted at
  // its size. A transfer that would pass it pauses until the page reads or a transfer ends;
  // one whose reader waits may use all of it, the others leave it a part for such readers.
  // Null: only the transfer's own hold applies.
  std::shared_ptr<shell::Budget> held_bytes;
};

struct FetchHead {
  long status = 0;
  std::string status_text;
  std::string url;  // of the hop that answered
  HeaderList headers;
};

struct FetchChunk {
  // With room for one byte more reserved: a reply adds its end flag without a second buffer.
  std::vector<std::uint8_t> bytes;
  bool ended = false;  // no byte follows these
};

namespace detail {
struct FetchCore;
struct FetchState;
}  // namespace detail

inline constexpr std::string_view kFetchCancelledText = "request cancelled";
inline constexpr std::string_view kReadAlreadyWaitingText =
    "a read of this body is already waiting";

// One transfer. Dropping it cancels the transfer, and the bytes it held are given back at once.
class PageFetch {
 public:
  using ChunkCallback = std::function<void(Result<FetchChunk, std::string>)>;

  PageFetch(std::shared_ptr<detail::FetchCore> core, std::shared_ptr<detail::FetchState> state);
  ~PageFetch();
  PageFetch(const PageFetch&) = delete;
  PageFetch& operator=(const PageFetch&) = delete;

  // The next bytes of the body, at most the loop's chunk size: at once when some are buffered
  // or the body has ended, else as soon as some arrive. The callback runs on this thread or on
  // the loop's. One read at a time: while one waits, another is refused with
  // kReadAlreadyWaitingText and its callback is never called.
  Result<void, std::string> read(ChunkCallback callback);
  // Ends the transfer at once; a waiting send or read gets kFetchCancelledText.
  void cancel();

  // Bytes received and not yet read; whether the transfer waits for the page to read.
  std::size_t buffered() const;
  bool paused() const;

 private:
  std::shared_ptr<detail::FetchCore> core_;
  std::shared_ptr<detail::FetchState> state_;
};

// How much of a body waits for the page, and how much one read hands over.
struct FetchLimits {
  std::size_t max_buffered = std::size_t{4} << 20;
  // What one read hands over at most (its buffer also stays a page short of 1 MiB).
  std::size_t max_chunk = std::size_t{1} << 20;
  // Told on the loop's thread, with the bytes held, each time a transfer pauses for its reader
  // (its own hold, or the page's budget, is full).
  std::function<void(std::size_t buffered)> on_pause;
};

class FetchLoop {
 public:
  using HeadCallback = std::function<void(Result<FetchHead, std::string>)>;

  using Limits = FetchLimits;

  // Connect and stall time-outs and trust anchors from `options`; the thread starts with the
  // first transfer.
  explicit FetchLoop(HttpClientOptions options = {}, Limits limits = {});
  // Cancels every transfer and joins the thread.
  ~FetchLoop();
  FetchLoop(const FetchLoop&) = delete;
  FetchLoop& operator=(const FetchLoop&) = delete;

  // Starts sending. `on_head` is called once: with the final reply's head (after the redirects
  // followed), or with the failure; on the loop's thread, or on this one when nothing started.
  std::shared_ptr<PageFetch> start(FetchParams params, HeadCallback on_head);

  // Transfers on the multi handle now (sending or receiving), for tests.
  std::size_t running() const;
  // Waits until at most `n` transfers run; false when `timeout` passed first.
  bool wait_until_running(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<detail::FetchCore> core_;
};

}  // namespace zephyn::page_fetch
