// zephyn-headless with the real-time connection: sign in against the fake backend, connect
// to the fake WebSocket server, receive a chat message, disconnect; the token stays out of
// the log file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/fake_backend.h"
#include "support/fake_ws_server.h"
#include "support/headless_client.h"
#include "support/headless_env.h"
#include "support/message_lists.h"

namespace zephyn::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(HeadlessWebSocket, SignInConnectReceiveAndDisconnect) {
  char tmpl[] = "/tmp/zephyn-ws-headless-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  FakeBackend backend;
  FakeWsServer server;
  server.on_text(FakeWsServer::heartbeat_responder());
  backend.on("POST", "/oauth/anyTenant/login",
             ScriptedReply::envelope(200, json{{"token", "T-secret-u1"},
                                               {"client", "pc"},
                                               {"refreshToken", "R-u1"},
                                               {"uid", "u1"},
                                               {"expire", "7d"}}));
  backend.on("POST", kMessageListPath, ScriptedReply::envelope(200, json::array()));
  fs::create_directories(root / "resources/configuration");
  std::ofstream(root / "resources/configuration/base.yaml") << "active_config: test\n";
  std::ofstream(root / "resources/configuration/test.yaml")
      << "database:\n  sqlite_file: t.sqlite\nbackend:\n  base_url: " << backend.base_url()
      << "\n  ws_url: " << server.url() << "\n";
  auto env = headless_env(root);
  env["ZEPHYN_IM_BASIC_AUTH"] = "id:secret";
  HeadlessClient::Options o;
  o.program = ZEPHYN_HEADLESS_PROGRAM;
  o.env = env;
  o.cwd = root;
  {
    HeadlessClient app(o);
    ASSERT_TRUE(app.wait_for_event("app-state-ready").has_value()) << app.error_output();
    auto login = app.invoke("login_command", json{{"data",
                                                   {{"grantType", "password"},
                                                    {"systemType", "2"},
                                                    {"deviceType", "PC"},
                                                    {"clientId", "c"},
                                                    {"account", "alice"},
                                                    {"password", "pw"},
                                                    {"asyncData", false}}}});
    ASSERT_EQ(login["ok"]["uid"], "u1") << login.dump();

    auto init = app.invoke("ws_init_connection", json{{"params", {{"clientId", "pc-1"}}}}, "home");
    EXPECT_EQ(init["ok"], json::parse(R"({"success":true,"message":null})")) << init.dump();
    ASSERT_TRUE(server.wait_for_frames(0, 1));
    EXPECT_EQ(server.connection(0).target, "/ws?clientId=pc-1&Token=T-secret-u1");
    EXPECT_EQ(server.connection(0).frames[0].data, R"({"type":"2"})");

    server.send_text(0, R"({"type":"receiveMessage","data":{"message":{"id":"m1"}}})");
    ASSERT_TRUE(server.wait_for_frames(0, 2));
    auto ack = json::parse(server.connection(0).frames[1].data);
    EXPECT_EQ(ack["type"], "15");
    EXPECT_EQ(ack["data"]["msgId"], "m1");
    auto event = app.wait_for_event("ws-receive-message");
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ((*event)["target"], "home");
    EXPECT_EQ((*event)["payload"], json::parse(R"({"message":{"id":"m1"}})"));

    auto bye = app.invoke("ws_disconnect", json::object(), "home");
    EXPECT_TRUE(bye.contains("ok")) << bye.dump();
    ASSERT_TRUE(server.wait_for_closed(0));
    EXPECT_EQ(server.connection(0).close_code, 1000);
  }
  std::string log_text;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename() != "logs.log") continue;
    std::ifstream in(entry.path());
    std::stringstream ss;
    ss << in.rdbuf();
    log_text += ss.str();
  }
  EXPECT_NE(log_text.find("Connecting to WebSocket: "), std::string::npos);
  EXPECT_NE(log_text.find("Token=***"), std::string::npos);
  EXPECT_EQ(log_text.find("T-secret-u1"), std::string::npos);
  backend.stop();
  server.stop();
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace zephyn::testing
