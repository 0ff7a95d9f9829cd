/*
 * Checks how page replies and paging arguments are read and written: `deserialize_page` for
 * backend pages of room records, `json::arg` and `json::decode` for command arguments, and the
 * readers for cursor, pagination and date-range members. Each test feeds JSON text or a parsed
 * value, then compares the decoded fields, the re-encoded text or the exact failure text. Failures
 * read from text carry a position suffix, which `strip_position` cuts off; failures from parsed
 * values carry none.
 */
#include "im_request_client/model/page.h"

#include <gtest/gtest.h>

#include "im_request_client/model/room.h"

namespace zephyn::model {
namespace {

// Keeps everything before the first " at line ". When that phrase is absent, find returns npos and
// substr returns the whole string, so a message with no position passes through unchanged.
std::string strip_position(const std::string& e) { return e.substr(0, e.find(" at line ")); }

// total and size stay strings, as the backend sends them. current is accepted on input but not
// written back, since the encoded text ends after size.
TEST(PageTest, TotalAndSizeStayText) {
  const char* text =
      R"({"records":[{"roomId":"1","roomName":"r"}],"total":"35","size":"10","current":"1"})";
  auto r = deserialize_page(text);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->total, "35");
  // The record is written with every member: id defaults to an empty string, and each absent
  // optional member is written as null.
  EXPECT_EQ(
      json::encode(*r),
      R"({"records":[{"id":"","roomId":"1","groupId":null,"roomName":"r","avatar":null,"remark":null}],)"
      R"("total":"35","size":"10"})");
  // An empty records array is still a valid page.
  auto empty = deserialize_page(R"({"records":[],"total":"0","size":"10"})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->records.empty());
}

// Each case expects the first problem the reader reports. An array is read as the fields in order
// (records, total, size), so two elements are one short. Other top-level kinds are refused by the
// record name Page, and room elements by the name Model.
TEST(PageTest, FailureTexts) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"records":[],"total":35,"size":"10"})", "invalid type: integer `35`, expected a string"},
      {R"({"records":[],"total":"12","size":10})", "invalid type: integer `10`, expected a string"},
      {R"({"records":[],"total":"1"})", "missing field `size`"},
      {R"({"total":"1"})", "missing field `records`"},
      {R"({"records":null,"total":"1","size":"1"})", "invalid type: null, expected a sequence"},
      {R"({"records":{},"total":"1","size":"1"})", "invalid type: map, expected a sequence"},
      {R"({"records":[5],"total":"1","size":"1"})",
       "invalid type: integer `5`, expected struct Model"},
      {R"({"records":[],"records":[],"total":"1","size":"1"})", "duplicate field `records`"},
      {R"([[],"1"])", "invalid length 2, expected struct Page with 3 elements"},
      {R"(true)", "invalid type: boolean `true`, expected struct Page"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(strip_position(deserialize_page(c.json).error()), c.error) << c.json;
}

// `json::arg` wraps a member's failure with the argument key and the command name. current and
// size are u32, so strings, negatives, floats and 4294967296 are refused. Zeros, the two-element
// array form and unknown members, even nested ones, are accepted.
TEST(PageParamTest, Arguments) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"current":1})", "missing field `size`"},
      {R"({"size":1})", "missing field `current`"},
      {R"({"current":"1","size":1})", "invalid type: string \"1\", expected u32"},
      {R"({"current":-1,"size":1})", "invalid value: integer `-1`, expected u32"},
      {R"({"current":1.0,"size":1})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"current":1,"size":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"([1])", "invalid length 1, expected struct PageParam with 2 elements"},
      {R"([1,2,3])", "invalid length 3, expected fewer elements in array"},
      {R"({"current":0,"size":0})", nullptr},
      {R"([3,20])", nullptr},
      {R"({"current":2,"size":20,"other":{"x":1}})", nullptr},
  };
  for (const auto& c : cases) {
    // Places the case under the key pageParam, where the command's argument object carries it.
    auto args = nlohmann::json::object({{"pageParam", nlohmann::json::parse(c.json)}});
    auto r = json::arg<PageParam>(args, "page_room", "pageParam");
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.json;
    } else {
      EXPECT_EQ(r.error(),
                std::string("invalid args `pageParam` for command `page_room`: ") + c.error)
          << c.json;
    }
  }
  // A missing key gets its own inner text inside the same prefix.
  EXPECT_EQ(json::arg<PageParam>(nlohmann::json::object(), "page_room", "pageParam").error(),
            "invalid args `pageParam` for command `page_room`: command page_room missing required "
            "key pageParam");
  // Encoding writes current then size, as plain numbers.
  EXPECT_EQ(json::encode(PageParam{3, 20}), R"({"current":3,"size":20})");
}

// roomId sits beside the base members pageSize and cursor at the same level, so a nested "base"
// object is just an unknown member. The record has no array form, so a sequence is refused by type
// rather than by length.
TEST(CursorPageParamTest, RoomIdBesideTheBaseMembers) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"roomId":"1001","pageSize":20,"cursor":""})", nullptr},
      {R"({"roomId":"1001","pageSize":20,"cursor":"","extra":[1],"base":{"pageSize":1}})", nullptr},
      {R"({"roomId":"1001","pageSize":20})", "missing field `cursor`"},
      {R"({"roomId":"1001","pageSize":20,"cursor":null})", "invalid type: null, expected a string"},
      {R"({"cursor":""})", "missing field `roomId`"},
      {R"({"roomId":"1","cursor":""})", "missing field `pageSize`"},
      {R"({"roomId":"1"})", "missing field `pageSize`"},
      {R"({"roomId":"1","pageSize":4294967296,"cursor":""})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"roomId":1001,"pageSize":20,"cursor":""})",
       "invalid type: integer `1001`, expected a string"},
      {R"({"roomId":"1","pageSize":2.0,"cursor":""})",
       "invalid type: floating point `2.0`, expected u32"},
      {R"({"roomId":"1","pageSize":2,"cursor":"","createTime":"5"})",
       "invalid type: string \"5\", expected i64"},
      {R"(["1",20,""])", "invalid type: sequence, expected struct CursorPageMessageParam"},
      {R"("1")", "invalid type: string \"1\", expected struct CursorPageMessageParam"},
  };
  for (const auto& c : cases) {
    // Each case is decoded both from a parsed value and from text, and the two paths must agree.
    auto v = json::decode<CursorPageMessageParam>(nlohmann::json::parse(c.json));
    auto t = json::decode<CursorPageMessageParam>(std::string_view(c.json));
    if (c.error == nullptr) {
      ASSERT_TRUE(v) << c.json << v.error();
      ASSERT_TRUE(t) << c.json << t.error();
      EXPECT_EQ(v->room_id, "1001");
      EXPECT_EQ(t->base.page_size, 20u);
      EXPECT_EQ(t->base.cursor, "");
      // createId, createTime and updateTime are optional and stay empty when absent.
      EXPECT_FALSE(t->base.create_id || t->base.create_time || t->base.update_time);
    } else {
      EXPECT_EQ(v.error(), c.error) << c.json;
      // Only the text path adds a position, so only its error is stripped.
      EXPECT_EQ(strip_position(t.error()), c.error) << c.json;
    }
  }
  auto member = json::decode<CursorPageRoomMemberParam>(nlohmann::json::parse(R"([])"));
  EXPECT_EQ(member.error(), "invalid type: sequence, expected struct CursorPageRoomMemberParam");
  // Keys given in reverse order still decode. Encoding writes them in the record's own order,
  // roomId first.
  auto full = json::decode<CursorPageRoomMemberParam>(nlohmann::json::parse(
      R"({"updateTime":-1,"createTime":5,"createId":"c","cursor":"x","pageSize":1,"roomId":"r"})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(
      json::encode(*full),
      R"({"roomId":"r","pageSize":1,"cursor":"x","createId":"c","createTime":5,"updateTime":-1})");
  // a repeated key in reply text is refused
  EXPECT_EQ(strip_position(json::decode<CursorPageMessageParam>(
                               R"({"roomId":"1","pageSize":1,"cursor":"","cursor":""})")
                               .error()),
            "duplicate field `cursor`");
  // the base alone, from members set aside
  auto base =
      deserialize_cursor_page_param(nlohmann::json::parse(R"({"pageSize":3,"cursor":"c","x":1})"));
  // The base reader takes pageSize and cursor and skips the unknown x.
  ASSERT_TRUE(base);
  EXPECT_EQ(base->page_size, 3u);
}

// page and pageSize are required; sort may be present.
TEST(PaginationAndDateRangeTest, ChatHistoryMembers) {
  auto p = deserialize_pagination_param(
      nlohmann::json::parse(R"({"page":1,"pageSize":20,"sort":"desc"})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->page_size, 20u);
  EXPECT_EQ(deserialize_pagination_param(nlohmann::json::parse(R"({"pageSize":20})")).error(),
            "missing field `page`");

  // Each case gives the expected start and end, or the failure text when error is set.
  struct Case {
    const char* json;
    std::optional<std::int64_t> start, end;
    const char* error;
  } cases[] = {
      {R"({})", std::nullopt, std::nullopt, nullptr},
      {R"({"startTime":null,"endTime":1700000000000})", std::nullopt, 1700000000000, nullptr},
      {R"({"startTime":-1,"endTime":null})", -1, std::nullopt, nullptr},
      {R"({"startTime":"1"})", std::nullopt, std::nullopt,
       "invalid type: string \"1\", expected i64"},
      {R"(5)", std::nullopt, std::nullopt, "invalid type: integer `5`, expected struct DateRange"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_date_range(nlohmann::json::parse(c.json));
    if (c.error) {
      EXPECT_EQ(r.error(), c.error) << c.json;
      continue;
    }
    // Any object, even {} or one with null times, yields an engaged optional.
    ASSERT_TRUE(r && r->has_value()) << c.json;
    EXPECT_EQ((*r)->start_time, c.start) << c.json;
    EXPECT_EQ((*r)->end_time, c.end) << c.json;
  }
  // A whole-value JSON null (the default `nlohmann::json`) succeeds with no range at all, unlike
  // the object cases.
  auto none = deserialize_date_range(nlohmann::json());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // An absent start time is written as null, not left out.
  EXPECT_EQ(json::encode(DateRange{std::nullopt, 5}), R"({"startTime":null,"endTime":5})");
}

}  // namespace
}  // namespace zephyn::model
