// The record names and field counts that failure texts quote, for every record read from
// the backend or from a command argument. A description with a wrong name or a field too
// many or too few shows up here before a user sees a puzzling message.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "im_request_client/model/model.h"

namespace zephyn::model {
namespace {

std::string strip_position(const std::string& e) { return e.substr(0, e.find(" at line ")); }

using Decode = std::function<std::string(std::string_view text, bool from_text)>;

template <class T>
Decode decoder() {
  return [](std::string_view text, bool from_text) -> std::string {
    auto r = from_text ? json::decode<T>(text) : json::decode<T>(nlohmann::json::parse(text));
    return r ? std::string("<ok>") : strip_position(r.error());
  };
}

TEST(RecordNamesTest, WrongKindAndShortArrayNameTheRecordAndItsFieldCount) {
  struct Case {
    const char* name;  // as quoted: "struct <name>"
    int fields;        // 0: no array form
    Decode decode;
    const char* short_array = "[]";  // too short for the record; `read` elements in it
    int read = 0;
  };
  const std::vector<Case> cases = {
      {"MessageResp", 8, decoder<MessageResp>()},
      {"Message", 6, decoder<Message>()},
      {"FromUser", 2, decoder<FromUser>()},
      {"MessageMark", 2, decoder<MessageMark>()},
      {"Page", 3, decoder<Page<GroupRoomRecord>>()},
      // `id` has a default, so an array must reach `roomId` to be counted short there
      {"Model", 6, decoder<GroupRoomRecord>(), R"(["i"])", 1},
      {"RoomMemberResponse", 17, decoder<RoomMemberResponse>()},
      {"PageParam", 2, decoder<PageParam>()},
      {"PaginationParam", 2, decoder<PaginationParam>()},
      {"DateRange", 2, decoder<DateRange>()},
      {"CursorPageMessageParam", 0, decoder<CursorPageMessageParam>()},
      {"CursorPageRoomMemberParam", 0, decoder<CursorPageRoomMemberParam>()},
      {"LoginReq", 11, decoder<LoginReq>()},
      {"LoginResp", 5, decoder<LoginResp>()},
      {"UpdateUserTokenRequest", 3, decoder<UpdateUserTokenRequest>()},
      {"AiMessageRequest", 4, decoder<AiMessageRequest>()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = std::string("struct ") + c.name;
    for (bool from_text : {true, false}) {
      EXPECT_EQ(c.decode("true", from_text), "invalid type: boolean `true`, expected " + record);
      EXPECT_EQ(c.decode(R"("x")", from_text), "invalid type: string \"x\", expected " + record);
      if (c.fields == 0) {
        EXPECT_EQ(c.decode("[]", from_text), "invalid type: sequence, expected " + record);
        continue;
      }
      const std::string with =
          record + " with " + std::to_string(c.fields) + (c.fields == 1 ? " element" : " elements");
      EXPECT_EQ(c.decode(c.short_array, from_text),
                "invalid length " + std::to_string(c.read) + ", expected " + with);
    }
  }
}

// A key given twice in reply text is refused at every level of every record family, while
// unknown keys may repeat.
TEST(RecordNamesTest, RepeatedKeysInReplyText) {
  struct Case {
    const char* json;
    Decode decode;
    const char* error;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {R"({"code":200,"data":{"token":"t","client":"c","refreshToken":"r","uid":"1","uid":"2","expire":"e"}})",
       decoder<ApiResult<LoginResp>>(), "duplicate field `uid`"},
      {R"({"code":200,"code":200})", decoder<ApiResult<LoginResp>>(), "duplicate field `code`"},
      {R"({"fromUser":{"uid":"u"},"message":{"messageMarks":{"1":{"count":1,"count":2,"userMarked":true}}}})",
       decoder<MessageResp>(), "duplicate field `count`"},
      {R"({"fromUser":{"uid":"u"},"message":{"type":1,"type":1}})", decoder<MessageResp>(),
       "duplicate field `type`"},
      {R"({"roomId":"1","roomName":"a","remark":null,"remark":"x"})", decoder<GroupRoomRecord>(),
       "duplicate field `remark`"},
      {R"({"current":1,"size":2,"size":3})", decoder<PageParam>(), "duplicate field `size`"},
      {R"({"startTime":1,"startTime":2})", decoder<DateRange>(), "duplicate field `startTime`"},
      {R"({"conversationId":"c","content":"a","x":1,"x":2})", decoder<AiMessageRequest>(), nullptr},
      {R"({"uid":"1","token":"t","refreshToken":"r","y":[],"y":{}})",
       decoder<UpdateUserTokenRequest>(), nullptr},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.decode(c.json, true), c.error ? c.error : "<ok>") << c.json;
}

// Lists of records name the list as a sequence and a bad element by its record.
TEST(RecordNamesTest, ListsOfRecords) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"a":1})", "invalid type: map, expected a sequence"},
      {R"("[]")", "invalid type: string \"[]\", expected a sequence"},
      {R"([{"id":"m","lastOptTime":1,"name":"n"},7])",
       "invalid type: integer `7`, expected struct RoomMemberResponse"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(strip_position(deserialize_room_member_list(c.json).error()), c.error) << c.json;
  EXPECT_EQ(strip_position(
                deserialize_group_room_records(R"([{"roomId":"1","roomName":"a"},null])").error()),
            "invalid type: null, expected struct Model");
}

}  // namespace
}  // namespace zephyn::model
