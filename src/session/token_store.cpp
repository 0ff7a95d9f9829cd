/*
 * Writes a token pair through the repository, either on a connection the caller has already
 * read-locked or on the blocking pool after taking the read lock itself. The renewed-pair path
 * writes only while the open database is still the one the call began with. Quiet saves return the
 * outcome without logging, and Logged saves add an Info or Warn "[TOKEN_PERSIST]" line.
 */
#include "session/token_store.h"

#include "base/log.h"
#include "repository/im_user_repository.h"

namespace zephyn::session {

AppResult<void> save_token_pair(const configuration::DatabaseConnection& db,
                                const TokenHandOver& pair, TokenReport report) {
  auto saved = repository::save_user_tokens(db, pair.uid, pair.token, pair.refresh_token);
  AppResult<void> result;
  // A repository failure becomes the database AppError; success leaves the default result.
  if (!saved) result = Err(AppError::database(std::move(saved.error())));
  // Quiet returns here, so neither "[TOKEN_PERSIST]" line is written.
  if (report == TokenReport::Quiet) return result;
  if (result) {
    logging::info(
        kTokenPersistTarget,
        "[TOKEN_PERSIST] SUCCESS: tokens saved for uid: {}, token_len: {}, refresh_len: {}",
        pair.uid, pair.token.size(), pair.refresh_token.size());
  } else {
    logging::warn(kTokenPersistTarget, "[TOKEN_PERSIST] FAILED: error saving tokens for uid {}: {}",
                  pair.uid, result.error().text());
  }
  return result;
}

Awaitable<AppResult<void>> store_token_pair(AsyncRwLock<configuration::DatabaseConnection>& db,
                                            TokenHandOver pair, TokenReport report) {
  auto conn = co_await db.read();
  // The read guard and the pair live in this frame across the await, so the lambda's references
  // stay valid while it runs on the blocking pool.
  co_return co_await blocking([&] { return save_token_pair(*conn, pair, report); });
}

Awaitable<void> store_renewed_pair(AsyncRwLock<configuration::DatabaseConnection>& db,
                                   const CallOwner& owner, TokenHandOver pair) {
  auto conn = co_await db.read();
  // The path is compared, not the lock, so a database reopened at another file is skipped.
  if (!owner.began_on(*conn)) {
    logging::warn(kTokenPersistTarget,
                  "[TOKEN_PERSIST] SKIPPED: database changed during the request for uid {}",
                  owner.uid);
    co_return;
  }
  // Always Logged, because the dropped result leaves the log line as the only trace of a failure.
  co_await blocking([&] { (void)save_token_pair(*conn, pair, TokenReport::Logged); });
}

}  // namespace zephyn::session
