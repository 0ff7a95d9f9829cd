// Awaitable forms of the request flow: the transfers run on the blocking pool while the
// calling coroutine waits. The caller still holds AppData::request_client throughout.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/async_runtime.h"
#include "im_request_client/im_request_client.h"

namespace zephyn::im_request_client {

Awaitable<DataResult> send_request(ImRequestClient& client, ImUrl kind,
                                   std::optional<nlohmann::json> body,
                                   std::optional<nlohmann::json> query);

Awaitable<DataResult> send_request_text(ImRequestClient& client, ImUrl kind, std::string body_json,
                                        std::optional<nlohmann::json> query,
                                        ApiResultOptions options = {});

Awaitable<Result<void, RequestError>> refresh_access_token(const ImRequestClient& client);

}  // namespace zephyn::im_request_client
