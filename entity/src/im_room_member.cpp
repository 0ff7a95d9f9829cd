/*
 * Defines the room member entity: key extraction and a keyed update like the other entities, plus
 * three ways to present a row. select_exprs yields a table-qualified column expression by
 * position. to_json and describe give the same camelCase form: the first builds an ordered JSON
 * object, and the second registers the fields for json::encode and json::decode. debug_text prints
 * every field, login_uid included, in a Some/None style.
 */
#include "entity/src/im_room_member.h"

#include <fmt/format.h>

#include "entity/src/json_form.h"

namespace zephyn::entity::im_room_member {

ZEPHYN_DEFINE_ENTITY(ZEPHYN_IM_ROOM_MEMBER_COLUMNS)

std::string_view primary_key_iden(PrimaryKey k) { return k == PrimaryKey::Id ? "id" : "login_uid"; }

std::optional<std::pair<std::string, std::string>> primary_key_values(const ActiveModel& a) {
  if (!a.id.holds_value() || !a.login_uid.holds_value()) return std::nullopt;
  return std::make_pair(a.id.value, a.login_uid.value);
}

std::optional<std::string> select_exprs(std::size_t position) {
  const auto& cols = columns();
  if (position >= cols.size()) return std::nullopt;
  // Position indexes the order of columns(); position 0 gives the quoted table, a dot, and the
  // quoted first column, while any position at or past the size gives none.
  return quote(kTable) + "." + quote(cols[position]);
}

Result<void, DbError> update(const SqlExecutor& db, const ActiveModel& a) {
  auto key = primary_key_values(a);
  if (!key)
    return Err(configuration::db_error::plain(a.id.holds_value() ? "Attribute login_uid is NotSet"
                                                                 : "Attribute id is NotSet"));
  return update_by_key(db, kTable, slots(a),
                       {{"id", to_sql(key->first)}, {"login_uid", to_sql(key->second)}});
}

nlohmann::ordered_json to_json(const Model& m) {
  using json_form::opt;
  nlohmann::ordered_json j;
  j["id"] = m.id;
  j["roomId"] = opt(m.room_id);
  j["uid"] = opt(m.uid);
  j["account"] = opt(m.account);
  j["myName"] = opt(m.my_name);
  j["activeStatus"] =
      m.active_status ? nlohmann::ordered_json(static_cast<unsigned>(*m.active_status)) : nullptr;
  j["roleId"] = opt(m.group_role);
  j["locPlace"] = opt(m.loc_place);
  // last_opt_time and name are not optional, so they are written as they are and are never null.
  j["lastOptTime"] = m.last_opt_time;
  j["createTime"] = opt(m.create_time);
  j["name"] = m.name;
  j["avatar"] = opt(m.avatar);
  j["userStateId"] = opt(m.user_state_id);
  return j;
}

const json::RecordInfo& describe(json::Tag<Model>) {
  // Built once on first use; the field order and key names mirror to_json, including "roleId" for
  // group_role.
  static const json::RecordInfo info = json::record(
      "Model",
      {json::field<&Model::id>("id"), json::field<&Model::room_id>("roomId"),
       json::field<&Model::uid>("uid"), json::field<&Model::account>("account"),
       json::field<&Model::my_name>("myName"), json::field<&Model::active_status>("activeStatus"),
       json::field<&Model::group_role>("roleId"), json::field<&Model::loc_place>("locPlace"),
       json::field<&Model::last_opt_time>("lastOptTime"),
       json::field<&Model::create_time>("createTime"), json::field<&Model::name>("name"),
       json::field<&Model::avatar>("avatar"), json::field<&Model::user_state_id>("userStateId")});
  return info;
}

namespace {
// Strings go through JSON dumping, so they come out quoted and escaped: r becomes "r" with its
// quotes.
std::string dbg(const std::string& s) { return nlohmann::json(s).dump(); }
std::string dbg(std::int64_t v) { return std::to_string(v); }
// std::to_string prints the number, so a status of 2 shows as 2 and not as a character.
std::string dbg(std::uint8_t v) { return std::to_string(v); }
template <class T>
std::string dbg(const std::optional<T>& v) {
  // For example, an absent avatar prints None, and room_id "r" prints Some("r").
  return v ? "Some(" + dbg(*v) + ")" : "None";
}
}  // namespace

std::string debug_text(const Model& m) {
  // The doubled braces are literal braces for fmt, so the text opens with "Model {".
  return fmt::format(
      "Model {{ id: {}, room_id: {}, uid: {}, account: {}, my_name: {}, active_status: {}, "
      "group_role: {}, "
      "loc_place: {}, last_opt_time: {}, create_time: {}, name: {}, avatar: {}, user_state_id: {}, "
      "login_uid: {} }}",
      dbg(m.id), dbg(m.room_id), dbg(m.uid), dbg(m.account), dbg(m.my_name), dbg(m.active_status),
      dbg(m.group_role), dbg(m.loc_place), dbg(m.last_opt_time), dbg(m.create_time), dbg(m.name),
      dbg(m.avatar), dbg(m.user_state_id), dbg(m.login_uid));
}

}  // namespace zephyn::entity::im_room_member
