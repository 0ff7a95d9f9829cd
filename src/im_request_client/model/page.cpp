/*
 * Describes the paging records, and reads and writes the two cursor-page arguments, whose roomId
 * sits beside the base members in one flat object. A streamed decode pushes a CursorPageFrame,
 * while a decode from a built value walks its members directly. Both paths take roomId and set
 * every other member aside, then read the base from that once the object has ended. Writing puts
 * roomId first and splices the encoded base after it.
 */
#include "im_request_client/model/page.h"

#include <array>
#include <memory>

namespace zephyn::model {

using json::field;
using json::record;
using json::RecordInfo;
using json::Tag;

const RecordInfo& describe(Tag<PageParam>) {
  static const RecordInfo info =
      record("PageParam", {field<&PageParam::current>("current"), field<&PageParam::size>("size")});
  return info;
}

const RecordInfo& describe(Tag<CursorPageBaseParam>) {
  static const RecordInfo info =
      record("CursorPageBaseParam", {field<&CursorPageBaseParam::page_size>("pageSize"),
                                     field<&CursorPageBaseParam::cursor>("cursor"),
                                     field<&CursorPageBaseParam::create_id>("createId"),
                                     field<&CursorPageBaseParam::create_time>("createTime"),
                                     field<&CursorPageBaseParam::update_time>("updateTime")});
  return info;
}

const RecordInfo& describe(Tag<PaginationParam>) {
  static const RecordInfo info = record(
      "PaginationParam",
      {field<&PaginationParam::page>("page"), field<&PaginationParam::page_size>("pageSize")});
  return info;
}

const RecordInfo& describe(Tag<DateRange>) {
  static const RecordInfo info = record("DateRange", {field<&DateRange::start_time>("startTime"),
                                                      field<&DateRange::end_time>("endTime")});
  return info;
}

Result<CursorPageBaseParam, std::string> deserialize_cursor_page_param(
    const nlohmann::json& members) {
  return json::decode<CursorPageBaseParam>(members);
}

Result<PaginationParam, std::string> deserialize_pagination_param(const nlohmann::json& value) {
  return json::decode<PaginationParam>(value);
}

Result<std::optional<DateRange>, std::string> deserialize_date_range(const nlohmann::json& value) {
  return json::decode<std::optional<DateRange>>(value);
}

namespace detail {

// The type names that failure texts report for the two cursor-page arguments. They are held as
// statics so the references CursorPageKind hands out stay valid.
template <>
const std::string& CursorPageKind<CursorPageMessageParam>::expected() {
  static const std::string name = "struct CursorPageMessageParam";
  return name;
}
template <>
const std::string& CursorPageKind<CursorPageRoomMemberParam>::expected() {
  static const std::string name = "struct CursorPageRoomMemberParam";
  return name;
}

namespace {

// True when k is one of CursorPageBaseParam's own keys; find gives a negative index for a key that
// record lacks.
bool is_base_key(std::string_view k) {
  return json::Kind<CursorPageBaseParam>::info().find(k) >= 0;
}

// Takes `roomId`, sets every other member aside, and reads the base from those at the end.
class CursorPageFrame final : public json::Frame {
 public:
  CursorPageFrame(std::string& room_id, CursorPageBaseParam& base)
      : room_id_(room_id), base_(base), aside_(nlohmann::json::object()) {}

  // A second roomId fails at once, and so does a repeated base key. A repeated key of any other
  // name just replaces the earlier value in aside_.
  bool key(json::Decoder& d, std::string& k) override {
    if (k == "roomId") {
      if (seen_room_) return d.duplicate_field("roomId");
      seen_room_ = true;
      pending_ = Pending::Room;
      return true;
    }
    if (aside_.contains(k) && is_base_key(k)) return d.duplicate_field(k);
    // slot_ points at the entry just made, and the next value callback fills it. take() clears
    // pending_, so each key is matched with exactly one value.
    slot_ = &aside_[std::move(k)];
    pending_ = Pending::Aside;
    return true;
  }
  bool scalar(json::Decoder& d, json::Scalar& s) override {
    if (take() == Pending::Room) return json::Kind<std::string>::scalar(d, room_id_, s);
    *slot_ = json::scalar_to_value(s);
    return true;
  }
  bool start_object(json::Decoder& d) override {
    if (take() == Pending::Room) return json::Kind<std::string>::object(d, room_id_);
    return json::Kind<nlohmann::json>::object(d, *slot_);
  }
  bool start_array(json::Decoder& d) override {
    if (take() == Pending::Room) return json::Kind<std::string>::array(d, room_id_);
    return json::Kind<nlohmann::json>::array(d, *slot_);
  }
  // Runs only once the whole object has been read, so the base keys are decoded together even when
  // roomId came after them. The frame pops itself only when the base decodes successfully.
  bool end_object(json::Decoder& d) override {
    if (!seen_room_) return d.missing_field("roomId");
    if (!json::Kind<CursorPageBaseParam>::value(d, base_, aside_)) return false;
    d.pop();
    return true;
  }

 private:
  enum class Pending { None, Room, Aside };
  Pending take() {
    const Pending p = pending_;
    pending_ = Pending::None;
    return p;
  }

  std::string& room_id_;
  CursorPageBaseParam& base_;
  nlohmann::json aside_;
  nlohmann::json* slot_ = nullptr;
  bool seen_room_ = false;
  Pending pending_ = Pending::None;
};

}  // namespace

bool cursor_page_object(json::Decoder& d, const std::string&, std::string& room_id,
                        CursorPageBaseParam& base) {
  // Only pushes the frame; the member reading and the final checks happen in its callbacks, so
  // true here only means reading may go on.
  d.push(std::make_unique<CursorPageFrame>(room_id, base));
  return true;
}

bool cursor_page_value(json::Decoder& d, const std::string& name, std::string& room_id,
                       CursorPageBaseParam& base, const nlohmann::json& v) {
  // A non-object is reported by what was found: an array as a sequence, and a scalar described by
  // its kind.
  if (!v.is_object()) {
    if (v.is_array()) return d.invalid_type(json::kFoundSequence, name);
    json::Scalar s = json::scalar_of(v);
    return d.invalid_type(json::describe(s), name);
  }
  nlohmann::json aside = nlohmann::json::object();
  bool seen_room = false;
  // A nlohmann object's keys are already unique, so unlike the frame this path needs no duplicate
  // check.
  for (const auto& [k, item] : v.items()) {
    if (k == "roomId") {
      seen_room = true;
      if (!json::Kind<std::string>::value(d, room_id, item)) return false;
    } else {
      aside[k] = item;
    }
  }
  if (!seen_room) return d.missing_field("roomId");
  return json::Kind<CursorPageBaseParam>::value(d, base, aside);
}

void cursor_page_write(std::string& out, const std::string& room_id,
                       const CursorPageBaseParam& base) {
  // roomId first, then the base members in the same object
  std::string inner = json::encode(base);
  out.append("{\"roomId\":");
  json::write_string(out, room_id);
  out.push_back(',');
  // Skips the leading brace of the encoded base, so its members and closing brace follow the
  // comma. For example, a base encoded as {"pageSize":20,...} gives
  // {"roomId":"r1","pageSize":20,...}.
  out.append(inner, 1, std::string::npos);
}

}  // namespace detail
}  // namespace zephyn::model
