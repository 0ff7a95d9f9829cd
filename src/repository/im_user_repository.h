// Users of this device: lookups, creation, the last-operation time, whether the first
// synchronisation is still due, and the stored token pair.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "configuration/database.h"
#include "entity/src/im_user.h"

namespace zephyn::repository {

using configuration::SqlExecutor;

// The im_user row whose id equals `id`.
Result<std::optional<entity::im_user::Model>, DbError> find_user_by_id(const SqlExecutor& db,
                                                                       const std::string& id);

// Inserts a row with only `id` and is_init = true; an id already stored fails.
Result<void, DbError> insert_user(const SqlExecutor& db, const std::string& id);

// The same insert, but an id stored meanwhile is left as it is instead of failing.
Result<void, DbError> insert_user_if_absent(const SqlExecutor& db, const std::string& id);

// Writes only last_opt_time into the stored row with the row's id.
Result<void, DbError> update_user_last_opt_time_row(const SqlExecutor& db,
                                                    const entity::im_user::Model& row,
                                                    std::int64_t time);

// Stores the access token as given and a refresh token that an empty one never overwrites;
// creates the row (is_init true) when the user has none. The only writer of the two columns.
Result<void, DbError> save_user_tokens(const SqlExecutor& db, const std::string& uid,
                                       const std::string& token, const std::string& refresh_token);

// Sets only is_init of the user's row. No such row is a failure too:
// "Failed to update user is_init status: {}".
AppResult<void> update_user_init_status(const SqlExecutor& db, const std::string& uid, bool value);

}  // namespace zephyn::repository
