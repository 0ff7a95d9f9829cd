/*
 * Turns a base URL, path, JSON body and optional query into checked HttpRequest values, sends them
 * through the shared HttpClient, and maps each backend code to data, a retry or a RequestError.
 * The builder adds the current token as a "token" header and records that token's version. decide
 * later passes this version to renew_after when a 406 asks for a renewal, and it counts renewals
 * in the caller's `refreshes`. exchange_refresh_token builds its own POST without a token header
 * and reads the new token pair from the reply envelope.
 */
#include "im_request_client/im_request_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstdint>

#include "base/json_write.h"
#include "base/log.h"
#include "im_request_client/curl_transfer.h"
#include "im_request_client/query.h"

namespace zephyn::im_request_client {
namespace {

// On this path, decide treats 401 and 406 as data rather than as failures.
constexpr std::string_view kLogoutPath = "oauth/anyUser/logout";

// "{base}/{path}" must read as an absolute http(s) URL with a host; nothing is trimmed or escaped.
Result<std::string, HttpError> join_url(std::string_view base_url, std::string_view path) {
  std::string url = fmt::format("{}/{}", base_url, path);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Err(HttpError::builder("relative URL without a base or invalid URL"));
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https)
    return Err(HttpError::builder("URL scheme is not allowed"));
  if (!parsed->has_authority() || parsed->encoded_host().empty())
    return Err(HttpError::builder("URL has no host"));
  return url;
}

}  // namespace

ImRequestClient make_im_request_client(std::string base_url, std::string authorization,
                                       HttpClientOptions options) {
  // The client sends these defaults with every request; a request header of the same name
  // overrides them.
  HeaderList defaults{{"Content-Type", "application/json"},
                      {"Authorization", std::move(authorization)}};
  ImRequestClient client;
  client.base = std::make_shared<BaseUrl>(std::move(base_url));
  client.http = HttpClient::create(std::move(defaults), std::move(options));
  return client;
}

RequestBuilder build_request_text(const ImRequestClient& client, HttpMethod method,
                                  std::string_view path, std::string body_json,
                                  const nlohmann::json* query, const HeaderList* extra_headers) {
  // Same as the next overload, with the client's own base URL.
  return build_request_text(client, client.base_url(), method, path, std::move(body_json), query,
                            extra_headers);
}

RequestBuilder build_request_text(const ImRequestClient& client, std::string_view base_url,
                                  HttpMethod method, std::string_view path, std::string body_json,
                                  const nlohmann::json* query, const HeaderList* extra_headers) {
  RequestBuilder builder;
  auto url = join_url(base_url, path);
  if (!url) {
    builder.request = Err(url.error());
    return builder;
  }
  HttpRequest request;
  request.method = method;
  request.url = std::move(*url);
  // Without a token source the default Use is taken, so no token header is added.
  const TokenSource::Use use =
      client.tokens ? client.tokens->token_for_request() : TokenSource::Use{};
  // The version is kept even when there is no token, so the caller can hand it to decide.
  builder.token_version = use.version;
  if (use.token) {
    // The token is checked like any header value, so a line feed in it cannot start a second
    // header.
    if (!is_valid_header_value(*use.token)) {
      builder.request = Err(HttpError::builder("invalid header value"));
      return builder;
    }
    request.headers.emplace_back("token", *use.token);
  }
  if (extra_headers) {
    for (const auto& [name, value] : *extra_headers) {
      // One bad pair fails the whole request; no header is dropped silently.
      if (!is_valid_header_name(name) || !is_valid_header_value(value)) {
        builder.request = Err(HttpError::builder("invalid header name or value"));
        return builder;
      }
      request.headers.emplace_back(name, value);
    }
  }
  request.body = std::move(body_json);
  const bool has_content_type = std::any_of(
      request.headers.begin(), request.headers.end(),
      [](const auto& h) { return detail::header_name_equals(h.first, "Content-Type"); });
  // JSON is the default content type only when neither the token nor the extra headers set one,
  // and then it follows them.
  if (!has_content_type) request.headers.emplace_back("Content-Type", "application/json");
  if (query) {
    auto pairs = serialize_query(*query);
    if (!pairs) {
      builder.request = Err(HttpError::builder(pairs.error()));
      return builder;
    }
    if (!pairs->empty()) {
      request.url += request.url.find('?') == std::string::npos ? '?' : '&';
      request.url += *pairs;
    }
  }
  builder.request = std::move(request);
  return builder;
}

RequestBuilder build_request(const ImRequestClient& client, HttpMethod method,
                             std::string_view path, const nlohmann::json* body,
                             const nlohmann::json* query, const HeaderList* extra_headers) {
  // A missing body is sent as the empty object "{}", never as an empty body.
  std::string text = body ? json::dump(*body) : std::string("{}");
  return build_request_text(client, method, path, std::move(text), query, extra_headers);
}

std::string format_network_error(const HttpError& error) {
  return fmt::format("network_error: {}", error.describe());
}

std::string RequestError::text() const {
  switch (kind) {
    case Kind::SignInAgain:
      return std::string(kReloginText);
    case Kind::RefreshExhausted:
      return std::string(kRefreshExhaustedText);
    case Kind::Network:
    case Kind::Undecodable:
      // Only these two kinds carry the network prefix; a Backend error returns the server's
      // message bare.
      return fmt::format("network_error: {}", detail);
    case Kind::Backend:
      break;
  }
  return detail;
}

bool RequestError::asks_to_sign_in_again() const {
  // A backend message that contains the relogin text also asks for a new sign-in, not only the
  // SignInAgain kind.
  return kind == Kind::SignInAgain ||
         (kind == Kind::Backend && detail.find(kReloginText) != std::string::npos);
}

namespace detail {

Result<HttpResponse, HttpError> execute(const ImRequestClient& client, const HttpRequest& request) {
  // A client without a transport fails as a builder error, before anything is sent.
  if (!client.http) return Err(HttpError::builder("no HTTP client"));
  return client.http->execute(request);
}

Decision decide(const ImRequestClient& client, std::string_view base_url, const Endpoint& ep,
                std::optional<std::int32_t> code, const std::optional<std::string>& msg,
                std::uint8_t& refreshes, std::uint64_t token_version) {
  const bool is_logout = ep.path == kLogoutPath;
  auto log_failure = [&] {
    logging::error(kLogTarget, "{}; 方法: {}; 失败信息: {}",
                   fmt::format("{}/{}", base_url, ep.path), method_name(ep.method),
                   msg.value_or(""));
  };
  // An absent code equals none of 200, 401 or 406, so it ends in a Backend failure with the
  // message or "".
  if (code == 200) return {Decision::Data, {}};
  if (code == 401) {
    if (is_logout) return {Decision::Data, {}};
    log_failure();
    return {Decision::Fail, RequestError::sign_in_again()};
  }
  if (code == 406) {
    if (is_logout) return {Decision::Data, {}};
    // The third 406 in one flow fails: after two renewals `refreshes` is 2, so no further retry is
    // made.
    if (refreshes >= 2) return {Decision::Fail, RequestError::refresh_exhausted()};
    if (!client.tokens) return {Decision::Fail, RequestError::sign_in_again()};
    // A failed renewal ends the flow with the renewal's own error; the counter is not raised.
    if (auto renewed = client.tokens->renew_after(client, token_version); !renewed)
      return {Decision::Fail, renewed.error()};
    ++refreshes;
    return {Decision::Retry, {}};
  }
  log_failure();
  return {Decision::Fail, RequestError::backend(msg.value_or(""))};
}

}  // namespace detail

DataResult send_request_text_blocking(ImRequestClient& client, ImUrl kind,
                                      const std::string& body_json, const nlohmann::json* query,
                                      ApiResultOptions options) {
  return run_request_flow<ApiResult>(client, kind, body_json, query, [&](const HttpResponse& r) {
    return parse_api_result(r, options);
  });
}

DataResult send_request_blocking(ImRequestClient& client, ImUrl kind, const nlohmann::json* body,
                                 const nlohmann::json* query) {
  std::string text = body ? json::dump(*body) : std::string("{}");
  return send_request_text_blocking(client, kind, text, query);
}

Result<RenewedPair, RequestError> exchange_refresh_token(
    const ImRequestClient& client, const std::optional<std::string>& refresh_token) {
  const Endpoint& ep = endpoint(ImUrl::RefreshToken);
  auto url = join_url(client.base_url(), ep.path);
  // The missing-token check comes before the URL check, so a missing or empty refresh token asks
  // for a new sign-in even when the URL is bad.
  if (!refresh_token || refresh_token->empty()) return Err(RequestError::sign_in_again());
  if (!url) return Err(RequestError::network(url.error()));
  if (!client.http) return Err(RequestError::network(HttpError::builder("no HTTP client")));

  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = std::move(*url);
  // No "token" header is added here; the body carries the refresh token instead.
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json::dump(nlohmann::json{{"refreshToken", *refresh_token}});
  auto response = client.http->execute(request);
  if (!response) return Err(RequestError::network(response.error()));
  auto envelope = parse_api_result(*response);
  if (!envelope) return Err(RequestError::undecodable(envelope.error()));

  // Only an explicit false fails here; when success is absent, the code goes on to read data.
  if (envelope->success == false) return Err(RequestError::sign_in_again());
  if (!envelope->data) {
    logging::error(kLogTarget, "刷新token失败: 响应缺少 data 字段");
    return Err(RequestError::sign_in_again());
  }
  const nlohmann::json& data = *envelope->data;
  auto token = data.is_object() ? data.find("token") : data.end();
  if (!data.is_object() || token == data.end() || !token->is_string()) {
    logging::error(kLogTarget, "刷新token失败: 响应缺少 token 字段");
    return Err(RequestError::sign_in_again());
  }
  RenewedPair renewed{token->get<std::string>(), std::nullopt};
  // A new refresh token is taken only when it is a non-empty string; otherwise it stays nullopt.
  if (auto refresh = data.find("refreshToken"); refresh != data.end() && refresh->is_string() &&
                                                !refresh->get_ref<const std::string&>().empty()) {
    renewed.refresh_token = refresh->get<std::string>();
  }
  return renewed;
}

Result<void, RequestError> refresh_access_token_blocking(const ImRequestClient& client) {
  if (!client.tokens) return Err(RequestError::sign_in_again());
  // Passes the version of the token now in use, so renew_after sees the same argument that decide
  // would pass for it.
  return client.tokens->renew_after(client, client.tokens->token_for_request().version);
}

}  // namespace zephyn::im_request_client
