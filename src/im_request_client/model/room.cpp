/*
 * Key tables for the group room and room member records, plus three readers that decode whole JSON
 * texts: a Page of group rooms, a bare list of group rooms, and a member list. Each reader is a
 * single json::decode call returning a Result, so a failure comes back as error text instead of a
 * list.
 */
#include "im_request_client/model/room.h"

namespace zephyn::model {

using json::field;
using json::record;
using json::RecordInfo;
using json::Tag;

const RecordInfo& describe(Tag<GroupRoomRecord>) {
  // The record is named "Model" rather than after the struct, so failure texts show that name. id
  // is the only member marked Defaulted.
  static const RecordInfo info = record(
      "Model",
      {field<&GroupRoomRecord::id>("id", json::Defaulted),
       field<&GroupRoomRecord::room_id>("roomId"), field<&GroupRoomRecord::group_id>("groupId"),
       field<&GroupRoomRecord::room_name>("roomName"), field<&GroupRoomRecord::avatar>("avatar"),
       field<&GroupRoomRecord::remark>("remark")});
  return info;
}

const RecordInfo& describe(Tag<RoomMemberResponse>) {
  using R = RoomMemberResponse;
  // Apart from id, only lastOptTime and name are plain members; every other member of this record
  // is optional.
  static const RecordInfo info =
      record("RoomMemberResponse",
             {field<&R::id>("id"), field<&R::room_id>("roomId"), field<&R::uid>("uid"),
              field<&R::account>("account"), field<&R::my_name>("myName"),
              field<&R::active_status>("activeStatus"), field<&R::role_id>("roleId"),
              field<&R::loc_place>("locPlace"), field<&R::last_opt_time>("lastOptTime"),
              field<&R::create_time>("createTime"), field<&R::name>("name"),
              field<&R::avatar>("avatar"), field<&R::user_state_id>("userStateId"),
              field<&R::wearing_item_id>("wearingItemId"), field<&R::item_ids>("itemIds"),
              field<&R::linked_gitee>("linkedGitee"), field<&R::linked_github>("linkedGithub")});
  return info;
}

Result<Page<GroupRoomRecord>, std::string> deserialize_page(std::string_view text) {
  return json::decode<Page<GroupRoomRecord>>(text);
}

Result<std::vector<GroupRoomRecord>, std::string> deserialize_group_room_records(
    std::string_view text) {
  return json::decode<std::vector<GroupRoomRecord>>(text);
}

Result<std::vector<RoomMemberResponse>, std::string> deserialize_room_member_list(
    std::string_view text) {
  return json::decode<std::vector<RoomMemberResponse>>(text);
}

}  // namespace zephyn::model
