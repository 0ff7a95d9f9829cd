// The two AI stream commands through the dispatcher of a headless application: argument
// checks, the reply, and the events as the page's channel receives them.
#include "command/ai_command.h"

#include <gtest/gtest.h>

#include "im_request_client/im_request_client.h"
#include "oauth/command_app.h"
#include "support/app_data_builder.h"
#include "support/fake_backend.h"

namespace zephyn::command::test {
namespace {

using nlohmann::json;
using zephyn::testing::FakeBackend;
using zephyn::testing::ScriptedReply;

json question() { return json{{"conversationId", "c1"}, {"content", "hi"}}; }

TEST(AiCommands, RefuseBadArgumentsAndMissingState) {
  CommandApp h;
  struct Case {
    const char* cmd;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ai_message_send_stream",
       {{"body", {{"content", "hi"}}}, {"requestId", "q"}, {"onEvent", channel_ref(7)}},
       "invalid args `body` for command `ai_message_send_stream`: missing field `conversationId`"},
      {"ai_message_send_stream",
       {{"body", {{"conversationId", "c"}, {"content", 1}}},
        {"requestId", "q"},
        {"onEvent", channel_ref(7)}},
       "invalid args `body` for command `ai_message_send_stream`: invalid type: integer `1`, "
       "expected a string"},
      {"ai_message_send_stream",
       {{"body", question()}, {"onEvent", channel_ref(7)}},
       "invalid args `requestId` for command `ai_message_send_stream`: command "
       "ai_message_send_stream missing required key requestId"},
      {"ai_message_send_stream",
       {{"body", question()}, {"requestId", "q"}, {"onEvent", channel_ref(7)}},
       state_not_managed_text("ai_message_send_stream")},
      {"ai_message_cancel_stream", json::object(),
       "invalid args `requestId` for command `ai_message_cancel_stream`: command "
       "ai_message_cancel_stream missing required key requestId"},
      {"ai_message_cancel_stream",
       {{"requestId", "q"}},
       state_not_managed_text("ai_message_cancel_stream")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(h.call(c.cmd, c.args), json({{"error", c.error}}).dump());
  }
}

TEST(AiCommands, StreamThroughTheDispatcherPostsRecordsOnTheChannel) {
  FakeBackend backend;
  ScriptedReply sse;
  sse.headers = {{"Content-Type", "text/event-stream"}};
  sse.chunks = {{std::chrono::milliseconds(0), "data: 你好\n\n"},
                {std::chrono::milliseconds(5), "data: !\n\n"}};
  backend.on("POST", "/ai/chat/message/send-stream", sse);

  CommandApp h;
  auto data = std::make_shared<AppData>(
      testing::AppDataBuilder()
          .client(im_request_client::make_im_request_client(backend.base_url(), "Basic x"))
          .build());
  h.services().app_data.set(data);

  EXPECT_EQ(h.call("ai_message_send_stream",
                   {{"body", question()}, {"requestId", "q"}, {"onEvent", channel_ref(7)}}),
            R"({"ok":null})");
  EXPECT_EQ(h.channel_messages(7, 3),
            (std::vector<std::string>{
                R"({"eventType":"chunk","data":"你好","error":null,"requestId":"q"})",
                R"({"eventType":"chunk","data":"!","error":null,"requestId":"q"})",
                R"({"eventType":"done","data":"你好!","error":null,"requestId":"q"})"}));
  EXPECT_EQ(backend.requests_to("/ai/chat/message/send-stream").at(0).body,
            R"({"conversationId":"c1","content":"hi","useContext":null,"reasoningEnabled":null})");

  EXPECT_EQ(h.call("ai_message_cancel_stream", {{"requestId", "other"}}),
            json({{"error", "未找到指定请求ID的任务: other"}}).dump());
  EXPECT_EQ(h.call("ai_message_cancel_stream", {{"requestId", "q"}}), R"({"ok":null})");
  EXPECT_TRUE(im_request_client::ResponseStream::wait_until_idle(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace zephyn::command::test
