#include "command/user_command.h"

#include "base/json.h"
#include "base/log.h"
#include "command/database_command.h"
#include "im_request_client/async_request.h"
#include "im_request_client/login_request.h"
#include "repository/im_user_repository.h"
#include "session/token_store.h"
#include "shell/ipc.h"

namespace zephyn::command {

using im_request_client::ImRequestClient;
using im_request_client::ImUrl;

namespace {

constexpr std::string_view kAutoLoginFailed = "自动登录失败，请手动登录";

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
  if (!switched) co_return Err(std::move(switched).error());
  co_return AppResult<>{};
}

Awaitable<AppResult<>> post_login_initialize(const model::LoginResp& resp, const AppData& data,
                                             bool async_data,
                                             const MessageInitializer& init_messages) {
  auto signed_in = co_await data.user_session->lock();
  signed_in->uid = resp.uid;
  data.credentials->issue(resp.token, resp.refresh_token);

  session::TokenHandOver pair{resp.uid, resp.token, resp.refresh_token};
  auto saved =
      co_await session::store_token_pair(*data.db, std::move(pair), session::TokenReport::Quiet);
  if (!saved) co_return Err(std::move(saved).error());

  auto client = co_await data.request_client->lock();
  auto db = co_await data.db->read();
  auto initialised =
      co_await init_messages(resp.uid, *client, *data.credentials, *db, async_data, false);
  if (!initialised) co_return Err(std::move(initialised).error());
  co_return AppResult<>{};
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
  // Replaced by the sign-in's own result below.
  im_request_client::LoginResult sent = Err(im_request_client::RequestError::sign_in_again());
  {
    auto client = co_await data.request_client->lock();
    sent = co_await im_request_client::send_login_request(*client, ImUrl::Login, req, std::nullopt);
    if (sent && sent->has_value()) {
      data.credentials->install((*sent)->uid, (*sent)->token, (*sent)->refresh_token);
    }
  }
  if (!sent) co_return Err(sent.error().text());
  if (!sent->has_value()) co_return nlohmann::json(nullptr);
  const model::LoginResp resp = std::move(**sent);

  auto switched = co_await post_login_switch_database(data, resp.uid, env.switch_env);
  if (!switched) co_return Err(switched.error().text());
  co_return co_await finish_login(resp, data, req.async_data, env);
}

Awaitable<CommandResult> auto_login(AppData data, model::LoginReq req,
                                    const LoginEnvironment& env) {
  if (!req.uid) co_return Err(std::string("自动登录缺少用户ID"));
  const std::string uid = *req.uid;

  auto switched = co_await post_login_switch_database(data, uid, env.switch_env);
  if (!switched) co_return Err(switched.error().text());

  std::optional<entity::im_user::Model> row;
  {
    auto db = co_await data.db->read();
    auto found = co_await blocking([&] { return repository::find_user_by_id(*db, uid); });
    if (!found) {
      logging::error(kUserCommandTarget, "Failed to query user tokens: {}", found.error().text);
      co_return Err(std::string(kAutoLoginFailed));
    }
    row = std::move(*found);
  }
  if (!row || !row->token || !row->refresh_token) co_return Err(std::string(kAutoLoginFailed));
  const std::string stored_token = *row->token;
  const std::string stored_refresh = *row->refresh_token;

  if (stored_refresh.empty()) {
    bool checked = false;
    {
      auto client = co_await data.request_client->lock();
      // Never renew with a refresh token left in place by another account.
      data.credentials->install(uid, stored_token, stored_refresh);
      auto check = co_await im_request_client::send_request(*client, ImUrl::CheckToken,
                                                            std::nullopt, std::nullopt);
      checked = check.ok();
    }
    if (checked) {
      model::LoginResp resp{stored_token, "", stored_refresh, uid, ""};
      co_return co_await finish_login(resp, data, req.async_data, env);
    }
  }

  Result<void, im_request_client::RequestError> renewed =
      Err(im_request_client::RequestError::sign_in_again());
  {
    auto client = co_await data.request_client->lock();
    data.credentials->install(uid, data.credentials->pair().first, stored_refresh);
    renewed = co_await im_request_client::refresh_access_token(*client);
  }
  if (!renewed) {
    if (renewed.error().is_transport())
      co_return Err(std::string("网络连接失败，请检查网络后重试"));
    co_return Err(std::string(kAutoLoginFailed));
  }
  std::string token, refresh;
  {
    auto client = co_await data.request_client->lock();
    const session::TokenSnapshot pair = data.credentials->pair();
    token = pair.first.value_or("");
    refresh = pair.second.value_or("");
  }
  // A failure here is logged by the token store; the sign-in goes on and saves once more.
  session::TokenHandOver pair{uid, token, refresh};
  (void)co_await session::store_token_pair(*data.db, std::move(pair), session::TokenReport::Quiet);
  model::LoginResp resp{token, "", refresh, uid, ""};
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
    auto client = co_await data.request_client->lock();
    data.credentials->clear();
    logging::info(kUserCommandTarget, "Successfully removed user token info");
  }
  co_return nlohmann::json(nullptr);
}

Awaitable<CommandResult> run_update_token(AppData data, model::UpdateUserTokenRequest req) {
  logging::info(kUserCommandTarget, "Updating user token");
  std::string refresh = req.refresh_token;
  if (refresh.empty()) {
    auto signed_in = co_await data.user_session->lock();
    refresh = data.credentials->issued().refresh_token;
  }
  {
    auto signed_in = co_await data.user_session->lock();
    signed_in->uid = req.uid;
    data.credentials->issue(req.token, refresh);
  }
  {
    auto client = co_await data.request_client->lock();
    // An empty refresh token keeps the one requests carry.
    auto kept =
        refresh.empty() ? data.credentials->pair().second : std::optional<std::string>(refresh);
    data.credentials->install(req.uid, req.token, std::move(kept));
  }
  session::TokenHandOver pair{req.uid, req.token, refresh};
  auto saved =
      co_await session::store_token_pair(*data.db, std::move(pair), session::TokenReport::Quiet);
  if (!saved) co_return Err(saved.error().text());
  co_return nlohmann::json(nullptr);
}

Awaitable<CommandResult> login_command(AppData data, model::LoginReq req,
                                       const CommandContext& ctx) {
  LoginEnvironment env;
  env.switch_env = app_switch_environment(ctx.app());
  if (auto deps = ctx.services().sign_in.get(); deps && deps->init_messages)
    env.init_messages = deps->init_messages;
  return run_login(std::move(data), std::move(req), std::move(env));
}

void register_user_commands(CommandRegistry& registry) {
  registry.add_async<&login_command>("login_command", arg<model::LoginReq, "data">, app_data);
  registry.add_async<&run_get_user_tokens>("get_user_tokens");
  registry.add_async<&run_update_token>("update_token", arg<model::UpdateUserTokenRequest, "req">,
                                        app_data);
  registry.add_async<&run_remove_tokens>("remove_tokens");
}

}  // namespace zephyn::command
