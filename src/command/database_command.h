// Switching the current database to a user's file: the command, and the same step the
// login runs after a successful sign-in.
#pragma once

#include <string>

#include "base/async.h"
#include "base/error.h"
#include "context/app_data.h"
#include "context/command_registry.h"
#include "repository/database_switch.h"
#include "shell/app.h"

namespace zephyn::command {

// Settings from the application's resource directory, the file in its application-data
// directory.
repository::SwitchEnvironment app_switch_environment(shell::App& app);

// Makes `uid`'s database current in `data.db`; the login's form, without the command's lines.
Awaitable<AppResult<void>> switch_to_user_database(shell::App& app, const AppData& data,
                                                   std::string uid);

// switch_user_database {uid}: replies null, or the settings or connection error text.
Awaitable<CommandResult> switch_user_database(AppData data, std::string uid,
                                              const CommandContext& ctx);

// Adds this module's front-end commands.
void register_database_commands(CommandRegistry& registry);

}  // namespace zephyn::command
