/*
 * Turns the three blocking request calls into awaitables by running each inside `blocking`. Each
 * lambda captures the coroutine's parameters by reference; they live in the coroutine frame, which
 * stays alive while the coroutine is suspended in the co_await.
 */
#include "im_request_client/async_request.h"

namespace zephyn::im_request_client {

Awaitable<DataResult> send_request(ImRequestClient& client, ImUrl kind,
                                   std::optional<nlohmann::json> body,
                                   std::optional<nlohmann::json> query) {
  co_return co_await blocking([&] {
    // An absent optional is passed on as a null pointer, and a present one as a pointer into the
    // frame's copy.
    return send_request_blocking(client, kind, body ? &*body : nullptr, query ? &*query : nullptr);
  });
}

Awaitable<DataResult> send_request_text(ImRequestClient& client, ImUrl kind, std::string body_json,
                                        std::optional<nlohmann::json> query,
                                        ApiResultOptions options) {
  co_return co_await blocking([&] {
    // `options` travels unchanged to the blocking text variant.
    return send_request_text_blocking(client, kind, body_json, query ? &*query : nullptr, options);
  });
}

Awaitable<Result<void, RequestError>> refresh_access_token(const ImRequestClient& client) {
  co_return co_await blocking([&] { return refresh_access_token_blocking(client); });
}

}  // namespace zephyn::im_request_client
