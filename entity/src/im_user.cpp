/*
 * Defines the user entity's generated functions and an update keyed by the id column alone.
 */
#include "entity/src/im_user.h"

namespace zephyn::entity::im_user {

ZEPHYN_DEFINE_ENTITY(ZEPHYN_IM_USER_COLUMNS)

std::string_view primary_key_iden(PrimaryKey) { return "id"; }

Result<void, DbError> update(const SqlExecutor& db, const ActiveModel& a) {
  // Without id there is no row to target, so no statement is run.
  if (!a.id.holds_value()) return Err(configuration::db_error::plain("Attribute id is NotSet"));
  return update_by_key(db, kTable, slots(a), {{"id", to_sql(a.id.value)}});
}

}  // namespace zephyn::entity::im_user
