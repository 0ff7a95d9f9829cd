// Keeping a renewed token pair: a request path snapshots the client's pair before a backend
// call and, after it and while it still holds the client, hands the pair over to the
// signed-in user's database when it changed, so that the next automatic sign-in starts from
// the renewed tokens. Every stored pair, a sign-in's included, goes through store_token_pair.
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

// A pair to store and the user it belongs to.
struct TokenHandOver {
  std::string uid;
  std::string token;
  std::string refresh_token;
};

// Whether a save is reported with the "[TOKEN_PERSIST]" lines. The generic backend command and
// the sign-in store quietly: a failure there only has the repository's own log line.
enum class TokenReport { Quiet, Logged };

// Copies the client's pair under its mutex. The caller must not hold that mutex.
Awaitable<TokenSnapshot> get_current_tokens(
    std::shared_ptr<AsyncMutex<im_request_client::ImRequestClient>> client);

// Whether the client's pair is worth storing: both present and one of them unlike `before`.
bool tokens_changed(const TokenSnapshot& before, const TokenSnapshot& now);

// What a held client has to hand over after a call made for `uid`: its pair, when `uid` is
// not empty, the pair changed (tokens_changed) and it is not another user's (token_owner()).
std::optional<TokenHandOver> renewed_tokens(const im_request_client::ImRequestClient& client,
                                            const TokenSnapshot& before, const std::string& uid);

// The one place a pair is written: save_user_tokens on `db`, which the caller has read-locked;
// blocking. A database failure comes back as the AppError that displays "Database error: {}".
AppResult<void> save_token_pair(const configuration::DatabaseConnection& db,
                                const TokenHandOver& pair, TokenReport report);

// save_token_pair under a read lock of `db`, run on the blocking pool.
Awaitable<AppResult<void>> store_token_pair(AsyncRwLock<configuration::DatabaseConnection>& db,
                                            TokenHandOver pair, TokenReport report);

// After a call, while the caller still holds the client: stores its renewed pair, if any (see
// renewed_tokens), under a read lock of `db`. Failures are logged and dropped.
Awaitable<void> hand_over_tokens(const im_request_client::ImRequestClient& held,
                                 const TokenSnapshot& before,
                                 AsyncRwLock<configuration::DatabaseConnection>& db,
                                 const std::string& uid, TokenReport report);

// hand_over_tokens with the report, taking the client's mutex itself. The caller holds neither
// that mutex nor a write lock of `db`.
Awaitable<void> persist_user_tokens(
    TokenSnapshot before, std::shared_ptr<AsyncMutex<im_request_client::ImRequestClient>> client,
    std::shared_ptr<AsyncRwLock<configuration::DatabaseConnection>> db, std::string uid);

}  // namespace zephyn::command
