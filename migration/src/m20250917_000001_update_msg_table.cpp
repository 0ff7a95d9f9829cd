/*
 * Table maps to "im_message"; any other value maps to "time_block".
 */
#include "migration/src/m20250917_000001_update_msg_table.h"

namespace zephyn::migration {

std::string_view iden(ImMessageTimeBlock v) {
  return v == ImMessageTimeBlock::Table ? "im_message" : "time_block";
}

}  // namespace zephyn::migration
