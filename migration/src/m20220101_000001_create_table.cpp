/*
 * The first migration builds the six local tables. Each table has a string array whose positions
 * match its enum: index 0 is the table name and the rest are the columns in enum order. iden turns
 * an enum value into its name, and col turns it into a ColumnDefinition. create_table_statements
 * puts the columns into six CREATE TABLE IF NOT EXISTS statements. up runs those statements in
 * order, and down drops the tables in reverse.
 */
#include "migration/src/m20220101_000001_create_table.h"

#include <array>

namespace zephyn::migration {

namespace {

// The entry order must match ImUser exactly, because iden uses the enum value as the index. The
// size of 23 is the table name plus 22 columns. A new column needs an enum member and a string in
// the same position, and the size raised by one.
constexpr std::array<std::string_view, 23> kImUser = {"im_user",
                                                      "id",
                                                      "user_id",
                                                      "name",
                                                      "avatar",
                                                      "email",
                                                      "account",
                                                      "sex",
                                                      "open_id",
                                                      "active_status",
                                                      "user_state_id",
                                                      "last_opt_time",
                                                      "ip_info",
                                                      "item_id",
                                                      "state",
                                                      "create_time",
                                                      "update_time",
                                                      "password",
                                                      "avatar_update_time",
                                                      "num",
                                                      "context",
                                                      "user_type",
                                                      "is_init"};
// 22 entries: im_contact plus 21 columns, in ImContact order.
constexpr std::array<std::string_view, 22> kImContact = {
    "im_contact",   "id",          "detail_id",   "room_id",  "contact_type", "hot_flag",
    "top",          "account",     "operate",     "remark",   "my_name",      "mute_notification",
    "hide",         "active_time", "shield",      "avatar",   "contact_name", "text",
    "unread_count", "create_time", "update_time", "login_uid"};
// 7 entries: im_room plus 6 columns, in ImRoom order.
constexpr std::array<std::string_view, 7> kImRoom = {"im_room",   "id",     "room_id",  "group_id",
                                                     "room_name", "avatar", "login_uid"};
// 15 entries: im_room_member plus 14 columns, in ImRoomMember order.
constexpr std::array<std::string_view, 15> kImRoomMember = {"im_room_member", "id",
                                                            "room_id",        "uid",
                                                            "account",        "my_name",
                                                            "active_status",  "group_role",
                                                            "loc_place",      "last_opt_time",
                                                            "create_time",    "name",
                                                            "avatar",         "user_state_id",
                                                            "login_uid"};
// 13 entries: im_message plus 12 columns, in ImMessage order.
constexpr std::array<std::string_view, 13> kImMessage = {
    "im_message",  "id",           "uid",        "nickname",      "room_id",
    "send_time",   "message_type", "body",       "message_marks", "create_time",
    "update_time", "login_uid",    "send_status"};
// 5 entries: im_config plus 4 columns, in ImConfig order.
constexpr std::array<std::string_view, 5> kImConfig = {"im_config", "id", "config_key",
                                                       "config_value", "login_uid"};

using T = ColumnType;

// By default a column is nullable, has no default and is not a primary key. Callers set
// default_literal or primary_key on the result when they need them.
template <class E>
ColumnDefinition col(E e, ColumnType type, bool not_null = false) {
  return ColumnDefinition{std::string(iden(e)), type, not_null, std::nullopt, false};
}

// A two-column list for a composite table-level PRIMARY KEY.
std::vector<std::string> key(std::string_view a, std::string_view b) {
  return {std::string(a), std::string(b)};
}

}  // namespace

// The enum value is the array index: ImUser::Table is 0 and gives "im_user", and ImUser::Email is
// 5 and gives "email".
std::string_view iden(ImUser v) { return kImUser[static_cast<std::size_t>(v)]; }
std::string_view iden(ImContact v) { return kImContact[static_cast<std::size_t>(v)]; }
std::string_view iden(ImRoom v) { return kImRoom[static_cast<std::size_t>(v)]; }
std::string_view iden(ImRoomMember v) { return kImRoomMember[static_cast<std::size_t>(v)]; }
std::string_view iden(ImMessage v) { return kImMessage[static_cast<std::size_t>(v)]; }
std::string_view iden(ImConfig v) { return kImConfig[static_cast<std::size_t>(v)]; }

std::vector<std::string> create_table_statements() {
  std::vector<std::string> out;
  {
    using E = ImUser;
    // im_user is the only table with a column-level primary key (id varchar NOT NULL PRIMARY KEY).
    // The other five use a composite key.
    auto id = col(E::Id, T::String, true);
    id.primary_key = true;
    // is_init is NOT NULL with DEFAULT FALSE, so an insert that leaves it out stores FALSE rather
    // than failing.
    auto is_init = col(E::IsInit, T::Boolean, true);
    is_init.default_literal = "FALSE";
    // Columns appear in the statement in this list order, not in enum order.
    out.push_back(create_table_sql(iden(E::Table), {id,
                                                    col(E::UserId, T::BigInteger),
                                                    col(E::Name, T::String),
                                                    col(E::Avatar, T::String),
                                                    col(E::Email, T::String),
                                                    col(E::Account, T::String),
                                                    col(E::Sex, T::Integer),
                                                    col(E::OpenId, T::String),
                                                    col(E::ActiveStatus, T::Integer),
                                                    col(E::UserStateId, T::BigInteger),
                                                    col(E::LastOptTime, T::BigInteger),
                                                    col(E::IpInfo, T::Json),
                                                    col(E::ItemId, T::BigInteger),
                                                    col(E::State, T::Integer),
                                                    col(E::CreateTime, T::BigInteger),
                                                    col(E::UpdateTime, T::BigInteger),
                                                    col(E::Password, T::String),
                                                    col(E::AvatarUpdateTime, T::BigInteger),
                                                    col(E::Num, T::Integer),
                                                    col(E::Context, T::Boolean),
                                                    col(E::UserType, T::Integer),
                                                    is_init}));
  }
  {
    using E = ImContact;
    // Keyed by (id, login_uid), so the same contact id can exist once for each signed-in user.
    out.push_back(create_table_sql(iden(E::Table),
                                   {col(E::Id, T::String, true),
                                    col(E::DetailId, T::String, true),
                                    col(E::RoomId, T::String, true),
                                    col(E::ContactType, T::TinyUnsigned),
                                    col(E::HotFlag, T::TinyUnsigned),
                                    col(E::Top, T::Boolean),
                                    col(E::Account, T::String),
                                    col(E::Operate, T::TinyUnsigned),
                                    col(E::Remark, T::String),
                                    col(E::MyName, T::String),
                                    col(E::MuteNotification, T::TinyUnsigned),
                                    col(E::Hide, T::Boolean),
                                    col(E::ActiveTime, T::BigInteger),
                                    col(E::Shield, T::Boolean),
                                    col(E::Avatar, T::String),
                                    col(E::ContactName, T::String),
                                    col(E::Text, T::String),
                                    col(E::UnreadCount, T::TinyUnsigned),
                                    col(E::CreateTime, T::BigInteger),
                                    col(E::UpdateTime, T::BigInteger),
                                    col(E::LoginUid, T::String, true)},
                                   key(iden(E::Id), iden(E::LoginUid))));
  }
  {
    using E = ImRoom;
    // room_name is NOT NULL here. group_id and avatar may be NULL.
    out.push_back(create_table_sql(iden(E::Table),
                                   {col(E::Id, T::String, true), col(E::RoomId, T::String, true),
                                    col(E::GroupId, T::String), col(E::RoomName, T::String, true),
                                    col(E::Avatar, T::String), col(E::LoginUid, T::String, true)},
                                   key(iden(E::Id), iden(E::LoginUid))));
  }
  {
    using E = ImRoomMember;
    // last_opt_time and name are NOT NULL; most of the other columns may be NULL.
    out.push_back(create_table_sql(
        iden(E::Table),
        {col(E::Id, T::String, true), col(E::RoomId, T::String), col(E::Uid, T::String),
         col(E::Account, T::String), col(E::MyName, T::String),
         col(E::ActiveStatus, T::TinyUnsigned), col(E::GroupRole, T::BigInteger),
         col(E::LocPlace, T::String), col(E::LastOptTime, T::BigInteger, true),
         col(E::CreateTime, T::BigInteger), col(E::Name, T::String, true),
         col(E::Avatar, T::String), col(E::UserStateId, T::String),
         col(E::LoginUid, T::String, true)},
        key(iden(E::Id), iden(E::LoginUid))));
  }
  {
    using E = ImMessage;
    // send_status is NOT NULL with a quoted default; text_literal("pending") yields 'pending', so
    // rows inserted without it start as pending.
    auto status = col(E::SendStatus, T::String, true);
    status.default_literal = text_literal("pending");
    out.push_back(create_table_sql(
        iden(E::Table),
        {col(E::Id, T::String, true), col(E::Uid, T::String, true), col(E::Nickname, T::String),
         col(E::RoomId, T::String, true), col(E::SendTime, T::BigInteger),
         col(E::MessageType, T::TinyUnsigned), col(E::Body, T::String),
         col(E::MessageMarks, T::String), col(E::CreateTime, T::BigInteger),
         col(E::UpdateTime, T::BigInteger), col(E::LoginUid, T::String, true), status},
        key(iden(E::Id), iden(E::LoginUid))));
  }
  {
    using E = ImConfig;
    // im_config's id is a bigint, unlike the varchar ids of the other tables. It is still paired
    // with login_uid in the key.
    out.push_back(
        create_table_sql(iden(E::Table),
                         {col(E::Id, T::BigInteger, true), col(E::ConfigKey, T::String, true),
                          col(E::ConfigValue, T::String), col(E::LoginUid, T::String, true)},
                         key(iden(E::Id), iden(E::LoginUid))));
  }
  // Order: im_user, im_contact, im_room, im_room_member, im_message, im_config.
  return out;
}

// Statements that ran before a failure stay in the transaction that apply_one commits. Because
// each statement is IF NOT EXISTS, a retry skips the tables that already exist.
Result<void, DbError> M20220101CreateTable::up(const SchemaManager& manager) const {
  for (const auto& sql : create_table_statements()) {
    if (auto r = manager.execute(sql); !r) return r;
  }
  return {};
}

// drop_table_sql has no IF EXISTS, so a table that is already gone returns its error and the
// tables after it in this list are not dropped.
Result<void, DbError> M20220101CreateTable::down(const SchemaManager& manager) const {
  for (auto table : {iden(ImConfig::Table), iden(ImMessage::Table), iden(ImRoomMember::Table),
                     iden(ImRoom::Table), iden(ImContact::Table), iden(ImUser::Table)}) {
    if (auto r = manager.execute(drop_table_sql(table)); !r) return r;
  }
  return {};
}

}  // namespace zephyn::migration
