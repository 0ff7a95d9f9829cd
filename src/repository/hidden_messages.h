// What the user removed stays removed: the side tables of deleted messages and cleared rooms,
// created on first use, and the test the message writers apply before storing a message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "configuration/database.h"

namespace zephyn::repository {

using configuration::SqlExecutor;

// The creation statements, run without parameters.
extern const std::string_view kCreateDeletedMessageTable;
extern const std::string_view kCreateRoomClearRecordTable;

// Creates the table unless this database's flag says it exists; the flag is set only after a
// creation outside a transaction, since a rolled-back transaction takes the table with it.
Result<void, DbError> ensure_deleted_message_table(const SqlExecutor& db);
Result<void, DbError> ensure_room_clear_record_table(const SqlExecutor& db);

// Clears both flags of this database (so the next use creates the tables again) and logs it.
void reset_table_init_flags(const configuration::DatabaseConnection& db);

// Whether the user deleted this message, or cleared its room up to its send time or its id
// (both bounds inclusive; ids compare as signed 64-bit integers when both parse).
Result<bool, DbError> is_message_hidden(const SqlExecutor& db, const std::string& id,
                                        const std::string& room_id, const std::string& login_uid,
                                        std::optional<std::int64_t> send_time);

// A signed 64-bit decimal: optional sign, then one or more ASCII digits and nothing else.
std::optional<std::int64_t> parse_message_id(std::string_view text);

}  // namespace zephyn::repository
