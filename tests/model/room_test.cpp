/*
 * Checks reading lists of room records and room members from backend text and writing them back.
 * Decoded records encode with all six keys, and members with all seventeen. The member helper
 * builds a minimal valid member from id, lastOptTime and name, and each case appends extra members
 * to it. Failure texts are compared after `strip_position`, and a single bad element fails the
 * whole list.
 */
#include "im_request_client/model/room.h"

#include <gtest/gtest.h>

namespace zephyn::model {
namespace {

std::string strip_position(const std::string& e) { return e.substr(0, e.find(" at line ")); }

// extra_members must begin with a comma because it is spliced in before the closing brace; an
// empty string gives the minimal member.
std::string member(const std::string& extra_members) {
  return R"({"id":"m1","lastOptTime":1700000000,"name":"Ann")" + extra_members + "}";
}

// id becomes an empty string when absent, but an explicit null is a type error. Unknown members
// such as extra are skipped whatever their shape.
TEST(GroupRoomRecordTest, IdDefaultsButNullFails) {
  auto r = deserialize_group_room_records(R"([{"roomId":"1","roomName":"a","extra":{"x":[1,2]}}])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::encode(r->at(0)),
            R"({"id":"","roomId":"1","groupId":null,"roomName":"a","avatar":null,"remark":null})");
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"([{"id":null,"roomId":"1","roomName":"a"}])", "invalid type: null, expected a string"},
      {R"([{"roomId":"1"}])", "missing field `roomName`"},
      {R"([{"id":"x"}])", "missing field `roomId`"},
      {R"([{"roomId":7,"roomName":"a"}])", "invalid type: integer `7`, expected a string"},
      {R"([{"roomId":"1","roomName":"a","groupId":2}])",
       "invalid type: integer `2`, expected a string"},
      {R"([1])", "invalid type: integer `1`, expected struct Model"},
      {R"({"roomId":"1"})", "invalid type: map, expected a sequence"},
      {R"([["1","2"]])", "invalid length 2, expected struct Model with 6 elements"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(strip_position(deserialize_group_room_records(c.json).error()), c.error) << c.json;
  // null optional members are absent, and the array form fills the fields in order
  auto arr = deserialize_group_room_records(R"([["i","r",null,"n",null,"x"]])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(json::encode(arr->at(0)),
            R"({"id":"i","roomId":"r","groupId":null,"roomName":"n","avatar":null,"remark":"x"})");
}

// roleId and itemIds from the input are kept and the nested unknown member is dropped. Every other
// optional member is written as null.
TEST(RoomMemberResponseTest, WrittenWithAllSeventeenKeys) {
  auto r = deserialize_room_member_list(
      "[" + member(R"(,"roleId":2,"itemIds":[],"nested":{"a":{"b":[]}})") + "]");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(
      json::encode(r->at(0)),
      R"({"id":"m1","roomId":null,"uid":null,"account":null,"myName":null,"activeStatus":null,"roleId":2,)"
      R"("locPlace":null,"lastOptTime":1700000000,"createTime":null,"name":"Ann","avatar":null,)"
      R"("userStateId":null,"wearingItemId":null,"itemIds":[],"linkedGitee":null,"linkedGithub":null})");
  // An explicit null for an optional member leaves it empty, the same as leaving it out.
  auto nulls =
      deserialize_room_member_list("[" + member(R"(,"itemIds":null,"linkedGitee":null)") + "]");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->at(0).item_ids.has_value());
  EXPECT_TRUE(deserialize_room_member_list("[]")->empty());
}

// activeStatus is u8, so 300 and -1 are out of range. roleId is i64 and refuses 2.5. lastOptTime
// must be an integer, not null or a numeric string. lastOptTime2 passes as an unknown key, and a
// second id fails as a duplicate.
TEST(RoomMemberResponseTest, FailureTexts) {
  struct Case {
    std::string json;
    const char* error;
  } cases[] = {
      {R"([{"id":"m","name":"n"}])", "missing field `lastOptTime`"},
      {R"([{"roomId":"r"}])", "missing field `id`"},
      {R"([{"id":"m","lastOptTime":1}])", "missing field `name`"},
      {R"([{"id":"m","lastOptTime":null,"name":"n"}])", "invalid type: null, expected i64"},
      {"[" + member(R"(,"lastOptTime2":1)") + "]", nullptr},
      {R"([{"id":"m","lastOptTime":"1700000000","name":"n"}])",
       "invalid type: string \"1700000000\", expected i64"},
      {"[" + member(R"(,"activeStatus":300)") + "]", "invalid value: integer `300`, expected u8"},
      {"[" + member(R"(,"activeStatus":-1)") + "]", "invalid value: integer `-1`, expected u8"},
      {"[" + member(R"(,"roleId":2.5)") + "]", "invalid type: floating point `2.5`, expected i64"},
      {"[" + member(R"(,"itemIds":["a",1])") + "]", "invalid type: integer `1`, expected a string"},
      {"[" + member(R"(,"itemIds":"a")") + "]", "invalid type: string \"a\", expected a sequence"},
      {"[" + member(R"(,"linkedGitee":"true")") + "]",
       "invalid type: string \"true\", expected a boolean"},
      {"[" + member(R"(,"roomId":7)") + "]", "invalid type: integer `7`, expected a string"},
      {"[" + member(R"(,"id":"again")") + "]", "duplicate field `id`"},
      {R"(["m"])", "invalid type: string \"m\", expected struct RoomMemberResponse"},
      {R"(null)", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_room_member_list(c.json);
    if (c.error == nullptr)
      EXPECT_TRUE(r) << c.json;
    else
      EXPECT_EQ(strip_position(r.error()), c.error) << c.json;
  }
}

// Only the element at index 5 lacks name, and the reader reports that failure instead of returning
// the other nine members.
TEST(RoomMemberResponseTest, OneBadMemberFailsTheWholeList) {
  std::string list = "[";
  for (int i = 0; i < 10; ++i) {
    if (i) list += ",";
    list += i == 5 ? R"({"id":"m5","lastOptTime":1})" : member("");
  }
  list += "]";
  auto r = deserialize_room_member_list(list);
  ASSERT_FALSE(r);
  EXPECT_EQ(strip_position(r.error()), "missing field `name`");
}

}  // namespace
}  // namespace zephyn::model
