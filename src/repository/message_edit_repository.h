// Changes the front end makes to stored messages: a recall rewrites one row in place, a mark
// rewrites the marks of every copy of a message, and a deletion removes one message or a whole
// room together with the record (tombstone or clear point) that keeps it from coming back.
//
// Everything here blocks: callers on the runtime use blocking().
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "configuration/database.h"

namespace zephyn::repository {

// Sets type, body and update time of the user's copy of a message; the other columns stay.
// Fails with "Failed to find message: {}", "Message not found" or
// "Failed to update message recall status: {}".
AppResult<void> update_message_recall(const configuration::SqlExecutor& db, const std::string& id,
                                      const std::string& login_uid, std::uint8_t message_type,
                                      const std::string& body, std::int64_t now_ms);

// The new marks text of one stored copy, from its stored text (none when NULL) and the user
// the copy belongs to; an error leaves every copy as it was.
using MarksRewrite = std::function<AppResult<std::string>(const std::optional<std::string>& stored,
                                                          const std::string& login_uid)>;

// Rewrites `message_marks` of every stored copy of the message (all users) in one immediate
// transaction, so that concurrent marks of one message all survive. Nothing else changes.
// Database failures come back as database errors.
AppResult<void> rewrite_message_marks(const configuration::DatabaseConnection& db,
                                      const std::string& id, const MarksRewrite& rewrite);

// Which step of a deletion failed; each is logged in its own words.
enum class DeletionStep { MaxId, Delete, Record };
struct DeletionError {
  DeletionStep step;
  DbError error;
};

// The room of the user's copy of a message; none when it is not stored.
Result<std::optional<std::string>, DbError> find_message_room(const configuration::SqlExecutor& db,
                                                              const std::string& id,
                                                              const std::string& login_uid);

// Deletes the user's copy of a message (stored or not) and writes its tombstone, both or
// neither: a deletion without its record would come back at the next synchronisation.
Result<void, DeletionError> delete_message_recorded(const configuration::DatabaseConnection& db,
                                                    const std::string& id,
                                                    const std::string& room_id,
                                                    const std::string& login_uid,
                                                    std::int64_t now_ms);

// Deletes the user's messages of a room and writes its clear point (now, and the highest id
// deleted as an integer; NULL for an empty room), both or neither. The number deleted.
Result<std::uint64_t, DeletionError> delete_room_recorded(
    const configuration::DatabaseConnection& db, const std::string& room_id,
    const std::string& login_uid, std::int64_t now_ms);

}  // namespace zephyn::repository
