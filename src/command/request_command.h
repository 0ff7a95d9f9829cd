// im_request_command: any backend endpoint by its request key, through the shared client.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "context/app_data.h"
#include "context/command_registry.h"

namespace zephyn::command {

// Where "relogin" goes: the window "home" if it exists, else "mobile-home", else everyone.
struct ReloginSink {
  std::function<bool(std::string_view label)> has_window;
  // Emits "relogin" (payload null) to one window, or to every window when label is empty.
  std::function<void(std::optional<std::string_view> label)> emit;
};
ReloginSink relogin_sink_for(shell::App& app);

// Emits "relogin" with a null payload to every window and native listener; failures dropped.
void emit_relogin(shell::App& app);

// The command's work, apart from argument decoding and the application.
Awaitable<CommandResult> run_im_request(AppData data, std::string url,
                                        std::optional<nlohmann::json> body,
                                        std::optional<nlohmann::json> params, ReloginSink relogin);

// Front-end command: arguments `url` (request key), `body` and `params` (optional JSON values).
Awaitable<CommandResult> im_request_command(AppData data, std::string url,
                                            std::optional<nlohmann::json> body,
                                            std::optional<nlohmann::json> params,
                                            const CommandContext& ctx);

// Adds this module's front-end commands.
void register_request_commands(CommandRegistry& registry);

}  // namespace zephyn::command
