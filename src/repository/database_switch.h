// Making another user's database file the current one.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/async.h"
#include "base/clock.h"
#include "base/error.h"
#include "configuration/database.h"

namespace zephyn::repository {

// The outside steps of a switch, replaceable in tests. Both run on the blocking pool.
struct SwitchEnvironment {
  // Loads the settings files afresh, only to check they still load.
  std::function<AppResult<void>()> load_settings;
  // Opens the user's file.
  std::function<AppResult<configuration::DatabaseConnection>(const std::string& uid)> connect;
  // The user's sends still "pending" and created before this time are ones an earlier run
  // left unfinished: the switch marks them "fail".
  std::int64_t pending_before_ms = process_start_millis();
};

// Settings from `resource_dir`, the user's file in `app_data_dir`, both as the application's path
// resolver found them (a failed lookup fails the step that needs it).
SwitchEnvironment switch_environment(Result<std::filesystem::path, std::string> resource_dir,
                                     Result<std::filesystem::path, std::string> app_data_dir);

// Loads the settings, opens the user's file, brings its schema up to date (a failure there
// only warns) and marks the user's stale pending sends failed, then, under the write lock of
// `current` (which waits for every reader), clears the new database's side-table flags and
// swaps it in. On failure the old connection stays.
// `command_lines` adds the Info lines the front-end command writes.
Awaitable<AppResult<void>> switch_to_user_database(
    AsyncRwLock<configuration::DatabaseConnection>& current, std::string uid, bool command_lines,
    SwitchEnvironment env);

}  // namespace zephyn::repository
