// Signing in (by account, or again from the stored token pair) and the token commands.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/error.h"
#include "configuration/database.h"
#include "context/app_data.h"
#include "context/command_registry.h"
#include "im_request_client/im_request_client.h"
#include "im_request_client/model/login.h"
#include "im_request_client/model/token.h"
#include "repository/database_switch.h"
#include "session/credentials.h"

namespace zephyn::command {

inline constexpr std::string_view kUserCommandTarget = "zephyn_app_lib::command::user_command";

// The message initialisation a sign-in runs to its end before it answers: user id, the
// locked request client and the credentials it reads its tokens from, the current database
// (read-locked by the caller), `async_data` and the force flag. The message module provides
// the real one.
using MessageInitializer = std::function<Awaitable<AppResult<void>>(
    std::string uid, im_request_client::ImRequestClient& client,
    const session::Credentials& credentials, const configuration::DatabaseConnection& db,
    bool async_data, bool force)>;

// What the sign-in needs from the rest of the program, handed over by the setup as application
// state: the message module's initialisation.
struct SignInDependencies {
  MessageInitializer init_messages;
};

// Stands in while no initialisation was handed over: fails every sign-in with "Message
// synchronisation is not available" (logged at Error) rather than skip it silently.
MessageInitializer unavailable_message_initializer();

struct LoginEnvironment {
  repository::SwitchEnvironment switch_env;
  MessageInitializer init_messages = unavailable_message_initializer();
};

// Makes the user's database current; the error is the switch's.
Awaitable<AppResult<>> post_login_switch_database(const AppData& data, std::string uid,
                                                  const repository::SwitchEnvironment& env);

// Records the user in UserSession, stores the pair, then runs the message initialisation
// (session, client and database held in that order throughout).
Awaitable<AppResult<>> post_login_initialize(const model::LoginResp& resp, const AppData& data,
                                             bool async_data,
                                             const MessageInitializer& init_messages);

// The sign-in's work, apart from argument decoding and the application.
Awaitable<CommandResult> run_login(AppData data, model::LoginReq req, LoginEnvironment env = {});

Awaitable<CommandResult> run_get_user_tokens(AppData data);
Awaitable<CommandResult> run_remove_tokens(AppData data);
Awaitable<CommandResult> run_update_token(AppData data, model::UpdateUserTokenRequest req);

// The sign-in command, argument `data`: LoginReq.
Awaitable<CommandResult> login_command(AppData data, model::LoginReq req,
                                       const CommandContext& ctx);

// Adds this module's front-end commands.
void register_user_commands(CommandRegistry& registry);

}  // namespace zephyn::command
