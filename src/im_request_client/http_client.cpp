#include "im_request_client/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "base/log.h"
#include "im_request_client/curl_transfer.h"
#include "im_request_client/endpoints.h"

namespace zephyn::im_request_client {
namespace {

using detail::HeadLine;

struct Transfer {
  Transfer(const HttpClientOptions& options, std::uint64_t reply_limit)
      : stall(options.stall_timeout),
        rate(options.stall_timeout, options.min_average_rate),
        reply_limit(reply_limit) {}
  const HttpClient::ChunkSink* sink = nullptr;
  HttpResponse response;
  bool head_complete = false;
  bool sink_aborted = false;
  bool too_large = false;
  detail::StallWatch stall;
  detail::RateWatch rate;
  std::uint64_t reply_limit;
  std::uint64_t received = 0;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  HeadLine line = detail::parse_head_line(std::string_view(data, n));
  switch (line.kind) {
    case HeadLine::Kind::Status:
      // A new status line (after "100 Continue" or a proxy's head) starts a new head.
      t->response.headers.clear();
      t->head_complete = false;
      t->response.status = line.status;
      break;
    case HeadLine::Kind::Blank:
      if (t->response.status >= 200) t->head_complete = true;
      break;
    case HeadLine::Kind::Field:
      t->response.headers.emplace_back(std::move(line.name), std::move(line.value));
      break;
    case HeadLine::Kind::Other:
      break;
  }
  return n;
}

// A large body grown by doubling holds its old and new copies at once; with the declared
// length it is allocated once. The declaration is the peer's word: only address space is
// taken for it (pages are touched as bytes arrive), and at most kMaxReserve of it.
void reserve_declared_length(HttpResponse& response) {
  constexpr std::size_t kMaxReserve = std::size_t{1} << 30;
  for (const auto& [name, value] : response.headers) {
    if (!detail::header_name_equals(name, "Content-Length")) continue;
    std::size_t length = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return;
      if (length > kMaxReserve) break;
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    try {
      response.body.reserve(std::min(length, kMaxReserve));
    } catch (const std::bad_alloc&) {
      // Then the body grows as it arrives.
    }
    return;
  }
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n > t->reply_limit - t->received) {
    t->too_large = true;
    return 0;  // nothing more is read
  }
  t->received += n;
  if (t->sink && *t->sink) {
    if (!(*t->sink)(t->response.status, std::string_view(data, n))) {
      t->sink_aborted = true;
      return 0;  // makes libcurl stop with a write error
    }
  } else {
    if (t->response.body.empty()) reserve_declared_length(t->response);
    t->response.body.append(data, n);
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  const curl_off_t moved = dlnow + ulnow;
  // Both watches see every sample, so either may be the one that ends the transfer.
  const bool stalled = t->stall.expired(moved);
  const bool slow = t->rate.expired(moved);
  return stalled || slow ? 1 : 0;
}

}  // namespace

// The transfer library starts (and its TLS library with it) at the first request, not when the
// client is built: start-up has no request to make.
struct HttpClient::Handle {
  CURL* easy = nullptr;
  std::mutex busy;
  Handle() = default;
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
  }
  CURL* get() {
    if (!easy) {
      detail::curl_init_once();
      easy = curl_easy_init();
    }
    return easy;
  }
};

namespace {

constexpr std::string_view kLogTarget = "zephyn_app_lib::im_request_client::http_client";

// What libcurl says of a failed transfer, for the log: its own sentence (which names the host
// and port, or the name it could not resolve) and the system's text for the last socket error
// ("Connection refused"), which the sentence leaves out.
std::string transfer_cause(CURL* easy, CURLcode rc, const char* error_text) {
  std::string cause = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(rc);
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == ' ')) cause.pop_back();
  long os_errno = 0;
  if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) {
    const std::string system = std::strerror(static_cast<int>(os_errno));
    if (cause.find(system) == std::string::npos) cause += " (" + system + ")";
  }
  return cause;
}

// The reply only says "error sending request for url (…)"; the log says why.
void log_failure(const HttpRequest& request, std::string_view cause) {
  logging::error(kLogTarget, "{} {} failed: {}", method_name(request.method), request.url, cause);
}

Result<HttpResponse, HttpError> perform(CURL* easy, const HeaderList& defaults,
                                        const HttpClientOptions& options,
                                        const HttpRequest& request,
                                        const HttpClient::ChunkSink& sink) {
  auto send_error = [&](std::string cause) {
    return HttpError{HttpError::Kind::Request, request.url, std::move(cause)};
  };
  if (!easy) return Err(send_error("curl_easy_init failed"));
  curl_easy_reset(easy);

  detail::CurlHeaders headers = detail::build_headers(request.headers, defaults);
  Transfer t(options, request.max_reply_bytes.value_or(options.max_reply_bytes));
  t.sink = &sink;

  const auto stall_seconds =
      std::max<long>(1, static_cast<long>((options.stall_timeout.count() + 999) / 1000));
  detail::set_transfer_options(easy, request, options, headers.get());
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stall_seconds);
  if (options.total_timeout)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
  // A declared length over the limit is refused before any of the body is read.
  if (t.reply_limit < static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.reply_limit));
  detail::set_callbacks(easy, &t, {&on_header, &on_body, &on_progress});

  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  const CURLcode rc = curl_easy_perform(easy);
  // Options point at locals; drop them before returning.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      log_failure(request, detail::kTooLargeCause);
      return Err(
          HttpError{HttpError::Kind::Body, std::nullopt, std::string(detail::kTooLargeCause)});
    }
    std::string cause = t.stall.stalled() ? std::string(detail::kStalledCause)
                        : t.rate.slow()   ? std::string(detail::kSlowCause)
                                          : curl_easy_strerror(rc);
    log_failure(request,
                t.stall.stalled() || t.rate.slow() ? cause : transfer_cause(easy, rc, error_text));
    if (t.head_complete || t.sink_aborted)
      return Err(HttpError{HttpError::Kind::Body, std::nullopt, std::move(cause)});
    return Err(send_error(std::move(cause)));
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = status;
  return std::move(t.response);
}

}  // namespace

std::string HttpError::describe() const {
  switch (kind) {
    case Kind::Builder:
      return "builder error";
    case Kind::Request:
      return url ? fmt::format("error sending request for url ({})", *url)
                 : std::string("error sending request");
    case Kind::Body:
      return "request or response body error";
    case Kind::Decode:
      return "error decoding response body";
  }
  return "builder error";
}

std::shared_ptr<HttpClient> HttpClient::create(HeaderList default_headers,
                                               HttpClientOptions options) {
  // TLS starts here, on the thread that builds the client, rather than inside the first
  // transfer on a pool thread: OpenSSL's first start leaves that thread's error state behind
  // when the thread later ends. Only when the program calls the shared OpenSSL, which libcurl
  // shares: a program with its own copy linked in (the headless one) would start a copy no
  // transfer uses, on its way to the first window.
  if (::dlsym(RTLD_DEFAULT, "OPENSSL_init_ssl") != nullptr)
    OPENSSL_init_ssl(OPENSSL_INIT_ENGINE_ALL_BUILTIN | OPENSSL_INIT_LOAD_CONFIG, nullptr);
  return std::shared_ptr<HttpClient>(
      new HttpClient(std::move(default_headers), std::move(options)));
}

HttpClient::HttpClient(HeaderList default_headers, HttpClientOptions options)
    : default_headers_(std::move(default_headers)),
      options_(std::move(options)),
      shared_(std::make_unique<Handle>()) {}

HttpClient::~HttpClient() = default;

Result<HttpResponse, HttpError> HttpClient::execute(const HttpRequest& request,
                                                    const ChunkSink& sink) {
  std::unique_lock lock(shared_->busy, std::try_to_lock);
  if (lock.owns_lock()) return perform(shared_->get(), default_headers_, options_, request, sink);
  // Another transfer (a stream, an upload) holds the shared handle: use a private one.
  Handle own;
  return perform(own.get(), default_headers_, options_, request, sink);
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b <= 8) || (b >= 10 && b <= 31) || b == 127;
  });
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= '0' && b <= '9') return true;
    if ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

}  // namespace zephyn::im_request_client
