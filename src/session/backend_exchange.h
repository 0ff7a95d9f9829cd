// One backend exchange of the conversation, room, member and contact commands: the request
// client held for the whole exchange (renewals and resends included), the reply's `data`
// decoded strictly as the endpoint's type, and a renewed token pair stored after a success.
// Results are stored only while the signed-in user and the database are still those the call
// started with (Session::lock_for_store).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "base/async.h"
#include "base/error.h"
#include "im_request_client/api_result.h"
#include "im_request_client/im_request_client.h"
#include "im_request_client/model/api_result.h"
#include "im_request_client/request_errors.h"
#include "session/session.h"

namespace zephyn::session {

// The typed request flow of the room, member and contact calls: the envelope and its `data`
// read in one strict pass over the reply text, `success` required, so a repeated key or a
// `data` of the wrong type fails whatever the code.
template <class T>
Result<std::optional<T>, im_request_client::RequestError> send_typed_blocking(
    im_request_client::ImRequestClient& client, im_request_client::ImUrl kind,
    const std::string& body_json, const nlohmann::json* query) {
  using im_request_client::HttpResponse;
  return im_request_client::run_request_flow<model::ApiResult<T>>(
      client, kind, body_json, query, [](const HttpResponse& r) {
        return im_request_client::decode_typed_api_result<T>(
            r.body, im_request_client::SuccessField::Required);
      });
}

// One exchange for `owner`: the reply's `data` (none when absent or null) or the request
// path's error; Cancelled with kUserChangedText, without sending, when the pair is another
// user's. A renewed pair is stored only after a success.
template <class T>
Awaitable<AppResult<std::optional<T>>> exchange(Session session, CallOwner owner,
                                                im_request_client::ImUrl kind,
                                                std::string body_json,
                                                std::optional<nlohmann::json> query) {
  auto send = [&](im_request_client::ImRequestClient& client) {
    return blocking([&, c = &client] {
      return send_typed_blocking<T>(*c, kind, body_json, query ? &*query : nullptr);
    });
  };
  auto result = co_await session.exchange(owner, std::move(send));
  if (!result) co_return fail(AppError::Kind::Cancelled, std::string(kUserChangedText));
  if (!*result) co_return Err(im_request_client::app_error_of(result->error()));
  co_return std::move(**result);
}

}  // namespace zephyn::session
