/*
 * Commands for group rooms and their members. Backend reads and writes go through
 * session::exchange with the CallOwner that begin_call returns. A room's full member list is put
 * into display order before it is encoded. Cursor pages of stored members are read under the
 * database read lock on the blocking pool. Changing the user's own name in a room updates the
 * backend first, and only then the user's local member row.
 */
#include "command/room_member_command.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <numeric>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "repository/im_room_member_repository.h"
#include "session/backend_exchange.h"
#include "shell/ipc.h"

namespace zephyn::command {

using im_request_client::ImUrl;
using session::CallOwner;
using MemberRow = entity::im_room_member::Model;

// These JSON keys are shared by the command argument and the backend request body, since the same
// struct serves both.
const json::RecordInfo& describe(json::Tag<MyRoomInfoReq>) {
  static const json::RecordInfo info =
      json::record("MyRoomInfoReq", {json::field<&MyRoomInfoReq::id>("id"),
                                     json::field<&MyRoomInfoReq::my_name>("myName"),
                                     json::field<&MyRoomInfoReq::remark>("remark")});
  return info;
}

// is_last starts true and is cleared only for a full page, so an empty or short page always reads
// as the last one.
const json::RecordInfo& describe(json::Tag<RoomMemberCursorPage>) {
  using P = RoomMemberCursorPage;
  static const json::RecordInfo info = json::record(
      "CursorPageBaseResp", {json::field<&P::cursor>("cursor"), json::field<&P::is_last>("isLast"),
                             json::field<&P::list>("list"), json::field<&P::total>("total")});
  return info;
}

// --- Member order ------------------------------------------------------------------------

namespace {

// This is the sort key, built once per member so the comparison never lower-cases a name again.
struct MemberKey {
  bool has_role;
  std::int64_t role;
  std::uint8_t status;
  std::string name;
};

bool key_less(const MemberKey& a, const MemberKey& b) {
  // A member with a role sorts before one without. For example, has_role true against false
  // returns true for a.
  if (a.has_role != b.has_role) return a.has_role;
  // Roles are compared only when both members have one. Members without a role both carry 0 here
  // and fall through to status.
  if (a.has_role && a.role != b.role) return a.role < b.role;
  if (a.status != b.status) return a.status < b.status;
  // char_traits<char> compares as unsigned bytes.
  return a.name < b.name;
}

}  // namespace

void sort_room_members(std::vector<model::RoomMemberResponse>& members) {
  std::vector<MemberKey> keys;
  keys.reserve(members.size());
  for (const auto& m : members) {
    // An absent status becomes 255, which places it after every status below 255.
    keys.push_back({m.role_id.has_value(), m.role_id.value_or(0), m.active_status.value_or(255),
                    text::to_lower(m.name)});
  }
  // After the sort, order[i] is the index of the member that belongs at position i.
  std::vector<std::size_t> order(members.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The stable sort keeps members with equal keys in their given order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return key_less(keys[a], keys[b]); });
  // The order applied in place, one cycle at a time: a second list of these records would cost
  // more than the sort itself (fresh memory for every call).
  std::vector<bool> placed(members.size(), false);
  // Each cycle of the permutation is followed. For example, with order {2,0,1}: m0 is taken out,
  // slot 0 gets m2, slot 2 gets m1, and order[1] is 0, which closes the cycle so slot 1 gets m0.
  // The result is [m2,m0,m1].
  for (std::size_t start = 0; start < members.size(); ++start) {
    if (placed[start]) continue;
    // The cycle's first record is moved out so its slot can be overwritten; it fills the cycle's
    // last slot.
    model::RoomMemberResponse first = std::move(members[start]);
    std::size_t at = start;
    for (;;) {
      placed[at] = true;
      const std::size_t from = order[at];
      if (from == start) {
        members[at] = std::move(first);
        break;
      }
      members[at] = std::move(members[from]);
      at = from;
    }
  }
}

// Without a "_", the whole cursor is read. For example, "r_-42" gives -42, "a_b_+7" gives 7, and
// "r_" or "r_4x" gives none.
std::optional<std::int64_t> member_cursor_bound(std::string_view cursor) {
  if (auto last = cursor.rfind('_'); last != std::string_view::npos)
    cursor = cursor.substr(last + 1);
  std::string_view digits = cursor;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // from_chars takes a leading '-' but not '+'.
  std::string_view number = cursor.front() == '+' ? digits : cursor;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A value outside the int64 range makes from_chars report an error, so it yields none instead of
  // a clamped number.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// --- Backend pages -----------------------------------------------------------------------

Awaitable<CommandResult> run_page_room(AppData data, model::PageParam param) {
  const session::Session handles = session_of(data);
  const CallOwner owner = co_await handles.begin_call();
  nlohmann::json query{{"current", param.current}, {"size", param.size}};

  auto fail = [](std::string text) -> CommandResult {
    logging::error(kRoomMemberCommandTarget, "Failed to get paginated room data: {}", text);
    return Err(std::move(text));
  };
  // The request body is an empty object, and the page numbers travel as query parameters.
  auto page = co_await session::exchange<model::Page<model::GroupRoomRecord>>(
      handles, owner, ImUrl::GroupList, std::string("{}"), std::move(query));
  if (!page) co_return fail(page.error().text());
  // Missing data in a room page counts as a failure, unlike the member list below.
  if (!*page) co_return fail("No data returned from backend");
  co_return shell::raw_json(json::encode(**page));
}

Awaitable<CommandResult> run_get_room_members(AppData data, std::string room_id) {
  logging::info(kRoomMemberCommandTarget, "Calling to get all member list of room with room_id");
  const session::Session handles = session_of(data);
  const CallOwner owner = co_await handles.begin_call();
  nlohmann::json query{{"roomId", std::move(room_id)}};

  auto members = co_await session::exchange<std::vector<model::RoomMemberResponse>>(
      handles, owner, ImUrl::GroupListMember, std::string("{}"), std::move(query));
  if (!members) {
    logging::error(kRoomMemberCommandTarget, "Failed to get all room member data: {}",
                   members.error().text());
    co_return Err(members.error().text());
  }
  // No `data` is an empty room, not a failure.
  std::vector<model::RoomMemberResponse> list;
  if (*members) list = std::move(**members);
  sort_room_members(list);
  co_return shell::raw_json(json::encode(list));
}

// --- Local member pages ------------------------------------------------------------------

Awaitable<CommandResult> run_cursor_page_room_members(AppData data,
                                                      model::CursorPageRoomMemberParam param) {
  std::string uid;
  {
    // The uid is copied and the session lock released before the database lock is taken.
    auto session = co_await data.user_session->lock();
    uid = session->uid;
  }
  const std::uint32_t page_size = param.base.page_size;
  std::optional<std::int64_t> bound;
  // An empty cursor, or one member_cursor_bound cannot read, passes no bound, just as on the first
  // page.
  if (!param.base.cursor.empty()) bound = member_cursor_bound(param.base.cursor);

  auto db = co_await data.db->read();
  auto query = [&]() -> AppResult<RoomMemberCursorPage> {
    RoomMemberCursorPage page;
    auto total = repository::count_room_members(*db, param.room_id, uid);
    if (!total)
      return Err(AppError::database_step("Failed to query room member count", total.error()));
    page.total = *total;
    auto rows = repository::find_room_members_page(*db, param.room_id, uid, bound, page_size);
    if (!rows) return Err(AppError::database_step("Failed to query room members", rows.error()));
    page.list = std::move(*rows);
    // Only a full page gets a cursor. For example, with page_size 20 and 20 rows, the cursor is
    // the last row's last_opt_time and is_last is false; with 7 rows the cursor stays empty. A
    // page_size of 0 never sets one.
    if (page_size != 0 && page.list.size() >= page_size) {
      page.cursor = std::to_string(page.list.back().last_opt_time);
      page.is_last = false;
    }
    return page;
  };
  // The count and the page query run on the blocking pool while the read lock is held; the lock is
  // dropped before the reply is encoded.
  auto page = co_await blocking(std::move(query));
  db.unlock();
  if (!page) co_return Err(page.error().text());
  co_return shell::raw_json(json::encode(*page));
}

// --- My name in a room -------------------------------------------------------------------

Awaitable<CommandResult> run_update_my_room_info(AppData data, MyRoomInfoReq req) {
  const session::Session handles = session_of(data);
  const CallOwner owner = co_await handles.begin_call();

  auto fail = [](std::string text) -> CommandResult {
    logging::error(kRoomMemberCommandTarget, "Failed to update room information: {}", text);
    return Err(std::move(text));
  };
  // The backend is updated first. A failure there returns before the local row is touched.
  auto sent = co_await session::exchange<bool>(handles, owner, ImUrl::UpdateMyRoomInfo,
                                               json::encode(req), std::nullopt);
  if (!sent) co_return fail(sent.error().text());

  auto db = co_await handles.lock_for_store(owner, kRoomMemberCommandTarget);
  // When no store lock is granted, the command still succeeds with null and the local row is left
  // unchanged.
  if (!db) co_return nlohmann::json(nullptr);
  // The update time stored with the name is whole seconds since the Unix epoch.
  const std::int64_t now_seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
  auto save = [&] {
    return repository::save_my_room_name(**db, req.id, owner.uid, req.my_name, now_seconds);
  };
  auto saved = co_await blocking(std::move(save));
  if (!saved) {
    co_return fail("[src\\command\\room_member_command:84] Failed to update local database: " +
                   saved.error().text());
  }
  co_return nlohmann::json(nullptr);
}

// --- Commands ----------------------------------------------------------------------------

void register_room_member_commands(CommandRegistry& registry) {
  // Each command name is bound with its argument key; app_data supplies the application data.
  registry.add_async<&run_page_room>(command_name::page_room, arg<model::PageParam, "pageParam">,
                                     app_data);
  registry.add_async<&run_get_room_members>(command_name::get_room_members,
                                            arg<std::string, "roomId">, app_data);
  registry.add_async<&run_cursor_page_room_members>(command_name::cursor_page_room_members,
                                                    arg<model::CursorPageRoomMemberParam, "param">,
                                                    app_data);
  registry.add_async<&run_update_my_room_info>(command_name::update_my_room_info,
                                               arg<MyRoomInfoReq, "myRoomInfo">, app_data);
}

}  // namespace zephyn::command
