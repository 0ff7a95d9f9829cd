// The signed-in user's contacts (conversations).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "configuration/database.h"
#include "entity/src/im_contact.h"

namespace zephyn::repository {

using configuration::SqlExecutor;

// Every contact of `uid`, in the order the database yields them; one unreadable row fails all.
Result<std::vector<entity::im_contact::Model>, DbError> find_contacts_by_login_uid(
    const SqlExecutor& db, const std::string& uid);

// Deletes every contact of `uid` (run inside the caller's transaction).
Result<void, DbError> delete_contacts_by_login_uid(const SqlExecutor& tx, const std::string& uid);

// Inserts the rows with all 21 columns, in order. A key already stored, or repeated among the
// rows, fails the insert. Long lists go in several statements to stay under SQLite's limit on
// bound values; inside the caller's transaction they still succeed or fail together.
Result<void, DbError> insert_contacts(const SqlExecutor& tx,
                                      const std::vector<entity::im_contact::Model>& rows);

// Replaces the contacts of `uid` with `rows` (whose login_uid it sets) in one transaction:
// delete, insert, commit. Any failure rolls back to the rows stored before and is wrapped as
// "[src\command\contact_command:97] Failed to save contact data to local database: {}".
AppResult<void> replace_contacts(const configuration::DatabaseConnection& db,
                                 const std::string& uid,
                                 std::vector<entity::im_contact::Model>& rows);

// The first contact of `uid` in room `room_id`, if any.
Result<std::optional<entity::im_contact::Model>, DbError> find_contact_by_room(
    const SqlExecutor& db, const std::string& room_id, const std::string& uid);

// Writes only `hide` into the stored row with the row's (id, login_uid).
Result<void, DbError> update_contact_hide(const SqlExecutor& db,
                                          const entity::im_contact::Model& row, bool hide);

// Sets `hide` on the contact of `login_uid` in `room_id`; no such contact is not an error.
// Fails with "Failed to find contact record: {}" or "Failed to update contact hide status: {}".
AppResult<void> update_contact_hide_status(const SqlExecutor& db, const std::string& room_id,
                                           bool hide, const std::string& login_uid);

}  // namespace zephyn::repository
