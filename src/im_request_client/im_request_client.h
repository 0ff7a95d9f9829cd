// ImRequestClient and the backend request flow: build a request, send it, read the envelope,
// renew an expired token (at most twice) and resend, and turn failures into the texts the
// front end shows.
//
// The client keeps no token pair: it reads the access token from its TokenSource for every
// request and asks the source to renew it. Callers hold AppData::request_client for a whole
// call, renewals and resends included, so that backend calls run one at a time. The *_blocking
// functions do network I/O on the calling thread; coroutine callers use the awaitable forms in
// im_request_client/async_request.h, which run them on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "im_request_client/api_result.h"
#include "im_request_client/endpoints.h"
#include "im_request_client/http_client.h"

namespace zephyn::im_request_client {

inline constexpr std::string_view kLogTarget = "zephyn_app_lib::im_request_client";

inline constexpr std::string_view kReloginText = "请重新登录";
inline constexpr std::string_view kRefreshExhaustedText = "token过期，刷新token失败";

// Why a backend call failed. Callers decide on `kind`; text() is what the front end and the log
// see, made here only.
struct RequestError {
  enum class Kind {
    SignInAgain,       // code 401, or a renewal without a refresh token or a usable answer
    RefreshExhausted,  // still expired after two renewals
    Network,           // the request could not be built, sent or answered
    Undecodable,       // the reply is not the envelope, or its `data` not the expected record
    Backend,           // any other code; `detail` is the envelope's `msg`
  };
  Kind kind;
  // Network and Undecodable: the transport's description; Backend: the backend's message.
  std::string detail;

  static RequestError sign_in_again() { return {Kind::SignInAgain, {}}; }
  static RequestError refresh_exhausted() { return {Kind::RefreshExhausted, {}}; }
  static RequestError network(const HttpError& e) { return {Kind::Network, e.describe()}; }
  static RequestError undecodable(const HttpError& e) { return {Kind::Undecodable, e.describe()}; }
  static RequestError backend(std::string msg) { return {Kind::Backend, std::move(msg)}; }

  // "请重新登录", "token过期，刷新token失败", "network_error: …" or the backend's message.
  std::string text() const;
  // The call failed for want of a valid sign-in: the kind says so, or the backend's own
  // message asks for it.
  bool asks_to_sign_in_again() const;
  // No answer came that could be read: the network or the reply failed, not the sign-in.
  bool is_transport() const { return kind == Kind::Network || kind == Kind::Undecodable; }
};

struct ImRequestClient;

// The backend's base URL, shared by the client and the settings: replaced at once, without
// waiting for a call in progress, which keeps the URL it started with. No check of a trailing
// "/" is made anywhere.
class BaseUrl {
 public:
  explicit BaseUrl(std::string url = {}) : url_(std::move(url)) {}
  std::string get() const {
    std::lock_guard lock(mu_);
    return url_;
  }
  void set(std::string url) {
    std::lock_guard lock(mu_);
    url_ = std::move(url);
  }

 private:
  mutable std::mutex mu_;
  std::string url_;
};

// Where the client takes the access token from: the one owner of the token pair (the session's
// credentials). Safe to call from any thread.
class TokenSource {
 public:
  // The access token a request carries (none: no `token` header) and the version of the pair
  // it was read from; every change of the pair makes a new version.
  struct Use {
    std::optional<std::string> token;
    std::uint64_t version = 0;
  };

  virtual ~TokenSource() = default;
  virtual Use token_for_request() const = 0;
  // A request that carried version `seen` was told its token expired. Succeeds at once when
  // the pair changed since (the request is sent again with the new one); otherwise renews the
  // pair with `client`, once however many requests ask at the same time: the others wait for
  // that renewal and share its outcome. A failure leaves the pair as it was.
  virtual Result<void, RequestError> renew_after(const ImRequestClient& client,
                                                 std::uint64_t seen) = 0;
};

struct ImRequestClient {
  std::shared_ptr<BaseUrl> base;
  std::shared_ptr<HttpClient> http;     // shared, thread-safe; default headers live here
  std::shared_ptr<TokenSource> tokens;  // none: requests carry no token and cannot renew one

  std::string base_url() const { return base ? base->get() : std::string(); }
};

// The client of a new process: default headers Content-Type "application/json" and
// Authorization `authorization` (the client credentials, already Base64-encoded as "Basic …"
// or whatever the caller decides to send), and no token source.
ImRequestClient make_im_request_client(std::string base_url, std::string authorization,
                                       HttpClientOptions options = {});

// A request ready to send, or the building failure it carries, and the version of the token
// pair whose access token it carries.
struct RequestBuilder {
  Result<HttpRequest, HttpError> request = Err(HttpError::builder("not built"));
  std::uint64_t token_version = 0;
};

// One request: URL "{base_url}/{path}", the `token` header when the source has a token (even
// empty), the body as JSON ("{}" when none) and the query as form-encoded pairs.
RequestBuilder build_request(const ImRequestClient& client, HttpMethod method,
                             std::string_view path, const nlohmann::json* body,
                             const nlohmann::json* query,
                             const HeaderList* extra_headers = nullptr);

// The same with a body already written as JSON text (typed records).
RequestBuilder build_request_text(const ImRequestClient& client, HttpMethod method,
                                  std::string_view path, std::string body_json,
                                  const nlohmann::json* query,
                                  const HeaderList* extra_headers = nullptr);
// The same on a base URL the caller read once for a whole call.
RequestBuilder build_request_text(const ImRequestClient& client, std::string_view base_url,
                                  HttpMethod method, std::string_view path, std::string body_json,
                                  const nlohmann::json* query,
                                  const HeaderList* extra_headers = nullptr);

// "network_error: {description}".
std::string format_network_error(const HttpError& error);

using DataResult = Result<std::optional<nlohmann::json>, RequestError>;

// One backend call through the envelope decisions: 200 gives `data` (nullopt when absent or
// null); 401 and 406 on the logout call give `data` too; 401 fails with "请重新登录"; 406
// renews the token and resends, at most twice; any other code fails with `msg`.
DataResult send_request_blocking(ImRequestClient& client, ImUrl kind, const nlohmann::json* body,
                                 const nlohmann::json* query);

// The same flow for a typed body already written as JSON text. With strict_data_keys a
// key repeated inside `data` makes the reply undecodable, as for any typed record.
DataResult send_request_text_blocking(ImRequestClient& client, ImUrl kind,
                                      const std::string& body_json, const nlohmann::json* query,
                                      ApiResultOptions options = {});

namespace detail {

// What one envelope means for the call; Retry after a successful renewal. `base_url` is the
// one the call was sent to; `token_version` the version of the pair the request carried.
struct Decision {
  enum Kind { Data, Fail, Retry } kind;
  std::optional<RequestError> error;
};
Decision decide(const ImRequestClient& client, std::string_view base_url, const Endpoint& ep,
                std::optional<std::int32_t> code, const std::optional<std::string>& msg,
                std::uint8_t& refreshes, std::uint64_t token_version);
Result<HttpResponse, HttpError> execute(const ImRequestClient& client, const HttpRequest& request);

}  // namespace detail

// The flow with the envelope read by `read_envelope(const HttpResponse&)`, which returns
// Result<Envelope, HttpError> for an envelope with `code`, `msg` and an optional `data`
// (model::ApiResult<T> for typed records, read in one pass). Used by the typed request paths.
// `max_reply_bytes` replaces the client's reply cap for these requests (kNoReplyLimit for a
// reader that decodes the reply without keeping it whole).
template <class Envelope, class Reader>
auto run_request_flow(ImRequestClient& client, ImUrl kind, const std::string& body_json,
                      const nlohmann::json* query, Reader&& read_envelope,
                      std::optional<std::uint64_t> max_reply_bytes = std::nullopt)
    -> Result<decltype(std::declval<Envelope&>().data), RequestError> {
  const Endpoint& ep = endpoint(kind);
  // Read once: a new base URL applies to the calls that start after it was set.
  const std::string base_url = client.base_url();
  std::uint8_t refreshes = 0;
  for (;;) {
    RequestBuilder builder =
        build_request_text(client, base_url, ep.method, ep.path, body_json, query);
    if (!builder.request) return Err(RequestError::network(builder.request.error()));
    builder.request->max_reply_bytes = max_reply_bytes;
    auto response = detail::execute(client, *builder.request);
    if (!response) return Err(RequestError::network(response.error()));
    Result<Envelope, HttpError> envelope = read_envelope(*response);
    if (!envelope) return Err(RequestError::undecodable(envelope.error()));
    detail::Decision d = detail::decide(client, base_url, ep, envelope->code, envelope->msg,
                                        refreshes, builder.token_version);
    if (d.kind == detail::Decision::Data) return std::move(envelope->data);
    if (d.kind == detail::Decision::Fail) return Err(std::move(*d.error));
  }
}

// What the refresh endpoint gave for a refresh token: the new access token, and a new refresh
// token when the reply carried a non-empty one.
struct RenewedPair {
  std::string token;
  std::optional<std::string> refresh_token;
};

// The refresh exchange alone: POST {"refreshToken": …} without a `token` header, and the
// reading of its reply. Fails with SignInAgain (no or an empty refresh token, nothing sent;
// `success` false; no usable `data`, logged), Network or Undecodable. Changes no pair.
Result<RenewedPair, RequestError> exchange_refresh_token(
    const ImRequestClient& client, const std::optional<std::string>& refresh_token);

// Renews the source's pair now (waiting for a renewal already under way instead of starting a
// second one). Fails as exchange_refresh_token does, or with SignInAgain without a source.
Result<void, RequestError> refresh_access_token_blocking(const ImRequestClient& client);

}  // namespace zephyn::im_request_client
