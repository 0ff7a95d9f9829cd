// The inside of the fetch loop: the state it shares with its transfers, and the libcurl set-up
// of each hop. Only the loop's own sources include this.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "im_request_client/curl_transfer.h"
#include "page_fetch/page_fetch.h"

namespace zephyn::page_fetch::detail {

using im_request_client::detail::build_headers;
using im_request_client::detail::curl_init_once;
using im_request_client::detail::CurlHeaders;
using im_request_client::detail::header_name_equals;
using im_request_client::detail::HeadLine;
using im_request_client::detail::kStalledCause;
using im_request_client::detail::parse_head_line;
using im_request_client::detail::set_callbacks;
using im_request_client::detail::set_connection_options;
using im_request_client::detail::StallWatch;

// A buffer's bytes stay a page short of 1 MiB: the program has blocks of 1 MiB and more mapped
// on their own (shell/heap_release), and a fresh mapping per chunk, faulted in page by page and
// unmapped by the reading thread, cost a download several times the copy itself.
constexpr std::size_t kMostPerBuffer = (std::size_t{1} << 20) - 4096;

// Shared by the loop's thread, the transfers and whoever posts to it. Fields below `multi` are
// the loop thread's own.
struct FetchCore {
  HttpClientOptions options;
  FetchLoop::Limits limits;

  std::mutex mu;
  std::deque<std::function<void()>> commands;  // run on the loop thread, in order
  CURLM* multi = nullptr;                      // null before the first transfer and after the end
  bool stopping = false;
  std::thread thread;

  std::map<CURL*, std::shared_ptr<FetchState>> transfers;
  std::atomic<std::size_t> running{0};
  mutable std::mutex count_mu;
  mutable std::condition_variable count_changed;

  void count() {
    {
      std::lock_guard lk(count_mu);
      running.store(transfers.size());
    }
    count_changed.notify_all();
  }

  // False once the loop has ended: nothing runs the command then.
  bool post(std::function<void()> command) {
    std::lock_guard lk(mu);
    if (stopping || !multi) return false;
    commands.push_back(std::move(command));
    curl_multi_wakeup(multi);
    return true;
  }

  void attach(const std::shared_ptr<FetchState>& state);
  void detach(FetchState& state);
  void finish(const std::shared_ptr<FetchState>& state, CURLcode result);
  void resume(FetchState& state);
  // Hands each waiting reader what came for it during the last turn of the loop.
  void deliver_due();
  void run();

  // Transfers whose reader waits and whose bytes came this turn; the loop thread's own.
  std::vector<std::shared_ptr<FetchState>> due;
};

struct FetchState {
  FetchState(FetchParams s, FetchLoop::HeadCallback head, FetchCore& core)
      : params(std::move(s)),
        on_head(std::move(head)),
        core(&core),
        options(core.options),
        limits(core.limits),
        url(params.url),
        method(params.method),
        headers(params.headers),
        body(params.body) {}

  const FetchParams params;

  mutable std::mutex mu;
  FetchLoop::HeadCallback on_head;  // taken by the one who answers
  PageFetch::ChunkCallback reader;
  // The body's bytes as libcurl hands them over, written straight into buffers of at most a
  // chunk each: a read takes the first buffer whole, without copying it. Only the last one may
  // still be filling.
  std::deque<std::vector<std::uint8_t>> chunks;
  std::size_t buffered = 0;
  bool ended = false;
  std::optional<std::string> error;
  bool cancelled = false;
  bool paused = false;
  // Body bytes received and how many the peer announced (0: not said); the fill limit of the
  // last buffer.
  std::uint64_t received = 0;
  std::uint64_t announced = 0;
  std::size_t back_limit = 0;

  // The loop thread's own.
  FetchCore* core;
  bool due = false;  // listed in core->due
  HttpClientOptions options;
  FetchLoop::Limits limits;
  CURL* easy = nullptr;
  CurlHeaders header_list;
  std::string url;  // this hop's
  std::string method;
  HeaderList headers;
  std::optional<std::string> body;
  unsigned redirects = 0;
  long status = 0;
  std::string status_text;
  HeaderList reply_headers;
  bool head_done = false;
  std::optional<std::string> redirect_to;
  std::optional<std::string> hop_error;
  std::optional<StallWatch> stall;
  char error_buffer[CURL_ERROR_SIZE] = {};

  bool is_cancelled() const {
    std::lock_guard lk(mu);
    return cancelled;
  }

  // A paused transfer goes on once the reader has taken it down to half the hold: a pause and
  // its resumption then cost one turn per half-hold, not one per read. Under mu.
  bool should_resume() const { return paused && buffered <= limits.max_buffered / 2; }

  // Appends `n` bytes, opening buffers sized for what is still to come: the rest of an announced
  // body, else twice the last buffer (a small body costs a small buffer). Each keeps room for a
  // reply's end flag. Under mu.
  void store(const char* data, std::size_t n) {
    const std::size_t most = std::min(limits.max_chunk, kMostPerBuffer);
    while (n > 0) {
      if (chunks.empty() || chunks.back().size() == back_limit) {
        std::size_t want = 0;
        if (announced > received) {
          want = static_cast<std::size_t>(std::min<std::uint64_t>(most, announced - received));
        } else {
          want = std::min(most, std::max(n, back_limit * 2));
        }
        chunks.emplace_back().reserve(want + 1);
        back_limit = want;
      }
      auto& back = chunks.back();
      const std::size_t take = std::min(n, back_limit - back.size());
      const auto* from = reinterpret_cast<const std::uint8_t*>(data);
      back.insert(back.end(), from, from + take);
      data += take;
      n -= take;
      received += take;
      buffered += take;
    }
  }

  // The first buffer, handed over whole. Under mu.
  FetchChunk take_chunk() {
    FetchChunk chunk;
    if (!chunks.empty()) {
      chunk.bytes = std::move(chunks.front());
      chunks.pop_front();
    }
    buffered -= chunk.bytes.size();
    chunk.ended = ended && buffered == 0;
    return chunk;
  }

  void answer_head(Result<FetchHead, std::string> head) {
    FetchLoop::HeadCallback cb;
    {
      std::lock_guard lk(mu);
      cb = std::move(on_head);
      on_head = nullptr;
    }
    if (cb) cb(std::move(head));
  }
};

// The libcurl options of the state's current hop, its callbacks included.
void set_hop_options(FetchState& t);
// "scheme://host:port", the port written out even when it is the scheme's own.
std::string origin_of(const std::string& url);
void drop_headers(HeaderList& headers, std::initializer_list<std::string_view> names);

}  // namespace zephyn::page_fetch::detail
