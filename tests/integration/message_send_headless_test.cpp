// zephyn-headless against the fake backend: send_msg replies before the backend answers and the
// success channel then carries the stored record; a delivery that fails (the backend refuses
// it, cannot be reached or answers with another message's id) or finds another user's tokens
// puts the local id on the error channel; a send a crash left pending is failed at the next
// sign-in; refused arguments store and send nothing; save_msg stores a record that page_msg
// lists.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include "support/db_file.h"
#include "support/fake_backend.h"
#include "support/headless_program.h"
#include "support/message_lists.h"

namespace zephyn::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Login endpoint answered in SetUp with `login_reply("u1")`; `query` reads `db_u1.sqlite`, which
// matches that signed-in user.
constexpr const char* kLogin = "/oauth/anyTenant/login";
// Send endpoint, scripted per test: a handler held shut by a promise, or replies queued one per
// send with `enqueue`.
constexpr const char* kSendPath = "/im/chat/msg";

// Each test gets its own program root and fake backend. SetUp registers the login answer and an
// empty message list before any program is started, so handlers already exist when the client
// first calls out.
class HeadlessMessageSend : public ::testing::Test {
 protected:
  void SetUp() override {
    program_.write("resources/configuration/base.yaml", kBaseSettings);
    // Set in the environment before `start_ready`, so the started process sees it.
    program_.env()["ZEPHYN_IM_BASIC_AUTH"] = "id:secret";
    backend_.on("POST", kLogin, login_reply("u1"));
    // An empty list means sign-in brings in no messages, so `im_message` holds only what a test
    // causes; the `COUNT(*) = 0` checks rely on this.
    serve_message_list(backend_, json::array());
  }
  void TearDown() override { backend_.stop(); }

  // The program started and signed in as u1.
  std::unique_ptr<HeadlessClient> signed_in() {
    // Written here, after the backend exists, so the settings point at its URL; a later
    // `start_ready` in the same test reuses this file.
    program_.write("resources/configuration/test.yaml", test_settings(backend_.base_url()));
    auto client = program_.start_ready();
    sign_in(*client);
    return client;
  }

  // One value read straight from the user's database file.
  std::string query(const std::string& sql) {
    return query_value(root_ / "data/com.zephyn.pc/db_u1.sqlite", sql);
  }

  HeadlessProgram program_{"zephyn-send-headless"};
  // `program_` is declared before `root_`, so it is constructed first and `root()` is called on a
  // live object.
  const fs::path root_ = program_.root();
  FakeBackend backend_;
};

TEST_F(HeadlessMessageSend, ReplyFirstThenTheStoredRecordOnTheSuccessChannel) {
  std::promise<void> gate;
  // A `shared_future` can be copied into the handler lambda; the handler blocks on it until
  // `gate.set_value()`, holding the send's answer back.
  auto opened = gate.get_future().share();
  backend_.on("POST", kSendPath, [opened](const RecordedRequest&) {
    opened.wait();
    return ScriptedReply::envelope(
        200, json{{"fromUser", {{"uid", "u1"}}},
                  {"message",
                   {{"id", "s1"}, {"roomId", "r1"}, {"type", 1}, {"body", {{"content", "hi"}}}}}});
  });
  auto app = signed_in();
  // Counted after sign-in, so `wait_for_requests(before + 1)` waits for the send request alone.
  const std::size_t before = backend_.request_count();

  auto reply = app->invoke(
      "send_msg",
      json{
          {"data", {{"id", "m1"}, {"roomId", "r1"}, {"msgType", 1}, {"body", {{"content", "hi"}}}}},
          {"successChannel", {{"__channel", 7}}},
          {"errorChannel", {{"__channel", 8}}}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump() << app->error_output();
  // An `ok` of null while the backend answer is still blocked shows that `send_msg` replies before
  // delivery.
  EXPECT_TRUE(reply["ok"].is_null());
  ASSERT_TRUE(backend_.wait_for_requests(before + 1));  // out, and its answer held back
  EXPECT_EQ(query("SELECT send_status FROM im_message WHERE id = 'm1'"), "pending");
  // Kept to build the expected line: the backend answer has no `sendTime`, and the success message
  // carries this stored value as both `createTime` and `sendTime`.
  const std::string sent = query("SELECT send_time FROM im_message WHERE id = 'm1'");

  // Releases the handler, which answers 200 with server id `s1` for the local `m1`.
  gate.set_value();
  auto line = app->wait_for_raw([](const json& l) { return l.contains("channel"); });
  ASSERT_TRUE(line.has_value()) << app->error_output();
  // A raw text comparison, so field order and the null `nickname`, `updateId`, `updateTime` and
  // `messageMarks` are checked too, along with `oldMsgId` `m1` and `timeBlock` 1.
  EXPECT_EQ(*line,
            R"({"channel":7,"message":{"createId":"s1","createTime":)" + sent +
                R"(,"updateId":null,"updateTime":null,"fromUser":{"uid":"u1","nickname":null},)"
                R"("message":{"id":"s1","roomId":"r1","type":1,"body":{"content":"hi"},)"
                R"("messageMarks":null,"sendTime":)" +
                sent + R"(},"oldMsgId":"m1","timeBlock":1}})");
  // The row is re-keyed: `s1` exists with status success, and the next check shows `m1` gone.
  EXPECT_EQ(query("SELECT send_status FROM im_message WHERE id = 's1' AND login_uid = 'u1'"),
            "success");
  EXPECT_EQ(query("SELECT COUNT(*) FROM im_message WHERE id = 'm1'"), "0");
  // Finishing first means `lines()` holds all output, so a late second channel line would be
  // counted.
  EXPECT_EQ(app->finish(), 0);
  // One channel message in all.
  std::size_t channel_lines = 0;
  for (const auto& l : app->lines()) channel_lines += l.contains("channel");
  EXPECT_EQ(channel_lines, 1u);
}

// Only the backend's own copy stored is a success; every other outcome marks the row "fail"
// and posts the local id on the error channel alone.
TEST_F(HeadlessMessageSend, FailedDeliveriesComeOnTheErrorChannel) {
  // A message from another room (`r9`) and sender (`u9`), used as the wrong answer in the last
  // case.
  const json other_message = {{"fromUser", {{"uid", "u9"}}},
                              {"message", {{"id", "s9"}, {"roomId", "r9"}}}};
  struct Case {
    const char* name;
    ScriptedReply reply;
  } cases[] = {
      {"backend gone", ScriptedReply::drop()},
      {"401", ScriptedReply::envelope(401)},
      {"other code", ScriptedReply::envelope(500, std::nullopt, "boom")},
      {"data null", ScriptedReply::envelope(200, json(nullptr))},
      {"html", ScriptedReply::text("<html>busy</html>", 502, "text/html")},
      {"id of another message", ScriptedReply::envelope(200, other_message)},
  };
  // Signed in before saving, so `s9` is already a stored row when the last case's answer names it.
  auto app = signed_in();
  // The message the last case's answer names, stored already (another room, another sender).
  ASSERT_TRUE(app->invoke("save_msg", json{{"data", other_message}}).contains("ok"));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids `m1` to `m6`, one fresh local id per case.
    const std::string id = "m" + std::to_string(++n);
    backend_.enqueue("POST", kSendPath, c.reply);
    // Starting `wait_for` from here skips the channel lines of earlier cases.
    const std::size_t from = app->line_count();
    auto reply = app->invoke("send_msg", json{{"data", {{"id", id}, {"roomId", "r1"}}},
                                              {"successChannel", {{"__channel", 7}}},
                                              {"errorChannel", {{"__channel", 8}}}});
    ASSERT_TRUE(reply.contains("ok")) << reply.dump() << app->error_output();
    auto line = app->wait_for([](const json& l) { return l.contains("channel"); }, from);
    ASSERT_TRUE(line.has_value()) << app->error_output();
    EXPECT_EQ((*line)["channel"], 8);
    EXPECT_EQ((*line)["message"], id);
    EXPECT_EQ(query("SELECT send_status FROM im_message WHERE id = '" + id + "'"), "fail");
  }
  // Room, uid and status joined in one value: the answer naming `s9` left that row untouched, e.g.
  // still `r9`, `u9`, success.
  EXPECT_EQ(query("SELECT room_id || uid || send_status FROM im_message WHERE id = 's9'"),
            "r9u9success");
  EXPECT_EQ(app->finish(), 0);
  // Across all six cases, success channel 7 is never posted.
  for (const auto& l : app->lines()) EXPECT_FALSE(l.contains("channel") && l["channel"] == 7);
}

// A send left "pending" when the program ended without its answer (a crash) is marked "fail"
// once its user signs in again, so that it can be sent again.
TEST_F(HeadlessMessageSend, ASendACrashLeftPendingFailsAtTheNextSignIn) {
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  // The 500 "late" answer never reaches the program, which is killed while this handler waits.
  backend_.on("POST", kSendPath, [opened](const RecordedRequest&) {
    opened.wait();
    return ScriptedReply::envelope(500, std::nullopt, "late");
  });
  {
    auto app = signed_in();
    const std::size_t before = backend_.request_count();
    auto reply = app->invoke("send_msg", json{{"data", {{"id", "m1"}, {"roomId", "r1"}}},
                                              {"successChannel", {{"__channel", 7}}},
                                              {"errorChannel", {{"__channel", 8}}}});
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    // The row is stored as pending once the request is out; killing after this point leaves it
    // pending.
    ASSERT_TRUE(backend_.wait_for_requests(before + 1));  // out, its answer held back
    ::kill(app->pid(), SIGKILL);
    // The harness reports a death by SIGKILL as 128 plus the signal number.
    EXPECT_EQ(app->wait_exit(), 128 + SIGKILL);
  }
  // Frees the blocked handler after the process is gone, so no one receives its answer.
  gate.set_value();
  // Checked before the restart: the killed process never settled the row.
  EXPECT_EQ(query("SELECT send_status FROM im_message WHERE id = 'm1'"), "pending");

  // `test.yaml` from the first run is still in place, so the program is started and signed in
  // directly rather than through `signed_in`.
  auto app = program_.start_ready();
  sign_in(*app);
  EXPECT_EQ(query("SELECT send_status FROM im_message WHERE id = 'm1'"), "fail");
  // The sign-in log reports the count of rows it failed, here 1 for user u1.
  EXPECT_TRUE(app->wait_for([](const json& l) {
    return l.value("event", "") == "log://log" &&
           l["payload"]["message"].get<std::string>().find(
               "Marked 1 unfinished sends of user u1 as failed") != std::string::npos;
  }));
}

TEST_F(HeadlessMessageSend, RefusedArgumentsStoreAndSendNothingAndSaveMsgIsPaged) {
  auto app = signed_in();
  const json channels = {{"successChannel", {{"__channel", 1}}},
                         {"errorChannel", {{"__channel", 2}}}};
  // `with` keeps both channels and swaps `data`; `without` and `replaced` start from a valid
  // `data` of `{"id": "m1"}` and break one top-level key.
  auto with = [&](json data) {
    json args = channels;
    args["data"] = std::move(data);
    return args;
  };
  auto without = [&](const char* key) {
    json args = with(json{{"id", "m1"}});
    args.erase(key);
    return args;
  };
  auto replaced = [&](const char* key, json value) {
    json args = with(json{{"id", "m1"}});
    args[key] = std::move(value);
    return args;
  };
  const std::string data_error = "invalid args `data` for command `send_msg`: ";
  // The expected errors are exact strings. A missing `data` carries the `data` prefix, but a
  // missing `successChannel` has none, and `msgType` must fit 0 to 255.
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {with(json{{"roomId", "r"}}), data_error + "missing field `id`"},
      {with(json{{"id", nullptr}}), data_error + "invalid type: null, expected a string"},
      {with(json{{"id", 5}}), data_error + "invalid type: integer `5`, expected a string"},
      {with(json{{"id", "m1"}, {"msgType", 256}}),
       data_error + "invalid value: integer `256`, expected u8"},
      {with(json{{"id", "m1"}, {"msgType", -1}}),
       data_error + "invalid value: integer `-1`, expected u8"},
      {with(json{{"id", "m1"}, {"isPushMessage", 1}}),
       data_error + "invalid type: integer `1`, expected a boolean"},
      {without("data"),
       "invalid args `data` for command `send_msg`: command send_msg missing required key data"},
      {without("successChannel"), "command send_msg missing required key successChannel"},
      {replaced("errorChannel", "e"),
       "invalid args `errorChannel` for command `send_msg`: expected a channel reference"},
  };
  for (const auto& c : cases) {
    auto reply = app->invoke("send_msg", c.args);
    // A refused case gives an `error` and no `ok`; a missing `error` reads as JSON null and fails
    // the comparison.
    EXPECT_EQ(reply.value("error", json()), c.error) << c.args.dump();
  }
  // Neither storage nor the send endpoint was touched by any refused call.
  EXPECT_EQ(query("SELECT COUNT(*) FROM im_message"), "0");
  EXPECT_TRUE(backend_.requests_to(kSendPath).empty());

  // The message is from another user, u2, with a fixed `sendTime` and no channels; `save_msg`
  // stores it directly.
  auto saved = app->invoke("save_msg", json{{"data",
                                             {{"fromUser", {{"uid", "u2"}, {"nickname", "Bo"}}},
                                              {"message",
                                               {{"id", "42"},
                                                {"roomId", "r1"},
                                                {"type", 1},
                                                {"body", {{"content", "yo"}}},
                                                {"sendTime", 1700000000000}}}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_TRUE(saved["ok"].is_null());
  // An empty cursor asks for the first page of room `r1`.
  auto page = app->invoke("page_msg",
                          json{{"param", {{"roomId", "r1"}, {"pageSize", 10}, {"cursor", ""}}}});
  ASSERT_TRUE(page.contains("ok")) << page.dump();
  ASSERT_EQ(page["ok"]["list"].size(), 1u);
  EXPECT_EQ(page["ok"]["list"][0]["message"]["id"], "42");
  EXPECT_EQ(page["ok"]["list"][0]["fromUser"]["nickname"], "Bo");
  // A saved message is stored with status success, the same as a delivered one.
  EXPECT_EQ(query("SELECT send_status FROM im_message WHERE id = '42'"), "success");
}

}  // namespace
}  // namespace zephyn::testing
