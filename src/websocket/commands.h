// The front end's ten commands of the real-time connection.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "context/command_context.h"
#include "context/command_registry.h"

namespace zephyn::websocket {

struct InitWsParams {
  std::string clientId;
};
struct SendMessageParams {
  nlohmann::json data;
};
struct UpdateConfigParams {
  std::optional<std::uint64_t> heartbeatInterval;
  std::optional<std::uint64_t> heartbeatTimeout;
  std::optional<std::uint32_t> maxReconnectAttempts;
  std::optional<std::uint64_t> reconnectDelayMs;
};
// {"success":true,"message":null}
struct SuccessResponse {
  bool success = true;
  std::optional<std::string> message;
};
const json::RecordInfo& describe(json::Tag<InitWsParams>);
const json::RecordInfo& describe(json::Tag<SendMessageParams>);
const json::RecordInfo& describe(json::Tag<UpdateConfigParams>);
const json::RecordInfo& describe(json::Tag<SuccessResponse>);

Awaitable<CommandResult> ws_init_connection(CommandContext ctx);
Awaitable<CommandResult> ws_disconnect(CommandContext ctx);
Awaitable<CommandResult> ws_send_message(SendMessageParams params, CommandContext ctx);
// ws_send_message answered on the dispatching thread: when no earlier send is still under way,
// the holder is free at once, the published state is Connected and the frame queue takes the
// value; nullopt, having done nothing, otherwise.
std::optional<CommandResult> ws_send_message_at_once(SendMessageParams params, CommandContext& ctx);
Awaitable<CommandResult> ws_get_state(CommandContext ctx);
Awaitable<CommandResult> ws_get_health(CommandContext ctx);
Awaitable<CommandResult> ws_update_config(UpdateConfigParams params, CommandContext ctx);
Awaitable<CommandResult> ws_is_connected(CommandContext ctx);
Awaitable<CommandResult> ws_set_app_background_state(bool background, CommandContext ctx);
Awaitable<CommandResult> ws_get_app_background_state(CommandContext ctx);
Awaitable<CommandResult> ws_force_reconnect(CommandContext ctx);

// Adds the ten commands.
void register_websocket_commands(CommandRegistry& registry);

}  // namespace zephyn::websocket
