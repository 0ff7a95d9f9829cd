/*
 * Implements the front end's commands for the real-time connection. Every command finds the shared
 * client holder among the context's services and takes its async read/write lock. It then either
 * answers from the client's published state or runs work on the client's lane through on_lane or
 * spawn_on_lane. ws_init_connection creates or reuses the client, stores its config on the lane
 * and starts a connect unless a loop already runs, and ws_disconnect empties the holder and
 * retires the client. ws_send_message has an instant form and an awaited form, kept in order by
 * the holder's count of sends under way, while ws_force_reconnect waits on a channel for the new
 * loop to begin.
 */
#include "websocket/commands.h"

#include "base/log.h"
#include "shell/ipc.h"
#include "websocket/health.h"
#include "websocket/host.h"
#include "websocket/loop.h"
#include "websocket/outgoing.h"

namespace zephyn::websocket {
namespace {

// Target passed to every log call in this file.
constexpr std::string_view kCommandTarget = "zephyn_app_lib::websocket::commands";

// Every successful command that has no value of its own answers with this body, a default
// SuccessResponse encoded as raw JSON.
nlohmann::json success() { return shell::raw_json(json::encode(SuccessResponse{})); }

// The WsClients service holds a single holder, so every command here reads and writes the same
// optional client.
WsClientHolder& holder_of(const CommandContext& ctx) {
  return ctx.services().get<WsClients>().holder();
}
AsyncRwLock<std::optional<WsClient>>& holder_lock(const CommandContext& ctx) {
  return holder_of(ctx).lock();
}

using ForcedOutcome = Result<void, ReconnectFailure>;

// What ws_init_connection needs to know of a client it finds in the holder.
struct LoopView {
  bool connected = false;
  bool loop_running = false;
};
// Both flags are copied out, so the branch in ws_init_connection decides on them after with_core
// returns, without keeping hold of the core.
LoopView loop_view(ConnectionCore& core) { return LoopView{core.connected, core.loop_running}; }

// This replaces the whole config, identity included, and is meant to run on the client's lane, as
// at its one call site.
Awaitable<void> store_config(WsClient client, WsConfig config) {
  client->core().config = std::move(config);
  co_return;
}

// Taken out of the holder: no queued starter connects it again.
Awaitable<void> retire(WsClient client) {
  // The flag is set before the disconnect is awaited, so it is already visible while that
  // disconnect is still in progress.
  client->core().retired = true;
  co_await disconnect_websocket(client);
}

// A field left out is reset to its WsConfig default rather than kept. For example, params carrying
// only heartbeatInterval set that interval and restore the timeout, the delay and the attempt
// limit to their defaults.
Awaitable<void> update_config(WsClient client, UpdateConfigParams params) {
  WsConfig& config = client->core().config;
  // The identity (url, clientId, token) stays: later attempts still need it.
  const WsConfig defaults;
  config.heartbeatInterval = params.heartbeatInterval.value_or(defaults.heartbeatInterval);
  config.heartbeatTimeout = params.heartbeatTimeout.value_or(defaults.heartbeatTimeout);
  config.reconnectDelayMs = params.reconnectDelayMs.value_or(defaults.reconnectDelayMs);
  config.maxReconnectAttempts = params.maxReconnectAttempts.value_or(defaults.maxReconnectAttempts);
  co_return;
}

// The wait of ws_force_reconnect for the new loop to begin (or for the refusal).
Awaitable<void> run_forced(WsClient client, Sender<ForcedOutcome> report) {
  // The lambda holds its own copy of the sender, so the start can be reported while
  // force_reconnect is still running the loop.
  std::function<void()> started = [report] { report.send(ForcedOutcome()); };
  auto outcome = co_await force_reconnect(client, std::move(started));
  // Delivered only when the loop never started; after that the receiver is gone.
  report.send(outcome);
  // This log covers a loop that fails after the start was reported, when ws_force_reconnect has
  // already answered and will not log it.
  if (!outcome && outcome.error().kind == ReconnectFailure::Kind::LoopFailed) {
    logging::error(kCommandTarget, " WebSocket reconnection failed: {}", outcome.error().text);
  }
}

}  // namespace

// Each record layout is built once, on first use, and the quoted names are the JSON keys the front
// end sends or receives.
const json::RecordInfo& describe(json::Tag<InitWsParams>) {
  static const json::RecordInfo info =
      json::record("InitWsParams", {json::field<&InitWsParams::clientId>("clientId")});
  return info;
}
const json::RecordInfo& describe(json::Tag<SendMessageParams>) {
  static const json::RecordInfo info =
      json::record("SendMessageParams", {json::field<&SendMessageParams::data>("data")});
  return info;
}
const json::RecordInfo& describe(json::Tag<UpdateConfigParams>) {
  static const json::RecordInfo info =
      json::record("UpdateConfigParams",
                   {json::field<&UpdateConfigParams::heartbeatInterval>("heartbeatInterval"),
                    json::field<&UpdateConfigParams::heartbeatTimeout>("heartbeatTimeout"),
                    json::field<&UpdateConfigParams::maxReconnectAttempts>("maxReconnectAttempts"),
                    json::field<&UpdateConfigParams::reconnectDelayMs>("reconnectDelayMs")});
  return info;
}
const json::RecordInfo& describe(json::Tag<SuccessResponse>) {
  static const json::RecordInfo info =
      json::record("SuccessResponse", {json::field<&SuccessResponse::success>("success"),
                                       json::field<&SuccessResponse::message>("message")});
  return info;
}

Awaitable<CommandResult> ws_init_connection(CommandContext ctx) {
  auto params = ctx.arg<InitWsParams>("params");
  if (!params) co_return Err(std::move(params.error()));
  logging::info(kCommandTarget, "Received WebSocket initialization request");
  auto data = ctx.app_data();
  if (!data) co_return Err(std::move(data.error()));
  WsConfig config;
  {
    // The settings lock is scoped to this block, so it is released before the request client lock
    // is taken.
    auto settings = co_await data->app_settings->lock();
    config.url = settings->backend.ws_url;
  }
  auto request_client = co_await data->request_client->lock();
  config.clientId = params->clientId;
  config.token = data->credentials->access_token();
  // ca_file stays empty when the request client has no HTTP client.
  std::optional<std::filesystem::path> ca_file;
  if (request_client->http) ca_file = request_client->http->options().ca_file;

  std::optional<WsClient> client;
  // This is set when an existing client already runs a loop: only its config is replaced, and no
  // second connect is spawned.
  bool store_only = false;
  {
    // The write lock makes the check and the creation one step, so two init requests at once
    // cannot both create a client.
    auto held = co_await holder_lock(ctx).write();
    if (!held->has_value()) {
      logging::info(kCommandTarget, "Creating new WebSocket client instance");
      ClientEnv env;
      env.executor = ctx.app().runtime().executor();
      env.lane = ctx.app().runtime().lane();
      env.ca_file = ca_file;
      // The client gets a pointer to the shared holder, which outlives it as a service.
      env.holder = &holder_of(ctx);
      auto sync = ctx.services().get<ReconnectSync>().over(ctx.services().app_data.get());
      *held = WsClient(app_host(ctx.app(), std::move(sync)), std::move(env));
      client = **held;
    } else {
      const LoopView view = co_await with_core(**held, &loop_view);
      // An already-connected client is answered at once, and its stored config is left as it was.
      if (view.connected) {
        logging::info(kCommandTarget, "WebSocket already connected, skipping duplicate connection");
        co_return success();
      }
      logging::info(kCommandTarget, "Reconnecting using existing WebSocket client instance");
      client = **held;
      store_only = view.loop_running;
    }
  }
  // Stored before the answer, so that a ws_update_config sent right after it applies to it;
  // with a loop running, its next attempt uses it and no second loop starts. The request
  // client is let go first: the lane may be busy a while.
  request_client.unlock();
  // This is awaited, so the new config is in place before the command answers.
  co_await on_lane(*client, store_config(*client, std::move(config)));
  // The connect is spawned, not awaited: the answer does not wait for the handshake.
  if (!store_only) spawn_on_lane(*client, connect_websocket(*client, std::nullopt));
  co_return success();
}

// The client is swapped out under the write lock, so later commands find the holder empty. The
// retire is awaited while that lock is still held, so no init can create a new client until it
// finishes. An empty holder still answers success.
Awaitable<CommandResult> ws_disconnect(CommandContext ctx) {
  logging::info(kCommandTarget, "Received WebSocket disconnect request");
  {
    auto held = co_await holder_lock(ctx).write();
    std::optional<WsClient> client;
    client.swap(*held);
    if (client) co_await on_lane(*client, retire(*client));
    logging::info(kCommandTarget, "WebSocket connection disconnected");
  }
  co_return success();
}

namespace {

// Counts a ws_send_message body from its start until its value is handed over or refused.
class SendUnderWay {
 public:
  // The count rises on construction and falls on destruction, so it covers the lock wait and every
  // return path of the body, error returns included.
  explicit SendUnderWay(WsClientHolder& holder) : holder_(holder) { holder_.begin_send(); }
  ~SendUnderWay() { holder_.end_send(); }
  SendUnderWay(const SendUnderWay&) = delete;
  SendUnderWay& operator=(const SendUnderWay&) = delete;

 private:
  WsClientHolder& holder_;
};

}  // namespace

// Each check that fails returns nullopt, and the command then goes to the awaited ws_send_message.
std::optional<CommandResult> ws_send_message_at_once(SendMessageParams params,
                                                     CommandContext& ctx) {
  WsClientHolder& holder = holder_of(ctx);
  // A body still under way may be waiting for a lock: its frame goes first.
  if (holder.sends_under_way() > 0) return std::nullopt;
  // try_read does not wait: when a writer holds the lock, the instant path gives up.
  auto held = holder.lock().try_read();
  if (!held || !(**held).has_value()) return std::nullopt;
  if (!send_ws_message_now(***held, params.data)) return std::nullopt;
  return success();
}

Awaitable<CommandResult> ws_send_message(SendMessageParams params, CommandContext ctx) {
  // The send is counted before it waits for the lock, so an instant send arriving meanwhile sees a
  // count above zero and defers.
  const SendUnderWay counted(holder_of(ctx));
  auto held = co_await holder_lock(ctx).read();
  if (!held->has_value()) {
    logging::error(kCommandTarget, " WebSocket not initialized");
    co_return Err(std::string(kNotInitializedText));
  }
  // With no earlier send still under way, a live connection takes the value without a hop to
  // the lane: the answer then comes before those of the commands that arrived after it.
  if (holder_of(ctx).sends_under_way() == 1 && send_ws_message_now(**held, params.data))
    co_return success();
  // The read lock is held across the queued send, so a disconnect waits for it to end.
  auto sent = co_await send_ws_message(**held, std::move(params.data));
  held.unlock();
  if (!sent) {
    logging::error(kCommandTarget, " Failed to send message: {}", sent.error().text());
    co_return Err(fmt::format("发送失败: {}", sent.error().text()));
  }
  co_return success();
}

// With no client, the state is reported as Disconnected rather than as an error.
Awaitable<CommandResult> ws_get_state(CommandContext ctx) {
  auto held = co_await holder_lock(ctx).read();
  if (!held->has_value()) co_return nlohmann::json(front_end_name(ConnectionState::Disconnected));
  co_return nlohmann::json(front_end_name((**held)->published.state()));
}

Awaitable<CommandResult> ws_get_health(CommandContext ctx) {
  auto held = co_await holder_lock(ctx).read();
  // Unlike ws_get_state, health needs a client and fails without one.
  if (!held->has_value()) co_return Err(std::string(kNotInitializedText));
  auto health = co_await build_ws_health(**held);
  co_return shell::raw_json(json::encode(health));
}

Awaitable<CommandResult> ws_update_config(UpdateConfigParams params, CommandContext ctx) {
  logging::info(kCommandTarget, "Updating WebSocket configuration");
  // A read lock is enough, because the change itself runs on the lane; holding it keeps the client
  // from being swapped out meanwhile.
  auto held = co_await holder_lock(ctx).read();
  if (!held->has_value()) {
    logging::error(kCommandTarget, " WebSocket not initialized, cannot update configuration");
    co_return Err(std::string(kNotInitializedText));
  }
  co_await on_lane(**held, update_config(**held, params));
  logging::info(kCommandTarget, "WebSocket configuration updated successfully");
  co_return success();
}

Awaitable<CommandResult> ws_is_connected(CommandContext ctx) {
  auto held = co_await holder_lock(ctx).read();
  // With no client this is false, not an error.
  co_return nlohmann::json(held->has_value() && (**held)->published.connected());
}

Awaitable<CommandResult> ws_set_app_background_state(bool background, CommandContext ctx) {
  logging::info(kCommandTarget, "收到应用状态变更请求: {}", background ? "后台" : "前台");
  auto held = co_await holder_lock(ctx).read();
  // With no client nothing is applied, yet the command still succeeds.
  if (held->has_value()) co_await apply_background_state(**held, background);
  co_return success();
}

Awaitable<CommandResult> ws_get_app_background_state(CommandContext ctx) {
  auto held = co_await holder_lock(ctx).read();
  co_return nlohmann::json(held->has_value() && (**held)->published.background());
}

Awaitable<CommandResult> ws_force_reconnect(CommandContext ctx) {
  logging::info(kCommandTarget, "Received force reconnect request");
  std::optional<WsClient> client;
  {
    auto held = co_await holder_lock(ctx).read();
    // Only the client handle is copied, and the lock is released at the end of this block.
    client = *held;
  }
  if (!client) {
    logging::error(kCommandTarget, " WebSocket not initialized, cannot reconnect");
    co_return Err(std::string(kNotInitializedText));
  }
  // The holder is released at once: the new loop lives on in a task of its own, and the
  // answer comes once it has begun.
  auto report = make_channel<ForcedOutcome>();
  spawn_on(*client, run_forced(*client, report.sender));
  // Dropping this copy leaves the task's copies as the only senders, so recv can end empty if the
  // task finishes without reporting.
  report.sender.reset();
  auto outcome = co_await report.receiver.recv();
  // An empty outcome means no report came; a present but failed outcome carries the refusal.
  if (!outcome || !*outcome) {
    // No report at all: the task ended before it could say; counted as the loop giving up.
    ReconnectFailure failure{ReconnectFailure::Kind::LoopFailed, std::string(kGaveUpText)};
    if (outcome) failure = std::move(*outcome).error();
    // A retired client's failure is returned as it is, without logging and without a prefix.
    if (failure.kind == ReconnectFailure::Kind::Retired) co_return Err(std::move(failure.text));
    logging::error(kCommandTarget, " WebSocket reconnection failed: {}", failure.text);
    co_return Err(fmt::format("重连失败: {}", failure.text));
  }
  logging::info(kCommandTarget, "WebSocket reconnected successfully");
  co_return success();
}

// The commands that take arguments read them under the names "params" and "isBackground";
// ws_send_message is registered with both its awaited and its instant form.
void register_websocket_commands(CommandRegistry& registry) {
  registry.add_async(command_name::ws_init_connection, &ws_init_connection);
  registry.add_async(command_name::ws_disconnect, &ws_disconnect);
  registry.add_async_instant<&ws_send_message, &ws_send_message_at_once>(
      command_name::ws_send_message, arg<SendMessageParams, "params">);
  registry.add_async(command_name::ws_get_state, &ws_get_state);
  registry.add_async(command_name::ws_is_connected, &ws_is_connected);
  registry.add_async(command_name::ws_get_health, &ws_get_health);
  registry.add_async(command_name::ws_force_reconnect, &ws_force_reconnect);
  registry.add_async<&ws_update_config>(command_name::ws_update_config,
                                        arg<UpdateConfigParams, "params">);
  registry.add_async<&ws_set_app_background_state>(command_name::ws_set_app_background_state,
                                                   arg<bool, "isBackground">);
  registry.add_async(command_name::ws_get_app_background_state, &ws_get_app_background_state);
}

}  // namespace zephyn::websocket
