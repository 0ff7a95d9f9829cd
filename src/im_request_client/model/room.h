// Room records on the wire: group rooms of the group list page and room members of the
// member list reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "im_request_client/model/page.h"

namespace zephyn::model {

// Named "struct Model" in failure texts, as the backend's record is.
struct GroupRoomRecord {
  std::string id;  // missing gives the empty text; null fails
  std::string room_id;
  std::optional<std::string> group_id;
  std::string room_name;
  std::optional<std::string> avatar;
  std::optional<std::string> remark;
};

struct RoomMemberResponse {
  std::string id;
  std::optional<std::string> room_id;
  std::optional<std::string> uid;
  std::optional<std::string> account;
  std::optional<std::string> my_name;
  std::optional<std::uint8_t> active_status;
  std::optional<std::int64_t> role_id;
  std::optional<std::string> loc_place;
  std::int64_t last_opt_time = 0;
  std::optional<std::int64_t> create_time;
  std::string name;
  std::optional<std::string> avatar;
  std::optional<std::string> user_state_id;
  std::optional<std::string> wearing_item_id;
  std::optional<std::vector<std::string>> item_ids;
  std::optional<bool> linked_gitee;
  std::optional<bool> linked_github;
};

const json::RecordInfo& describe(json::Tag<GroupRoomRecord>);
const json::RecordInfo& describe(json::Tag<RoomMemberResponse>);

// Readers of JSON text. A failing element fails the whole list.
Result<Page<GroupRoomRecord>, std::string> deserialize_page(std::string_view text);
Result<std::vector<GroupRoomRecord>, std::string> deserialize_group_room_records(
    std::string_view text);
Result<std::vector<RoomMemberResponse>, std::string> deserialize_room_member_list(
    std::string_view text);

}  // namespace zephyn::model
