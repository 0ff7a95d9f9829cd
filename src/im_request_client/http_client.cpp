#include "im_request_client/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace zephyn::im_request_client {
namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct Transfer {
  const HttpClient::ChunkSink* sink = nullptr;
  HttpResponse response;
  bool head_complete = false;
  bool sink_aborted = false;
  std::chrono::steady_clock::time_point last_activity;
  curl_off_t last_bytes = 0;
  std::chrono::milliseconds stall_timeout{0};
  bool stalled = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after "100 Continue" or a proxy's head) starts a new head.
    t->response.headers.clear();
    t->head_complete = false;
    auto sp = line.find(' ');
    t->response.status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
  } else if (trim(line).empty()) {
    if (t->response.status >= 200) t->head_complete = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->sink && *t->sink) {
    if (!(*t->sink)(t->response.status, std::string_view(data, n))) {
      t->sink_aborted = true;
      return 0;  // makes libcurl stop with a write error
    }
  } else {
    t->response.body.append(data, n);
  }
  return n;
}

// Aborts when no byte has moved for the stall time-out, with millisecond precision
// (libcurl's own low-speed check only counts whole seconds).
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  const curl_off_t moved = dlnow + ulnow;
  if (moved != t->last_bytes) {
    t->last_bytes = moved;
    t->last_activity = now;
    return 0;
  }
  if (now - t->last_activity >= t->stall_timeout) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

struct HttpClient::Handle {
  CURL* easy = nullptr;
  std::mutex busy;
  Handle() : easy(curl_easy_init()) {}
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
  }
};

namespace {

Result<HttpResponse, HttpError> perform(CURL* easy, const HeaderList& defaults, const HttpClientOptions& options,
                                        const HttpRequest& request, const HttpClient::ChunkSink& sink) {
  auto send_error = [&](std::string cause) {
    return HttpError{HttpError::Kind::Request, request.url, std::move(cause)};
  };
  if (!easy) return Err(send_error("curl_easy_init failed"));
  curl_easy_reset(easy);

  // Request headers first, then the defaults the request did not set itself.
  HeaderList merged = request.headers;
  for (const auto& [name, value] : defaults) {
    bool overridden = std::any_of(merged.begin(), merged.end(), [&](const auto& h) { return iequals(h.first, name); });
    if (!overridden) merged.emplace_back(name, value);
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      headers.release();
      headers.reset(next);
    }
  };
  bool has_content_type = false;
  for (const auto& [name, value] : merged) {
    if (iequals(name, "Content-Type")) has_content_type = true;
    // "Name;" is libcurl's way of sending a header with an empty value ("Name:" would drop it).
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!has_content_type) append("Content-Type:");  // no form-encoded default from libcurl
  append("Expect:");

  Transfer t;
  t.sink = &sink;
  t.stall_timeout = options.stall_timeout;
  t.last_activity = std::chrono::steady_clock::now();

  const auto stall_seconds = std::max<long>(1, static_cast<long>((options.stall_timeout.count() + 999) / 1000));
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string ca;
  if (options.ca_file) {
    ca = options.ca_file->string();
  } else if (const char* env = std::getenv("CURL_CA_BUNDLE"); env && *env) {
    ca = env;
  }
  if (!ca.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stall_seconds);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string(method_name(request.method)).c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(easy);
  // Options point at locals; drop them before returning.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  if (rc != CURLE_OK) {
    std::string cause = t.stalled ? "no data moved within the stall time-out" : curl_easy_strerror(rc);
    if (t.head_complete || t.sink_aborted) return Err(HttpError{HttpError::Kind::Body, std::nullopt, std::move(cause)});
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
    case Kind::Builder: return "builder error";
    case Kind::Request:
      return url ? fmt::format("error sending request for url ({})", *url) : std::string("error sending request");
    case Kind::Body: return "request or response body error";
    case Kind::Decode: return "error decoding response body";
  }
  return "builder error";
}

std::shared_ptr<HttpClient> HttpClient::create(HeaderList default_headers, HttpClientOptions options) {
  global_init_once();
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(default_headers), std::move(options)));
}

HttpClient::HttpClient(HeaderList default_headers, HttpClientOptions options)
    : default_headers_(std::move(default_headers)), options_(std::move(options)), shared_(std::make_unique<Handle>()) {}

HttpClient::~HttpClient() = default;

Result<HttpResponse, HttpError> HttpClient::execute(const HttpRequest& request, const ChunkSink& sink) {
  std::unique_lock lock(shared_->busy, std::try_to_lock);
  if (lock.owns_lock()) return perform(shared_->easy, default_headers_, options_, request, sink);
  // Another transfer (a stream, an upload) holds the shared handle: use a private one.
  Handle own;
  return perform(own.easy, default_headers_, options_, request, sink);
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
