// zephyn-headless and the signed-in session's credentials: a send queued behind another user's
// sign-in goes out with nobody's tokens; the WebSocket connection follows a renewed pair; the
// settings commands answer while a backend call holds the request client.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "support/db_file.h"
#include "support/fake_backend.h"
#include "support/fake_ws_server.h"
#include "support/headless_program.h"
#include "support/message_lists.h"

namespace zephyn::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kLogin = "/oauth/anyTenant/login";
constexpr const char* kRefresh = "/oauth/anyTenant/refresh";
constexpr const char* kSendPath = "/im/chat/msg";
constexpr const char* kPage = "/im/chat/msg/page";

class HeadlessSession : public ::testing::Test {
 protected:
  void SetUp() override {
    program_.env()["ZEPHYN_IM_BASIC_AUTH"] = "id:secret";
    serve_message_list(backend_, json::array());
  }
  void TearDown() override {
    backend_.stop();
    ws_.stop();
  }
  std::unique_ptr<HeadlessClient> started() {
    program_.write_settings(kBaseSettings, test_settings(backend_.base_url(), ws_.url()));
    return program_.start_ready();
  }
  // Sends a command without waiting for its answer; the answer carries `id`.
  static void send(HeadlessClient& app, int id, const std::string& cmd, json args) {
    app.send(json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}, {"window", "login"}});
  }
  static std::optional<json> answer(HeadlessClient& app, int id) {
    return app.wait_for([id](const json& l) {
      return l.value("id", json()) == id && (l.contains("ok") || l.contains("error"));
    });
  }
  static bool logged(HeadlessClient& app, const std::string& text) {
    return app
        .wait_for([&](const json& l) {
          return l.value("event", "") == "log://log" &&
                 l["payload"]["message"].get<std::string>().find(text) != std::string::npos;
        })
        .has_value();
  }

  HeadlessProgram program_{"zephyn-session-headless"};
  FakeBackend backend_;
  FakeWsServer ws_;
};

// u1's message, sent while u2's sign-in holds the request client, finds u2's tokens once the
// client is free: it is not sent, its row stays pending in u1's file, and the page hears of it
// on the error channel.
TEST_F(HeadlessSession, ASendQueuedBehindAnotherUsersSignInIsNotSent) {
  backend_.enqueue("POST", kLogin, login_reply("u1"));
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  backend_.on("POST", kLogin, [opened](const RecordedRequest&) {
    opened.wait();
    return login_reply("u2");
  });
  auto app = started();
  sign_in(*app, "u1");

  const std::size_t before = backend_.request_count();
  send(*app, 1000, "login_command", password_login_args());
  ASSERT_TRUE(backend_.wait_for_requests(before + 1));  // u2's sign-in holds the client
  auto reply = app->invoke("send_msg", json{{"data", {{"id", "m1"}, {"roomId", "r1"}}},
                                            {"successChannel", {{"__channel", 7}}},
                                            {"errorChannel", {{"__channel", 8}}}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  gate.set_value();

  auto line = app->wait_for([](const json& l) { return l.contains("channel"); });
  ASSERT_TRUE(line.has_value()) << app->error_output();
  EXPECT_EQ(*line, (json{{"channel", 8}, {"message", "m1"}}));
  auto signed_in = answer(*app, 1000);
  ASSERT_TRUE(signed_in.has_value());
  EXPECT_EQ((*signed_in)["ok"]["uid"], "u2");
  EXPECT_TRUE(logged(*app, "Message m1 was not sent: Signed-in user changed during the request"));
  EXPECT_TRUE(backend_.requests_to(kSendPath).empty());
  EXPECT_EQ(query_value(program_.root() / "data/com.zephyn.pc/db_u1.sqlite",
                        "SELECT send_status FROM im_message WHERE id = 'm1' AND login_uid = 'u1'"),
            "pending");
}

// The connection made with u1's token uses the renewed token once the pair is renewed.
TEST_F(HeadlessSession, TheWebSocketReconnectsWithTheRenewedToken) {
  ws_.on_text(FakeWsServer::heartbeat_responder());
  backend_.enqueue("GET", kPage, ScriptedReply::envelope(406));
  backend_.on("POST", kRefresh,
              ScriptedReply::envelope(200, json{{"token", "T2"}, {"refreshToken", "R2"}}));
  backend_.enqueue("GET", kPage, ScriptedReply::envelope(200, json("page")));
  auto app = started();
  auto handed = app->invoke(
      "update_token", json{{"req", {{"uid", "u1"}, {"token", "T1"}, {"refreshToken", "R1"}}}});
  ASSERT_TRUE(handed.contains("ok")) << handed.dump();
  auto init = app->invoke("ws_init_connection", json{{"params", {{"clientId", "pc-1"}}}}, "home");
  ASSERT_TRUE(init.contains("ok")) << init.dump();
  ASSERT_TRUE(ws_.wait_for_upgrades(1));
  EXPECT_EQ(ws_.connection(0).target, "/ws?clientId=pc-1&Token=T1");

  auto page = app->invoke("im_request_command", json{{"url", "getMsgPage"}});
  EXPECT_EQ(page["ok"], "page") << page.dump();
  ASSERT_TRUE(logged(*app, "WebSocket token updated to the renewed one for the next connection"));
  ws_.send_close(0);
  ASSERT_TRUE(ws_.wait_for_upgrades(2));
  EXPECT_EQ(ws_.connection(1).target, "/ws?clientId=pc-1&Token=T2");
  ASSERT_TRUE(app->invoke("ws_disconnect", json::object(), "home").contains("ok"));
}

// While a backend call drips, holding the request client, the settings commands answer at once;
// the next call goes to the new address.
TEST_F(HeadlessSession, SettingsCommandsAnswerWhileABackendCallDrips) {
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  backend_.on("GET", kPage, [opened](const RecordedRequest&) {
    opened.wait();
    return ScriptedReply::envelope(200, json("slow"));
  });
  FakeBackend moved;
  moved.on("GET", kPage, ScriptedReply::envelope(200, json("moved")));
  auto app = started();

  send(*app, 1000, "im_request_command", json{{"url", "getMsgPage"}});
  ASSERT_TRUE(backend_.wait_for_requests(1));
  auto settings = app->invoke("get_settings");
  EXPECT_EQ(settings["ok"]["backend"]["base_url"], backend_.base_url()) << settings.dump();
  auto updated = app->invoke(
      "update_settings", json{{"settings", {{"baseUrl", moved.base_url()}, {"wsUrl", ws_.url()}}}});
  EXPECT_TRUE(updated.contains("ok")) << updated.dump();
  settings = app->invoke("get_settings");
  EXPECT_EQ(settings["ok"]["backend"]["base_url"], moved.base_url()) << settings.dump();

  gate.set_value();
  auto slow = answer(*app, 1000);
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ((*slow)["ok"], "slow");  // the call kept the address it started with
  EXPECT_EQ(app->invoke("im_request_command", json{{"url", "getMsgPage"}})["ok"], "moved");
  moved.stop();
}

}  // namespace
}  // namespace zephyn::testing
