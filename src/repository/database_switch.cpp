#include "repository/database_switch.h"

#include "base/log.h"
#include "configuration/settings.h"
#include "migration/src/lib.h"
#include "repository/hidden_messages.h"
#include "repository/message_delivery.h"

namespace zephyn::repository {

namespace {
constexpr std::string_view kTarget = "zephyn_app_lib::command::database_command";
}  // namespace

SwitchEnvironment switch_environment(Result<std::filesystem::path, std::string> resource_dir,
                                     Result<std::filesystem::path, std::string> app_data_dir) {
  SwitchEnvironment env;
  env.load_settings = [resource_dir]() -> AppResult<void> {
    auto loaded = resource_dir
                      ? configuration::load_configuration(*resource_dir)
                      : Result<configuration::Settings, configuration::SettingsError>(
                            Err(configuration::load_configuration_error(resource_dir.error())));
    if (!loaded)
      return Err(AppError::wrapped("Failed to load configuration: " + loaded.error().text));
    return {};
  };
  env.connect = [app_data_dir](const std::string& uid) {
    return configuration::connect_database(app_data_dir, uid);
  };
  return env;
}

Awaitable<AppResult<void>> switch_to_user_database(
    AsyncRwLock<configuration::DatabaseConnection>& current, std::string uid, bool command_lines,
    SwitchEnvironment env) {
  if (command_lines) logging::info(kTarget, "Switching to user database for uid: {}", uid);

  auto settings = co_await blocking([&] { return env.load_settings(); });
  if (!settings) co_return Err(std::move(settings).error());

  auto opened = co_await blocking([&] { return env.connect(uid); });
  if (!opened) co_return Err(std::move(opened).error());
  configuration::DatabaseConnection fresh = std::move(*opened);

  // Nobody else knows the new connection yet, so the migrations need no lock.
  auto migrated = co_await blocking([&] { return migration::apply_pending_migrations(fresh); });
  if (!migrated) {
    logging::warn(kTarget, "Database migration warning for user {}: {}", uid,
                  migrated.error().text);
  } else if (command_lines) {
    logging::info(kTarget, "Database migration completed for user: {}", uid);
  }

  // Sends a run ended before their answer came (a crash, the program closed) stay "pending"
  // until marked here, so that the front end can offer to send them again.
  auto stale =
      co_await blocking([&] { return fail_stale_pending(fresh, uid, env.pending_before_ms); });
  if (!stale) {
    logging::warn(kTarget, "Failed to mark unfinished sends of user {} as failed: {}", uid,
                  stale.error().text);
  } else if (*stale > 0) {
    logging::info(kTarget, "Marked {} unfinished sends of user {} as failed", *stale, uid);
  }

  {
    auto guard = co_await current.write();
    // Under the write lock no repository call can run between the reset and the swap.
    reset_table_init_flags(fresh);
    configuration::DatabaseConnection old = std::move(*guard);
    *guard = std::move(fresh);
    // Released still under the lock, on the blocking pool: when this is the last handle, closing
    // its connections checkpoints and closes the file.
    co_await blocking([&] { configuration::DatabaseConnection released = std::move(old); });
  }

  if (command_lines) logging::info(kTarget, "Successfully switched to database for user: {}", uid);
  co_return AppResult<void>{};
}

}  // namespace zephyn::repository
