// The ten commands in process: a shell::App on the headless back end with the application
// state, against the fake WebSocket server. The holder is the process-wide one, emptied by
// each test's end.
#include "websocket/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "shell/headless/headless_backend.h"
#include "support/app_data_builder.h"
#include "support/async_test.h"
#include "support/fake_backend.h"
#include "support/fake_ws_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "websocket/fanout.h"
#include "websocket/host.h"

namespace zephyn::websocket {
namespace {

// Runs fn(core) on the client's lane, from the test's thread.
template <class F>
auto on_lane_of(Runtime& runtime, const WsClient& client, F fn) {
  return zephyn::testing::block_on(runtime.executor(), with_core(client, std::move(fn)));
}

using nlohmann::json;
using std::chrono::milliseconds;
using zephyn::testing::FakeWsServer;
using zephyn::testing::LogCapture;

constexpr std::string_view kSuccess = R"({"success":true,"message":null})";

class WsCommands : public ::testing::Test {
 protected:
  WsCommands() : runtime_(2, 2) {
    server_.on_text(FakeWsServer::heartbeat_responder());
    auto backend = std::make_unique<shell::HeadlessBackend>([this](const std::string& line) {
      {
        std::lock_guard lk(mu_);
        lines_.push_back(line);
      }
      cv_.notify_all();
    });
    shell::AppContext context;
    context.info = {"Test", "9.9.9", "com.zephyn.wstest"};
    context.env = [data =
                       data_.path().string()](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_DATA_HOME") return data;
      return std::nullopt;
    };
    auto built = shell::AppBuilder().build(std::move(context), runtime_, std::move(backend));
    EXPECT_TRUE(built.ok());
    app_ = std::move(built->app);
    configuration::Settings settings;
    settings.backend.ws_url = server_.url();
    auto client = im_request_client::make_im_request_client(http_.base_url(), "Basic x");
    AppData data = testing::AppDataBuilder()
                       .settings(settings)
                       .tokens("", "tok", std::nullopt)
                       .client(std::move(client))
                       .build();
    services_->provide(std::make_shared<WsClients>());
    services_->provide(
        std::make_shared<ReconnectSync>(ReconnectSync{[this](AppData) -> Awaitable<AppResult<>> {
          syncs_.fetch_add(1);
          co_return AppResult<>();
        }}));
    services_->app_data.set(std::make_shared<AppData>(std::move(data)));
  }
  ~WsCommands() override {
    call("ws_disconnect");
    server_.stop();
    runtime_.stop();
  }

  // The reply as the page sees it: the value's text, or "error: <text>".
  std::string call(const std::string& command, json args = json::object()) {
    shell::Invocation inv;
    inv.command = command;
    inv.args = std::move(args);
    inv.window_label = "home";
    CommandContext ctx(*app_, services_, std::move(inv));
    AsyncCommandBody body = nullptr;
    CommandRegistry registry;
    register_websocket_commands(registry);
    for (const auto& e : registry.entries())
      if (e.name == command) body = e.async;
    EXPECT_NE(body, nullptr) << command;
    auto reply = zephyn::testing::block_on(runtime_.executor(), body(std::move(ctx)));
    return reply ? shell::write_json(*reply) : "error: " + reply.error();
  }

  // The command's instant start as the dispatcher tries it: the reply's text ("error: <text>"
  // for a refusal), or nullopt when it left the call to the body.
  std::optional<std::string> at_once(const std::string& command, json args) {
    shell::Invocation inv;
    inv.command = command;
    inv.args = std::move(args);
    inv.window_label = "home";
    CommandContext ctx(*app_, services_, std::move(inv));
    CommandRegistry registry;
    register_websocket_commands(registry);
    for (const auto& e : registry.entries()) {
      if (e.name != command) continue;
      EXPECT_NE(e.instant, nullptr) << command;
      auto reply = e.instant(ctx);
      if (!reply) return std::nullopt;
      return *reply ? shell::write_json(**reply) : "error: " + reply->error();
    }
    ADD_FAILURE() << command << " is not registered";
    return std::nullopt;
  }
  WsClient client() {
    auto held = services_->get<WsClients>().holder().lock().try_read();
    EXPECT_TRUE(held && (*held)->has_value());
    return ***held;
  }

  // Waits for an event line whose text contains `needle`, n times.
  bool wait_event(std::string_view needle, std::size_t n = 1,
                  milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      std::size_t k = 0;
      for (const auto& l : lines_)
        if (l.find(needle) != std::string::npos) ++k;
      return k >= n;
    });
  }
  std::vector<std::string> state_events() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find("connectionStateChanged") != std::string::npos) out.push_back(l);
    return out;
  }

  LogCapture logs_;  // first in, last out: the runtime's threads log into it to the end
  zephyn::testing::TempDir data_{"zephyn-ws-commands"};
  FakeWsServer server_;
  zephyn::testing::FakeBackend http_;
  Runtime runtime_;
  std::shared_ptr<Services> services_ = std::make_shared<Services>();
  std::unique_ptr<shell::App> app_;
  std::atomic<int> syncs_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST_F(WsCommands, WithoutAClient) {
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"ws_get_state", json::object(), R"("DISCONNECTED")"},
      {"ws_is_connected", json::object(), "false"},
      {"ws_get_app_background_state", json::object(), "false"},
      {"ws_set_app_background_state", json{{"isBackground", true}}, std::string(kSuccess)},
      {"ws_get_app_background_state", json::object(), "false"},
      {"ws_disconnect", json::object(), std::string(kSuccess)},
      {"ws_send_message", json{{"params", {{"data", 1}}}}, "error: WebSocket 未初始化"},
      {"ws_get_health", json::object(), "error: WebSocket 未初始化"},
      {"ws_update_config", json{{"params", json::object()}}, "error: WebSocket 未初始化"},
      {"ws_force_reconnect", json::object(), "error: WebSocket 未初始化"},
      {"ws_send_message", json{{"params", json::object()}},
       "error: invalid args `params` for command `ws_send_message`: missing field `data`"},
      {"ws_set_app_background_state", json{{"isBackground", "yes"}},
       "error: invalid args `isBackground` for command `ws_set_app_background_state`: "
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& [command, args, reply] : cases) EXPECT_EQ(call(command, args), reply) << command;
}

// The application's refusals reach the client as kinds, their texts as the application wrote
// them; a host without a synchronisation says so instead of skipping it.
TEST_F(WsCommands, HostGivesTheApplicationsRefusalsAKind) {
  using Kind = AppError::Kind;
  auto host = app_host(*app_, MessageSync());
  auto refused = host->emit("bad name", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::InvalidArgument);
  EXPECT_EQ(refused.error().text(),
            "invalid event name `bad name`: only alphanumeric characters, `-`, `/`, `:` and `_` "
            "are allowed");
  auto to_home = emit_to_home(*host, "bad name", nullptr);
  ASSERT_FALSE(to_home);
  EXPECT_EQ(to_home.error().kind(), Kind::InvalidArgument);
  EXPECT_TRUE(host->emit("ws-online", nullptr));
  auto synced = zephyn::testing::block_on(runtime_.executor(), host->sync_messages());
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().kind(), Kind::NotInitialised);
  EXPECT_EQ(synced.error().text(), "message synchronisation is not wired");
}

TEST_F(WsCommands, ConnectUseAndDisconnect) {
  LogCapture& logs = logs_;
  EXPECT_EQ(call("ws_init_connection", json{{"params", {{"clientId", "c 1é"}}}}), kSuccess);
  ASSERT_TRUE(wait_event(R"("state":"CONNECTED")"));
  ASSERT_TRUE(server_.wait_for_frames(0, 1));
  EXPECT_EQ(server_.connection(0).target, "/ws?clientId=c+1%C3%A9&Token=tok");
  EXPECT_EQ(call("ws_get_state"), R"("CONNECTED")");
  EXPECT_EQ(call("ws_is_connected"), "true");
  ASSERT_TRUE(wait_event("heartbeatStatusChanged"));
  const std::string health = call("ws_get_health");
  EXPECT_TRUE(health.starts_with(R"({"isHealthy":true,"lastPongTime":)")) << health;
  EXPECT_TRUE(health.ends_with(R"(,"consecutiveFailures":0,"roundTripTime":null})")) << health;

  // A second init while connected starts nothing.
  EXPECT_EQ(call("ws_init_connection", json{{"params", {{"clientId", "other"}}}}), kSuccess);
  EXPECT_EQ(logs.count(logging::Level::Info,
                       "WebSocket already connected, skipping duplicate connection"),
            1u);

  EXPECT_EQ(call("ws_send_message", json{{"params", {{"data", {{"b", 2}, {"a", 1}}}}}}), kSuccess);
  ASSERT_TRUE(server_.wait_for_frames(0, 2));
  EXPECT_EQ(server_.connection(0).frames[1].data, R"({"a":1,"b":2})");

  EXPECT_EQ(call("ws_update_config", json{{"params", {{"heartbeatInterval", 20000}}}}), kSuccess);

  // Back from the background: a test heartbeat.
  EXPECT_EQ(call("ws_set_app_background_state", json{{"isBackground", true}}), kSuccess);
  EXPECT_EQ(call("ws_get_app_background_state"), "true");
  EXPECT_EQ(call("ws_set_app_background_state", json{{"isBackground", false}}), kSuccess);
  ASSERT_TRUE(logs.wait_for("Test heartbeat sent successfully"));
  ASSERT_TRUE(server_.wait_for_frames(0, 3));
  EXPECT_EQ(server_.connection(0).frames[2].data, R"({"type":"2"})");

  // A chat message: acknowledged on the wire, announced to "home" only, then to every window.
  server_.send_text(0, R"({"type":"receiveMessage","data":{"message":{"id":"m9"}}})");
  ASSERT_TRUE(server_.wait_for_frames(0, 4));
  auto ack = json::parse(server_.connection(0).frames[3].data);
  EXPECT_EQ(ack["type"], "15");
  EXPECT_EQ(ack["data"]["msgId"], "m9");
  ASSERT_TRUE(wait_event(R"("type":"messageReceived","message":{"data":{"message":{"id":"m9"}})"));
  EXPECT_TRUE(wait_event(
      R"({"event":"ws-receive-message","payload":{"message":{"id":"m9"}},"target":"home"})"));

  EXPECT_EQ(call("ws_disconnect"), kSuccess);
  ASSERT_TRUE(server_.wait_for_closed(0));
  EXPECT_EQ(server_.connection(0).close_code, 1000);
  EXPECT_EQ(call("ws_get_state"), R"("DISCONNECTED")");
  EXPECT_EQ(call("ws_send_message", json{{"params", {{"data", 1}}}}), "error: WebSocket 未初始化");
  EXPECT_EQ(server_.connection_count(), 1u);
  EXPECT_EQ(state_events().back().find(R"("state":"DISCONNECTED")") != std::string::npos, true);
  EXPECT_FALSE(logs.contains("Token=tok"));
  EXPECT_EQ(syncs_.load(), 0);
}

// A send answered on the dispatching thread replies and records exactly as the body does; while
// anything it needs is taken (or an earlier send is still under way, or the queue is full) it
// leaves the call to the body and takes, sends and records nothing.
TEST_F(WsCommands, SendAtOnceAnswersAsTheBodyOrLeavesItAlone) {
  LogCapture& logs = logs_;
  const json send{{"params", {{"data", {{"type", "chat"}, {"b", 2}, {"a", 1}}}}}};
  EXPECT_EQ(at_once("ws_send_message", send), std::nullopt);  // no client yet
  EXPECT_EQ(call("ws_init_connection", json{{"params", {{"clientId", "c"}}}}), kSuccess);
  ASSERT_TRUE(wait_event(R"("state":"CONNECTED")"));
  ASSERT_TRUE(server_.wait_for_frames(0, 1));  // the first heartbeat
  WsClient ws = client();
  WsClientHolder& holder = services_->get<WsClients>().holder();
  std::shared_ptr<FrameBudget> budget;
  std::optional<FrameSender> live_sender =
      on_lane_of(runtime_, ws, [](ConnectionCore& c) { return c.sender; });
  ASSERT_TRUE(live_sender.has_value());
  budget = live_sender->budget();

  // Each takes what the send needs and gives back a way to let it go.
  using Release = std::function<void()>;
  const std::vector<std::pair<std::string, std::function<Release()>>> blockers = {
      {"holder written",
       [&]() -> Release {
         auto g = std::make_shared<WriteGuard<std::optional<WsClient>>>(*holder.lock().try_write());
         return [g] { g->unlock(); };
       }},
      {"state not connected",
       [&]() -> Release {
         on_lane_of(runtime_, ws,
                    [&](ConnectionCore&) { ws->set_state(ConnectionState::Reconnecting); });
         return [&] {
           on_lane_of(runtime_, ws,
                      [&](ConnectionCore&) { ws->set_state(ConnectionState::Connected); });
         };
       }},
      {"sender withdrawn",
       [&]() -> Release {
         on_lane_of(runtime_, ws, [&](ConnectionCore&) { ws->set_sender(std::nullopt); });
         return [&] {
           on_lane_of(runtime_, ws, [&](ConnectionCore&) { ws->set_sender(live_sender); });
         };
       }},
      {"send under way",
       [&]() -> Release {
         holder.begin_send();
         return [&] { holder.end_send(); };
       }},
  };
  for (const auto& [name, block] : blockers) {
    const std::size_t frames = server_.connection(0).frames.size();
    Release release = block();
    EXPECT_EQ(at_once("ws_send_message", send), std::nullopt) << name;
    release();
    // Nothing held: the holder is free at once, and nothing was counted, sent or recorded.
    EXPECT_TRUE(holder.lock().try_write().has_value()) << name;
    EXPECT_EQ(holder.sends_under_way(), 0u) << name;
    EXPECT_EQ(server_.connection(0).frames.size(), frames) << name;
    EXPECT_EQ(logs.count(logging::Level::Info, "Message sent"), 0u) << name;
  }

  // A full queue: the body gives the refusal, as it would have without the first try. The first
  // heartbeat's frame counts until its write completes, which can be a moment after the server
  // has it.
  for (int i = 0; i < 2000 && budget->frames() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(budget->frames(), 0u);
  std::size_t filled = 0;
  while (budget->take(1)) ++filled;
  EXPECT_EQ(at_once("ws_send_message", send), std::nullopt);
  EXPECT_EQ(budget->frames(), filled);
  EXPECT_EQ(call("ws_send_message", send),
            "error: 发送失败: Failed to queue message for sending: outgoing queue full (limit "
            "1000 frames, 16777216 bytes)");
  EXPECT_EQ(logs.count(logging::Level::Info, "Message sent"), 0u);
  budget->give_back(filled, filled);

  // Free: the first try answers, as the body does, and both frames leave in order.
  const std::size_t frames = server_.connection(0).frames.size();
  EXPECT_EQ(at_once("ws_send_message", send), kSuccess);
  EXPECT_EQ(call("ws_send_message", send), kSuccess);
  ASSERT_TRUE(server_.wait_for_frames(0, frames + 2));
  std::vector<std::string> sent;
  for (const auto& f : server_.connection(0).frames)
    if (f.data != R"({"type":"2"})") sent.push_back(f.data);
  EXPECT_EQ(sent, std::vector<std::string>(2, R"({"a":1,"b":2,"type":"chat"})"));
  std::vector<std::string> records;
  for (const auto& line : logs.lines())
    if (line.level == logging::Level::Info && line.text.find("Message sent") != std::string::npos)
      records.push_back(line.text);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(logs.count(logging::Level::Info, "Message sent"), 2u);
  for (const auto& r : records)
    EXPECT_TRUE(r.ends_with(
        "][zephyn_app_lib::websocket::client] Message sent Text(type \"chat\", 27 bytes)"))
        << r;
}

TEST_F(WsCommands, ServerCloseBringsOneNewHandshakeAndOneSynchronisation) {
  LogCapture& logs = logs_;
  EXPECT_EQ(call("ws_init_connection", json{{"params", {{"clientId", "c"}}}}), kSuccess);
  ASSERT_TRUE(server_.wait_for_upgrades(1));
  server_.send_close(0);
  ASSERT_TRUE(server_.wait_for_upgrades(2));
  ASSERT_TRUE(server_.wait_for_closed(0));
  // Closed right after its upgrade: a failed attempt, replaced after the first back-off.
  EXPECT_EQ(logs.count(logging::Level::Error, "(attempt 1/∞) : connection ended "), 1u);
  EXPECT_EQ(logs.count(logging::Level::Info, "Retrying connection in 1000ms..."), 1u);
  ASSERT_TRUE(wait_event(R"("state":"CONNECTED","is_reconnection":true)"));
  ASSERT_TRUE(logs.wait_for("Post-reconnect message sync completed"));
  ASSERT_TRUE(logs.wait_for_count("WebSocket connection and background tasks started", 2));
  EXPECT_EQ(syncs_.load(), 1);
  EXPECT_EQ(call("ws_is_connected"), "true");
}

TEST_F(WsCommands, RefusedUpgradesGiveUpAfterTheUpdatedLimit) {
  for (int i = 0; i < 4; ++i) server_.script(FakeWsServer::Behaviour::Refuse);
  EXPECT_EQ(call("ws_init_connection", json{{"params", {{"clientId", "c"}}}}), kSuccess);
  EXPECT_EQ(call("ws_update_config",
                 json{{"params", {{"maxReconnectAttempts", 2}, {"reconnectDelayMs", 10}}}}),
            kSuccess);
  ASSERT_TRUE(wait_event("Too many connection failures, stopping retry"));
  ASSERT_TRUE(wait_event(R"("state":"ERROR")"));
  EXPECT_EQ(call("ws_get_state"), R"("ERROR")");
  EXPECT_EQ(call("ws_is_connected"), "false");
  ASSERT_EQ(server_.connection_count(), 2u);
  for (const auto& c : server_.connections()) EXPECT_FALSE(c.upgraded);
  // After giving up nothing is queued: a send in the Error state is refused.
  EXPECT_EQ(call("ws_send_message", json{{"params", {{"data", 1}}}}),
            "error: 发送失败: WebSocket not connected (state: Error)");
}

TEST_F(WsCommands, ForceReconnectAnswersOnceTheNewLoopRuns) {
  LogCapture& logs = logs_;
  EXPECT_EQ(call("ws_init_connection", json{{"params", {{"clientId", "c"}}}}), kSuccess);
  // The first connection is live, its tasks running: the server's upgrade alone comes before
  // the client has read the answer, and a force then would cut that attempt short instead.
  ASSERT_TRUE(logs.wait_for_count("WebSocket connection and background tasks started", 1));
  ASSERT_TRUE(server_.wait_for_upgrades(1));
  EXPECT_EQ(call("ws_force_reconnect"), kSuccess);
  ASSERT_TRUE(server_.wait_for_upgrades(2));
  ASSERT_TRUE(server_.wait_for_closed(0));
  ASSERT_TRUE(wait_event(R"("state":"CONNECTED","is_reconnection":true)"));
  ASSERT_TRUE(logs.wait_for_count("WebSocket connection and background tasks started", 2));
  // The holder is free: other commands answer while the new loop runs.
  EXPECT_EQ(call("ws_is_connected"), "true");
}

TEST_F(WsCommands, SecondInitWhileTheLoopRetriesStartsNoSecondLoop) {
  for (int i = 0; i < 20; ++i) server_.script(FakeWsServer::Behaviour::Refuse);
  LogCapture& logs = logs_;
  EXPECT_EQ(call("ws_init_connection", json{{"params", {{"clientId", "a"}}}}), kSuccess);
  ASSERT_TRUE(server_.wait_for_connections(1));
  ASSERT_TRUE(logs.wait_for("Retrying connection in 1000ms..."));
  EXPECT_EQ(call("ws_init_connection", json{{"params", {{"clientId", "b"}}}}), kSuccess);
  EXPECT_EQ(
      logs.count(logging::Level::Info, "Reconnecting using existing WebSocket client instance"),
      1u);
  EXPECT_EQ(logs.count(logging::Level::Info, "Initializing WebSocket connection to"), 1u);
  // The running loop's next attempt uses the stored client id.
  ASSERT_TRUE(server_.wait_for_connections(2));
  ASSERT_TRUE(logs.wait_for("clientId=b"));
}

}  // namespace
}  // namespace zephyn::websocket
