// Keeping a renewed token pair: a request path snapshots the client's pair before a backend
// call and, after it, stores the pair in the signed-in user's database when it changed, so
// that the next automatic sign-in starts from the renewed tokens.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/async.h"
#include "base/error.h"
#include "configuration/database.h"
#include "im_request_client/im_request_client.h"

namespace zephyn::command {

inline constexpr std::string_view kTokenHelperTarget = "zephyn_app_lib::command::token_helper";

// (access token, refresh token), each absent when the client holds none.
using TokenSnapshot = std::pair<std::optional<std::string>, std::optional<std::string>>;

// Copies the client's pair under its mutex. The caller must not hold that mutex.
Awaitable<TokenSnapshot> get_current_tokens(
    std::shared_ptr<AsyncMutex<im_request_client::ImRequestClient>> client);

// Whether the client's pair is worth storing: both present and one of them unlike `before`.
bool tokens_changed(const TokenSnapshot& before, const TokenSnapshot& now);

// After a call: when `uid` is not empty and the client's pair differs from `before` with both
// present, stores it under a read lock of `db`. Failures are logged (without the tokens) and
// dropped. The caller holds neither the client's mutex nor a write lock of `db`.
Awaitable<void> persist_user_tokens(
    TokenSnapshot before, std::shared_ptr<AsyncMutex<im_request_client::ImRequestClient>> client,
    std::shared_ptr<AsyncRwLock<configuration::DatabaseConnection>> db, std::string uid);

// save_user_tokens under a read lock of `db`, run on the blocking pool; a database failure
// comes back as the AppError that displays "Database error: {}".
Awaitable<AppResult<void>> store_user_tokens(AsyncRwLock<configuration::DatabaseConnection>& db,
                                             std::string uid, std::string token,
                                             std::string refresh_token);

}  // namespace zephyn::command
