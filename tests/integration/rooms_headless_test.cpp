// zephyn-headless against the fake backend: after a sign-in, the conversation list, hiding,
// group rooms, members, my name in a room and the user's own row, checked in the replies,
// in what the backend received and in the user's database file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "support/db_file.h"
#include "support/fake_backend.h"
#include "support/headless_program.h"

namespace zephyn::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test scripts the FakeBackend routes before start_ready. The program's settings point at
// backend_.base_url(), so every request lands on this fixture's backend.
class RoomsHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    program_.write_settings(kBaseSettings, test_settings(backend_.base_url()));
  }

  HeadlessProgram program_{"zephyn-rooms-headless"};
  // root_ is taken from program_, so it must stay declared after program_.
  const fs::path root_ = program_.root();
  FakeBackend backend_;
};

TEST_F(RoomsHeadless, SignedInUserWorksWithConversationsRoomsAndMembers) {
  backend_.on("POST", "/oauth/anyTenant/login", login_reply("u1"));
  // Queued replies are used in order. The first list has "Alice" with two unread, and the second,
  // taken by the background refresh after the hide, renames the contact to "Alice B".
  backend_.enqueue(
      "GET", "/im/chat/contact/list",
      ScriptedReply::text(R"({"success":true,"code":200,"data":[{"id":"c1","detailId":"d1",)"
                          R"("roomId":"r1","name":"Alice","unreadCount":2}]})"));
  backend_.enqueue(
      "GET", "/im/chat/contact/list",
      ScriptedReply::text(R"({"success":true,"code":200,"data":[{"id":"c1","detailId":"d1",)"
                          R"("roomId":"r1","name":"Alice B"}]})"));
  backend_.on("POST", "/im/chat/setHide", ScriptedReply::envelope_with_success(200, json(true)));
  backend_.on("GET", "/im/room/group/list",
              ScriptedReply::text(
                  R"({"success":true,"code":200,"data":{"records":[{"id":"1","roomId":"r1",)"
                  R"("roomName":"Team"}],"total":"1","size":"10"}})"));
  // Served as m2 then m1. The command's reply lists m1 first, so get_room_members does not keep
  // the backend's order.
  backend_.on("GET", "/im/room/group/listMember",
              ScriptedReply::text(
                  R"({"success":true,"code":200,"data":[{"id":"m2","name":"bob","lastOptTime":1},)"
                  R"({"id":"m1","name":"Ann","lastOptTime":2,"roleId":1}]})"));
  backend_.on("POST", "/im/room/updateMyRoomInfo",
              ScriptedReply::envelope_with_success(200, json(true)));

  auto client = program_.start_ready();
  HeadlessClient& app = *client;
  auto login = app.invoke("login_command", password_login_args());
  ASSERT_TRUE(login.contains("ok")) << login.dump();

  // The contact as the program writes it: every field, nulls included, in its own key order. That
  // is why the raw reply text is searched instead of a parsed value.
  const std::string contact =
      R"({"id":"c1","detailId":"d1","roomId":"r1","type":null,"hotFlag":null,"top":null,)"
      R"("account":null,"operate":null,"remark":null,"myName":null,"muteNotification":null,)"
      R"("hide":null,"activeTime":null,"shield":null,"avatar":null,"name":"Alice","text":null,)"
      R"("unreadCount":2,"createTime":null,"updateTime":null})";
  EXPECT_NE(app.invoke_raw("list_contacts_command").find(R"("ok":[)" + contact + "]"),
            std::string::npos);
  EXPECT_TRUE(app.invoke("hide_contact_command", json{{"data", {{"roomId", "r1"}, {"hide", true}}}})
                  .contains("ok"));
  // From the table, hidden; a background refresh then asks the backend again.
  std::string hidden = contact;
  // 11 is the length of "hide":null, so only that field changes to true.
  hidden.replace(hidden.find(R"("hide":null)"), 11, R"("hide":true)");
  EXPECT_NE(app.invoke_raw("list_contacts_command").find(R"("ok":[)" + hidden + "]"),
            std::string::npos);
  // The count is taken before the path is looked at, so a refresh arriving in between
  // still ends the wait at once.
  for (std::size_t seen = backend_.request_count();
       backend_.requests_to("/im/chat/contact/list").size() < 2 &&
       backend_.wait_for_requests(seen + 1);
       ++seen) {
  }
  // Exactly two list requests: the refresh after the hide reached the backend, and nothing more
  // followed by this point.
  EXPECT_EQ(backend_.requests_to("/im/chat/contact/list").size(), 2u);

  // The group page keeps "total" and "size" as the strings the backend sent, and adds groupId,
  // avatar and remark as null.
  EXPECT_NE(
      app.invoke_raw("page_room", json{{"pageParam", {{"current", 1}, {"size", 10}}}})
          .find(R"("ok":{"records":[{"id":"1","roomId":"r1","groupId":null,"roomName":"Team",)"
                R"("avatar":null,"remark":null}],"total":"1","size":"10"})"),
      std::string::npos);
  auto members = app.invoke("get_room_members", json{{"roomId", "r1"}});
  ASSERT_TRUE(members.contains("ok")) << members.dump();
  EXPECT_EQ(members["ok"][0]["id"], "m1");
  EXPECT_EQ(members["ok"][1]["id"], "m2");
  EXPECT_TRUE(app.invoke("update_my_room_info",
                         json{{"myRoomInfo", {{"id", "r1"}, {"myName", "Me"}, {"remark", "x"}}}})
                  .contains("ok"));
  const std::string page =
      app.invoke_raw("cursor_page_room_members",
                     json{{"param", {{"roomId", "r1"}, {"pageSize", 10}, {"cursor", ""}}}});
  // The member row is r1_u1, the room id joined to the signed-in uid, and carries the myName just
  // saved. lastOptTime is left open because it is a time.
  EXPECT_NE(page.find(R"("ok":{"cursor":"","isLast":true,"list":[{"id":"r1_u1","roomId":"r1",)"
                      R"("uid":"u1","account":null,"myName":"Me","activeStatus":null,)"
                      R"("roleId":null,"locPlace":null,"lastOptTime":)"),
            std::string::npos)
      << page;
  // Saving another user's info for u9 later shows up as an im_user row with is_init 1.
  EXPECT_TRUE(app.invoke("save_user_info", json{{"userInfo", {{"uid", "u9"}}}}).contains("ok"));
  EXPECT_TRUE(app.invoke("update_user_last_opt_time").contains("ok"));
  // Without roomId the call fails argument checking before any request is made.
  auto bad = app.invoke("get_room_members");
  EXPECT_EQ(bad["error"],
            "invalid args `roomId` for command `get_room_members`: command get_room_members "
            "missing required key roomId")
      << bad.dump();
  // A sign-in error here is only the command's error: no "relogin" event.
  backend_.enqueue("GET", "/im/room/group/listMember", ScriptedReply::envelope_with_success(401));
  // This 401 is queued once, for this call only, and surfaces as the command's error text.
  EXPECT_EQ(app.invoke("get_room_members", json{{"roomId", "r1"}})["error"], "请重新登录");
  // finish() comes before the scan, so every line the program wrote is in lines().
  ASSERT_EQ(app.finish(), 0);
  for (const auto& line : app.lines()) {
    EXPECT_FALSE(line.contains("event") && line["event"] == "relogin") << line.dump();
  }

  auto hide = backend_.requests_to("/im/chat/setHide");
  ASSERT_EQ(hide.size(), 1u);
  EXPECT_EQ(hide[0].body, R"({"roomId":"r1","hide":true})");
  EXPECT_EQ(hide[0].header("token"), "T-u1");
  // The page parameters travel as the query string, not a body.
  EXPECT_EQ(backend_.requests_to("/im/room/group/list")[0].query, "current=1&size=10");
  EXPECT_EQ(backend_.requests_to("/im/room/updateMyRoomInfo")[0].body,
            R"({"id":"r1","myName":"Me","remark":"x"})");
  EXPECT_EQ(backend_.requests_to("/im/chat/contact/list").size(), 2u);

  const fs::path file = root_ / "data/com.zephyn.pc/db_u1.sqlite";
  // The refresh may or may not have stored its list before the program ended.
  auto contacts = query_rows(file, "SELECT id, login_uid FROM im_contact");
  // Only id and login_uid are compared, because the stored name may be "Alice" or "Alice B"
  // depending on whether the refresh finished.
  EXPECT_EQ(contacts, (std::vector<std::vector<std::string>>{{"c1", "u1"}}));
  // Only the locally saved member row is in the table: my_name "Me", an empty name, owned by u1.
  EXPECT_EQ(query_rows(file, "SELECT id, my_name, name, login_uid FROM im_room_member"),
            (std::vector<std::vector<std::string>>{{"r1_u1", "Me", "", "u1"}}));
  EXPECT_EQ(query_rows(file, "SELECT is_init FROM im_user WHERE id = 'u9'"),
            (std::vector<std::vector<std::string>>{{"1"}}));
  auto stamped = query_rows(file, "SELECT last_opt_time FROM im_user WHERE id = 'u1'");
  ASSERT_EQ(stamped.size(), 1u);
  // 13 characters, the length of a current time in milliseconds since the epoch.
  EXPECT_EQ(stamped[0][0].size(), 13u);
}

// The room, member and contact calls read `success` as required; the generic request command
// takes the same reply as it comes.
TEST_F(RoomsHeadless, AnEnvelopeWithoutSuccessFailsTheContactListButNotTheGenericRequest) {
  backend_.on("POST", "/oauth/anyTenant/login", login_reply("u1"));
  // The list reply has code and data but no "success" field.
  backend_.on("GET", "/im/chat/contact/list", ScriptedReply::text(R"({"code":200,"data":[]})"));
  auto client = program_.start_ready();
  HeadlessClient& app = *client;
  ASSERT_TRUE(app.invoke("login_command", password_login_args()).contains("ok"));
  // Missing "success" makes the typed decode fail, and the command reports it as a network_error.
  EXPECT_EQ(app.invoke("list_contacts_command")["error"],
            "network_error: error decoding response body");
  // The generic command passes the same reply's data through, an empty list, without requiring
  // "success".
  const std::string generic = app.invoke_raw("im_request_command", json{{"url", "getContactList"}});
  EXPECT_NE(generic.find(R"("ok":[])"), std::string::npos) << generic;
}

}  // namespace
}  // namespace zephyn::testing
