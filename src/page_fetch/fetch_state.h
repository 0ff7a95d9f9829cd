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
#include <optional>
#include <thread>
#include <vector>

#include "im_request_client/curl_transfer.h"
#include "page_fetch/page_fetch.h"
#include "shell/budget.h"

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

// libcurl's receive buffer per transfer.
constexpr std::size_t kReceiveBuffer = std::size_t{256} << 10;

// What of a page's budget of held bytes transfers without a waiting reader leave free: a quarter,
// at most this. A page that awaits its bodies one after the other then never finds the one it
// reads paused behind others it has not come to yet.
constexpr std::uint64_t kMostReaderRoom = std::uint64_t{8} << 20;

// One buffer of a body and its share of the page's budget.
struct HeldBuffer {
  std::vector<std::uint8_t> bytes;
  shell::Budget::Lease lease;
};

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

  // Transfers paused for their page's budget, resumed whenever some of a budget is given back
  // (they pause again when it is still short). The list is the loop thread's own.
  std::vector<std::weak_ptr<FetchState>> budget_waiters;
  std::atomic<bool> any_budget_waiter{false};
  void wake_budget_waiters();
  // Called wherever held bytes were given back, on any thread.
  void budget_freed() {
    if (any_budget_waiter.load(std::memory_order_acquire)) post([this] { wake_budget_waiters(); });
  }

  // Bytes of cancelled bodies freed since the heap was last trimmed; the loop gives them back
  // to the system once per turn.
  std::atomic<std::size_t> freed_unreturned{0};
  void return_freed_heap();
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
  std::deque<HeldBuffer> chunks;
  std::size_t buffered = 0;
  bool ended = false;
  std::optional<std::string> error;
  bool cancelled = false;
  bool paused = false;
  bool waits_for_budget = false;  // paused because the page's budget was short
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

  // The sizes of the buffers `n` more bytes open: the rest of an announced body, else twice the
  // last buffer (a small body costs a small buffer). Under mu.
  std::vector<std::size_t> plan(std::size_t n) const {
    const std::size_t most = std::min(limits.max_chunk, kMostPerBuffer);
    std::vector<std::size_t> sizes;
    const std::size_t room = chunks.empty() ? 0 : back_limit - chunks.back().bytes.size();
    std::size_t left = n - std::min(n, room);
    std::uint64_t at = received + (n - left);
    std::size_t last = back_limit;
    while (left > 0) {
      const std::size_t want =
          announced > at ? static_cast<std::size_t>(std::min<std::uint64_t>(most, announced - at))
                         : std::min(most, std::max(left, last * 2));
      sizes.push_back(want);
      const std::size_t take = std::min(left, want);
      left -= take;
      at += take;
      last = want;
    }
    return sizes;
  }

  // The leases of the planned buffers, all or none; none needed without a budget. Under mu.
  std::optional<std::vector<shell::Budget::Lease>> lease(const std::vector<std::size_t>& sizes) {
    std::vector<shell::Budget::Lease> out;
    if (!params.held_bytes || sizes.empty()) return out;
    shell::Budget& budget = *params.held_bytes;
    std::uint64_t total = 0;
    for (std::size_t size : sizes) total += size;
    const std::uint64_t room = std::min(budget.limit() / 4, kMostReaderRoom);
    if (!reader && budget.used() + total > budget.limit() - room) return std::nullopt;
    for (std::size_t size : sizes) {
      auto one = budget.try_take(size);
      if (!one) return std::nullopt;  // those taken go back with `out`
      out.push_back(std::move(*one));
    }
    return out;
  }

  // Appends `n` bytes into the buffers `sizes` planned, each keeping room for a reply's end
  // flag and its lease. Under mu.
  void store(const char* data, std::size_t n, const std::vector<std::size_t>& sizes,
             std::vector<shell::Budget::Lease>& leases) {
    std::size_t next = 0;
    while (n > 0) {
      if (chunks.empty() || chunks.back().bytes.size() == back_limit) {
        HeldBuffer& fresh = chunks.emplace_back();
        fresh.bytes.reserve(sizes[next] + 1);
        if (next < leases.size()) fresh.lease = std::move(leases[next]);
        back_limit = sizes[next++];
      }
      auto& back = chunks.back().bytes;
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
      chunk.bytes = std::move(chunks.front().bytes);
      chunks.pop_front();  // and its lease with it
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
