// zephyn-headless writes its standard output in batches while lines come in a burst. A burst of
// chat messages from the server must still show every line of every message, whole, in the
// order the program made them: each message's log records, then its event and the client's
// event, before anything of the next message.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/fake_ws_server.h"
#include "support/headless_program.h"

namespace zephyn::testing {
namespace {

using nlohmann::json;

std::string chat_frame(int i) {
  return json{{"type", "receiveMessage"},
              {"data",
               {{"message",
                 {{"id", "f" + std::to_string(i)}, {"body", {{"content", std::string(300, 'x')}}}}},
                {"fromUser", {{"uid", "u2"}}}}}}
      .dump();
}

// What one output line says, without the parts that change from run to run (times, the byte
// count of an acknowledgement that carries a time); empty for the connection's heartbeats.
std::string gist(const json& line) {
  if (!line.contains("event")) return line.dump();
  const std::string event = line["event"].get<std::string>();
  if (event == "log://log") {
    const std::string message = line["payload"]["message"].get<std::string>();
    std::string text = message.substr(message.find("] ") + 2);
    if (text.find("Text(type \"2\"") != std::string::npos ||
        text.find("Text(type \"3\"") != std::string::npos ||
        text.find("heartbeat") != std::string::npos)
      return {};
    text = std::regex_replace(text, std::regex("\"15\", [0-9]+ bytes"), "\"15\", # bytes");
    return "log " + std::to_string(line["payload"]["level"].get<int>()) + " " + text;
  }
  if (event == "websocket-event" && line["payload"]["type"] != "messageReceived") return {};
  return event + " " + line["target"].get<std::string>() + " " + line["payload"].dump();
}

// Everything one message makes, in order.
std::vector<std::string> expected_for(int i) {
  const std::string frame = chat_frame(i);
  const std::string id = "f" + std::to_string(i);
  const json value = json::parse(frame);
  return {
      "log 3 Received message: Text(type \"receiveMessage\", " + std::to_string(frame.size()) +
          " bytes)",
      "log 2 Processing business message type: receiveMessage",
      "log 3 Received message",
      "log 3 回执 ACK: " + id,
      "log 3 Message sent Text(type \"15\", # bytes)",
      "log 3 Sent ACK for message " + id + " (attempt: 1)",
      "log 3 ACK sent successfully for message " + id,
      "ws-receive-message home " + value["data"].dump(),
      "websocket-event * " + json{{"type", "messageReceived"}, {"message", value}}.dump(),
  };
}

TEST(HeadlessOutput, ABurstOfMessagesKeepsEveryLineInItsOrder) {
  constexpr int kMessages = 300;
  HeadlessProgram program("zephyn-order-headless");
  FakeWsServer server;
  server.on_text(FakeWsServer::heartbeat_responder());
  program.write_settings("active_config: test\n",
                         test_settings("http://127.0.0.1:9", server.url()));
  program.env()["ZEPHYN_IM_BASIC_AUTH"] = "id:secret";
  auto client = program.start_ready();
  HeadlessClient& app = *client;
  ASSERT_TRUE(app.invoke("update_token",
                         json{{"req", {{"uid", "u1"}, {"token", "T"}, {"refreshToken", "R"}}}})
                  .contains("ok"));
  ASSERT_TRUE(app.invoke("ws_init_connection", json{{"params", {{"clientId", "c"}}}}, "home")
                  .contains("ok"));
  // The first heartbeat is answered before the burst, so the connection is quiet.
  ASSERT_TRUE(app.wait_for([](const json& l) {
    return l.value("event", "") == "websocket-event" &&
           l["payload"].value("type", "") == "heartbeatStatusChanged";
  }));
  const std::size_t from = app.line_count();

  for (int i = 0; i < kMessages; ++i) server.send_text(0, chat_frame(i));
  const std::string last_id = "f" + std::to_string(kMessages - 1);
  ASSERT_TRUE(app.wait_for(
      [&](const json& l) {
        return l.value("event", "") == "websocket-event" &&
               l["payload"].value("type", "") == "messageReceived" &&
               l["payload"]["message"]["data"]["message"]["id"] == last_id;
      },
      from));

  std::vector<std::string> seen;
  const auto lines = app.lines();
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (std::string g = gist(lines[i]); !g.empty()) seen.push_back(std::move(g));
  }
  std::vector<std::string> expected;
  for (int i = 0; i < kMessages; ++i) {
    for (auto& line : expected_for(i)) expected.push_back(std::move(line));
  }
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(seen[i], expected[i]) << "line " << i;
  EXPECT_EQ(app.finish(), 0) << app.error_output();
  server.stop();
}

// A command's records may wait to leave with its reply: they still come before it, whole, and
// nothing of the next command comes before them.
TEST(HeadlessOutput, ACommandsRecordsComeBeforeItsReply) {
  constexpr int kCommands = 20;
  HeadlessProgram program("zephyn-order-headless");
  program.write_settings("active_config: test\n", test_settings("http://127.0.0.1:9"));
  auto client = program.start_ready();
  HeadlessClient& app = *client;
  // The first call also makes the client's container (a record of its own).
  ASSERT_TRUE(app.invoke("ws_disconnect").contains("ok"));
  const std::size_t from = app.line_count();
  std::vector<std::string> expected;
  for (int i = 0; i < kCommands; ++i) {
    const json reply = app.invoke("ws_disconnect");
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    expected.push_back("log 3 Received WebSocket disconnect request");
    expected.push_back("log 3 WebSocket connection disconnected");
    expected.push_back(reply.dump());
  }
  // The replies and the commands' records; what the program does meanwhile on its own (its
  // tray, its start-up records) is left out.
  std::vector<std::string> seen;
  const auto lines = app.lines();
  for (std::size_t i = from; i < lines.size(); ++i) {
    std::string g = gist(lines[i]);
    if (lines[i].contains("id") || g.find("disconnect") != std::string::npos)
      seen.push_back(std::move(g));
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(app.finish(), 0) << app.error_output();
}

// A burst of requests written at once is read and answered in pieces as it arrives: each
// request's event line still comes before its reply, exactly as written, and nothing of the next
// request comes before them; a lone request after the burst is answered without more input.
TEST(HeadlessOutput, ABurstOfRequestsKeepsEachEventBeforeItsReply) {
  constexpr int kRequests = 3000;  // a few hundred KiB: more than one read of the pipe
  HeadlessProgram program("zephyn-order-headless");
  program.write_settings("active_config: test\n", test_settings("http://127.0.0.1:9"));
  auto client = program.start_ready();
  HeadlessClient& app = *client;
  std::string burst;
  std::vector<std::string> expected;
  const std::string pad(60, 'p');
  for (int i = 1; i <= kRequests; ++i) {
    const std::string n = std::to_string(i);
    burst += R"({"id":"b)" + n + R"(","emit":"burst-)" + n + R"(","payload":{"n":)" + n +
             R"(,"pad":")" + pad + "\"}}\n";
    expected.push_back(R"({"event":"burst-)" + n + R"(","payload":{"n":)" + n + R"(,"pad":")" +
                       pad + R"("},"target":"*"})");
    expected.push_back(R"({"id":"b)" + n + R"(","ok":null})");
  }
  const std::size_t from = app.line_count();
  app.send_bytes(burst);
  const json lone = app.emit("burst-end", nullptr);
  EXPECT_EQ(lone, (json{{"id", lone["id"]}, {"ok", nullptr}}));
  std::vector<std::string> seen;
  const auto raw = app.raw_lines();
  for (std::size_t i = from; i < raw.size(); ++i) {
    if (raw[i].find("burst-end") != std::string::npos) break;
    if (raw[i].find("\"burst-") != std::string::npos || raw[i].starts_with("{\"id\":\"b"))
      seen.push_back(raw[i]);
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(app.finish(), 0) << app.error_output();
}

// A file read as text whose reply needs no escape goes out from where the reply lies, between
// its line's head and tail: each line is still exactly the reply as written, whole, among
// replies written as whole lines (short ones, and text with escapes). The reads run side by
// side on the blocking pool, so their replies may come in any order.
TEST(HeadlessOutput, ALongTextReplyIsItsLineExactly) {
  HeadlessProgram program("zephyn-order-headless");
  program.write_settings("active_config: test\n", test_settings("http://127.0.0.1:9"));
  std::string plain;
  for (int i = 0; plain.size() < 300'000; ++i) plain += "line " + std::to_string(i) + " of text. ";
  const std::string escaped = plain + "\t\"end\"";
  program.write("home/Downloads/plain.txt", plain);
  program.write("home/Downloads/escaped.txt", escaped);
  program.write("home/Downloads/short.txt", "hi");
  auto client = program.start_ready();
  HeadlessClient& app = *client;
  const auto path = [&](const char* name) {
    return (program.root() / "home/Downloads" / name).string();
  };
  std::string requests;
  std::map<std::string, std::string> expected;  // by id
  const struct {
    const char* file;
    std::string text;  // as written in the reply
  } reads[] = {
      {"plain.txt", "\"" + plain + "\""},
      {"short.txt", "\"hi\""},
      {"escaped.txt", "\"" + plain + "\\t\\\"end\\\"\""},
      {"plain.txt", "\"" + plain + "\""},
  };
  int id = 0;
  for (const auto& r : reads) {
    const std::string n = "t" + std::to_string(++id);
    requests +=
        json{{"id", n}, {"cmd", "plugin:fs|read_text_file"}, {"args", {{"path", path(r.file)}}}}
            .dump() +
        "\n";
    expected[n] = R"({"id":")" + n + R"(","ok":)" + r.text + "}";
  }
  const std::size_t from = app.line_count();
  app.send_bytes(requests);
  for (const auto& [n, line] : expected) {
    const auto reply =
        app.wait_for([&](const json& got) { return got.value("id", json()) == n; }, from);
    ASSERT_TRUE(reply) << n;
  }
  std::map<std::string, std::string> seen;
  const auto raw = app.raw_lines();
  for (std::size_t i = from; i < raw.size(); ++i)
    if (raw[i].starts_with(R"({"id":"t)")) seen[raw[i].substr(7, 2)] = raw[i];
  ASSERT_EQ(seen.size(), expected.size());
  for (const auto& [n, line] : expected)
    EXPECT_TRUE(seen[n] == line) << n << ": " << seen[n].substr(0, 100);
  EXPECT_EQ(app.finish(), 0) << app.error_output();
}

}  // namespace
}  // namespace zephyn::testing
