/*
 * Drives every page transfer on one libcurl multi handle from a single loop thread. Other threads
 * reach that thread only through FetchCore::post, whose commands run in order at the start of each
 * turn. PageFetch::read and cancel change a FetchState under its mutex and post the resume, detach
 * or budget wake-up that must touch libcurl. Each turn runs commands, trims freed heap, performs
 * I/O, hands buffered bytes to waiting readers, then finishes completed transfers. A pending
 * redirect detaches the easy handle and attaches a fresh one to the same state. FetchLoop::start
 * creates the multi handle and thread with the first transfer, and its destructor sets stopping
 * and joins, after which run cancels whatever is left.
 */
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <system_error>
#include <utility>

#include "page_fetch/fetch_state.h"
#include "shell/heap_release.h"

namespace zephyn::page_fetch {

using detail::FetchCore;
using detail::FetchState;

namespace detail {

// Builds a fresh easy handle for each hop and clears the previous hop's reply and error text, so a
// redirect starts from status 0 with no headers; a transfer cancelled before this command ran is
// never added.
void FetchCore::attach(const std::shared_ptr<FetchState>& state) {
  if (state->is_cancelled()) return;
  state->easy = curl_easy_init();
  if (!state->easy) {
    state->answer_head(Err(std::string("libcurl could not be initialised")));
    return;
  }
  state->status = 0;
  state->status_text.clear();
  state->reply_headers.clear();
  state->stall.reset();
  state->error_buffer[0] = '\0';
  set_hop_options(*state);
  curl_multi_add_handle(multi, state->easy);
  transfers.emplace(state->easy, state);
  count();
}

void FetchCore::detach(FetchState& state) {
  // A null easy handle makes a second detach a no-op: cancel posts one and shutdown detaches every
  // remaining transfer again.
  if (!state.easy) return;
  curl_multi_remove_handle(multi, state.easy);
  transfers.erase(state.easy);
  curl_easy_cleanup(state.easy);
  state.easy = nullptr;
  state.header_list.reset();
  // A cancelled transfer's receive buffer goes with the held bytes it freed: many cancelled
  // at once are worth giving back to the system.
  if (state.is_cancelled()) freed_unreturned.fetch_add(kReceiveBuffer, std::memory_order_relaxed);
  // Publishes the new transfer count and wakes wait_until_running.
  count();
}

// Flags are cleared under mu and the lock released before curl_easy_pause, which may re-enter the
// transfer's callbacks at once.
void FetchCore::resume(FetchState& state) {
  {
    std::lock_guard lk(state.mu);
    if (!state.paused || !state.easy || state.cancelled) return;
    state.paused = false;
    state.waits_for_budget = false;
  }
  state.stall.reset();
  // May hand the held bytes to on_body at once, which may pause again.
  curl_easy_pause(state.easy, CURLPAUSE_CONT);
}

void FetchCore::wake_budget_waiters() {
  // Swapping the list out first lets a transfer that pauses again during resume list itself anew
  // without being revisited in this pass; expired or no-longer-waiting entries are skipped.
  std::vector<std::weak_ptr<FetchState>> list;
  list.swap(budget_waiters);
  any_budget_waiter.store(false, std::memory_order_release);
  // Each goes on; those the budget still cannot take pause and list themselves again.
  for (const auto& weak : list) {
    auto t = weak.lock();
    if (!t) continue;
    {
      std::lock_guard lk(t->mu);
      if (!t->waits_for_budget) continue;
    }
    resume(*t);
  }
}

void FetchCore::return_freed_heap() {
  // exchange zeroes the count atomically, so bytes added by a concurrent cancel are trimmed on a
  // later turn instead of being lost.
  const std::size_t freed = freed_unreturned.exchange(0, std::memory_order_acq_rel);
  // A cancelled body lets its buffers go as a large reply does; one trim per turn however
  // many were cancelled.
  shell::release_heap_after_sending(freed);
}

void FetchCore::deliver_due() {
  std::vector<std::shared_ptr<FetchState>> list;
  list.swap(due);
  // Decided before delivery: each chunk handed over drops its buffer's lease, freeing budget that
  // paused transfers may now use.
  const bool wake = !list.empty() && any_budget_waiter.load(std::memory_order_acquire);
  for (const auto& t : list) {
    PageFetch::ChunkCallback reader;
    FetchChunk chunk;
    bool resume_now = false;
    {
      std::lock_guard lk(t->mu);
      t->due = false;
      if (!t->reader || t->buffered == 0) continue;  // cancelled, or read meanwhile
      reader = std::move(t->reader);
      t->reader = nullptr;
      chunk = t->take_chunk();
      resume_now = t->should_resume();
    }
    // Called outside the lock, so the reader may call read again, which takes the same mutex.
    reader(std::move(chunk));
    if (resume_now) resume(*t);
  }
  if (wake) wake_budget_waiters();
}

void FetchCore::finish(const std::shared_ptr<FetchState>& state, CURLcode result) {
  FetchState& t = *state;
  if (t.redirect_to) {
    std::string next = std::move(*t.redirect_to);
    t.redirect_to.reset();
    detach(t);
    // Asked after detaching, so a refused hop is never attached and receives nothing.
    if (t.params.allow_hop) {
      if (auto ok = t.params.allow_hop(next); !ok) return t.answer_head(Err(ok.error()));
    }
    // A 303, or a 301/302 after a POST, asks for a GET without the body.
    if ((t.status == 303 && t.method != "HEAD") ||
        ((t.status == 301 || t.status == 302) && t.method == "POST")) {
      t.method = "GET";
      t.body.reset();
      drop_headers(t.headers,
                   {"Content-Type", "Content-Encoding", "Content-Language", "Content-Location"});
    }
    // Credentials stay with the origin they were given for.
    if (origin_of(next) != origin_of(t.url))
      drop_headers(t.headers, {"Authorization", "Cookie", "Proxy-Authorization"});
    ++t.redirects;
    t.url = std::move(next);
    // The same shared state goes on to the next hop; only url, method, body and headers changed.
    attach(state);
    return;
  }

  // Cause precedence: a hop error, then a stall, then libcurl's detailed message, then its generic
  // text; an empty cause means the body ended normally.
  std::string cause;
  if (t.hop_error) {
    cause = *t.hop_error;
  } else if (result != CURLE_OK) {
    if (t.stall && t.stall->stalled()) {
      cause = std::string(kStalledCause);
    } else if (t.error_buffer[0] != '\0') {
      cause = t.error_buffer;
    } else {
      cause = curl_easy_strerror(result);
    }
  }
  detach(t);

  // Until the head is answered, any end is a request failure for on_head; a clean finish without a
  // head gets its own text.
  if (!t.head_done) {
    if (cause.empty()) cause = "the peer closed the connection without a reply";
    t.answer_head(Err(fmt::format("error sending request for url ({}): {}", t.url, cause)));
    return;
  }
  // After the head, the outcome goes to a waiting reader at once, or stays in ended or error for
  // the next read.
  PageFetch::ChunkCallback reader;
  Result<FetchChunk, std::string> out = FetchChunk{};
  {
    std::lock_guard lk(t.mu);
    if (cause.empty()) {
      t.ended = true;
    } else {
      t.error = fmt::format("error reading the response body: {}", cause);
    }
    if (t.reader) {
      reader = std::move(t.reader);
      t.reader = nullptr;
      if (cause.empty()) {
        // With ended set, take_chunk marks the chunk ended once buffered reaches 0; with nothing
        // buffered it is an empty ended chunk.
        out = t.take_chunk();
      } else {
        out = Err(*t.error);
      }
    }
  }
  if (reader) reader(std::move(out));
}

void FetchCore::run() {
  for (;;) {
    std::deque<std::function<void()>> todo;
    bool stop = false;
    {
      std::lock_guard lk(mu);
      todo.swap(commands);
      stop = stopping;
    }
    // Commands run before stop is checked, so those queued before stopping still run.
    for (auto& command : todo) command();
    if (stop) break;
    // The heap is trimmed only once about one buffer's worth of cancelled bytes has accumulated.
    if (freed_unreturned.load(std::memory_order_relaxed) >= kMostPerBuffer) return_freed_heap();

    int still = 0;
    curl_multi_perform(multi, &still);
    deliver_due();
    std::vector<std::pair<CURL*, CURLcode>> done;
    int queued = 0;
    // Completed handles are gathered first, because finish removes and adds easy handles on the
    // multi handle.
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) done.emplace_back(msg->easy_handle, msg->data.result);
    }
    for (auto [easy, result] : done) {
      auto it = transfers.find(easy);
      // A copy of the shared_ptr keeps the state alive: detach erases the map entry that held it.
      if (it != transfers.end()) finish(std::shared_ptr<FetchState>(it->second), result);
    }
    // Wakes for the sockets, for a posted command, and now and then for the idle rule.
    curl_multi_poll(multi, nullptr, 0, due.empty() ? 250 : 0, nullptr);
  }

  // The loop ends: every transfer still held is cancelled.
  for (;;) {
    // Drains commands queued before stopping was seen; post refuses new ones once stopping is set.
    std::deque<std::function<void()>> todo;
    {
      std::lock_guard lk(mu);
      todo.swap(commands);
    }
    if (todo.empty()) break;
    for (auto& command : todo) command();
  }
  std::vector<std::shared_ptr<FetchState>> left;
  for (auto& [easy, state] : transfers) left.push_back(state);
  for (auto& state : left) {
    // With a null core, cancel only answers callbacks and frees buffers without posting, and the
    // temporary's destructor does nothing.
    PageFetch(nullptr, state).cancel();
    detach(*state);
  }
  CURLM* m = nullptr;
  {
    // Nulled under mu so any later post returns false.
    std::lock_guard lk(mu);
    m = multi;
    multi = nullptr;
  }
  curl_multi_cleanup(m);
  // Releases this thread's OpenSSL per-thread state before it exits.
  OPENSSL_thread_stop();
}

}  // namespace detail

PageFetch::PageFetch(std::shared_ptr<detail::FetchCore> core,
                     std::shared_ptr<detail::FetchState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

PageFetch::~PageFetch() {
  // A PageFetch without a core is the temporary used at shutdown and cancels nothing.
  if (core_) cancel();
}

Result<void, std::string> PageFetch::read(ChunkCallback callback) {
  Result<FetchChunk, std::string> out = FetchChunk{};
  bool resume = false;
  bool freed = false;
  {
    std::lock_guard lk(state_->mu);
    // Refused without touching the transfer: the read that waits still gets its bytes.
    if (state_->reader) return Err(std::string(kReadAlreadyWaitingText));
    // Buffered bytes are checked before the error, so bytes received before a failure are still
    // read first.
    if (state_->cancelled) {
      out = Err(std::string(kFetchCancelledText));
    } else if (state_->buffered > 0) {
      out = state_->take_chunk();
      resume = state_->should_resume();
      // Taking the chunk dropped its lease, so budget waiters may be woken below.
      freed = true;
    } else if (state_->error) {
      out = Err(*state_->error);
    } else if (!state_->ended) {
      state_->reader = std::move(callback);
      // With its reader waiting, a transfer paused for the budget may take the room kept for
      // readers.
      if (state_->waits_for_budget && core_)
        core_->post([core = core_.get()] { core->wake_budget_waiters(); });
      return {};
    } else {
      out = FetchChunk{{}, true};
    }
  }
  // Called outside the lock, on this thread, so it may read again.
  callback(std::move(out));
  if (resume && core_) {
    // Posted because only the loop thread touches the easy handle.
    core_->post([core = core_.get(), state = state_] { core->resume(*state); });
  }
  if (freed && core_) core_->budget_freed();
  return {};
}

void PageFetch::cancel() {
  FetchLoop::HeadCallback head;
  ChunkCallback reader;
  std::deque<detail::HeldBuffer> held;
  std::size_t freed = 0;
  {
    std::lock_guard lk(state_->mu);
    // A second cancel, including the destructor's after an explicit one, returns here.
    if (state_->cancelled) return;
    state_->cancelled = true;
    head = std::move(state_->on_head);
    state_->on_head = nullptr;
    reader = std::move(state_->reader);
    state_->reader = nullptr;
    held.swap(state_->chunks);  // the buffers themselves go, not only their bytes
    freed = state_->buffered;
    state_->buffered = 0;
  }
  // Their leases go back to the page's budget before this returns.
  held.clear();
  if (core_ && freed > 0) {
    core_->freed_unreturned.fetch_add(freed, std::memory_order_relaxed);
    core_->budget_freed();
  }
  if (head) head(Err(std::string(kFetchCancelledText)));
  if (reader) reader(Err(std::string(kFetchCancelledText)));
  // If the loop has already ended, post fails and shutdown has detached the transfer.
  if (core_) core_->post([core = core_.get(), state = state_] { core->detach(*state); });
}

std::size_t PageFetch::buffered() const {
  std::lock_guard lk(state_->mu);
  return state_->buffered;
}

bool PageFetch::paused() const {
  std::lock_guard lk(state_->mu);
  return state_->paused;
}

FetchLoop::FetchLoop(HttpClientOptions options, Limits limits)
    : core_(std::make_shared<detail::FetchCore>()) {
  core_->options = std::move(options);
  core_->limits = limits;
}

FetchLoop::~FetchLoop() {
  {
    std::lock_guard lk(core_->mu);
    core_->stopping = true;
    // Under mu because run nulls multi under the same mutex as it ends.
    if (core_->multi) curl_multi_wakeup(core_->multi);
  }
  if (core_->thread.joinable()) core_->thread.join();
}

std::shared_ptr<PageFetch> FetchLoop::start(FetchParams params, HeadCallback on_head) {
  detail::curl_init_once();
  auto state = std::make_shared<FetchState>(std::move(params), std::move(on_head), *core_);
  auto fetch = std::make_shared<PageFetch>(core_, state);
  std::optional<std::string> failed;
  {
    std::lock_guard lk(core_->mu);
    if (core_->stopping) {
      failed = std::string(kFetchCancelledText);
    } else if (!core_->multi) {
      core_->multi = curl_multi_init();
      if (!core_->multi) {
        failed = "libcurl could not be initialised";
      } else {
        try {
          core_->thread = std::thread([core = core_.get()] { core->run(); });
        } catch (const std::system_error& e) {
          // The multi handle is released when the thread cannot start, so a later start tries
          // again.
          curl_multi_cleanup(core_->multi);
          core_->multi = nullptr;
          failed = e.what();
        }
      }
    }
  }
  if (failed) {
    // Nothing was started, so on_head runs on the caller's thread.
    state->answer_head(Err(std::move(*failed)));
    return fetch;
  }
  // Post fails only if the loop stopped between the check above and now.
  if (!core_->post([core = core_.get(), state] { core->attach(state); }))
    state->answer_head(Err(std::string(kFetchCancelledText)));
  return fetch;
}

std::size_t FetchLoop::running() const { return core_->running.load(); }

bool FetchLoop::wait_until_running(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(core_->count_mu);
  // The predicate is rechecked at each notification from count.
  return core_->count_changed.wait_for(lk, timeout, [&] { return core_->running.load() <= n; });
}

}  // namespace zephyn::page_fetch
