// Paging records: the backend's `Page`, page-number arguments and the cursor-page
// arguments whose base members sit beside `roomId` in one object.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace zephyn::model {

// A backend page; `total` and `size` are text on the wire and are never interpreted.
template <class T>
struct Page {
  std::vector<T> records;
  std::string total;
  std::string size;
};

template <class T>
const json::RecordInfo& describe(json::Tag<Page<T>>) {
  static const json::RecordInfo info = json::record(
      "Page", {json::field<&Page<T>::records>("records"), json::field<&Page<T>::total>("total"),
               json::field<&Page<T>::size>("size")});
  return info;
}

struct PageParam {
  std::uint32_t current = 0;
  std::uint32_t size = 0;
};

struct CursorPageBaseParam {
  std::uint32_t page_size = 0;
  std::string cursor;  // may be empty; its form belongs to the paging command
  std::optional<std::string> create_id;
  std::optional<std::int64_t> create_time;
  std::optional<std::int64_t> update_time;
};

// `roomId` and the base members in one object (no array form).
struct CursorPageMessageParam {
  std::string room_id;
  CursorPageBaseParam base;
};
struct CursorPageRoomMemberParam {
  std::string room_id;
  CursorPageBaseParam base;
};

struct PaginationParam {
  std::uint32_t page = 0;
  std::uint32_t page_size = 0;
};

struct DateRange {
  std::optional<std::int64_t> start_time;  // Unix milliseconds
  std::optional<std::int64_t> end_time;
};

const json::RecordInfo& describe(json::Tag<PageParam>);
const json::RecordInfo& describe(json::Tag<CursorPageBaseParam>);
const json::RecordInfo& describe(json::Tag<PaginationParam>);
const json::RecordInfo& describe(json::Tag<DateRange>);

// Reads the base from the members of a cursor-page argument other than `roomId`.
Result<CursorPageBaseParam, std::string> deserialize_cursor_page_param(
    const nlohmann::json& members);
Result<PaginationParam, std::string> deserialize_pagination_param(const nlohmann::json& value);
// null gives no range.
Result<std::optional<DateRange>, std::string> deserialize_date_range(const nlohmann::json& value);

namespace detail {
// Shared reading and writing of the two cursor-page arguments.
bool cursor_page_object(json::Decoder& d, const std::string& name, std::string& room_id,
                        CursorPageBaseParam& base);
bool cursor_page_value(json::Decoder& d, const std::string& name, std::string& room_id,
                       CursorPageBaseParam& base, const nlohmann::json& v);
void cursor_page_write(std::string& out, const std::string& room_id,
                       const CursorPageBaseParam& base);

template <class T>
struct CursorPageKind {
  static const std::string& expected();
  static bool scalar(json::Decoder& d, T&, json::Scalar& s) {
    return d.invalid_type(json::describe(s), expected());
  }
  static bool object(json::Decoder& d, T& out) {
    return cursor_page_object(d, expected(), out.room_id, out.base);
  }
  static bool array(json::Decoder& d, T&) {
    return d.invalid_type(json::kFoundSequence, expected());
  }
  static bool value(json::Decoder& d, T& out, const nlohmann::json& v) {
    return cursor_page_value(d, expected(), out.room_id, out.base, v);
  }
  static void write(std::string& out, const T& v) { cursor_page_write(out, v.room_id, v.base); }
};
}  // namespace detail

}  // namespace zephyn::model

namespace zephyn::json {
template <>
struct Kind<model::CursorPageMessageParam>
    : model::detail::CursorPageKind<model::CursorPageMessageParam> {};
template <>
struct Kind<model::CursorPageRoomMemberParam>
    : model::detail::CursorPageKind<model::CursorPageRoomMemberParam> {};
}  // namespace zephyn::json
