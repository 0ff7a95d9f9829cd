/*
 * Switches the current database to a user's file, both for the front-end command and for the
 * login. Both go through repository::switch_to_user_database with the settings and file locations
 * resolved by app_switch_environment, and they differ only in the boolean passed: true from the
 * command, false from the login.
 */
#include "command/database_command.h"

namespace zephyn::command {

repository::SwitchEnvironment app_switch_environment(shell::App& app) {
  // Resolved now, on the caller's thread; the steps themselves run on the blocking pool.
  return repository::switch_environment(app.path().resource_dir(), app.path().app_data_dir());
}

Awaitable<AppResult<void>> switch_to_user_database(shell::App& app, const AppData& data,
                                                   std::string uid) {
  co_return co_await repository::switch_to_user_database(*data.db, std::move(uid), false,
                                                         app_switch_environment(app));
}

Awaitable<CommandResult> switch_user_database(AppData data, std::string uid,
                                              const CommandContext& ctx) {
  auto switched = co_await repository::switch_to_user_database(*data.db, std::move(uid), true,
                                                               app_switch_environment(ctx.app()));
  // Any failure reaches the front end as the error's text; success replies null.
  if (!switched) co_return Err(switched.error().text());
  co_return nlohmann::json(nullptr);
}

void register_database_commands(CommandRegistry& registry) {
  registry.add_async<&switch_user_database>(command_name::switch_user_database,
                                            arg<std::string, "uid">);
}

}  // namespace zephyn::command
