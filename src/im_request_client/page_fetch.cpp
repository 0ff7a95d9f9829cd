#include "im_request_client/page_fetch.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "im_request_client/curl_transfer.h"
#include "im_request_client/reason_phrase.h"

namespace zephyn::im_request_client {

namespace detail {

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
    while (n > 0) {
      if (chunks.empty() || chunks.back().size() == back_limit) {
        std::size_t want = 0;
        if (announced > received) {
          want = static_cast<std::size_t>(
              std::min<std::uint64_t>(limits.max_chunk, announced - received));
        } else {
          want = std::min(limits.max_chunk, std::max(n, back_limit * 2));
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

}  // namespace detail

namespace {

using detail::FetchCore;
using detail::FetchState;

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The reason phrase as the peer wrote it ("HTTP/1.1 404 Not Found"), else the standard one
// (HTTP/2 sends none).
std::string status_text_of(std::string_view line, long status) {
  std::string_view rest = line;
  const auto sp = rest.find(' ');
  rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
  rest = rest.size() > 3 ? rest.substr(3) : std::string_view();
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' '))
    rest.remove_suffix(1);
  if (!rest.empty()) return std::string(rest);
  return std::string(reason_phrase(status).value_or(""));
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// `location` read against `base`, as an absolute URL.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE) != CURLUE_OK)
    return std::nullopt;
  return url_part(u.get(), CURLUPART_URL);
}

// "scheme://host:port", the port written out even when it is the scheme's own.
std::string origin_of(const std::string& url) {
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::string out = scheme.value_or("") + "://" + host.value_or("") + ":" + port.value_or("");
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

void drop_headers(HeaderList& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& h) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view n) { return detail::header_name_equals(h.first, n); });
  });
}

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (detail::header_name_equals(n, name)) return v;
  return std::nullopt;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<FetchState*>(user);
  const size_t n = size * count;
  if (t->is_cancelled()) return 0;
  const std::string_view raw(data, n);
  detail::HeadLine line = detail::parse_head_line(raw);
  switch (line.kind) {
    case detail::HeadLine::Kind::Status:
      // Interim heads ("100 Continue") come before the real one.
      t->status = line.status;
      t->status_text = status_text_of(raw, line.status);
      t->reply_headers.clear();
      break;
    case detail::HeadLine::Kind::Field:
      t->reply_headers.emplace_back(std::move(line.name), std::move(line.value));
      break;
    case detail::HeadLine::Kind::Blank: {
      if (t->status < 200) break;
      if (is_redirect(t->status) && t->params.max_redirections > 0) {
        if (auto location = find_header(t->reply_headers, "Location")) {
          // The hop ends here: nothing of its body is read, and the next one is asked first.
          if (t->redirects >= t->params.max_redirections) {
            t->hop_error = fmt::format("too many redirects (more than {})", t->redirects);
          } else if (auto next = resolve_location(t->url, *location)) {
            t->redirect_to = std::move(*next);
          } else {
            t->hop_error = fmt::format("invalid redirect location \"{}\"", *location);
          }
          return 0;
        }
      }
      t->head_done = true;
      if (auto length = find_header(t->reply_headers, "Content-Length")) {
        std::uint64_t announced = 0;
        const auto* end = length->data() + length->size();
        if (std::from_chars(length->data(), end, announced).ptr == end) {
          std::lock_guard lk(t->mu);
          t->announced = announced;
        }
      }
      FetchHead head{t->status, t->status_text, t->url, t->reply_headers};
      t->answer_head(std::move(head));
      break;
    }
    case detail::HeadLine::Kind::Other:
      break;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<FetchState*>(user);
  const size_t n = size * count;
  {
    std::unique_lock lk(t->mu);
    if (t->cancelled) return 0;
    // The page reads slower than the peer sends: hold the rest at the peer until it reads.
    if (t->buffered > 0 && t->buffered + n > t->limits.max_buffered) {
      t->paused = true;
      const std::size_t held = t->buffered;
      lk.unlock();
      if (t->limits.on_pause) t->limits.on_pause(held);
      return CURL_WRITEFUNC_PAUSE;
    }
    t->store(data, n);
    // A waiting reader gets everything this turn of the loop brings in one chunk, not one
    // chunk per piece libcurl hands over.
    if (t->reader && !t->due) {
      if (auto it = t->core->transfers.find(t->easy); it != t->core->transfers.end()) {
        t->due = true;
        t->core->due.push_back(it->second);
      }
    }
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<FetchState*>(user);
  bool paused = false;
  {
    std::lock_guard lk(t->mu);
    if (t->cancelled) return 1;
    paused = t->paused;
  }
  // The idle rule is about the peer: a transfer waiting for the page to read is not stalled.
  if (paused || !t->stall) {
    t->stall.emplace(t->options.stall_timeout);
    return 0;
  }
  return t->stall->expired(dlnow + ulnow) ? 1 : 0;
}

void set_hop_options(FetchState& t) {
  CURL* easy = t.easy;
  detail::set_connection_options(easy, t.url, t.options);
  if (t.params.connect_timeout)
    curl_easy_setopt(
        easy, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::max<std::int64_t>(1, t.params.connect_timeout->count())));
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_buffer);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L);
  detail::set_callbacks(easy, &t, {&on_header, &on_body, &on_progress});
  if (t.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (t.method == "GET" && !t.body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t.method.c_str());
  }
  if (t.body || t.method == "POST" || t.method == "PUT" || t.method == "PATCH") {
    if (!t.body) t.body.emplace();
    // Not copied by libcurl: the hop's body lives in the state until the hop is detached.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t.body->data());
  }
  t.header_list = detail::build_headers(t.headers, {});
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_list.get());
  if (const auto& proxy = t.params.proxy) {
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy->url.c_str());
    if (proxy->username) curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy->username->c_str());
    if (proxy->password) curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy->password->c_str());
    if (proxy->no_proxy) curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy->no_proxy->c_str());
  }
}

}  // namespace

namespace detail {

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
  if (!state.easy) return;
  curl_multi_remove_handle(multi, state.easy);
  transfers.erase(state.easy);
  curl_easy_cleanup(state.easy);
  state.easy = nullptr;
  state.header_list.reset();
  count();
}

void FetchCore::resume(FetchState& state) {
  {
    std::lock_guard lk(state.mu);
    if (!state.paused || !state.easy || state.cancelled) return;
    state.paused = false;
  }
  state.stall.reset();
  // May hand the held bytes to on_body at once, which may pause again.
  curl_easy_pause(state.easy, CURLPAUSE_CONT);
}

void FetchCore::deliver_due() {
  std::vector<std::shared_ptr<FetchState>> list;
  list.swap(due);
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
    reader(std::move(chunk));
    if (resume_now) resume(*t);
  }
}

void FetchCore::finish(const std::shared_ptr<FetchState>& state, CURLcode result) {
  FetchState& t = *state;
  if (t.redirect_to) {
    std::string next = std::move(*t.redirect_to);
    t.redirect_to.reset();
    detach(t);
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
    attach(state);
    return;
  }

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

  if (!t.head_done) {
    if (cause.empty()) cause = "the peer closed the connection without a reply";
    t.answer_head(Err(fmt::format("error sending request for url ({}): {}", t.url, cause)));
    return;
  }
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
    for (auto& command : todo) command();
    if (stop) break;

    int still = 0;
    curl_multi_perform(multi, &still);
    deliver_due();
    std::vector<std::pair<CURL*, CURLcode>> done;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) done.emplace_back(msg->easy_handle, msg->data.result);
    }
    for (auto [easy, result] : done) {
      auto it = transfers.find(easy);
      if (it != transfers.end()) finish(std::shared_ptr<FetchState>(it->second), result);
    }
    // Wakes for the sockets, for a posted command, and now and then for the idle rule.
    curl_multi_poll(multi, nullptr, 0, due.empty() ? 250 : 0, nullptr);
  }

  // The loop ends: every transfer still held is cancelled.
  for (;;) {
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
    PageFetch(nullptr, state).cancel();
    detach(*state);
  }
  CURLM* m = nullptr;
  {
    std::lock_guard lk(mu);
    m = multi;
    multi = nullptr;
  }
  curl_multi_cleanup(m);
  OPENSSL_thread_stop();
}

}  // namespace detail

PageFetch::PageFetch(std::shared_ptr<detail::FetchCore> core,
                     std::shared_ptr<detail::FetchState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

PageFetch::~PageFetch() {
  if (core_) cancel();
}

void PageFetch::read(ChunkCallback callback) {
  Result<FetchChunk, std::string> out = FetchChunk{};
  bool resume = false;
  {
    std::lock_guard lk(state_->mu);
    if (state_->reader) {
      out = Err(std::string("a read of this body is already waiting"));
    } else if (state_->cancelled) {
      out = Err(std::string(kFetchCancelledText));
    } else if (state_->buffered > 0) {
      out = state_->take_chunk();
      resume = state_->should_resume();
    } else if (state_->error) {
      out = Err(*state_->error);
    } else if (!state_->ended) {
      state_->reader = std::move(callback);
      return;
    } else {
      out = FetchChunk{{}, true};
    }
  }
  callback(std::move(out));
  if (resume && core_) {
    core_->post([core = core_.get(), state = state_] { core->resume(*state); });
  }
}

void PageFetch::cancel() {
  FetchLoop::HeadCallback head;
  ChunkCallback reader;
  {
    std::lock_guard lk(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
    head = std::move(state_->on_head);
    state_->on_head = nullptr;
    reader = std::move(state_->reader);
    state_->reader = nullptr;
    state_->chunks.clear();
    state_->buffered = 0;
  }
  if (head) head(Err(std::string(kFetchCancelledText)));
  if (reader) reader(Err(std::string(kFetchCancelledText)));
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
          curl_multi_cleanup(core_->multi);
          core_->multi = nullptr;
          failed = e.what();
        }
      }
    }
  }
  if (failed) {
    state->answer_head(Err(std::move(*failed)));
    return fetch;
  }
  if (!core_->post([core = core_.get(), state] { core->attach(state); }))
    state->answer_head(Err(std::string(kFetchCancelledText)));
  return fetch;
}

std::size_t FetchLoop::running() const { return core_->running.load(); }

bool FetchLoop::wait_until_running(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(core_->count_mu);
  return core_->count_changed.wait_for(lk, timeout, [&] { return core_->running.load() <= n; });
}

}  // namespace zephyn::im_request_client
