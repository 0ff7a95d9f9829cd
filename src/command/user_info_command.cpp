/*
 * Two front-end commands that keep the signed-in user's local im_user row. run_save_user_info
 * takes a user id from the page and inserts a row only when none is found.
 * run_update_user_last_opt_time takes the id from the user session and stamps that row with the
 * current time. Both take a read lock on the current database, run their queries through
 * blocking(), and answer JSON null or the error's text.
 */
#include "command/user_info_command.h"

#include <chrono>

#include "base/log.h"
#include "command/user_command.h"
#include "repository/im_user_repository.h"

namespace zephyn::command {

const json::RecordInfo& describe(json::Tag<SaveUserInfoRequest>) {
  static const json::RecordInfo info =
      json::record("SaveUserInfoRequest", {json::field<&SaveUserInfoRequest::uid>("uid")});
  return info;
}

Awaitable<CommandResult> run_save_user_info(AppData data, SaveUserInfoRequest req) {
  auto db = co_await data.db->read();
  // The lambda captures the read guard and the request by reference. Both live in this coroutine
  // frame, which awaits blocking() below until the work returns.
  auto work = [&]() -> AppResult<> {
    auto found = repository::find_user_by_id(*db, req.uid);
    if (!found) return Err(AppError::database_step("Failed to query user", found.error()));
    if (*found) {
      logging::debug(kUserCommandTarget, "User already exists, no need to insert");
      return {};
    }
    logging::info(kUserCommandTarget, "User does not exist, preparing to insert new user");
    // A row that another call created meanwhile is kept as it is.
    auto inserted = repository::insert_user_if_absent(*db, req.uid);
    if (!inserted) return Err(AppError::database_step("Failed to insert user", inserted.error()));
    return {};
  };
  auto done = co_await blocking(std::move(work));
  // The page receives only the error's text. Success answers JSON null.
  if (!done) co_return Err(done.error().text());
  co_return nlohmann::json(nullptr);
}

Awaitable<CommandResult> run_update_user_last_opt_time(AppData data) {
  logging::info(kUserCommandTarget, "Updating user last operation time");
  std::string uid;
  {
    // The session lock is released at the end of this block, before the database lock is taken, so
    // the two are never held together.
    auto session = co_await data.user_session->lock();
    uid = session->uid;
  }
  auto db = co_await data.db->read();
  auto work = [&]() -> AppResult<> {
    auto found = repository::find_user_by_id(*db, uid);
    if (!found) return Err(AppError::database_step("Failed to query user", found.error()));
    // With no row for the user there is nothing to stamp, and the command still succeeds. Unlike
    // save_user_info, it never creates a row.
    if (!*found) return {};
    // Milliseconds since the Unix epoch, read from the system clock.
    const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    auto updated = repository::update_user_last_opt_time_row(*db, **found, now_ms);
    if (!updated)
      return Err(
          AppError::database_step("Failed to update user last operation time", updated.error()));
    return {};
  };
  auto done = co_await blocking(std::move(work));
  if (!done) co_return Err(done.error().text());
  co_return nlohmann::json(nullptr);
}

void register_user_info_commands(CommandRegistry& registry) {
  registry.add_async<&run_save_user_info>(command_name::save_user_info,
                                          arg<SaveUserInfoRequest, "userInfo">, app_data);
  registry.add_async<&run_update_user_last_opt_time>(command_name::update_user_last_opt_time);
}

}  // namespace zephyn::command
