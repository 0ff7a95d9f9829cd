#include "command/database_command.h"

#include "configuration/settings.h"

namespace zephyn::command {

repository::SwitchEnvironment app_switch_environment(shell::App& app) {
  // Resolved now, on the caller's thread; the steps themselves run on the blocking pool.
  auto resource_dir = app.path().resource_dir();
  auto data_dir = app.path().app_data_dir();
  repository::SwitchEnvironment env;
  env.load_settings = [resource_dir]() -> AppResult<void> {
    auto loaded = resource_dir
                      ? configuration::load_configuration(*resource_dir)
                      : Result<configuration::Settings, configuration::SettingsError>(
                            Err(configuration::load_configuration_error(resource_dir.error())));
    if (!loaded)
      return Err(AppError::wrapped("Failed to load configuration: " + loaded.error().text));
    return {};
  };
  env.connect = [data_dir](const std::string& uid) {
    return configuration::connect_database(data_dir, uid);
  };
  return env;
}

Awaitable<AppResult<void>> switch_to_user_database(shell::App& app, const AppData& data,
                                                   std::string uid) {
  co_return co_await repository::switch_to_user_database(*data.db, std::move(uid), false,
                                                         app_switch_environment(app));
}

Awaitable<CommandResult> switch_user_database(CommandContext ctx) {
  auto data = ctx.app_data();
  if (!data) co_return Err(data.error());
  auto uid = ctx.arg<std::string>("uid");
  if (!uid) co_return Err(uid.error());
  auto switched = co_await repository::switch_to_user_database(*data->db, std::move(*uid), true,
                                                               app_switch_environment(ctx.app()));
  if (!switched) co_return Err(switched.error().text());
  co_return nlohmann::json(nullptr);
}

void register_database_commands(CommandRegistry& registry) {
  registry.add_async("switch_user_database", &switch_user_database);
}

}  // namespace zephyn::command
