// HttpClient: the shared HTTP transport of the backend client, over one reused libcurl handle.
// TLS is always verified; redirects are never followed; every transfer is bounded by a
// connect time-out and an abort when no byte has moved for a while. A buffered request is also
// bounded in total time, in its least average rate and in the size of its reply, so that a
// peer can neither hold the client nor fill the memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "im_request_client/endpoints.h"

namespace zephyn::im_request_client {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{15000};
  // The transfer is aborted when no byte has moved for this long (head or body).
  std::chrono::milliseconds stall_timeout{60000};
  // execute() only (streamed answers and uploads keep the stall rule alone): the whole
  // exchange must end within this; none for no limit.
  std::optional<std::chrono::milliseconds> total_timeout{std::chrono::seconds(120)};
  // execute() only: over every stall_timeout window, at least this many bytes per second must
  // move (in both directions together); 0 for no such rule. Catches a reply that trickles
  // just fast enough to escape the stall rule.
  std::uint64_t min_average_rate = 64;
  // The largest reply body execute() takes (buffered or handed to a sink); the transfer fails
  // as soon as more arrives. A request may set its own limit.
  std::uint64_t max_reply_bytes = std::uint64_t{64} << 20;
  // The largest single event of a server-sent-event stream read through this client.
  std::size_t max_event_bytes = std::size_t{1} << 20;
  // Trust anchors in PEM. Unset: $CURL_CA_BUNDLE when set, else the system store.
  std::optional<std::filesystem::path> ca_file;
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;     // absolute http(s) URL, already checked
  HeaderList headers;  // override the client's default headers of the same name
  std::string body;    // sent with every method, GET and DELETE included
  // Replaces the client's max_reply_bytes for this request; kNoReplyLimit lifts the cap for a
  // caller that decodes the body as it arrives instead of keeping it whole.
  std::optional<std::uint64_t> max_reply_bytes;
};

inline constexpr std::uint64_t kNoReplyLimit = std::numeric_limits<std::uint64_t>::max();

struct HttpResponse {
  long status = 0;
  HeaderList headers;
  std::string body;
};

// A failure of the HTTP layer, described the way the front end sees it.
struct HttpError {
  enum class Kind {
    Builder,  // the request could not be built: URL, header value, query or body
    Request,  // connecting, TLS, sending, or no reply head
    Body,     // the reply head came but reading the body failed
    Decode,   // the body is not what the caller expects
  };
  Kind kind = Kind::Builder;
  std::optional<std::string> url;  // set for Request failures
  std::string cause;               // for debugging only; never shown to the user

  // "builder error", "error sending request for url (…)", "request or response body error",
  // "error decoding response body".
  std::string describe() const;

  static HttpError builder(std::string cause) {
    return {Kind::Builder, std::nullopt, std::move(cause)};
  }
  static HttpError decode(std::string cause) {
    return {Kind::Decode, std::nullopt, std::move(cause)};
  }
};

class HttpClient {
 public:
  // Receives body bytes as they arrive; return false to abort the transfer.
  using ChunkSink = std::function<bool(long status, std::string_view chunk)>;

  static std::shared_ptr<HttpClient> create(HeaderList default_headers,
                                            HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Blocking: run it on the blocking pool, never on a runtime thread.
  // The reply is complete in memory unless `sink` is given, in which case the body goes to it.
  Result<HttpResponse, HttpError> execute(const HttpRequest& request, const ChunkSink& sink = {});

  const HeaderList& default_headers() const { return default_headers_; }
  const HttpClientOptions& options() const { return options_; }

 private:
  struct Handle;
  HttpClient(HeaderList default_headers, HttpClientOptions options);

  HeaderList default_headers_;
  HttpClientOptions options_;
  std::unique_ptr<Handle> shared_;  // reused for connection reuse; a busy handle is not shared
};

// Whether `value` may be sent as a header value: bytes 0-8, 10-31 and 127 are refused
// (a line feed in a token must never turn into a second header).
bool is_valid_header_value(std::string_view value);
// Whether `name` is a header field name (RFC 9110 token).
bool is_valid_header_name(std::string_view name);

}  // namespace zephyn::im_request_client
