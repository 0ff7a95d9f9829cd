/*
 * Checks parse_message_list_envelope, which reads the message-list reply without building a JSON
 * tree. It keeps each listed record as a stretch of the body's text with its send time, and
 * decodes a record only when decode is called on that entry. The tests require that its envelope
 * decisions match parse_api_result body by body, and that each record's late decode matches
 * decoding from the parsed list. They also require lists that cannot hold records to be marked
 * refused at once, and sort_by_send_time to keep equal times in their original order.
 */
#include "im_request_client/message_list.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "im_request_client/api_result.h"

namespace zephyn::im_request_client {
namespace {

// Status 200 with no headers, as the readers here look only at the body.
HttpResponse response(std::string text) { return HttpResponse{200, {}, std::move(text)}; }

// nested(n) is n empty arrays inside one another, e.g. nested(3) is "[[[]]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The envelope read without a tree decides exactly as the tree reader does.
TEST(MessageListEnvelope, AgreesWithTheTreeReaderOnEveryEnvelope) {
  // The nesting limit is probed in two places. nested(127) as the data reaches 128 levels and
  // nested(128) reaches 129. Inside a record's body, the outer object, the list, the record and
  // its message add four levels, so nested(124) reaches 128 and nested(125) reaches 129.
  const std::string bodies[] = {
      R"({"success":true,"code":200,"msg":"ok","version":"1","data":[]})",
      R"({"code":200})",
      R"({"code":200,"data":null})",
      R"({"code":200,"data":false})",
      R"({"code":200,"data":{"a":1}})",
      R"({"data":[{"message":{"sendTime":1}}],"code":406,"msg":"renew"})",
      R"({"success":null,"code":null,"msg":null,"version":null})",
      R"({"x":1,"x":{"y":[1,2]},"code":5})",
      " \n\t{\"code\":200}\r\n ",
      R"({"code":-2147483648})",
      R"({"code":2147483647})",
      R"([true,200,"m","v",[{"message":{}}]])",
      R"([true,200,"m",null,null])",
      "{\"code\":200,\"data\":" + nested(127) + "}",
      "{\"code\":200,\"data\":" + nested(128) + "}",
      "{\"code\":200,\"data\":[{\"message\":{\"body\":" + nested(124) + "}}]}",
      "{\"code\":200,\"data\":[{\"message\":{\"body\":" + nested(125) + "}}]}",
      R"({"code":"200"})",
      R"({"code":200.0})",
      R"({"code":2147483648})",
      R"({"code":-2147483649})",
      R"({"code":200,"code":200})",
      R"({"data":[],"code":200,"data":[]})",
      R"({"success":"true"})",
      R"({"success":[true]})",
      R"({"msg":1})",
      R"({"msg":{"text":"x"}})",
      R"({"version":true})",
      R"([true,200,"m",null])",
      R"([true,200,"m",null,1,2])",
      "null",
      R"("ok")",
      "200",
      "",
      "<html><body>502 Bad Gateway</body></html>",
      R"({"code":200} x)",
      R"({"code":200,"data":[{"message":{}}] )",
      R"({"code":200,"data":[{"message":{}},]})",
      "{\"msg\":\"\xff\"}",
  };
  for (const auto& text : bodies) {
    SCOPED_TRACE(text);
    auto tree = parse_api_result(response(text));
    auto http = response(text);
    auto streamed = parse_message_list_envelope(http);
    // Only acceptance must match the tree reader. On refusal, the streamed reader must also give
    // the same fixed description.
    ASSERT_EQ(streamed.ok(), tree.ok());
    if (!tree.ok()) {
      EXPECT_EQ(streamed.error().describe(), "error decoding response body");
      continue;
    }
    EXPECT_EQ(streamed->success, tree->success);
    EXPECT_EQ(streamed->code, tree->code);
    EXPECT_EQ(streamed->msg, tree->msg);
    EXPECT_EQ(streamed->version, tree->version);
    // data is compared only for presence, because the streamed data is a record list, not a tree.
    EXPECT_EQ(streamed->data.has_value(), tree->data.has_value());
  }
}

// Each record decodes from its own text as it decodes from the parsed list.
TEST(MessageListEnvelope, RecordsAreReadFromTheirOwnText) {
  // The records vary several things to show the reader finds each record's extent and its own
  // message.sendTime: key order, whitespace, escapes and brackets inside strings, a missing or
  // null sendTime, sendTime at other depths, and the array form of a record.
  const std::string list = R"([
    {"createId":"u","fromUser":{"uid":"u"},"message":{"id":"1","roomId":"r","body":{"content":"a } ] \" { ["},"sendTime":30}},
    { "message" : { "sendTime" : 10 , "id" : "2" } , "fromUser" : { "uid" : "u" } , "timeBlock" : 600000 } ,
    {"message":{"id":"3","body":"\u00e9\ud83d\ude00","sendTime":20},"fromUser":{"uid":"u"},"createTime":17},
    {"fromUser":{"uid":"x"},"message":{"id":"4"}},
    {"fromUser":{"uid":"x"},"message":{"id":"5","sendTime":null}},
    {"fromUser":{"uid":"x"},"message":{"id":"6","sendTime":-5,"body":[1,2.5,{"sendTime":99}]},"other":{"message":{"sendTime":98}}},
    ["c",1,null,null,{"uid":"y"},["7","r",1,{"k":"v"},null,40],null,5]
  ])";
  const std::string text = R"({"data":)" + list + R"(,"code":200})";
  auto http = response(text);
  auto envelope = parse_message_list_envelope(http);
  ASSERT_TRUE(envelope.ok()) << envelope.error().cause;
  ASSERT_TRUE(envelope->data.has_value());
  const auto& got = *envelope->data;
  EXPECT_FALSE(got.refusal.has_value());

  const auto parsed = nlohmann::json::parse(list);
  ASSERT_EQ(got.entries.size(), parsed.size());
  // A missing or null sendTime counts as 0, and a negative one is kept. sendTime inside body or in
  // a sibling member (99, 98) is ignored. The array record's time, 40, is the sixth value of its
  // message array.
  const std::int64_t send_times[] = {30, 10, 20, 0, 0, -5, 40};
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    SCOPED_TRACE(i);
    auto expected = json::decode<model::MessageResp>(parsed[i]);
    ASSERT_TRUE(expected.ok()) << expected.error();
    auto record = got.decode(got.entries[i]);
    ASSERT_TRUE(record.ok()) << record.error();
    // Records are compared by encoding both again, so every field the model keeps takes part.
    EXPECT_EQ(json::encode(*record), json::encode(*expected));
    EXPECT_EQ(got.entries[i].send_time, send_times[i]);
  }
}

TEST(MessageListEnvelope, ListsThatHoldNoRecordsAreRefusedBeforeAnyRecordIsRead) {
  struct Case {
    const char* data;
    bool refused;
  };
  // A list is refused when data is not an array, when an item is null or text, or when an
  // array-form record cannot decode. An object item missing required members passes here and fails
  // only when decoded.
  const Case cases[] = {
      {R"([])", false},
      {R"({"message":{}})", true},
      {R"("list")", true},
      {R"(7)", true},
      {R"([{"message":{"id":"1"}},null])", true},
      {R"([{"message":{"id":"1"}},"x"])", true},
      {R"([["c","not a time"]])", true},          // a listed record that does not decode
      {R"([{"message":{"id":"1"}},{}])", false},  // found wanting only when decoded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto http = response(std::string(R"({"code":200,"data":)") + c.data + "}");
    auto envelope = parse_message_list_envelope(http);
    ASSERT_TRUE(envelope.ok()) << envelope.error().cause;
    ASSERT_TRUE(envelope->data.has_value());
    EXPECT_EQ(envelope->data->refusal.has_value(), c.refused);
  }
}

TEST(MessageListEnvelope, RecordsAreRefusedAsTheStrictDecoderRefusesThem) {
  // In each row the list itself is accepted, but decoding the record fails: a member repeated at
  // any level, a sendTime beyond int64, a numeric id, or a missing fromUser.
  const std::string records[] = {
      R"({"fromUser":{"uid":"u"},"message":{"id":"1"},"message":{"id":"2"}})",
      R"({"fromUser":{"uid":"u"},"message":{"id":"1","sendTime":1,"sendTime":2}})",
      R"({"fromUser":{"uid":"u","uid":"v"},"message":{"id":"1"}})",
      R"({"fromUser":{"uid":"u"},"message":{"id":"1","sendTime":18446744073709551615}})",
      R"({"fromUser":{"uid":"u"},"message":{"id":1}})",
      R"({"message":{"id":"1"}})",
  };
  for (const auto& r : records) {
    SCOPED_TRACE(r);
    auto http = response(R"({"code":200,"data":[)" + r + "]}");
    auto envelope = parse_message_list_envelope(http);
    ASSERT_TRUE(envelope.ok() && envelope->data && envelope->data->entries.size() == 1);
    EXPECT_FALSE(envelope->data->decode(envelope->data->entries[0]).ok());
  }
}

TEST(MessageListEnvelope, SortingBySendTimeKeepsTheOrderOfEqualTimes) {
  MessageListText list;
  // Each entry's begin is set to its index, so the final order shows where each came from. Sorting
  // times 3,1,2,1,0,3 gives 0 from index 4, the two 1s from indexes 1 then 3, 2 from index 2, and
  // the two 3s from indexes 0 then 5. Equal times keep their input order.
  const std::int64_t times[] = {3, 1, 2, 1, 0, 3};
  for (std::uint64_t i = 0; i < std::size(times); ++i) list.entries.push_back({times[i], i, 1});
  list.sort_by_send_time();
  std::vector<std::uint64_t> order;
  for (const auto& e : list.entries) order.push_back(e.begin);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{4, 1, 3, 2, 0, 5}));
}

}  // namespace
}  // namespace zephyn::im_request_client
