// Adds im_message.time_block, the gap to the previous message of the room.
#pragma once

#include "migration/src/schema.h"

namespace zephyn::migration {

enum class ImMessageTimeBlock { Table, TimeBlock };
std::string_view iden(ImMessageTimeBlock v);

class M20250917UpdateMsgTable : public AddColumnMigration {
 public:
  M20250917UpdateMsgTable()
      : AddColumnMigration("m20250917_000001_update_msg_table", iden(ImMessageTimeBlock::Table),
                           iden(ImMessageTimeBlock::TimeBlock), ColumnType::BigInteger) {}
};

}  // namespace zephyn::migration
