/*
 * Defines the message entity's functions on top of the column list and the generated entity code.
 * primary_key_values pulls the (id, login_uid) pair out of an ActiveModel, and update and
 * insert_many both depend on it. take and from_active_model move or copy the column slots out.
 * DeleteMany collects conditions and their bound values until exec joins them into one DELETE.
 * insert_many sends all rows in a single multi-row INSERT and then reports the key taken from the
 * caller's last row.
 */
#include "entity/src/im_message.h"

namespace zephyn::entity::im_message {

ZEPHYN_DEFINE_ENTITY(ZEPHYN_IM_MESSAGE_COLUMNS)

std::string_view primary_key_iden(PrimaryKey k) { return k == PrimaryKey::Id ? "id" : "login_uid"; }

// Both key slots must hold a value, or there is no key; the strings are copied into the pair.
std::optional<std::pair<std::string, std::string>> primary_key_values(const ActiveModel& a) {
  if (!a.id.holds_value() || !a.login_uid.holds_value()) return std::nullopt;
  return std::make_pair(a.id.value, a.login_uid.value);
}

std::string table_ref() { return quote(kTable); }

SlotView take(ActiveModel& a, Column c) {
  // The macro expands to one case per column of the list; the fallback after the switch only runs
  // for a Column value outside that list, and it returns an empty name marked NotSet.
  switch (c) { ZEPHYN_IM_MESSAGE_COLUMNS(ZEPHYN_COL_CASE_TAKE) }
  return SlotView{"", SlotState::NotSet, SqlValue{}};
}

Result<Model, DbError> from_active_model(const ActiveModel& a) {
  Model m;
// Checks go in column-list order, so the first missing slot is the one named: with both uid and
// room_id unset, the error is "Attribute uid is NotSet".
#define ZEPHYN_FROM_SLOT(E, f, T, CT, N)                                      \
  if (!a.f.holds_value())                                                     \
    return Err(configuration::db_error::plain("Attribute " #f " is NotSet")); \
  m.f = a.f.value;
  ZEPHYN_IM_MESSAGE_COLUMNS(ZEPHYN_FROM_SLOT)
#undef ZEPHYN_FROM_SLOT
  return m;
}

Result<void, DbError> update(const SqlExecutor& db, const ActiveModel& a) {
  auto key = primary_key_values(a);
  if (!key)
    return Err(configuration::db_error::plain(a.id.holds_value() ? "Attribute login_uid is NotSet"
                                                                 : "Attribute id is NotSet"));
  return update_by_key(db, kTable, slots(a),
                       {{"id", to_sql(key->first)}, {"login_uid", to_sql(key->second)}});
}

// Conditions and values are appended in call order, so each call's values must match the '?'
// placeholders in its own condition text.
DeleteMany& DeleteMany::filter(std::string condition, SqlParams params) {
  conditions_.push_back(std::move(condition));
  for (auto& p : params) params_.push_back(std::move(p));
  return *this;
}

DeleteMany& DeleteMany::eq(std::string_view column, SqlValue value) {
  // The column is qualified with the table, both quoted, and its value is bound through a single
  // placeholder.
  return filter(quote(kTable) + "." + quote(column) + " = ?", {std::move(value)});
}

Result<std::uint64_t, DbError> DeleteMany::exec(const SqlExecutor& db) const {
  std::string where;
  // Conditions are joined with " AND "; with none added, an empty WHERE text is passed on to
  // delete_where.
  for (std::size_t i = 0; i < conditions_.size(); ++i) {
    if (i) where += " AND ";
    where += conditions_[i];
  }
  return delete_where(db, kTable, where, params_);
}

DeleteMany delete_many() { return DeleteMany{}; }

Result<std::pair<std::string, std::string>, DbError> insert_many(
    const SqlExecutor& db, const std::vector<ActiveModel>& rows) {
  // An empty list is refused before any statement is built.
  if (rows.empty()) return Err(configuration::db_error::plain("None of the records are inserted"));
  std::vector<std::vector<SlotView>> views;
  views.reserve(rows.size());
  for (const auto& r : rows) views.push_back(slots(r));
  auto n = insert_rows(db, kTable, views);
  if (!n) return Err(std::move(n).error());
  // A statement that affected no rows is reported with the same text as an empty list.
  if (*n == 0) return Err(configuration::db_error::plain("None of the records are inserted"));
  // The key comes from the rows we were given, never from SQLite's rowid.
  auto key = primary_key_values(rows.back());
  // The rows are already inserted by this point; this error only means the last row lacks id or
  // login_uid.
  if (!key) return Err(configuration::db_error::plain("Failed to unpack last_insert_id"));
  return *key;
}

}  // namespace zephyn::entity::im_message
