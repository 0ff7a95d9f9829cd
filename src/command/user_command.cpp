/*
 * Implements the login, token query, token update and token removal commands on top of the shared
 * session and credentials. A manual login signs in first, while an automatic one starts from the
 * tokens stored for the user id. Both then switch to that user's database and call finish_login,
 * which begins the signed-in session with the message initializer and replies with the login
 * response. login_command builds the LoginEnvironment from the app's switch environment and any
 * registered SignInDependencies, then hands off to run_login.
 */
#include "command/user_command.h"

#include "base/json.h"
#include "base/log.h"
#include "command/database_command.h"
#include "repository/im_user_repository.h"
#include "shell/ipc.h"

namespace zephyn::command {

using im_request_client::ImRequestClient;
using im_request_client::ImUrl;

namespace {

// The auto-login reply when the stored tokens cannot be read, are missing, or fail to renew for a
// reason other than transport.
constexpr std::string_view kAutoLoginFailed = "自动登录失败，请手动登录";

// A MessageInitializer that always fails after logging the uid. It ignores the client, the
// credentials and both flags.
Awaitable<AppResult<void>> unavailable_initializer(std::string uid, ImRequestClient&,
                                                   const session::Credentials&,
                                                   const configuration::DatabaseConnection&, bool,
                                                   bool) {
  logging::error(kUserCommandTarget,
                 "Message synchronisation is not available; cannot initialise messages for {}",
                 uid);
  co_return Err(AppError::wrapped("Message synchronisation is not available"));
}

}  // namespace

MessageInitializer unavailable_message_initializer() { return &unavailable_initializer; }

Awaitable<AppResult<>> post_login_switch_database(const AppData& data, std::string uid,
                                                  const repository::SwitchEnvironment& env) {
  auto switched =
      co_await repository::switch_to_user_database(*data.db, std::move(uid), false, env);
  // The error is passed on unchanged, and callers turn its text into the reply.
  if (!switched) co_return Err(std::move(switched).error());
  co_return AppResult<>{};
}

Awaitable<AppResult<>> post_login_initialize(const model::LoginResp& resp, const AppData& data,
                                             bool async_data,
                                             const MessageInitializer& init_messages) {
  const session::Session account = session_of(data);
  // The work captures resp and init_messages by reference. They stay alive because begin_signed_in
  // is awaited before this frame ends.
  const session::Session::SignedInWork work = [&](ImRequestClient& client,
                                                  const session::Credentials& credentials,
                                                  const configuration::DatabaseConnection& db) {
    // The last flag is always false on this path.
    return init_messages(resp.uid, client, credentials, db, async_data, false);
  };
  co_return co_await account.begin_signed_in(resp.uid, resp.token, resp.refresh_token, work);
}

namespace {

// Records go out in their declared key order.
CommandResult reply_with(const model::LoginResp& resp) {
  return shell::raw_json(json::encode(resp));
}

Awaitable<CommandResult> finish_login(const model::LoginResp& resp, const AppData& data,
                                      bool async_data, const LoginEnvironment& env) {
  auto initialised = co_await post_login_initialize(resp, data, async_data, env.init_messages);
  if (!initialised) co_return Err(initialised.error().text());
  co_return reply_with(resp);
}

Awaitable<CommandResult> manual_login(AppData data, model::LoginReq req,
                                      const LoginEnvironment& env) {
  const session::Session account = session_of(data);
  auto sent = co_await account.sign_in(req);
  if (!sent) co_return Err(sent.error().text());
  // A sign-in that completed without a login response replies null and skips the database switch
  // and initialisation.
  if (!sent->has_value()) co_return nlohmann::json(nullptr);
  const model::LoginResp resp = std::move(**sent);

  // The database switch comes before finish_login, and a failed switch ends the login with its
  // error text.
  auto switched = co_await post_login_switch_database(data, resp.uid, env.switch_env);
  if (!switched) co_return Err(switched.error().text());
  co_return co_await finish_login(resp, data, req.async_data, env);
}

Awaitable<CommandResult> auto_login(AppData data, model::LoginReq req,
                                    const LoginEnvironment& env) {
  // Auto-login cannot look up stored tokens without the uid.
  if (!req.uid) co_return Err(std::string("自动登录缺少用户ID"));
  const std::string uid = *req.uid;

  auto switched = co_await post_login_switch_database(data, uid, env.switch_env);
  if (!switched) co_return Err(switched.error().text());

  std::optional<entity::im_user::Model> row;
  {
    // The read handle is held only inside this block, and the lookup runs with it on a blocking
    // worker.
    auto db = co_await data.db->read();
    auto found = co_await blocking([&] { return repository::find_user_by_id(*db, uid); });
    if (!found) {
      logging::error(kUserCommandTarget, "Failed to query user tokens: {}", found.error().text);
      co_return Err(std::string(kAutoLoginFailed));
    }
    row = std::move(*found);
  }
  // No row, or either token missing, gives the same failure as a failed query.
  if (!row || !row->token || !row->refresh_token) co_return Err(std::string(kAutoLoginFailed));
  const std::string stored_token = *row->token;
  const std::string stored_refresh = *row->refresh_token;

  const session::Session account = session_of(data);
  // The stored pair is reused without renewal only when the stored refresh token is empty and
  // check_stored_pair accepts it. Because of the &&, the check is not awaited at all when the
  // refresh token is non-empty.
  if (stored_refresh.empty() &&
      co_await account.check_stored_pair(uid, stored_token, stored_refresh)) {
    model::LoginResp resp{stored_token, "", stored_refresh, uid, ""};
    co_return co_await finish_login(resp, data, req.async_data, env);
  }

  auto renewed = co_await account.renew_stored_pair(uid, stored_refresh);
  if (!renewed) {
    // Only a transport failure gets the network message. Any other renewal error gets the general
    // auto-login failure.
    if (renewed.error().is_transport())
      co_return Err(std::string("网络连接失败，请检查网络后重试"));
    co_return Err(std::string(kAutoLoginFailed));
  }
  // A failure to store is logged by the token store; the sign-in goes on and saves once more.
  const session::Credentials::Issued pair = co_await account.keep_current_pair(uid);
  // The response is built from the pair the session now holds, not from the stored one.
  model::LoginResp resp{pair.token, "", pair.refresh_token, uid, ""};
  co_return co_await finish_login(resp, data, req.async_data, env);
}

}  // namespace

Awaitable<CommandResult> run_login(AppData data, model::LoginReq req, LoginEnvironment env) {
  if (req.is_auto_login) co_return co_await auto_login(std::move(data), std::move(req), env);
  co_return co_await manual_login(std::move(data), std::move(req), env);
}

Awaitable<CommandResult> run_get_user_tokens(AppData data) {
  logging::info(kUserCommandTarget, "Getting user token info");
  // Taken for its order: a sign-in holds the session until it has ended.
  auto signed_in = co_await data.user_session->lock();
  // Read while the session lock is held, so a sign-in in progress has finished first.
  const session::Credentials::Issued issued = data.credentials->issued();
  model::TokenResponse resp{issued.token, issued.refresh_token};
  // Lengths only: the pair itself never reaches a log.
  logging::info(
      kUserCommandTarget,
      "Successfully retrieved user token info: TokenResponse {{ token_len: {}, refresh_len: {} }}",
      resp.token->size(), resp.refresh_token->size());
  co_return shell::raw_json(json::encode(resp));
}

Awaitable<CommandResult> run_remove_tokens(AppData data) {
  logging::info(kUserCommandTarget, "Removing user token info");
  {
    // The request client's lock is held while clearing, so the clear cannot happen during work
    // that holds the same lock.
    auto client = co_await data.request_client->lock();
    data.credentials->clear();
    logging::info(kUserCommandTarget, "Successfully removed user token info");
  }
  co_return nlohmann::json(nullptr);
}

Awaitable<CommandResult> run_update_token(AppData data, model::UpdateUserTokenRequest req) {
  logging::info(kUserCommandTarget, "Updating user token");
  const session::Session account = session_of(data);
  // The uid and both tokens go to the session as given, and a failure to save becomes the reply
  // text.
  auto saved = co_await account.update(req.uid, req.token, req.refresh_token);
  if (!saved) co_return Err(saved.error().text());
  co_return nlohmann::json(nullptr);
}

Awaitable<CommandResult> login_command(AppData data, model::LoginReq req,
                                       const CommandContext& ctx) {
  LoginEnvironment env;
  env.switch_env = app_switch_environment(ctx.app());
  // The registered init_messages replaces the environment's initializer only when it is present.
  if (auto deps = ctx.services().get<Registered<SignInDependencies>>().get();
      deps && deps->init_messages)
    env.init_messages = deps->init_messages;
  // Not a coroutine itself: data, req and env move into run_login's frame, which keeps env alive
  // while manual_login and auto_login take it by reference.
  return run_login(std::move(data), std::move(req), std::move(env));
}

void register_user_commands(CommandRegistry& registry) {
  // The login request arrives under the argument key "data".
  registry.add_async<&login_command>(command_name::login_command, arg<model::LoginReq, "data">,
                                     app_data);
  registry.add_async<&run_get_user_tokens>(command_name::get_user_tokens);
  registry.add_async<&run_update_token>(command_name::update_token,
                                        arg<model::UpdateUserTokenRequest, "req">, app_data);
  registry.add_async<&run_remove_tokens>(command_name::remove_tokens);
}

}  // namespace zephyn::command
