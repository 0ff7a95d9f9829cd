/*
 * Implements the im_contact entity: the shared functions generated from its column list, a
 * two-column key of id and login_uid used to build updates, and a JSON form of the Model with
 * camelCase keys in both directions. to_json writes every field, with the optional ones passed
 * through json_form::opt. from_json reads each key with a json_form reader and stops at the first
 * error message. describe() gives the same field-to-key pairs as a RecordInfo.
 */
#include "entity/src/im_contact.h"

#include "entity/src/json_form.h"

namespace zephyn::entity::im_contact {

ZEPHYN_DEFINE_ENTITY(ZEPHYN_IM_CONTACT_COLUMNS)

std::string_view primary_key_iden(PrimaryKey k) { return k == PrimaryKey::Id ? "id" : "login_uid"; }

// Both key slots must hold a value, either Set or Unchanged. Their current values are then copied
// out as the pair (id, login_uid).
std::optional<std::pair<std::string, std::string>> primary_key_values(const ActiveModel& a) {
  if (!a.id.holds_value() || !a.login_uid.holds_value()) return std::nullopt;
  return std::make_pair(a.id.value, a.login_uid.value);
}

std::vector<std::string> primary_key_columns() { return {quote("id"), quote("login_uid")}; }

std::string table_ref() { return quote(kTable); }

// id is checked first, so when both key slots are NotSet the message names id. Unchanged key
// values still locate the row, and update_by_key never writes the key columns.
Result<void, DbError> update(const SqlExecutor& db, const ActiveModel& a) {
  auto key = primary_key_values(a);
  if (!key)
    return Err(configuration::db_error::plain(a.id.holds_value() ? "Attribute login_uid is NotSet"
                                                                 : "Attribute id is NotSet"));
  return update_by_key(db, kTable, slots(a),
                       {{"id", to_sql(key->first)}, {"login_uid", to_sql(key->second)}});
}

// Some keys differ from the field names: contact_type becomes "type" and contact_name becomes
// "name". ordered_json keeps the keys in this insertion order when dumped.
nlohmann::ordered_json to_json(const Model& m) {
  using json_form::opt;
  nlohmann::ordered_json j;
  j["id"] = m.id;
  j["detailId"] = m.detail_id;
  j["roomId"] = m.room_id;
  j["type"] = opt(m.contact_type);
  j["hotFlag"] = opt(m.hot_flag);
  j["top"] = opt(m.top);
  j["account"] = opt(m.account);
  j["operate"] = opt(m.operate);
  j["remark"] = opt(m.remark);
  j["myName"] = opt(m.my_name);
  j["muteNotification"] = opt(m.mute_notification);
  j["hide"] = opt(m.hide);
  j["activeTime"] = opt(m.active_time);
  j["shield"] = opt(m.shield);
  j["avatar"] = opt(m.avatar);
  j["name"] = opt(m.contact_name);
  j["text"] = opt(m.text);
  j["unreadCount"] = opt(m.unread_count);
  j["createTime"] = opt(m.create_time);
  j["updateTime"] = opt(m.update_time);
  return j;
}

// dump() without an indent gives compact single-line text.
std::string to_json_text(const Model& m) { return to_json(m).dump(); }

// Built once, on the first call. Its keys must stay in step with to_json and from_json.
const json::RecordInfo& describe(json::Tag<Model>) {
  static const json::RecordInfo info =
      json::record("Model", {json::field<&Model::id>("id"),
                             json::field<&Model::detail_id>("detailId"),
                             json::field<&Model::room_id>("roomId"),
                             json::field<&Model::contact_type>("type"),
                             json::field<&Model::hot_flag>("hotFlag"),
                             json::field<&Model::top>("top"),
                             json::field<&Model::account>("account"),
                             json::field<&Model::operate>("operate"),
                             json::field<&Model::remark>("remark"),
                             json::field<&Model::my_name>("myName"),
                             json::field<&Model::mute_notification>("muteNotification"),
                             json::field<&Model::hide>("hide"),
                             json::field<&Model::active_time>("activeTime"),
                             json::field<&Model::shield>("shield"),
                             json::field<&Model::avatar>("avatar"),
                             json::field<&Model::contact_name>("name"),
                             json::field<&Model::text>("text"),
                             json::field<&Model::unread_count>("unreadCount"),
                             json::field<&Model::create_time>("createTime"),
                             json::field<&Model::update_time>("updateTime")});
  return info;
}

// A non-object fails at once, and the message names the JSON kind it found.
Result<Model, std::string> from_json(const nlohmann::json& value) {
  if (!value.is_object()) {
    return Err("invalid type: " + json_form::describe(value) + ", expected struct Model");
  }
  Model m;
// Reads one key with the named json_form reader into the field. The first failure returns its
// message, and no later key is read.
#define ZEPHYN_READ(field, key, reader)       \
  {                                           \
    auto r = json_form::reader(value, key);   \
    if (!r) return Err(std::move(r).error()); \
    m.field = std::move(*r);                  \
  }
  // The three required strings are first read as optional. A wrong type in them is reported before
  // the optional fields, while their absence is checked only after all optional fields have been
  // read.
  std::optional<std::string> id, detail_id, room_id;
  {
    auto r = json_form::opt_string(value, "id");
    if (!r) return Err(std::move(r).error());
    id = *r;
  }
  {
    auto r = json_form::opt_string(value, "detailId");
    if (!r) return Err(std::move(r).error());
    detail_id = *r;
  }
  {
    auto r = json_form::opt_string(value, "roomId");
    if (!r) return Err(std::move(r).error());
    room_id = *r;
  }
  ZEPHYN_READ(contact_type, "type", opt_u32)
  ZEPHYN_READ(hot_flag, "hotFlag", opt_u32)
  ZEPHYN_READ(top, "top", opt_bool)
  ZEPHYN_READ(account, "account", opt_string)
  ZEPHYN_READ(operate, "operate", opt_u32)
  ZEPHYN_READ(remark, "remark", opt_string)
  ZEPHYN_READ(my_name, "myName", opt_string)
  ZEPHYN_READ(mute_notification, "muteNotification", opt_u32)
  ZEPHYN_READ(hide, "hide", opt_bool)
  ZEPHYN_READ(active_time, "activeTime", opt_i64)
  ZEPHYN_READ(shield, "shield", opt_bool)
  ZEPHYN_READ(avatar, "avatar", opt_string)
  ZEPHYN_READ(contact_name, "name", opt_string)
  ZEPHYN_READ(text, "text", opt_string)
  ZEPHYN_READ(unread_count, "unreadCount", opt_u32)
  ZEPHYN_READ(create_time, "createTime", opt_i64)
  ZEPHYN_READ(update_time, "updateTime", opt_i64)
#undef ZEPHYN_READ
  // A required key given as null is a wrong kind, not a missing field.
  for (const char* key : {"id", "detailId", "roomId"}) {
    // req_string re-reads each required key, so a missing id, detailId or roomId fails here, after
    // every other field has passed.
    auto r = json_form::req_string(value, key);
    if (!r) return Err(std::move(r).error());
  }
  // These dereferences rely on the loop above having returned for any key that opt_string left
  // empty.
  m.id = *id;
  m.detail_id = *detail_id;
  m.room_id = *room_id;
  return m;
}

}  // namespace zephyn::entity::im_contact
