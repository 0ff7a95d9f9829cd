/*
 * Sends the sign-in request through run_request_flow. The LoginReq is encoded once, before the
 * flow, so every resend after a token renewal carries the same text, and each reply is decoded in
 * one pass as an ApiResult of LoginResp.
 */
#include "im_request_client/login_request.h"

#include "base/json.h"
#include "im_request_client/model/api_result.h"

namespace zephyn::im_request_client {

LoginResult send_login_request_blocking(ImRequestClient& client, ImUrl kind,
                                        const model::LoginReq* body, const nlohmann::json* query) {
  const std::string body_json = body ? json::encode(*body) : std::string("{}");
  return run_request_flow<model::ApiResult<model::LoginResp>>(
      client, kind, body_json, query,
      [](const HttpResponse& r) -> Result<model::ApiResult<model::LoginResp>, HttpError> {
        auto envelope = model::decode_api_result<model::LoginResp>(r.body);
        // A decoding failure is wrapped as an HttpError, which run_request_flow reports as
        // Undecodable.
        if (!envelope) return Err(HttpError::decode(std::move(envelope.error())));
        return std::move(*envelope);
      });
}

Awaitable<LoginResult> send_login_request(ImRequestClient& client, ImUrl kind,
                                          std::optional<model::LoginReq> body,
                                          std::optional<nlohmann::json> query) {
  // The lambda refers to body and query in the coroutine frame, which lasts until the awaited call
  // returns.
  co_return co_await blocking([&] {
    return send_login_request_blocking(client, kind, body ? &*body : nullptr,
                                       query ? &*query : nullptr);
  });
}

}  // namespace zephyn::im_request_client
