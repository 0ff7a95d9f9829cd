/*
 * Carries out the session's calls: reading the signed-in id, checking before a call's result is
 * stored, signing in, and the start-up and update_token paths that put a pair into the credentials
 * and store it. Locks follow the order user session, then request client, then database, and a
 * lock is released as soon as its value is copied wherever the order would otherwise be broken.
 * Every path here that installs a pair does so while holding the request client, so the change
 * cannot land while another call holds that client. Storing always goes through token_store's
 * store_token_pair or save_token_pair.
 */
#include "session/session.h"

#include "base/log.h"
#include "im_request_client/async_request.h"

namespace zephyn::session {

using im_request_client::ImUrl;
using im_request_client::RequestError;

void RenewedPair::save(const configuration::DatabaseConnection& db) const {
  // An empty RenewedPair stores nothing. The save's result is dropped, so a failure shows only in
  // the Logged "[TOKEN_PERSIST]" line.
  if (pair_) (void)save_token_pair(db, *pair_, TokenReport::Logged);
}

Awaitable<std::string> Session::signed_in_uid() const {
  // The uid is copied out and the guard drops at co_return, so no caller keeps the session mutex.
  auto session = co_await user_->lock();
  co_return session->uid;
}

Awaitable<CallOwner> Session::begin_call() const {
  CallOwner owner;
  // The user lock is released inside signed_in_uid before the database is read-locked. The read
  // guard lives only for the path copy in the inner scope.
  owner.uid = co_await signed_in_uid();
  {
    auto db = co_await db_->read();
    owner.db_path = db->path();
  }
  co_return owner;
}

Awaitable<std::optional<ReadGuard<configuration::DatabaseConnection>>> Session::lock_for_store(
    const CallOwner& owner, std::string_view target) const {
  const std::string now_uid = co_await signed_in_uid();
  // Example: a call began for "a" and a sign-in switched the session to "b". Here now_uid is "b",
  // so the result is dropped before the database is even locked.
  if (now_uid != owner.uid) {
    logging::warn(target, "Signed-in user changed from {} to {} during the request; result dropped",
                  owner.uid, now_uid);
    co_return std::nullopt;
  }
  auto db = co_await db_->read();
  // The same user with a different database file opened since also drops the result. Otherwise the
  // read guard itself is handed back, so the caller stores under the same lock that the check ran
  // under.
  if (!owner.began_on(*db)) {
    logging::warn(target, "Database changed during the request for {}; result dropped", owner.uid);
    co_return std::nullopt;
  }
  co_return std::optional<ReadGuard<configuration::DatabaseConnection>>(std::move(db));
}

void Session::log_refused(const std::string& uid) const {
  // Names both the current owner of the pair and the user the refused call was made for.
  logging::warn(im_request_client::kLogTarget,
                "Tokens belong to {} but the request was made for {}; not sent",
                credentials_->owner(), uid);
}

Awaitable<im_request_client::LoginResult> Session::sign_in(const model::LoginReq& req) const {
  auto client = co_await client_->lock();
  auto sent =
      co_await im_request_client::send_login_request(*client, ImUrl::Login, req, std::nullopt);
  // Both levels of `sent` must hold a value, meaning an answer came and it was a success. The pair
  // is installed before the client guard drops, so the next call already carries it.
  if (sent && sent->has_value())
    credentials_->install((*sent)->uid, (*sent)->token, (*sent)->refresh_token);
  co_return sent;
}

Awaitable<AppResult<void>> Session::begin_signed_in(const std::string& uid,
                                                    const std::string& token,
                                                    const std::string& refresh_token,
                                                    const SignedInWork& work) const {
  // The user session stays locked through the store and `work`, so nobody can switch the signed-in
  // user meanwhile. issue() only records what the front end was given; it installs nothing.
  auto signed_in = co_await user_->lock();
  signed_in->uid = uid;
  credentials_->issue(token, refresh_token);

  // Named here: an aggregate built inside a co_await expression is destroyed twice by GCC 12.
  TokenHandOver pair{uid, token, refresh_token};
  auto saved = co_await store_token_pair(*db_, std::move(pair), TokenReport::Quiet);
  // A failed store returns before the client is taken and before `work` runs.
  if (!saved) co_return Err(std::move(saved).error());

  auto client = co_await client_->lock();
  auto db = co_await db_->read();
  co_return co_await work(*client, *credentials_, *db);
}

Awaitable<bool> Session::check_stored_pair(const std::string& uid, const std::string& token,
                                           const std::string& refresh_token) const {
  auto client = co_await client_->lock();
  // Never renew with a refresh token left in place by another account.
  credentials_->install(uid, token, refresh_token);
  // The check goes out with the pair just installed. Only its success is returned; the response
  // itself is dropped.
  auto check = co_await im_request_client::send_request(*client, ImUrl::CheckToken, std::nullopt,
                                                        std::nullopt);
  co_return check.ok();
}

Awaitable<Result<void, RequestError>> Session::renew_stored_pair(
    const std::string& uid, const std::string& refresh_token) const {
  auto client = co_await client_->lock();
  // Keeps the access token already in place and replaces only the refresh token, under `uid`, so
  // the renewal that follows uses this user's refresh token.
  credentials_->install(uid, credentials_->pair().first, refresh_token);
  co_return co_await im_request_client::refresh_access_token(*client);
}

Awaitable<Credentials::Issued> Session::keep_current_pair(const std::string& uid) const {
  Credentials::Issued pair;
  {
    // Both tokens are read from one snapshot while the client is held, so no call on the client
    // runs in between. The lock is let go before the blocking store, whose result is ignored.
    auto client = co_await client_->lock();
    const TokenSnapshot now = credentials_->pair();
    pair.token = now.first.value_or("");
    pair.refresh_token = now.second.value_or("");
  }
  TokenHandOver stored{uid, pair.token, pair.refresh_token};
  (void)co_await store_token_pair(*db_, std::move(stored), TokenReport::Quiet);
  co_return pair;
}

Awaitable<AppResult<void>> Session::update(const std::string& uid, const std::string& token,
                                           std::string refresh_token) const {
  // An empty refresh token is first replaced by the one last issued to the front end. Example:
  // update(uid, "t", "") with "r" last issued installs and stores ("t", "r").
  if (refresh_token.empty()) {
    auto signed_in = co_await user_->lock();
    refresh_token = credentials_->issued().refresh_token;
  }
  {
    auto signed_in = co_await user_->lock();
    signed_in->uid = uid;
    credentials_->issue(token, refresh_token);
  }
  {
    auto client = co_await client_->lock();
    // An empty refresh token keeps the one requests carry.
    auto kept = refresh_token.empty() ? credentials_->pair().second
                                      : std::optional<std::string>(refresh_token);
    // If the issued refresh token was also empty, the install keeps the one requests already
    // carry. The stored copy below still gets the empty text.
    credentials_->install(uid, token, std::move(kept));
  }
  // Stored after every lock is let go, quietly, so only the repository logs a failure.
  TokenHandOver pair{uid, token, refresh_token};
  co_return co_await store_token_pair(*db_, std::move(pair), TokenReport::Quiet);
}

}  // namespace zephyn::session
