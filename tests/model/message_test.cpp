/*
 * Tests MessageResp and its nested FromUser, Message and MessageMark records: reading from text
 * and from parsed values, writing every key in a fixed order with unset values as null, and the
 * exact refusal texts. Further tests cover the body field, which keeps any JSON value, the
 * separate marks encoder and decoder, lists inside the reply envelope, FileUser and
 * ChatMessageReq. Text decoding adds a position to errors, while decoding a parsed nlohmann value
 * does not. Some inputs give different texts on the two paths, so several tests run both.
 */
#include "im_request_client/model/message.h"

#include <gtest/gtest.h>

#include "im_request_client/model/api_result.h"

namespace zephyn::model {
namespace {

// Decodes straight from text, so errors keep their " at line ... column ..." suffix.
std::string error_of(std::string_view text) {
  auto r = json::decode<MessageResp>(text);
  return r ? "<ok>" : r.error();
}
// Parses with nlohmann first and decodes the value, so errors carry no position.
std::string error_of_value(std::string_view text) {
  auto r = json::decode<MessageResp>(nlohmann::json::parse(text));
  return r ? "<ok>" : r.error();
}
std::string strip_position(const std::string& e) { return e.substr(0, e.find(" at line ")); }

// Expected output for a record holding only fromUser.uid and an empty message: every key in
// declared order, unset ones as null.
constexpr const char* kAllNull =
    R"({"createId":null,"createTime":null,"updateId":null,"updateTime":null,)"
    R"("fromUser":{"uid":"u1","nickname":null},)"
    R"("message":{"id":null,"roomId":null,"type":null,"body":null,"messageMarks":null,"sendTime":null},)"
    R"("oldMsgId":null,"timeBlock":null})";

TEST(MessageRespTest, MinimalRecordIsWrittenWithEveryKeyInOrder) {
  // Keys arrive in reverse order and only uid is set; every field of message must read as empty.
  auto r = json::decode<MessageResp>(R"({"message":{},"fromUser":{"uid":"u1"}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->message.id || r->message.room_id || r->message.type || r->message.body ||
               r->message.message_marks || r->message.send_time);
  EXPECT_EQ(json::encode(*r), kAllNull);
  // and what was written reads back the same
  EXPECT_EQ(json::encode(*json::decode<MessageResp>(kAllNull)), kAllNull);
}

TEST(MessageRespTest, FullRecordRoundTrips) {
  // Values sit at the edges of their types: type 255 for u8, updateTime at the i64 maximum,
  // sendTime at the i64 minimum, a count of 0. On output only the body's inner keys change order,
  // c before d.
  const std::string text =
      R"({"createId":"c","createTime":-5,"updateId":"u","updateTime":9223372036854775807,)"
      R"("fromUser":{"uid":"10001","nickname":"小明"},)"
      R"("message":{"id":"123","roomId":"1001","type":255,"body":{"a":[1,2.5,"x\n"],"b":{"d":null,"c":true}},)"
      R"("messageMarks":{"1":{"count":0,"userMarked":false}},"sendTime":-9223372036854775808},)"
      R"("oldMsgId":"9","timeBlock":60000})";
  auto r = json::decode<MessageResp>(text);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->message.type, 255);
  EXPECT_EQ(r->message.message_marks->at("1").count, 0u);
  EXPECT_EQ(
      json::encode(*r),
      R"({"createId":"c","createTime":-5,"updateId":"u","updateTime":9223372036854775807,)"
      R"("fromUser":{"uid":"10001","nickname":"小明"},)"
      R"("message":{"id":"123","roomId":"1001","type":255,"body":{"a":[1,2.5,"x\n"],"b":{"c":true,"d":null}},)"
      R"("messageMarks":{"1":{"count":0,"userMarked":false}},"sendTime":-9223372036854775808},)"
      R"("oldMsgId":"9","timeBlock":60000})");
}

TEST(MessageRespTest, FailureTexts) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({})", "missing field `fromUser`"},
      {R"({"message":{}})", "missing field `fromUser`"},
      {R"({"fromUser":{"uid":"u"}})", "missing field `message`"},
      {R"({"fromUser":null,"message":{}})", "invalid type: null, expected struct FromUser"},
      {R"({"fromUser":{"uid":"u"},"message":null})", "invalid type: null, expected struct Message"},
      {R"({"fromUser":{},"message":{}})", "missing field `uid`"},
      {R"({"fromUser":{"uid":7},"message":{}})", "invalid type: integer `7`, expected a string"},
      {R"({"fromUser":{"uid":"u"},"message":{"id":123}})",
       "invalid type: integer `123`, expected a string"},
      {R"({"fromUser":{"uid":"u"},"message":{"roomId":1001}})",
       "invalid type: integer `1001`, expected a string"},
      {R"({"fromUser":{"uid":"u"},"message":{},"createId":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"fromUser":{"uid":"u"},"message":{"sendTime":"1700000000000"}})",
       "invalid type: string \"1700000000000\", expected i64"},
      {R"({"fromUser":{"uid":"u"},"message":{"sendTime":1.5}})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"fromUser":{"uid":"u"},"message":{"sendTime":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"fromUser":{"uid":"u"},"message":{"type":256}})",
       "invalid value: integer `256`, expected u8"},
      {R"({"fromUser":{"uid":"u"},"message":{"type":-1}})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"fromUser":{"uid":"u"},"message":{"messageMarks":[]}})",
       "invalid type: sequence, expected a map"},
      {R"({"fromUser":{"uid":"u"},"message":{"messageMarks":{"1":{"count":1}}}})",
       "missing field `userMarked`"},
      {R"({"fromUser":{"uid":"u"},"message":{"messageMarks":{"1":{"userMarked":true}}}})",
       "missing field `count`"},
      {R"({"fromUser":{"uid":"u"},"message":{"messageMarks":{"1":{"count":1,"userMarked":null}}}})",
       "invalid type: null, expected a boolean"},
      {R"({"fromUser":{"uid":"u"},"message":{"messageMarks":{"1":{"count":4294967296,"userMarked":true}}}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"fromUser":{"uid":"u"},"message":{"messageMarks":{"1":3}}})",
       "invalid type: integer `3`, expected struct MessageMark"},
      {R"([null,null,null,null,{"uid":"u"},{},null])",
       "invalid length 7, expected struct MessageResp with 8 elements"},
      {R"("text")", "invalid type: string \"text\", expected struct MessageResp"},
  };
  // Each case is checked through the value path and through the text path with the position
  // stripped, so both must give the same text. For {}, fromUser is named, which comes before
  // message in the written order. u8 refuses 256 and -1, u32 refuses 4294967296, i64 refuses
  // 9223372036854775808, and the array form needs 8 elements.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of_value(c.json), c.error) << c.json;
    EXPECT_EQ(strip_position(error_of(c.json)), c.error) << c.json;
  }
}

TEST(MessageRespTest, ReplyTextRulesAtEveryLevel) {
  // a repeated record key fails, in the record and in nested records
  EXPECT_EQ(error_of(R"({"fromUser":{"uid":"a","uid":"b"},"message":{}})"),
            "duplicate field `uid` at line 1 column 28");
  EXPECT_EQ(strip_position(error_of(R"({"message":{},"fromUser":{"uid":"a"},"message":{}})")),
            "duplicate field `message`");
  // ... but not in the marks map or a body object: the last one wins
  auto r = json::decode<MessageResp>(
      R"({"fromUser":{"uid":"a","extra":{"x":[1,{"y":2}]}},"unknown":[[[{"z":null}]]],"message":{"more":{},)"
      R"("messageMarks":{"2":{"count":1,"userMarked":true,"other":[1]},"2":{"count":5,"userMarked":false}},)"
      R"("body":{"k":1,"k":2}},"tail":"x"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->message.message_marks->size(), 1u);
  EXPECT_EQ(r->message.message_marks->at("2").count, 5u);
  EXPECT_EQ(json::dump(*r->message.body), R"({"k":2})");
  // keys are exact: other spellings are unknown keys
  EXPECT_EQ(error_of_value(R"({"from_user":{"uid":"a"},"message":{}})"),
            "missing field `fromUser`");
  // room_id and msgType are unknown inside message, so they are skipped without failing and both
  // fields stay empty.
  auto snake = json::decode<MessageResp>(
      R"({"fromUser":{"uid":"a"},"message":{"room_id":"1","msgType":3}})");
  ASSERT_TRUE(snake);
  EXPECT_FALSE(snake->message.room_id || snake->message.type);
}

TEST(MessageRespTest, BodyKeepsItsJsonKind) {
  // A string body stays a string and is not parsed; numbers keep their written form, so 1.0 stays
  // 1.0 and 10 stays 10. Object keys sort by byte, putting Z before z.
  struct Case {
    const char* body;
    const char* written;
  } cases[] = {
      {R"("{\"b\":1,\"a\":2}")", R"("{\"b\":1,\"a\":2}")"},  // a string stays a string
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},              // objects by key bytes
      {R"([3,{"z":1,"Z":2}])", R"([3,{"Z":2,"z":1}])"},
      {R"(1.0)", R"(1.0)"},
      {R"(10)", R"(10)"},
      {R"(1e21)", R"(1e21)"},
      {R"(0.1)", R"(0.1)"},
      {R"(false)", R"(false)"},
      {R"(null)", R"(null)"},  // null body is absent
  };
  for (const auto& c : cases) {
    // Wraps each body in a minimal record and checks encode_body after both the text decoder and
    // the value decoder.
    const std::string text =
        std::string(R"({"fromUser":{"uid":"u"},"message":{"body":)") + c.body + "}}";
    auto r = json::decode<MessageResp>(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(encode_body(r->message.body), c.written) << c.body;
    auto v = json::decode<MessageResp>(nlohmann::json::parse(text));
    EXPECT_EQ(encode_body(v->message.body), c.written) << c.body;
  }
}

TEST(MessageRespTest, ArrayFormDecodesLikeObjectForm) {
  // The positional form has 8 elements in written order, with fromUser and message also given as
  // arrays; the {} at index 4 of message becomes an empty marks map, not null.
  const char* arr = R"(["c",1,null,null,["u","n"],["1","2",3,{"x":1},{},4],null,7])";
  auto r = json::decode<MessageResp>(arr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(
      json::encode(*r),
      R"({"createId":"c","createTime":1,"updateId":null,"updateTime":null,"fromUser":{"uid":"u","nickname":"n"},)"
      R"("message":{"id":"1","roomId":"2","type":3,"body":{"x":1},"messageMarks":{},"sendTime":4},)"
      R"("oldMsgId":null,"timeBlock":7})");
  // Nine elements fail on both paths with different texts: the text reader reports trailing
  // characters, the value reader an invalid length.
  EXPECT_EQ(strip_position(error_of(R"(["c",1,null,null,["u",null],{},null,7,8])")),
            "trailing characters");
  EXPECT_EQ(error_of_value(R"(["c",1,null,null,["u",null],{},null,7,8])"),
            "invalid length 9, expected fewer elements in array");
}

TEST(MessageMarksTest, StoredColumnForm) {
  // An empty map writes {}; keys are strings, so -3 is written as a quoted key.
  EXPECT_EQ(encode_message_marks({}), "{}");
  MessageMarks one{{"-3", {2, true}}};
  EXPECT_EQ(encode_message_marks(one), R"({"-3":{"count":2,"userMarked":true}})");
  // A mark entry may be keyed or a two-element array of count then userMarked.
  auto r = decode_message_marks(R"({"1":{"count":1,"userMarked":false},"12":[2,true]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->at("12").count, 2u);
  EXPECT_TRUE(r->at("12").user_marked);
  // decode_message_marks reads text, so its errors keep their positions; null and arrays are both
  // refused.
  EXPECT_EQ(decode_message_marks("null").error(),
            "invalid type: null, expected a map at line 1 column 4");
  EXPECT_EQ(decode_message_marks("[]").error(),
            "invalid type: sequence, expected a map at line 1 column 1");
  // absent and empty stay apart inside a record
  auto empty =
      json::decode<MessageResp>(R"({"fromUser":{"uid":"u"},"message":{"messageMarks":{}}})");
  EXPECT_NE(json::encode(*empty).find(R"("messageMarks":{})"), std::string::npos);
}

TEST(MessageRespTest, ListsInReplyEnvelope) {
  // Envelope holding a list; the unknown top-level key extra is skipped.
  auto r = decode_api_result<std::vector<MessageResp>>(
      R"({"success":true,"code":200,"msg":"ok","data":[{"fromUser":{"uid":"a"},"message":{"id":"1"}},)"
      R"({"fromUser":{"uid":"b"},"message":{"id":"2"}}],"extra":1})");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->data->size(), 2u);
  EXPECT_EQ((*r->data)[1].from_user.uid, "b");
  // Null data gives an empty optional both for a list and for a single record.
  EXPECT_FALSE(
      decode_api_result<std::vector<MessageResp>>(R"({"code":200,"data":null})")->data.has_value());
  auto one = decode_api_result<MessageResp>(R"({"code":200,"data":null})");
  EXPECT_FALSE(one->data.has_value());
  // One element missing message fails the whole reply.
  EXPECT_EQ(strip_position(decode_api_result<std::vector<MessageResp>>(
                               R"({"code":200,"data":[{"fromUser":{"uid":"a"}}]})")
                               .error()),
            "missing field `message`");
  std::string out;
  // json::write writes into a string, and an empty vector gives [].
  json::write(out, std::vector<MessageResp>{});
  EXPECT_EQ(out, "[]");
}

TEST(FileUserTest, OnlineStateNullWhenNotSet) {
  // An unset isOnline writes null, while an empty avatar writes an empty string.
  EXPECT_EQ(json::encode(FileUser{"1", "n", "", std::nullopt}),
            R"({"id":"1","name":"n","avatar":"","isOnline":null})");
  EXPECT_EQ(json::encode(FileUser{"1", "n", "a", true}),
            R"({"id":"1","name":"n","avatar":"a","isOnline":true})");
}

}  // namespace
}  // namespace zephyn::model

namespace zephyn::model {
namespace {

// The body sent to the backend: every key in declared order, absent ones as null, the body's
// own keys sorted; and the reader's refusals, each naming the field.
TEST(ChatMessageReqTest, RequestBodyAndRefusals) {
  // Only id is required; every other key reads as empty and is written as null, and the unknown
  // extra is dropped.
  auto only_id = json::decode<ChatMessageReq>(R"({"id":"m1","extra":[1]})");
  ASSERT_TRUE(only_id) << only_id.error();
  EXPECT_EQ(json::encode(*only_id),
            R"({"id":"m1","roomId":null,"msgType":null,"body":null,"skip":null,"isTemp":null,)"
            R"("isPushMessage":null})");

  // isTemp sent as null reads as empty; body keys are sorted at every depth, a before z and b
  // before y.
  auto full = json::decode<ChatMessageReq>(
      R"({"isPushMessage":false,"body":{"z":1,"a":{"y":[2],"b":null}},"msgType":255,)"
      R"("roomId":"r","skip":true,"id":"m2","isTemp":null})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(json::encode(*full),
            R"({"id":"m2","roomId":"r","msgType":255,"body":{"a":{"b":null,"y":[2]},"z":1},)"
            R"("skip":true,"isTemp":null,"isPushMessage":false})");

  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"roomId":"r"})", "missing field `id`"},
      {R"({"id":null})", "invalid type: null, expected a string"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"m","msgType":256})", "invalid value: integer `256`, expected u8"},
      {R"({"id":"m","msgType":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"id":"m","skip":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"id":"m","id":"n"})", "duplicate field `id`"},
      {R"({"id":"m","isTemp":false,"isTemp":true})", "duplicate field `isTemp`"},
  };
  for (const auto& c : cases) {
    auto r = json::decode<ChatMessageReq>(c.json);
    // Every listed case must fail; ASSERT_FALSE ends the test at the first one that decodes.
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(strip_position(r.error()), c.error) << c.json;
  }
}

}  // namespace
}  // namespace zephyn::model
