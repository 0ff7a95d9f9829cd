/*
 * Runs one HTTP exchange with libcurl's multi interface on a thread of its own and passes the
 * reply to the awaiting stream as StreamItems over a channel. The thread's callbacks send a single
 * Head once the final status and headers are known, then one Chunk per body piece, then End or
 * Failed; open() awaits the first item and next() each later one. StreamControl is shared by both
 * sides: its flag stops the callbacks and the loop, and its mutex-guarded multi handle lets
 * cancel() wake the thread's poll. The thread also stops once a send fails because the receiving
 * end was dropped.
 */
#include "im_request_client/stream_transfer.h"

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "im_request_client/curl_transfer.h"
#include "im_request_client/transfer_thread.h"

namespace zephyn::im_request_client {

namespace detail {

// Head carries status and headers, Chunk carries data and Failed carries error; End carries
// nothing.
struct StreamItem {
  enum class Kind { Head, Chunk, End, Failed };
  Kind kind = Kind::End;
  long status = 0;
  HeaderList headers;
  std::string data;
  HttpError error;
};

// Shared between the stream and its transfer thread. cancel() wakes the thread out of its
// wait on the sockets, so a silent peer cannot keep it.
struct StreamControl {
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu; null once the thread has cleaned up

  void cancel() {
    cancelled.store(true, std::memory_order_release);
    std::lock_guard lk(mu);
    if (multi) curl_multi_wakeup(multi);
  }
};

}  // namespace detail

namespace {

using detail::StreamItem;
using Kind = StreamItem::Kind;

// Owned by the thread's work lambda; libcurl hands it to each callback as the user pointer, and
// status and headers build up there from on_header.
struct Transfer {
  Transfer(std::shared_ptr<detail::StreamControl> control, Sender<StreamItem> out,
           HttpRequest request, HeaderList defaults, HttpClientOptions options)
      : control(std::move(control)),
        out(std::move(out)),
        request(std::move(request)),
        defaults(std::move(defaults)),
        options(std::move(options)) {}

  std::shared_ptr<detail::StreamControl> control;
  Sender<StreamItem> out;
  HttpRequest request;
  HeaderList defaults;
  HttpClientOptions options;

  long status = 0;
  HeaderList headers;
  bool head_sent = false;
  bool receiver_gone = false;
  // Relies on options being declared, and so initialised, before stall.
  detail::StallWatch stall{options.stall_timeout};

  bool cancelled() const { return control->cancelled.load(std::memory_order_acquire); }

  // head_sent is set before sending, so at most one Head goes out even when the send fails; a
  // failed send marks the receiver gone.
  void send_head() {
    if (head_sent) return;
    head_sent = true;
    StreamItem item;
    item.kind = Kind::Head;
    item.status = status;
    item.headers = headers;
    if (!out.send(std::move(item))) receiver_gone = true;
  }
};

// Returning anything but n makes libcurl abort the transfer, which is how a cancel or a vanished
// receiver stops it here.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  detail::HeadLine line = detail::parse_head_line(std::string_view(data, n));
  switch (line.kind) {
    case detail::HeadLine::Kind::Status:
      // Interim heads ("100 Continue") are followed by the real one.
      t->headers.clear();
      t->status = line.status;
      break;
    case detail::HeadLine::Kind::Blank:
      // After "100 Continue" and its blank line status is 100, so no Head goes out; the next
      // status line clears that head's fields.
      if (t->status >= 200) t->send_head();
      break;
    case detail::HeadLine::Kind::Field:
      t->headers.emplace_back(std::move(line.name), std::move(line.value));
      break;
    case detail::HeadLine::Kind::Other:
      break;
  }
  return (t->receiver_gone || t->cancelled()) ? 0 : n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Makes sure a Head precedes the first Chunk.
  t->send_head();
  if (t->receiver_gone || t->cancelled()) return 0;
  StreamItem item;
  item.kind = Kind::Chunk;
  item.data.assign(data, n);
  if (!t->out.send(std::move(item))) {
    t->receiver_gone = true;
    return 0;
  }
  return n;
}

// A nonzero return aborts the transfer; the stall check is fed the bytes moved in both directions
// together.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancelled() || t->receiver_gone) return 1;
  return t->stall.expired(dlnow + ulnow) ? 1 : 0;
}

// The whole transfer, on its own thread.
void run_transfer(Transfer& t) {
  // Nothing is sent once cancelled or when the receiver is gone, since no one awaits it; before
  // the head the error is a Request error naming the URL, after it a Body error.
  auto fail = [&](std::string cause) {
    if (t.cancelled() || t.receiver_gone) return;
    StreamItem item;
    item.kind = Kind::Failed;
    item.error = t.head_sent ? HttpError{HttpError::Kind::Body, std::nullopt, std::move(cause)}
                             : HttpError{HttpError::Kind::Request, t.request.url, std::move(cause)};
    t.out.send(std::move(item));
  };

  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (!easy || !multi) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    fail("libcurl could not be initialised");
    return;
  }
  {
    // Published so cancel() can wake curl_multi_poll below.
    std::lock_guard lk(t.control->mu);
    t.control->multi = multi;
  }

  detail::CurlHeaders headers = detail::build_headers(t.request.headers, t.defaults);
  detail::set_transfer_options(easy, t.request, t.options, headers.get());
  detail::set_callbacks(easy, &t, {&on_header, &on_body, &on_progress});
  curl_multi_add_handle(multi, easy);

  std::optional<CURLcode> result;
  while (!t.cancelled() && !t.receiver_gone) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      // Maps a multi-level failure onto an easy code so it is reported through fail() like any
      // other.
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    // When running reaches 0 without a DONE message, result stays empty and nothing is sent; the
    // receiver then only sees the channel close.
    if (result || running == 0) break;
    // Wakes for socket activity, for cancel(), and at least once in a while for the stall check.
    curl_multi_poll(multi, nullptr, 0, 200, nullptr);
  }

  if (result) {
    if (*result == CURLE_OK) {
      // A reply without a body still yields a Head, which open() needs as its first item.
      t.send_head();
      if (!t.receiver_gone && !t.cancelled()) {
        StreamItem end;
        end.kind = Kind::End;
        t.out.send(std::move(end));
      }
    } else {
      fail(t.stall.stalled() ? std::string(detail::kStalledCause) : curl_easy_strerror(*result));
    }
  }

  {
    // Cleared under the lock before cleanup, so cancel() can never wake a freed handle.
    std::lock_guard lk(t.control->mu);
    t.control->multi = nullptr;
  }
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
}

}  // namespace

Awaitable<Result<ResponseStream, HttpError>> ResponseStream::open(const HttpClient& client,
                                                                  HttpRequest request) {
  detail::curl_init_once();
  auto [tx, rx] = make_channel<StreamItem>();
  auto control = std::make_shared<detail::StreamControl>();
  auto transfer = std::make_unique<Transfer>(control, std::move(tx), std::move(request),
                                             client.default_headers(), client.options());
  const std::string url = transfer->request.url;

  // Wrapped in shared_ptr because start_transfer_thread takes a std::function, which needs a
  // copyable callable.
  auto work = [t = std::shared_ptr<Transfer>(std::move(transfer))]() mutable {
    run_transfer(*t);
    t.reset();  // drops the sending end and every handle before the thread counts as gone
  };
  if (auto started = detail::start_transfer_thread(std::move(work)); !started)
    co_return Err(HttpError{HttpError::Kind::Request, url, started.error()});

  ResponseStream stream;
  stream.control_ = control;
  stream.items_ = std::make_unique<Receiver<StreamItem>>(std::move(rx));
  // From here the stream owns the transfer: should this wait be abandoned, its destructor
  // cancels the transfer.
  std::optional<StreamItem> first = co_await stream.items_->recv();
  // The channel closed with no item: the thread ended without sending anything.
  if (!first)
    co_return Err(HttpError{HttpError::Kind::Request, url, "the transfer ended without a reply"});
  // Since send_head always precedes Chunk and End, the first item is Head or Failed.
  if (first->kind == Kind::Failed) co_return Err(std::move(first->error));
  stream.status_ = first->status;
  stream.headers_ = std::move(first->headers);
  stream.max_event_bytes_ = client.options().max_event_bytes;
  co_return std::move(stream);
}

ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;

ResponseStream& ResponseStream::operator=(ResponseStream&& o) noexcept {
  if (this != &o) {
    // Ends this stream's own transfer before taking over the other's.
    cancel();
    control_ = std::move(o.control_);
    items_ = std::move(o.items_);
    status_ = o.status_;
    headers_ = std::move(o.headers_);
    max_event_bytes_ = o.max_event_bytes_;
    done_ = o.done_;
  }
  return *this;
}

ResponseStream::~ResponseStream() { cancel(); }

// Dropping the receiver makes the thread's next send fail, so it stops even if it misses the
// cancelled flag.
void ResponseStream::cancel() {
  if (control_) control_->cancel();
  items_.reset();
}

Awaitable<Result<std::optional<std::string>, HttpError>> ResponseStream::next() {
  // After the end, an error, a cancel or a move-out, every call answers nullopt.
  if (done_ || !items_) co_return std::optional<std::string>();
  std::optional<StreamItem> item = co_await items_->recv();
  if (!item) {
    done_ = true;
    co_return Err(HttpError{HttpError::Kind::Body, std::nullopt,
                            "the transfer ended without finishing the body"});
  }
  switch (item->kind) {
    case Kind::Chunk:
      co_return std::optional<std::string>(std::move(item->data));
    case Kind::Failed:
      done_ = true;
      co_return Err(std::move(item->error));
    case Kind::End:
    // Head was taken by open(), so only End reaches here in practice; both end the body.
    case Kind::Head:
      break;
  }
  done_ = true;
  co_return std::optional<std::string>();
}

std::size_t ResponseStream::active_transfers() { return detail::active_transfer_threads(); }

bool ResponseStream::wait_until_idle(std::chrono::milliseconds timeout) {
  return detail::wait_transfer_threads_idle(timeout);
}

}  // namespace zephyn::im_request_client
