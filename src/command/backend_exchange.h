// One backend exchange of the conversation, room and member commands: the caller's user id,
// the request client held for the whole exchange (renewals and resends included), the reply's
// `data` decoded strictly as the endpoint's type, and a renewed token pair stored after a
// success. Results are stored only while the signed-in user and the database are still those
// the call started with.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/async.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "command/command_errors.h"
#include "configuration/database.h"
#include "context/app_data.h"
#include "im_request_client/api_result.h"
#include "im_request_client/im_request_client.h"
#include "im_request_client/model/api_result.h"
#include "session/credentials.h"
#include "session/token_store.h"

namespace zephyn::command {

using session::kUserChangedText;

// The shared fields an exchange uses; copies share them.
struct ExchangeHandles {
  std::shared_ptr<AsyncRwLock<configuration::DatabaseConnection>> db;
  std::shared_ptr<AsyncMutex<im_request_client::ImRequestClient>> client;
  std::shared_ptr<AsyncMutex<UserSession>> session;
  std::shared_ptr<session::Credentials> credentials;
};
ExchangeHandles exchange_handles(const AppData& data);

using session::CallOwner;

// Copies the signed-in user's id (the session mutex only for the copy).
Awaitable<std::string> signed_in_uid(const ExchangeHandles& h);
// The id and, under a brief read lock, the current database file.
Awaitable<CallOwner> begin_call(const ExchangeHandles& h);

// The database read-locked for storing a call's result, or none when the signed-in user or the
// database has changed since the call began (logged at Warn under `target`). The session mutex
// is released before the read lock is taken.
Awaitable<std::optional<ReadGuard<configuration::DatabaseConnection>>> lock_for_store(
    const ExchangeHandles& h, const CallOwner& owner, std::string_view target);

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

// Whether the credentials' pair may be sent for `uid` (the ownership rule); a refusal is
// logged. A sign-in sets the pair before it switches the session, so a call made for the user
// before may find another user's pair.
bool tokens_usable_for(const session::Credentials& credentials, const std::string& uid);

// One exchange for `owner`: the reply's `data` (none when absent or null) or the request
// path's error; Cancelled with kUserChangedText, without sending, when the pair is another
// user's. A renewed pair is stored only after a success.
template <class T>
Awaitable<AppResult<std::optional<T>>> exchange(ExchangeHandles h, CallOwner owner,
                                                im_request_client::ImUrl kind,
                                                std::string body_json,
                                                std::optional<nlohmann::json> query) {
  // Replaced by the exchange's own result below.
  Result<std::optional<T>, im_request_client::RequestError> result =
      Err(im_request_client::RequestError::sign_in_again());
  std::optional<session::TokenHandOver> renewed;
  {
    auto client = co_await h.client->lock();
    if (!tokens_usable_for(*h.credentials, owner.uid))
      co_return fail(AppError::Kind::Cancelled, std::string(kUserChangedText));
    const session::TokenSnapshot before = h.credentials->pair();
    auto send = [&] {
      return send_typed_blocking<T>(*client, kind, body_json, query ? &*query : nullptr);
    };
    result = co_await blocking(std::move(send));
    // Taken while the client is still ours: a sign-in waiting for it may replace the pair.
    if (result) renewed = h.credentials->hand_over(before, owner.uid);
  }
  if (!result) co_return Err(app_error_of(result.error()));
  if (renewed) co_await session::store_renewed_pair(*h.db, owner, std::move(*renewed));
  co_return std::move(*result);
}

}  // namespace zephyn::command
