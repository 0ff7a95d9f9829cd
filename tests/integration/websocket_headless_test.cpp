// zephyn-headless with the real-time connection: sign in against the fake backend, connect
// to the fake WebSocket server, receive a chat message, disconnect; the token stays out of
// the log file.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <numeric>
#include <sstream>

#include "support/fake_backend.h"
#include "support/fake_ws_server.h"
#include "support/headless_program.h"
#include "support/message_lists.h"

namespace zephyn::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(HeadlessWebSocket, SignInConnectReceiveAndDisconnect) {
  HeadlessProgram program("zephyn-ws-headless");
  const fs::path root = program.root();
  FakeBackend backend;
  FakeWsServer server;
  server.on_text(FakeWsServer::heartbeat_responder());
  backend.on("POST", "/oauth/anyTenant/login", login_reply("u1", "T-secret-u1"));
  backend.on("POST", kMessageListPath, ScriptedReply::envelope(200, json::array()));
  program.write_settings("active_config: test\n", test_settings(backend.base_url(), server.url()));
  program.env()["ZEPHYN_IM_BASIC_AUTH"] = "id:secret";
  {
    auto client = program.start_ready();
    HeadlessClient& app = *client;
    ASSERT_NO_FATAL_FAILURE(sign_in(app, "u1", false));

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
}

// A server close: the client makes a new handshake and then synchronises the signed-in user's
// messages once, in the background ({"async":true}), through the program's own sync path.
TEST(HeadlessWebSocket, ServerCloseBringsANewHandshakeAndOneBackgroundSync) {
  HeadlessProgram program("zephyn-ws-headless");
  FakeBackend backend;
  FakeWsServer server;
  server.on_text(FakeWsServer::heartbeat_responder());
  auto listed = std::make_shared<std::promise<void>>();
  auto first = std::make_shared<std::atomic<bool>>(true);
  backend.on("POST", kMessageListPath, [listed, first](const RecordedRequest&) {
    if (first->exchange(false)) listed->set_value();
    return ScriptedReply::envelope(200, json::array());
  });
  program.write_settings("active_config: test\n", test_settings(backend.base_url(), server.url()));
  program.env()["ZEPHYN_IM_BASIC_AUTH"] = "id:secret";
  {
    auto client = program.start_ready();
    HeadlessClient& app = *client;
    // Signed in by handing over the tokens, which synchronises nothing (a password sign-in
    // would, and its cooldown would hold back the reconnection's run).
    auto handed = app.invoke(
        "update_token",
        json{{"req", {{"uid", "u1"}, {"token", "T-secret-u1"}, {"refreshToken", "R-u1"}}}});
    ASSERT_TRUE(handed.contains("ok")) << handed.dump();
    ASSERT_TRUE(app.invoke("save_user_info", json{{"userInfo", {{"uid", "u1"}}}}).contains("ok"));
    ASSERT_TRUE(backend.requests_to(kMessageListPath).empty());

    auto init = app.invoke("ws_init_connection", json{{"params", {{"clientId", "pc-1"}}}}, "home");
    ASSERT_TRUE(init.contains("ok")) << init.dump();
    ASSERT_TRUE(server.wait_for_upgrades(1));
    EXPECT_TRUE(backend.requests_to(kMessageListPath).empty())
        << "a first connection syncs nothing";
    server.send_close(0);
    ASSERT_TRUE(server.wait_for_upgrades(2));
    ASSERT_EQ(listed->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    auto bye = app.invoke("ws_disconnect", json::object(), "home");
    EXPECT_TRUE(bye.contains("ok")) << bye.dump();
    ASSERT_TRUE(server.wait_for_closed(1));
  }
  // The program has ended: every request it made is in.
  const auto lists = backend.requests_to(kMessageListPath);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].body, R"({"async":true})");
  EXPECT_EQ(server.connection_count(), 2u);
  backend.stop();
  server.stop();
}

// Whether a "log://log" line is one whose message holds `text`.
bool log_line_with(const json& l, std::string_view text) {
  if (l.value("event", std::string()) != "log://log") return false;
  const auto& message = l["payload"]["message"];
  return message.is_string() &&
         message.get_ref<const std::string&>().find(text) != std::string::npos;
}

// Waits for log lines holding each of `texts`, and tells whether they came in that order.
bool logged_in_order(HeadlessClient& app, const std::vector<std::string>& texts) {
  for (const auto& t : texts)
    if (!app.wait_for([&](const json& l) { return log_line_with(l, t); })) return false;
  const auto lines = app.lines();
  std::size_t next = 0;
  for (const auto& l : lines)
    if (next < texts.size() && log_line_with(l, texts[next])) ++next;
  return next == texts.size();
}

// A server that closes every connection right after its upgrade: each counts as a failed
// attempt, and the waits between them grow as they do after refused upgrades.
TEST(HeadlessWebSocket, ConnectionsClosedRightAfterTheUpgradeAreBackedOff) {
  HeadlessProgram program("zephyn-ws-headless");
  FakeBackend backend;
  FakeWsServer server;
  for (int i = 0; i < 3; ++i) server.script(FakeWsServer::Behaviour::AcceptThenClose);
  program.write_settings("active_config: test\n", test_settings(backend.base_url(), server.url()));
  program.env()["ZEPHYN_IM_BASIC_AUTH"] = "id:secret";
  {
    auto client = program.start_ready();
    HeadlessClient& app = *client;
    auto init = app.invoke("ws_init_connection", json{{"params", {{"clientId", "pc-1"}}}}, "home");
    ASSERT_TRUE(init.contains("ok")) << init.dump();
    EXPECT_TRUE(
        logged_in_order(app, {"WebSocket connection failed (attempt 1/∞) : connection ended ",
                              "Retrying connection in 1000ms...",
                              "WebSocket connection failed (attempt 2/∞) : connection ended ",
                              "Retrying connection in 2000ms..."}));
    EXPECT_TRUE(app.invoke("ws_disconnect", json::object(), "home").contains("ok"));
  }
  for (const auto& c : server.connections()) EXPECT_TRUE(c.upgraded);
  backend.stop();
  server.stop();
}

// A server that stops reading: sends are refused once the outgoing queue holds its bound,
// instead of every one being answered ok while memory grows.
TEST(HeadlessWebSocket, PeerThatStopsReadingGetsRefusalsOnceTheQueueIsFull) {
  HeadlessProgram program("zephyn-ws-headless");
  FakeBackend backend;
  FakeWsServer server;
  server.script(FakeWsServer::Behaviour::AcceptThenStall);
  program.write_settings("active_config: test\n", test_settings(backend.base_url(), server.url()));
  program.env()["ZEPHYN_IM_BASIC_AUTH"] = "id:secret";
  {
    auto client = program.start_ready();
    HeadlessClient& app = *client;
    auto init = app.invoke("ws_init_connection", json{{"params", {{"clientId", "pc-1"}}}}, "home");
    ASSERT_TRUE(init.contains("ok")) << init.dump();
    ASSERT_TRUE(server.wait_for_upgrades(1));
    ASSERT_TRUE(logged_in_order(app, {"WebSocket connection and background tasks started"}));
    const json send{{"params", {{"data", std::string(std::size_t{1} << 20, 'x')}}}};
    json refused;
    std::size_t taken = 0;
    while (taken < 200) {
      auto reply = app.invoke("ws_send_message", send, "home");
      if (!reply.contains("ok")) {
        refused = reply;
        break;
      }
      ++taken;
    }
    ASSERT_TRUE(refused.contains("error")) << taken << " sends taken";
    EXPECT_EQ(refused["error"],
              "发送失败: Failed to queue message for sending: outgoing queue full (limit 1000 "
              "frames, 16777216 bytes)");
    EXPECT_GE(taken, 15u);
    auto bye = app.invoke("ws_disconnect", json::object(), "home");
    EXPECT_TRUE(bye.contains("ok")) << bye.dump();
  }
  backend.stop();
  server.stop();
}

// A burst of sends written at once, with other calls of the connection among them: each call
// answered once, exactly as one at a time would be and in the order of the calls, and the
// frames at the server in the order of their sends.
TEST(HeadlessWebSocket, BurstOfSendsAmongOtherCallsIsAnsweredAndSentInOrder) {
  HeadlessProgram program("zephyn-ws-headless");
  FakeBackend backend;
  FakeWsServer server;
  server.on_text(FakeWsServer::heartbeat_responder());
  program.write_settings("active_config: test\n", test_settings(backend.base_url(), server.url()));
  program.env()["ZEPHYN_IM_BASIC_AUTH"] = "id:secret";
  {
    auto client = program.start_ready();
    HeadlessClient& app = *client;
    auto init = app.invoke("ws_init_connection", json{{"params", {{"clientId", "pc-1"}}}}, "home");
    ASSERT_TRUE(init.contains("ok")) << init.dump();
    ASSERT_TRUE(server.wait_for_upgrades(1));
    ASSERT_TRUE(logged_in_order(app, {"WebSocket connection and background tasks started"}));
    ASSERT_TRUE(server.wait_for_frames(0, 1));  // the first heartbeat

    constexpr int kCalls = 400;
    constexpr std::int64_t kFirstId = 5000;
    std::string burst;
    std::vector<std::string> expected;
    int sends = 0;
    for (int i = 0; i < kCalls; ++i) {
      const std::int64_t id = kFirstId + i;
      json request{{"id", id}, {"window", "home"}};
      if (i % 7 == 3) {
        request["cmd"] = "ws_is_connected";
        expected.push_back(fmt::format(R"({{"id":{},"ok":true}})", id));
      } else if (i % 11 == 5) {
        request["cmd"] = "ws_get_state";
        expected.push_back(fmt::format(R"({{"id":{},"ok":"CONNECTED"}})", id));
      } else {
        request["cmd"] = "ws_send_message";
        request["args"] = {{"params", {{"data", {{"type", "chat"}, {"n", sends++}}}}}};
        expected.push_back(
            fmt::format(R"({{"id":{},"ok":{{"success":true,"message":null}}}})", id));
      }
      burst += request.dump() + "\n";
    }
    const std::size_t from = app.line_count();
    app.send_bytes(burst);
    ASSERT_TRUE(app.wait_for(
        [&](const json& l) { return l.value("id", json()) == kFirstId + kCalls - 1; }, from));
    // Every reply came before the last one's (none is held back), and none came twice.
    std::vector<std::string> replies;
    for (const auto& line : app.raw_lines()) {
      const json parsed = json::parse(line);
      if (!parsed.contains("id") || !parsed["id"].is_number_integer()) continue;
      const std::int64_t id = parsed["id"];
      if (id >= kFirstId && id < kFirstId + kCalls) replies.push_back(line);
    }
    EXPECT_EQ(replies, expected);

    ASSERT_TRUE(server.wait_for_frames(0, static_cast<std::size_t>(sends) + 1));
    std::vector<int> order;
    for (const auto& frame : server.connection(0).frames) {
      const json value = json::parse(frame.data);
      if (value.contains("n")) {
        EXPECT_EQ(frame.data, fmt::format(R"({{"n":{},"type":"chat"}})", value["n"].get<int>()));
        order.push_back(value["n"]);
      }
    }
    std::vector<int> want(static_cast<std::size_t>(sends));
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(order, want);
    auto bye = app.invoke("ws_disconnect", json::object(), "home");
    EXPECT_TRUE(bye.contains("ok")) << bye.dump();
  }
  backend.stop();
  server.stop();
}

}  // namespace
}  // namespace zephyn::testing
