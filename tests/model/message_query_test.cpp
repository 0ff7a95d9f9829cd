// The mark and chat-history arguments: read from an object or from an array in declared
// order, refused with the field named when one is missing, given twice or of the wrong type.
#include "im_request_client/model/message_query.h"

#include <gtest/gtest.h>

namespace zephyn::model {
namespace {

// Cuts an error at " at line " so only the message is compared; with no marker the whole string is
// kept.
std::string strip_position(const std::string& e) { return e.substr(0, e.find(" at line ")); }

// Folds a decode into one string, "<ok>" on success or the position-free error, so a test checks
// success and failure with a single comparison.
template <class T>
std::string error_of(std::string_view text) {
  auto r = json::decode<T>(text);
  return r ? "<ok>" : strip_position(r.error());
}

TEST(ChatMessageMarkReqTest, ObjectAndArrayFormsReadTheSameFields) {
  // The same values in keyed and positional form must fill identical fields; markType -3 shows it
  // is signed, and actType 255 is the top of its range, since 256 is refused below.
  for (const char* text : {R"({"msgId":"m","markType":-3,"actType":255,"uid":"u","markCount":7})",
                           R"(["m",-3,255,"u",7])"}) {
    auto r = json::decode<ChatMessageMarkReq>(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->msg_id, "m");
    EXPECT_EQ(r->mark_type, -3);
    EXPECT_EQ(r->act_type, 255);
    EXPECT_EQ(r->uid, "u");
    EXPECT_EQ(r->mark_count, 7u);
  }
}

TEST(ChatMessageMarkReqTest, Refusals) {
  // markCount -1 is refused as an invalid value, so the count is unsigned.
  struct Case {
    const char* json;
    const char* error_start;
  } cases[] = {
      {R"({"msgId":"m","markType":1,"actType":1,"uid":"u"})", "missing field `markCount`"},
      {R"({"msgId":"m","markType":1,"actType":256,"uid":"u","markCount":1})", "invalid value"},
      {R"({"msgId":"m","markType":1,"actType":1,"uid":"u","markCount":-1})", "invalid value"},
      {R"({"msgId":"m","msgId":"n","markType":1,"actType":1,"uid":"u","markCount":1})",
       "duplicate field `msgId`"},
      {R"(["m",1,1,"u"])", "invalid length 4"},
  };
  for (const auto& c : cases) {
    // Only the start of each error is checked: rfind at position 0 returns 0 exactly when the text
    // begins with error_start, whatever detail follows.
    EXPECT_EQ(error_of<ChatMessageMarkReq>(c.json).rfind(c.error_start, 0), 0u)
        << c.json << " -> " << error_of<ChatMessageMarkReq>(c.json);
  }
}

TEST(ChatHistoryQueryParamTest, ObjectAndArrayForms) {
  // In the positional form dateRange stays a keyed object that leaves out endTime; both forms must
  // read endTime as empty.
  for (const char* text :
       {R"({"roomId":"r","messageType":"image","searchKeyword":"k","sortOrder":"asc",)"
        R"("dateRange":{"startTime":1,"endTime":null},"pagination":{"page":2,"pageSize":20}})",
        R"(["r","image","k","asc",{"startTime":1},{"page":2,"pageSize":20}])"}) {
    auto r = json::decode<ChatHistoryQueryParam>(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->room_id, "r");
    EXPECT_EQ(r->message_type, "image");
    EXPECT_EQ(r->search_keyword, "k");
    EXPECT_EQ(r->sort_order, "asc");
    ASSERT_TRUE(r->date_range);
    EXPECT_EQ(r->date_range->start_time, 1);
    EXPECT_FALSE(r->date_range->end_time);
    EXPECT_EQ(r->pagination.page, 2u);
    EXPECT_EQ(r->pagination.page_size, 20u);
  }
  // messageType sent as null and the other optional keys left out all read as empty; a page and
  // pageSize of 0 are accepted.
  auto minimal = json::decode<ChatHistoryQueryParam>(
      R"({"roomId":"r","messageType":null,"pagination":{"page":0,"pageSize":0}})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->message_type || minimal->search_keyword || minimal->sort_order ||
               minimal->date_range);

  // pagination is required even though every other key except roomId may be left out.
  EXPECT_EQ(error_of<ChatHistoryQueryParam>(R"({"roomId":"r"})"), "missing field `pagination`");
  // startTime must be an integer, so 1.5 is refused as a wrong type.
  EXPECT_EQ(
      error_of<ChatHistoryQueryParam>(
          R"({"roomId":"r","dateRange":{"startTime":1.5},"pagination":{"page":1,"pageSize":1}})")
          .rfind("invalid type", 0),
      0u);
}

}  // namespace
}  // namespace zephyn::model
