// The first migration: the six tables of the local schema.
#pragma once

#include <string_view>

#include "migration/src/schema.h"

namespace zephyn::migration {

// Identifiers of each table: the first member is the table, the others its columns in order.
enum class ImUser {
  Table,
  Id,
  UserId,
  Name,
  Avatar,
  Email,
  Account,
  Sex,
  OpenId,
  ActiveStatus,
  UserStateId,
  LastOptTime,
  IpInfo,
  ItemId,
  State,
  CreateTime,
  UpdateTime,
  Password,
  AvatarUpdateTime,
  Num,
  Context,
  UserType,
  IsInit
};
enum class ImContact {
  Table,
  Id,
  DetailId,
  RoomId,
  ContactType,
  HotFlag,
  Top,
  Account,
  Operate,
  Remark,
  MyName,
  MuteNotification,
  Hide,
  ActiveTime,
  Shield,
  Avatar,
  ContactName,
  Text,
  UnreadCount,
  CreateTime,
  UpdateTime,
  LoginUid
};
enum class ImRoom { Table, Id, RoomId, GroupId, RoomName, Avatar, LoginUid };
enum class ImRoomMember {
  Table,
  Id,
  RoomId,
  Uid,
  Account,
  MyName,
  ActiveStatus,
  GroupRole,
  LocPlace,
  LastOptTime,
  CreateTime,
  Name,
  Avatar,
  UserStateId,
  LoginUid
};
enum class ImMessage {
  Table,
  Id,
  Uid,
  Nickname,
  RoomId,
  SendTime,
  MessageType,
  Body,
  MessageMarks,
  CreateTime,
  UpdateTime,
  LoginUid,
  SendStatus
};
enum class ImConfig { Table, Id, ConfigKey, ConfigValue, LoginUid };

std::string_view iden(ImUser v);
std::string_view iden(ImContact v);
std::string_view iden(ImRoom v);
std::string_view iden(ImRoomMember v);
std::string_view iden(ImMessage v);
std::string_view iden(ImConfig v);

class M20220101CreateTable : public Migration {
 public:
  std::string_view name() const override { return "m20220101_000001_create_table"; }
  // Creates im_user, im_contact, im_room, im_room_member, im_message, im_config in that order;
  // the first failing statement ends it.
  Result<void, DbError> up(const SchemaManager& manager) const override;
  // Drops them in the reverse order.
  Result<void, DbError> down(const SchemaManager& manager) const override;
};

// The six CREATE TABLE statements, in creation order.
std::vector<std::string> create_table_statements();

}  // namespace zephyn::migration
