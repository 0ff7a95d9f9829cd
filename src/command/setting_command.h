// The settings commands: get_settings gives the front end the whole settings tree,
// update_settings moves the backend and WebSocket URLs in memory (the files are not written).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/async.h"
#include "base/json.h"
#include "context/app_data.h"
#include "context/command_registry.h"

namespace zephyn::command {

inline constexpr std::string_view kSettingLogTarget = "zephyn_app_lib::command::setting_command";

// The `settings` argument of update_settings: {"baseUrl", "wsUrl"}, or an array of the
// two texts in that order. Other keys are ignored.
struct UpdateSettingsParams {
  std::string base_url;
  std::string ws_url;
};
const json::RecordInfo& describe(json::Tag<UpdateSettingsParams>);

// The settings as loaded at start or last changed, as the reply's JSON text.
Awaitable<std::string> read_settings(const AppData& data);
// Sets the two URLs in the settings and the request client's base URL, holding the
// settings lock only: it never waits for a backend call.
Awaitable<void> apply_settings_update(const AppData& data, UpdateSettingsParams params);

Awaitable<CommandResult> get_settings(AppData data);
Awaitable<CommandResult> update_settings(AppData data, UpdateSettingsParams params);

// Adds this module's front-end commands.
void register_setting_commands(CommandRegistry& registry);

}  // namespace zephyn::command
