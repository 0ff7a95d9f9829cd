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
  if (!now.first || !now.second) return false;
  return now.first != before.first || now.second != before.second;
}

Awaitable<AppResult<void>> store_user_tokens(AsyncRwLock<configuration::DatabaseConnection>& db,
                                             std::string uid, std::string token,
                                             std::string refresh_token) {
  auto conn = co_await db.read();
  auto saved = co_await blocking(
      [&] { return repository::save_user_tokens(*conn, uid, token, refresh_token); });
  if (!saved) co_return Err(AppError::database(std::move(saved.error())));
  co_return AppResult<void>{};
}

Awaitable<void> persist_user_tokens(
    TokenSnapshot before, std::shared_ptr<AsyncMutex<im_request_client::ImRequestClient>> client,
    std::shared_ptr<AsyncRwLock<configuration::DatabaseConnection>> db, std::string uid) {
  if (uid.empty()) co_return;
  TokenSnapshot now;
  {
    auto guard = co_await client->lock();
    now = {guard->token, guard->refresh_token};
  }
  if (!tokens_changed(before, now)) co_return;
  auto saved = co_await store_user_tokens(*db, uid, *now.first, *now.second);
  if (saved) {
    logging::info(
        kTokenHelperTarget,
        "[TOKEN_PERSIST] SUCCESS: tokens saved for uid: {}, token_len: {}, refresh_len: {}", uid,
        now.first->size(), now.second->size());
  } else {
    logging::warn(kTokenHelperTarget, "[TOKEN_PERSIST] FAILED: error saving tokens for uid {}: {}",
                  uid, saved.error().text());
  }
}

}  // namespace zephyn::command
