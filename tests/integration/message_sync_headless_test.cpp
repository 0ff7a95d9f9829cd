// zephyn-headless against the fake backend: a sign-in waits for the message synchronisation,
// the fetched messages land in the user's database, and page_msg pages them back.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/db_file.h"
#include "support/fake_backend.h"
#include "support/headless_program.h"
#include "support/message_lists.h"

namespace zephyn::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kLogin = "/oauth/anyTenant/login";

class HeadlessMessageSync : public ::testing::Test {
 protected:
  void SetUp() override {
    program_.write("resources/configuration/base.yaml", kBaseSettings);
    program_.env()["ZEPHYN_IM_BASIC_AUTH"] = "id:secret";
    backend_.on("POST", kLogin, login_reply("u1"));
  }
  void TearDown() override { backend_.stop(); }

  std::unique_ptr<HeadlessClient> start() {
    program_.write("resources/configuration/test.yaml", test_settings(backend_.base_url()));
    return program_.start_ready();
  }

  static json login_args() { return password_login_args(); }

  json page(HeadlessClient& app, const std::string& room, const std::string& cursor, int size) {
    auto reply = app.invoke(
        "page_msg", json{{"param", {{"roomId", room}, {"pageSize", size}, {"cursor", cursor}}}});
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    return reply.value("ok", json());
  }

  // One value read straight from the user's database file.
  std::int64_t query_int(const std::string& sql) {
    return std::stoll(query_value(root_ / "data/com.zephyn.pc/db_u1.sqlite", sql));
  }

  HeadlessProgram program_{"zephyn-message-headless"};
  const fs::path root_ = program_.root();
  FakeBackend backend_;
};

TEST_F(HeadlessMessageSync, SignInStoresTheFetchedMessagesAndPageMsgPagesThem) {
  serve_message_list(
      backend_,
      generate_message_list({.count = 130, .rooms = 2, .first_id = 1000, .step_ms = 700'000}));
  auto app = start();

  auto login = app->invoke("login_command", login_args());
  ASSERT_EQ(login["ok"]["uid"], "u1") << login.dump() << app->error_output();

  // The answer came after the fetch: the rows are stored and the user is initialised.
  auto fetches = backend_.requests_to(kMessageListPath);
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(json::parse(fetches[0].body), (json{{"async", true}}));
  EXPECT_EQ(fetches[0].header("token"), "T-u1");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM im_message WHERE login_uid = 'u1'"), 130);
  EXPECT_EQ(query_int("SELECT is_init FROM im_user WHERE id = 'u1'"), 0);

  // Room 0 holds ids 1000, 1002, ..., 1128: paged from the highest id down, 20 at a time.
  std::set<std::string> seen;
  std::string cursor;
  int pages = 0;
  for (;;) {
    auto p = page(*app, "room-0", cursor, 20);
    ASSERT_TRUE(p.is_object());
    EXPECT_EQ(p["total"], 65);
    ++pages;
    std::int64_t previous = -1;
    for (const auto& m : p["list"]) {
      EXPECT_EQ(m["message"]["roomId"], "room-0");
      EXPECT_EQ(m["fromUser"]["uid"], "sender-1");
      const std::int64_t t = m["message"]["sendTime"];
      EXPECT_GT(t, previous);  // listed in send-time order
      previous = t;
      seen.insert(m["message"]["id"].get<std::string>());
    }
    // Consecutive messages of a room are 1,400,000 ms apart: every one opens a block.
    for (const auto& m : p["list"]) EXPECT_FALSE(m["timeBlock"].is_null()) << m.dump();
    if (p["isLast"] == true) break;
    cursor = p["cursor"];
    ASSERT_LT(pages, 10);
  }
  EXPECT_EQ(pages, 4);
  EXPECT_EQ(seen.size(), 65u);

  // An immediate sync_messages is held back by the cooldown; a full one fetches again.
  EXPECT_TRUE(app->invoke("sync_messages")["ok"].is_null());
  EXPECT_EQ(backend_.requests_to(kMessageListPath).size(), 1u);
  auto full =
      app->invoke("sync_messages", json{{"param", {{"fullSync", true}, {"asyncData", false}}}});
  EXPECT_TRUE(full.contains("ok") && full["ok"].is_null()) << full.dump();
  fetches = backend_.requests_to(kMessageListPath);
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_EQ(fetches[1].body, "{}");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM im_message"), 130);

  auto foreign =
      app->invoke("sync_messages", json{{"param", {{"uid", "someone-else"}, {"fullSync", true}}}});
  EXPECT_TRUE(foreign.contains("error")) << foreign.dump();
  EXPECT_EQ(app->finish(), 0);
}

TEST_F(HeadlessMessageSync, DeletedMessagesStayAwayThroughAFullSynchronisation) {
  // Room 0 holds the even ids 2000 to 2008, room 1 the odd ones.
  serve_message_list(backend_, generate_message_list({.count = 10, .rooms = 2, .first_id = 2000}));
  auto app = start();
  ASSERT_EQ(app->invoke("login_command", login_args())["ok"]["uid"], "u1") << app->error_output();

  auto deleted = app->invoke("delete_message", json{{"messageId", "2002"}});
  EXPECT_TRUE(deleted.contains("ok") && deleted["ok"].is_null()) << deleted.dump();
  EXPECT_EQ(app->invoke("delete_room_messages", json{{"roomId", "room-1"}})["ok"], 5);

  // The backend still serves all ten: none of the deleted ones comes back.
  auto full = app->invoke("sync_messages", json{{"param", {{"fullSync", true}}}});
  ASSERT_TRUE(full.contains("ok")) << full.dump();
  ASSERT_EQ(backend_.requests_to(kMessageListPath).size(), 2u);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM im_message"), 4);

  auto p = page(*app, "room-0", "", 20);
  EXPECT_EQ(p["total"], 4);
  for (const auto& m : p["list"]) EXPECT_NE(m["message"]["id"], "2002");
  EXPECT_EQ(page(*app, "room-1", "", 20)["total"], 0);

  auto history = [&](const std::string& room) {
    auto reply = app->invoke(
        "query_chat_history",
        json{{"param", {{"roomId", room}, {"pagination", {{"page", 1}, {"pageSize", 20}}}}}});
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    std::vector<std::string> ids;
    for (const auto& m : reply["ok"]["messages"]) ids.push_back(m["message"]["id"]);
    return ids;
  };
  EXPECT_EQ(history("room-0"), (std::vector<std::string>{"2008", "2006", "2004", "2000"}));
  EXPECT_TRUE(history("room-1").empty());

  // One burst of lines, pages among other calls: every call, page or not, synchronous or not, is
  // answered once, and each page shows the deletion answered before the burst. (A deletion in
  // the same burst runs beside the page: which comes first is not decided.)
  auto gone = app->invoke("delete_message", json{{"messageId", "2006"}});
  EXPECT_TRUE(gone.contains("ok") && gone["ok"].is_null()) << gone.dump();
  const json room0{
      {"param", {{"roomId", "room-0"}, {"pagination", {{"page", 1}, {"pageSize", 20}}}}}};
  const std::vector<std::pair<std::string, json>> burst{
      {"query_chat_history", room0},       {"query_chat_history", room0},
      {"ws_is_connected", json::object()}, {"is_app_state_ready", json::object()},
      {"query_chat_history", room0},
  };
  std::string lines;
  for (std::size_t i = 0; i < burst.size(); ++i) {
    lines += json{{"id", "burst-" + std::to_string(i)},
                  {"cmd", burst[i].first},
                  {"args", burst[i].second}}
                 .dump() +
             "\n";
  }
  const std::size_t from = app->line_count();
  app->send_bytes(lines);
  std::vector<json> answers;
  for (std::size_t i = 0; i < burst.size(); ++i) {
    const std::string id = "burst-" + std::to_string(i);
    auto reply = app->wait_for([&](const json& l) { return l.value("id", json()) == id; }, from);
    ASSERT_TRUE(reply) << id;
    answers.push_back(*reply);
  }
  EXPECT_EQ(answers[2], (json{{"id", "burst-2"}, {"ok", false}}));
  EXPECT_EQ(answers[3], (json{{"id", "burst-3"}, {"ok", true}}));
  for (std::size_t i : {0u, 1u, 4u}) {
    std::vector<std::string> ids;
    for (const auto& m : answers[i]["ok"]["messages"]) ids.push_back(m["message"]["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"2008", "2004", "2000"})) << answers[i].dump();
  }

  // A type outside 0 to 255, or not whole, is refused before anything is read.
  for (const json& type : {json(256), json(-1), json(2.5)}) {
    auto refused =
        app->invoke("update_message_recall_status",
                    json{{"messageId", "2000"}, {"messageType", type}, {"messageBody", "x"}});
    EXPECT_EQ(
        refused.value("error", "")
            .rfind("invalid args `messageType` for command `update_message_recall_status`", 0),
        0u)
        << refused.dump();
  }
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM im_message WHERE update_time IS NOT NULL"), 0);
  EXPECT_EQ(app->finish(), 0);
  std::map<std::string, int> answered;
  for (const auto& l : app->lines()) {
    if (l.contains("id") && l["id"].is_string()) ++answered[l["id"].get<std::string>()];
  }
  for (std::size_t i = 0; i < burst.size(); ++i)
    EXPECT_EQ(answered["burst-" + std::to_string(i)], 1) << i;
}

// A burst of chat-history searches, answered and then failing: each search's two records come
// before its reply, and each failure's record after search records (the select runs while they
// are written, but what it logs waits for them). The failure's record says what its reply says.
TEST_F(HeadlessMessageSync, HistorySearchRecordsComeBeforeWhatTheSelectLogs) {
  serve_message_list(backend_, generate_message_list({.count = 4, .rooms = 1, .first_id = 3000}));
  auto app = start();
  ASSERT_EQ(app->invoke("login_command", login_args())["ok"]["uid"], "u1") << app->error_output();

  constexpr int kBurst = 6;
  auto burst = [&](const std::string& prefix) {
    std::string lines;
    for (int i = 0; i < kBurst; ++i) {
      lines += json{{"id", prefix + std::to_string(i)},
                    {"cmd", "query_chat_history"},
                    {"args",
                     {{"param",
                       {{"roomId", prefix + std::to_string(i)},
                        {"pagination", {{"page", 1}, {"pageSize", 20}}}}}}}}
                   .dump() +
               "\n";
    }
    const std::size_t from = app->line_count();
    app->send_bytes(lines);
    for (int i = 0; i < kBurst; ++i) {
      const std::string id = prefix + std::to_string(i);
      EXPECT_TRUE(app->wait_for([&](const json& l) { return l.value("id", json()) == id; }, from))
          << id;
    }
    return from;
  };
  // Output lines from `from` on, as "start <room>", "query <room>", "error <text>" for the
  // search's records and "reply <id> <ok or error text>".
  auto story = [&](std::size_t from) {
    std::vector<std::string> out;
    const auto lines = app->lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      const json& l = lines[i];
      if (l.contains("id") && l["id"].is_string()) {
        out.push_back("reply " + l["id"].get<std::string>() + " " +
                      (l.contains("error") ? l["error"].get<std::string>() : "ok"));
        continue;
      }
      if (l.value("event", "") != "log://log") continue;
      const std::string message = l["payload"]["message"].get<std::string>();
      const std::string text = message.substr(message.find("] ") + 2);
      for (const auto& [head, name] : {std::pair{"查询聊天历史记录 - 房间ID: ", "start "},
                                       std::pair{"查询聊天历史记录 - 房间: ", "query "}}) {
        if (text.rfind(head, 0) == 0) {
          const std::string rest = text.substr(std::string(head).size());
          out.push_back(name + rest.substr(0, rest.find(',')));
        }
      }
      if (text.rfind("查询聊天历史记录失败: ", 0) == 0) out.push_back("error " + text);
    }
    return out;
  };
  auto at = [](const std::vector<std::string>& s, const std::string& line) {
    return std::find(s.begin(), s.end(), line) - s.begin();
  };

  const auto answered = story(burst("ok-"));
  const auto db = root_ / "data/com.zephyn.pc/db_u1.sqlite";
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "ALTER TABLE im_message RENAME TO gone", nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(raw);
  sqlite3_close(raw);
  const auto failed = story(burst("bad-"));

  for (const auto* s : {&answered, &failed}) {
    const std::string prefix = s == &answered ? "ok-" : "bad-";
    for (int i = 0; i < kBurst; ++i) {
      const std::string id = prefix + std::to_string(i);
      const auto start = at(*s, "start " + id), query = at(*s, "query " + id);
      const auto reply =
          std::find_if(s->begin(), s->end(),
                       [&](const std::string& l) { return l.rfind("reply " + id + " ", 0) == 0; }) -
          s->begin();
      EXPECT_LT(start, query) << id;
      EXPECT_LT(query, reply) << id;
      ASSERT_LT(reply, static_cast<std::ptrdiff_t>(s->size())) << id;
      if (s == &answered) {
        EXPECT_EQ((*s)[reply], "reply " + id + " ok");
      }
    }
  }
  // Every failure's record comes after at least as many search records, and it names the
  // reply's text.
  std::size_t queries = 0, errors = 0;
  for (const auto& line : failed) {
    if (line.rfind("query ", 0) == 0) ++queries;
    if (line.rfind("error ", 0) == 0) {
      ++errors;
      EXPECT_LE(errors, queries) << line;
    }
    if (line.rfind("reply ", 0) == 0) {
      const std::string error = line.substr(line.find(' ', 6) + 1);
      EXPECT_EQ(error.rfind("查询聊天历史记录失败: ", 0), 0u) << line;
      EXPECT_NE(std::find(failed.begin(), failed.end(), "error 查询聊天历史记录失败: " + error),
                failed.end())
          << line;
    }
  }
  EXPECT_EQ(errors, static_cast<std::size_t>(kBurst));
  EXPECT_EQ(app->finish(), 0);
}

TEST_F(HeadlessMessageSync, FailedFetchFailsTheSignIn) {
  backend_.on("POST", kMessageListPath,
              ScriptedReply::envelope(500, std::nullopt, std::string("服务繁忙")));
  auto app = start();
  auto login = app->invoke("login_command", login_args());
  EXPECT_EQ(login["error"], "服务繁忙") << login.dump();
  // Signed in everywhere else: the next page works on the user's (empty) database.
  auto p = page(*app, "room-0", "", 20);
  EXPECT_EQ(p["total"], 0);
  EXPECT_EQ(query_int("SELECT is_init FROM im_user WHERE id = 'u1'"), 1);
  EXPECT_EQ(app->finish(), 0);
}

}  // namespace
}  // namespace zephyn::testing
