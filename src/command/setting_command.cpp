#include "command/setting_command.h"

#include "base/log.h"

namespace zephyn::command {

const json::RecordInfo& describe(json::Tag<UpdateSettingsParams>) {
  static const json::RecordInfo info =
      json::record("UpdateSettingsParams", {json::field<&UpdateSettingsParams::base_url>("baseUrl"),
                                            json::field<&UpdateSettingsParams::ws_url>("wsUrl")});
  return info;
}

Awaitable<std::string> read_settings(const AppData& data) {
  configuration::Settings copy;
  {
    auto settings = co_await data.app_settings->lock();
    copy = *settings;
  }
  co_return configuration::to_json(copy);
}

Awaitable<void> apply_settings_update(const AppData& data, UpdateSettingsParams params) {
  auto settings = co_await data.app_settings->lock();
  settings->backend.base_url = params.base_url;
  settings->backend.ws_url = std::move(params.ws_url);
  // The debugging form masks the secret values.
  if (logging::enabled(kSettingLogTarget, logging::Level::Info)) {
    logging::info(kSettingLogTarget, "update settings: {}", configuration::debug_string(*settings));
  }
  // Set while the settings are held, so both change together; a backend call already under
  // way keeps the URL it started with, and the next one takes this one.
  data.backend_url->set(std::move(params.base_url));
}

Awaitable<CommandResult> get_settings(AppData data) {
  co_return shell::raw_json(co_await read_settings(data));
}

Awaitable<CommandResult> update_settings(AppData data, UpdateSettingsParams params) {
  co_await apply_settings_update(data, std::move(params));
  co_return nlohmann::json(nullptr);
}

void register_setting_commands(CommandRegistry& registry) {
  registry.add_async<&get_settings>(command_name::get_settings);
  registry.add_async<&update_settings>(command_name::update_settings,
                                       arg<UpdateSettingsParams, "settings">);
}

}  // namespace zephyn::command
