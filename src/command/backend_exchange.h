// One backend exchange of the conversation, room and member commands: the caller's user id,
// the token snapshot, the request client held for the whole exchange (renewals and resends
// included), the reply's `data` decoded strictly as the endpoint's type, and a renewed token
// pair stored after a success. Results are stored only while the signed-in user and the
// database are still those the call started with.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/async.h"
#include "base/json.h"
#include "base/log.h"
#include "command/token_helper.h"
#include "configuration/database.h"
#include "context/app_data.h"
#include "im_request_client/api_result.h"
#include "im_request_client/im_request_client.h"

namespace zephyn::command {

inline constexpr std::string_view kUserChangedText = "Signed-in user changed during the request";

// The shared fields an exchange uses; copies share them.
struct ExchangeHandles {
  std::shared_ptr<AsyncRwLock<configuration::DatabaseConnection>> db;
  std::shared_ptr<AsyncMutex<im_request_client::ImRequestClient>> client;
  std::shared_ptr<AsyncMutex<UserSession>> session;
};
ExchangeHandles exchange_handles(const AppData& data);

// Whom a call runs for: the user id copied at its start and the database file current then.
struct CallOwner {
  std::string uid;
  std::filesystem::path db_path;
};

// Copies the signed-in user's id (the session mutex only for the copy).
Awaitable<std::string> signed_in_uid(const ExchangeHandles& h);
// The id and, under a brief read lock, the current database file.
Awaitable<CallOwner> begin_call(const ExchangeHandles& h);

// The database read-locked for storing a call's result, or none when the signed-in user or the
// database has changed since the call began (logged at Warn under `target`). The session mutex
// is released before the read lock is taken.
Awaitable<std::optional<ReadGuard<configuration::DatabaseConnection>>> lock_for_store(
    const ExchangeHandles& h, const CallOwner& owner, std::string_view target);

// Stores a pair renewed during a successful call under the call's user, in that user's
// database only; logs like persist_user_tokens. Does nothing for an empty uid.
Awaitable<void> store_renewed_tokens(const ExchangeHandles& h, const CallOwner& owner,
                                     TokenSnapshot pair);

// The typed request flow of the room, member and contact calls: the envelope and its `data`
// read in one strict pass over the reply text, `success` required.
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

// One exchange for `owner`: the reply's `data` (none when absent or null) or the error text of
// the request path; kUserChangedText, without sending, when the client holds another user's
// pair. Tokens are stored only after a success.
template <class T>
Awaitable<Result<std::optional<T>, std::string>> exchange(ExchangeHandles h, CallOwner owner,
                                                          im_request_client::ImUrl kind,
                                                          std::string body_json,
                                                          std::optional<nlohmann::json> query) {
  const TokenSnapshot before = co_await get_current_tokens(h.client);
  // Replaced by the exchange's own result below.
  Result<std::optional<T>, im_request_client::RequestError> result =
      Err(im_request_client::RequestError::sign_in_again());
  std::optional<TokenSnapshot> renewed;
  {
    auto client = co_await h.client->lock();
    // A sign-in sets the client's pair before it switches the session: a pair recorded for
    // someone else is never sent on this user's behalf.
    const std::string& holder = client->token_owner();
    if (!holder.empty() && holder != owner.uid) {
      logging::warn(im_request_client::kLogTarget,
                    "Tokens belong to {} but the request was made for {}; not sent", holder,
                    owner.uid);
      co_return Err(std::string(kUserChangedText));
    }
    auto send = [&] {
      return send_typed_blocking<T>(*client, kind, body_json, query ? &*query : nullptr);
    };
    result = co_await blocking(std::move(send));
    // Taken while the client is still ours: a sign-in waiting for it may replace the pair.
    TokenSnapshot now{client->token, client->refresh_token};
    if (result && tokens_changed(before, now)) renewed = std::move(now);
  }
  if (!result) co_return Err(result.error().text());
  if (renewed) co_await store_renewed_tokens(h, owner, std::move(*renewed));
  co_return std::move(*result);
}

}  // namespace zephyn::command
