// Group rooms and their members: pages of the user's group rooms and a room's full member
// list from the backend, cursor pages of the members stored for a room, and the user's own
// name in a room (sent to the backend, then kept in the user's own member row).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/json.h"
#include "context/command_registry.h"
#include "entity/src/im_room_member.h"
#include "im_request_client/model/page.h"
#include "im_request_client/model/room.h"

namespace zephyn::command {

inline constexpr std::string_view kRoomMemberCommandTarget =
    "zephyn_app_lib::command::room_member_command";

// Argument `myRoomInfo` of update_my_room_info; also the backend's request body.
struct MyRoomInfoReq {
  std::string id;
  std::string my_name;
  std::string remark;
};
const json::RecordInfo& describe(json::Tag<MyRoomInfoReq>);

// A cursor page of stored members.
struct RoomMemberCursorPage {
  std::string cursor;
  bool is_last = true;
  std::vector<entity::im_room_member::Model> list;
  std::uint64_t total = 0;
};
const json::RecordInfo& describe(json::Tag<RoomMemberCursorPage>);

// Display order of a room's members: role ascending, a member without a role after every
// member with one; then status (255 when absent); then the lower-cased name as bytes; ties
// keep the given order. Keys are computed once per member.
void sort_room_members(std::vector<model::RoomMemberResponse>& members);

// The bound of a member cursor: the signed decimal after its last "_"; none when unreadable.
std::optional<std::int64_t> member_cursor_bound(std::string_view cursor);

Awaitable<CommandResult> run_page_room(AppData data, model::PageParam param);
Awaitable<CommandResult> run_get_room_members(AppData data, std::string room_id);
Awaitable<CommandResult> run_cursor_page_room_members(AppData data,
                                                      model::CursorPageRoomMemberParam param);
Awaitable<CommandResult> run_update_my_room_info(AppData data, MyRoomInfoReq req);

// Adds page_room {pageParam}, get_room_members {roomId}, cursor_page_room_members {param}
// and update_my_room_info {myRoomInfo}.
void register_room_member_commands(CommandRegistry& registry);

}  // namespace zephyn::command
