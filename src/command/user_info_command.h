// The signed-in user's own im_user row: making sure a row exists for a user id, and stamping
// the row with the time of the user's latest activity. Neither calls the backend.
#pragma once

#include <string>

#include "base/async.h"
#include "base/json.h"
#include "context/command_registry.h"

namespace zephyn::command {

// Argument `userInfo` of save_user_info.
struct SaveUserInfoRequest {
  std::string uid;
};
const json::RecordInfo& describe(json::Tag<SaveUserInfoRequest>);

Awaitable<CommandResult> run_save_user_info(AppData data, SaveUserInfoRequest req);
Awaitable<CommandResult> run_update_user_last_opt_time(AppData data);

// Adds save_user_info {userInfo} and update_user_last_opt_time.
void register_user_info_commands(CommandRegistry& registry);

}  // namespace zephyn::command
