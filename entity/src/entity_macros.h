// Each entity lists its columns once, as X(Enum, column, FieldType, ColumnType, nullable);
// these expanders turn that list into the enumeration, the row record, the active model,
// and the functions every entity has in common.
#pragma once

#include "entity/src/entity_support.h"

// Each expander takes all five column arguments and uses only some of them, so one column list can
// be passed to every expander. The enumerators follow list order, so a Column's underlying value
// is its index into columns() and into the defs array of ZEPHYN_DEFINE_ENTITY, and reordering the
// list moves all three together.
#define ZEPHYN_COL_ENUM(E, f, T, CT, N) E,
// Stringizes the field name, so the SQL column name is exactly the C++ field name and must match
// the database column.
#define ZEPHYN_COL_NAME(E, f, T, CT, N) #f,
// CT is pasted after ColumnType::, so it must name one of that enum's enumerators; N becomes the
// nullable flag and must be a bool expression.
#define ZEPHYN_COL_DEF(E, f, T, CT, N) \
  ::zephyn::entity::ColumnDef{::zephyn::entity::ColumnType::CT, N},
// The fields are value-initialised, so a Model starts with zero or empty values. Model's defaulted
// == compares every one of these fields.
#define ZEPHYN_COL_FIELD(E, f, T, CT, N) T f{};
// Each slot starts NotSet, because ActiveValue's state defaults to NotSet.
#define ZEPHYN_COL_SLOT(E, f, T, CT, N) ::zephyn::entity::ActiveValue<T> f;
// This expands inside from_query_result, where `row` and `m` are in scope. The braces give each
// column its own `v`. The first failed read returns its error, and later columns are never read,
// so a bad row yields no partial Model.
#define ZEPHYN_COL_READ(E, f, T, CT, N)                 \
  {                                                     \
    auto v = ::zephyn::entity::read_column<T>(row, #f); \
    if (!v) return ::zephyn::Err(std::move(v).error()); \
    m.f = std::move(*v);                                \
  }
// This expands inside the braced list in slots(). A NotSet slot yields an empty SqlValue instead
// of converting its default value, and insert_rows then leaves that column out when no row sets
// it.
#define ZEPHYN_COL_VIEW(E, f, T, CT, N) \
  ::zephyn::entity::SlotView{           \
      #f, a.f.state, a.f.holds_value() ? ::zephyn::entity::to_sql(a.f.value) : SqlValue{}},
// Used by into_active_model. Every slot becomes Unchanged, so update_by_key, which writes only Set
// slots, writes nothing until a field is assigned through ActiveValue's operator=, which switches
// that slot to Set.
#define ZEPHYN_COL_UNCHANGED(E, f, T, CT, N) a.f = ::zephyn::entity::ActiveValue<T>::unchanged(m.f);
// Used by to_set_active_model. Every slot becomes Set, so insert lists every column and
// update_by_key writes every column that is not a key.
#define ZEPHYN_COL_SET(E, f, T, CT, N) a.f = ::zephyn::entity::ActiveValue<T>::set(m.f);
// Builds one switch case per column for get(). It yields the same view as ZEPHYN_COL_VIEW for a
// single column and leaves the model untouched.
#define ZEPHYN_COL_CASE_VIEW(E, f, T, CT, N) \
  case Column::E:                            \
    return ::zephyn::entity::SlotView{       \
        #f, a.f.state, a.f.holds_value() ? ::zephyn::entity::to_sql(a.f.value) : SqlValue{}};
// Builds the view first and then resets the slot to NotSet, so the returned state and value are
// from before the reset, and `a` must be a non-const ActiveModel.
#define ZEPHYN_COL_CASE_TAKE(E, f, T, CT, N)                                                  \
  case Column::E: {                                                                           \
    ::zephyn::entity::SlotView out{                                                           \
        #f, a.f.state, a.f.holds_value() ? ::zephyn::entity::to_sql(a.f.value) : SqlValue{}}; \
    a.f = ::zephyn::entity::ActiveValue<T>::not_set();                                        \
    return out;                                                                               \
  }

// The declarations every entity offers (inside its namespace).
#define ZEPHYN_DECLARE_ENTITY(COLUMNS)                                                  \
  enum class Column { COLUMNS(ZEPHYN_COL_ENUM) };                                       \
  struct Model {                                                                        \
    COLUMNS(ZEPHYN_COL_FIELD)                                                           \
    bool operator==(const Model&) const = default;                                      \
  };                                                                                    \
  struct ActiveModel {                                                                  \
    COLUMNS(ZEPHYN_COL_SLOT)                                                            \
  };                                                                                    \
  /* Column names in column order. */                                                   \
  const std::vector<std::string_view>& columns();                                       \
  std::string_view column_name(Column c);                                               \
  ::zephyn::entity::ColumnDef column_def(Column c);                                     \
  /* The row record from a result row, by column name; the first bad column fails. */   \
  ::zephyn::Result<Model, DbError> from_query_result(const ::zephyn::entity::Row& row); \
  /* SELECT of every column in order, from the table; no condition, order or limit. */  \
  ::zephyn::entity::Select<Model> select();                                             \
  /* Every slot Unchanged with the row's value. */                                      \
  ActiveModel into_active_model(const Model& m);                                        \
  /* Every slot Set with the row's value (a whole row to insert). */                    \
  ActiveModel to_set_active_model(const Model& m);                                      \
  std::vector<::zephyn::entity::SlotView> slots(const ActiveModel& a);                  \
  /* The slot's state and a copy of its value; the model is not changed. */             \
  ::zephyn::entity::SlotView get(const ActiveModel& a, Column c);                       \
  /* INSERT of the slots holding a value, one row. */                                   \
  ::zephyn::Result<void, DbError> insert(const ::zephyn::entity::SqlExecutor& db,       \
                                         const ActiveModel& a);

// Expand this inside the entity's namespace, where kTable, SqlValue and DbError are visible
// unqualified. columns() and column_def() index function-local static arrays by the Column's
// underlying value. get() reaches its trailing NotSet view with an empty name only for a value
// outside the enumerators. insert() sends a single row through insert_rows and turns a count of
// zero into the error "None of the records are inserted".
#define ZEPHYN_DEFINE_ENTITY(COLUMNS)                                                       \
  const std::vector<std::string_view>& columns() {                                          \
    static const std::vector<std::string_view> names = {COLUMNS(ZEPHYN_COL_NAME)};          \
    return names;                                                                           \
  }                                                                                         \
  std::string_view column_name(Column c) { return columns()[static_cast<std::size_t>(c)]; } \
  ::zephyn::entity::ColumnDef column_def(Column c) {                                        \
    static const ::zephyn::entity::ColumnDef defs[] = {COLUMNS(ZEPHYN_COL_DEF)};            \
    return defs[static_cast<std::size_t>(c)];                                               \
  }                                                                                         \
  ::zephyn::Result<Model, DbError> from_query_result(const ::zephyn::entity::Row& row) {    \
    Model m;                                                                                \
    COLUMNS(ZEPHYN_COL_READ)                                                                \
    return m;                                                                               \
  }                                                                                         \
  ::zephyn::entity::Select<Model> select() {                                                \
    return ::zephyn::entity::Select<Model>(kTable, columns(), &from_query_result);          \
  }                                                                                         \
  ActiveModel into_active_model(const Model& m) {                                           \
    ActiveModel a;                                                                          \
    COLUMNS(ZEPHYN_COL_UNCHANGED)                                                           \
    return a;                                                                               \
  }                                                                                         \
  ActiveModel to_set_active_model(const Model& m) {                                         \
    ActiveModel a;                                                                          \
    COLUMNS(ZEPHYN_COL_SET)                                                                 \
    return a;                                                                               \
  }                                                                                         \
  std::vector<::zephyn::entity::SlotView> slots(const ActiveModel& a) {                     \
    return {COLUMNS(ZEPHYN_COL_VIEW)};                                                      \
  }                                                                                         \
  ::zephyn::entity::SlotView get(const ActiveModel& a, Column c) {                          \
    switch (c) { COLUMNS(ZEPHYN_COL_CASE_VIEW) }                                            \
    return ::zephyn::entity::SlotView{"", ::zephyn::entity::SlotState::NotSet, SqlValue{}}; \
  }                                                                                         \
  ::zephyn::Result<void, DbError> insert(const ::zephyn::entity::SqlExecutor& db,           \
                                         const ActiveModel& a) {                            \
    auto n = ::zephyn::entity::insert_rows(db, kTable, {slots(a)});                         \
    if (!n) return ::zephyn::Err(std::move(n).error());                                     \
    if (*n == 0)                                                                            \
      return ::zephyn::Err(                                                                 \
          ::zephyn::configuration::db_error::plain("None of the records are inserted"));    \
    return {};                                                                              \
  }
