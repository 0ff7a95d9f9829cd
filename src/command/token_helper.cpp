/*
 * Keeps renewed tokens for the signed-in user. get_current_tokens copies the client's pair before
 * a backend call. Afterwards, renewed_tokens decides from the held client whether the pair should
 * be stored, and store_token_pair writes it under a database read lock on the blocking pool.
 * persist_user_tokens takes the client mutex itself and drives this path with logging, while
 * hand_over_tokens serves callers that already hold the client.
 */
#include "command/token_helper.h"

#include "base/log.h"
#include "repository/im_user_repository.h"

namespace zephyn::command {

Awaitable<TokenSnapshot> get_current_tokens(
    std::shared_ptr<AsyncMutex<im_request_client::ImRequestClient>> client) {
  auto guard = co_await client->lock();
  co_return TokenSnapshot{guard->token, guard->refresh_token};
}

bool tokens_changed(const TokenSnapshot& before, const TokenSnapshot& now) {
  // A pair with either part absent is never stored, even if it differs from before. For example,
  // before (a,b) and now (c, none) gives false.
  if (!now.first || !now.second) return false;
  return now.first != before.first || now.second != before.second;
}

std::optional<TokenHandOver> renewed_tokens(const im_request_client::ImRequestClient& client,
                                            const TokenSnapshot& before, const std::string& uid) {
  // A call made with no user has nothing to hand over.
  if (uid.empty()) return std::nullopt;
  const TokenSnapshot now{client.token, client.refresh_token};
  if (!tokens_changed(before, now)) return std::nullopt;
  // A sign-in of another user replaced the pair meanwhile: it is not this user's to keep.
  if (!client.token_owner().empty() && client.token_owner() != uid) return std::nullopt;
  return TokenHandOver{uid, *now.first, *now.second};
}

AppResult<void> save_token_pair(const configuration::DatabaseConnection& db,
                                const TokenHandOver& pair, TokenReport report) {
  auto saved = repository::save_user_tokens(db, pair.uid, pair.token, pair.refresh_token);
  AppResult<void> result;
  // A save failure becomes a database AppError. Quiet returns it without the lines below.
  if (!saved) result = Err(AppError::database(std::move(saved.error())));
  if (report == TokenReport::Quiet) return result;
  if (result) {
    // Only the token lengths are logged, never the tokens themselves.
    logging::info(
        kTokenHelperTarget,
        "[TOKEN_PERSIST] SUCCESS: tokens saved for uid: {}, token_len: {}, refresh_len: {}",
        pair.uid, pair.token.size(), pair.refresh_token.size());
  } else {
    logging::warn(kTokenHelperTarget, "[TOKEN_PERSIST] FAILED: error saving tokens for uid {}: {}",
                  pair.uid, result.error().text());
  }
  return result;
}

Awaitable<AppResult<void>> store_token_pair(AsyncRwLock<configuration::DatabaseConnection>& db,
                                            TokenHandOver pair, TokenReport report) {
  auto conn = co_await db.read();
  // The lambda refers to conn and pair by reference; both live until this await completes.
  co_return co_await blocking([&] { return save_token_pair(*conn, pair, report); });
}

Awaitable<void> hand_over_tokens(const im_request_client::ImRequestClient& held,
                                 const TokenSnapshot& before,
                                 AsyncRwLock<configuration::DatabaseConnection>& db,
                                 const std::string& uid, TokenReport report) {
  auto renewed = renewed_tokens(held, before, uid);
  // The store result is dropped, so a failed save does not reach the caller.
  if (!renewed) co_return;
  (void)co_await store_token_pair(db, std::move(*renewed), report);
}

Awaitable<void> persist_user_tokens(
    TokenSnapshot before, std::shared_ptr<AsyncMutex<im_request_client::ImRequestClient>> client,
    std::shared_ptr<AsyncRwLock<configuration::DatabaseConnection>> db, std::string uid) {
  // Checked before locking, so a call made without a user never waits for the client.
  if (uid.empty()) co_return;
  auto guard = co_await client->lock();
  co_await hand_over_tokens(*guard, before, *db, uid, TokenReport::Logged);
}

}  // namespace zephyn::command
