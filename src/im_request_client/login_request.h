// The sign-in request: the request flow with LoginReq as the body and LoginResp as `data`.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/async_runtime.h"
#include "im_request_client/im_request_client.h"
#include "im_request_client/model/login.h"

namespace zephyn::im_request_client {

using LoginResult = Result<std::optional<model::LoginResp>, RequestError>;

// The body is the LoginReq in its written form (all eleven keys in order, absent ones as null),
// or "{}" without one. Code 200 gives the record, or nullopt when `data` is null or missing;
// a `data` that is not a LoginResp makes the whole reply undecodable ("network_error: …").
LoginResult send_login_request_blocking(ImRequestClient& client, ImUrl kind,
                                        const model::LoginReq* body, const nlohmann::json* query);

Awaitable<LoginResult> send_login_request(ImRequestClient& client, ImUrl kind,
                                          std::optional<model::LoginReq> body,
                                          std::optional<nlohmann::json> query);

}  // namespace zephyn::im_request_client
