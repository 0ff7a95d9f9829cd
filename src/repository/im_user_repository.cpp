/*
 * Reads and writes rows of im_user: lookup by id, a plain insert and a conflict-tolerant one,
 * single-column updates of last_opt_time and is_init, and the token pair. Each function runs on
 * the SqlExecutor it is given and keeps no state between calls. save_user_tokens reads before it
 * writes: it looks the user up, then either updates the row or inserts one with a statement that
 * also covers a row created after the lookup.
 */
#include "repository/im_user_repository.h"

#include <fmt/format.h>

#include "base/log.h"

namespace zephyn::repository {

namespace {
constexpr std::string_view kTarget = "zephyn_app_lib::repository::im_user_repository";
using entity::im_user::ActiveModel;
using entity::im_user::Model;

// Renders a DbError with all its causes for the error log. For text "x" with causes "a" and "b" it
// gives DbError { text: "x", causes: ["a", "b"] }, the doubled braces being fmt's escape for
// literal ones.
std::string db_error_debug(const DbError& e) {
  std::string causes;
  for (std::size_t i = 0; i < e.causes.size(); ++i) {
    if (i) causes += ", ";
    causes += fmt::format("\"{}\"", e.causes[i]);
  }
  return fmt::format("DbError {{ text: \"{}\", causes: [{}] }}", e.text, causes);
}

}  // namespace

Result<std::optional<Model>, DbError> find_user_by_id(const SqlExecutor& db,
                                                      const std::string& id) {
  return entity::im_user_select().eq("id", configuration::sql_text(id)).one(db);
}

Result<void, DbError> insert_user(const SqlExecutor& db, const std::string& id) {
  ActiveModel a;
  a.id = id;
  a.is_init = true;
  return entity::im_user::insert(db, a);
}

Result<void, DbError> insert_user_if_absent(const SqlExecutor& db, const std::string& id) {
  // When the id is already stored, the conflict clause leaves that row untouched, is_init
  // included, and the call still succeeds.
  auto r = db.execute(
      "INSERT INTO \"im_user\" (\"id\", \"is_init\") VALUES (?, ?) ON CONFLICT (\"id\") DO "
      "NOTHING",
      {configuration::sql_text(id), configuration::sql_bool(true)});
  if (!r) return Err(std::move(r).error());
  return {};
}

Result<void, DbError> update_user_last_opt_time_row(const SqlExecutor& db, const Model& row,
                                                    std::int64_t time) {
  // Starting from the stored row keys the update on that row's id.
  auto a = entity::im_user::into_active_model(row);
  a.last_opt_time = std::optional<std::int64_t>(time);
  return entity::im_user::update(db, a);
}

Result<void, DbError> save_user_tokens(const SqlExecutor& db, const std::string& uid,
                                       const std::string& token, const std::string& refresh_token) {
  auto existing = find_user_by_id(db, uid);
  if (!existing) {
    logging::error(kTarget, "Failed to query user for token update: {}", existing.error().text);
    return Err(std::move(existing).error());
  }

  // An empty refresh token falls back to the stored one when that is non-empty. Given "" with
  // "abc" stored, "abc" is written back; with NULL or "" stored, "" is written.
  std::string refresh = refresh_token;
  if (refresh.empty() && *existing && (*existing)->refresh_token &&
      !(*existing)->refresh_token->empty()) {
    refresh = *(*existing)->refresh_token;
  }

  if (*existing) {
    ActiveModel a;
    a.id = uid;
    a.token = std::optional<std::string>(token);
    a.refresh_token = std::optional<std::string>(refresh);
    auto r = entity::im_user::update(db, a);
    if (!r) {
      logging::error(kTarget, "Failed to update user token info: {}", r.error().text);
      return r;
    }
    logging::info(kTarget, "User {} token info updated successfully", uid);
    return {};
  }

  // Two first saves for one user may race past the lookup; the second then updates the row
  // the first created instead of failing on the key, keeping a stored refresh token.
  auto r = db.execute(
      "INSERT INTO \"im_user\" (\"id\", \"token\", \"refresh_token\", \"is_init\") VALUES (?, ?, "
      "?, ?) "
      "ON CONFLICT (\"id\") DO UPDATE SET \"token\" = excluded.\"token\", \"refresh_token\" = "
      "CASE WHEN excluded.\"refresh_token\" <> '' THEN excluded.\"refresh_token\" "
      "ELSE COALESCE(NULLIF(\"im_user\".\"refresh_token\", ''), '') END",
      {configuration::sql_text(uid), configuration::sql_text(token),
       configuration::sql_text(refresh), configuration::sql_bool(true)});
  // On conflict the CASE keeps the new refresh token when it is non-empty, else the stored one,
  // and writes '' when the stored one is NULL or empty; the access token is replaced either way.
  if (!r) {
    logging::error(kTarget, "Failed to create user with token info: {}", r.error().text);
    return Err(std::move(r).error());
  }
  logging::info(kTarget, "New user {} created with token info", uid);
  return {};
}

AppResult<void> update_user_init_status(const SqlExecutor& db, const std::string& uid, bool value) {
  entity::im_user::ActiveModel a;
  a.id = uid;
  a.is_init = value;
  auto r = entity::im_user::update(db, a);
  if (!r) {
    // The log line carries the whole cause chain, while the returned error's message holds only
    // the database error's text, with the DbError itself wrapped alongside.
    logging::error(kTarget, "Failed to update user is_init status: {}", db_error_debug(r.error()));
    return Err(AppError::wrapped_database(fmt::format("Failed to update user is_init status: {}",
                                                      AppError::database(r.error()).text()),
                                          r.error()));
  }
  logging::info(kTarget, "User {} is_init status updated to {}", uid, value);
  return {};
}

}  // namespace zephyn::repository
