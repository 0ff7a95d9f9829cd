// Session: the one way a call made for a user reaches the backend and the token pair reaches
// the database. It holds the request client for the whole call, asks the credentials whether
// the pair is the user's (the one ownership rule), runs the call and takes the pair the call
// renewed before the client is let go; sign-in and update_token install and store the pair
// through it. Nobody above this folder sees the pair a call began with.
//
// A Session is a handle: copies share the database, the signed-in user, the client and the
// credentials. Locks are taken in the order of docs/DEVELOPING.md (user_session, then
// request_client, then db).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/async.h"
#include "base/error.h"
#include "configuration/database.h"
#include "im_request_client/im_request_client.h"
#include "im_request_client/login_request.h"
#include "im_request_client/model/login.h"
#include "session/credentials.h"
#include "session/token_store.h"

namespace zephyn::session {

// The signed-in user; an empty uid means nobody is signed in. The tokens are the credentials'.
struct UserSession {
  std::string uid;
};

// A pair a call renewed, to be stored for the user the call ran for; empty when the call
// renewed nothing (or the pair is another user's by now). Only the session reads it.
class RenewedPair {
 public:
  RenewedPair() = default;
  explicit operator bool() const { return pair_.has_value(); }
  // Stores it on `db`, which the caller has read-locked, with the "[TOKEN_PERSIST]" lines;
  // blocking. A failure has only its log line.
  void save(const configuration::DatabaseConnection& db) const;

 private:
  friend class PairWatch;
  friend class Session;
  explicit RenewedPair(std::optional<TokenHandOver> pair) : pair_(std::move(pair)) {}
  std::optional<TokenHandOver> pair_;
};

// Watches the pair across one call: what the call renewed for `uid`, read while the caller
// still holds the request client, so that a later sign-in's pair is never taken for this
// user's.
class PairWatch {
 public:
  explicit PairWatch(const Credentials& credentials)
      : credentials_(&credentials), before_(credentials.pair()) {}
  RenewedPair renewed_for(const std::string& uid) const {
    return RenewedPair(credentials_->hand_over(before_, uid));
  }

 private:
  const Credentials* credentials_;
  TokenSnapshot before_;
};

// What a call gave, and the pair it renewed.
template <class R>
struct Called {
  R result;
  RenewedPair renewed;
};

// What `fn(client)` gives once awaited.
template <class Fn>
using CallResult =
    typename std::invoke_result_t<Fn&, im_request_client::ImRequestClient&>::value_type;

// One call on a client the caller already holds (a synchronisation run holds it for the whole
// run): fn(client), and the pair it renewed for `uid`.
template <class Fn, class R = CallResult<Fn>>
Awaitable<Called<R>> call_holding(im_request_client::ImRequestClient& client,
                                  const Credentials& credentials, std::string uid, Fn fn) {
  const PairWatch watch(credentials);
  R result = co_await fn(client);
  co_return Called<R>{std::move(result), watch.renewed_for(uid)};
}

class Session {
 public:
  using Db = AsyncRwLock<configuration::DatabaseConnection>;
  using Client = AsyncMutex<im_request_client::ImRequestClient>;

  // An empty handle, to be assigned before use.
  Session() = default;
  Session(std::shared_ptr<Db> db, std::shared_ptr<AsyncMutex<UserSession>> user,
          std::shared_ptr<Client> client, std::shared_ptr<Credentials> credentials)
      : db_(std::move(db)),
        user_(std::move(user)),
        client_(std::move(client)),
        credentials_(std::move(credentials)) {}

  Db& db() const { return *db_; }
  // Identifies the database a call runs against (for keys that must not outlive it).
  const void* db_identity() const { return db_.get(); }
  Credentials& credentials() const { return *credentials_; }

  // --- Whom a call runs for -----------------------------------------------------------------

  // Copies the signed-in user's id (the session mutex only for the copy).
  Awaitable<std::string> signed_in_uid() const;
  // The id and, under a brief read lock, the current database file.
  Awaitable<CallOwner> begin_call() const;
  // The database read-locked for storing a call's result, or none when the signed-in user or
  // the database has changed since the call began (logged at Warn under `target`). The session
  // mutex is released before the read lock is taken.
  Awaitable<std::optional<ReadGuard<configuration::DatabaseConnection>>> lock_for_store(
      const CallOwner& owner, std::string_view target) const;

  // --- Calls ----------------------------------------------------------------------------------

  // A call made for `uid`, the client held throughout: none, and nothing sent, when the pair
  // is another user's (a sign-in sets the pair before it switches the session, so a call made
  // for the user before may find another user's pair).
  template <class Fn, class R = CallResult<Fn>>
  Awaitable<std::optional<Called<R>>> call(std::string uid, Fn fn) const {
    auto client = co_await client_->lock();
    if (!credentials_->belongs_to(uid)) co_return std::nullopt;
    co_return co_await call_holding(*client, *credentials_, std::move(uid), std::move(fn));
  }

  // A call for `owner` whose renewed pair is stored after a success, once the client is let
  // go, in the database the call began with. None when the pair is another user's (logged).
  template <class Fn, class R = CallResult<Fn>>
  Awaitable<std::optional<R>> exchange(const CallOwner& owner, Fn fn) const {
    auto called = co_await call(owner.uid, std::move(fn));
    if (!called) {
      log_refused(owner.uid);
      co_return std::nullopt;
    }
    if (called->result && called->renewed)
      co_await store_renewed_pair(*db_, owner, std::move(*called->renewed.pair_));
    co_return std::move(called->result);
  }

  // The generic backend command's call, for whoever is signed in once the client is ours (read
  // without waiting: a sign-in still running holds the session and waits for this client, so
  // the id read before then stays). The pair is not checked; a renewed one is stored quietly
  // before the client is let go. Gives the result and the id the call ran for.
  template <class Fn, class R = CallResult<Fn>>
  Awaitable<std::pair<R, std::string>> call_signed_in(Fn fn) const {
    std::string uid = co_await signed_in_uid();
    auto client = co_await client_->lock();
    if (auto session = user_->try_lock()) uid = (*session)->uid;
    auto called = co_await call_holding(*client, *credentials_, uid, std::move(fn));
    if (called.renewed) {
      (void)co_await store_token_pair(*db_, std::move(*called.renewed.pair_), TokenReport::Quiet);
    }
    co_return std::pair<R, std::string>{std::move(called.result), std::move(uid)};
  }

  // --- Sign-in and update_token ---------------------------------------------------------------

  // The sign-in request; a pair it gives is installed for its user before the client goes.
  Awaitable<im_request_client::LoginResult> sign_in(const model::LoginReq& req) const;

  // What runs once a user is signed in, with the client held and the database read-locked.
  using SignedInWork = std::function<Awaitable<AppResult<void>>(
      im_request_client::ImRequestClient&, const Credentials&,
      const configuration::DatabaseConnection&)>;
  // Records `uid` as signed in, hands the pair to the front end's record and stores it
  // quietly, then runs `work`; the session stays held until `work` has ended.
  Awaitable<AppResult<void>> begin_signed_in(const std::string& uid, const std::string& token,
                                             const std::string& refresh_token,
                                             const SignedInWork& work) const;

  // A stored pair with no refresh token installed for `uid` and checked with the backend.
  Awaitable<bool> check_stored_pair(const std::string& uid, const std::string& token,
                                    const std::string& refresh_token) const;
  // The stored refresh token installed for `uid` (beside the access token in place) and used
  // to renew the pair.
  Awaitable<Result<void, im_request_client::RequestError>> renew_stored_pair(
      const std::string& uid, const std::string& refresh_token) const;
  // The pair in place (empty texts for none), stored quietly for `uid`; a failure is logged
  // by the token store. Gives the pair.
  Awaitable<Credentials::Issued> keep_current_pair(const std::string& uid) const;

  // update_token: `uid` recorded as signed in, the pair handed to the front end's record and
  // installed (an empty refresh token keeps the one in place, or the one last issued), and
  // stored quietly.
  Awaitable<AppResult<void>> update(const std::string& uid, const std::string& token,
                                    std::string refresh_token) const;

 private:
  void log_refused(const std::string& uid) const;

  std::shared_ptr<Db> db_;
  std::shared_ptr<AsyncMutex<UserSession>> user_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<Credentials> credentials_;
};

}  // namespace zephyn::session
