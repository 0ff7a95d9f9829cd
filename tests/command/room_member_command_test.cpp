// Group room pages and member lists from the fake backend, local member pages and the
// user's own name in a room, against a real database file.
#include "command/room_member_command.h"

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "repository/im_room_member_repository.h"
#include "shell/ipc.h"
#include "support/log_capture.h"

namespace zephyn::command {
namespace {

using entity::im_room_member::Model;
using Json = nlohmann::json;
using testing::LogCapture;
using testing::ScriptedReply;

constexpr const char* kGroupList = "/im/room/group/list";
constexpr const char* kMembers = "/im/room/group/listMember";
constexpr const char* kMyInfo = "/im/room/updateMyRoomInfo";
// The one error text the command returns for every reply body that does not fit the expected
// shape: a missing or mistyped field, a repeated key, or an absent or null success flag.
const std::string kDecode = "network_error: error decoding response body";

// Each test starts signed in as u1 with tokens T1 and R1. Rows the commands write therefore carry
// login_uid u1, and local pages count only rows whose login_uid matches the session's uid.
class Rooms : public testing::CommandFixture {
 protected:
  Rooms() { set_session("u1", "T1", "R1"); }

  // Page number and size go to the command unchanged, so a request for 0 and 0 reaches the backend
  // as is.
  CommandResult page_room(std::uint32_t current, std::uint32_t size) {
    return run(run_page_room(data_, model::PageParam{current, size}));
  }
  CommandResult members(const std::string& room) { return run(run_get_room_members(data_, room)); }
  // An empty cursor asks for the first page, which holds the newest members.
  CommandResult local_page(const std::string& room, std::uint32_t size, const std::string& cursor) {
    model::CursorPageRoomMemberParam p;
    p.room_id = room;
    p.base.page_size = size;
    p.base.cursor = cursor;
    return run(run_cursor_page_room_members(data_, p));
  }
  CommandResult my_name(const std::string& room, const std::string& name,
                        const std::string& remark) {
    return run(run_update_my_room_info(data_, MyRoomInfoReq{room, name, remark}));
  }
  // Serialises with the shell's JSON writer, so the expected strings pin down key order and nulls
  // exactly. It dereferences r, so call it only after the result has been checked as ok.
  static std::string text(const CommandResult& r) { return shell::write_json(*r); }

  // Runs raw SQL on the current database. It is used for rows the repository helper cannot write
  // (every column set, or an out-of-range status) and for renaming the table to force failures. A
  // failed ASSERT here only leaves this helper; the test then goes on.
  void exec(const std::string& sql) {
    auto db = data_.db->try_read();
    ASSERT_TRUE(db.has_value());
    auto r = (*db)->execute(sql, {});
    ASSERT_TRUE(r.ok()) << r.error().text;
  }
  // Fills the other columns from the id. For example, add_member("bare", "r", 10) stores uid
  // "uid-bare", my_name "" and name "name-bare", which is the row the "bare" reply expects.
  void add_member(const std::string& id, const std::string& room, std::int64_t time,
                  const std::string& login_uid = "u1") {
    auto db = data_.db->try_read();
    repository::MemberRowValues v{id, room, "uid-" + id, "", time, "name-" + id, login_uid};
    ASSERT_TRUE(repository::insert_member_row(**db, v).ok());
  }
  // Reads every row of im_room_member, whatever its room or login_uid.
  std::vector<Model> member_rows() {
    auto db = data_.db->try_read();
    auto rows = entity::im_room_member_select().all(**db);
    EXPECT_TRUE(rows.ok());
    return *rows;
  }
};

// --- Group room pages ----------------------------------------------------------------

TEST_F(Rooms, PageRoomSendsThePageAsQueryAndRepliesThePageInOrder) {
  // Size and total arrive as strings. The second record has a null groupId, no avatar or remark,
  // and an extra key x that the command must ignore.
  backend_.enqueue(
      "GET", kGroupList,
      ScriptedReply::text(
          R"({"success":true,"code":200,"data":{"size":"20","total":"41","records":[)"
          R"({"remark":"r","avatar":"a","roomName":"One","groupId":"g","roomId":"10","id":"1"},)"
          R"({"id":"2","roomId":"20","roomName":"Two","groupId":null,"x":1}]}})"));
  auto got = page_room(2, 20);
  ASSERT_TRUE(got.ok()) << got.error();
  // Records come back in the order they were sent. Their keys always appear as id, roomId,
  // groupId, roomName, avatar, remark, whatever the input order, and absent keys become null.
  EXPECT_EQ(
      text(got),
      R"({"records":[{"id":"1","roomId":"10","groupId":"g","roomName":"One","avatar":"a",)"
      R"("remark":"r"},{"id":"2","roomId":"20","groupId":null,"roomName":"Two","avatar":null,)"
      R"("remark":null}],"total":"41","size":"20"})");
  auto sent = backend_.requests_to(kGroupList);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  // The page goes in the query string, and the body is an empty object even for this GET.
  EXPECT_EQ(sent[0].query, "current=2&size=20");
  EXPECT_EQ(sent[0].body, "{}");

  backend_.enqueue(
      "GET", kGroupList,
      ScriptedReply::text(
          R"({"success":true,"code":200,"data":{"records":[],"total":"0","size":"0"}})"));
  // A zero page number and size are not rejected locally; they are forwarded as current=0&size=0.
  got = page_room(0, 0);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(text(got), R"({"records":[],"total":"0","size":"0"})");
  EXPECT_EQ(backend_.requests_to(kGroupList)[1].query, "current=0&size=0");
}

// Each failure is both returned and logged once under the same prefix. A null data gets its own
// message rather than an empty page, a reply with neither code nor msg yields the empty text, and
// code 401 yields a fixed text.
TEST_F(Rooms, PageRoomFailures) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"record without roomName",
       R"({"success":true,"code":200,"data":{"records":[{"id":"1","roomId":"10"}],"total":"1","size":"1"}})",
       kDecode},
      {"numeric total", R"({"success":true,"code":200,"data":{"records":[],"total":1,"size":"1"}})",
       kDecode},
      {"key given twice",
       R"({"success":true,"code":200,"data":{"records":[],"total":"1","total":"2","size":"1"}})",
       kDecode},
      {"null data", R"({"success":true,"code":200,"data":null})", "No data returned from backend"},
      {"no success", R"({"code":200,"data":{"records":[],"total":"0","size":"0"}})", kDecode},
      {"null success",
       R"({"success":null,"code":200,"data":{"records":[],"total":"0","size":"0"}})", kDecode},
      {"no code, no msg", R"({"success":true})", ""},
      {"sign in again", R"({"success":false,"code":401})", "请重新登录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop, so the count below sees only this case's log lines.
    LogCapture logs;
    backend_.enqueue("GET", kGroupList, ScriptedReply::text(c.body));
    auto got = page_room(1, 10);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(logs.count(logging::Level::Error, "Failed to get paginated room data: " + c.error),
              1u);
  }
}

// --- Members from the backend --------------------------------------------------------

std::string member(const std::string& id, const std::string& name, std::optional<int> role,
                   std::optional<int> status) {
  // Only id, name and lastOptTime are required by the command, so they are always set. roleId and
  // activeStatus are added only when given; in the reply, omitted keys show up as null.
  Json m{{"id", id}, {"name", name}, {"lastOptTime", 1}};
  if (role) m["roleId"] = *role;
  if (status) m["activeStatus"] = *status;
  return m.dump();
}

TEST_F(Rooms, MembersComeBackInDisplayOrderWithEveryKey) {
  backend_.enqueue(
      "GET", kMembers,
      ScriptedReply::text(
          R"({"success":true,"code":200,"data":[)" + member("b", "b", 2, 1) + "," +
          R"({"linkedGithub":false,"linkedGitee":true,"itemIds":["i1"],"wearingItemId":"w",)"
          R"("userStateId":"s","avatar":"av","name":"A","createTime":5,"lastOptTime":6,)"
          R"("locPlace":"here","roleId":1,"activeStatus":0,"myName":"me","account":"acc",)"
          R"("uid":"u","roomId":"r","id":"a","unknown":{}})" +
          "]}"));
  // The space and ampersand check query encoding: "a b&c" must be sent as roomId=a+b%26c.
  auto got = members("a b&c");
  ASSERT_TRUE(got.ok()) << got.error();
  // Member a (role 1) is listed before member b (role 2) although b came first in the reply. Every
  // key appears, nulls fill the gaps, and the unknown key is dropped.
  EXPECT_EQ(
      text(got),
      R"([{"id":"a","roomId":"r","uid":"u","account":"acc","myName":"me","activeStatus":0,)"
      R"("roleId":1,"locPlace":"here","lastOptTime":6,"createTime":5,"name":"A","avatar":"av",)"
      R"("userStateId":"s","wearingItemId":"w","itemIds":["i1"],"linkedGitee":true,)"
      R"("linkedGithub":false},{"id":"b","roomId":null,"uid":null,"account":null,)"
      R"("myName":null,"activeStatus":1,"roleId":2,"locPlace":null,"lastOptTime":1,)"
      R"("createTime":null,"name":"b","avatar":null,"userStateId":null,)"
      R"("wearingItemId":null,"itemIds":null,"linkedGitee":null,"linkedGithub":null}])");
  auto sent = backend_.requests_to(kMembers);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "roomId=a+b%26c");
  EXPECT_EQ(sent[0].body, "{}");
}

// A null or missing data yields an empty list, but data must otherwise be an array. activeStatus
// must fit in 0..255, so 256 fails. Without a success flag the reply fails to decode even when it
// carries code 403 and a msg. With success false, the msg itself becomes the error.
TEST_F(Rooms, MemberReplyEdgeCases) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> error;  // nullopt: replies []
  };
  const Case cases[] = {
      {"null data", R"({"success":true,"code":200,"data":null})", std::nullopt},
      {"no data", R"({"success":true,"code":200})", std::nullopt},
      {"member without lastOptTime",
       R"({"success":true,"code":200,"data":[{"id":"a","name":"n"}]})", kDecode},
      {"member without name", R"({"success":true,"code":200,"data":[{"id":"a","lastOptTime":1}]})",
       kDecode},
      {"status 256",
       R"({"success":true,"code":200,"data":[{"id":"a","name":"n","lastOptTime":1,"activeStatus":256}]})",
       kDecode},
      {"object data", R"({"success":true,"code":200,"data":{}})", kDecode},
      {"no success", R"({"code":200,"data":[]})", kDecode},
      {"no success with another code", R"({"code":403,"msg":"not a member"})", kDecode},
      {"other code", R"({"success":false,"code":403,"msg":"not a member"})", "not a member"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    backend_.enqueue("GET", kMembers, ScriptedReply::text(c.body));
    auto got = members("r");
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), *c.error);
      EXPECT_EQ(
          logs.count(logging::Level::Error, "Failed to get all room member data: " + *c.error), 1u);
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(text(got), "[]");
    }
  }
}

// Sets only id, role, status and name; every other member field keeps its default.
model::RoomMemberResponse m(const std::string& id, std::optional<std::int64_t> role,
                            std::optional<std::uint8_t> status, const std::string& name) {
  model::RoomMemberResponse r;
  r.id = id;
  r.role_id = role;
  r.active_status = status;
  r.name = name;
  return r;
}

TEST(MemberOrder, SortsByRoleThenStatusThenLowerCasedNameBytes) {
  using M = model::RoomMemberResponse;
  struct Case {
    const char* name;
    std::vector<M> in;
    std::vector<std::string> out;
  };
  const auto none = std::nullopt;
  // The last case: if a missing role fell back to comparing status, norole-s3 would precede
  // role1-s5 (3 < 5), role2-s1 would precede norole-s3 (1 < 3), and role1-s5 would precede
  // role2-s1 by role, which is a cycle. Ranking a missing role after every present role breaks it.
  const Case cases[] = {
      {"roles ascending, negative first",
       {m("3", 3, 1, "x"), m("1", 1, 1, "x"), m("2", 2, 1, "x"), m("n", -1, 1, "x"),
        m("0", 0, 1, "x")},
       {"n", "0", "1", "2", "3"}},
      {"status, absent counts as 255 and then the name decides",
       {m("none-b", 1, none, "b"), m("255-a", 1, 255, "a"), m("s2", 1, 2, "z"), m("s1", 1, 1, "z")},
       {"s1", "s2", "255-a", "none-b"}},
      {"names lower-cased; prefix first; equal names keep their order",
       {m("Bob", 1, 1, "Bob"), m("anna", 1, 1, "anna"), m("ann", 1, 1, "ann"),
        m("Ann", 1, 1, "Ann"), m("alice", 1, 1, "alice")},
       {"alice", "ann", "Ann", "anna", "Bob"}},
      // Final sigma lower-cases to U+03C2 (CF 82), before U+03C3 (CF 83).
      {"final sigma", {m("small", 1, 1, "ασ"), m("capital", 1, 1, "ΑΣ")}, {"capital", "small"}},
      // Compared as bytes: 'z' (7A) before 'é' (C3 A9), whatever a locale would say.
      {"accented letters as bytes",
       {m("emile", 1, 1, "Émile"), m("zoe", 1, 1, "zoe")},
       {"zoe", "emile"}},
      {"a member without a role after every member with one",
       {m("none1", none, 0, "a"), m("r2", 2, 9, "z"), m("none2", none, 0, "a"), m("r1", 1, 9, "z")},
       {"r1", "r2", "none1", "none2"}},
      {"the circle of mixed roles",
       {m("role1-s5", 1, 5, "x"), m("norole-s3", none, 3, "x"), m("role2-s1", 2, 1, "x")},
       {"role1-s5", "role2-s1", "norole-s3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied because the cases are const and the sort works in place.
    auto list = c.in;
    sort_room_members(list);
    std::vector<std::string> ids;
    for (const auto& x : list) ids.push_back(x.id);
    EXPECT_EQ(ids, c.out);
  }
}

TEST(MemberOrder, AMixedListKeepsEveryMemberOnce) {
  std::vector<model::RoomMemberResponse> list;
  for (int i = 0; i < 500; ++i) {
    std::optional<std::int64_t> role;
    // For example, i = 1 gets role 7 % 5 = 2 and i = 4 gets 28 % 5 = 3, while i = 0, 3 and 6 get
    // none.
    if (i % 3) role = (i * 7) % 5;
    list.push_back(m(std::to_string(i), role, static_cast<std::uint8_t>((i * 13) % 4),
                     std::string(1, static_cast<char>('a' + i % 26))));
  }
  auto sorted = list;
  sort_room_members(sorted);
  std::vector<std::string> before, after;
  for (const auto& x : list) before.push_back(x.id);
  for (const auto& x : sorted) after.push_back(x.id);
  // Both id lists are sorted, so only membership and counts are compared: no member may be lost or
  // duplicated.
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(before, after);
  // Once a member without a role has been seen, any later member with a role fails the check.
  bool seen_no_role = false;
  for (const auto& x : sorted) {
    if (!x.role_id) seen_no_role = true;
    EXPECT_FALSE(seen_no_role && x.role_id) << "a member with a role after one without";
  }
}

// --- Local member pages --------------------------------------------------------------

TEST(MemberCursor, ReadsTheSignedNumberAfterTheLastUnderscore) {
  // Only the text after the last underscore is read, as a signed decimal int64 with at most one
  // leading sign. A trailing underscore leaves empty text. A leading space, a lone sign, non-ASCII
  // digits and INT64_MAX + 1 all give no bound.
  struct Case {
    const char* cursor;
    std::optional<std::int64_t> bound;
  };
  const Case cases[] = {
      {"1700000000", 1700000000},
      {"abc_1700000000", 1700000000},
      {"a_b_-5", -5},
      {"+42", 42},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"1700000000_", std::nullopt},
      {"abc", std::nullopt},
      {" 1700000000", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"12a", std::nullopt},
      {"١٢", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(member_cursor_bound(c.cursor), c.bound) << c.cursor;
}

TEST_F(Rooms, LocalPagesWalkTheRoomNewestFirst) {
  // 45 members of room r, m0 newest; m20 shares m19's time, the 20th of the first page.
  for (int i = 0; i < 45; ++i) add_member("m" + std::to_string(i), "r", i == 20 ? 981 : 1000 - i);
  // Both rows are newer (5000) than every row of the room, yet neither may show up or be counted:
  // one is in room s and the other belongs to u2. The total stays 45.
  add_member("other-room", "s", 5000);
  add_member("other-user", "r", 5000, "u2");

  // The page holds the 20 newest, m0 (1000) through m19 or m20 (both 981). The cursor is the last
  // row's time as text, and the total counts all 45 rows, not just the page.
  auto first = local_page("r", 20, "");
  ASSERT_TRUE(first.ok()) << first.error();
  auto page = Json::parse(text(first));
  EXPECT_EQ(page["list"].size(), 20u);
  EXPECT_EQ(page["list"][0]["id"], "m0");
  EXPECT_EQ(page["isLast"], false);
  EXPECT_EQ(page["cursor"], "981");
  EXPECT_EQ(page["total"], 45);

  // Whichever of m19 and m20 did not fit is skipped by the strict bound.
  auto second = local_page("r", 20, "981");
  // The bound is strictly below 981, so the page starts at m21 (979) and runs through m40 (960),
  // giving a cursor of "960".
  page = Json::parse(text(second));
  ASSERT_EQ(page["list"].size(), 20u);
  EXPECT_EQ(page["list"][0]["id"], "m21");
  EXPECT_EQ(page["total"], 45);

  // Below 960 only m41..m44 remain. Four rows are fewer than the page size, so isLast is true and
  // the cursor is empty. Only 44 of the 45 rows are ever walked.
  auto third = local_page("r", 20, page["cursor"]);
  page = Json::parse(text(third));
  EXPECT_EQ(page["list"].size(), 4u);
  EXPECT_EQ(page["isLast"], true);
  EXPECT_EQ(page["cursor"], "");
}

TEST_F(Rooms, LocalPageShapesAndEdges) {
  // Every column is set, with a negative group_role of -2 and active_status 3; group_role is read
  // back as roleId.
  exec(
      "INSERT INTO im_room_member (id, room_id, uid, account, my_name, active_status, group_role, "
      "loc_place, last_opt_time, create_time, name, avatar, user_state_id, login_uid) VALUES "
      "('full', 'r', 'u', 'acc', 'me', 3, -2, 'here', 20, 7, 'Full', 'av', 's', 'u1')");
  add_member("bare", "r", 10);

  struct Case {
    const char* name;
    std::string room;
    std::uint32_t size;
    std::string cursor;
    std::string reply;
  };
  // Local rows have no itemIds or linked keys, unlike members from the backend, and the uid and
  // name of the bare row come from add_member.
  const std::string full =
      R"({"id":"full","roomId":"r","uid":"u","account":"acc","myName":"me","activeStatus":3,)"
      R"("roleId":-2,"locPlace":"here","lastOptTime":20,"createTime":7,"name":"Full","avatar":"av",)"
      R"("userStateId":"s"})";
  const std::string bare =
      R"({"id":"bare","roomId":"r","uid":"uid-bare","account":null,"myName":"","activeStatus":null,)"
      R"("roleId":null,"locPlace":null,"lastOptTime":10,"createTime":null,"name":"name-bare",)"
      R"("avatar":null,"userStateId":null})";
  // Exactly two rows with a size of 2 still report isLast false, with cursor "10" (bare's time);
  // only the next call returns empty with isLast true. A size of 0 returns nothing. An unreadable
  // cursor acts as no cursor. Cursor -5 excludes both rows (20 and 10). In each case the total
  // ignores the cursor.
  const Case cases[] = {
      {"exactly a page", "r", 2, "",
       R"({"cursor":"10","isLast":false,"list":[)" + full + "," + bare + R"(],"total":2})"},
      {"after the last", "r", 2, "10", R"({"cursor":"","isLast":true,"list":[],"total":2})"},
      {"page size 0", "r", 0, "", R"({"cursor":"","isLast":true,"list":[],"total":2})"},
      {"unreadable cursor", "r", 5, "abc",
       R"({"cursor":"","isLast":true,"list":[)" + full + "," + bare + R"(],"total":2})"},
      {"cursor -5", "r", 5, "-5", R"({"cursor":"","isLast":true,"list":[],"total":2})"},
      {"empty room", "nothing", 5, "", R"({"cursor":"","isLast":true,"list":[],"total":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = local_page(c.room, c.size, c.cursor);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(text(got), c.reply);
  }

  // With an empty session uid, only rows whose login_uid is empty would match. There are none
  // here, so the total is 0.
  set_session("", "", "");
  EXPECT_EQ(text(local_page("r", 5, "")), R"({"cursor":"","isLast":true,"list":[],"total":0})");
}

// active_status 300 does not fit the model, so the whole page fails on the rows query. Once the
// table is gone, the count query fails instead. That shows the count runs before the rows are
// read.
TEST_F(Rooms, AnUnreadableMemberRowFailsThePage) {
  add_member("ok", "r", 10);
  exec(
      "INSERT INTO im_room_member (id, room_id, last_opt_time, name, login_uid, active_status) "
      "VALUES ('bad', 'r', 5, 'n', 'u1', 300)");
  auto got = local_page("r", 10, "");
  ASSERT_FALSE(got.ok());
  // rfind(prefix, 0) == 0 is a prefix test.
  EXPECT_EQ(got.error().rfind("Failed to query room members: ", 0), 0u) << got.error();

  exec("ALTER TABLE im_room_member RENAME TO gone");
  got = local_page("r", 10, "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().rfind("Failed to query room member count: ", 0), 0u) << got.error();
}

// --- My name in a room ---------------------------------------------------------------

TEST_F(Rooms, MyNameCreatesThenUpdatesTheOwnRowAndNeverStoresTheRemark) {
  // Wall-clock seconds before the call. The new row's time must be at least this value, and below
  // 1e11: a millisecond count for the present time would be far above it.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Registered with on, so the same reply answers both calls this test makes.
  backend_.on("POST", kMyInfo, ScriptedReply::envelope_with_success(200, Json(true)));
  auto got = my_name("roomA", "Me", "secret remark");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(text(got), "null");
  // The room id goes to the backend under id, together with the name and the remark.
  EXPECT_EQ(backend_.requests_to(kMyInfo)[0].body,
            R"({"id":"roomA","myName":"Me","remark":"secret remark"})");

  auto rows = member_rows();
  ASSERT_EQ(rows.size(), 1u);
  // The created row's id is room + "_" + uid ("roomA_u1"). Its uid and login_uid come from the
  // session, name is the empty text, and every other column stays null. The remark is stored in no
  // column.
  const Model created = rows[0];
  EXPECT_EQ(created.id, "roomA_u1");
  EXPECT_EQ(created.room_id, std::optional<std::string>("roomA"));
  EXPECT_EQ(created.uid, std::optional<std::string>("u1"));
  EXPECT_EQ(created.my_name, std::optional<std::string>("Me"));
  EXPECT_EQ(created.name, "");
  EXPECT_EQ(created.login_uid, "u1");
  EXPECT_GE(created.last_opt_time, before);
  EXPECT_LT(created.last_opt_time, 100000000000) << "seconds, not milliseconds";
  EXPECT_EQ(created.account, std::nullopt);
  EXPECT_EQ(created.active_status, std::nullopt);
  EXPECT_EQ(created.group_role, std::nullopt);
  EXPECT_EQ(created.loc_place, std::nullopt);
  EXPECT_EQ(created.create_time, std::nullopt);
  EXPECT_EQ(created.avatar, std::nullopt);
  EXPECT_EQ(created.user_state_id, std::nullopt);

  // The second call changes my_name only; an empty name is stored as the empty text.
  exec("UPDATE im_room_member SET last_opt_time = 42, account = 'kept'");
  // The update touches neither last_opt_time nor account, as the values 42 and 'kept' surviving
  // the call show.
  ASSERT_TRUE(my_name("roomA", "", "another remark").ok());
  rows = member_rows();
  ASSERT_EQ(rows.size(), 1u);
  Model expected = created;
  expected.last_opt_time = 42;
  expected.account = "kept";
  expected.my_name = "";
  EXPECT_EQ(rows[0], expected);
}

// Each backend failure is returned, logged once under the same prefix, and leaves no local row. A
// data of false, null or missing still counts as success. A local write that fails after the
// backend accepted the name is wrapped with a source-location tag.
TEST_F(Rooms, MyNameFailures) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"other code", R"({"success":false,"code":500,"msg":"no such room"})", "no such room"},
      {"object data", R"({"success":true,"code":200,"data":{}})", kDecode},
      {"number data", R"({"success":true,"code":200,"data":1})", kDecode},
      {"no success", R"({"code":200,"data":true})", kDecode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    backend_.enqueue("POST", kMyInfo, ScriptedReply::text(c.body));
    auto got = my_name("roomA", "Me", "");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(logs.count(logging::Level::Error, "Failed to update room information: " + c.error),
              1u);
    EXPECT_TRUE(member_rows().empty());
  }
  // These replies are not failures, even though data is not true.
  for (const char* body :
       {R"({"success":true,"code":200,"data":false})", R"({"success":true,"code":200,"data":null})",
        R"({"success":true,"code":200})"}) {
    backend_.enqueue("POST", kMyInfo, ScriptedReply::text(body));
    EXPECT_TRUE(my_name("roomA", "Me", "").ok()) << body;
  }

  // The backend took the name but the table is gone.
  exec("ALTER TABLE im_room_member RENAME TO gone");
  backend_.enqueue("POST", kMyInfo, ScriptedReply::envelope_with_success(200, Json(true)));
  // A different room, so the command has to look up a row before writing, and it fails on that
  // lookup.
  auto got = my_name("roomB", "Me", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().rfind("[src\\command\\room_member_command:84] Failed to update local "
                              "database: Failed to query room member record: ",
                              0),
            0u)
      << got.error();
}

// Both calls are started before either is awaited, so each may find no row. Both must still
// succeed, leaving a single row for roomA.
TEST_F(Rooms, TwoFirstCallsForOneRoomBothSucceed) {
  backend_.on("POST", kMyInfo, ScriptedReply::envelope_with_success(200, Json(true)));
  auto a = start(run_update_my_room_info(data_, MyRoomInfoReq{"roomA", "first", ""}));
  auto b = start(run_update_my_room_info(data_, MyRoomInfoReq{"roomA", "second", ""}));
  EXPECT_TRUE(a.get().ok());
  EXPECT_TRUE(b.get().ok());
  ASSERT_EQ(member_rows().size(), 1u);

  // The write both fall back on when each found no row: the later name wins, no key failure.
  auto db = data_.db->try_read();
  // Values in order: id, room, uid, my_name "one", time 1, name "", login_uid.
  repository::MemberRowValues v{"roomC_u1", "roomC", "u1", "one", 1, "", "u1"};
  ASSERT_TRUE(repository::insert_or_update_member_name(**db, v).ok());
  v.my_name = "two";
  v.last_opt_time = 2;
  // The same id a second time changes only my_name. The time stays 1, as checked below.
  ASSERT_TRUE(repository::insert_or_update_member_name(**db, v).ok());
  auto row = repository::find_own_member_row(**db, "roomC", "u1");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->my_name, std::optional<std::string>("two"));
  EXPECT_EQ((*row)->last_opt_time, 1);
}

TEST(MyRoomInfoReq, ReadsTheObjectOrTheArray) {
  // Accepts an object (extra keys ignored) or a positional array of id, myName, remark. Encoding
  // always writes the object in that key order.
  for (const char* arg : {R"({"remark":"","myName":"n","id":"r","x":1})", R"(["r","n",""])"}) {
    auto req = json::decode<MyRoomInfoReq>(arg);
    ASSERT_TRUE(req.ok()) << req.error();
    EXPECT_EQ(json::encode(*req), R"({"id":"r","myName":"n","remark":""})");
  }
  // A missing remark or a non-string myName is refused.
  EXPECT_FALSE(json::decode<MyRoomInfoReq>(R"({"id":"r","myName":"n"})").ok());
  EXPECT_FALSE(json::decode<MyRoomInfoReq>(R"({"id":"r","myName":1,"remark":""})").ok());
}

}  // namespace
}  // namespace zephyn::command
