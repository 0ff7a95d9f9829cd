// Storing the token pair in the user's database: every stored pair, a sign-in's included,
// goes through save_token_pair, the one caller of save_user_tokens.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/error.h"
#include "configuration/database.h"
#include "session/credentials.h"

namespace zephyn::session {

inline constexpr std::string_view kTokenPersistTarget = "zephyn_app_lib::command::token_helper";

// Whether a save is reported with the "[TOKEN_PERSIST]" lines. The generic backend command and
// the sign-in store quietly: a failure there only has the repository's own log line.
enum class TokenReport { Quiet, Logged };

// Whom a backend call runs for: the signed-in user's id and the database file current when the
// call began. A renewed pair is stored only while that file is still the current one.
struct CallOwner {
  std::string uid;
  std::filesystem::path db_path;

  // Whether `db` is still the database the call began with.
  bool began_on(const configuration::DatabaseConnection& db) const { return db.path() == db_path; }
};

// save_user_tokens on `db`, which the caller has read-locked; blocking. A database failure
// comes back as the AppError that displays "Database error: {}".
AppResult<void> save_token_pair(const configuration::DatabaseConnection& db,
                                const TokenHandOver& pair, TokenReport report);

// save_token_pair under a read lock of `db`, run on the blocking pool.
Awaitable<AppResult<void>> store_token_pair(AsyncRwLock<configuration::DatabaseConnection>& db,
                                            TokenHandOver pair, TokenReport report);

// The pair a call made for `owner` renewed, stored in the database the call began with; when
// another database has been opened since, nothing is stored (logged at Warn).
Awaitable<void> store_renewed_pair(AsyncRwLock<configuration::DatabaseConnection>& db,
                                   const CallOwner& owner, TokenHandOver pair);

}  // namespace zephyn::session
